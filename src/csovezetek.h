// Joins whose right operands are in memory, as one pipeline on every CPU: a
// stretch of the left rows goes through every join's probe in turn, and the
// stretches' output is handed on in order.

#ifndef NATJOIN_CSOVEZETEK_H_
#define NATJOIN_CSOVEZETEK_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "atadas.h"
#include "kulcs_index.h"
#include "memoria.h"
#include "mezo.h"
#include "mezo_lista.h"
#include "parhuzamos.h"
#include "sor_tar.h"
#include "terv.h"

// A right operand of a pipeline: its fields, numbered (see mezo_szotar),
// and its rows.
struct operandus {
  const std::vector<int>* mezok;
  const sor_tar* sorok;
};

// How a fold runs; none of it changes the result.
struct futas_modja {
  unsigned munkasok = 1;        // threads, the caller's among them
  std::size_t szakasz = 0;      // left rows per stretch of work; 0: chosen
  std::size_t lanc = SIZE_MAX;  // at most this many joins in one pipeline
  std::size_t adag = 1 << 20;   // bytes of output a thread hands on at once
  hash_titok titok;             // keys the hash of join keys
};

// A pipeline of joins: ((L ⋈ R1) ⋈ R2) ⋈ ... computed without storing the
// results in between. L's rows, a stretch at a time, go through the probe of
// R1's index; each row made goes on to R2's, and so on; the rows of the
// last join are the result. Each join step keeps its own rows in a small
// buffer that the next step empties when it is full, so a row of L is
// followed through every step before the rows made after it, and the
// result comes in the fold's order: L's rows, then R1's, then R2's ...
//
// A row in flight is not a copy of its values but where they are: the row
// of R(k) it was made from, a link to the row of the step before, and the
// few values of its own that later steps read (their keys, and the ends of
// the result's pieces). A step then costs the same however wide the rows
// made so far are, and so does planning it (see mezo_lista).
class csovezetek {
 public:
  // Plans the pipeline of a left input with the fields `bal_mezok` with
  // `jobbok` in turn and builds their indexes on up to `munkasok` threads.
  // The fields are numbered by the planner's dictionary; the planner is
  // only used while the pipeline is made, and a fold of many pipelines
  // shares one. With `futam`, pieces of the result rows may span
  // several columns (see join_tervezo). `jobbok` and the stores they name
  // must outlive the pipeline and stay unchanged. When `figyelmeztet` is
  // set, it gets the fields of each join's operands that cannot match (see
  // join_tervezo::nem_illeszkedo) until it returns false. `titok` keys the
  // hash of the join keys.
  csovezetek(const std::vector<int>& bal_mezok,
             const std::vector<operandus>& jobbok, unsigned munkasok,
             bool futam, const figyelmezteto& figyelmeztet,
             join_tervezo& tervezo, const hash_titok& titok);

  // A pipeline planned as `minta` is, over other right rows with the same
  // fields: sorok[k] for join k, with what `minta`'s right operands must
  // do (outlive it, stay unchanged). The indexes are built on up to
  // `munkasok` threads.
  csovezetek(const csovezetek& minta, const std::vector<const sor_tar*>& sorok,
             unsigned munkasok, const hash_titok& titok);

  // The fields of the result: pointers into the dictionary's lists, valid
  // while those are.
  const std::vector<const mezo*>& mezok() const { return mezok_; }
  // The fields of the result, numbered.
  const std::vector<int>& szamok() const { return szamok_; }
  // The plan of the first join; requires one.
  const join_terv& elso_terv() const { return elso_; }
  // True when the index of join k (from 0) keeps a copy of its right
  // operand's rows: the operand's store and the text it refers to are then
  // no longer read.
  bool masolt(std::size_t k) const { return lepesek_[k].index.sajat_sorok(); }

  // Calls kimenet(v, b) for every result row made from the left rows
  // tol..ig - 1 of `bal`, in order, with v its pieces joined by commas (a
  // std::vector<std::string_view>, valid during the call) and b the left
  // row it was made from. `bal` holds a value per field of the left input
  // in every row.
  template <class F>
  void futtat(const sor_tar& bal, std::size_t tol, std::size_t ig,
              F&& kimenet) const;

 private:
  struct lepes {
    // The join's key: pairs of a left value (step 0: a left column; later
    // steps: the place among the key values gathered from the row in
    // flight, 0, 1, ...) and a right column; and the pairs of right
    // columns that must be equal (see join_terv, which step 0 has whole
    // in elso_).
    std::vector<std::pair<int, int>> kulcs, jobb_par;
    const sor_tar* jobb = nullptr;
    int jobb_mezok = 0;
    std::vector<int> bal_kulcs;
    // Later steps: per key value, the depth of the row it is kept by and
    // its place among that row's kept values.
    std::vector<std::pair<int, int>> kulcs_hol;
    // The columns of the right row that the rows made here keep.
    std::vector<int> tarolt;
    kulcs_index index;
    bool jobb_egesz = false;  // the result's pieces of b are whole rows
  };
  // A piece of a result row of a pipeline of several joins: kept values
  // elso..utolso of the row of depth `melyseg`, or, of the last right
  // operand's row, its columns elso..utolso.
  struct darab_hol {
    int melyseg, elso, utolso;
  };

  template <class F>
  class menet;

  // Builds each join's index over its right rows.
  void indexel(unsigned munkasok, const hash_titok& titok);
  // For a pipeline of several joins whose result's columns come from
  // `honnan` and whose later joins have the keys `kulcsok`: the result's
  // pieces (runs of columns of one row when `futam`), and the values each
  // depth's rows keep, the later joins' keys and the pieces' ends.
  void darabokat_tervez(
      const std::vector<mezo_lista::eredet>& honnan,
      const std::vector<std::vector<std::pair<mezo_lista::eredet, int>>>&
          kulcsok,
      bool futam);

  join_terv elso_;  // the plan of the first join
  std::vector<const mezo*> mezok_;
  std::vector<int> szamok_;
  std::vector<lepes> lepesek_;
  std::vector<int> gyoker_tarolt_;  // the columns a left row keeps
  std::vector<darab_hol> darabok_;
};

// One thread's run of a pipeline: its rows in flight, step by step.
template <class F>
class csovezetek::menet {
 public:
  menet(const csovezetek& c, const sor_tar& bal, F& kimenet)
      : c_(c),
        bal_(bal),
        kimenet_(kimenet),
        n_(c.lepesek_.size()),
        szintek_(n_) {
    // Level 0 holds a batch of left rows, at most 256 and about 65536
    // kept values' worth; level k > 0 the rows made by step k - 1 and not
    // yet joined by step k, at most about 4096 values' worth, and fewer in
    // a long pipeline, whose levels are all in memory, and never more than
    // one group of the level above can make with the right operand's rows.
    std::size_t csomok = 0, ertekek = 0, csoport = 0, kulcsok = 0;
    for (std::size_t k = 0; k < n_; ++k) {
      szint& s = szintek_[k];
      const std::size_t tarolt =
          k == 0 ? c.gyoker_tarolt_.size() : c.lepesek_[k - 1].tarolt.size();
      if (k == 0) {
        s.kapacitas =
            n_ > 1
                ? std::max<std::size_t>(
                      1, std::min<std::size_t>(256, (1 << 16) / (tarolt + 1)))
                : 0;
      } else {
        const std::size_t sorok = c.lepesek_[k - 1].index.sorok().size();
        const std::size_t fent = szintek_[k - 1].csoport_max;
        s.kapacitas = std::max<std::size_t>(
            1, std::min(
                   {4096 / (tarolt + 4), (std::size_t{1} << 16) / n_,
                    sorok < (std::size_t{1} << 16) ? fent * sorok : SIZE_MAX}));
      }
      s.csomo_kezd = csomok;
      s.ertek_kezd = ertekek;
      csomok += s.kapacitas;
      ertekek += s.kapacitas * tarolt;
      s.csoport_kezd = csoport;
      s.csoport_max = k == 0 ? csomag : std::min(csomag, s.kapacitas);
      csoport += s.csoport_max;
      kulcsok = std::max(kulcsok, c.lepesek_[k].bal_kulcs.size());
    }
    csomok_.resize(csomok);
    ertekek_.resize(ertekek);
    sor_.resize(csoport);
    hash_.resize(csoport);
    jo_.resize(csoport);
    kulcs_.resize(kulcsok);
    os_.resize(n_);
  }

  void futtat(std::size_t tol, std::size_t ig) {
    if (n_ == 1) {
      fut(tol, ig);
      return;
    }
    const std::size_t gyokerek = szintek_[0].kapacitas;
    for (std::size_t a = tol; a < ig; a += gyokerek) {
      fut(a, std::min(ig, a + gyokerek));
      szintek_[0].db = 0;
    }
  }

 private:
  static constexpr std::size_t csomag = 16;

  // A row in flight at depth `melyseg`: made by step melyseg - 1 from the
  // row `szulo` and a right row, or a left row (depth 0, no szulo). `ugras`
  // is an ancestor further up: the links make a skew-binary list, so any
  // ancestor is O(log depth) links away.
  struct csomo {
    const csomo* szulo;
    const csomo* ugras;
    std::uint32_t melyseg;
    std::uint32_t ertek;  // where its kept values begin in ertekek_
  };
  struct szint {
    std::size_t kapacitas = 0, csomo_kezd = 0, ertek_kezd = 0;
    std::size_t db = 0, kov = 0;  // rows held, and the next to join
    // The group of rows being joined (rows kov - csoport.. of the level,
    // or left rows), and where in it the join is.
    std::size_t csoport_kezd = 0, csoport_max = 0;
    std::size_t csoport = 0, i = 0;
    std::uint32_t elso = 0, p = 0;
    bool aktiv = false, kezdve = false;
  };

  // Joins the left rows tol..ig - 1 through every step.
  void fut(std::size_t tol, std::size_t ig) {
    fut_tol_ = tol;
    bal_kov_ = tol;
    bal_veg_ = ig;
    std::size_t k = 0;
    for (;;) {
      szint& s = szintek_[k];
      const bool van = s.aktiv || (k == 0 ? bal_kov_ < bal_veg_ : s.kov < s.db);
      if (van) {
        if (!s.aktiv) kezd(k);
        if (folytat(k)) ++k;  // the next level is full: empty it first
        continue;
      }
      if (k + 1 < n_ && szintek_[k + 1].kov < szintek_[k + 1].db) {
        ++k;
        continue;
      }
      if (k == 0) return;
      s.db = 0;
      s.kov = 0;
      --k;
    }
  }

  const std::string_view* ertekei(const csomo* n) const {
    return ertekek_.data() + n->ertek;
  }
  // The ancestor of n at depth d <= n's.
  static const csomo* os(const csomo* n, std::uint32_t d) {
    while (n->melyseg > d) n = n->ugras->melyseg >= d ? n->ugras : n->szulo;
    return n;
  }
  // Adds a row at level k made from `szulo` (null for a left row), keeping
  // the values in the columns `tarolt` of the row whose values are at e.
  const csomo* uj_csomo(std::size_t k, const csomo* szulo,
                        const std::vector<int>& tarolt,
                        const std::string_view* e) {
    szint& s = szintek_[k];
    csomo* c = &csomok_[s.csomo_kezd + s.db];
    c->ertek = static_cast<std::uint32_t>(s.ertek_kezd + s.db * tarolt.size());
    ++s.db;
    std::string_view* v = ertekek_.data() + c->ertek;
    for (int o : tarolt) *v++ = e[o];
    c->szulo = szulo;
    if (szulo == nullptr) {
      c->melyseg = 0;
      c->ugras = c;
    } else {
      const csomo* u = szulo->ugras;
      c->melyseg = szulo->melyseg + 1;
      c->ugras = szulo->melyseg - u->melyseg == u->melyseg - u->ugras->melyseg
                     ? u->ugras
                     : szulo;
    }
    return c;
  }

  // Takes the next group of rows of level k: their keys are hashed and
  // their slots fetched first, then the first candidates, so that the
  // cache misses of a group overlap.
  void kezd(std::size_t k) {
    szint& s = szintek_[k];
    const lepes& l = c_.lepesek_[k];
    const std::size_t g = s.csoport_kezd;
    if (k == 0) {
      s.csoport = std::min(csomag, bal_veg_ - bal_kov_);
      bal_elso_ = bal_kov_;
      for (std::size_t i = 0; i < s.csoport; ++i) {
        bal_.ertekek(bal_kov_ + i, &bal_e_[i]);
        bal_egesz_[i] = bal_.sor(bal_kov_ + i);
        jo_[g + i] = c_.elso_.bal.empty() ||
                     megfelel(bal_e_[i].data(), c_.elso_.bal);
        hash_[g + i] = l.index.hash(bal_e_[i].data(), l.bal_kulcs);
        if (n_ > 1) {
          sor_[g + i] =
              uj_csomo(0, nullptr, c_.gyoker_tarolt_, bal_e_[i].data());
        }
      }
      bal_kov_ += s.csoport;
    } else {
      s.csoport = std::min(s.csoport_max, s.db - s.kov);
      for (std::size_t i = 0; i < s.csoport; ++i) {
        const csomo* n = &csomok_[s.csomo_kezd + s.kov + i];
        sor_[g + i] = n;
        jo_[g + i] = true;
        hash_[g + i] = l.index.hash(kulcsai(l, n), l.bal_kulcs);
      }
      s.kov += s.csoport;
    }
    for (std::size_t i = 0; i < s.csoport; ++i) l.index.elohoz(hash_[g + i]);
    std::uint32_t jelolt[csomag];
    for (std::size_t i = 0; i < s.csoport; ++i) {
      jelolt[i] =
          jo_[g + i] ? l.index.jelolt(hash_[g + i]) : kulcs_index::nincs;
      if (jelolt[i] != kulcs_index::nincs) l.index.elohoz_sor(jelolt[i]);
    }
    for (std::size_t i = 0; i < s.csoport; ++i) {
      if (jelolt[i] == kulcs_index::nincs) continue;
      l.index.sorok().elohoz_szoveg(jelolt[i]);
    }
    s.i = 0;
    s.kezdve = false;
    s.aktiv = true;
  }

  // The key values of step l for the row n in flight, gathered from the
  // rows it was made from; valid until the next call. Gathered anew when
  // the probe needs them again: a copy kept per row and level would cost
  // a long pipeline of wide keys more than its rows.
  const std::string_view* kulcsai(const lepes& l, const csomo* n) {
    for (std::size_t x = 0; x < l.kulcs_hol.size(); ++x) {
      const std::pair<int, int>& h = l.kulcs_hol[x];
      kulcs_[x] = ertekei(os(n, static_cast<std::uint32_t>(h.first)))[h.second];
    }
    return kulcs_.data();
  }

  // The values of the left side of row i of level k's group.
  const std::string_view* bal_ertekei(std::size_t k, std::size_t i) {
    if (k == 0) return bal_e_[i].data();
    return kulcsai(c_.lepesek_[k], sor_[szintek_[k].csoport_kezd + i]);
  }

  // Joins level k's group on from where it stopped; true when it stopped
  // again because level k + 1 is full.
  bool folytat(std::size_t k) {
    szint& s = szintek_[k];
    const lepes& l = c_.lepesek_[k];
    const bool utolso = k + 1 == n_;
    const std::size_t g = s.csoport_kezd;
    for (; s.i < s.csoport; ++s.i, s.kezdve = false) {
      if (!s.kezdve) {
        if (!jo_[g + s.i]) continue;
        s.elso = l.index.keres(hash_[g + s.i], bal_ertekei(k, s.i), l.bal_kulcs,
                               &e2_);
        s.p = s.elso;
        s.kezdve = true;
      }
      while (s.p != kulcs_index::nincs) {
        const std::uint32_t b = s.p;
        s.p = l.index.kovetkezo(b);
        if (b != s.elso && !(utolso && l.jobb_egesz)) {
          l.index.sorok().ertekek(b, &e2_);
        }
        if (utolso) {
          kiad(k, s.i, b);
          continue;
        }
        uj_csomo(k + 1, sor_[g + s.i], l.tarolt, e2_.data());
        const szint& le = szintek_[k + 1];
        if (le.db == le.kapacitas) return true;
      }
    }
    s.aktiv = false;
    return false;
  }

  // Hands the result row of row i of the last level's group and the right
  // row b (whose values are in e2_ unless not needed) to the caller.
  void kiad(std::size_t k, std::size_t i, std::uint32_t b) {
    const lepes& l = c_.lepesek_[k];
    if (n_ == 1) {
      const std::vector<join_terv::darab>& darabok = c_.elso_.darabok;
      sor_szoveg_.resize(darabok.size());
      for (std::size_t x = 0; x < darabok.size(); ++x) {
        const join_terv::darab& d = darabok[x];
        if (d.jobb) {
          sor_szoveg_[x] = d.elso == 0 && d.utolso == l.jobb_mezok - 1
                               ? l.index.sorok().sor(b)
                               : darab(e2_.data(), d.elso, d.utolso);
        } else {
          sor_szoveg_[x] = d.elso == 0 && d.utolso == c_.elso_.l - 1
                               ? bal_egesz_[i]
                               : darab(bal_e_[i].data(), d.elso, d.utolso);
        }
      }
      kimenet_(sor_szoveg_, bal_elso_ + i);
      return;
    }
    for (const csomo* x = sor_[szintek_[k].csoport_kezd + i]; x != nullptr;
         x = x->szulo) {
      os_[x->melyseg] = x;
    }
    const std::vector<darab_hol>& darabok = c_.darabok_;
    sor_szoveg_.resize(darabok.size());
    for (std::size_t x = 0; x < darabok.size(); ++x) {
      const darab_hol& d = darabok[x];
      if (static_cast<std::size_t>(d.melyseg) == n_) {
        sor_szoveg_[x] = d.elso == 0 && d.utolso == l.jobb_mezok - 1
                             ? l.index.sorok().sor(b)
                             : darab(e2_.data(), d.elso, d.utolso);
      } else {
        sor_szoveg_[x] = darab(ertekei(os_[d.melyseg]), d.elso, d.utolso);
      }
    }
    kimenet_(sor_szoveg_,
             fut_tol_ + static_cast<std::size_t>(
                            os_[0] - &csomok_[szintek_[0].csomo_kezd]));
  }

  // The text of values elso..utolso of those at e; they lie one after the
  // other in a row's text.
  static std::string_view darab(const std::string_view* e, int elso,
                                int utolso) {
    const char* kezd = e[elso].data();
    const std::string_view& u = e[utolso];
    return std::string_view(
        kezd, static_cast<std::size_t>(u.data() + u.size() - kezd));
  }

  const csovezetek& c_;
  const sor_tar& bal_;
  F& kimenet_;
  const std::size_t n_;  // steps
  std::vector<szint> szintek_;
  // Every level's rows and kept values, and its group's state, each level
  // a stretch of these: nothing moves while a row refers to it.
  std::vector<csomo> csomok_;
  std::vector<std::string_view> ertekek_;
  std::vector<const csomo*> sor_;
  std::vector<std::uint64_t> hash_;
  std::vector<char> jo_;
  std::vector<std::string_view> kulcs_;  // see kulcsai
  // The left rows of level 0's group: their values and their text.
  ertek_vektor bal_e_[csomag];
  std::string_view bal_egesz_[csomag];
  std::size_t bal_kov_ = 0, bal_veg_ = 0;
  std::size_t fut_tol_ = 0;       // the left row level 0 began with
  std::size_t bal_elso_ = 0;      // the first left row of level 0's group
  ertek_vektor e2_;               // the right row of the match at hand
  std::vector<const csomo*> os_;  // per depth, a result row's rows
  std::vector<std::string_view> sor_szoveg_;
};

inline csovezetek::csovezetek(const std::vector<int>& bal_mezok,
                              const std::vector<operandus>& jobbok,
                              unsigned munkasok, bool futam,
                              const figyelmezteto& figyelmeztet,
                              join_tervezo& tervezo, const hash_titok& titok)
    : lepesek_(jobbok.size()) {
  using eredet = mezo_lista::eredet;
  const mezo_szotar& szotar = tervezo.szotar();
  const std::size_t n = jobbok.size();
  lanc_tervezo lanc(tervezo, bal_mezok, futam, figyelmeztet,
                    titok.k0 ^ titok.k1);
  // Per later join, its key: where each left value comes from, and the
  // right column it must equal.
  std::vector<std::vector<std::pair<eredet, int>>> kulcsok(n);
  for (std::size_t k = 0; k < n; ++k) {
    lepes& l = lepesek_[k];
    l.jobb = jobbok[k].sorok;
    l.jobb_mezok = static_cast<int>(jobbok[k].mezok->size());
    lanc.kovetkezo(*jobbok[k].mezok, &kulcsok[k], &l.jobb_par);
    if (k == 0) {
      elso_ = lanc.elso();
      l.kulcs = elso_.kulcs;
      l.jobb_par = elso_.jobb;
      l.bal_kulcs = elso_.kulcs_oszlopok(false);
      l.jobb_egesz = true;
      for (const join_terv::darab& d : elso_.darabok) {
        if (d.jobb && (d.elso != 0 || d.utolso != l.jobb_mezok - 1)) {
          l.jobb_egesz = false;
        }
      }
      continue;
    }
    for (std::size_t x = 0; x < kulcsok[k].size(); ++x) {
      l.kulcs.emplace_back(static_cast<int>(x), kulcsok[k][x].second);
      l.bal_kulcs.push_back(static_cast<int>(x));
    }
  }
  std::vector<int> mezok;
  std::vector<eredet> honnan;
  lanc.mezok(&mezok, &honnan);
  if (n > 1) darabokat_tervez(honnan, kulcsok, futam);
  mezok_.reserve(mezok.size());
  for (int f : mezok) mezok_.push_back(&szotar[f]);
  szamok_ = std::move(mezok);
  indexel(munkasok, titok);
}

inline void csovezetek::darabokat_tervez(
    const std::vector<mezo_lista::eredet>& honnan,
    const std::vector<std::vector<std::pair<mezo_lista::eredet, int>>>& kulcsok,
    bool futam) {
  using eredet = mezo_lista::eredet;
  const std::size_t n = lepesek_.size();
  // The result's pieces, and the values each depth's rows keep: the
  // later joins' keys and the pieces' ends.
  for (const eredet& h : honnan) {
    if (futam && !darabok_.empty() && darabok_.back().melyseg == h.melyseg &&
        darabok_.back().utolso + 1 == h.oszlop) {
      ++darabok_.back().utolso;
    } else {
      darabok_.push_back(darab_hol{h.melyseg, h.oszlop, h.oszlop});
    }
  }
  std::vector<std::vector<int>> tarolt(n);
  for (std::size_t k = 1; k < n; ++k) {
    for (const auto& kv : kulcsok[k]) {
      tarolt[kv.first.melyseg].push_back(kv.first.oszlop);
    }
  }
  for (const darab_hol& d : darabok_) {
    if (static_cast<std::size_t>(d.melyseg) == n) continue;
    tarolt[d.melyseg].push_back(d.elso);
    tarolt[d.melyseg].push_back(d.utolso);
  }
  for (std::vector<int>& t : tarolt) {
    std::sort(t.begin(), t.end());
    t.erase(std::unique(t.begin(), t.end()), t.end());
  }
  auto hely = [&](int melyseg, int oszlop) {
    const std::vector<int>& t = tarolt[melyseg];
    return static_cast<int>(std::lower_bound(t.begin(), t.end(), oszlop) -
                            t.begin());
  };
  for (std::size_t k = 1; k < n; ++k) {
    for (const auto& kv : kulcsok[k]) {
      lepesek_[k].kulcs_hol.emplace_back(
          kv.first.melyseg, hely(kv.first.melyseg, kv.first.oszlop));
    }
  }
  lepes& utolso = lepesek_[n - 1];
  utolso.jobb_egesz = true;
  for (darab_hol& d : darabok_) {
    if (static_cast<std::size_t>(d.melyseg) == n) {
      if (d.elso != 0 || d.utolso != utolso.jobb_mezok - 1) {
        utolso.jobb_egesz = false;
      }
      continue;
    }
    d.elso = hely(d.melyseg, d.elso);
    d.utolso = hely(d.melyseg, d.utolso);
  }
  gyoker_tarolt_ = std::move(tarolt[0]);
  for (std::size_t k = 0; k + 1 < n; ++k) {
    lepesek_[k].tarolt = std::move(tarolt[k + 1]);
  }
}

inline csovezetek::csovezetek(const csovezetek& minta,
                              const std::vector<const sor_tar*>& sorok,
                              unsigned munkasok, const hash_titok& titok)
    : elso_(minta.elso_),
      mezok_(minta.mezok_),
      szamok_(minta.szamok_),
      gyoker_tarolt_(minta.gyoker_tarolt_),
      darabok_(minta.darabok_) {
  lepesek_.reserve(minta.lepesek_.size());
  for (std::size_t k = 0; k < minta.lepesek_.size(); ++k) {
    const lepes& m = minta.lepesek_[k];
    lepesek_.emplace_back();
    lepes& l = lepesek_.back();
    l.kulcs = m.kulcs;
    l.jobb_par = m.jobb_par;
    l.jobb = sorok[k];
    l.jobb_mezok = m.jobb_mezok;
    l.bal_kulcs = m.bal_kulcs;
    l.kulcs_hol = m.kulcs_hol;
    l.tarolt = m.tarolt;
    l.jobb_egesz = m.jobb_egesz;
  }
  indexel(munkasok, titok);
}

inline void csovezetek::indexel(unsigned munkasok, const hash_titok& titok) {
  // Each index on its own thread when there are several, else all threads
  // on the one.
  const std::size_t n = lepesek_.size();
  const unsigned egyenkent = n > 1 ? 1 : std::max(1u, munkasok);
  parhuzamosan(n > 1 ? munkasok : 1, n, [&](std::size_t k) {
    lepes& l = lepesek_[k];
    std::vector<int> jobb_kulcs;
    for (const std::pair<int, int>& p : l.kulcs) jobb_kulcs.push_back(p.second);
    l.index.epit(*l.jobb, jobb_kulcs, l.jobb_par, egyenkent, titok);
  });
}

template <class F>
void csovezetek::futtat(const sor_tar& bal, std::size_t tol, std::size_t ig,
                        F&& kimenet) const {
  if (lepesek_.empty()) return;
  menet<std::remove_reference_t<F>> m(*this, bal, kimenet);
  m.futtat(tol, ig);
}

// Runs the pipeline `c` over the left rows `bal` and calls feldolgoz(a) on
// the caller's thread with the result rows as text, in order, an adag `a`
// at a time (with the row ends when `vegek`). With more than one thread,
// the left rows are cut into stretches that the threads take in turn,
// each writing its rows into adags of its own, which the caller takes in
// order (see sorrendi_atadas).
template <class Feldolgoz>
void sorrendben(const csovezetek& c, const sor_tar& bal, const futas_modja& mod,
                bool vegek, Feldolgoz&& feldolgoz) {
  const std::size_t adag_meret = std::max<std::size_t>(1, mod.adag);
  const std::size_t n = bal.size();
  const unsigned munkasok = std::max(1u, mod.munkasok);
  auto sorba_ir = [vegek](adag& a, const std::vector<std::string_view>& v) {
    sorba(v.data(), v.size(), &a.szoveg);
    if (vegek) a.vegek.push_back(a.szoveg.size());
  };
  // One left row cannot be shared out.
  if (munkasok == 1 || n <= 1) {
    adag a;
    c.futtat(bal, 0, n,
             [&](const std::vector<std::string_view>& v, std::size_t) {
               sorba_ir(a, v);
               if (a.szoveg.size() >= adag_meret) {
                 feldolgoz(a);
                 a.clear();
               }
             });
    feldolgoz(a);
    return;
  }

  sorrendi_atadas atadas(n, munkasok, adag_meret, mod.szakasz);
  auto szal = [&]() {
    try {
      adag a;
      for (std::size_t s, tol, ig; atadas.kioszt(&s, &tol, &ig);) {
        bool tovabb = true;
        std::size_t bajt = 0;
        c.futtat(bal, tol, ig,
                 [&](const std::vector<std::string_view>& v, std::size_t) {
                   if (!tovabb) return;
                   const std::size_t elotte = a.szoveg.size();
                   sorba_ir(a, v);
                   bajt += a.szoveg.size() - elotte;
                   if (a.szoveg.size() >= adag_meret) {
                     tovabb = atadas.atad(s, &a, 0, 0);
                   }
                 });
        if (!tovabb || !atadas.atad(s, &a, ig - tol, bajt)) return;
      }
    } catch (...) {
      atadas.leallit(std::current_exception());
    }
  };
  std::vector<std::thread> szalak;
  auto leallit = [&]() {
    atadas.leallit();
    for (std::thread& t : szalak) t.join();
  };
  try {
    for (unsigned i = 0; i < munkasok; ++i) szalak.emplace_back(szal);
  } catch (...) {
    // Fewer threads than asked for: the ones that started do the work.
  }
  if (szalak.empty()) {  // none: the caller does it alone
    futas_modja egy = mod;
    egy.munkasok = 1;
    sorrendben(c, bal, egy, vegek, feldolgoz);
    return;
  }
  try {
    atadas.atvesz(feldolgoz);
  } catch (...) {
    leallit();
    throw;
  }
  leallit();
  if (std::exception_ptr hiba = atadas.elso_hiba()) {
    std::rethrow_exception(hiba);
  }
}

#endif  // NATJOIN_CSOVEZETEK_H_
