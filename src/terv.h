// How the fields of a fold are numbered and each join is planned: which
// columns are kept, which must be equal, which are the key, and which
// fields share a name but not a type. Every step is O(n log n) in the
// fields, however the names were chosen.

#ifndef NATJOIN_TERV_H_
#define NATJOIN_TERV_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memoria.h"
#include "mezo.h"
#include "parhuzamos.h"

// Called with two fields, one of each operand of a join, that share a name
// but not a type (see nem_illeszkedo_mezok); returns false when it wants no
// more of them in this run.
using figyelmezteto = std::function<bool(const mezo& bal, const mezo& jobb)>;

// A field's name and type as one key, ordered by name and then by type.
inline std::pair<std::string_view, std::string_view> mezo_kulcs(const mezo& m) {
  return {m.nev, m.tipus};
}

// A list of field numbers seen without a copy.
struct szam_nezet {
  szam_nezet() = default;
  szam_nezet(const int* e, const int* v) : eleje(e), vege(v) {}
  // The numbers of `v`, which must outlive the view and stay unchanged.
  szam_nezet(const std::vector<int>& v)  // NOLINT: a view of any list
      : eleje(v.data()), vege(v.data() + v.size()) {}
  const int* eleje = nullptr;
  const int* vege = nullptr;
  const int* begin() const { return eleje; }
  const int* end() const { return vege; }
  std::size_t size() const { return static_cast<std::size_t>(vege - eleje); }
  int operator[](std::size_t i) const { return eleje[i]; }
};

// The fields of a fold, numbered once so that planning its joins compares
// small numbers instead of strings: equal (name, type) pairs get one
// number, and the numbers go in order of name and then type, so that they
// compare as the names do and the ranks of the names follow from them. The
// fields are sorted once, by the first eight bytes of their names and types
// as numbers and then, where those tie, by comparison: O(n log n) however
// the names were chosen.
class mezo_szotar {
 public:
  // Numbers every field of the lists, which must outlive the dictionary,
  // sorting them on up to `munkasok` threads.
  explicit mezo_szotar(const std::vector<mezo_nezet>& listak,
                       unsigned munkasok = 1) {
    szamoz(listak, munkasok);
  }
  // The same for any list of field lists: listak.size() of them, list l
  // as listak[l] (a mezo_nezet, or what has begin(), end() and size()).
  template <class Listak>
  explicit mezo_szotar(const Listak& listak, unsigned munkasok = 1) {
    szamoz(listak, munkasok);
  }
  mezo_szotar(const mezo_szotar&) = delete;
  mezo_szotar& operator=(const mezo_szotar&) = delete;

  // The numbers of the fields `m`, each of which one of the lists held:
  // O(log n) comparisons of strings a field.
  std::vector<int> szamok(mezo_nezet m) const {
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
  std::vector<int> szamok(std::size_t l) const {
    return std::vector<int>(lista(l).begin(), lista(l).end());
  }
  // The numbers of the fields of list l, in its order, without a copy.
  szam_nezet lista(std::size_t l) const {
    return szam_nezet{szamok_.data() + kezdet_[l],
                      szamok_.data() + kezdet_[l] + hossz_[l]};
  }
  // The number of lists.
  std::size_t listak() const { return kezdet_.size(); }
  // The bytes the dictionary holds.
  std::size_t merete() const {
    return szamok_.capacity() * sizeof(int) +
           kezdet_.capacity() * sizeof(std::size_t) +
           hossz_.capacity() * sizeof(std::uint32_t) +
           mezok_.capacity() * sizeof(const mezo*) +
           rang_.capacity() * sizeof(int);
  }
  // The field numbered `szam`: its first place in the lists, in order.
  const mezo& operator[](int szam) const { return *mezok_[szam]; }
  // The rank of the name of the field numbered `szam` among the names.
  int rang(int szam) const { return rang_[szam]; }
  // The number of distinct fields.
  int size() const { return static_cast<int>(rang_.size()); }
  // The number of distinct names.
  int nevek() const { return nevek_; }

 private:
  // A field, its place in the lists (list after list), the first 8 bytes
  // of its name and of its type as numbers, the first byte highest,
  // zero-filled, and their lengths, above 8 as 9: most fields are ordered
  // by those alone, without a look at the field itself.
  struct elem {
    std::uint64_t elotag, tipus_elotag;
    const mezo* m;
    std::uint32_t hol;
    std::uint8_t nev_hossz, tipus_hossz;
  };

  template <class Listak>
  void szamoz(const Listak& listak, unsigned munkasok) {
    auto elotag = [](const std::string& s) {
      std::uint64_t e = 0;
      for (std::size_t i = 0; i < 8; ++i) {
        e = e << 8 | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
      }
      return e;
    };
    auto hossz = [](const std::string& s) {
      return static_cast<std::uint8_t>(std::min<std::size_t>(s.size(), 9));
    };
    // A list that is the one before it, seen again (an input may give
    // many relations one header's fields), shares its numbers.
    auto ugyanaz = [&listak](std::size_t l) {
      return l > 0 && listak[l].begin() == listak[l - 1].begin() &&
             listak[l].size() == listak[l - 1].size();
    };
    std::size_t n = 0;
    kezdet_.reserve(listak.size());
    hossz_.reserve(listak.size());
    for (std::size_t l = 0; l < listak.size(); ++l) {
      if (ugyanaz(l)) {
        kezdet_.push_back(kezdet_.back());
      } else {
        kezdet_.push_back(n);
        n += listak[l].size();
      }
      hossz_.push_back(static_cast<std::uint32_t>(listak[l].size()));
    }
    // Field numbers are ints.
    if (n > static_cast<std::size_t>(INT32_MAX)) {
      throw std::length_error("mezo_szotar: too many fields");
    }
    szamok_.resize(n);
    nagy_vektor<elem> osszes;
    osszes.reserve(n);
    for (std::size_t l = 0; l < listak.size(); ++l) {
      if (ugyanaz(l)) continue;
      for (const mezo& m : listak[l]) {
        osszes.push_back(elem{elotag(m.nev), elotag(m.tipus), &m,
                              static_cast<std::uint32_t>(osszes.size()),
                              hossz(m.nev), hossz(m.tipus)});
      }
    }
    rendez_mezoket(&osszes, munkasok);
    // Whether two fields' names, or types, are the same: strings of 8
    // bytes or fewer are their numbers and lengths.
    auto egy_nev = [](const elem& a, const elem& b) {
      return a.elotag == b.elotag && a.nev_hossz == b.nev_hossz &&
             (a.nev_hossz <= 8 || a.m->nev == b.m->nev);
    };
    auto egy_mezo = [&egy_nev](const elem& a, const elem& b) {
      return egy_nev(a, b) && a.tipus_elotag == b.tipus_elotag &&
             a.tipus_hossz == b.tipus_hossz &&
             (a.tipus_hossz <= 8 || a.m->tipus == b.m->tipus);
    };
    std::size_t kulonbozo = 0;
    for (std::size_t i = 0; i < osszes.size(); ++i) {
      if (i == 0 || !egy_mezo(osszes[i], osszes[i - 1])) ++kulonbozo;
    }
    mezok_.reserve(kulonbozo);
    rang_.reserve(kulonbozo);
    for (std::size_t i = 0; i < osszes.size(); ++i) {
      if (i == 0 || !egy_mezo(osszes[i], osszes[i - 1])) {
        if (i == 0 || !egy_nev(osszes[i], osszes[i - 1])) ++nevek_;
        mezok_.push_back(osszes[i].m);
        rang_.push_back(nevek_ - 1);
      }
      szamok_[osszes[i].hol] = static_cast<int>(mezok_.size()) - 1;
    }
  }

  // Compares two strings as bytes, given their numbers x and y and their
  // lengths (above 8 as 9; see elem). Strings of 8 bytes or fewer are
  // compared as their numbers and then by length (with equal numbers, the
  // shorter is a prefix of the longer), without a call.
  static int hasonlit(std::uint64_t x, unsigned xh, std::uint64_t y,
                      unsigned yh, const std::string& a, const std::string& b) {
    if (xh <= 8 && yh <= 8) {
      if (x != y) return x < y ? -1 : 1;
      return xh == yh ? 0 : xh < yh ? -1 : 1;
    }
    return a.compare(b);
  }
  // The fields' order: by name, then by type, then by place.
  static bool elobb(const elem& a, const elem& b) {
    if (a.elotag != b.elotag) return a.elotag < b.elotag;
    if (int c = hasonlit(a.elotag, a.nev_hossz, b.elotag, b.nev_hossz,
                         a.m->nev, b.m->nev)) {
      return c < 0;
    }
    if (int c = hasonlit(a.tipus_elotag, a.tipus_hossz, b.tipus_elotag,
                         b.tipus_hossz, a.m->tipus, b.m->tipus)) {
      return c < 0;
    }
    return a.hol < b.hol;
  }

  // Sorts *v, which is in place order, as elobb does. A stable radix sort
  // of the numbers and lengths, a byte at a time from the type's length up
  // to the name's first byte, skipping a byte every field shares, orders
  // all but the fields whose names or types go past 8 bytes; each run of those
  // that the numbers leave tied is then sorted by elobb, on up to
  // `munkasok` threads. The passes take no branch on the keys, where a
  // comparison sort's branches guess wrong about half the time.
  static void rendez_mezoket(nagy_vektor<elem>* v, unsigned munkasok) {
    const std::size_t n = v->size();
    if (n < 2) return;
    // Byte b of the key, from the least significant: the type's length,
    // its number's 8 bytes, the name's length, its number's 8 bytes.
    constexpr int kBajtok = 18;
    auto bajt = [](const elem& e, int b) -> unsigned {
      if (b == 0) return e.tipus_hossz;
      if (b <= 8) return (e.tipus_elotag >> (8 * (b - 1))) & 0xff;
      if (b == 9) return e.nev_hossz;
      return (e.elotag >> (8 * (b - 10))) & 0xff;
    };
    // The bytes that differ between fields, found by and-ing and or-ing
    // every key: only those are counted and sorted by.
    std::uint64_t es[2] = {~std::uint64_t{0}, ~std::uint64_t{0}};
    std::uint64_t vagy[2] = {0, 0};
    unsigned hossz_es = 0xffff, hossz_vagy = 0;
    for (const elem& e : *v) {
      es[0] &= e.elotag;
      vagy[0] |= e.elotag;
      es[1] &= e.tipus_elotag;
      vagy[1] |= e.tipus_elotag;
      const unsigned h = e.nev_hossz << 8 | e.tipus_hossz;
      hossz_es &= h;
      hossz_vagy |= h;
    }
    const unsigned hossz_mas = hossz_es ^ hossz_vagy;
    const elem kulonbseg{es[0] ^ vagy[0], es[1] ^ vagy[1], nullptr, 0,
                         static_cast<std::uint8_t>(hossz_mas >> 8),
                         static_cast<std::uint8_t>(hossz_mas)};
    std::vector<int> bajtok;
    for (int b = 0; b < kBajtok; ++b) {
      if (bajt(kulonbseg, b) != 0) bajtok.push_back(b);
    }
    std::vector<std::size_t> db(bajtok.size() * 256, 0);
    for (const elem& e : *v) {
      for (std::size_t i = 0; i < bajtok.size(); ++i) {
        ++db[i * 256 + bajt(e, bajtok[i])];
      }
    }
    nagy_vektor<elem> masik;
    if (!bajtok.empty()) masik.resize(n);
    for (std::size_t i = 0; i < bajtok.size(); ++i) {
      std::size_t* h = &db[i * 256];
      std::size_t kezd = 0;
      for (int c = 0; c < 256; ++c) {
        const std::size_t k = h[c];
        h[c] = kezd;
        kezd += k;
      }
      for (const elem& e : *v) masik[h[bajt(e, bajtok[i])]++] = e;
      v->swap(masik);
    }
    masik = nagy_vektor<elem>();
    // The runs the numbers leave tied: equal long name prefixes, and,
    // under one short name, equal long type prefixes.
    elem* const a = v->data();
    auto futam_vege = [&](std::size_t i, bool tipus) {
      std::size_t j = i + 1;
      while (j < n && a[j].elotag == a[i].elotag &&
             a[j].nev_hossz == a[i].nev_hossz &&
             (!tipus || (a[j].tipus_elotag == a[i].tipus_elotag &&
                         a[j].tipus_hossz == a[i].tipus_hossz))) {
        ++j;
      }
      return j;
    };
    for (std::size_t i = 0; i < n;) {
      const std::size_t j = futam_vege(i, a[i].nev_hossz <= 8);
      if (j - i > 1 && (a[i].nev_hossz > 8 || a[i].tipus_hossz > 8)) {
        rendez(a + i, a + j, elobb, munkasok);
      }
      i = j;
    }
  }

  // Every list's fields' numbers, list after list, but a list the same as
  // the one before it shares that one's: list l's are hossz_[l] from
  // kezdet_[l] on.
  nagy_vektor<int> szamok_;
  nagy_vektor<std::size_t> kezdet_;
  nagy_vektor<std::uint32_t> hossz_;
  nagy_vektor<const mezo*> mezok_;
  nagy_vektor<int> rang_;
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
// compared as numbers, and the scratch space is kept between plans. A
// pipeline plans its first join here and merges the later ones into a
// mezo_lista, whose cost does not grow with the fields so far.
class join_tervezo {
 public:
  // `szotar` must outlive the planner.
  explicit join_tervezo(const mezo_szotar& szotar)
      : sz_(szotar),
        elso_(static_cast<std::size_t>(szotar.size()), -1),
        latott_(static_cast<std::size_t>(szotar.size()), false),
        csoport_(static_cast<std::size_t>(szotar.nevek()), -1),
        tipusok_(static_cast<std::size_t>(szotar.nevek()), 0) {
    for (int f = 0; f < szotar.size(); ++f) ++tipusok_[szotar.rang(f)];
  }

  // The dictionary the fields are numbered by.
  const mezo_szotar& szotar() const { return sz_; }

  // Plans the natural join of relations with the fields numbered `m1` and
  // `m2`. The fields are merged by name (on equal names `m1`'s first) and
  // each distinct (name, type) field is kept once, in merged order; every
  // repeated position must hold the value of its field's first occurrence.
  // Consecutive columns of one operand make one piece of the result row
  // when that operand allows it (`bal_futam`, `jobb_futam`); otherwise
  // every piece is one value.
  join_terv tervez(const std::vector<int>& m1, szam_nezet m2,
                   bool bal_futam, bool jobb_futam) {
    join_terv t;
    const int l = static_cast<int>(m1.size());
    const int m = static_cast<int>(m2.size());
    t.l = l;
    // Merged position k: its source column, and the merged position of its
    // field's first occurrence.
    nagy_vektor<int>& eredet = eredet_;
    nagy_vektor<int>& elso = elso_hely_;
    eredet.resize(static_cast<std::size_t>(l + m));
    elso.resize(static_cast<std::size_t>(l + m));
    t.mezok.reserve(static_cast<std::size_t>(l + m));
    t.ki.reserve(static_cast<std::size_t>(l + m));
    for (int i = 0, j = 0, k = 0; i < l || j < m; ++k) {
      const bool bal = j == m || (i < l && sz_.rang(m1[i]) <= sz_.rang(m2[j]));
      const int f = bal ? m1[i] : m2[j];
      eredet[k] = bal ? i++ : l + j++;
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
        t.ki.push_back(eredet[p]);
        continue;
      }
      int a = eredet[elso[p]];
      int b = eredet[p];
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
  bool nem_illeszkedo(const std::vector<int>& m1, szam_nezet m2,
                      F&& f) {
    // Most names have one type in the whole input: then there is nothing
    // to find, and the left fields, which may be many, are not looked at.
    if (std::none_of(m2.begin(), m2.end(),
                     [this](int b) { return tipusok_[sz_.rang(b)] > 1; })) {
      return true;
    }
    // m2's distinct fields grouped by name, each group in m2's order.
    std::vector<std::pair<int, int>>& jobb = jobb_;  // (rank, field)
    jobb.clear();
    for (int b : m2) {
      if (latott_[b]) continue;
      latott_[b] = true;
      jobb.emplace_back(sz_.rang(b), b);
    }
    for (const auto& p : jobb) latott_[p.second] = false;
    std::stable_sort(
        jobb.begin(), jobb.end(),
        [](const std::pair<int, int>& x, const std::pair<int, int>& y) {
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
      for (int i = csoport_[r];
           tovabb && i >= 0 && i < static_cast<int>(jobb.size()) &&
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
  nagy_vektor<int> elso_;  // per field: its first merged position, or -1
  nagy_vektor<int> eredet_, elso_hely_;  // per merged position (see tervez)
  // Scratch of nem_illeszkedo, all false or -1 between calls.
  std::vector<bool> latott_;  // per field: seen in the list at hand
  nagy_vektor<int> csoport_;  // per name: where its group begins, or -1
  nagy_vektor<int> tipusok_;  // per name: how many types it has
  std::vector<std::pair<int, int>> jobb_;
};

// The pairs of fields, one of `m1` and one of `m2`, that share a name but
// not a type (see join_tervezo::nem_illeszkedo).
inline std::vector<std::pair<mezo, mezo>> nem_illeszkedo_mezok(
    const std::vector<mezo>& m1, const std::vector<mezo>& m2) {
  const mezo_szotar sz({m1, m2});
  std::vector<std::pair<mezo, mezo>> ki;
  join_tervezo(sz).nem_illeszkedo(sz.szamok(m1), sz.szamok(m2),
                                  [&](int a, int b) {
                                    ki.emplace_back(sz[a], sz[b]);
                                    return true;
                                  });
  return ki;
}

// Calls f(l, szam) for each field, numbered `szam`, that list l of sz
// holds more than once, once for each such list and field, in list order.
// A join keeps only the rows whose values agree in all of a field's places,
// which is seldom what a header that repeats one meant. O(n) in the fields.
template <class F>
void ismetlodo_mezok(const mezo_szotar& sz, F&& f) {
  // Per field: 2 (l + 1) once list l holds it, plus 1 once it was told.
  nagy_vektor<std::uint64_t> latott(static_cast<std::size_t>(sz.size()), 0);
  for (std::size_t l = 0; l < sz.listak(); ++l) {
    const std::uint64_t jel = 2 * (std::uint64_t{l} + 1);
    for (int szam : sz.lista(l)) {
      std::uint64_t& x = latott[static_cast<std::size_t>(szam)];
      if (x < jel) {
        x = jel;
      } else if (x == jel) {
        f(l, szam);
        x = jel + 1;
      }
    }
  }
}

// How many different warnings the joins of a fold over relations with the
// fields of sz's lists (in fold order) give, counting each name with each
// two of its types once, in whichever order and join they meet. Join k
// meets the fields of relations 0..k-1 with those of relation k, so two
// types of a name meet unless both occur in one relation only, the same
// one: of a name's T types, all T(T-1)/2 pairs but those within each
// relation's types found nowhere else. O(n) in the fields.
inline std::uint64_t nem_illeszkedo_szama(const mezo_szotar& sz) {
  // Per field: the first and the last relation that holds it.
  nagy_vektor<std::size_t> elso(static_cast<std::size_t>(sz.size()), SIZE_MAX);
  nagy_vektor<std::size_t> utolso(elso.size(), 0);
  for (std::size_t k = 0; k < sz.listak(); ++k) {
    for (int f : sz.lista(k)) {
      elso[f] = std::min(elso[f], k);
      utolso[f] = k;
    }
  }
  auto parok = [](std::uint64_t n) { return n < 2 ? 0 : n * (n - 1) / 2; };
  // Per relation: how many of the name at hand's types only it holds; all
  // 0 between names.
  nagy_vektor<std::uint64_t> egyedul(sz.listak(), 0);
  std::uint64_t ki = 0;
  // The numbers go by name, then type: each name's types are one run.
  for (int f = 0; f < sz.size();) {
    int g = f;
    std::uint64_t sajat = 0;  // pairs of types that only one relation holds
    for (; g < sz.size() && sz.rang(g) == sz.rang(f); ++g) {
      if (elso[g] == utolso[g]) sajat += egyedul[elso[g]]++;
    }
    ki += parok(static_cast<std::uint64_t>(g - f)) - sajat;
    for (int h = f; h < g; ++h) {
      if (elso[h] == utolso[h]) egyedul[elso[h]] = 0;
    }
    f = g;
  }
  return ki;
}

#endif  // NATJOIN_TERV_H_
