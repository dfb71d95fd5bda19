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
#include <stdexcept>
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
// and its rows: those of `sorok`; or, when that is null, the lines of
// `szoveg` when it has more than one; else the one row line `sor`, without
// its line end.
struct operandus {
  szam_nezet mezok;
  const sor_tar* sorok = nullptr;
  std::string_view sor;
  sor_szoveg szoveg;  // its text below kulcs_index::kSzovegig bytes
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
//
// A join whose right operand has one row is no step: it keeps a row in
// flight or drops it, by comparing values of the row with that row's, and
// adds that row's values to the result. It costs no index, no level of
// rows in flight and nothing per row of its own, so that a fold of many
// one-row relations costs their fields and little else.
class csovezetek {
 public:
  // Plans the pipeline of a left input with the fields `bal_mezok` with
  // `jobbok` in turn and builds their indexes on up to `munkasok` threads.
  // The fields are numbered by the planner's dictionary; the planner is
  // only used while the pipeline is made, and a fold of many pipelines
  // shares one. With `futam`, pieces of the result rows may span
  // several columns (see join_tervezo). `jobbok` and the stores and texts
  // they name must outlive the pipeline and stay unchanged. When
  // `figyelmeztet` is set, it gets the fields of each join's operands that
  // cannot match (see join_tervezo::nem_illeszkedo) until it returns false.
  // `titok` keys the hash of the join keys.
  csovezetek(const std::vector<int>& bal_mezok,
             const std::vector<operandus>& jobbok, unsigned munkasok,
             bool futam, const figyelmezteto& figyelmeztet,
             join_tervezo& tervezo, const hash_titok& titok)
      : csovezetek(
            bal_mezok, jobbok.size(),
            [&jobbok](std::size_t k) { return jobbok[k]; }, munkasok, futam,
            figyelmeztet, tervezo, titok) {}
  // The same with `n` right operands, jobb(k) giving the k-th (from 0) as
  // an operandus whenever asked: a fold of many small relations need not
  // hold them all at once.
  template <class Jobb>
  csovezetek(const std::vector<int>& bal_mezok, std::size_t n, Jobb&& jobb,
             unsigned munkasok, bool futam, const figyelmezteto& figyelmeztet,
             join_tervezo& tervezo, const hash_titok& titok);

  // A pipeline planned as `minta` is, over other right rows with the same
  // fields: sorok[k] for join k, with what `minta`'s right operands must
  // do (outlive it, stay unchanged). The indexes are built on up to
  // `munkasok` threads.
  csovezetek(const csovezetek& minta, const std::vector<const sor_tar*>& sorok,
             unsigned munkasok, const hash_titok& titok);

  // The fields of the result, numbered by the planner's dictionary.
  const std::vector<int>& szamok() const { return szamok_; }
  // The plan of the first join; requires one.
  const join_terv& elso_terv() const { return elso_; }
  // True when the index of join k (from 0) keeps a copy of its right
  // operand's rows: the operand's store and the text it refers to are then
  // no longer read.
  bool masolt(std::size_t k) const {
    const kulcs_index* i = indexe(k);
    return i != nullptr && i->sajat_sorok();
  }
  // True when the index of join k reads no more of its right operand's
  // store than the text the rows lie in: the store may then go, the text
  // must stay.
  bool csak_szoveget_olvas(std::size_t k) const {
    const kulcs_index* i = indexe(k);
    return i != nullptr && i->csak_szoveg();
  }

  // Calls kimenet(v, b) for every result row made from the left rows
  // tol..ig - 1 of `bal`, in order, with v its pieces joined by commas (a
  // std::vector<std::string_view>, valid during the call) and b the left
  // row it was made from. `bal` holds a value per field of the left input
  // in every row. With `hashek`, hashek[b] is the hash of row b's key of
  // the first join, as the first join's index hashes it, and is not
  // computed again.
  template <class F>
  void futtat(const sor_tar& bal, std::size_t tol, std::size_t ig,
              F&& kimenet, const std::uint64_t* hashek = nullptr) const;

 private:
  struct lepes {
    // The join's key: pairs of a key value's place (0, 1, ...) and the
    // right column it must equal (see join_terv, which the first join has
    // whole in elso_).
    std::vector<std::pair<int, int>> kulcs;
    // What a right row must hold to be indexed: equal values in pairs of
    // its columns, and in some columns the value a right operand of one
    // row gives them.
    sor_szuro jobb_szuro;
    // The right rows: those of the store `jobb`, or when it is null the
    // lines of jobb_szoveg.
    const sor_tar* jobb = nullptr;
    sor_szoveg jobb_szoveg;
    int jobb_mezok = 0;
    // The key values among the left side's values: at step 0 columns of
    // the left row, at the others 0, 1, ... of the values gathered.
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
  // elso..utolso of the row of depth `melyseg`, or, of the last depth's
  // row, its columns elso..utolso; or (melyseg -1) allando_[elso].
  struct darab_hol {
    int melyseg, elso, utolso;
  };
  // A value a row in flight of some depth d must hold: the one in column
  // `oszlop` of its row of depth d, or, at a depth `melyseg` above,
  // that row's kept value `oszlop`.
  struct szuro {
    int melyseg, oszlop;
    std::string_view ertek;
  };

  template <class F>
  class menet;

  // The index of join k, or null for one whose right operand has one row.
  const kulcs_index* indexe(std::size_t k) const {
    return lepes_szama_[k] < 0
               ? nullptr
               : &lepesek_[static_cast<std::size_t>(lepes_szama_[k])].index;
  }

  // Builds each join's index over its right rows.
  void indexel(unsigned munkasok, const hash_titok& titok);
  // The values of the right operands of one row of a pipeline being made,
  // join k's from kezd[k] on.
  struct egysorosok {
    ertek_vektor ertek;
    std::vector<std::uint32_t> kezd;
    std::size_t mezok = 0;  // the fields of every right operand
    // Join k's row's values.
    const std::string_view* sora(std::size_t k) const {
      return ertek.data() + kezd[k];
    }
    // The value at `h`, in the row of one at its depth.
    std::string_view erteke(const mezo_lista::eredet& h) const {
      return sora(static_cast<std::size_t>(h.melyseg - 1))[h.oszlop];
    }
  };
  // Reads the rows of the `n` right operands jobb(k) that have one, counts
  // all their fields, and numbers the steps of the others (lepes_szama_,
  // lepesek_).
  template <class Jobb>
  egysorosok egysorosokat_olvas(std::size_t n, Jobb& jobb);
  // Plans a join with the row of one `e`, after `elotte` steps, of the key
  // `kulcs` (where each value comes from, the right column it must equal)
  // and the pairs of right columns `jobb_par`: a filter of the rows in
  // flight at their depth, or, against other rows of one, known now.
  void egysorost_tervez(
      std::size_t elotte,
      const std::vector<std::pair<mezo_lista::eredet, int>>& kulcs,
      const std::vector<std::pair<int, int>>& jobb_par,
      const std::string_view* e, const egysorosok& egy);
  // Plans step r, of the right operand `o`, as egysorost_tervez's
  // arguments say. A value a row of one gives is no part of the key: the
  // right rows without it are not indexed. Step 0 reads its key in the
  // left row; the others gather theirs (see kulcsai).
  void lepest_tervez(
      std::size_t r, const operandus& o,
      const std::vector<std::pair<mezo_lista::eredet, int>>& kulcs,
      const std::vector<std::pair<int, int>>& jobb_par,
      const egysorosok& egy);
  // For a depth of the fold's rows (0 L, k + 1 the right operand of join
  // k), the depth of rows in flight that holds it, or -1 for a row of one.
  int melysege(int m) const {
    if (m == 0) return 0;
    const int l = lepes_szama_[static_cast<std::size_t>(m - 1)];
    return l < 0 ? -1 : l + 1;
  }
  // For a pipeline other than one join of a step, whose result's columns
  // come from `honnan` (depths of the fold's rows): the result's pieces
  // (runs of columns of one row when `futam`), the values each depth's
  // rows keep, and where the steps' keys and the filters find them.
  // egy_darab(d, elso, utolso) is the text of columns elso..utolso of the
  // row of one at depth d.
  template <class Egy>
  void darabokat_tervez(const std::vector<mezo_lista::eredet>& honnan,
                        bool futam, Egy&& egy_darab);
  // The text of values elso..utolso of those at e; they lie one after the
  // other in a row's text.
  static std::string_view darab(const std::string_view* e, int elso,
                                int utolso) {
    const char* kezd = e[elso].data();
    const std::string_view& u = e[utolso];
    return std::string_view(
        kezd, static_cast<std::size_t>(u.data() + u.size() - kezd));
  }

  join_terv elso_;  // the plan of the first join
  std::vector<int> szamok_;
  std::vector<lepes> lepesek_;
  // Per join, its step, or -1 for one whose right operand has one row.
  std::vector<int> lepes_szama_;
  // The rows in flight of depth d (0: left rows; d: made by step d - 1)
  // are kept only when each of szurok_[d] holds.
  std::vector<std::vector<szuro>> szurok_;
  // The values of right operands of one row that the rows made read: the
  // result's pieces.
  std::vector<std::string_view> allando_;
  bool ures_ = false;     // those rows contradict each other: no result
  bool egyszeru_ = true;  // one join, a step: its plan makes the rows
  std::size_t bal_szeles_ = 0;  // the left rows' values
  std::vector<int> gyoker_tarolt_;  // the columns a left row keeps
  std::vector<darab_hol> darabok_;
};

// One thread's run of a pipeline: its rows in flight, step by step.
template <class F>
class csovezetek::menet {
 public:
  menet(const csovezetek& c, const sor_tar& bal, F& kimenet,
        const std::uint64_t* hashek)
      : c_(c),
        bal_(bal),
        kimenet_(kimenet),
        hashek_(hashek),
        n_(c.lepesek_.size()),
        szintek_(n_) {
    // Level 0 holds a batch of left rows, at most 256 and about 65536
    // kept values' worth; level k > 0 the rows made by step k - 1 and not
    // yet joined by step k, at most about 4096 values' worth, and never
    // more than one group of the level above can make with the right
    // operand's rows. A long pipeline's levels are all in memory, on every
    // thread, and the budget counts a few hundred bytes a step and thread:
    // together they hold at most 4096 rows.
    std::size_t csomok = 0, ertekek = 0, csoport = 0, kulcsok = 0;
    for (std::size_t k = 0; k < n_; ++k) {
      szint& s = szintek_[k];
      const std::size_t tarolt =
          k == 0 ? c.gyoker_tarolt_.size() : c.lepesek_[k - 1].tarolt.size();
      if (k == 0) {
        s.kapacitas =
            !c.egyszeru_
                ? std::max<std::size_t>(
                      1, std::min<std::size_t>(256, (1 << 16) / (tarolt + 1)))
                : 0;
      } else {
        const std::size_t sorok = c.lepesek_[k - 1].index.sorok_szama();
        const std::size_t fent = szintek_[k - 1].csoport_max;
        s.kapacitas = std::max<std::size_t>(
            1, std::min(
                   {4096 / (tarolt + 4), (std::size_t{1} << 12) / n_,
                    sorok < (std::size_t{1} << 16) ? fent * sorok : SIZE_MAX}));
      }
      s.csomo_kezd = csomok;
      s.ertek_kezd = ertekek;
      csomok += s.kapacitas;
      ertekek += s.kapacitas * tarolt;
      s.csoport_max = k == 0 ? csomag : std::min(csomag, s.kapacitas);
      s.csoport_kezd = csoport;
      s.kov_csoport = csoport + s.csoport_max;
      csoport += 2 * s.csoport_max;
      kulcsok = std::max(kulcsok, c.lepesek_[k].bal_kulcs.size());
    }
    csomok_.resize(csomok);
    ertekek_.resize(ertekek);
    sor_.resize(csoport);
    hash_.resize(csoport);
    jelolt_.resize(csoport);
    jo_.resize(csoport);
    kulcs_.resize(kulcsok);
    os_.resize(n_);
    // Level 0's group is split at once: of wide rows, fewer, so that its
    // values stay about 65536 (a row of 200,000 fields alone is 3 MB of
    // them); each row's list made to its size once.
    bal_csoport_ = std::max<std::size_t>(
        1, std::min(csomag, (std::size_t{1} << 16) / (c.bal_szeles_ + 1)));
    for (std::size_t i = 0; i < bal_csoport_; ++i) {
      bal_e_[i].reserve(c.bal_szeles_);
      bal_e_[csomag + i].reserve(c.bal_szeles_);
    }
  }

  void futtat(std::size_t tol, std::size_t ig) {
    if (n_ == 0) {
      szuri(tol, ig);
      return;
    }
    if (c_.egyszeru_) {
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
  // The most rows a group takes: their slots, then their likely rows, are
  // fetched together, so that the misses of a group overlap. At SCALE=10,
  // 64 joined pk-fk in 3 % less time than 16, chain3 in 2 %; 128 took 1 %
  // more than 64.
  static constexpr std::size_t csomag = 64;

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
    // or left rows), and where in it the join is; the next group, its
    // `kesz` rows taken and their slots fetched while this one is joined.
    // Each group is at most csoport_max rows, at csoport_kezd or
    // kov_csoport in the group arrays, the two taking turns.
    std::size_t csoport_kezd = 0, csoport_max = 0;
    std::size_t csoport = 0, i = 0;
    std::size_t kov_csoport = 0, kesz = 0;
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
      if (s.aktiv || s.kesz != 0 || van_sora(k)) {
        if (!s.aktiv) kezd(k);
        if (folytat(k)) ++k;  // the next level is full: empty it first
        continue;
      }
      if (k + 1 < n_ && (szintek_[k + 1].kesz != 0 || van_sora(k + 1))) {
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

  // True when level k has rows not yet taken into a group.
  bool van_sora(std::size_t k) const {
    const szint& s = szintek_[k];
    return k == 0 ? bal_kov_ < bal_veg_ : s.kov < s.db;
  }

  // Takes the next group of rows of level k, and fetches the rows that are
  // their likely matches; then takes the group after it, if there are rows
  // for one, and fetches its slots while this group is joined. A group's
  // slots so arrive while the group before it is joined, and the rows they
  // name while the group after it is hashed: fetched just before they are
  // read, either would keep the probe waiting.
  void kezd(std::size_t k) {
    szint& s = szintek_[k];
    if (s.kesz == 0) csoportot_vesz(k);
    std::swap(s.csoport_kezd, s.kov_csoport);
    if (k == 0) std::swap(bal_elso_, bal_kov_elso_);
    s.csoport = s.kesz;
    s.kesz = 0;
    const std::size_t g = s.csoport_kezd;
    c_.lepesek_[k].index.jelolteket_elohoz(&hash_[g], &jo_[g], s.csoport,
                                           &jelolt_[g]);
    if (van_sora(k)) csoportot_vesz(k);
    s.i = 0;
    s.kezdve = false;
    s.aktiv = true;
  }

  // Takes the next rows of level k into its next group (at kov_csoport):
  // their keys are hashed and their slots fetched, so that the cache
  // misses of a group overlap.
  void csoportot_vesz(std::size_t k) {
    szint& s = szintek_[k];
    const lepes& l = c_.lepesek_[k];
    const std::size_t g = s.kov_csoport;
    if (k == 0) {
      s.kesz = std::min(bal_csoport_, bal_veg_ - bal_kov_);
      bal_kov_elso_ = bal_kov_;
      for (std::size_t i = 0; i < s.kesz; ++i) {
        ertek_vektor& e = bal_e_[g + i];
        bal_.ertekek(bal_kov_ + i, &e);
        bal_egesz_[g + i] = bal_.sor(bal_kov_ + i);
        jo_[g + i] =
            (c_.elso_.bal.empty() || megfelel(e.data(), c_.elso_.bal)) &&
            szur(0, nullptr, e.data());
        hash_[g + i] = hashek_ != nullptr
                           ? hashek_[bal_kov_ + i]
                           : l.index.hash(e.data(), l.bal_kulcs);
        if (!c_.egyszeru_) {
          sor_[g + i] = uj_csomo(0, nullptr, c_.gyoker_tarolt_, e.data());
        }
      }
      bal_kov_ += s.kesz;
    } else {
      s.kesz = std::min(s.csoport_max, s.db - s.kov);
      for (std::size_t i = 0; i < s.kesz; ++i) {
        const csomo* n = &csomok_[s.csomo_kezd + s.kov + i];
        sor_[g + i] = n;
        jo_[g + i] = true;
        hash_[g + i] = l.index.hash(kulcsai(l, n), l.bal_kulcs);
      }
      s.kov += s.kesz;
    }
    for (std::size_t i = 0; i < s.kesz; ++i) l.index.elohoz(hash_[g + i]);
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
    const std::size_t g = szintek_[k].csoport_kezd;
    if (k == 0) return bal_e_[g + i].data();
    return kulcsai(c_.lepesek_[k], sor_[g + i]);
  }

  // True when a row of depth d made from the row `szulo` of depth d - 1
  // (none for d = 0), with the values e in its own row, holds every value
  // szurok_[d] asks for.
  bool szur(std::size_t d, const csomo* szulo, const std::string_view* e) {
    for (const szuro& f : c_.szurok_[d]) {
      const std::string_view v =
          static_cast<std::size_t>(f.melyseg) == d
              ? e[f.oszlop]
              : ertekei(os(szulo, static_cast<std::uint32_t>(f.melyseg)))
                    [f.oszlop];
      if (v != f.ertek) return false;
    }
    return true;
  }

  // With no step: the left rows tol..ig - 1 that pass their filters, each
  // with the values of the right operands, which have a row each.
  void szuri(std::size_t tol, std::size_t ig) {
    ertek_vektor& e = bal_e_[0];
    const std::vector<darab_hol>& darabok = c_.darabok_;
    sor_szoveg_.resize(darabok.size());
    for (std::size_t b = tol; b < ig; ++b) {
      bal_.ertekek(b, &e);
      if (!megfelel(e.data(), c_.elso_.bal) || !szur(0, nullptr, e.data())) {
        continue;
      }
      for (std::size_t x = 0; x < darabok.size(); ++x) {
        const darab_hol& d = darabok[x];
        sor_szoveg_[x] =
            d.melyseg < 0 ? c_.allando_[static_cast<std::size_t>(d.elso)]
            : d.elso == 0 && d.utolso == c_.elso_.l - 1
                ? bal_.sor(b)
                : darab(e.data(), d.elso, d.utolso);
      }
      kimenet_(sor_szoveg_, b);
    }
  }

  // Joins level k's group on from where it stopped; true when it stopped
  // again because level k + 1 is full. Made once for each kind of place
  // the index gives (see kulcs_index::szovegben).
  bool folytat(std::size_t k) {
    return c_.lepesek_[k].index.szovegben() ? folytat<true>(k)
                                            : folytat<false>(k);
  }
  template <bool Szoveg>
  [[gnu::flatten]] bool folytat(std::size_t k) {
    szint& s = szintek_[k];
    const lepes& l = c_.lepesek_[k];
    const bool utolso = k + 1 == n_;
    const std::size_t g = s.csoport_kezd;
    for (; s.i < s.csoport; ++s.i, s.kezdve = false) {
      if (!s.kezdve) {
        if (!jo_[g + s.i]) continue;
        s.elso = l.index.template keres<Szoveg>(
            hash_[g + s.i], jelolt_[g + s.i], bal_ertekei(k, s.i), l.bal_kulcs,
            &e2_);
        s.p = s.elso;
        s.kezdve = true;
      }
      while (s.p != kulcs_index::nincs) {
        const std::uint32_t b = s.p;
        s.p = l.index.template kovetkezo<Szoveg>(b);
        if (b != s.elso && !(utolso && l.jobb_egesz)) {
          l.index.template ertekek<Szoveg>(b, &e2_);
        }
        if (!c_.szurok_[k + 1].empty() &&
            !szur(k + 1, sor_[g + s.i], e2_.data())) {
          continue;
        }
        if (utolso) {
          kiad<Szoveg>(k, s.i, b);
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
  template <bool Szoveg>
  void kiad(std::size_t k, std::size_t i, std::uint32_t b) {
    const lepes& l = c_.lepesek_[k];
    if (c_.egyszeru_) {
      const std::size_t g = szintek_[k].csoport_kezd;
      const std::vector<join_terv::darab>& darabok = c_.elso_.darabok;
      sor_szoveg_.resize(darabok.size());
      for (std::size_t x = 0; x < darabok.size(); ++x) {
        const join_terv::darab& d = darabok[x];
        if (d.jobb) {
          sor_szoveg_[x] = d.elso == 0 && d.utolso == l.jobb_mezok - 1
                               ? l.index.template sor<Szoveg>(b)
                               : darab(e2_.data(), d.elso, d.utolso);
        } else {
          sor_szoveg_[x] = d.elso == 0 && d.utolso == c_.elso_.l - 1
                               ? bal_egesz_[g + i]
                               : darab(bal_e_[g + i].data(), d.elso, d.utolso);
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
      if (d.melyseg < 0) {
        sor_szoveg_[x] = c_.allando_[static_cast<std::size_t>(d.elso)];
      } else if (static_cast<std::size_t>(d.melyseg) == n_) {
        sor_szoveg_[x] = d.elso == 0 && d.utolso == l.jobb_mezok - 1
                             ? l.index.template sor<Szoveg>(b)
                             : darab(e2_.data(), d.elso, d.utolso);
      } else {
        sor_szoveg_[x] = darab(ertekei(os_[d.melyseg]), d.elso, d.utolso);
      }
    }
    kimenet_(sor_szoveg_,
             fut_tol_ + static_cast<std::size_t>(
                            os_[0] - &csomok_[szintek_[0].csomo_kezd]));
  }

  const csovezetek& c_;
  const sor_tar& bal_;
  F& kimenet_;
  const std::uint64_t* hashek_;  // the left rows' hashes, when given
  const std::size_t n_;  // steps
  std::vector<szint> szintek_;
  // Every level's rows and kept values, and its group's state, each level
  // a stretch of these: nothing moves while a row refers to it.
  std::vector<csomo> csomok_;
  std::vector<std::string_view> ertekek_;
  std::vector<const csomo*> sor_;
  std::vector<std::uint64_t> hash_;
  std::vector<std::uint32_t> jelolt_;  // each row's likely match, or none
  std::vector<char> jo_;
  std::vector<std::string_view> kulcs_;  // see kulcsai
  // The left rows of level 0's two groups: their values and their text.
  ertek_vektor bal_e_[2 * csomag];
  std::string_view bal_egesz_[2 * csomag];
  std::size_t bal_csoport_ = csomag;  // the left rows split at once
  std::size_t bal_kov_ = 0, bal_veg_ = 0;
  std::size_t fut_tol_ = 0;       // the left row level 0 began with
  std::size_t bal_elso_ = 0;      // the first left row of level 0's group
  std::size_t bal_kov_elso_ = 0;  // and of its next group
  ertek_vektor e2_;               // the right row of the match at hand
  std::vector<const csomo*> os_;  // per depth, a result row's rows
  std::vector<std::string_view> sor_szoveg_;
};

template <class Jobb>
csovezetek::csovezetek(const std::vector<int>& bal_mezok, std::size_t n,
                       Jobb&& jobb, unsigned munkasok, bool futam,
                       const figyelmezteto& figyelmeztet,
                       join_tervezo& tervezo, const hash_titok& titok) {
  using eredet = mezo_lista::eredet;
  const egysorosok egy = egysorosokat_olvas(n, jobb);
  const std::size_t lepesek = lepesek_.size();
  szurok_.resize(lepesek + 1);
  egyszeru_ = n == 1 && lepesek == 1;
  bal_szeles_ = bal_mezok.size();
  std::vector<int> mezok;
  std::vector<eredet> honnan;
  {
    // The planner's list goes before the pieces are made: with many fields
    // it is the larger.
    lanc_tervezo lanc(tervezo, bal_mezok, futam, figyelmeztet,
                      titok.mag());
    lanc.foglal(bal_mezok.size() + egy.mezok);
    // Join k's key: where each value it compares comes from, and the right
    // column it must equal; and the pairs of right columns that must agree.
    std::vector<std::pair<eredet, int>> kulcs;
    std::vector<std::pair<int, int>> jobb_par;
    std::size_t elotte = 0;  // the steps before join k
    for (std::size_t k = 0; k < n; ++k) {
      kulcs.clear();
      jobb_par.clear();
      const operandus o = jobb(k);
      lanc.kovetkezo(o.mezok, &kulcs, &jobb_par);
      if (k == 0) {
        elso_ = lanc.elso();
        jobb_par = elso_.jobb;
        for (const std::pair<int, int>& p : elso_.kulcs) {
          kulcs.emplace_back(eredet{0, p.first}, p.second);
        }
      }
      if (lepes_szama_[k] < 0) {
        egysorost_tervez(elotte, kulcs, jobb_par, egy.sora(k), egy);
      } else {
        lepest_tervez(elotte++, o, kulcs, jobb_par, egy);
      }
    }
    lanc.mezok(&mezok, &honnan);
  }
  if (egyszeru_) {
    lepes& l = lepesek_[0];
    l.jobb_egesz = true;
    for (const join_terv::darab& d : elso_.darabok) {
      if (d.jobb && (d.elso != 0 || d.utolso != l.jobb_mezok - 1)) {
        l.jobb_egesz = false;
      }
    }
  } else {
    if (n == 1) {
      // One join: its plan tells where each column comes from.
      honnan.clear();
      for (int c : elso_.ki) {
        honnan.push_back(c < elso_.l ? eredet{0, c} : eredet{1, c - elso_.l});
      }
    }
    darabokat_tervez(honnan, futam, [&egy](int m, int elso, int utolso) {
      return darab(egy.sora(static_cast<std::size_t>(m - 1)), elso, utolso);
    });
  }
  szamok_ = std::move(mezok);
  indexel(munkasok, titok);
}

template <class Jobb>
csovezetek::egysorosok csovezetek::egysorosokat_olvas(std::size_t n,
                                                      Jobb& jobb) {
  egysorosok egy;
  egy.kezd.assign(n + 1, 0);
  lepes_szama_.assign(n, -1);
  std::size_t lepesek = 0;
  for (std::size_t k = 0; k <= n; ++k) {
    if (egy.ertek.size() >= UINT32_MAX) {
      throw std::length_error("join: too wide");
    }
    egy.kezd[k] = static_cast<std::uint32_t>(egy.ertek.size());
    if (k == n) break;
    const operandus o = jobb(k);
    egy.mezok += o.mezok.size();
    if ((o.sorok != nullptr && o.sorok->size() != 1) ||
        (o.sorok == nullptr && o.szoveg.db > 1)) {
      lepes_szama_[k] = static_cast<int>(lepesek++);
    } else if (o.sorok != nullptr) {
      ertek_vektor e;
      o.sorok->ertekek(0, &e);
      egy.ertek.insert(egy.ertek.end(), e.begin(), e.end());
    } else if (o.mezok.size() == 1 && o.sor.empty()) {
      egy.ertek.push_back(o.sor);
    } else {
      vesszoknel(o.sor, &egy.ertek);
    }
  }
  lepesek_.resize(lepesek);
  return egy;
}

inline void csovezetek::egysorost_tervez(
    std::size_t elotte,
    const std::vector<std::pair<mezo_lista::eredet, int>>& kulcs,
    const std::vector<std::pair<int, int>>& jobb_par,
    const std::string_view* e, const egysorosok& egy) {
  for (const std::pair<int, int>& p : jobb_par) {
    if (e[p.first] != e[p.second]) ures_ = true;
  }
  for (const std::pair<mezo_lista::eredet, int>& kv : kulcs) {
    const int d = melysege(kv.first.melyseg);
    if (d < 0) {
      if (egy.erteke(kv.first) != e[kv.second]) ures_ = true;
    } else {
      szurok_[elotte].push_back(szuro{d, kv.first.oszlop, e[kv.second]});
    }
  }
}

inline void csovezetek::lepest_tervez(
    std::size_t r, const operandus& o,
    const std::vector<std::pair<mezo_lista::eredet, int>>& kulcs,
    const std::vector<std::pair<int, int>>& jobb_par, const egysorosok& egy) {
  lepes& l = lepesek_[r];
  l.jobb = o.sorok;
  l.jobb_szoveg = o.szoveg;
  l.jobb_mezok = static_cast<int>(o.mezok.size());
  l.jobb_szuro.par = jobb_par;
  for (const std::pair<mezo_lista::eredet, int>& kv : kulcs) {
    const mezo_lista::eredet h = kv.first;
    const int d = melysege(h.melyseg);
    if (d < 0) {
      l.jobb_szuro.ertek.emplace_back(kv.second, egy.erteke(h));
      continue;
    }
    const int x = static_cast<int>(l.kulcs.size());
    l.kulcs.emplace_back(x, kv.second);
    l.bal_kulcs.push_back(r == 0 ? h.oszlop : x);
    if (r != 0) l.kulcs_hol.emplace_back(d, h.oszlop);
  }
}

template <class Egy>
void csovezetek::darabokat_tervez(const std::vector<mezo_lista::eredet>& honnan,
                                  bool futam, Egy&& egy_darab) {
  const int m = static_cast<int>(lepesek_.size());  // the last depth
  // The result's pieces, at the depths of the fold's rows.
  darabok_.reserve(honnan.size());
  for (const mezo_lista::eredet& h : honnan) {
    if (futam && !darabok_.empty() && darabok_.back().melyseg == h.melyseg &&
        darabok_.back().utolso + 1 == h.oszlop) {
      ++darabok_.back().utolso;
    } else {
      darabok_.push_back(darab_hol{h.melyseg, h.oszlop, h.oszlop});
    }
  }
  allando_.reserve(allando_.size() + darabok_.size());
  for (darab_hol& d : darabok_) {
    const int md = melysege(d.melyseg);
    if (md < 0) {
      allando_.push_back(egy_darab(d.melyseg, d.elso, d.utolso));
      d = darab_hol{-1, static_cast<int>(allando_.size() - 1), 0};
    } else {
      d.melyseg = md;
    }
  }
  // The values each depth's rows keep, but the last's: the later steps'
  // keys, the values the filters read from rows above them, and the
  // pieces' ends.
  std::vector<std::vector<int>> tarolt(static_cast<std::size_t>(m));
  for (std::size_t r = 1; r < lepesek_.size(); ++r) {
    for (const std::pair<int, int>& h : lepesek_[r].kulcs_hol) {
      tarolt[h.first].push_back(h.second);
    }
  }
  for (std::size_t d = 1; d < szurok_.size(); ++d) {
    for (const szuro& f : szurok_[d]) {
      if (static_cast<std::size_t>(f.melyseg) < d) {
        tarolt[f.melyseg].push_back(f.oszlop);
      }
    }
  }
  for (const darab_hol& d : darabok_) {
    if (d.melyseg < 0 || d.melyseg == m) continue;
    tarolt[d.melyseg].push_back(d.elso);
    tarolt[d.melyseg].push_back(d.utolso);
  }
  for (std::vector<int>& t : tarolt) {
    std::sort(t.begin(), t.end());
    t.erase(std::unique(t.begin(), t.end()), t.end());
  }
  auto hely = [&](int d, int oszlop) {
    const std::vector<int>& t = tarolt[d];
    return static_cast<int>(std::lower_bound(t.begin(), t.end(), oszlop) -
                            t.begin());
  };
  for (std::size_t r = 1; r < lepesek_.size(); ++r) {
    for (std::pair<int, int>& h : lepesek_[r].kulcs_hol) {
      h.second = hely(h.first, h.second);
    }
  }
  for (std::size_t d = 1; d < szurok_.size(); ++d) {
    for (szuro& f : szurok_[d]) {
      if (static_cast<std::size_t>(f.melyseg) < d) {
        f.oszlop = hely(f.melyseg, f.oszlop);
      }
    }
  }
  if (m > 0) {
    lepes& utolso = lepesek_.back();
    utolso.jobb_egesz = szurok_.back().empty();
    for (const darab_hol& d : darabok_) {
      if (d.melyseg == m &&
          (d.elso != 0 || d.utolso != utolso.jobb_mezok - 1)) {
        utolso.jobb_egesz = false;
      }
    }
  }
  for (darab_hol& d : darabok_) {
    if (d.melyseg < 0 || d.melyseg == m) continue;
    d.elso = hely(d.melyseg, d.elso);
    d.utolso = hely(d.melyseg, d.utolso);
  }
  if (m == 0) return;
  gyoker_tarolt_ = std::move(tarolt[0]);
  for (std::size_t k = 0; k + 1 < lepesek_.size(); ++k) {
    lepesek_[k].tarolt = std::move(tarolt[k + 1]);
  }
}

inline csovezetek::csovezetek(const csovezetek& minta,
                              const std::vector<const sor_tar*>& sorok,
                              unsigned munkasok, const hash_titok& titok)
    : elso_(minta.elso_),
      szamok_(minta.szamok_),
      lepes_szama_(minta.lepes_szama_),
      szurok_(minta.szurok_),
      allando_(minta.allando_),
      ures_(minta.ures_),
      egyszeru_(minta.egyszeru_),
      gyoker_tarolt_(minta.gyoker_tarolt_),
      darabok_(minta.darabok_) {
  lepesek_.reserve(minta.lepesek_.size());
  for (std::size_t k = 0; k < minta.lepesek_.size(); ++k) {
    const lepes& m = minta.lepesek_[k];
    lepesek_.emplace_back();
    lepes& l = lepesek_.back();
    l.kulcs = m.kulcs;
    l.jobb_szuro = m.jobb_szuro;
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
  if (ures_) return;
  // Each index on its own thread when there are several, else all threads
  // on the one.
  const std::size_t n = lepesek_.size();
  const unsigned egyenkent = n > 1 ? 1 : std::max(1u, munkasok);
  parhuzamosan(n > 1 ? munkasok : 1, n, [&](std::size_t k) {
    lepes& l = lepesek_[k];
    std::vector<int> jobb_kulcs;
    for (const std::pair<int, int>& p : l.kulcs) jobb_kulcs.push_back(p.second);
    if (l.jobb != nullptr) {
      l.index.epit(*l.jobb, jobb_kulcs, l.jobb_szuro, egyenkent, titok);
    } else {
      l.index.epit(l.jobb_szoveg, jobb_kulcs, l.jobb_szuro, egyenkent, titok);
    }
  });
}

template <class F>
void csovezetek::futtat(const sor_tar& bal, std::size_t tol, std::size_t ig,
                        F&& kimenet, const std::uint64_t* hashek) const {
  if (ures_ || lepes_szama_.empty()) return;
  menet<std::remove_reference_t<F>> m(*this, bal, kimenet, hashek);
  m.futtat(tol, ig);
}

// Runs the pipeline `c` over the left rows that kovetkezo(&b) reads into
// the sor_tar b a block at a time (false when none are left), and calls
// feldolgoz(a) on the caller's thread with the result rows as text, in
// order, an adag `a` at a time (with the row ends when `vegek`). Two
// blocks are held at a time: when kovetkezo is called, the rows of the
// block before the one before are no longer read. With more than one
// thread, each block's rows are cut into stretches that the threads take
// in turn, each writing its rows into adags of its own, which the caller
// takes in order (see sorrendi_atadas); the next block is read by the
// first thread to come free once the block before the one being joined is
// done, so that no thread waits at the end of a block.
template <class Kovetkezo, class Feldolgoz>
void blokkonkent(const csovezetek& c, Kovetkezo&& kovetkezo,
                 const futas_modja& mod, bool vegek, Feldolgoz&& feldolgoz) {
  const std::size_t adag_meret = std::max<std::size_t>(1, mod.adag);
  const unsigned munkasok = std::max(1u, mod.munkasok);
  auto egyedul = [&]() {
    adag a;
    sor_tar bal;
    while (kovetkezo(&bal)) {
      c.futtat(bal, 0, bal.size(),
               [&](const std::vector<std::string_view>& v, std::size_t) {
                 sorba(v.data(), v.size(), &a.szoveg);
                 if (vegek) a.vegek.push_back(a.szoveg.size());
                 if (a.szoveg.size() >= adag_meret) {
                   feldolgoz(a);
                   a.clear();
                 }
               });
    }
    feldolgoz(a);
  };
  if (munkasok == 1) {
    egyedul();
    return;
  }

  sor_tar blokkok[2];  // group g's rows are in blokkok[g % 2]
  std::size_t olvasott = 0;
  sorrendi_atadas atadas(munkasok, adag_meret, mod.szakasz, 2);
  const bool futott = sorrendben_futtat(
      atadas, munkasok,
      [&]() -> std::size_t {
        sor_tar& b = blokkok[olvasott % 2];
        while (kovetkezo(&b)) {
          if (b.size() == 0) continue;
          ++olvasott;
          return b.size();
        }
        return 0;
      },
      [&](unsigned, std::size_t s, std::size_t g, std::size_t tol,
          std::size_t ig, adag* a, std::size_t* bajt) {
        bool tovabb = true;
        adag_iro iro(a);
        c.futtat(blokkok[g % 2], tol, ig,
                 [&](const std::vector<std::string_view>& v, std::size_t) {
                   if (!tovabb) return;
                   *bajt += iro.sor(v.data(), v.size());
                   if (vegek) a->vegek.push_back(iro.meret());
                   if (iro.meret() >= adag_meret) {
                     iro.ont();
                     tovabb = atadas.atad(s, a, 0, 0);
                   }
                 });
        iro.ont();
        return tovabb;
      },
      feldolgoz);
  if (!futott) egyedul();  // no thread: the caller does it alone
}

#endif  // NATJOIN_CSOVEZETEK_H_
