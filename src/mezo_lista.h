// The fields of the rows a pipeline of joins makes, as a list that each
// join's right fields are merged into: O(log n) a right field, however
// wide the rows made so far, so that a fold of many narrow relations does
// not cost the product of their number and the result's width.

#ifndef NATJOIN_MEZO_LISTA_H_
#define NATJOIN_MEZO_LISTA_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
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
  // distinct. `mag` seeds the priorities. Room is made for `foglal` fields
  // in all, so that the list does not move as it grows to that.
  mezo_lista(const mezo_szotar& sz, const std::vector<int>& mezok,
             const std::vector<eredet>& honnan, std::uint64_t mag,
             std::size_t foglal = 0)
      : sz_(sz),
        hol_(static_cast<std::size_t>(sz.size()), -1),
        nevek_(static_cast<std::size_t>(sz.nevek()), 0),
        allapot_(mag | 1) {
    t_.reserve(std::max(foglal, mezok.size()));
    std::vector<int> sorrend;
    sorrend.reserve(mezok.size());
    for (std::size_t i = 0; i < mezok.size(); ++i) {
      const int n = uj(mezok[i], honnan[i]);
      hol_[mezok[i]] = n;
      ++nevek_[sz.rang(mezok[i])];
      sorrend.push_back(n);
    }
    epit(sorrend);
  }

  // Merges the fields numbered `m`, of the right operand whose rows have
  // depth `melyseg`, into the list as join_tervezo::tervez merges two
  // lists: by name, on equal names the list's first, each distinct field
  // kept once at its first place. Adds to *kulcs each right column that
  // must equal a value from the list's sources, and to *jobb each pair of
  // right columns that must be equal.
  void osszefesul(szam_nezet m, int melyseg,
                  std::vector<std::pair<eredet, int>>* kulcs,
                  std::vector<std::pair<int, int>>* jobb) {
    if (vegere(m, melyseg, jobb)) return;
    beolvaszt();
    // A field whose right copy comes first stays in the merge, for its
    // name, until the right fields are all in.
    std::vector<int> arnyekok;
    int kurzor = -1;
    for (int j = 0; j < static_cast<int>(m.size()); ++j) {
      const int f = m[j];
      // The first field's place is found from the root down: when no name
      // of the list ranks above it, as when every join brings a name past
      // all before, that is one look.
      kurzor = j == 0 ? elso_nagyobb(sz_.rang(f))
                      : elso_nagyobb(kurzor, sz_.rang(f));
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
  bool utkozik(szam_nezet m) const {
    for (int f : m) {
      const int van = hol_[f] >= 0 ? 1 : 0;
      if (nevek_[sz_.rang(f)] > van) return true;
    }
    return false;
  }

  // The fields in list order, and where each one's value comes from.
  void bejar(std::vector<int>* mezok, std::vector<eredet>* honnan) const {
    mezok->clear();
    mezok->reserve(t_.size());
    if (honnan != nullptr) {
      honnan->clear();
      honnan->reserve(t_.size());
    }
    auto tesz = [&](int n) {
      mezok->push_back(t_[n].f);
      if (honnan != nullptr) honnan->push_back(t_[n].hol);
    };
    sorban(tesz);
    for (int v : vegen_) tesz(v);
  }

 private:
  struct pont {
    int f;
    eredet hol;
    std::uint32_t pri;  // the high half of a 64-bit draw
    int l = -1, r = -1, p = -1;
    int meret = 1;
    int max_rang = 0;
  };

  // Puts the fields `m` after every field of the list when the merge
  // would: no name of the list ranks above the first one's, and none of
  // them is in the list yet. Returns false, doing nothing, otherwise. The
  // new nodes wait in vegen_ until the treap is needed (beolvaszt), so
  // that a fold that only appends, as many narrow relations with names
  // past all before do, costs O(1) a field.
  bool vegere(szam_nezet m, int melyseg,
              std::vector<std::pair<int, int>>* jobb) {
    if (m.size() == 0) return true;
    if (std::max(max_rang(gyoker_), vegen_rang_) > sz_.rang(m[0])) return false;
    for (int f : m) {
      if (hol_[f] >= 0) return false;
    }
    for (int j = 0; j < static_cast<int>(m.size()); ++j) {
      const int f = m[j];
      // A field that m itself repeats: its first copy is in by now.
      if (hol_[f] >= 0) {
        jobb->emplace_back(t_[hol_[f]].hol.oszlop, j);
        continue;
      }
      const int n = uj(f, eredet{melyseg, j});
      hol_[f] = n;
      ++nevek_[sz_.rang(f)];
      vegen_.push_back(n);
      vegen_rang_ = std::max(vegen_rang_, sz_.rang(f));
    }
    return true;
  }

  // Puts the nodes of vegen_ into the treap: one at a time while they are
  // few against it, else by building it anew from the whole list, O(n);
  // either way O(log n) a node, amortized.
  void beolvaszt() {
    if (vegen_.empty()) return;
    if (vegen_.size() * 4 <= static_cast<std::size_t>(meret(gyoker_))) {
      for (int n : vegen_) beszur_ele(n, -1);
    } else {
      std::vector<int> sorrend;
      sorrend.reserve(static_cast<std::size_t>(meret(gyoker_)) + vegen_.size());
      sorban([&sorrend](int n) { sorrend.push_back(n); });
      sorrend.insert(sorrend.end(), vegen_.begin(), vegen_.end());
      epit(sorrend);
    }
    vegen_.clear();
    vegen_rang_ = -1;
  }

  // Calls f(n) for each node n of the treap, in list order.
  template <class F>
  void sorban(F&& f) const {
    std::vector<int> verem;
    for (int n = gyoker_; n >= 0 || !verem.empty();) {
      if (n >= 0) {
        verem.push_back(n);
        n = t_[n].l;
        continue;
      }
      n = verem.back();
      verem.pop_back();
      f(n);
      n = t_[n].r;
    }
  }

  // Makes the treap of the nodes `sorrend`, in list order, by their
  // priorities: O(n), each node going down the right spine to where its
  // priority fits.
  void epit(const std::vector<int>& sorrend) {
    std::vector<int> gerinc;
    for (int n : sorrend) {
      t_[n].l = t_[n].r = t_[n].p = -1;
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
    std::vector<int> szint;
    if (gyoker_ >= 0) szint.push_back(gyoker_);
    for (std::size_t i = 0; i < szint.size(); ++i) {
      const pont& c = t_[szint[i]];
      if (c.l >= 0) szint.push_back(c.l);
      if (c.r >= 0) szint.push_back(c.r);
    }
    for (std::size_t i = szint.size(); i-- > 0;) frissit(szint[i]);
  }

  int uj(int f, eredet hol) {
    // xorshift64*: the priorities need only be independent of the input.
    allapot_ ^= allapot_ >> 12;
    allapot_ ^= allapot_ << 25;
    allapot_ ^= allapot_ >> 27;
    pont c;
    c.f = f;
    c.hol = hol;
    c.pri =
        static_cast<std::uint32_t>((allapot_ * 0x2545F4914F6CDD1DULL) >> 32);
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
  // The first node whose name ranks above r, or -1.
  int elso_nagyobb(int r) const {
    return max_rang(gyoker_) > r ? legbal_nagyobb(gyoker_, r) : -1;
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
  std::vector<int> vegen_;  // nodes after the treap's, in order (vegere)
  int vegen_rang_ = -1;     // the highest name rank in vegen_
  std::uint64_t allapot_;
};

// Plans the joins of a pipeline, ((L ⋈ R1) ⋈ R2) ⋈ ..., one after the
// other: the first over L's whole field list (which may hold a field
// twice), as one join alone is; the later ones merged into a mezo_lista of
// the fields so far, which are distinct by then, each knowing where its
// value comes from. O(log n) a right field after the first join. Each
// join's fields that cannot match go to `figyelmeztet` (when set) before
// the join is planned, until it returns false.
class lanc_tervezo {
 public:
  // L has the fields `bal`; with `futam`, pieces of the first join's rows
  // may span several columns (see join_tervezo::tervez). `tervezo` must
  // outlive this; `mag` seeds the list's priorities.
  lanc_tervezo(join_tervezo& tervezo, std::vector<int> bal, bool futam,
               const figyelmezteto& figyelmeztet, std::uint64_t mag)
      : tervezo_(tervezo),
        mezok_(std::move(bal)),
        futam_(futam),
        figyelmeztet_(figyelmeztet),
        figyel_(static_cast<bool>(figyelmeztet)),
        mag_(mag) {}

  // Plans the next join, of the fields so far with the right fields
  // `jobb`. For the first join, see elso(); for a later one, adds to
  // *kulcs each right column that must equal a value of the rows so far
  // (and where that value comes from), and to *jobb_par each pair of right
  // columns that must be equal.
  void kovetkezo(szam_nezet jobb,
                 std::vector<std::pair<mezo_lista::eredet, int>>* kulcs,
                 std::vector<std::pair<int, int>>* jobb_par) {
    const mezo_szotar& sz = tervezo_.szotar();
    auto figyelj = [&](int a, int b) { return figyelmeztet_(sz[a], sz[b]); };
    if (!lista_ && !elso_kesz_) {
      if (figyel_) figyel_ = tervezo_.nem_illeszkedo(mezok_, jobb, figyelj);
      elso_ = tervezo_.tervez(mezok_, jobb, futam_, futam_);
      mezok_ = elso_.mezok;
      elso_kesz_ = true;
      return;
    }
    if (!lista_) {
      // The first join's columns: below l, of L; the others, of R1.
      std::vector<mezo_lista::eredet> honnan;
      for (int c : elso_.ki) {
        honnan.push_back(c < elso_.l ? mezo_lista::eredet{0, c}
                                     : mezo_lista::eredet{1, c - elso_.l});
      }
      lista_ = std::make_unique<mezo_lista>(sz, mezok_, honnan, mag_, foglal_);
    }
    ++melyseg_;
    if (figyel_ && lista_->utkozik(jobb)) {
      lista_->bejar(&mezok_, nullptr);
      figyel_ = tervezo_.nem_illeszkedo(mezok_, jobb, figyelj);
    }
    lista_->osszefesul(jobb, melyseg_, kulcs, jobb_par);
  }

  // The joins to come bring about `n` fields in all, with L's: room is
  // made for them at once.
  void foglal(std::size_t n) { foglal_ = n; }

  // The plan of the first join, once kovetkezo() made it.
  const join_terv& elso() const { return elso_; }

  // The fields after the joins planned so far, numbered, and, when
  // `honnan` is set and a later join was planned, where each one's value
  // comes from: the row of its depth (0 L, k Rk) and its column there.
  void mezok(std::vector<int>* mezok,
             std::vector<mezo_lista::eredet>* honnan) const {
    if (lista_) {
      lista_->bejar(mezok, honnan);
    } else {
      *mezok = mezok_;
    }
  }

 private:
  join_tervezo& tervezo_;
  std::vector<int> mezok_;  // the fields so far, while lista_ is not made
  const bool futam_;
  const figyelmezteto& figyelmeztet_;
  bool figyel_;
  const std::uint64_t mag_;
  bool elso_kesz_ = false;
  join_terv elso_;
  std::unique_ptr<mezo_lista> lista_;  // from the second join on
  int melyseg_ = 1;                    // the depth of the last join's rows
  std::size_t foglal_ = 0;             // see foglal()
};

// The fields of ((L ⋈ R1) ⋈ R2) ⋈ ... Rn for L with the fields numbered
// `bal` and Rk with those that jobb(k - 1) gives, planned as a pipeline
// plans them (see lanc_tervezo) but without a row: all a fold needs of its
// joins once their result can have no rows, warnings included.
template <class Jobb>
std::vector<int> mezoket_tervez(join_tervezo& tervezo, std::vector<int> bal,
                                std::size_t n, Jobb&& jobb,
                                const figyelmezteto& figyelmeztet,
                                std::uint64_t mag) {
  lanc_tervezo lanc(tervezo, std::move(bal), false, figyelmeztet, mag);
  std::vector<std::pair<mezo_lista::eredet, int>> kulcs;
  std::vector<std::pair<int, int>> jobb_par;
  for (std::size_t k = 0; k < n; ++k) {
    kulcs.clear();
    jobb_par.clear();
    lanc.kovetkezo(jobb(k), &kulcs, &jobb_par);
  }
  std::vector<int> mezok;
  lanc.mezok(&mezok, nullptr);
  return mezok;
}

#endif  // NATJOIN_MEZO_LISTA_H_
