// The input's text: the header line and the row line, the line reader and
// the walk over a whole input, and how a malformed line and quoted input
// are shown. Parsers work on strings; files are the driver's.

#ifndef NATJOIN_SZOVEG_H_
#define NATJOIN_SZOVEG_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "memoria.h"
#include "mezo.h"

// The length of the character that begins at byte i of `s`, and in
// *kiirhato whether a terminal may be sent it as it is: printable ASCII, a
// tab, or a well-formed UTF-8 character other than a C1 control. Anything
// else (another control character, DEL, a byte that begins no well-formed
// character) is one byte, to be shown some other way, so that input cannot
// drive the terminal it is shown on. Requires i < s.size().
inline std::size_t karakter(std::string_view s, std::size_t i,
                            bool* kiirhato) {
  auto bajt = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = bajt(i);
  *kiirhato = false;
  if (c < 0x80) {
    *kiirhato = (c >= 0x20 && c != 0x7f) || c == '\t';
    return 1;
  }
  // The length of the sequence and the range of its second byte, which
  // rules out overlong forms, surrogates and code points past U+10FFFF.
  std::size_t n = 0;
  unsigned char also = 0x80, felso = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) also = 0xa0;
    if (c == 0xed) felso = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) also = 0x90;
    if (c == 0xf4) felso = 0x8f;
  } else {
    return 1;
  }
  if (i + n > s.size() || bajt(i + 1) < also || bajt(i + 1) > felso) return 1;
  for (std::size_t k = 2; k < n; ++k) {
    if ((bajt(i + k) & 0xc0) != 0x80) return 1;
  }
  // U+0080..U+009F: the C1 controls, one of which opens escape sequences.
  if (c == 0xc2 && bajt(i + 1) < 0xa0) return n;
  *kiirhato = true;
  return n;
}

// `s` as it can be shown on a terminal: what karakter() finds unfit to
// send as it is becomes "?", one for each such character.
inline std::string lathato(std::string_view s) {
  std::string ki;
  for (std::size_t i = 0; i < s.size();) {
    bool jo = false;
    const std::size_t n = karakter(s, i, &jo);
    if (jo) {
      ki.append(s.data() + i, n);
    } else {
      ki += '?';
    }
    i += n;
  }
  return ki;
}

// A piece of input quoted in a message: in double quotes, shown as
// lathato() shows it, and cut after 60 characters with "...", so that
// neither its bytes nor its length can flood the terminal.
inline std::string idez(std::string_view s) {
  constexpr std::size_t legfeljebb = 60;
  std::size_t vege = 0;
  for (std::size_t db = 0; vege < s.size() && db < legfeljebb; ++db) {
    bool jo = false;
    vege += karakter(s, vege, &jo);
  }
  return "\"" + lathato(s.substr(0, vege)) +
         (vege < s.size() ? "...\"" : "\"");
}

// Parses a header line "name(f1 t1, f2 t2, ...)" into its name and fields.
// Returns the empty string when the line is well formed, or else a short
// message saying what is wrong; *nev and *mezok then hold what was read up
// to the fault, and *oszlop, when given, the byte offset in the line where
// reading stopped. An empty line gives an empty name, no fields and no
// message. `Mezok` is a std::vector of mezo, of any allocator.
template <class Mezok>
std::string fejlec_olvas(std::string_view init, std::string* nev,
                         Mezok* mezok, std::size_t* oszlop = nullptr) {
  nev->clear();
  mezok->clear();
  if (init.empty()) return "";
  const std::size_t end = init.size();
  std::size_t pos = init.find('(');
  if (oszlop != nullptr) *oszlop = end;
  if (pos == std::string_view::npos) {
    *nev = std::string(init);
    return "nincs \"(\" a fejlecben";
  }
  *nev = std::string(init.substr(0, pos));
  ++pos;
  mezok->reserve(static_cast<std::size_t>(
      std::count(init.begin() + static_cast<std::ptrdiff_t>(pos), init.end(),
                 ',') + 1));
  while (pos < end) {
    // The field's text is init[kezd, pos).
    const std::size_t kezd = pos;
    bool paren = false;
    while (pos < end && init[pos] != ',' && init[pos] != ')') {
      if (init[pos] == '(') paren = true;
      ++pos;
      // A type may end in one parenthesised part, as in char(10).
      if (paren && pos < end && init[pos] == ')') ++pos;
    }
    const std::string_view text(init.data() + kezd, pos - kezd);
    if (pos == end) {
      return "a(z) " + idez(text) + " mezot nem zarja \",\" vagy \")\"";
    }
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) {
      if (oszlop != nullptr) *oszlop = pos;
      return "a(z) " + idez(text) + " mezonek nincs tipusa";
    }
    mezok->push_back(mezo{std::string(text.substr(0, space)),
                          std::string(text.substr(space + 1))});
    ++pos;  // past the "," or ")"
    if (pos < end && init[pos] == ' ') ++pos;
  }
  if (mezok->empty()) return "nincs mezo a fejlecben";
  return "";
}

// The number of values the row line `row` splits into.
inline std::size_t ertekek_szama(std::string_view row) {
  if (row.empty()) return 0;
  std::size_t n = 1;
  for (char c : row) n += c == ',';
  return n;
}

// A malformed input line: its 1-based number, what is wrong with it, and
// where. `szoveg` points into the text given to bemenet_olvas and is valid
// as long as that text is.
struct hiba {
  int sor = 0;
  std::string uzenet;
  std::string_view szoveg;  // the line, without its line break
  std::size_t oszlop = 0;   // the byte offset where reading stopped
};

// Shows where a line is wrong, as compilers do: the line (at most about 80
// bytes of it, around `oszlop`, in whole characters) and below it a caret
// under the byte at offset `oszlop` (or just past the end). The line is
// shown as lathato() shows text, one column a character; a tab is kept and
// copied to the caret's line, so the caret stays in its column.
inline std::string hely_mutat(std::string_view sor, std::size_t oszlop) {
  constexpr std::size_t szeles = 80, elotte = 60;
  oszlop = std::min(oszlop, sor.size());
  std::size_t kezd = 0;
  if (sor.size() > szeles && oszlop > elotte) kezd = oszlop - elotte;
  const std::size_t veg = std::min(sor.size(), kezd + szeles);
  std::string ki, jel;
  std::size_t i = 0;
  for (bool jo; i < sor.size() && i < kezd;) i += karakter(sor, i, &jo);
  if (i > 0) {
    ki = "...";
    jel = "   ";
  }
  while (i < sor.size()) {
    bool jo = false;
    const std::size_t n = karakter(sor, i, &jo);
    if (i + n > veg && i >= oszlop) break;
    ki += jo ? std::string(sor.substr(i, n)) : "?";
    if (i < oszlop) jel += sor[i] == '\t' ? '\t' : ' ';
    i += n;
  }
  if (i < sor.size()) ki += "...";
  return ki + "\n" + jel + "^\n";
}

// Reads the line that begins at p, in text ending at vege: sets *sor to it
// without its line break and returns where the next line begins. Lines end
// at a line feed; one carriage return before it (or at the end of the
// text) is dropped, and a last line without a line feed counts like any
// other. Requires p != vege.
inline const char* sort_olvas(const char* p, const char* vege,
                              std::string_view* sor) {
  const char* lf = static_cast<const char*>(
      std::memchr(p, '\n', static_cast<std::size_t>(vege - p)));
  const char* e = lf == nullptr ? vege : lf;
  if (e != p && e[-1] == '\r') --e;
  *sor = std::string_view(p, static_cast<std::size_t>(e - p));
  return lf == nullptr ? vege : lf + 1;
}

// Calls f(line, next) for each line of `text` in order (see sort_olvas),
// with `next` where the next line begins, until f returns false. Returns
// false when f did.
template <class F>
bool soronkent(std::string_view text, F&& f) {
  const char* p = text.data();
  const char* const vege = p + text.size();
  while (p != vege) {
    std::string_view sor;
    const char* kov = sort_olvas(p, vege, &sor);
    if (!f(sor, kov)) return false;
    p = kov;
  }
  return true;
}

// True when `sor` holds a space or a tab.
inline bool van_szokoz(std::string_view sor) {
  return std::memchr(sor.data(), ' ', sor.size()) != nullptr ||
         std::memchr(sor.data(), '\t', sor.size()) != nullptr;
}

// Reads the row lines of a relation of `fields` fields from p, in text
// ending at vege, calling sor(line, next, szokoz) for each (see soronkent),
// szokoz telling whether the line holds a space or a tab, and counting
// them in *line_no, while each is not empty and has `fields` values;
// returns where the first other line begins, or where fewer than eight
// bytes are left, for the line reader to go on from. The input's rows are
// most of its bytes: this reads eight of them at a time, finding line
// feeds, commas and blanks at once, where a library call per line and a
// loop per byte would cost more than the line.
template <class Sor>
const char* sorokat_olvas(const char* p, const char* vege, std::size_t fields,
                          int* line_no, Sor&& sor) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // How many bytes a mask of bajtjai marks (one multiply, not a library
  // call where the machine has no population count).
  auto hany = [](std::uint64_t m) {
    return static_cast<std::size_t>(((m >> 7) * 0x0101010101010101ULL) >> 56);
  };
  const char* kezd = p;     // the line being read
  std::size_t vesszok = 0;  // its commas in the words before this one
  bool szokoz = false;      // a blank in the words before this one
  // Takes the bytes at p whose masks of line feeds, commas and blanks are
  // lf, cm and sp, with `b` bits of a mask a byte and `szamol` counting the
  // bytes a mask marks: each line that ends there goes to `sor`. False at
  // a line that breaks the rules, which kezd then points to.
  auto maszkok = [&](std::uint64_t lf, std::uint64_t cm, std::uint64_t sp,
                     int b, auto szamol) {
    while (lf != 0) {
      const std::uint64_t bit = lf & (~lf + 1);
      const char* q = p + __builtin_ctzll(lf) / b;
      const std::size_t n = vesszok + szamol(cm & (bit - 1));
      const char* e = q != kezd && q[-1] == '\r' ? q - 1 : q;
      if (e == kezd || n + 1 != fields) return false;
      sor(std::string_view(kezd, static_cast<std::size_t>(e - kezd)), q + 1,
          szokoz || (sp & (bit - 1)) != 0);
      ++*line_no;
      kezd = q + 1;
      vesszok = 0;
      szokoz = false;
      cm &= ~(bit - 1 + bit);
      sp &= ~(bit - 1 + bit);
      lf &= lf - 1;
    }
    vesszok += szamol(cm);
    szokoz = szokoz || sp != 0;
    return true;
  };
#if defined(__SSE2__)
  // Sixteen bytes at a time where the machine compares them at once: a bit
  // a byte in each mask, counted with `bitek`.
  const __m128i kLf = _mm_set1_epi8('\n'), kCm = _mm_set1_epi8(',');
  const __m128i kSp = _mm_set1_epi8(' '), kTab = _mm_set1_epi8('\t');
  auto maszk = [](__m128i m) {
    return static_cast<std::uint64_t>(
        static_cast<unsigned>(_mm_movemask_epi8(m)));
  };
  auto tizenhatonkent = [&](auto bitek) {
    for (; vege - p >= 16; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      if (!maszkok(maszk(_mm_cmpeq_epi8(v, kLf)), maszk(_mm_cmpeq_epi8(v, kCm)),
                   maszk(_mm_or_si128(_mm_cmpeq_epi8(v, kSp),
                                      _mm_cmpeq_epi8(v, kTab))),
                   1, bitek)) {
        return false;
      }
    }
    return true;
  };
  // The commas of each line are counted by the machine's instruction where
  // it has one: added in place, they cost an eighth of the input check.
  const bool jo =
      van_bitszamlalo()
          ? tizenhatonkent([](std::uint64_t m) { return bitek_gyorsan(m); })
          : tizenhatonkent([](std::uint64_t m) { return bitek16(m); });
  if (!jo) return kezd;
#endif
  for (; vege - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (!maszkok(bajtjai(w, 0x0a0a0a0a0a0a0a0aULL),
                 bajtjai(w, 0x2c2c2c2c2c2c2c2cULL),
                 bajtjai(w, 0x2020202020202020ULL) |
                     bajtjai(w, 0x0909090909090909ULL),
                 8, hany)) {
      return kezd;
    }
  }
  return kezd;
#else
  (void)vege;
  (void)fields;
  (void)line_no;
  (void)sor;
  return p;
#endif
}

// Why a row line that the rules accept is likely a slip, or nullptr: a
// line that reads as a header with no comma in its name, when the empty
// line before it was left out, or one of only spaces and tabs, meant as an
// empty line. Cheap on a line that neither ends in ")" nor begins with a
// space or a tab.
inline const char* gyanus_sor_lassan(std::string_view sor);
inline const char* gyanus_sor(std::string_view sor) {
  // Inline, for every row line: most are neither.
  if (sor.empty() ||
      (sor.back() != ')' && sor.front() != ' ' && sor.front() != '\t')) {
    return nullptr;
  }
  return gyanus_sor_lassan(sor);
}

// gyanus_sor of a line that ends in ")" or begins with a space or a tab.
inline const char* gyanus_sor_lassan(std::string_view sor) {
  if (sor.back() == ')' && sor.find(',') > sor.find('(')) {
    std::string nev;
    std::vector<mezo> mezok;
    if (fejlec_olvas(sor, &nev, &mezok).empty()) {
      return "a sor fejlecnek latszik: hianyzik elotte az ures sor?";
    }
  } else if (sor.front() == ' ' || sor.front() == '\t') {
    if (sor.find_first_not_of(" \t") == std::string_view::npos) {
      return "a sor csak szokozokbol es tabokbol all: ures sornak szantad?";
    }
  }
  return nullptr;
}

// How `s` begins or ends with a blank, in a message's words ("szokozzel
// kezdodik", ...), or nullptr when it does not.
inline const char* szel_szokoz(std::string_view s) {
  if (s.empty()) return nullptr;
  if (s.front() == ' ') return "szokozzel kezdodik";
  if (s.front() == '\t') return "tabbal kezdodik";
  if (s.back() == ' ') return "szokozre vegzodik";
  if (s.back() == '\t') return "tabra vegzodik";
  return nullptr;
}

// Why the field `m` of a well-formed header is likely a slip, or the empty
// string: its name or its type begins or ends with a space or a tab that
// the header's separators did not take, as in "R(a int,\tb int)" or
// "R(a int , b int)". Such a field matches only one with the same blanks.
inline std::string szeles_mezo(const mezo& m) {
  if (const char* baj = szel_szokoz(m.nev)) {
    return std::string("neve ") + baj + ": ez is a nev resze";
  }
  if (const char* baj = szel_szokoz(m.tipus)) {
    return std::string("tipusa ") + baj + ": ez is a tipus resze";
  }
  return "";
}

// Where a walk over an input is between two stretches of its text (see
// bemenet_bejar): the lines read, and the relation being read, if any.
struct bejaras {
  int line_no = 0;
  bool volt_parancs = false, in_relation = false;
  bool volt_fejlec = false;     // a header was read
  bool parancs_fejlec = false;  // the command line reads as a header
  std::size_t fields = 0;  // the relation's
};

// Reads the text of a whole input file as bemenet_olvas describes, calling
// parancs(line) for the command line, fejlec(nev, mezok, n) for each header
// (the name as a view into `text`, the fields in a nagy_vektor<mezo>&& to
// take or move from, n the line's number), sor(line, next, szokoz) for
// each row line (see soronkent; szokoz: it holds a space or a tab), and
// figyel(n, uzenet) for each row line n that is likely a slip (see
// gyanus_sor) and each field of header line n that is (see szeles_mezo).
// Returns false, with the
// first malformed line in *h, at the first line that breaks the rules; a
// row whose value count is wrong because it is such a slip says so.
//
// With `all`, `text` is the next stretch of an input read a stretch at a
// time, and *all where the walk was and is: each stretch but the last must
// end with a line feed.
template <class Parancs, class Fejlec, class Sor, class Figyel>
bool bemenet_bejar(std::string_view text, Parancs&& parancs, Fejlec&& fejlec,
                   Sor&& sor, Figyel&& figyel, hiba* h,
                   bejaras* all = nullptr) {
  bejaras sajat;
  if (all == nullptr) all = &sajat;
  int& line_no = all->line_no;
  auto vizsgal = [&](std::string_view ss, int n) {
    if (const char* m = gyanus_sor(ss)) figyel(n, m);
  };
  auto sorra = [&](std::string_view ss, const char* kov, bool szokoz) {
    vizsgal(ss, line_no + 1);  // the line reader counts a row after it
    sor(ss, kov, szokoz);
  };
  bool& volt_parancs = all->volt_parancs;
  bool& in_relation = all->in_relation;
  std::size_t& fields = all->fields;
  // One list for every header: its memory is used again.
  nagy_vektor<mezo> mezok;
  const char* p = text.data();
  const char* const vege = p + text.size();
  while (p != vege) {
    if (in_relation) {
      p = sorokat_olvas(p, vege, fields, &line_no, sorra);
      if (p == vege) break;
    }
    std::string_view ss;
    const char* kov = sort_olvas(p, vege, &ss);
    p = kov;
    ++line_no;
    if (!volt_parancs) {
      if (!ss.empty()) {
        parancs(ss);
        volt_parancs = true;
        std::string nev;
        all->parancs_fejlec =
            ss.back() == ')' && fejlec_olvas(ss, &nev, &mezok).empty();
      }
    } else if (ss.empty()) {
      in_relation = false;
    } else if (!in_relation) {
      std::string nev;
      std::size_t oszlop = 0;
      std::string msg = fejlec_olvas(ss, &nev, &mezok, &oszlop);
      if (!msg.empty()) {
        // A file that begins with its first header gives it as the
        // command line, and its first row as the header.
        if (!all->volt_fejlec && all->parancs_fejlec) {
          msg += " (a fajl elso sora a parancssor: hianyzik?)";
        }
        *h = hiba{line_no, msg, ss, oszlop};
        return false;
      }
      all->volt_fejlec = true;
      for (const mezo& m : mezok) {
        const std::string baj = szeles_mezo(m);
        if (!baj.empty()) {
          figyel(line_no,
                 "a(z) " + idez(m.nev + " " + m.tipus) + " mezo " + baj);
        }
      }
      fields = mezok.size();
      // The name is the line up to its "(".
      fejlec(std::string_view(ss.data(), nev.size()), std::move(mezok),
             line_no);
      in_relation = true;
    } else {
      const std::size_t n = ertekek_szama(ss);
      if (n != fields) {
        // Too many values: the comma before the first extra one; too few:
        // the end of the line.
        std::size_t oszlop = ss.size();
        for (std::size_t i = 0, vesszo = 0; i < ss.size() && n > fields; ++i) {
          if (ss[i] == ',' && ++vesszo == fields) {
            oszlop = i;
            break;
          }
        }
        std::string msg = std::to_string(n) + " ertek van " +
                          std::to_string(fields) + " mezo helyett";
        if (const char* m = gyanus_sor(ss)) msg += std::string(" (") + m + ")";
        *h = hiba{line_no, msg, ss, oszlop};
        return false;
      }
      vizsgal(ss, line_no);
      sor(ss, kov, van_szokoz(ss));
    }
  }
  return true;
}

// Writes a header line: "name(f1 t1, f2 t2)" and a line feed, each field
// as its printed form gives it. `mezok` holds the fields or pointers to
// them. The line goes out in writes of about 64 KiB, not a stream call a
// piece: a header may have a million fields, and an input many headers.
template <class Mezok>
void fejlec_ir(std::ostream& os, std::string_view nev, const Mezok& mezok) {
  auto mezot = [](const auto& m) -> const mezo& {
    if constexpr (std::is_pointer_v<std::decay_t<decltype(m)>>) {
      return *m;
    } else {
      return m;
    }
  };
  constexpr std::size_t kDarab = std::size_t{1} << 16;
  std::string sor;
  auto kiir = [&]() {
    os.write(sor.data(), static_cast<std::streamsize>(sor.size()));
    sor.clear();
  };
  sor.append(nev);
  sor += '(';
  for (std::size_t i = 0; i < mezok.size(); ++i) {
    if (i > 0) sor += ", ";
    const mezo& m = mezot(mezok[i]);
    sor.append(m.nev);
    sor += ' ';
    sor.append(m.tipus);
    if (sor.size() >= kDarab) kiir();
  }
  sor += ")\n";
  kiir();
}

#endif  // NATJOIN_SZOVEG_H_
