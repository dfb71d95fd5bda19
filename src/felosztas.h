// The partitioned join: a join whose right operand does not fit its share
// of the budget is a grace hash join. Both operands are partitioned by key
// hash into temporary stores, joined part by part (a part too large for
// the budget, or a product without keys, a chunk at a time), and the
// parts' rows are put back into the fold's order: each left row's part is
// noted as the left operand is partitioned, and the left rows are then
// taken in turn, each with its rows from its part.

#ifndef NATJOIN_FELOSZTAS_H_
#define NATJOIN_FELOSZTAS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atadas.h"
#include "atmeneti.h"
#include "bemenet.h"
#include "csovezetek.h"
#include "korlat.h"
#include "kulcs_hash.h"
#include "parhuzamos.h"
#include "sor_olvaso.h"
#include "sor_tar.h"

namespace felosztas {

// The memory counted for a row kept in a chunk beside its text: its offset
// and its share of the index.
constexpr std::size_t kSorKoltseg = 40;
// The size a part of a partitioned join aims at, at most. Each part costs
// its stores, their buffers and a reader of each where the rows are put
// back in order, and the operands are parted through a writer for each:
// under 256 MiB, pk-fk 10M took 2.17 s in 256 parts of 4 MiB, 1.85 s in
// 64 of 16 MiB and 1.76 s in 32 of 32 MiB, though no cache holds those;
// pk-fk 30M took 3.21 s in 64 parts of 32 MiB and 2.99 s in 32 of 64 MiB,
// its parting 1.7 CPU-s instead of 2.0-2.25.
constexpr std::size_t kReszMeret = std::size_t{64} << 20;
// The most bytes of left rows a part's probe takes at a time.
constexpr std::size_t kBlokkMeret = std::size_t{1} << 20;

// Small numbers written to a store and read back in order, through a
// buffer: the part of each left row.
class szam_tar {
 public:
  // No part: the row joins with nothing.
  static constexpr std::uint16_t nincs = UINT16_MAX;

  explicit szam_tar(atmeneti* t) : t_(t) {}
  void ir(std::uint16_t n) {
    buf_.push_back(n);
    if (buf_.size() == kMeret) urit();
  }
  void urit() {
    t_->ir(reinterpret_cast<const char*>(buf_.data()),
           buf_.size() * sizeof buf_[0]);
    buf_.clear();
  }
  // Reads on from the i-th number, after urit().
  void ugrik(std::uint64_t i) {
    hol_ = i * sizeof(std::uint16_t);
    buf_.clear();
    pos_ = 0;
  }
  // The next number, after urit(); the writes and reads do not mix.
  std::uint16_t olvas() {
    if (pos_ == buf_.size()) {
      buf_.resize(kMeret);
      const std::size_t n = t_->olvas(
          hol_, reinterpret_cast<char*>(buf_.data()), kMeret * sizeof buf_[0]);
      hol_ += n;
      buf_.resize(n / sizeof buf_[0]);
      pos_ = 0;
      if (buf_.empty()) return nincs;
    }
    return buf_[pos_++];
  }

 private:
  static constexpr std::size_t kMeret = 32768;
  atmeneti* t_;
  std::vector<std::uint16_t> buf_;
  std::size_t pos_ = 0;
  std::uint64_t hol_ = 0;
};

// Appends the bytes of the store `innen` to `ide`.
inline void hozzafuz(atmeneti* ide, atmeneti* innen) {
  std::vector<char> buf(std::size_t{1} << 16);
  std::uint64_t hol = 0;
  for (std::size_t n; (n = innen->olvas(hol, buf.data(), buf.size())) > 0;
       hol += n) {
    ide->ir(buf.data(), n);
  }
}

// Joins the rows of `bal`, which have `bal_mezok` fields (each after its
// key's hash when `hashelt`, see feloszt), with the rows
// of `jobb`, which have `jobb_mezok`, by the plan of `minta` (one join),
// a chunk of `jobb` at a time: each chunk holds rows of `jobb` up to
// `hely` bytes and is indexed, and the rows of `bal` go through its probe
// a block at a time. kimenet() gives where the rows of the next chunk go,
// a function called as f(szam, v) with the number of the left row and
// the result row's values, to be joined by commas. `titok` keys the hash
// of the keys. Returns the number of left rows.
template <class Kimenet>
std::uint64_t darabonkent(sor_forras& bal, std::size_t bal_mezok,
                          bool hashelt, sor_forras& jobb,
                          std::size_t jobb_mezok,
                          const csovezetek& minta, std::size_t hely,
                          const hash_titok& titok, Kimenet&& kimenet) {
  std::uint64_t szam = 0, bal_db = 0;
  std::string_view s;
  blokk_olvaso blokkok(&bal, bal_mezok,
                       std::clamp<std::size_t>(hely / 8, 1, kBlokkMeret));
  sor_tar blokk;
  std::vector<std::uint64_t> szamok, hashek;
  bool van = jobb.kovetkezo(&szam, &s);
  while (van) {
    sor_tar tar;
    std::size_t bajt = 0;
    for (; van && (tar.size() == 0 || bajt < hely);
         van = jobb.kovetkezo(&szam, &s)) {
      sort_tarba(s, nullptr, jobb_mezok, &tar);
      bajt += s.size() + 1 + kSorKoltseg;
    }
    const csovezetek c(minta, {&tar}, 1, titok);
    auto ki = kimenet();
    blokkok.elejere();
    bal_db = 0;
    while (blokkok.kovetkezo(&blokk, &szamok, hashelt ? &hashek : nullptr)) {
      bal_db += blokk.size();
      c.futtat(
          blokk, 0, blokk.size(),
          [&](const std::vector<std::string_view>& v, std::size_t b) {
            ki(szamok[b], v);
          },
          hashelt ? hashek.data() : nullptr);
    }
  }
  return bal_db;
}

// A store of a partitioned join's result rows, numbered by their left
// row: where each of its buffers begins, and, with `lepes`, its first row
// past each multiple of lepes (see rekord_iro::jeleket_ir), and its bytes.
struct eredmeny_tar {
  std::unique_ptr<atmeneti> tar;
  std::vector<rekord_jel> jelek;
  std::uint64_t lepes = 0;
  std::uint64_t bajt = 0;
};

// The stores of a partitioned join's result rows: per part, a store for
// each chunk of it. A deque: a store's writer keeps where its jelek are.
using eredmeny_tarak = std::vector<std::deque<eredmeny_tar>>;

// How many parts the join of `t` with the right operand `jobb` is cut
// into: parts of about kReszMeret, within half of `hely` and the share of
// it each of `munkasok` threads joins a part in; at most 1024 of them. A
// product without keys is one part.
inline std::size_t reszek_szama(const join_terv& t, const vazlat_relacio& jobb,
                                std::size_t hely, unsigned munkasok) {
  const std::uint64_t igeny = jobb.hossz() + jobb.sorok * kSorKoltseg;
  std::size_t reszek = 1;
  if (!t.kulcs.empty()) {
    const std::uint64_t resz_cel =
        std::min<std::uint64_t>(hely / std::max(2u, munkasok), kReszMeret);
    while (reszek < 1024 && igeny / reszek > resz_cel) reszek *= 2;
  }
  return reszek;
}

// Writes the rows of f (a sor_forras or a darab_forras) into `reszek` (a
// power of two) new stores of k, each row whose columns agree by `szuro`
// into the part the hash of its columns `kulcs` picks, through buffers
// sized for `irok` open at once; returns the stores. With `sorok`, writes there
// each row's part (szam_tar::nincs for a row that joins with nothing), counts
// the rows in *db, and writes each row with its hash before it, which is the
// hash its probe needs (see blokk_olvaso): a row is hashed once. A row is
// split only as far as its last column read.
template <class Forras>
std::vector<std::unique_ptr<atmeneti>> feloszt(
    Forras& f, const std::vector<int>& kulcs,
    const std::vector<std::pair<int, int>>& szuro, std::size_t reszek,
    std::size_t irok, const korlat& k, kornyezet& kor, szam_tar* sorok,
    std::uint64_t* db) {
  int bitek = 0;
  while ((std::size_t{1} << bitek) < reszek) ++bitek;
  const std::size_t puffer = puffer_meret(k.keret, irok);
  std::vector<std::unique_ptr<atmeneti>> tarak;
  std::vector<std::unique_ptr<rekord_iro>> w;
  for (std::size_t r = 0; r < reszek; ++r) {
    tarak.push_back(kor.uj_tar());
    w.push_back(std::make_unique<rekord_iro>(tarak.back().get(), puffer));
  }
  std::size_t oszlopok = 0;  // the columns read
  for (int c : kulcs) oszlopok = std::max(oszlopok, std::size_t(c) + 1);
  for (const auto& p : szuro) {
    oszlopok = std::max({oszlopok, std::size_t(p.first) + 1,
                         std::size_t(p.second) + 1});
  }
  ertek_vektor e;
  std::uint64_t szam = 0;
  std::string_view sor;
  while (f.kovetkezo(&szam, &sor)) {
    e.clear();
    if (oszlopok > 0) elso_ertekek(sor, oszlopok, &e);
    std::uint16_t r = szam_tar::nincs;
    if (megfelel(e.data(), szuro)) {
      const std::uint64_t h = kulcs_hash(e.data(), kulcs, k.titok);
      r = static_cast<std::uint16_t>((h * 0x9e3779b97f4a7c15ULL) >>
                                     (64 - bitek));
      if (sorok != nullptr) {
        w[r]->ir(szam, h, sor);
      } else {
        w[r]->ir(szam, sor);
      }
    }
    if (sorok != nullptr) {
      sorok->ir(r);
      ++*db;
    }
  }
  for (auto& x : w) x->urit();
  if (sorok != nullptr) sorok->urit();
  return tarak;
}

// The lines of a left operand's text, parted on two threads at once: the
// first reads them from the start, a stretch at a time, and the second, once
// it comes free, takes those that begin in the second half of what the
// first has not taken yet. Each half's rows are numbered from 0.
class felezo {
 public:
  // The lines of [kezd, veg), which ends at a line's end.
  felezo(const char* kezd, const char* veg)
      : kezd_(kezd), veg_(veg), vag_(veg), hol_(kezd) {}
  felezo(const felezo&) = delete;
  felezo& operator=(const felezo&) = delete;

  // The bytes the first half takes at a time; the second is cut off only
  // while twice this is left.
  static constexpr std::size_t kSzakasz = std::size_t{1} << 20;

  // The first half's next stretch, its lines read from p on: the lines
  // that begin before the place returned, or nullptr when none is left.
  const char* elso_szakasz(const char* p) {
    std::lock_guard<std::mutex> zar(zar_);
    const char* tol = std::max(p, hol_);
    if (tol >= vag_) return nullptr;
    hol_ = tol + std::min<std::size_t>(kSzakasz,
                                       static_cast<std::size_t>(vag_ - tol));
    return hol_;
  }
  // Cuts off the second half; false when it was cut or too little is left.
  // Sets *kezd to where its first line begins, *veg to its end.
  bool masodik(const char** kezd, const char** veg) {
    const char* c = nullptr;
    {
      std::lock_guard<std::mutex> zar(zar_);
      if (vag_ != veg_ ||
          static_cast<std::size_t>(vag_ - hol_) < 2 * kSzakasz) {
        return false;
      }
      c = hol_ + (vag_ - hol_) / 2;
      vag_ = c;
    }
    // Its lines are those that begin at c or after.
    const char* lf = static_cast<const char*>(
        std::memchr(c - 1, '\n', static_cast<std::size_t>(veg_ - c + 1)));
    *kezd = lf != nullptr ? lf + 1 : veg_;
    *veg = veg_;
    return true;
  }

  // The text's start and end.
  const char* kezd() const { return kezd_; }
  const char* veg() const { return veg_; }

 private:
  const char* const kezd_;
  const char* const veg_;
  std::mutex zar_;
  const char* vag_;  // the first half's lines begin before this
  const char* hol_;  // ... and it has taken those before this
};

// The rows of a half of felezo, numbered from 0, for feloszt; with `kor`,
// what was read is let go of a stretch at a time (see kornyezet::elenged).
class darab_forras {
 public:
  // The first half of f.
  darab_forras(felezo* f, kornyezet* kor)
      : f_(f),
        p_(f->kezd()),
        ig_(p_),
        veg_(f->veg()),
        elengedve_(p_),
        kor_(kor) {}
  // The lines of [kezd, veg), the second half.
  darab_forras(const char* kezd, const char* veg, kornyezet* kor)
      : p_(kezd), ig_(veg), veg_(veg), elengedve_(kezd), kor_(kor) {}

  bool kovetkezo(std::uint64_t* szam, std::string_view* sor) {
    if (p_ >= ig_ && !tovabb()) return false;
    p_ = sort_olvas(p_, veg_, sor);
    *szam = szam_++;
    if (static_cast<std::size_t>(p_ - elengedve_) >= kElengedes) engedj();
    return true;
  }

 private:
  bool tovabb() {
    const char* ig = f_ != nullptr ? f_->elso_szakasz(p_) : nullptr;
    if (ig == nullptr) {
      engedj();
      return false;
    }
    ig_ = ig;
    return true;
  }
  void engedj() {
    if (kor_ != nullptr && p_ > elengedve_) {
      kor_->elenged(elengedve_, static_cast<std::size_t>(p_ - elengedve_));
    }
    elengedve_ = p_;
  }

  felezo* f_ = nullptr;  // the first half's, which hands out its stretches
  const char* p_;        // the next line
  const char* ig_;       // the lines that begin before this are taken
  const char* veg_;      // the text's end
  const char* elengedve_;
  kornyezet* kor_;
  std::uint64_t szam_ = 0;
};

// Joins a part: the rows of `bal`, with `bal_mezok` fields (after their
// hashes when `hashelt`), with those of
// `jobb`, with `jobb_mezok`, by the plan of `minta`, a chunk of `hely`
// bytes of `jobb` at a time (see darabonkent), each chunk's rows into a
// new store of k appended to *eredmeny, its places noted every `lepes`
// left rows. Returns the number of left rows.
inline std::uint64_t reszt_illeszt(sor_forras& bal, std::size_t bal_mezok,
                                   bool hashelt, sor_forras& jobb,
                                   std::size_t jobb_mezok,
                                   const csovezetek& minta, std::size_t hely,
                                   const korlat& k, kornyezet& kor,
                                   std::uint64_t lepes,
                                   std::deque<eredmeny_tar>* eredmeny) {
  std::unique_ptr<rekord_iro> w;
  auto lezar = [&]() {
    if (!w) return;
    w->urit();
    eredmeny->back().bajt = w->bajt();
  };
  const std::uint64_t n = darabonkent(
      bal, bal_mezok, hashelt, jobb, jobb_mezok, minta, hely, k.titok, [&]() {
        lezar();
        eredmeny->push_back(eredmeny_tar{kor.uj_tar(), {}, lepes, 0});
        w = std::make_unique<rekord_iro>(eredmeny->back().tar.get(),
                                         puffer_meret(k.keret, 4));
        w->jeleket_ir(&eredmeny->back().jelek, lepes);
        rekord_iro* iro = w.get();
        return [iro](std::uint64_t szam,
                     const std::vector<std::string_view>& v) {
          iro->ir(szam, v.data(), v.size());
        };
      });
  lezar();
  return n;
}

// A thread's reader of a result store and the record it is at; on a cache
// line of its own, as every thread has one of each store.
struct alignas(64) eredmeny_fej {
  std::unique_ptr<rekord_olvaso> olvaso;
  bool van = false;
  std::uint64_t szam = 0;
  std::string_view sor;
};

// Writes into *a the rows of `eredmeny` of the left rows tol..ig - 1, in
// the fold's order (see sorrendbe), through `fejek`, a reader of each store
// of it, and `sorok` (when parted), each left row's part; calls atad(a)
// whenever *a is full, and returns false when that did. Counts the bytes
// written in *bajt. Each store is read from the last place noted before
// the stretch's first row, and, when ig is a multiple of its places' step,
// up to the last noted before ig, where its first row past the stretch
// begins.
template <class Atad>
bool szakaszt_sorrendbe(const eredmeny_tarak& eredmeny,
                        std::vector<std::vector<eredmeny_fej>>* fejek,
                        szam_tar* sorok, std::uint64_t tol, std::uint64_t ig,
                        bool vegek, std::size_t adag_meret, adag* a,
                        std::size_t* bajt, Atad&& atad) {
  for (std::size_t r = 0; r < eredmeny.size(); ++r) {
    for (std::size_t c = 0; c < eredmeny[r].size(); ++c) {
      const std::vector<rekord_jel>& jelek = eredmeny[r][c].jelek;
      eredmeny_fej& f = (*fejek)[r][c];
      f.van = false;
      if (jelek.empty()) continue;
      // Every record before the place has a number below tol.
      const auto it = std::partition_point(
          jelek.begin() + 1, jelek.end(),
          [tol](const rekord_jel& j) { return j.elozo < tol; });
      std::uint64_t veg = UINT64_MAX;
      const std::uint64_t lepes = eredmeny[r][c].lepes;
      if (lepes != 0 && ig % lepes == 0) {
        const auto v = std::partition_point(
            it, jelek.end(),
            [ig](const rekord_jel& j) { return j.elozo < ig; });
        if (v != jelek.end()) veg = (v - 1)->hol;
      }
      f.olvaso->ugrik(*(it - 1), veg);
      do {
        f.van = f.olvaso->kovetkezo(&f.szam, &f.sor);
      } while (f.van && f.szam < tol);
    }
  }
  if (sorok != nullptr) sorok->ugrik(tol);
  for (std::uint64_t i = tol; i < ig; ++i) {
    const std::size_t r = sorok != nullptr ? sorok->olvas() : 0;
    if (r == szam_tar::nincs) continue;
    for (eredmeny_fej& f : (*fejek)[r]) {
      for (; f.van && f.szam == i;
           f.van = f.olvaso->kovetkezo(&f.szam, &f.sor)) {
        char* p = a->szoveg.bovit(f.sor.size() + 1);
        masol(p, f.sor.data(), f.sor.size());
        p[f.sor.size()] = '\n';
        if (vegek) a->vegek.push_back(a->szoveg.size());
        *bajt += f.sor.size() + 1;
        if (a->szoveg.size() >= adag_meret && !atad(a)) return false;
      }
    }
  }
  return true;
}

// Calls feldolgoz(a) on the caller's thread with the rows of `eredmeny`
// in the fold's order, an adag a at a time (with the row ends when
// `vegek`): for each of the `bal_db` left rows, from its part (as
// `sorrend` tells, or the only one without it), the rows of each of the
// part's chunks in turn, which is the order of the right rows. On
// k.munkasok threads, the left rows are cut into stretches handed over in
// order, as a pipeline's are (see sorrendben_futtat); each thread reads
// every store from the place its stretch begins.
template <class Feldolgoz>
void sorrendbe(const eredmeny_tarak& eredmeny, atmeneti* sorrend,
               std::uint64_t bal_db, const korlat& k, bool vegek,
               Feldolgoz&& feldolgoz) {
  const unsigned munkasok = std::max(1u, k.munkasok);
  const std::size_t adag_meret = std::max<std::size_t>(1, k.adag);
  std::size_t db = 0;
  for (const auto& e : eredmeny) db += e.size();
  const std::size_t puffer = puffer_meret(k.keret, db * munkasok);
  // A thread's readers: one for each store.
  auto fejek = [&]() {
    std::vector<std::vector<eredmeny_fej>> f(eredmeny.size());
    for (std::size_t r = 0; r < eredmeny.size(); ++r) {
      for (const eredmeny_tar& t : eredmeny[r]) {
        eredmeny_fej x;
        x.olvaso = std::make_unique<rekord_olvaso>(t.tar.get(), puffer);
        f[r].push_back(std::move(x));
      }
    }
    return f;
  };
  auto egyedul = [&]() {
    std::vector<std::vector<eredmeny_fej>> f = fejek();
    std::unique_ptr<szam_tar> sorok;
    if (sorrend != nullptr) sorok = std::make_unique<szam_tar>(sorrend);
    adag a;
    std::size_t bajt = 0;
    szakaszt_sorrendbe(eredmeny, &f, sorok.get(), 0, bal_db, vegek, adag_meret,
                       &a, &bajt, [&](adag* x) {
                         feldolgoz(*x);
                         x->clear();
                         return true;
                       });
    feldolgoz(a);
  };
  // Each thread keeps an adag, its readers and its stack, and two adags a
  // thread may wait: within a small budget one thread does it all, as the
  // stores and the readers have their shares of it already.
  const std::size_t szalankent =
      3 * adag_meret + (std::size_t{1} << 20) + db * puffer;
  if (munkasok == 1 || bal_db <= 1 || munkasok * szalankent > k.keret / 4) {
    egyedul();
    return;
  }
  // A few stretches a thread, each reading every store from its place; or,
  // where the stores' places are noted every lepes left rows, stretches of
  // about an adag, each read from where its rows begin to where they end.
  std::size_t szakasz =
      static_cast<std::size_t>((bal_db + 4 * munkasok - 1) / (4 * munkasok));
  std::uint64_t lepes = 0, bajt = 0;
  for (const auto& e : eredmeny) {
    for (const eredmeny_tar& t : e) {
      lepes = std::max(lepes, t.lepes);
      bajt += t.bajt;
    }
  }
  if (lepes != 0) {
    const double sorok = static_cast<double>(bal_db) *
                         static_cast<double>(adag_meret) /
                         static_cast<double>(std::max<std::uint64_t>(bajt, 1));
    const std::uint64_t n =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(sorok), bal_db);
    szakasz =
        static_cast<std::size_t>(std::max<std::uint64_t>(n / lepes, 1) * lepes);
  }
  sorrendi_atadas atadas(static_cast<std::size_t>(bal_db), munkasok, adag_meret,
                         szakasz);
  // Each thread's readers, made when it takes its first stretch.
  std::vector<std::vector<std::vector<eredmeny_fej>>> sajat(munkasok);
  std::vector<std::unique_ptr<szam_tar>> sajat_sorok(munkasok);
  const bool futott = sorrendben_futtat(
      atadas, munkasok, [] { return std::size_t{0}; },
      [&](unsigned w, std::size_t s, std::size_t, std::size_t tol,
          std::size_t ig, adag* a, std::size_t* bajt) {
        if (sajat[w].empty()) {
          sajat[w] = fejek();
          if (sorrend != nullptr) {
            sajat_sorok[w] = std::make_unique<szam_tar>(sorrend);
          }
        }
        return szakaszt_sorrendbe(
            eredmeny, &sajat[w], sajat_sorok[w].get(), tol, ig, vegek,
            adag_meret, a, bajt,
            [&](adag* x) { return atadas.atad(s, x, 0, 0); });
      },
      feldolgoz);
  if (!futott) egyedul();
}

}  // namespace felosztas

// Joins the rows of `bal` (the left operand, its rows numbered in order,
// each with `bal_mezok` fields) with the rows of the relation `jobb`, read
// from `jobb_sorai`, by the plan of
// `minta` (a pipeline of one join), within k.keret bytes, and calls
// feldolgoz(a) with the result rows in the fold's order, an adag at a time
// (with the row ends when `vegek`): by left row, then by right row. Both are
// partitioned by key hash into temporary stores (the left operand's text,
// when `bal` reads it in place, in two halves on two threads, see felezo),
// joined part by part (on k.munkasok threads) and chunk by chunk, and the
// results taken back in left row order. `elotte` is called once, before
// `jobb` is first read and on the thread that reads it, while the left
// rows are being parted: what the caller waits for there costs no time, as
// that thread then parts the second half of the left rows still to part.
template <class Feldolgoz>
void felosztott_join(sor_forras& bal, std::size_t bal_mezok,
                     sor_forras& jobb_sorai, const vazlat_relacio& jobb,
                     const csovezetek& minta, const korlat& k, kornyezet& kor,
                     bool vegek, Feldolgoz&& feldolgoz,
                     const std::function<void()>& elotte) {
  const join_terv& t = minta.elso_terv();
  const unsigned munkasok = std::max(1u, k.munkasok);
  const std::size_t hely = std::max<std::size_t>(k.keret / 2, 1);
  const std::size_t reszek = felosztas::reszek_szama(t, jobb, hely, munkasok);
  felosztas::eredmeny_tarak eredmeny(reszek);
  std::uint64_t bal_db = 0;
  std::unique_ptr<atmeneti> sorrend;  // each left row's part, when parted
  if (reszek == 1) {
    elotte();
    bal_db = felosztas::reszt_illeszt(bal, bal_mezok, false, jobb_sorai,
                                      jobb.mezok.size(), minta, hely, k, kor, 0,
                                      &eredmeny[0]);
  } else {
    // Both operands into parts by the hash of their key, at once when
    // there are threads for it, the left one's text in two halves once a
    // thread comes free for the second (see felezo); then the parts on
    // every thread, each with chunks of its share.
    std::vector<std::unique_ptr<atmeneti>> jobb_r;
    const std::string_view szoveg =
        munkasok > 1 ? bal.helyben() : std::string_view();
    std::unique_ptr<felosztas::felezo> felezo;
    if (!szoveg.empty()) {
      felezo = std::make_unique<felosztas::felezo>(
          szoveg.data(), szoveg.data() + szoveg.size());
    }
    kornyezet* elenged = bal.elengedi() ? &kor : nullptr;
    // The writers' buffers: a set of them for each operand or half parted
    // at once.
    const std::size_t irok = (felezo && munkasok > 2 ? 3 : 2) * reszek;
    // Each half's stores by part, each of its rows' part and their count.
    struct fel {
      std::vector<std::unique_ptr<atmeneti>> reszek;
      std::unique_ptr<atmeneti> sorok = nullptr;
      std::uint64_t db = 0;
    } felek[2];
    auto bal_feloszt = [&](auto& forras, fel* f) {
      f->sorok = kor.uj_tar();
      felosztas::szam_tar sorok(f->sorok.get());
      f->reszek = felosztas::feloszt(forras, t.kulcs_oszlopok(false), t.bal,
                                     reszek, irok, k, kor, &sorok, &f->db);
    };
    // The second half: on three threads or more cut off at once, else by
    // the right operand's thread once that is parted.
    const char *tol = nullptr, *ig = nullptr;
    const bool elore = felezo && munkasok > 2 && felezo->masodik(&tol, &ig);
    auto masodikat = [&]() {
      felosztas::darab_forras d(tol, ig, elenged);
      bal_feloszt(d, &felek[1]);
    };
    bal.elejere();
    parhuzamosan(munkasok, elore ? 3 : 2, [&](std::size_t i) {
      if (i == 0) {
        elotte();
        jobb_r = felosztas::feloszt(jobb_sorai, t.kulcs_oszlopok(true), t.jobb,
                                    reszek, irok, k, kor, nullptr, nullptr);
        if (felezo && !elore && felezo->masodik(&tol, &ig)) masodikat();
      } else if (i == 1 && felezo) {
        felosztas::darab_forras d(felezo.get(), elenged);
        bal_feloszt(d, &felek[0]);
      } else if (i == 1) {
        bal_feloszt(bal, &felek[0]);
      } else {
        masodikat();
      }
    });
    // The second half's rows' parts after the first's.
    sorrend = std::move(felek[0].sorok);
    bal_db = felek[0].db + felek[1].db;
    if (felek[1].sorok)
      felosztas::hozzafuz(sorrend.get(), felek[1].sorok.get());
    const std::size_t puffer = puffer_meret(k.keret, 2 * reszek);
    // Each result store's places, noted every lepes left rows, at most
    // `jelek` a store in a 64th of the budget, let the rows be put back in
    // order on every thread, a short stretch at a time.
    const std::uint64_t jelek = std::clamp<std::uint64_t>(
        k.keret / 64 / sizeof(rekord_jel) / reszek, 16, 4096);
    const std::uint64_t lepes =
        std::max<std::uint64_t>(1, (bal_db + jelek - 1) / jelek);
    parhuzamosan(munkasok, reszek, [&](std::size_t r) {
      std::vector<sor_forras::tar_resz> b_tarak{{felek[0].reszek[r].get(), 0}};
      if (!felek[1].reszek.empty()) {
        b_tarak.push_back({felek[1].reszek[r].get(), felek[0].db});
      }
      sor_forras b(std::move(b_tarak), puffer);
      sor_forras j(jobb_r[r].get(), puffer);
      felosztas::reszt_illeszt(b, bal_mezok, true, j, jobb.mezok.size(), minta,
                               hely / munkasok, k, kor, lepes, &eredmeny[r]);
      for (fel& f : felek) {
        if (!f.reszek.empty()) f.reszek[r].reset();
      }
      jobb_r[r].reset();
    });
  }
  felosztas::sorrendbe(eredmeny, sorrend.get(), bal_db, k, vegek, feldolgoz);
}

#endif  // NATJOIN_FELOSZTAS_H_
