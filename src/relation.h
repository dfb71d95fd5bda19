// The relation model: fields, rows and relations, their text forms, the
// table of distinct fields, and the natural join of two relations.
//
// Every name, type and value is an uninterpreted byte string; equality and
// ordering are exact byte comparisons.
//
// In reading order:
//   mezo, record             fields and rows, and their printed forms
//   fejlec_olvas             the header line
//   blokk_foglal, tomb       memory for large arrays
//   sor_tar                  a relation's rows, kept as text
//   relation                 the relation and its printed block
//   mezok_szama              the table of distinct fields
//   mezo_szotar              the fields of a fold, numbered
//   join_tervezo             how the fields of two relations are merged
//   kulcs_index              the hash index of a join's right operand
//   csovezetek, sorrendben   the fold's joins as one pipeline, on every CPU
//   join                     the natural join of two relations
//   bemenet_olvas            a whole input file
//   kiir                     the whole output

#ifndef NATJOIN_RELATION_H_
#define NATJOIN_RELATION_H_

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

// One field (column): a name and a type text. The type is never
// interpreted; it only takes part in equality tests and printing.
struct mezo {
  std::string nev;
  std::string tipus;
};

// One row: the values in column order.
class record {
 public:
  // An empty row.
  record() { empty(); }

  // Splits one row line at every comma; n commas give n + 1 values, taken
  // verbatim. The empty line gives no values.
  explicit record(const std::string& row) {
    empty();
    if (row.empty()) return;
    std::string::size_type start = 0;
    for (;;) {
      std::string::size_type comma = row.find(',', start);
      if (comma == std::string::npos) break;
      sor.push_back(row.substr(start, comma - start));
      start = comma + 1;
    }
    sor.push_back(row.substr(start));
  }

  // Removes every value.
  void empty() {
    while (!sor.empty()) sor.pop_back();
  }

  std::vector<std::string> sor;
};

// Writes "nev tipus" with no line break.
inline std::ostream& operator<<(std::ostream& os, mezo m) {
  return os << (m.nev + " " + m.tipus);
}

// Writes the values joined by "," and a line feed, in one write.
inline std::ostream& operator<<(std::ostream& os, const record& r) {
  std::string line;
  for (std::size_t i = 0; i < r.sor.size(); ++i) {
    if (i > 0) line += ',';
    line += r.sor[i];
  }
  line += '\n';
  return os.write(line.data(), static_cast<std::streamsize>(line.size()));
}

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
// message.
inline std::string fejlec_olvas(const std::string& init, std::string* nev,
                                std::vector<mezo>* mezok,
                                std::size_t* oszlop = nullptr) {
  nev->clear();
  mezok->clear();
  if (init.empty()) return "";
  const std::size_t end = init.size();
  std::size_t pos = init.find('(');
  if (oszlop != nullptr) *oszlop = end;
  if (pos == std::string::npos) {
    *nev = init;
    return "nincs \"(\" a fejlecben";
  }
  *nev = init.substr(0, pos);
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

// Arrays from this size on get memory blocks of their own.
constexpr std::size_t nagy_blokk = std::size_t{4} << 20;
// The size of a transparent huge page.
constexpr std::size_t nagy_lap = std::size_t{2} << 20;

// Maps a block of `n` bytes, a multiple of nagy_lap, aligned to nagy_lap and
// advised for transparent huge pages before its first touch: large arrays
// are filled page by page, and on the machines natjoin runs on a fault per
// 4 KiB page costs a good part of the run time. The block's bytes are zero.
// Throws std::bad_alloc.
inline void* blokk_foglal(std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (n > SIZE_MAX - nagy_lap) throw std::bad_alloc();
  const std::size_t hossz = n + nagy_lap;
  void* m = ::mmap(nullptr, hossz, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  char* kezd = static_cast<char*>(m);
  const std::uintptr_t k = reinterpret_cast<std::uintptr_t>(m);
  char* b = kezd + ((nagy_lap - k % nagy_lap) % nagy_lap);
  if (b > kezd) ::munmap(kezd, static_cast<std::size_t>(b - kezd));
  char* vege = kezd + hossz;
  if (b + n < vege) ::munmap(b + n, static_cast<std::size_t>(vege - (b + n)));
  ::madvise(b, n, MADV_HUGEPAGE);
  return b;
#else
  void* p = std::calloc(n, 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
#endif
}

// Grows the block `p` of `regi` bytes from blokk_foglal to `uj` bytes, both
// multiples of nagy_lap, without copying: the kernel extends it where it is
// or moves its pages to a place that blokk_foglal aligns and advises, so
// that huge pages move whole. The bytes past `regi` are zero. Returns the
// block's new address; throws std::bad_alloc, and `p` is then as it was.
inline void* blokk_novel(void* p, std::size_t regi, std::size_t uj) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  void* m = ::mremap(p, regi, uj, 0);
  if (m != MAP_FAILED) return m;
  void* cel = blokk_foglal(uj);
  m = ::mremap(p, regi, uj, MREMAP_MAYMOVE | MREMAP_FIXED, cel);
  if (m == MAP_FAILED) {
    ::munmap(cel, uj);
    throw std::bad_alloc();
  }
  return m;
#else
  void* q = std::realloc(p, uj);
  if (q == nullptr) throw std::bad_alloc();
  std::memset(static_cast<char*>(q) + regi, 0, uj - regi);
  return q;
#endif
}

// Returns a block of `n` bytes from blokk_foglal.
inline void blokk_szabadit(void* p, std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  ::munmap(p, n);
#else
  (void)n;
  std::free(p);
#endif
}

// Starts fetching the cache line at `p`; only a hint.
inline void elohoz(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// Copies `n` bytes from `s` to `d`. Values are mostly a few bytes long, and
// for those a library call costs more than the copy.
inline void masol(char* d, const char* s, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
  } else {
    std::memcpy(d, s, n);
  }
}

// A growable array of a trivially copyable type: small ones on malloc, large
// ones in blocks of their own (see blokk_foglal), which grow without being
// copied (see blokk_novel). Throws std::bad_alloc when memory runs out.
template <class T>
class tomb {
  static_assert(std::is_trivially_copyable<T>::value, "copied as bytes");

 public:
  tomb() = default;
  tomb(const tomb& o) { append(o.p_, o.n_); }
  tomb(tomb&& o) noexcept
      : p_(o.p_), n_(o.n_), cap_(o.cap_), koszos_(o.koszos_) {
    o.p_ = nullptr;
    o.n_ = o.cap_ = o.koszos_ = 0;
  }
  tomb& operator=(tomb o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    std::swap(cap_, o.cap_);
    std::swap(koszos_, o.koszos_);
    return *this;
  }
  ~tomb() { szabadit(); }

  // The number of elements.
  std::size_t size() const { return n_; }
  // The elements; valid until the array next grows.
  T* data() { return p_; }
  const T* data() const { return p_; }
  T& operator[](std::size_t i) { return p_[i]; }
  const T& operator[](std::size_t i) const { return p_[i]; }
  // Removes every element, keeping the memory.
  void clear() { resize(0); }
  // Makes the array `k` copies of `x`. Zeros are not written again where
  // the memory is still as a block came, zero: a large table cleared this
  // way is touched only where it is used.
  void assign(std::size_t k, T x) {
    resize(0);
    if (cap_ < k) grow(k);
    bool nulla = true;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&x);
    for (std::size_t i = 0; i < sizeof(T); ++i) nulla = nulla && b[i] == 0;
    std::fill(p_, p_ + (nulla ? std::min(k, koszos_) : k), x);
    n_ = k;
  }

  // Appends one element.
  void push_back(T x) {
    if (n_ == cap_) grow(n_ + 1);
    p_[n_++] = x;
  }
  // Appends `k` elements from `x`.
  void append(const T* x, std::size_t k) {
    if (cap_ - n_ < k) grow(n_ + k);
    masol(reinterpret_cast<char*>(p_ + n_), reinterpret_cast<const char*>(x),
          k * sizeof(T));
    n_ += k;
  }
  // Makes the size `k`; elements added are left for the caller to set.
  void resize(std::size_t k) {
    if (k > cap_) grow(k);
    if (k < n_ && koszos_ < n_) koszos_ = n_;
    n_ = k;
  }
  // Appends `k` elements left for the caller to set; returns the first.
  T* bovit(std::size_t k) {
    if (cap_ - n_ < k) grow(n_ + k);
    n_ += k;
    return p_ + n_ - k;
  }

 private:
  void grow(std::size_t need) {
    std::size_t cap = cap_ < 64 ? 64 : cap_ * 2;
    if (cap < need) cap = need;
    if (cap > (SIZE_MAX - nagy_lap) / sizeof(T)) throw std::bad_alloc();
    std::size_t bajt = cap * sizeof(T);
    if (bajt < nagy_blokk) {
      void* q = std::realloc(p_, bajt);
      if (q == nullptr) throw std::bad_alloc();
      p_ = static_cast<T*>(q);
      koszos_ = cap;
    } else if (cap_ * sizeof(T) >= nagy_blokk) {
      bajt = (bajt + nagy_lap - 1) / nagy_lap * nagy_lap;
      cap = bajt / sizeof(T);
      p_ = static_cast<T*>(blokk_novel(p_, cap_ * sizeof(T), bajt));
      if (koszos_ < n_) koszos_ = n_;
    } else {
      bajt = (bajt + nagy_lap - 1) / nagy_lap * nagy_lap;
      cap = bajt / sizeof(T);
      T* q = static_cast<T*>(blokk_foglal(bajt));
      if (n_ > 0) std::memcpy(q, p_, n_ * sizeof(T));
      szabadit();
      p_ = q;
      koszos_ = n_;
    }
    cap_ = cap;
  }

  void szabadit() {
    if (cap_ * sizeof(T) < nagy_blokk) {
      std::free(p_);
    } else {
      blokk_szabadit(p_, cap_ * sizeof(T));
    }
  }

  T* p_ = nullptr;
  std::size_t n_ = 0;
  std::size_t cap_ = 0;
  // Only the first max(koszos_, n_) elements may hold other bytes than
  // zero; the rest are as the block came.
  std::size_t koszos_ = 0;
};

// Appends to *ki the line of the `n` pieces at `v`: the pieces joined by
// commas, and a line feed.
template <class S>
inline void sorba(const S* v, std::size_t n, tomb<char>* ki) {
  std::size_t hossz = n == 0 ? 1 : n;
  for (std::size_t i = 0; i < n; ++i) hossz += v[i].size();
  char* p = ki->bovit(hossz);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) *p++ = ',';
    masol(p, v[i].data(), v[i].size());
    p += v[i].size();
  }
  *p = '\n';
}

// Appends to *e the values of the row line `sor`, split at every comma; an
// empty line has none.
inline void vesszoknel(std::string_view sor, std::vector<std::string_view>* e) {
  if (sor.empty()) return;
  // Values are short: a plain loop beats a library call per comma.
  const char* kezd = sor.data();
  const char* const vege = kezd + sor.size();
  for (const char* p = kezd; p != vege; ++p) {
    if (*p == ',') {
      e->emplace_back(kezd, static_cast<std::size_t>(p - kezd));
      kezd = p + 1;
    }
  }
  e->emplace_back(kezd, static_cast<std::size_t>(vege - kezd));
}

// The rows of a relation as text: each row's values joined by "," and
// closed by "\n", back to back, so that the rows print in one write and
// take little more memory than the input they were read from. Row i is the
// text from kezd_[i] up to kezd_[i + 1]; its values are that text split at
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
    const std::size_t vege = kezd_[size()];
    if (size() == 0) kulso_ = sor.data();
    if (kulso_ != nullptr && sor.data() == kulso_ + vege) {
      kezd_.push_back(vege + sor.size());
    } else {
      push_sor(sor.substr(0, sor.size() - 1));
    }
  }

  // Appends the row made of the `n` pieces at `v` joined by commas, its
  // values split at every comma. A single empty piece is one empty value.
  template <class S>
  void push_darabok(const S* v, std::size_t n) {
    uj_sor(v, n);
    if (n == 1 && v[0].empty()) kulonos_[size() - 1] = {0};
  }

  // True when some row keeps its value lengths on the side.
  bool van_kulonos() const { return !kulonos_.empty(); }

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
    return std::string_view(alap() + kezd_[i], kezd_[i + 1] - kezd_[i] - 1);
  }

  // The text of every row, each closed by a line feed.
  std::string_view szoveg() const {
    return std::string_view(alap(), kezd_[size()]);
  }

  // Sets *e to the values of row i, as views into the row's text, so that
  // the values i..j of a row are one stretch of it. They are valid until
  // the next change.
  void ertekek(std::size_t i, std::vector<std::string_view>* e) const {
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
  // Starts fetching the text of row i into the cache.
  void elohoz_szoveg(std::size_t i) const { ::elohoz(alap() + kezd_[i]); }

  // A copy of row i.
  record get(std::size_t i) const {
    std::vector<std::string_view> e;
    ertekek(i, &e);
    record r;
    r.sor.assign(e.begin(), e.end());
    return r;
  }

 private:
  // Where row 0 begins: in the outside text, or in the store's own.
  const char* alap() const {
    return kulso_ != nullptr ? kulso_ : szoveg_.data();
  }

  template <class S>
  void uj_sor(const S* v, std::size_t n) {
    if (kulso_ != nullptr) {  // own the rows so far, then append
      szoveg_.append(kulso_, kezd_[size()]);
      kulso_ = nullptr;
    }
    sorba(v, n, &szoveg_);
    kezd_.push_back(szoveg_.size());
  }

  // The outside text the rows lie in (see push_sor_kulso), or nullptr when
  // they are in szoveg_.
  const char* kulso_ = nullptr;
  tomb<char> szoveg_;
  tomb<std::uint64_t> kezd_;
  std::unordered_map<std::size_t, std::vector<std::size_t>> kulonos_;
};

class relation;
struct join_terv;
struct bemenet;
struct futas_modja;
class mezo_szotar;

// Called with two fields, one of each operand of a join, that share a name
// but not a type (see nem_illeszkedo_mezok); returns false when it wants no
// more of them in this run.
using figyelmezteto = std::function<bool(const mezo& bal, const mezo& jobb)>;

// A named relation: its fields in column order and its rows in the order
// they were added. Nothing ties a row's length to the number of fields;
// the join requires every row to hold one value per field.
class relation {
 public:
  // The relation "result" with no fields and no rows.
  relation() : nev("result") {
    empty_sorok();
    empty_mezok();
  }

  // Parses the header line `init` (see fejlec_olvas); starts with no rows.
  // A malformed header keeps what was read up to the fault.
  explicit relation(std::string init) { fejlec_olvas(init, &nev, &mezok); }

  // A copy of the field list.
  std::vector<mezo> get_mezok() { return mezok; }
  // The field list itself, valid while the relation is unchanged.
  const std::vector<mezo>& mezoi() const { return mezok; }
  // A copy of the row list.
  std::vector<record> get_sorok() {
    std::vector<record> v;
    v.reserve(sorok.size());
    for (std::size_t i = 0; i < sorok.size(); ++i) v.push_back(sorok.get(i));
    return v;
  }
  // The number of fields.
  int get_mezok_size() { return static_cast<int>(mezok.size()); }
  // The number of rows.
  int get_sorok_size() { return static_cast<int>(sorok.size()); }
  // A copy of field i; requires 0 <= i < get_mezok_size().
  mezo get_mezo(int i) { return mezok[i]; }
  // A copy of row i; requires 0 <= i < get_sorok_size().
  record get_sor(int i) { return sorok.get(static_cast<std::size_t>(i)); }

  // Replaces the name.
  void set_nev(std::string s) { nev = std::move(s); }
  // Replaces the field list.
  void set_mezok(std::vector<mezo> m) { mezok = std::move(m); }
  // Replaces the row list.
  void set_sorok(std::vector<record> s) {
    sorok.clear();
    for (const record& r : s) sorok.push(r.sor.data(), r.sor.size());
  }
  // Appends a field.
  void push_mezo(mezo m) { mezok.push_back(std::move(m)); }
  // Appends a row.
  void push_sor(record s) { sorok.push(s.sor.data(), s.sor.size()); }
  // Appends the row whose line is `sor`, as record(sor) would read it, but
  // without making the record.
  void push_sor_szoveg(std::string_view sor) { sorok.push_sor(sor); }
  // Appends the row line `sor`, given with its closing line feed, as
  // push_sor_szoveg would, but referring to the text it lies in where it
  // can (see sor_tar::push_sor_kulso): that text must outlive the relation
  // and its copies.
  void push_sor_kulso(std::string_view sor) { sorok.push_sor_kulso(sor); }
  // Removes every field.
  void empty_mezok() {
    while (!mezok.empty()) mezok.pop_back();
  }
  // Removes every row.
  void empty_sorok() { sorok.clear(); }

 private:
  friend std::ostream& operator<<(std::ostream& os, const relation& r);
  friend void join_ide(const relation& r1, const relation& r2, relation* ki);
  friend void kiir(const bemenet& be, std::ostream& out,
                   const figyelmezteto& figyelmeztet, const futas_modja& mod,
                   const mezo_szotar* szotar);

  std::string nev;
  std::vector<mezo> mezok;
  sor_tar sorok;
};

// Writes a header line: "name(f1 t1, f2 t2)" and a line feed.
inline void fejlec_ir(std::ostream& os, const std::string& nev,
                      const std::vector<mezo>& mezok) {
  os << nev << "(";
  for (std::size_t i = 0; i < mezok.size(); ++i) {
    if (i > 0) os << ", ";
    os << mezok[i];
  }
  os << ")\n";
}

// Writes the block of the relation with the name `nev`, the fields `mezok`
// and the rows `sorok`: its header, its rows, then an empty line.
inline void blokk_ir(std::ostream& os, const std::string& nev,
                     const std::vector<mezo>& mezok, const sor_tar& sorok) {
  fejlec_ir(os, nev, mezok);
  std::string_view rows = sorok.szoveg();
  os.write(rows.data(), static_cast<std::streamsize>(rows.size()));
  os << "\n";
}

// Writes the block: "name(f1 t1, f2 t2)", the rows, then an empty line.
inline std::ostream& operator<<(std::ostream& os, const relation& r) {
  blokk_ir(os, r.nev, r.mezok, r.sorok);
  return os;
}

// One entry of the distinct-field table.
struct mezo_darab {
  mezo m;
};

// The distinct fields of a field list, built one field at a time. Two
// fields are the same only when both name and type are equal.
class mezok_szama {
 public:
  // Adds `im` as the next position.
  void add_mezo(const mezo& im) {
    const int pos = static_cast<int>(idx.size());
    auto found = elso_hely_.emplace(std::make_pair(im.nev, im.tipus), pos);
    if (found.second) {
      mezovekt.push_back(mezo_darab{im});
      idx.push_back(true);
      elso.push_back(pos);
    } else {
      idx.push_back(false);
      elso.push_back(found.first->second);
    }
  }

  // True when every repeated position of `r` holds the same value as the
  // first occurrence of its field. Requires r.sor.size() <= idx.size().
  bool jo_record(const record& r) const {
    for (std::size_t p = 1; p < r.sor.size(); ++p) {
      if (!idx[p] && r.sor[p] != r.sor[elso[p]]) {
        return false;
      }
    }
    return true;
  }

  // The distinct fields, in order of first occurrence.
  std::vector<mezo_darab> mezovekt;
  // Per position added: true when the field was new there.
  std::vector<bool> idx;
  // Per position added: the position of that field's first occurrence.
  std::vector<int> elso;

 private:
  // A tree, not a hash table: the names come from the input, and a tree
  // costs log n per field however they were chosen.
  std::map<std::pair<std::string, std::string>, int> elso_hely_;
};

// A field's name and type as one key, ordered by name and then by type.
inline std::pair<std::string_view, std::string_view> mezo_kulcs(
    const mezo& m) {
  return {m.nev, m.tipus};
}

// The fields of a fold, numbered once so that planning its joins compares
// small numbers instead of strings: equal (name, type) pairs get one
// number, and the numbers go in order of name and then type, so that they
// compare as the names do and the ranks of the names follow from them. The
// fields are sorted once: O(n log n) comparisons however the names were
// chosen, most of them of the names' first eight bytes as one number.
class mezo_szotar {
 public:
  // Numbers every field of the lists, which must outlive the dictionary.
  explicit mezo_szotar(const std::vector<const std::vector<mezo>*>& listak)
      : szamok_(listak.size()) {
    struct elem {
      std::uint64_t elotag;  // the name's first 8 bytes, the first highest
      const mezo* m;
      std::uint32_t lista, hely;
    };
    std::size_t n = 0;
    for (const std::vector<mezo>* lista : listak) n += lista->size();
    std::vector<elem> osszes;
    osszes.reserve(n);
    for (std::size_t l = 0; l < listak.size(); ++l) {
      hol_.emplace(listak[l], l);
      szamok_[l].resize(listak[l]->size());
      for (std::size_t h = 0; h < listak[l]->size(); ++h) {
        const mezo& m = (*listak[l])[h];
        std::uint64_t e = 0;
        for (std::size_t i = 0; i < 8; ++i) {
          e = e << 8 | (i < m.nev.size() ? static_cast<unsigned char>(m.nev[i])
                                         : 0u);
        }
        osszes.push_back(elem{e, &m, static_cast<std::uint32_t>(l),
                              static_cast<std::uint32_t>(h)});
      }
    }
    std::sort(osszes.begin(), osszes.end(), [](const elem& a, const elem& b) {
      if (a.elotag != b.elotag) return a.elotag < b.elotag;
      return mezo_kulcs(*a.m) < mezo_kulcs(*b.m);
    });
    for (std::size_t i = 0; i < osszes.size(); ++i) {
      const mezo& m = *osszes[i].m;
      if (i == 0 || mezo_kulcs(m) != mezo_kulcs(*mezok_.back())) {
        if (i == 0 || m.nev != mezok_.back()->nev) ++nevek_;
        mezok_.push_back(&m);
        rang_.push_back(nevek_ - 1);
      }
      szamok_[osszes[i].lista][osszes[i].hely] =
          static_cast<int>(mezok_.size()) - 1;
    }
  }
  mezo_szotar(const mezo_szotar&) = delete;
  mezo_szotar& operator=(const mezo_szotar&) = delete;

  // The numbers of the fields `m`, each of which one of the lists held.
  std::vector<int> szamok(const std::vector<mezo>& m) const {
    auto lista = hol_.find(&m);
    if (lista != hol_.end()) return szamok_[lista->second];
    std::vector<int> ki;
    ki.reserve(m.size());
    for (const mezo& f : m) {
      auto it = std::lower_bound(mezok_.begin(), mezok_.end(), &f,
                                 [](const mezo* a, const mezo* b) {
                                   return mezo_kulcs(*a) < mezo_kulcs(*b);
                                 });
      if (it == mezok_.end() || mezo_kulcs(**it) != mezo_kulcs(f)) {
        throw std::out_of_range("mezo_szotar: a field of no list");
      }
      ki.push_back(static_cast<int>(it - mezok_.begin()));
    }
    return ki;
  }
  // The numbers of the fields of list l, in its order.
  const std::vector<int>& lista(std::size_t l) const { return szamok_[l]; }
  // The number of lists.
  std::size_t listak() const { return szamok_.size(); }
  // The field numbered `szam`.
  const mezo& operator[](int szam) const { return *mezok_[szam]; }
  // The rank of the name of the field numbered `szam` among the names.
  int rang(int szam) const { return rang_[szam]; }
  // The number of distinct fields.
  int size() const { return static_cast<int>(rang_.size()); }
  // The number of distinct names.
  int nevek() const { return nevek_; }

 private:
  std::unordered_map<const std::vector<mezo>*, std::size_t> hol_;  // lists
  std::vector<std::vector<int>> szamok_;  // per list, its fields' numbers
  std::vector<const mezo*> mezok_;
  std::vector<int> rang_;
  int nevek_ = 0;
};

// How the rows of a join are made from the rows of its operands. A row of
// the pair (a, b) is read as a's values followed by b's; positions below
// `l` are a's.
struct join_terv {
  int l = 0;                               // the number of r1's fields
  std::vector<int> mezok;                  // the result's fields, numbered
  std::vector<int> ki;                     // per result column, its source
  std::vector<std::pair<int, int>> bal;    // equal columns within a
  std::vector<std::pair<int, int>> jobb;   // equal columns within b
  std::vector<std::pair<int, int>> kulcs;  // a's column equal to b's
  // The key columns of a, or of b when `jobb`, in the order of `kulcs`.
  std::vector<int> kulcs_oszlopok(bool jobb) const {
    std::vector<int> ki;
    for (const auto& c : kulcs) ki.push_back(jobb ? c.second : c.first);
    return ki;
  }
  // The result row as pieces joined by commas: each a run of consecutive
  // columns of one operand (elso..utolso of a, or of b when jobb).
  struct darab {
    bool jobb;
    int elso, utolso;
  };
  std::vector<darab> darabok;
};

// Plans the joins of a fold over the fields of one dictionary. Each plan
// costs time in proportion to its operands' fields: names and types are
// compared as numbers, and the scratch space is kept between plans, so a
// fold of thousands of relations is planned in linear time per join.
class join_tervezo {
 public:
  // `szotar` must outlive the planner.
  explicit join_tervezo(const mezo_szotar& szotar)
      : sz_(szotar),
        elso_(static_cast<std::size_t>(szotar.size()), -1),
        latott_(static_cast<std::size_t>(szotar.size()), false),
        csoport_(static_cast<std::size_t>(szotar.nevek()), -1) {}

  // Plans the natural join of relations with the fields numbered `m1` and
  // `m2`. The fields are merged by name (on equal names `m1`'s first) and
  // each distinct (name, type) field is kept once, in merged order; every
  // repeated position must hold the value of its field's first occurrence.
  // Consecutive columns of one operand make one piece of the result row
  // when that operand allows it (`bal_futam`, `jobb_futam`); otherwise
  // every piece is one value.
  join_terv tervez(const std::vector<int>& m1, const std::vector<int>& m2,
                   bool bal_futam, bool jobb_futam) {
    join_terv t;
    const int l = static_cast<int>(m1.size());
    const int m = static_cast<int>(m2.size());
    t.l = l;
    // Merged position k: its source column, and the merged position of its
    // field's first occurrence.
    std::vector<int>& forras = forras_;
    std::vector<int>& elso = elso_hely_;
    forras.resize(static_cast<std::size_t>(l + m));
    elso.resize(static_cast<std::size_t>(l + m));
    for (int i = 0, j = 0, k = 0; i < l || j < m; ++k) {
      const bool bal = j == m || (i < l && sz_.rang(m1[i]) <= sz_.rang(m2[j]));
      const int f = bal ? m1[i] : m2[j];
      forras[k] = bal ? i++ : l + j++;
      if (elso_[f] < 0) {
        elso_[f] = k;
        t.mezok.push_back(f);
      }
      elso[k] = elso_[f];
    }
    for (int f : t.mezok) elso_[f] = -1;

    // Sort the conditions by the operands they involve: those within one
    // operand filter its rows, those across both are the keys of the index.
    for (int p = 0; p < l + m; ++p) {
      if (elso[p] == p) {
        t.ki.push_back(forras[p]);
        continue;
      }
      int a = forras[elso[p]];
      int b = forras[p];
      if (a > b) std::swap(a, b);
      if (b < l) {
        t.bal.emplace_back(a, b);
      } else if (a >= l) {
        t.jobb.emplace_back(a - l, b - l);
      } else {
        t.kulcs.emplace_back(a, b - l);
      }
    }
    for (int c : t.ki) {
      const bool jobb = c >= l;
      const int oszlop = jobb ? c - l : c;
      if ((jobb ? jobb_futam : bal_futam) && !t.darabok.empty() &&
          t.darabok.back().jobb == jobb &&
          t.darabok.back().utolso + 1 == oszlop) {
        ++t.darabok.back().utolso;
      } else {
        t.darabok.push_back(join_terv::darab{jobb, oszlop, oszlop});
      }
    }
    return t;
  }

  // Calls f(a, b) for each pair of fields, a numbered in `m1` and b in
  // `m2`, that share a name but not a type: a join does not match them,
  // which is seldom what was meant (`int` and `integer`, `INT` and `int`).
  // Each pair once, in `m1`'s order, then `m2`'s, until f returns false;
  // returns false when it did. Costs O(n log n) in the fields and O(1) per
  // pair given: there may be as many pairs as the product of the lists.
  template <class F>
  bool nem_illeszkedo(const std::vector<int>& m1, const std::vector<int>& m2,
                      F&& f) {
    // m2's distinct fields grouped by name, each group in m2's order.
    std::vector<std::pair<int, int>>& jobb = jobb_;  // (rank, field)
    jobb.clear();
    for (int b : m2) {
      if (latott_[b]) continue;
      latott_[b] = true;
      jobb.emplace_back(sz_.rang(b), b);
    }
    for (const auto& p : jobb) latott_[p.second] = false;
    std::stable_sort(jobb.begin(), jobb.end(),
                     [](const std::pair<int, int>& x,
                        const std::pair<int, int>& y) {
                       return x.first < y.first;
                     });
    for (std::size_t i = jobb.size(); i-- > 0;) {
      csoport_[jobb[i].first] = static_cast<int>(i);
    }
    bool tovabb = true;
    std::vector<int> bal;
    for (int a : m1) {
      if (latott_[a]) continue;
      latott_[a] = true;
      bal.push_back(a);
      const int r = sz_.rang(a);
      for (int i = csoport_[r]; tovabb && i >= 0 &&
                                i < static_cast<int>(jobb.size()) &&
                                jobb[i].first == r;
           ++i) {
        if (jobb[i].second != a) tovabb = f(a, jobb[i].second);
      }
      if (!tovabb) break;
    }
    for (int a : bal) latott_[a] = false;
    for (const auto& p : jobb) csoport_[p.first] = -1;
    return tovabb;
  }

 private:
  const mezo_szotar& sz_;
  std::vector<int> elso_;  // per field: its first merged position, or -1
  std::vector<int> forras_, elso_hely_;  // per merged position (see tervez)
  // Scratch of nem_illeszkedo, all false or -1 between calls.
  std::vector<bool> latott_;  // per field: seen in the list at hand
  std::vector<int> csoport_;  // per name: where its group begins, or -1
  std::vector<std::pair<int, int>> jobb_;
};

// The pairs of fields, one of `m1` and one of `m2`, that share a name but
// not a type (see join_tervezo::nem_illeszkedo).
inline std::vector<std::pair<mezo, mezo>> nem_illeszkedo_mezok(
    const std::vector<mezo>& m1, const std::vector<mezo>& m2) {
  const mezo_szotar sz({&m1, &m2});
  std::vector<std::pair<mezo, mezo>> ki;
  join_tervezo(sz).nem_illeszkedo(sz.szamok(m1), sz.szamok(m2),
                                  [&](int a, int b) {
                                    ki.emplace_back(sz[a], sz[b]);
                                    return true;
                                  });
  return ki;
}

// How many different warnings the joins of a fold over relations with the
// fields of sz's lists (in fold order) give, counting each name with each
// two of its types once, in whichever order and join they meet. Join k
// meets the fields of relations 0..k-1 with those of relation k, so two
// types of a name meet unless both occur in one relation only, the same
// one: of a name's T types, all T(T-1)/2 pairs but those within each
// relation's types found nowhere else. O(n log n) in the fields.
inline std::uint64_t nem_illeszkedo_szama(const mezo_szotar& sz) {
  // Per field: the first and the last relation that holds it.
  std::vector<std::size_t> elso(static_cast<std::size_t>(sz.size()), SIZE_MAX);
  std::vector<std::size_t> utolso(elso.size(), 0);
  for (std::size_t k = 0; k < sz.listak(); ++k) {
    for (int f : sz.lista(k)) {
      elso[f] = std::min(elso[f], k);
      utolso[f] = k;
    }
  }
  auto parok = [](std::uint64_t n) { return n < 2 ? 0 : n * (n - 1) / 2; };
  std::uint64_t ki = 0;
  // The numbers go by name, then type: each name's types are one run.
  for (int f = 0; f < sz.size();) {
    int g = f;
    std::vector<std::size_t> egyedul;  // per type of one relation: which
    for (; g < sz.size() && sz.rang(g) == sz.rang(f); ++g) {
      if (elso[g] == utolso[g]) egyedul.push_back(elso[g]);
    }
    ki += parok(static_cast<std::uint64_t>(g - f));
    std::sort(egyedul.begin(), egyedul.end());
    for (std::size_t i = 0, j; i < egyedul.size(); i = j) {
      for (j = i; j < egyedul.size() && egyedul[j] == egyedul[i]; ++j) {
      }
      ki -= parok(j - i);
    }
    f = g;
  }
  return ki;
}

// The secret that keys the hash of join keys. Every run draws its own (see
// the driver): were the hash known, anyone could write keys that share it,
// and the index would then probe past every earlier key for each row, and
// the partitioned fold put all of them in one part. The order of the
// output never depends on the hash, so neither do its bytes.
struct hash_titok {
  std::uint64_t k0 = 0x0706050403020100ULL;
  std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
};

// SipHash with C rounds per message word and D at the end, keyed by a
// hash_titok and fed one little-endian 64-bit word at a time. It is a
// pseudorandom function: without the secret, no two messages can be found
// to share a hash more often than chance allows, whoever chooses them.
template <int C, int D>
class siphash {
 public:
  explicit siphash(const hash_titok& t)
      : v0_(t.k0 ^ 0x736f6d6570736575ULL),
        v1_(t.k1 ^ 0x646f72616e646f6dULL),
        v2_(t.k0 ^ 0x6c7967656e657261ULL),
        v3_(t.k1 ^ 0x7465646279746573ULL) {}

  // Takes the next eight bytes of the message.
  void szo(std::uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < C; ++i) kor();
    v0_ ^= m;
  }
  // Takes the message's last 0 to 7 bytes (`farok`, zero-filled) and its
  // length in bytes `n`; returns the hash.
  std::uint64_t vege(std::uint64_t farok, std::uint64_t n) {
    szo(farok | n << 56);
    v2_ ^= 0xff;
    for (int i = 0; i < D; ++i) kor();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

  // The eight bytes at p as a word.
  static std::uint64_t olvas(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  // The n < 8 bytes at p as a zero-filled word.
  static std::uint64_t olvas(const char* p, std::size_t n) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    return w;
  }

 private:
  static std::uint64_t forgat(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
  }
  void kor() {
    v0_ += v1_;
    v1_ = forgat(v1_, 13) ^ v0_;
    v0_ = forgat(v0_, 32);
    v2_ += v3_;
    v3_ = forgat(v3_, 16) ^ v2_;
    v0_ += v3_;
    v3_ = forgat(v3_, 21) ^ v0_;
    v2_ += v1_;
    v1_ = forgat(v1_, 17) ^ v2_;
    v2_ = forgat(v2_, 32);
  }

  std::uint64_t v0_, v1_, v2_, v3_;
};

// SipHash-C-D of the `n` bytes at `p`, keyed by `t`.
template <int C, int D>
std::uint64_t siphash_bajtok(const hash_titok& t, const char* p,
                             std::size_t n) {
  siphash<C, D> h(t);
  const std::size_t hossz = n;
  for (; n >= 8; p += 8, n -= 8) h.szo(h.olvas(p));
  return h.vege(h.olvas(p, n), hossz);
}

// The hash of the values in columns `oszlopok` of the row whose values are
// at `e`: SipHash-1-3, keyed by `t`, of the one value, or of several in
// turn, each written as its length in a word and then its bytes,
// zero-filled to whole words, so that no two lists of values are one
// message. A join's keys all have one number of columns.
inline std::uint64_t kulcs_hash(const std::string_view* e,
                                const std::vector<int>& oszlopok,
                                const hash_titok& t) {
  if (oszlopok.size() == 1) {
    const std::string_view v = e[oszlopok[0]];
    return siphash_bajtok<1, 3>(t, v.data(), v.size());
  }
  siphash<1, 3> h(t);
  std::uint64_t bajtok = 0;
  for (int c : oszlopok) {
    const char* p = e[c].data();
    std::size_t n = e[c].size();
    h.szo(n);
    bajtok += 8 + (n + 7) / 8 * 8;
    for (; n >= 8; p += 8, n -= 8) h.szo(h.olvas(p));
    if (n > 0) h.szo(h.olvas(p, n));
  }
  return h.vege(0, bajtok);
}

// True when the row whose values are at `e` holds equal values in the two
// columns of every pair of `f`.
inline bool megfelel(const std::string_view* e,
                     const std::vector<std::pair<int, int>>& f) {
  for (const auto& c : f) {
    if (e[c.first] != e[c.second]) return false;
  }
  return true;
}

// Runs f(0), ..., f(n - 1), on up to `munkasok` threads (the caller's among
// them) when n > 1. The first exception thrown is thrown again here, once
// every call has ended.
template <class F>
void parhuzamosan(unsigned munkasok, std::size_t n, F&& f) {
  if (munkasok <= 1 || n <= 1) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  std::atomic<std::size_t> kovetkezo{0};
  std::exception_ptr hiba;
  std::mutex hiba_zar;
  auto munka = [&]() {
    for (std::size_t i; (i = kovetkezo.fetch_add(1)) < n;) {
      try {
        f(i);
      } catch (...) {
        std::lock_guard<std::mutex> zar(hiba_zar);
        if (!hiba) hiba = std::current_exception();
        kovetkezo = n;
      }
    }
  };
  std::vector<std::thread> szalak;
  const std::size_t tobbi = std::min<std::size_t>(munkasok, n) - 1;
  try {
    for (std::size_t i = 0; i < tobbi; ++i) szalak.emplace_back(munka);
  } catch (...) {
    // Fewer threads than asked for: the ones that started do the work.
  }
  munka();
  for (std::thread& t : szalak) t.join();
  if (hiba) std::rethrow_exception(hiba);
}

// A hash index over the rows of a row store that hold equal values in each
// given pair of columns, keyed on some of their columns: for a key, the
// places of its rows, one after the other in the store's order; sor(p)
// gives the row at place p.
//
// The table is a flat open-addressing array of 64-bit slots, each the high
// half of the key's hash (its tag) and a place plus one; 0 is a free slot.
// It is filled with the rows' numbers, chaining the rows of one key in
// order through `kov_`, and cut into parts by tag bits, so that several
// threads can fill it at once, each part its own. When some key has more
// than one row, the rows of each key are then laid side by side in
// `lista_`, closed by nincs, and the slots name places there: a probe reads
// a key's rows one after the other instead of following a chain to
// anywhere in the store. Otherwise a place is a row.
class kulcs_index {
 public:
  // No row.
  static constexpr std::uint32_t nincs = UINT32_MAX;

  // Indexes the rows of `s` that hold equal values in the columns of every
  // pair of `szuro`, keyed on the columns `kulcs` with the hash keyed by
  // `titok`, on up to `munkasok` threads. Requires every row of `s` to hold
  // more values than any column named; `s` must stay unchanged while the
  // index is used.
  void epit(const sor_tar& s, const std::vector<int>& kulcs,
            const std::vector<std::pair<int, int>>& szuro, unsigned munkasok,
            const hash_titok& titok) {
    s_ = &s;
    kulcs_ = kulcs;
    titok_ = titok;
    const std::size_t n = s.size();
    if (n >= nincs / 2) throw std::length_error("join: too many rows");
    unsigned resz_bit = 0;
    while ((1u << resz_bit) < munkasok && resz_bit < 6) ++resz_bit;
    std::size_t meret = 16;
    // At most 5/8 of the slots full: probes stay short, and the table of
    // a large relation takes half the memory that 1/2 would.
    while (meret / 8 * 5 < n) meret *= 2;
    std::size_t resz = meret >> resz_bit;
    if (resz < 16) resz = 16;
    hely_bit_ = 0;
    while ((std::size_t{1} << hely_bit_) < resz) ++hely_bit_;
    resz_maszk_ = (std::uint64_t{1} << resz_bit) - 1;
    hely_maszk_ = (std::uint64_t{1} << hely_bit_) - 1;
    tabla_.assign((resz_maszk_ + 1) << hely_bit_, 0);
    kov_.assign(n, nincs);
    if (munkasok <= 1) {
      epit_egyedul(szuro);
      listaba();
      return;
    }

    // Every row's hash first, in stretches on every thread; a row that
    // fails its own conditions gets none.
    tomb<std::uint64_t> hash;
    hash.resize(n);
    tomb<char> jo;
    jo.resize(n);
    constexpr std::size_t szakasz = 1 << 14;
    parhuzamosan(munkasok, (n + szakasz - 1) / szakasz, [&](std::size_t k) {
      std::vector<std::string_view> e;
      const std::size_t veg = std::min(n, (k + 1) * szakasz);
      for (std::size_t b = k * szakasz; b < veg; ++b) {
        s.ertekek(b, &e);
        jo[b] = megfelel(e.data(), szuro);
        hash[b] = jo[b] ? kulcs_hash(e.data(), kulcs_, titok_) : 0;
      }
    });
    // Then each thread fills its own parts. Going backwards and putting
    // each row in front of its key's chain leaves chains in order.
    const std::size_t reszek = resz_maszk_ + 1;
    const unsigned t = static_cast<unsigned>(
        std::min<std::size_t>(munkasok < 1 ? 1 : munkasok, reszek));
    parhuzamosan(t, t, [&](std::size_t w) {
      std::vector<std::string_view> e, fej;
      constexpr std::size_t elore = 16;
      for (std::size_t b = n; b-- > 0;) {
        if (b >= elore) {
          const std::uint64_t h2 = hash[b - elore];
          if (resz_szama(h2) % t == w) ::elohoz(&tabla_[hely(h2)]);
        }
        if (!jo[b] || resz_szama(hash[b]) % t != w) continue;
        beszur(static_cast<std::uint32_t>(b), hash[b], &e, &fej);
      }
    });
    hash = tomb<std::uint64_t>();
    listaba();
  }

  // The hash of the values in the columns `oszlopok` of the row at `e`, as
  // the index hashes its keys.
  std::uint64_t hash(const std::string_view* e,
                     const std::vector<int>& oszlopok) const {
    return kulcs_hash(e, oszlopok, titok_);
  }

  // Starts fetching the slot of the hash `h`.
  void elohoz(std::uint64_t h) const { ::elohoz(&tabla_[hely(h)]); }

  // The place in the first slot looked at for `h` when its tag fits, or
  // nincs: the likely match, to fetch ahead.
  std::uint32_t jelolt(std::uint64_t h) const {
    const std::uint64_t s = tabla_[hely(h)];
    return s != 0 && tag_egyezik(s, h) ? hely_szama(s) : nincs;
  }
  // Starts fetching where the row at place p is recorded.
  void elohoz_hely(std::uint32_t p) const {
    if (lista_.size() == 0) {
      s_->elohoz(p);
    } else {
      ::elohoz(&lista_[p]);
    }
  }

  // The row at place p.
  std::uint32_t sor(std::uint32_t p) const {
    return lista_.size() == 0 ? p : lista_[p];
  }

  // The first place of the row whose key columns hold the values at `a`,
  // in the columns `a_kulcs` (hash `h`: hash(a, a_kulcs)), or nincs.
  // Sets *e to that row's values.
  std::uint32_t keres(std::uint64_t h, const std::string_view* a,
                      const std::vector<int>& a_kulcs,
                      std::vector<std::string_view>* e) const {
    for (std::size_t pos = hely(h);; pos = lep(pos)) {
      const std::uint64_t s = tabla_[pos];
      if (s == 0) return nincs;
      if (!tag_egyezik(s, h)) continue;
      s_->ertekek(sor(hely_szama(s)), e);
      if (egyezik(a, a_kulcs, e->data())) return hely_szama(s);
    }
  }

  // The place after p of a row with the same key, or nincs.
  std::uint32_t kovetkezo(std::uint32_t p) const {
    if (lista_.size() == 0 || lista_[p + 1] == nincs) return nincs;
    return p + 1;
  }
  // Starts fetching the rows of the key after place p: the text of the
  // next one, and where the one after it lies.
  void elohoz_utana(std::uint32_t p) const {
    if (lista_.size() == 0 || lista_[p + 1] == nincs) return;
    s_->elohoz_szoveg(lista_[p + 1]);
    if (lista_[p + 2] != nincs) s_->elohoz(lista_[p + 2]);
  }

 private:
  static bool tag_egyezik(std::uint64_t s, std::uint64_t h) {
    return (s ^ h) >> 32 == 0;
  }
  static std::uint32_t hely_szama(std::uint64_t s) {
    return static_cast<std::uint32_t>(s) - 1;
  }
  std::size_t resz_szama(std::uint64_t h) const {
    return static_cast<std::size_t>((h >> 32) & resz_maszk_);
  }
  std::size_t hely(std::uint64_t h) const {
    return resz_szama(h) << hely_bit_ |
           static_cast<std::size_t>(h & hely_maszk_);
  }
  // The next slot of the same part.
  std::size_t lep(std::size_t pos) const {
    return (pos & ~static_cast<std::size_t>(hely_maszk_)) |
           ((pos + 1) & static_cast<std::size_t>(hely_maszk_));
  }
  // True when the values at `a` in the columns `a_kulcs` equal the key
  // values of the row whose values are at `b`.
  bool egyezik(const std::string_view* a, const std::vector<int>& a_kulcs,
               const std::string_view* b) const {
    for (std::size_t i = 0; i < kulcs_.size(); ++i) {
      if (a[a_kulcs[i]] != b[kulcs_[i]]) return false;
    }
    return true;
  }

  // Fills the table on the calling thread alone, with no array of hashes:
  // going backwards in batches, each batch's rows hashed and their slots
  // fetched before any is put in.
  void epit_egyedul(const std::vector<std::pair<int, int>>& szuro) {
    constexpr std::size_t csomag = 16;
    std::vector<std::string_view> e[csomag], fej;
    std::uint64_t hash[csomag];
    bool jo[csomag];
    for (std::size_t vege = s_->size(); vege > 0;) {
      const std::size_t db = std::min(csomag, vege);
      for (std::size_t i = 0; i < db; ++i) {
        s_->ertekek(vege - 1 - i, &e[i]);
        jo[i] = megfelel(e[i].data(), szuro);
        hash[i] = jo[i] ? kulcs_hash(e[i].data(), kulcs_, titok_) : 0;
        ::elohoz(&tabla_[hely(hash[i])]);
      }
      for (std::size_t i = 0; i < db; ++i) {
        if (!jo[i]) continue;
        beszur(static_cast<std::uint32_t>(vege - 1 - i), hash[i], &e[i], &fej,
               true);
      }
      vege -= db;
    }
  }

  // Puts row b, of hash h, in front of its key's chain. With `van_e`, *e
  // already holds its values; otherwise *e is filled when needed.
  void beszur(std::uint32_t b, std::uint64_t h,
              std::vector<std::string_view>* e,
              std::vector<std::string_view>* fej, bool van_e = false) {
    const std::uint64_t uj = (h >> 32 << 32) | (std::uint64_t{b} + 1);
    for (std::size_t pos = hely(h);; pos = lep(pos)) {
      const std::uint64_t s = tabla_[pos];
      if (s == 0) {
        tabla_[pos] = uj;
        return;
      }
      if (!tag_egyezik(s, h)) continue;
      if (!van_e) {
        s_->ertekek(b, e);
        van_e = true;
      }
      s_->ertekek(hely_szama(s), fej);
      if (!egyezik(e->data(), kulcs_, fej->data())) continue;
      kov_[b] = hely_szama(s);
      tabla_[pos] = uj;
      return;
    }
  }

  // Lays the rows of each key side by side in lista_, when some key has
  // more than one row, and points the slots there; frees kov_.
  void listaba() {
    bool lanc = false;
    for (std::size_t b = 0; b < kov_.size() && !lanc; ++b) {
      lanc = kov_[b] != nincs;
    }
    if (lanc) {
      for (std::size_t pos = 0; pos < tabla_.size(); ++pos) {
        const std::uint64_t s = tabla_[pos];
        if (s == 0) continue;
        const std::uint64_t kezd = lista_.size();
        for (std::uint32_t b = hely_szama(s); b != nincs; b = kov_[b]) {
          lista_.push_back(b);
        }
        lista_.push_back(nincs);
        tabla_[pos] = (s >> 32 << 32) | (kezd + 1);
      }
      // One more, so that elohoz_utana may look two places ahead.
      lista_.push_back(nincs);
    }
    kov_ = tomb<std::uint32_t>();
  }

  const sor_tar* s_ = nullptr;
  std::vector<int> kulcs_;
  hash_titok titok_;
  unsigned hely_bit_ = 0;
  std::uint64_t resz_maszk_ = 0, hely_maszk_ = 0;
  tomb<std::uint64_t> tabla_;
  tomb<std::uint32_t> kov_;
  tomb<std::uint32_t> lista_;
};

// A relation as the join engine reads it: its fields and its rows.
struct operandus {
  const std::vector<mezo>* mezok;
  const sor_tar* sorok;
};

// How a fold runs; none of it changes the result.
struct futas_modja {
  unsigned munkasok = 1;       // threads, the caller's among them
  std::size_t szakasz = 0;     // left rows per stretch of work; 0: chosen
  std::size_t lanc = 64;       // at most this many joins in one pipeline
  std::size_t adag = 1 << 20;  // bytes of output a thread hands on at once
  hash_titok titok;            // keys the hash of join keys
};

// A pipeline of joins: ((L ⋈ R1) ⋈ R2) ⋈ ... computed without storing the
// results in between. L's rows, a stretch at a time, go through the probe of
// R1's index; each row made goes on to R2's, and so on; the rows of the
// last join are the result. Each join step keeps its own rows in a small
// buffer that the next step empties when it is full, so a row of L is
// followed through every step before the rows made after it, and the
// result comes in the fold's order: L's rows, then R1's, then R2's ...
class csovezetek {
 public:
  // Plans the pipeline of `bal` (the left input) with `jobbok` in turn and
  // builds their indexes on up to `munkasok` threads. With `futam`, pieces of
  // the result rows may span several columns (see join_tervezo). `bal`,
  // `jobbok` and the stores they name must outlive the pipeline and stay
  // unchanged. When `figyelmeztet` is set, it gets the fields of each join's
  // operands that cannot match (see join_tervezo::nem_illeszkedo) until it
  // returns false. `szotar`, when given, must number every field of the
  // operands; it is only used while the pipeline is made. `titok` keys the
  // hash of the join keys.
  csovezetek(const operandus& bal, const std::vector<operandus>& jobbok,
             unsigned munkasok, bool futam,
             const figyelmezteto& figyelmeztet = nullptr,
             const mezo_szotar* szotar = nullptr,
             const hash_titok& titok = hash_titok());

  // The fields of the result.
  const std::vector<mezo>& mezok() const { return mezok_; }
  // The number of rows of the left input.
  std::size_t bal_sorok() const { return bal_->size(); }

  // Calls kimenet(v) for every result row made from the left rows
  // tol..ig - 1, in order, with v its pieces joined by commas (a
  // std::vector<std::string_view>, valid during the call).
  template <class F>
  void futtat(std::size_t tol, std::size_t ig, F&& kimenet) const;

 private:
  struct lepes {
    join_terv t;
    const sor_tar* jobb = nullptr;
    int jobb_mezok = 0;
    int szeles = 0;  // the values of the rows made here
    std::vector<int> bal_kulcs;
    kulcs_index index;
    bool jobb_egesz = false;  // the result's pieces of b are whole rows
  };

  template <class F>
  class munka;

  const sor_tar* bal_;
  std::vector<mezo> mezok_;
  std::vector<lepes> lepesek_;
};

// One thread's run of a pipeline: the buffers of its steps.
template <class F>
class csovezetek::munka {
 public:
  munka(const csovezetek& c, F& kimenet)
      : c_(c),
        kimenet_(kimenet),
        puffer_(c.lepesek_.size()),
        puffer_sorok_(c.lepesek_.size(), 0),
        e2_(c.lepesek_.size()) {
    // A step's buffer holds about 4096 values: a batch of rows, or one
    // row when rows are wide.
    for (std::size_t k = 1; k < c.lepesek_.size(); ++k) {
      const std::size_t szeles =
          static_cast<std::size_t>(std::max(1, c.lepesek_[k - 1].szeles));
      kapacitas_.push_back(std::max<std::size_t>(1, 4096 / szeles));
      puffer_[k].reserve(kapacitas_.back() * szeles);
    }
  }

  void futtat(std::size_t tol, std::size_t ig) {
    const sor_tar& bal = *c_.bal_;
    std::vector<std::string_view> e[csomag];
    const std::string_view* sorok[csomag];
    std::string_view egesz[csomag];
    for (std::size_t a = tol; a < ig; a += csomag) {
      const std::size_t db = std::min(csomag, ig - a);
      for (std::size_t i = 0; i < db; ++i) {
        bal.ertekek(a + i, &e[i]);
        sorok[i] = e[i].data();
        egesz[i] = bal.sor(a + i);
      }
      csoport(0, sorok, egesz, db);
    }
    for (std::size_t k = 1; k < c_.lepesek_.size(); ++k) urit(k);
  }

 private:
  static constexpr std::size_t csomag = 16;

  // Joins `db` rows of step k's left side, the values of row i at
  // sorok[i] (and, for the pipeline's left input, its text at egesz[i]).
  // The rows are hashed and their slots fetched first, then the first
  // candidates, so that the cache misses of a batch overlap.
  void csoport(std::size_t k, const std::string_view* const* sorok,
               const std::string_view* egesz, std::size_t db) {
    const lepes& l = c_.lepesek_[k];
    const bool utolso = k + 1 == c_.lepesek_.size();
    std::uint64_t hash[csomag];
    bool jo[csomag];
    std::uint32_t jelolt[csomag];
    for (std::size_t i = 0; i < db; ++i) {
      jo[i] = megfelel(sorok[i], l.t.bal);
      hash[i] = l.index.hash(sorok[i], l.bal_kulcs);
      l.index.elohoz(hash[i]);
    }
    for (std::size_t i = 0; i < db; ++i) {
      jelolt[i] = jo[i] ? l.index.jelolt(hash[i]) : kulcs_index::nincs;
      if (jelolt[i] != kulcs_index::nincs) l.index.elohoz_hely(jelolt[i]);
    }
    for (std::size_t i = 0; i < db; ++i) {
      if (jelolt[i] == kulcs_index::nincs) continue;
      l.jobb->elohoz_szoveg(l.index.sor(jelolt[i]));
    }
    std::vector<std::string_view>& e2 = e2_[k];
    for (std::size_t i = 0; i < db; ++i) {
      if (!jo[i]) continue;
      const std::string_view* a = sorok[i];
      const std::uint32_t elso = l.index.keres(hash[i], a, l.bal_kulcs, &e2);
      for (std::uint32_t p = elso; p != kulcs_index::nincs;
           p = l.index.kovetkezo(p)) {
        l.index.elohoz_utana(p);
        const std::uint32_t b = l.index.sor(p);
        if (p != elso && !(utolso && l.jobb_egesz)) l.jobb->ertekek(b, &e2);
        if (utolso) {
          kiad(l, a, egesz == nullptr ? nullptr : &egesz[i], b);
        } else {
          tovabbad(k, a);
        }
      }
    }
  }

  // Hands the result row of a and b to the caller, as pieces.
  void kiad(const lepes& l, const std::string_view* a,
            const std::string_view* a_sor, std::uint32_t b) {
    const std::vector<join_terv::darab>& darabok = l.t.darabok;
    sor_.resize(darabok.size());
    const std::vector<std::string_view>& e2 = e2_.back();
    for (std::size_t k = 0; k < darabok.size(); ++k) {
      const join_terv::darab& d = darabok[k];
      if (d.jobb) {
        sor_[k] = d.elso == 0 && d.utolso == l.jobb_mezok - 1
                      ? l.jobb->sor(b)
                      : darab(e2.data(), d);
      } else {
        sor_[k] = a_sor != nullptr && d.elso == 0 && d.utolso == l.t.l - 1
                      ? *a_sor
                      : darab(a, d);
      }
    }
    kimenet_(sor_);
  }

  // The text of columns d.elso..d.utolso of the row whose values are at e;
  // they lie one after the other in its text.
  static std::string_view darab(const std::string_view* e,
                                const join_terv::darab& d) {
    const char* kezd = e[d.elso].data();
    const std::string_view& u = e[d.utolso];
    return std::string_view(
        kezd, static_cast<std::size_t>(u.data() + u.size() - kezd));
  }

  // Puts the row of a and the right row whose values are in e2_[k] in the
  // buffer of step k + 1.
  void tovabbad(std::size_t k, const std::string_view* a) {
    const lepes& l = c_.lepesek_[k];
    const std::vector<std::string_view>& e2 = e2_[k];
    std::vector<std::string_view>& p = puffer_[k + 1];
    const int bal_db = l.t.l;
    for (int c : l.t.ki) p.push_back(c < bal_db ? a[c] : e2[c - bal_db]);
    if (++puffer_sorok_[k + 1] == kapacitas_[k]) urit(k + 1);
  }

  // Joins the rows in the buffer of step k and empties it.
  void urit(std::size_t k) {
    std::vector<std::string_view>& p = puffer_[k];
    const std::size_t szeles =
        static_cast<std::size_t>(c_.lepesek_[k - 1].szeles);
    const std::size_t n = puffer_sorok_[k];
    const std::string_view* sorok[csomag];
    for (std::size_t a = 0; a < n; a += csomag) {
      const std::size_t db = std::min(csomag, n - a);
      for (std::size_t i = 0; i < db; ++i)
        sorok[i] = p.data() + (a + i) * szeles;
      csoport(k, sorok, nullptr, db);
    }
    p.clear();
    puffer_sorok_[k] = 0;
  }

  const csovezetek& c_;
  F& kimenet_;
  std::vector<std::vector<std::string_view>> puffer_;
  std::vector<std::size_t> puffer_sorok_;
  std::vector<std::size_t> kapacitas_;
  std::vector<std::vector<std::string_view>> e2_;
  std::vector<std::string_view> sor_;
};

inline csovezetek::csovezetek(const operandus& bal,
                              const std::vector<operandus>& jobbok,
                              unsigned munkasok, bool futam,
                              const figyelmezteto& figyelmeztet,
                              const mezo_szotar* szotar,
                              const hash_titok& titok)
    : bal_(bal.sorok), lepesek_(jobbok.size()) {
  std::unique_ptr<mezo_szotar> sajat;
  if (szotar == nullptr) {
    std::vector<const std::vector<mezo>*> listak{bal.mezok};
    for (const operandus& j : jobbok) listak.push_back(j.mezok);
    sajat = std::make_unique<mezo_szotar>(listak);
    szotar = sajat.get();
  }
  join_tervezo tervezo(*szotar);
  std::vector<int> mezok = szotar->szamok(*bal.mezok);
  bool figyel = static_cast<bool>(figyelmeztet);
  for (std::size_t k = 0; k < jobbok.size(); ++k) {
    lepes& l = lepesek_[k];
    const std::vector<int> jobb_mezok = szotar->szamok(*jobbok[k].mezok);
    if (figyel) {
      figyel = tervezo.nem_illeszkedo(mezok, jobb_mezok, [&](int a, int b) {
        return figyelmeztet((*szotar)[a], (*szotar)[b]);
      });
    }
    // A step's left rows are runs of one text only for the left input.
    l.t = tervezo.tervez(mezok, jobb_mezok, futam && k == 0, futam);
    l.jobb = jobbok[k].sorok;
    l.jobb_mezok = static_cast<int>(jobb_mezok.size());
    l.szeles = static_cast<int>(l.t.ki.size());
    l.bal_kulcs = l.t.kulcs_oszlopok(false);
    l.jobb_egesz = true;
    for (const join_terv::darab& d : l.t.darabok) {
      if (d.jobb && (d.elso != 0 || d.utolso != l.jobb_mezok - 1)) {
        l.jobb_egesz = false;
      }
    }
    mezok = std::move(l.t.mezok);
  }
  mezok_.reserve(mezok.size());
  for (int f : mezok) mezok_.push_back((*szotar)[f]);
  // Each index on its own thread when there are several, else all threads
  // on the one.
  const unsigned egyenkent = lepesek_.size() > 1 ? 1 : std::max(1u, munkasok);
  parhuzamosan(
      lepesek_.size() > 1 ? munkasok : 1, lepesek_.size(), [&](std::size_t k) {
        lepes& l = lepesek_[k];
        l.index.epit(*l.jobb, l.t.kulcs_oszlopok(true), l.t.jobb, egyenkent,
                     titok);
      });
}

template <class F>
void csovezetek::futtat(std::size_t tol, std::size_t ig, F&& kimenet) const {
  if (lepesek_.empty()) return;
  munka<std::remove_reference_t<F>> m(*this, kimenet);
  m.futtat(tol, ig);
}

// Rows of text made by one thread, each closed by "\n", and, when asked
// for, where each ends.
struct adag {
  tomb<char> szoveg;
  tomb<std::uint64_t> vegek;
  void clear() {
    szoveg.clear();
    vegek.clear();
  }
};

// Runs the pipeline `c` over its left rows and calls feldolgoz(a) on the
// caller's thread with the result rows as text, in order, an adag `a` at a
// time (with the row ends when `vegek`). With more than one thread, the
// left rows are cut into stretches that the threads take in turn, each
// writing its rows into adags of its own; the caller takes the adags of
// one stretch after the other. A thread stops while two adags per thread
// wait, unless none of its stretch waits and the caller takes that stretch
// now, so memory stays bounded whatever a stretch makes and the stretch
// being taken always goes on.
template <class Feldolgoz>
void sorrendben(const csovezetek& c, const futas_modja& mod, bool vegek,
                Feldolgoz&& feldolgoz) {
  const std::size_t adag_meret = std::max<std::size_t>(1, mod.adag);
  const std::size_t n = c.bal_sorok();
  const unsigned munkasok = std::max(1u, mod.munkasok);
  auto sorba_ir = [vegek](adag& a, const std::vector<std::string_view>& v) {
    sorba(v.data(), v.size(), &a.szoveg);
    if (vegek) a.vegek.push_back(a.szoveg.size());
  };
  // One left row cannot be shared out.
  if (munkasok == 1 || n <= 1) {
    adag a;
    c.futtat(0, n, [&](const std::vector<std::string_view>& v) {
      sorba_ir(a, v);
      if (a.szoveg.size() >= adag_meret) {
        feldolgoz(a);
        a.clear();
      }
    });
    feldolgoz(a);
    return;
  }

  // Stretches are given out in order as threads ask for them. Unless
  // mod.szakasz fixes their size, each is sized from the output per left
  // row seen so far, to make about half an adag: small enough that several
  // fit in what may wait, so a thread seldom waits for the writer.
  struct szakasz {
    std::deque<adag> kesz;
    bool vege = false;
  };
  struct allapot {
    std::mutex zar;
    std::condition_variable valtozott;
    std::deque<szakasz> szakaszok;  // in the order given out
    std::size_t kiosztva = 0;       // left rows given out
    double bajt = 0, sor = 0;       // output and left rows of done stretches
    std::vector<adag> szabad;       // taken, to be filled again
    std::size_t iro = 0;            // the stretch the caller takes now
    std::size_t varo = 0;           // bytes waiting to be taken
    bool leall = false;
  } all;
  const std::size_t korlat = 2 * adag_meret * munkasok;
  const std::size_t legfeljebb = std::max<std::size_t>(
      1, std::min<std::size_t>(n / (std::size_t{munkasok} * 8), 1 << 16));

  // Gives out the next stretch: sets *s, *tol and *ig; false when none is
  // left or the run is to stop.
  auto kioszt = [&](std::size_t* s, std::size_t* tol, std::size_t* ig) {
    std::lock_guard<std::mutex> zar(all.zar);
    if (all.leall || all.kiosztva >= n) return false;
    std::size_t k = mod.szakasz;
    if (k == 0) {
      k = 256;
      if (all.sor > 0) {
        const double per_sor = std::max(all.bajt / all.sor, 1.0);
        k = static_cast<std::size_t>(
            std::max(1.0, static_cast<double>(adag_meret) / 2 / per_sor));
      }
      k = std::min(k, legfeljebb);
    }
    *s = all.szakaszok.size();
    *tol = all.kiosztva;
    *ig = std::min(n, *tol + k);
    all.kiosztva = *ig;
    all.szakaszok.emplace_back();
    all.valtozott.notify_all();
    return true;
  };
  // Hands a over for stretch s (the last of it when `sorok` > 0: that many
  // left rows made `bajt` bytes); waits while too much already waits and
  // the caller is not taking this stretch with nothing of it waiting.
  // False when the run is to stop.
  auto atad = [&](std::size_t s, adag& a, std::size_t sorok, std::size_t bajt) {
    std::unique_lock<std::mutex> zar(all.zar);
    all.valtozott.wait(zar, [&] {
      return all.leall || all.varo < korlat ||
             (s == all.iro && all.szakaszok[s].kesz.empty());
    });
    if (all.leall) return false;
    all.varo += a.szoveg.size();
    all.szakaszok[s].kesz.push_back(std::move(a));
    if (sorok > 0) {
      all.szakaszok[s].vege = true;
      all.sor += static_cast<double>(sorok);
      all.bajt += static_cast<double>(bajt);
    }
    // The memory of an adag already taken, so that fresh pages are not
    // asked for again and again.
    a = adag();
    if (!all.szabad.empty()) {
      a = std::move(all.szabad.back());
      all.szabad.pop_back();
    }
    all.valtozott.notify_all();
    return true;
  };
  std::exception_ptr hiba;
  auto munka = [&]() {
    try {
      adag a;
      for (std::size_t s, tol, ig; kioszt(&s, &tol, &ig);) {
        bool tovabb = true;
        std::size_t bajt = 0;
        c.futtat(tol, ig, [&](const std::vector<std::string_view>& v) {
          if (!tovabb) return;
          const std::size_t elotte = a.szoveg.size();
          sorba_ir(a, v);
          bajt += a.szoveg.size() - elotte;
          if (a.szoveg.size() >= adag_meret) tovabb = atad(s, a, 0, 0);
        });
        if (!tovabb || !atad(s, a, ig - tol, bajt)) return;
      }
    } catch (...) {
      std::lock_guard<std::mutex> zar(all.zar);
      if (!hiba) hiba = std::current_exception();
      all.leall = true;
      all.valtozott.notify_all();
    }
  };
  std::vector<std::thread> szalak;
  auto leallit = [&]() {
    {
      std::lock_guard<std::mutex> zar(all.zar);
      all.leall = true;
      all.valtozott.notify_all();
    }
    for (std::thread& t : szalak) t.join();
  };
  try {
    for (unsigned i = 0; i < munkasok; ++i) szalak.emplace_back(munka);
  } catch (...) {
    // Fewer threads than asked for: the ones that started do the work.
  }
  if (szalak.empty()) {  // none: the caller does it alone
    futas_modja egy = mod;
    egy.munkasok = 1;
    sorrendben(c, egy, vegek, feldolgoz);
    return;
  }
  try {
    for (std::size_t s = 0;; ++s) {
      std::unique_lock<std::mutex> zar(all.zar);
      all.valtozott.wait(zar, [&] {
        return all.leall || s < all.szakaszok.size() || all.kiosztva >= n;
      });
      if (all.leall || s >= all.szakaszok.size()) break;
      all.iro = s;
      all.valtozott.notify_all();
      szakasz& sz = all.szakaszok[s];
      for (;;) {
        all.valtozott.wait(
            zar, [&] { return all.leall || !sz.kesz.empty() || sz.vege; });
        if (all.leall) break;
        if (sz.kesz.empty()) break;  // the stretch is done
        adag a = std::move(sz.kesz.front());
        sz.kesz.pop_front();
        all.varo -= a.szoveg.size();
        all.valtozott.notify_all();
        zar.unlock();
        feldolgoz(a);
        a.clear();
        zar.lock();
        if (all.szabad.size() < munkasok) all.szabad.push_back(std::move(a));
      }
      if (all.leall) break;
    }
  } catch (...) {
    leallit();
    throw;
  }
  leallit();
  if (hiba) std::rethrow_exception(hiba);
}

// Sets *ki to the natural join of `r1` and `r2`, named "result" (see
// join_tervezo and csovezetek). *ki may be neither operand.
inline void join_ide(const relation& r1, const relation& r2, relation* ki) {
  // A value holding a comma must be marked in the store, so when an
  // operand has one, the result rows are stored value by value.
  const bool ertekenkent = r1.sorok.van_kulonos() || r2.sorok.van_kulonos();
  const csovezetek c(operandus{&r1.mezok, &r1.sorok},
                     {operandus{&r2.mezok, &r2.sorok}}, 1, !ertekenkent);
  ki->nev = "result";
  ki->mezok = c.mezok();
  ki->sorok.clear();
  sor_tar& tar = ki->sorok;
  c.futtat(0, c.bal_sorok(), [&](const std::vector<std::string_view>& v) {
    if (ertekenkent) {
      tar.push(v.data(), v.size());
    } else {
      tar.push_darabok(v.data(), v.size());
    }
  });
}

// Replaces `r1` with the natural join of `r1` and `r2`, named "result".
// `r2` is only read. Requires every row of each operand to hold exactly as
// many values as that operand has fields.
//
// The fields are merged by name (on equal names `r1`'s first) and each
// distinct (name, type) field is kept once, in merged order. A row is made
// for every pair of an `r1` row and an `r2` row that agree on every repeated
// field; rows come in `r1`'s order and, within one `r1` row, in `r2`'s order.
inline void join(relation& r1, relation& r2) {
  relation result2;
  join_ide(r1, r2, &result2);
  r1 = std::move(result2);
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

// The contents of an input file: the command line and the relations in
// file order.
struct bemenet {
  std::string cmd;
  std::vector<relation> v;
};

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

// Reads the text of a whole input file as bemenet_olvas describes, calling
// parancs(line) for the command line, fejlec(nev, mezok) for each header and
// sor(line, next) for each row line (see soronkent). Returns false, with
// the first malformed line in *h, at the first line that breaks the rules.
template <class Parancs, class Fejlec, class Sor>
bool bemenet_bejar(std::string_view text, Parancs&& parancs, Fejlec&& fejlec,
                   Sor&& sor, hiba* h) {
  int line_no = 0;
  bool volt_parancs = false, in_relation = false;
  std::size_t fields = 0;
  return soronkent(text, [&](std::string_view ss, const char* kov) {
    ++line_no;
    if (!volt_parancs) {
      if (!ss.empty()) {
        parancs(ss);
        volt_parancs = true;
      }
    } else if (ss.empty()) {
      in_relation = false;
    } else if (!in_relation) {
      std::vector<mezo> mezok;
      std::string nev;
      std::size_t oszlop = 0;
      std::string msg = fejlec_olvas(std::string(ss), &nev, &mezok, &oszlop);
      if (!msg.empty()) {
        *h = hiba{line_no, msg, ss, oszlop};
        return false;
      }
      fields = mezok.size();
      fejlec(std::move(nev), std::move(mezok));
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
        *h = hiba{line_no,
                  std::to_string(n) + " ertek van " + std::to_string(fields) +
                      " mezo helyett",
                  ss, oszlop};
        return false;
      }
      sor(ss, kov);
    }
    return true;
  });
}

// Parses the text of a whole input file into *be. Lines end at a line feed,
// one carriage return before it is dropped, and a last line without a line
// feed counts like any other. The first non-empty line is the command line;
// after it, each relation is a header line followed by its row lines up to
// the next empty line. Returns false, with the first malformed line in *h,
// when a header breaks the header syntax or a row's value count differs
// from its relation's field count.
//
// The relations refer to the rows in `text` rather than copy them (see
// relation::push_sor_kulso): `text` must stay unchanged, at the same
// address, for as long as *be, its relations or copies of them are used.
inline bool bemenet_olvas(std::string_view text, bemenet* be, hiba* h) {
  be->cmd.clear();
  be->v.clear();
  return bemenet_bejar(
      text, [&](std::string_view cmd) { be->cmd = std::string(cmd); },
      [&](std::string nev, std::vector<mezo> mezok) {
        relation r;
        r.set_nev(std::move(nev));
        r.set_mezok(std::move(mezok));
        be->v.push_back(std::move(r));
      },
      [&](std::string_view ss, const char* kov) {
        // A row closed by a bare line feed is already in the form the
        // relation keeps its rows in; one that ended in a carriage return
        // and a line feed, or at the end of the text, is copied.
        if (kov == ss.data() + ss.size() + 1 && kov[-1] == '\n') {
          be->v.back().push_sor_kulso(
              std::string_view(ss.data(), ss.size() + 1));
        } else {
          be->v.back().push_sor_szoveg(ss);
        }
      },
      h);
}

// Writes the output for a parsed input to `out`: the command line, an empty
// line, every relation's block and the block of "result", the natural join
// of the relations folded from the left. The joins run as pipelines of at
// most mod.lanc joins (see csovezetek) on mod.munkasok threads; only the
// result of a pipeline that is not the last is kept, and the last one's
// rows go straight to `out`. Nothing follows the command line and the
// empty line for an input without relations. Before the joins,
// `figyelmeztet` (when set) gets the fields of each join's operands that
// cannot match, until it returns false. `szotar`, when given, numbers the
// fields of the relations, each list its relation's.
inline void kiir(const bemenet& be, std::ostream& out,
                 const figyelmezteto& figyelmeztet = nullptr,
                 const futas_modja& mod = futas_modja(),
                 const mezo_szotar* szotar = nullptr) {
  const std::vector<relation>& v = be.v;
  out << be.cmd << "\n\n";
  for (const relation& r : v) out << r;
  if (v.empty()) return;
  if (v.size() == 1) {  // the result is v[0] under another name
    blokk_ir(out, "result", v[0].mezok, v[0].sorok);
    return;
  }
  // A value holding a comma must stay marked in a kept result, so then the
  // rows are kept value by value, on one thread.
  bool ertekenkent = false;
  for (const relation& r : v)
    ertekenkent = ertekenkent || r.sorok.van_kulonos();
  futas_modja m = mod;
  if (ertekenkent) m.munkasok = 1;
  const std::size_t lanc = std::max<std::size_t>(1, m.lanc);

  // Numbered once for the whole fold: each join is then planned in time
  // linear in its operands' fields.
  std::unique_ptr<mezo_szotar> sajat;
  if (szotar == nullptr) {
    std::vector<const std::vector<mezo>*> listak;
    for (const relation& r : v) listak.push_back(&r.mezok);
    sajat = std::make_unique<mezo_szotar>(listak);
    szotar = sajat.get();
  }

  relation kozbenso;
  operandus bal{&v[0].mezok, &v[0].sorok};
  for (std::size_t i = 1; i < v.size();) {
    const std::size_t j = std::min(v.size(), i + lanc);
    std::vector<operandus> jobbok;
    for (std::size_t k = i; k < j; ++k) {
      jobbok.push_back(operandus{&v[k].mezok, &v[k].sorok});
    }
    const csovezetek c(bal, jobbok, m.munkasok, !ertekenkent, figyelmeztet,
                       szotar, m.titok);
    if (j == v.size()) {
      fejlec_ir(out, "result", c.mezok());
      sorrendben(c, m, false, [&](const adag& a) {
        out.write(a.szoveg.data(),
                  static_cast<std::streamsize>(a.szoveg.size()));
      });
      out << "\n";
      return;
    }
    relation kovetkezo;
    kovetkezo.mezok = c.mezok();
    sor_tar& tar = kovetkezo.sorok;
    if (ertekenkent) {
      c.futtat(0, c.bal_sorok(), [&](const std::vector<std::string_view>& e) {
        tar.push(e.data(), e.size());
      });
    } else {
      const std::size_t mezok = kovetkezo.mezok.size();
      sorrendben(c, m, true, [&](const adag& a) {
        std::uint64_t kezd = 0;
        for (std::size_t r = 0; r < a.vegek.size(); ++r) {
          const std::string_view sor(a.szoveg.data() + kezd,
                                     a.vegek[r] - kezd - 1);
          // As one piece, so that the one value of a one-field row stays
          // a value when it is empty; a row of no fields has no piece.
          tar.push_darabok(&sor, mezok == 0 ? 0 : 1);
          kezd = a.vegek[r];
        }
      });
    }
    kozbenso = std::move(kovetkezo);
    bal = operandus{&kozbenso.mezok, &kozbenso.sorok};
    i = j;
  }
}

#endif  // NATJOIN_RELATION_H_
