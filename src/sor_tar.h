// A relation's rows, kept as text: one buffer of values joined by commas,
// or references into the input's text, with the offset of every row. The
// one comma splitter lives here.

#ifndef NATJOIN_SOR_TAR_H_
#define NATJOIN_SOR_TAR_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "memoria.h"
#include "mezo.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Appends to *ki the line of the `n` pieces at `v`: the pieces joined by
// commas, and a line feed.
template <class S>
inline void sorba(const S* v, std::size_t n, tomb<char>* ki) {
  char* p = ki->bovit(vesszovel_hossz(v, n) + 1);
  *vesszovel(v, n, p) = '\n';
}

// The values of a row as views into its text. A row may have a million
// values, so a large one gets huge pages (see nagy_foglalo).
using ertek_vektor = nagy_vektor<std::string_view>;

// Appends to *e the values of the row line `sor`, split at every comma; an
// empty line has none.
inline void vesszoknel(std::string_view sor, ertek_vektor* e) {
  if (sor.empty()) return;
  const char* kezd = sor.data();
  const char* p = kezd;
  const char* const vege = kezd + sor.size();
#if defined(__SSE2__)
  const __m128i kCm = _mm_set1_epi8(',');
  for (; vege - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    unsigned m =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, kCm)));
    for (; m != 0; m &= m - 1) {
      const char* c = p + __builtin_ctz(m);
      e->emplace_back(kezd, static_cast<std::size_t>(c - kezd));
      kezd = c + 1;
    }
  }
#endif
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Eight bytes at a time: values are short, so a word often holds several
  // commas, and a library call per comma would cost more than the value.
  // (Sixteen, above, where the machine compares them at once.)
  for (; vege - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    std::uint64_t m = bajtjai(w, 0x2c2c2c2c2c2c2c2cULL);
    while (m != 0) {
      const char* c = p + (__builtin_ctzll(m) >> 3);
      e->emplace_back(kezd, static_cast<std::size_t>(c - kezd));
      kezd = c + 1;
      m &= m - 1;
    }
  }
#endif
  for (; p != vege; ++p) {
    if (*p == ',') {
      e->emplace_back(kezd, static_cast<std::size_t>(p - kezd));
      kezd = p + 1;
    }
  }
  e->emplace_back(kezd, static_cast<std::size_t>(vege - kezd));
}

#if defined(__SSE2__)
// The line feeds in the sixteen bytes at p, a bit a byte, with in *vesszok
// the commas before the first of them.
inline unsigned vesszok16(const char* p, unsigned* vesszok) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  unsigned m = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(','))));
  const unsigned lf = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
  if (lf != 0) m &= (lf & (0u - lf)) - 1;
  *vesszok = m;
  return lf;
}
#endif

// Appends to *e the values of the row line that begins at `p` and ends at
// the first line feed before `vege`, as vesszoknel(line) would, and
// returns where that line feed is. The line must have one.
inline const char* sorig_vesszoknel(const char* p, const char* vege,
                                    ertek_vektor* e) {
  const char* const eleje = p;
  const char* kezd = p;
  // The last value, up to the line feed at v; an empty line has none.
  auto utolso = [&](const char* v) {
    if (v != eleje) e->emplace_back(kezd, static_cast<std::size_t>(v - kezd));
    return v;
  };
#if defined(__SSE2__)
  // Sixteen bytes at a time where the machine compares them at once: a row
  // of a few short values is then one step.
  for (; vege - p >= 16; p += 16) {
    unsigned m;
    const unsigned lf = vesszok16(p, &m);
    for (; m != 0; m &= m - 1) {
      const char* c = p + __builtin_ctz(m);
      e->emplace_back(kezd, static_cast<std::size_t>(c - kezd));
      kezd = c + 1;
    }
    if (lf != 0) return utolso(p + __builtin_ctz(lf));
  }
#endif
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  for (; vege - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    std::uint64_t m = bajtjai(w, 0x2c2c2c2c2c2c2c2cULL);
    const std::uint64_t lf = bajtjai(w, 0x0a0a0a0a0a0a0a0aULL);
    if (lf != 0) m &= (lf & (0 - lf)) - 1;  // the commas before it
    for (; m != 0; m &= m - 1) {
      const char* c = p + (__builtin_ctzll(m) >> 3);
      e->emplace_back(kezd, static_cast<std::size_t>(c - kezd));
      kezd = c + 1;
    }
    if (lf != 0) return utolso(p + (__builtin_ctzll(lf) >> 3));
  }
#endif
  for (;; ++p) {
    if (*p == '\n') return utolso(p);
    if (*p == ',') {
      e->emplace_back(kezd, static_cast<std::size_t>(p - kezd));
      kezd = p + 1;
    }
  }
}

// The number of line feeds in p..vege - 1.
inline std::size_t sorvegek(const char* p, const char* vege) {
  std::size_t db = 0;
#if defined(__SSE2__)
  const __m128i kLf = _mm_set1_epi8('\n');
  for (; vege - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    db += bitek16(
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, kLf))));
  }
#endif
  for (; p != vege; ++p) db += *p == '\n';
  return db;
}

// The first line feed from p on, in text ending at vege that holds one
// there. The sixteen bytes at p are looked at at once, as most rows are
// shorter: a library call costs more than such a row.
inline const char* sor_vege(const char* p, const char* vege) {
#if defined(__SSE2__)
  if (vege - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned m = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
    if (m != 0) return p + __builtin_ctz(m);
    p += 16;
  }
#endif
  return static_cast<const char*>(
      std::memchr(p, '\n', static_cast<std::size_t>(vege - p)));
}

// Sets *v to the value in column `oszlop` of the row line that begins at
// `p` and ends at the first line feed before `vege`, as sorig_vesszoknel
// would split it, and returns where that line feed is. The line must have
// one, and more than `oszlop` values. An index build that hashes one
// column reads no other value's place: splitting the whole row and
// keeping its values cost it a fifth of its time.
inline const char* sorig_mezo(const char* p, const char* vege, int oszlop,
                              std::string_view* v) {
  const char* kezd = oszlop == 0 ? p : nullptr;
  int hatra = oszlop;  // commas before the value still to pass
#if defined(__SSE2__)
  for (; vege - p >= 16; p += 16) {
    unsigned m;
    const unsigned lf = vesszok16(p, &m);
    for (; m != 0; m &= m - 1) {
      const char* c = p + __builtin_ctz(m);
      if (kezd != nullptr) {
        *v = std::string_view(kezd, static_cast<std::size_t>(c - kezd));
        return sor_vege(c, vege);
      }
      if (--hatra == 0) kezd = c + 1;
    }
    if (lf != 0) {
      const char* l = p + __builtin_ctz(lf);
      if (kezd == nullptr) kezd = l;  // too few values: none read past it
      *v = std::string_view(kezd, static_cast<std::size_t>(l - kezd));
      return l;
    }
  }
#endif
  for (;; ++p) {
    if (*p == '\n') {
      if (kezd == nullptr) kezd = p;
      *v = std::string_view(kezd, static_cast<std::size_t>(p - kezd));
      return p;
    }
    if (*p == ',') {
      if (kezd != nullptr) {
        *v = std::string_view(kezd, static_cast<std::size_t>(p - kezd));
        return sor_vege(p, vege);
      }
      if (--hatra == 0) kezd = p + 1;
    }
  }
}

// Appends to *e the first `n` (> 0) values of the row line `sor`, or all
// of them when it has fewer, split at commas; the rest of the line is not
// read. The empty line is one empty value: a row with a column to read has
// at least one.
inline void elso_ertekek(std::string_view sor, std::size_t n,
                         ertek_vektor* e) {
  const char* p = sor.data();
  const char* const vege = p + sor.size();
  for (; n > 1; --n) {
    const char* c = static_cast<const char*>(
        std::memchr(p, ',', static_cast<std::size_t>(vege - p)));
    if (c == nullptr) break;
    e->emplace_back(p, static_cast<std::size_t>(c - p));
    p = c + 1;
  }
  if (n == 0) return;
  const char* c = static_cast<const char*>(
      std::memchr(p, ',', static_cast<std::size_t>(vege - p)));
  e->emplace_back(p, static_cast<std::size_t>((c == nullptr ? vege : c) - p));
}

// The rows of a relation as the `db` lines of a text, each closed by a bare
// line feed (a carriage return before one is a byte of its row): what a
// store of them would refer to, without the offsets of its rows.
struct sor_szoveg {
  std::string_view szoveg;
  std::size_t db = 0;
  std::uint64_t legrovidebb = 0;  // its shortest line's bytes; 0: unknown
};

// The rows of a relation as text: each row's values joined by "," and
// closed by "\n", back to back, so that the rows print in one write and
// take little more memory than the input they were read from. Row i is the
// text from hol(i) up to hol(i + 1); its values are that text split at
// every comma. A row that the split would not give back (a value holding a
// comma, or a single empty value) keeps its value lengths on the side.
//
// The text is the store's own, or text outside it that is already in this
// form (see push_sor_kulso): rows read from an input are left where they
// are. The store takes a copy of that text, and owns it from then on, when
// a row is added that does not follow it there. A copy of a store refers to
// the same outside text, which never changes, so it is still a copy of the
// rows by value.
class sor_tar {
 public:
  sor_tar() { kezd_.push_back(0); }

  // The number of rows.
  std::size_t size() const { return kezd_.size() - 1; }

  // Removes every row.
  void clear() {
    kulso_ = nullptr;
    szoveg_.clear();
    kezd_.clear();
    kezd_.push_back(0);
    atfordul_.clear();
    kulonos_.clear();
  }

  // Appends the row line `sor`, its values split at every comma (the empty
  // line gives no values).
  void push_sor(std::string_view sor) { uj_sor(&sor, 1); }

  // Appends the row line `sor` as push_sor does, given with the line feed
  // that closes it. When it directly follows the rows so far in the text it
  // lies in (the first row always does), the store refers to that text
  // instead of copying it: the text must then stay unchanged, at the same
  // address, for as long as this store or a copy of it refers to it.
  void push_sor_kulso(std::string_view sor) {
    const std::uint64_t vege = hol(size());
    if (size() == 0) kulso_ = sor.data();
    if (kulso_ != nullptr && sor.data() == kulso_ + vege) {
      uj_hely(vege + sor.size());
    } else {
      push_sor(sor.substr(0, sor.size() - 1));
    }
  }

  // Makes the store hold the lines of `text` as rows, as push_sor_kulso
  // would one by one, when each line is closed by a bare line feed and the
  // text is below 4 GiB: then true, and the text must stay as that says.
  // Otherwise false, and the store is empty. `sorok`, when not 0, is the
  // number of lines, so that their offsets are sized once.
  bool kulso_sorok(std::string_view text, std::size_t sorok = 0) {
    return sorokra(text, sorok);
  }

  // Appends the row made of the `n` pieces at `v` joined by commas, its
  // values split at every comma. A single empty piece is one empty value.
  template <class S>
  void push_darabok(const S* v, std::size_t n) {
    uj_sor(v, n);
    if (n == 1 && v[0].empty()) kulonos_[size() - 1] = {0};
  }

  // Makes the store hold copies of the rows sorrend[0], ..., sorrend[n - 1]
  // of the store `s`, in that order, and calls elenged() once, when the
  // row offsets of `s` are read no more: its text is still read after,
  // until this returns, but a caller whose store refers to outside text
  // may let the store go then. The copy is cut into `t` pieces, which
  // futtat(t, f) runs as f(0), ..., f(t - 1), each once, on whatever
  // threads it likes: the rows' text is read in an order of the caller's,
  // so each piece fetches its rows ahead, and several pieces overlap more
  // of those misses. Takes the order's memory: the copy's own row offsets
  // are made in it, so that a copy of many short rows needs no second
  // array of their size. `s` must not be this store.
  template <class Futtat, class Elenged>
  void gyujt(const sor_tar& s, tomb<std::uint32_t>&& sorrend_tomb,
             unsigned t, Futtat&& futtat, Elenged&& elenged) {
    clear();
    tomb<std::uint32_t> sorrend = std::move(sorrend_tomb);
    const std::size_t n = sorrend.size();
    // Rows kept value by value, or offsets that do not fit: a row at a
    // time.
    if (s.van_kulonos() || s.szoveg().size() >> 32 != 0) {
      ertek_vektor e;
      for (std::size_t i = 0; i < n; ++i) {
        s.ertekek(sorrend[i], &e);
        push(e.data(), e.size());
      }
      elenged();
      return;
    }
    if (t < 1) t = 1;
    constexpr std::size_t elore = 16;
    auto resz = [n, t](std::size_t w) { return n / t * w + n % t * w / t; };
    // Each piece's bytes and where each of its rows begins first; then,
    // from the text alone, the rows up to their line feeds.
    const char* const alap = s.alap();
    const char* const vege = alap + s.szoveg().size();
    std::vector<std::uint64_t> hol_kezd(t + 1, 0);
    futtat(t, [&](std::size_t w) {
      std::uint64_t b = 0;
      for (std::size_t i = resz(w), ig = resz(w + 1); i < ig; ++i) {
        if (i + elore < ig) s.elohoz(sorrend[i + elore]);
        const std::uint64_t k = s.hol(sorrend[i]);
        b += s.hol(sorrend[i] + 1) - k;
        sorrend[i] = static_cast<std::uint32_t>(k);
      }
      hol_kezd[w + 1] = b;
    });
    elenged();
    auto sora = [&](std::size_t i) {  // row i's line, with its line feed
      const char* const p = alap + sorrend[i];
      const char* const lf = static_cast<const char*>(
          std::memchr(p, '\n', static_cast<std::size_t>(vege - p)));
      return std::string_view(p, static_cast<std::size_t>(lf - p) + 1);
    };
    for (std::size_t w = 0; w < t; ++w) hol_kezd[w + 1] += hol_kezd[w];
    if (hol_kezd[t] >> 32 != 0) {  // offsets that wrap: a row at a time
      for (std::size_t i = 0; i < n; ++i) {
        const std::string_view sor = sora(i);
        push_sor(sor.substr(0, sor.size() - 1));
      }
      return;
    }
    szoveg_.resize(static_cast<std::size_t>(hol_kezd[t]));
    // Row i's entry becomes where it begins in the copy once its text is
    // read from where it begins in `s`.
    futtat(t, [&](std::size_t w) {
      std::uint64_t hova = hol_kezd[w];
      for (std::size_t i = resz(w), ig = resz(w + 1); i < ig; ++i) {
        if (i + elore / 2 < ig) ::elohoz(alap + sorrend[i + elore / 2]);
        const std::string_view sor = sora(i);
        masol(szoveg_.data() + hova, sor.data(), sor.size());
        sorrend[i] = static_cast<std::uint32_t>(hova);
        hova += sor.size();
      }
    });
    sorrend.push_back(static_cast<std::uint32_t>(hol_kezd[t]));
    kezd_ = std::move(sorrend);
  }

  // True when some row keeps its value lengths on the side.
  bool van_kulonos() const { return !kulonos_.empty(); }
  // True when the rows lie in outside text (see push_sor_kulso), which
  // outlives the store.
  bool kulso() const { return kulso_ != nullptr; }

  // Appends the row of the `n` values at `v`.
  template <class S>
  void push(const S* v, std::size_t n) {
    push_darabok(v, n);
    for (std::size_t i = 0; i < n; ++i) {
      if (std::memchr(v[i].data(), ',', v[i].size()) != nullptr) {
        std::vector<std::size_t>& hosszak = kulonos_[size() - 1];
        hosszak.clear();
        for (std::size_t j = 0; j < n; ++j) hosszak.push_back(v[j].size());
        return;
      }
    }
  }

  // The text of row i without its line feed; valid until the next change.
  std::string_view sor(std::size_t i) const {
    const std::uint64_t k = hol(i);
    return std::string_view(alap() + k,
                            static_cast<std::size_t>(hol(i + 1) - k - 1));
  }

  // The text of every row, each closed by a line feed.
  std::string_view szoveg() const {
    return std::string_view(alap(), static_cast<std::size_t>(hol(size())));
  }

  // Sets *e to the values of row i, as views into the row's text, so that
  // the values i..j of a row are one stretch of it. They are valid until
  // the next change.
  void ertekek(std::size_t i, ertek_vektor* e) const {
    e->clear();
    std::string_view s = sor(i);
    const char* p = s.data();
    if (!kulonos_.empty()) {
      auto it = kulonos_.find(i);
      if (it != kulonos_.end()) {
        for (std::size_t n : it->second) {
          e->emplace_back(p, n);
          p += n + 1;
        }
        return;
      }
    }
    vesszoknel(s, e);
  }

  // Starts fetching where row i lies into the cache.
  void elohoz(std::size_t i) const { ::elohoz(&kezd_[i]); }
  // Starts fetching the text of row i into the cache, and the byte `tav`
  // bytes past its start (< 64; the text's end at most), where a read of
  // more than the row goes on.
  void elohoz_szoveg(std::size_t i, std::size_t tav = 0) const {
    const char* p = alap() + hol(i);
    ::elohoz(p);
    if (tav != 0) ::elohoz(std::min(p + tav, alap() + hol(size()) - 1));
  }

  // A copy of row i.
  record get(std::size_t i) const {
    ertek_vektor e;
    ertekek(i, &e);
    record r;
    r.sor.assign(e.begin(), e.end());
    return r;
  }

 private:
  // kulso_sorok's work.
  bool sorokra(std::string_view text, std::size_t sorok) {
    clear();
    if (text.empty()) return true;
    if (text.back() != '\n' || text.size() >> 32 != 0) return false;
    constexpr std::size_t kSzakasz = 4096;
    if (sorok != 0) {  // room for the last stretch's bytes too
      kezd_.resize(sorok + 1 + std::min(kSzakasz, text.size()));
      kezd_.resize(1);
    }
    const char* const alap = text.data();
    const char* p = alap;
    const char* const vege = p + text.size();
    std::uint64_t cr = 0;
    // A stretch at a time, its offsets written where the array has room
    // for a line in every byte of it: rows are short, and a library call
    // or a check of the room per line would cost more than its row.
    while (p != vege) {
      const std::size_t n =
          std::min(kSzakasz, static_cast<std::size_t>(vege - p));
      const char* const ig = p + n;
      std::uint32_t* const elso = kezd_.bovit(n);
      std::uint32_t* o = elso;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      for (; ig - p >= 8; p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        std::uint64_t lf = bajtjai(w, 0x0a0a0a0a0a0a0a0aULL);
        cr |= bajtjai(w, 0x0d0d0d0d0d0d0d0dULL);
        const std::uint32_t hol = static_cast<std::uint32_t>(p - alap) + 1;
        for (; lf != 0; lf &= lf - 1) {
          *o++ = hol + static_cast<std::uint32_t>(__builtin_ctzll(lf) >> 3);
        }
      }
#endif
      for (; p != ig; ++p) {
        if (*p == '\n') *o++ = static_cast<std::uint32_t>(p - alap) + 1;
        cr |= *p == '\r';
      }
      kezd_.resize(kezd_.size() - n + static_cast<std::size_t>(o - elso));
    }
    if (cr != 0) {
      clear();
      return false;
    }
    kulso_ = alap;
    return true;
  }

  // Where row 0 begins: in the outside text, or in the store's own.
  const char* alap() const {
    return kulso_ != nullptr ? kulso_ : szoveg_.data();
  }

  template <class S>
  void uj_sor(const S* v, std::size_t n) {
    if (kulso_ != nullptr) {  // own the rows so far, then append
      szoveg_.append(kulso_, static_cast<std::size_t>(hol(size())));
      kulso_ = nullptr;
    }
    sorba(v, n, &szoveg_);
    uj_hely(szoveg_.size());
  }

  // The outside text the rows lie in (see push_sor_kulso), or nullptr when
  // they are in szoveg_.
  const char* kulso_ = nullptr;
  tomb<char> szoveg_;
  // Where row i begins, as hol(i) gives it: the low 32 bits of each
  // offset, which grow but for a wrap past 4 GiB, and the rows before
  // which the offsets wrapped, once per wrap. Half the memory of whole
  // offsets, and a relation's text seldom reaches 4 GiB.
  tomb<std::uint32_t> kezd_;
  std::vector<std::size_t> atfordul_;

  std::uint64_t hol(std::size_t i) const {
    std::uint64_t felso = 0;
    if (!atfordul_.empty()) {
      felso = static_cast<std::uint64_t>(
          std::upper_bound(atfordul_.begin(), atfordul_.end(), i) -
          atfordul_.begin());
    }
    return felso << 32 | kezd_[i];
  }
  void uj_hely(std::uint64_t h) {
    for (std::uint64_t w = hol(size()) >> 32; w < h >> 32; ++w) {
      atfordul_.push_back(kezd_.size());
    }
    kezd_.push_back(static_cast<std::uint32_t>(h));
  }
  std::unordered_map<std::size_t, std::vector<std::size_t>> kulonos_;
};

#endif  // NATJOIN_SOR_TAR_H_
