// The fields of the rows a pipeline of joins makes, as a list that each
// join's right fields are merged into: O(log n) a right field, however
// wide the rows made so far, so that a fold of many narrow relations does
// not cost the product of their number and the result's width.

#ifndef NATJOIN_MEZO_LISTA_H_
#define NATJOIN_MEZO_LISTA_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "terv.h"

// The ordered list of a pipeline's fields, each with where its value comes
// from. It is a treap in list order (random priorities; a node's key is its
// place), each node knowing its parent, the size of its subtree and the
// highest name rank in it: the merge's "first field from here on whose name
// is greater" and "which of two fields comes first" are O(log n).
class mezo_lista {
 public:
  // Where a column's value comes from: the row of depth `melyseg` (0 the
  // pipeline's left input, k the right operand of join k - 1) and its
  // column there.
  struct eredet {
    int melyseg;
    int oszlop;
  };

  // The list of the fields numbered `mezok` (by `sz`, which must outlive
  // the list), field i's value from honnan[i]. The fields must be
  // distinct. `mag` seeds the priorities.
  mezo_lista(const mezo_szotar& sz, const std::vector<int>& mezok,
             const std::vector<eredet>& honnan, std::uint64_t mag)
      : sz_(sz),
        hol_(static_cast<std::size_t>(sz.size()), -1),
        nevek_(static_cast<std::size_t>(sz.nevek()), 0),
        allapot_(mag | 1) {
    // A treap of a list in O(n): each node goes down the right spine to
    // where its priority fits.
    std::vector<int> gerinc;
    for (std::size_t i = 0; i < mezok.size(); ++i) {
      const int n = uj(mezok[i], honnan[i]);
      hol_[mezok[i]] = n;
      ++nevek_[sz.rang(mezok[i])];
      int utolso = -1;
      while (!gerinc.empty() && t_[gerinc.back()].pri < t_[n].pri) {
        utolso = gerinc.back();
        gerinc.pop_back();
      }
      t_[n].l = utolso;
      if (utolso >= 0) t_[utolso].p = n;
      if (!gerinc.empty()) {
        t_[gerinc.back()].r = n;
        t_[n].p = gerinc.back();
      }
      gerinc.push_back(n);
    }
    gyoker_ = gerinc.empty() ? -1 : gerinc.front();
    // Sizes and ranks, children before parents.
    std::vector<int> sorrend;
    if (gyoker_ >= 0) sorrend.push_back(gyoker_);
    for (std::size_t i = 0; i < sorrend.size(); ++i) {
      const pont& c = t_[sorrend[i]];
      if (c.l >= 0) sorrend.push_back(c.l);
      if (c.r >= 0) sorrend.push_back(c.r);
    }
    for (std::size_t i = sorrend.size(); i-- > 0;) frissit(sorrend[i]);
  }

  // Merges the fields numbered `m`, of the right operand whose rows have
  // depth `melyseg`, into the list as join_tervezo::tervez merges two
  // lists: by name, on equal names the list's first, each distinct field
  // kept once at its first place. Adds to *kulcs each right column that
  // must equal a value from the list's sources, and to *jobb each pair of
  // right columns that must be equal.
  void osszefesul(const std::vector<int>& m, int melyseg,
                  std::vector<std::pair<eredet, int>>* kulcs,
                  std::vector<std::pair<int, int>>* jobb) {
    // A field whose right copy comes first stays in the merge, for its
    // name, until the right fields are all in.
    std::vector<int> arnyekok;
    int kurzor = gyoker_ < 0 ? -1 : legbal(gyoker_);
    for (int j = 0; j < static_cast<int>(m.size()); ++j) {
      const int f = m[j];
      kurzor = elso_nagyobb(kurzor, sz_.rang(f));
      const int q = hol_[f];
      if (q >= 0 && (kurzor < 0 || helyzet(q) < helyzet(kurzor))) {
        const eredet h = t_[q].hol;
        if (h.melyseg == melyseg) {
          jobb->emplace_back(h.oszlop, j);
        } else {
          kulcs->emplace_back(h, j);
        }
        continue;
      }
      const int n = uj(f, eredet{melyseg, j});
      beszur_ele(n, kurzor);
      if (q >= 0) {
        kulcs->emplace_back(t_[q].hol, j);
        arnyekok.push_back(q);
      } else {
        ++nevek_[sz_.rang(f)];
      }
      hol_[f] = n;
    }
    for (int q : arnyekok) torol(q);
  }

  // True when some field of the list shares a name, but not its type,
  // with one of the fields numbered `m`.
  bool utkozik(const std::vector<int>& m) const {
    for (int f : m) {
      const int van = hol_[f] >= 0 ? 1 : 0;
      if (nevek_[sz_.rang(f)] > van) return true;
    }
    return false;
  }

  // The fields in list order, and where each one's value comes from.
  void bejar(std::vector<int>* mezok, std::vector<eredet>* honnan) const {
    mezok->clear();
    if (honnan != nullptr) honnan->clear();
    std::vector<int> verem;
    for (int n = gyoker_; n >= 0 || !verem.empty();) {
      if (n >= 0) {
        verem.push_back(n);
        n = t_[n].l;
        continue;
      }
      n = verem.back();
      verem.pop_back();
      const pont& c = t_[n];
      mezok->push_back(c.f);
      if (honnan != nullptr) honnan->push_back(c.hol);
      n = c.r;
    }
  }

 private:
  struct pont {
    int f;
    eredet hol;
    std::uint64_t pri;
    int l = -1, r = -1, p = -1;
    int meret = 1;
    int max_rang = 0;
  };

  int uj(int f, eredet hol) {
    // xorshift64*: the priorities need only be independent of the input.
    allapot_ ^= allapot_ >> 12;
    allapot_ ^= allapot_ << 25;
    allapot_ ^= allapot_ >> 27;
    pont c;
    c.f = f;
    c.hol = hol;
    c.pri = allapot_ * 0x2545F4914F6CDD1DULL;
    c.max_rang = sz_.rang(f);
    t_.push_back(c);
    return static_cast<int>(t_.size()) - 1;
  }
  int meret(int n) const { return n < 0 ? 0 : t_[n].meret; }
  int max_rang(int n) const { return n < 0 ? -1 : t_[n].max_rang; }
  void frissit(int n) {
    pont& c = t_[n];
    c.meret = 1 + meret(c.l) + meret(c.r);
    c.max_rang =
        std::max(sz_.rang(c.f), std::max(max_rang(c.l), max_rang(c.r)));
  }
  void felfele(int n) {
    for (; n >= 0; n = t_[n].p) frissit(n);
  }
  int legbal(int n) const {
    while (t_[n].l >= 0) {
      n = t_[n].l;
    }
    return n;
  }
  int legjobb(int n) const {
    while (t_[n].r >= 0) {
      n = t_[n].r;
    }
    return n;
  }
  // The place of node n in the list.
  int helyzet(int n) const {
    int k = meret(t_[n].l);
    for (int p = t_[n].p; p >= 0; n = p, p = t_[p].p) {
      if (t_[p].r == n) k += meret(t_[p].l) + 1;
    }
    return k;
  }
  // The first node of subtree n whose name ranks above r; one must be.
  int legbal_nagyobb(int n, int r) const {
    for (;;) {
      const pont& c = t_[n];
      if (max_rang(c.l) > r) {
        n = c.l;
      } else if (sz_.rang(c.f) > r) {
        return n;
      } else {
        n = c.r;
      }
    }
  }
  // The first node from x on (x itself included) whose name ranks above
  // r, or -1.
  int elso_nagyobb(int x, int r) const {
    if (x < 0) return -1;
    const pont& c = t_[x];
    if (sz_.rang(c.f) > r) return x;
    if (max_rang(c.r) > r) return legbal_nagyobb(c.r, r);
    for (int n = x, p = c.p; p >= 0; n = p, p = t_[p].p) {
      const pont& s = t_[p];
      if (s.l != n) continue;
      if (sz_.rang(s.f) > r) return p;
      if (max_rang(s.r) > r) return legbal_nagyobb(s.r, r);
    }
    return -1;
  }
  // Puts node uj where node regi hangs from p (the root when p is -1).
  void atkot(int p, int regi, int uj) {
    if (p < 0) {
      gyoker_ = uj;
    } else if (t_[p].l == regi) {
      t_[p].l = uj;
    } else {
      t_[p].r = uj;
    }
  }
  // Lifts node n above its parent.
  void forgat(int n) {
    pont& c = t_[n];
    const int p = c.p;
    pont& s = t_[p];
    const int g = s.p;
    if (s.l == n) {
      s.l = c.r;
      if (c.r >= 0) t_[c.r].p = p;
      c.r = p;
    } else {
      s.r = c.l;
      if (c.l >= 0) t_[c.l].p = p;
      c.l = p;
    }
    s.p = n;
    c.p = g;
    atkot(g, p, n);
    frissit(p);
    frissit(n);
  }
  // Puts node n just before node x, or last when x is -1.
  void beszur_ele(int n, int x) {
    if (gyoker_ < 0) {
      gyoker_ = n;
      return;
    }
    int hova;
    if (x >= 0 && t_[x].l < 0) {
      hova = x;
      t_[x].l = n;
    } else {
      hova = legjobb(x < 0 ? gyoker_ : t_[x].l);
      t_[hova].r = n;
    }
    t_[n].p = hova;
    felfele(hova);
    while (t_[n].p >= 0 && t_[t_[n].p].pri < t_[n].pri) {
      forgat(n);
    }
  }
  // Takes node n out of the list.
  void torol(int n) {
    for (;;) {
      const pont& c = t_[n];
      if (c.l < 0 || c.r < 0) break;
      forgat(t_[c.l].pri > t_[c.r].pri ? c.l : c.r);
    }
    const pont& c = t_[n];
    const int gyerek = c.l >= 0 ? c.l : c.r;
    const int p = c.p;
    if (gyerek >= 0) t_[gyerek].p = p;
    atkot(p, n, gyerek);
    felfele(p);
  }

  const mezo_szotar& sz_;
  std::vector<pont> t_;
  int gyoker_ = -1;
  std::vector<int> hol_;    // per field: its node, or -1
  std::vector<int> nevek_;  // per name: how many of its fields the list has
  std::uint64_t allapot_;
};

// The fields of ((L ⋈ R1) ⋈ R2) ⋈ ... Rn for L with the fields numbered
// `bal` and Rk with those that jobb(k - 1) gives, planned as a pipeline
// plans them but without a row: all a fold needs of its joins once their
// result can have no rows. `figyelmeztet`, when set, gets the fields of
// each join's operands that cannot match, as a pipeline gives them, until
// it returns false. O(log n) a right field after the first join.
template <class Jobb>
std::vector<int> mezoket_tervez(join_tervezo& tervezo, std::vector<int> bal,
                                std::size_t n, Jobb&& jobb,
                                const figyelmezteto& figyelmeztet,
                                std::uint64_t mag) {
  if (n == 0) return bal;
  const mezo_szotar& sz = tervezo.szotar();
  bool figyel = static_cast<bool>(figyelmeztet);
  auto figyelj = [&](int a, int b) { return figyelmeztet(sz[a], sz[b]); };
  // The first join over the whole left list, which may hold a field twice.
  {
    const std::vector<int> j = jobb(0);
    if (figyel) figyel = tervezo.nem_illeszkedo(bal, j, figyelj);
    bal = tervezo.tervez(bal, j, false, false).mezok;
  }
  if (n == 1) return bal;
  mezo_lista lista(sz, bal,
                   std::vector<mezo_lista::eredet>(bal.size(),
                                                   mezo_lista::eredet{0, 0}),
                   mag);
  std::vector<std::pair<mezo_lista::eredet, int>> kulcs;
  std::vector<std::pair<int, int>> egyenlo;
  for (std::size_t k = 1; k < n; ++k) {
    const std::vector<int> j = jobb(k);
    if (figyel && lista.utkozik(j)) {
      lista.bejar(&bal, nullptr);
      figyel = tervezo.nem_illeszkedo(bal, j, figyelj);
    }
    kulcs.clear();
    egyenlo.clear();
    lista.osszefesul(j, static_cast<int>(k + 1), &kulcs, &egyenlo);
  }
  lista.bejar(&bal, nullptr);
  return bal;
}

#endif  // NATJOIN_MEZO_LISTA_H_
