// The relation model: fields, rows and relations, their text forms, the
// table of distinct fields, and the natural join of two relations.
//
// Every name, type and value is an uninterpreted byte string; equality and
// ordering are exact byte comparisons.

#ifndef NATJOIN_RELATION_H_
#define NATJOIN_RELATION_H_

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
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
  while (pos < end) {
    std::string text;
    bool paren = false;
    while (pos < end && init[pos] != ',' && init[pos] != ')') {
      if (init[pos] == '(') paren = true;
      text += init[pos];
      ++pos;
      // A type may end in one parenthesised part, as in char(10).
      if (paren && pos < end && init[pos] == ')') {
        text += ')';
        ++pos;
      }
    }
    if (pos == end) {
      return "a(z) \"" + text + "\" mezot nem zarja \",\" vagy \")\"";
    }
    std::size_t space = text.find(' ');
    if (space == std::string::npos) {
      if (oszlop != nullptr) *oszlop = pos;
      return "a(z) \"" + text + "\" mezonek nincs tipusa";
    }
    mezok->push_back(mezo{text.substr(0, space), text.substr(space + 1)});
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
// 4 KiB page costs a good part of the run time. Throws std::bad_alloc.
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
  void* p = std::malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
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
// ones in blocks of their own (see blokk_foglal). Throws std::bad_alloc when
// memory runs out.
template <class T>
class tomb {
  static_assert(std::is_trivially_copyable<T>::value, "copied as bytes");

 public:
  tomb() = default;
  tomb(const tomb& o) { append(o.p_, o.n_); }
  tomb(tomb&& o) noexcept : p_(o.p_), n_(o.n_), cap_(o.cap_) {
    o.p_ = nullptr;
    o.n_ = o.cap_ = 0;
  }
  tomb& operator=(tomb o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    std::swap(cap_, o.cap_);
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
  void clear() { n_ = 0; }
  // Makes the array `k` copies of `x`.
  void assign(std::size_t k, T x) {
    n_ = 0;
    if (cap_ < k) grow(k);
    std::fill(p_, p_ + k, x);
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
    } else {
      bajt = (bajt + nagy_lap - 1) / nagy_lap * nagy_lap;
      cap = bajt / sizeof(T);
      T* q = static_cast<T*>(blokk_foglal(bajt));
      if (n_ > 0) std::memcpy(q, p_, n_ * sizeof(T));
      szabadit();
      p_ = q;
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

// The rows of a relation as text: each row's values joined by "," and
// closed by "\n", back to back, so that the rows print in one write and
// take little more memory than the input they were read from. Row i is the
// text from kezd_[i] up to kezd_[i + 1]; its values are that text split at
// every comma. A row that the split would not give back (a value holding a
// comma, or a single empty value) keeps its value lengths on the side.
class sor_tar {
 public:
  sor_tar() { kezd_.push_back(0); }

  // The number of rows.
  std::size_t size() const { return kezd_.size() - 1; }

  // Removes every row.
  void clear() {
    szoveg_.clear();
    kezd_.clear();
    kezd_.push_back(0);
    kulonos_.clear();
  }

  // Appends the row line `sor`, its values split at every comma (the empty
  // line gives no values).
  void push_sor(std::string_view sor) { uj_sor(&sor, 1); }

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
    return std::string_view(szoveg_.data() + kezd_[i],
                            kezd_[i + 1] - kezd_[i] - 1);
  }

  // The text of every row, each closed by a line feed.
  std::string_view szoveg() const {
    return std::string_view(szoveg_.data(), szoveg_.size());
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
    if (s.empty()) return;
    // Values are short: a plain loop beats a library call per comma.
    const char* const vege = p + s.size();
    const char* kezd = p;
    for (; p != vege; ++p) {
      if (*p == ',') {
        e->emplace_back(kezd, static_cast<std::size_t>(p - kezd));
        kezd = p + 1;
      }
    }
    e->emplace_back(kezd, static_cast<std::size_t>(vege - kezd));
  }

  // Starts fetching where row i lies into the cache.
  void elohoz(std::size_t i) const { ::elohoz(&kezd_[i]); }
  // Starts fetching the text of row i into the cache.
  void elohoz_szoveg(std::size_t i) const {
    ::elohoz(szoveg_.data() + kezd_[i]);
  }

  // A copy of row i.
  record get(std::size_t i) const {
    std::vector<std::string_view> e;
    ertekek(i, &e);
    record r;
    r.sor.assign(e.begin(), e.end());
    return r;
  }

 private:
  template <class S>
  void uj_sor(const S* v, std::size_t n) {
    sorba(v, n, &szoveg_);
    kezd_.push_back(szoveg_.size());
  }

  tomb<char> szoveg_;
  tomb<std::uint64_t> kezd_;
  std::unordered_map<std::size_t, std::vector<std::size_t>> kulonos_;
};

class relation;
struct join_terv;
struct bemenet;

// Called with two fields, one of each operand of a join, that share a name
// but not a type (see nem_illeszkedo_mezok).
using figyelmezteto = std::function<void(const mezo& bal, const mezo& jobb)>;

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
  // Removes every field.
  void empty_mezok() {
    while (!mezok.empty()) mezok.pop_back();
  }
  // Removes every row.
  void empty_sorok() { sorok.clear(); }

 private:
  friend std::ostream& operator<<(std::ostream& os, const relation& r);
  friend void join_ide(const relation& r1, const relation& r2, relation* ki);
  friend void join_kiir(const relation& r1, const relation& r2,
                        std::ostream& os);
  template <class F>
  friend void join_sorok(const relation& r1, const relation& r2,
                         const join_terv& t, F&& kimenet);
  friend void kiir(bemenet& be, std::ostream& out,
                   const figyelmezteto& figyelmeztet);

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
  struct par_hash {
    std::size_t operator()(const std::pair<std::string, std::string>& p) const {
      std::size_t h = std::hash<std::string>()(p.first);
      return h ^ (std::hash<std::string>()(p.second) + 0x9e3779b97f4a7c15ULL +
                  (h << 6) + (h >> 2));
    }
  };
  std::unordered_map<std::pair<std::string, std::string>, int, par_hash>
      elso_hely_;
};

// How the rows of a join are made from the rows of its operands. A row of
// the pair (a, b) is read as a's values followed by b's; positions below
// `l` are a's.
struct join_terv {
  int l = 0;                               // the number of r1's fields
  std::vector<mezo> mezok;                 // the result's fields
  std::vector<int> ki;                     // per result column, its source
  std::vector<std::pair<int, int>> bal;    // equal columns within a
  std::vector<std::pair<int, int>> jobb;   // equal columns within b
  std::vector<std::pair<int, int>> kulcs;  // a's column equal to b's
  // The result row as pieces joined by commas: each a run of consecutive
  // columns of one operand (elso..utolso of a, or of b when jobb).
  struct darab {
    bool jobb;
    int elso, utolso;
  };
  std::vector<darab> darabok;
};

// Plans the natural join of relations with fields `m1` and `m2`. The fields
// are merged by name (on equal names `m1`'s first) and each distinct (name,
// type) field is kept once, in merged order; every repeated position must
// hold the value of its field's first occurrence.
// With `ertekenkent`, every piece of the result row is one value.
inline join_terv join_tervez(const std::vector<mezo>& m1,
                             const std::vector<mezo>& m2,
                             bool ertekenkent = false) {
  join_terv t;
  const int l = static_cast<int>(m1.size());
  const int siz = l + static_cast<int>(m2.size());
  t.l = l;

  // Column merge: id[k] is the source of merged column k.
  std::vector<int> id(siz);
  mezok_szama mszam;
  {
    int i = 0, j = 0, k = 0;
    const int m = siz - l;
    while (i < l || j < m) {
      bool left = j == m || (i < l && m1[i].nev <= m2[j].nev);
      if (left) {
        mszam.add_mezo(m1[i]);
        id[k++] = i++;
      } else {
        mszam.add_mezo(m2[j]);
        id[k++] = l + j++;
      }
    }
  }
  for (const auto& d : mszam.mezovekt) t.mezok.push_back(d.m);

  // Sort the conditions by the operands they involve: those within one
  // operand filter its rows, those across both are the keys of the index.
  for (int p = 0; p < siz; ++p) {
    if (mszam.idx[p]) {
      t.ki.push_back(id[p]);
      continue;
    }
    int a = id[mszam.elso[p]];
    int b = id[p];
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
    if (!ertekenkent && !t.darabok.empty() && t.darabok.back().jobb == jobb &&
        t.darabok.back().utolso + 1 == oszlop) {
      ++t.darabok.back().utolso;
    } else {
      t.darabok.push_back(join_terv::darab{jobb, oszlop, oszlop});
    }
  }
  return t;
}

// Mixes the value `s` into the hash `h`.
inline std::uint64_t hash_ertek(std::uint64_t h, std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  h = (h ^ n) * 0x9e3779b97f4a7c15ULL;
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdULL;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 29;
  }
  return h;
}

// Calls kimenet(v) for every row of the natural join of `r1` and `r2`
// planned by `t`, with v the row's pieces (see join_terv::darabok; a
// std::vector<std::string_view> valid during the call); rows come in r1's
// order and, within one r1 row, in r2's order. Requires every row of each
// operand to hold exactly as many values as that operand has fields.
//
// The pairs are found through a hash index on r2's rows, so the cost grows
// with the rows read and written, not with the product of the row counts.
// The index is a flat open-addressing table: each slot holds a key's hash
// tag and the first r2 row with that key; the rows of one key are chained
// in r2's order through `kov`.
template <class F>
void join_sorok(const relation& r1, const relation& r2, const join_terv& t,
                F&& kimenet) {
  const sor_tar& s1 = r1.sorok;
  const sor_tar& s2 = r2.sorok;
  const std::size_t n2 = s2.size();
  constexpr std::uint32_t nincs = UINT32_MAX;
  if (n2 >= nincs) throw std::length_error("join: too many rows");

  auto megfelel = [](const std::vector<std::string_view>& e,
                     const std::vector<std::pair<int, int>>& f) {
    for (const auto& c : f) {
      if (e[c.first] != e[c.second]) return false;
    }
    return true;
  };
  auto kulcs_hash = [&t](const std::vector<std::string_view>& e, bool bal) {
    std::uint64_t h = 0x243f6a8885a308d3ULL;
    for (const auto& c : t.kulcs)
      h = hash_ertek(h, e[bal ? c.first : c.second]);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
  };
  auto egyezik = [&t](const std::vector<std::string_view>& a,
                      const std::vector<std::string_view>& b) {
    for (const auto& c : t.kulcs) {
      if (a[c.first] != b[c.second]) return false;
    }
    return true;
  };
  auto jobb_egyezik = [&t](const std::vector<std::string_view>& a,
                           const std::vector<std::string_view>& b) {
    for (const auto& c : t.kulcs) {
      if (a[c.second] != b[c.second]) return false;
    }
    return true;
  };

  // Index r2's rows that pass their own conditions. Going backwards and
  // putting each row in front of its key's chain leaves chains in order.
  std::size_t meret = 16;
  while (meret < 2 * n2) meret *= 2;
  const std::size_t maszk = meret - 1;
  tomb<std::uint64_t> tabla;  // tag << 32 | (row + 1), or 0 when free
  tabla.assign(meret, 0);
  tomb<std::uint32_t> kov;
  kov.assign(n2, nincs);
  // Both passes go in batches: first every row of a batch is hashed and its
  // slot fetched ahead, and only then looked at, so that the cache misses
  // of a batch overlap instead of coming one after the other.
  constexpr std::size_t csomag = 16;
  std::vector<std::string_view> e[csomag];
  std::uint64_t hash[csomag];
  bool jo[csomag];
  std::vector<std::string_view> e2, fej;
  for (std::size_t vege = n2; vege > 0;) {
    const std::size_t db = vege < csomag ? vege : csomag;
    for (std::size_t i = 0; i < db; ++i) {
      s2.ertekek(vege - 1 - i, &e[i]);
      jo[i] = megfelel(e[i], t.jobb);
      hash[i] = kulcs_hash(e[i], false);
      elohoz(&tabla[hash[i] & maszk]);
    }
    for (std::size_t i = 0; i < db; ++i) {
      if (!jo[i]) continue;
      const std::size_t b = vege - 1 - i;
      const std::uint64_t h = hash[i];
      const std::uint64_t tag = h >> 32 << 32;
      for (std::size_t pos = h & maszk;; pos = (pos + 1) & maszk) {
        const std::uint64_t s = tabla[pos];
        if (s == 0) {
          tabla[pos] = tag | (b + 1);
          break;
        }
        if ((s & ~0xffffffffULL) != tag) continue;
        const std::uint32_t elso = static_cast<std::uint32_t>(s) - 1;
        s2.ertekek(elso, &fej);
        if (!jobb_egyezik(e[i], fej)) continue;
        kov[b] = elso;
        tabla[pos] = tag | (b + 1);
        break;
      }
    }
    vege -= db;
  }

  // A piece that is a whole row needs no split of that row.
  const int m1 = t.l;
  const int m2 = static_cast<int>(r2.mezok.size());
  bool b_egesz = true;
  for (const join_terv::darab& d : t.darabok) {
    if (d.jobb && (d.elso != 0 || d.utolso != m2 - 1)) b_egesz = false;
  }
  auto darab = [](const std::vector<std::string_view>& e,
                  const join_terv::darab& d, std::string_view egesz,
                  int mezok) {
    if (d.elso == 0 && d.utolso == mezok - 1) return egesz;
    const char* kezd = e[d.elso].data();
    const std::string_view& u = e[d.utolso];
    return std::string_view(
        kezd, static_cast<std::size_t>(u.data() + u.size() - kezd));
  };
  std::vector<std::string_view> sor(t.darabok.size());
  const std::size_t n1 = s1.size();
  std::uint32_t jelolt[csomag];
  for (std::size_t a0 = 0; a0 < n1; a0 += csomag) {
    const std::size_t db = n1 - a0 < csomag ? n1 - a0 : csomag;
    for (std::size_t i = 0; i < db; ++i) {
      s1.ertekek(a0 + i, &e[i]);
      jo[i] = megfelel(e[i], t.bal);
      hash[i] = kulcs_hash(e[i], true);
      elohoz(&tabla[hash[i] & maszk]);
    }
    // The first candidate of each row, and its place in r2, fetched ahead.
    for (std::size_t i = 0; i < db; ++i) {
      const std::uint64_t s = tabla[hash[i] & maszk];
      jelolt[i] = nincs;
      if (s != 0 && (s & ~0xffffffffULL) == (hash[i] >> 32 << 32)) {
        jelolt[i] = static_cast<std::uint32_t>(s) - 1;
        s2.elohoz(jelolt[i]);
      }
    }
    for (std::size_t i = 0; i < db; ++i) {
      if (jelolt[i] == nincs) continue;
      s2.elohoz_szoveg(jelolt[i]);
      elohoz(&kov[jelolt[i]]);
    }
    for (std::size_t i = 0; i < db; ++i) {
      if (!jo[i]) continue;
      const std::vector<std::string_view>& e1 = e[i];
      const std::uint64_t h = hash[i];
      const std::uint64_t tag = h >> 32 << 32;
      std::uint32_t elso = nincs;
      for (std::size_t pos = h & maszk;; pos = (pos + 1) & maszk) {
        const std::uint64_t s = tabla[pos];
        if (s == 0) break;
        if ((s & ~0xffffffffULL) != tag) continue;
        s2.ertekek(static_cast<std::uint32_t>(s) - 1, &e2);
        if (egyezik(e1, e2)) {
          elso = static_cast<std::uint32_t>(s) - 1;
          break;
        }
      }
      const std::string_view a_sor = s1.sor(a0 + i);
      for (std::uint32_t b = elso; b != nincs; b = kov[b]) {
        if (b != elso && !b_egesz) s2.ertekek(b, &e2);
        const std::string_view b_sor = s2.sor(b);
        for (std::size_t k = 0; k < t.darabok.size(); ++k) {
          const join_terv::darab& d = t.darabok[k];
          sor[k] = d.jobb ? darab(e2, d, b_sor, m2) : darab(e1, d, a_sor, m1);
        }
        kimenet(sor);
      }
    }
  }
}

// Sets *ki to the natural join of `r1` and `r2`, named "result" (see
// join_tervez and join_sorok). *ki may be neither operand.
inline void join_ide(const relation& r1, const relation& r2, relation* ki) {
  // A value holding a comma must be marked in the store, so when an
  // operand has one, the result rows are stored value by value.
  const bool ertekenkent = r1.sorok.van_kulonos() || r2.sorok.van_kulonos();
  join_terv t = join_tervez(r1.mezok, r2.mezok, ertekenkent);
  ki->nev = "result";
  ki->mezok = t.mezok;
  ki->sorok.clear();
  sor_tar& tar = ki->sorok;
  join_sorok(r1, r2, t, [&](const std::vector<std::string_view>& v) {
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

// Writes the block of the natural join of `r1` and `r2`, named "result",
// as operator<< would print the relation join() makes, without keeping it:
// each row goes to `os` as it is found, through a buffer of about 1 MiB.
inline void join_kiir(const relation& r1, const relation& r2,
                      std::ostream& os) {
  join_terv t = join_tervez(r1.mezok, r2.mezok);
  fejlec_ir(os, "result", t.mezok);
  constexpr std::size_t adag = 1 << 20;
  tomb<char> buf;
  join_sorok(r1, r2, t, [&](const std::vector<std::string_view>& v) {
    sorba(v.data(), v.size(), &buf);
    if (buf.size() >= adag) {
      os.write(buf.data(), static_cast<std::streamsize>(buf.size()));
      buf.clear();
    }
  });
  buf.push_back('\n');
  os.write(buf.data(), static_cast<std::streamsize>(buf.size()));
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
// characters of it, around `oszlop`) and below it a caret under the byte at
// offset `oszlop` (or just past the end). Control characters are shown as
// "?", so the input cannot drive the terminal; a tab is kept and copied to
// the caret's line, so the caret stays in its column.
inline std::string hely_mutat(std::string_view sor, std::size_t oszlop) {
  constexpr std::size_t szeles = 80, elotte = 60;
  auto folytatas = [&](std::size_t i) {  // inside a UTF-8 character
    return i < sor.size() &&
           (static_cast<unsigned char>(sor[i]) & 0xc0) == 0x80;
  };
  oszlop = std::min(oszlop, sor.size());
  std::size_t kezd = 0;
  if (sor.size() > szeles && oszlop > elotte) kezd = oszlop - elotte;
  std::size_t veg = std::min(sor.size(), kezd + szeles);
  while (kezd < oszlop && folytatas(kezd)) ++kezd;
  while (veg > oszlop && folytatas(veg)) --veg;
  std::string ki = kezd > 0 ? "..." : "";
  std::string jel = kezd > 0 ? "   " : "";
  for (std::size_t i = kezd; i < veg; ++i) {
    const unsigned char c = static_cast<unsigned char>(sor[i]);
    const bool vezerlo = (c < 0x20 && c != '\t') || c == 0x7f;
    ki += vezerlo ? '?' : static_cast<char>(c);
    if (i < oszlop && !folytatas(i)) jel += c == '\t' ? '\t' : ' ';
  }
  if (veg < sor.size()) ki += "...";
  return ki + "\n" + jel + "^\n";
}

// The contents of an input file: the command line and the relations in
// file order.
struct bemenet {
  std::string cmd;
  std::vector<relation> v;
};

// Parses the text of a whole input file into *be. Lines end at a line feed,
// one carriage return before it is dropped, and a last line without a line
// feed counts like any other. The first non-empty line is the command line;
// after it, each relation is a header line followed by its row lines up to
// the next empty line. Returns false, with the first malformed line in *h,
// when a header breaks the header syntax or a row's value count differs
// from its relation's field count.
inline bool bemenet_olvas(std::string_view text, bemenet* be, hiba* h) {
  be->cmd.clear();
  be->v.clear();
  std::size_t pos = 0;
  int line_no = 0;
  std::string_view ss;
  auto next_line = [&]() {
    if (pos >= text.size()) return false;
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) lf = text.size();
    std::size_t end = lf;
    if (end > pos && text[end - 1] == '\r') --end;
    ss = std::string_view(text.data() + pos, end - pos);
    pos = lf + 1;
    ++line_no;
    return true;
  };

  bool more = next_line();
  while (more && ss.empty()) more = next_line();
  if (!more) return true;
  be->cmd = std::string(ss);

  bool in_relation = false;
  while (next_line()) {
    if (ss.empty()) {
      in_relation = false;
    } else if (!in_relation) {
      relation r;
      std::vector<mezo> mezok;
      std::string nev;
      std::size_t oszlop = 0;
      std::string msg = fejlec_olvas(std::string(ss), &nev, &mezok, &oszlop);
      if (!msg.empty()) {
        *h = hiba{line_no, msg, ss, oszlop};
        return false;
      }
      r.set_nev(std::move(nev));
      r.set_mezok(std::move(mezok));
      be->v.push_back(std::move(r));
      in_relation = true;
    } else {
      const std::size_t n = ertekek_szama(ss);
      const auto fields =
          static_cast<std::size_t>(be->v.back().get_mezok_size());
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
      be->v.back().push_sor_szoveg(ss);
    }
  }
  return true;
}

// The pairs of fields, one of `m1` and one of `m2`, that share a name but
// not a type: a join does not match them, which is seldom what was meant
// (`int` and `integer`, `INT` and `int`). Each pair once, in `m1`'s order.
inline std::vector<std::pair<mezo, mezo>> nem_illeszkedo_mezok(
    const std::vector<mezo>& m1, const std::vector<mezo>& m2) {
  std::unordered_multimap<std::string_view, const mezo*> jobb;
  for (const mezo& m : m2) jobb.emplace(m.nev, &m);
  std::vector<std::pair<mezo, mezo>> ki;
  for (const mezo& a : m1) {
    auto tartomany = jobb.equal_range(a.nev);
    for (auto it = tartomany.first; it != tartomany.second; ++it) {
      const mezo& b = *it->second;
      if (a.tipus == b.tipus) continue;
      const bool volt = std::any_of(
          ki.begin(), ki.end(), [&](const std::pair<mezo, mezo>& p) {
            return p.first.nev == a.nev && p.first.tipus == a.tipus &&
                   p.second.tipus == b.tipus;
          });
      if (!volt) ki.emplace_back(a, b);
    }
  }
  return ki;
}

// Writes the output for a parsed input to `out`: the command line, an empty
// line, every relation's block and the block of "result", the natural join
// of the relations folded from the left. The last join's rows go straight
// to `out`; only the results before it are kept. Nothing follows the
// command line and the empty line for an input without relations. The
// relations of `be` are left as they were. Before each join, `figyelmeztet`
// (when set) gets the fields of its operands that cannot match.
inline void kiir(bemenet& be, std::ostream& out,
                 const figyelmezteto& figyelmeztet = nullptr) {
  const std::string& cmd = be.cmd;
  std::vector<relation>& v = be.v;
  out << cmd << "\n\n";
  for (const relation& r : v) out << r;
  if (v.empty()) return;
  if (v.size() == 1) {  // the result is v[0] under another name
    blokk_ir(out, "result", v[0].mezok, v[0].sorok);
    return;
  }
  // The result: ((R1 join R2) join R3) ...
  relation result;
  const relation* bal = &v[0];
  auto ellenoriz = [&](const relation& jobb) {
    if (!figyelmeztet) return;
    for (const auto& p : nem_illeszkedo_mezok(bal->mezok, jobb.mezok)) {
      figyelmeztet(p.first, p.second);
    }
  };
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    ellenoriz(v[i]);
    relation kovetkezo;
    join_ide(*bal, v[i], &kovetkezo);
    result = std::move(kovetkezo);
    bal = &result;
  }
  ellenoriz(v.back());
  join_kiir(*bal, v.back(), out);
}

#endif  // NATJOIN_RELATION_H_
