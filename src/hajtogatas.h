// The fold: ((R1 ⋈ R2) ⋈ R3) ⋈ ... written as the output within a memory
// budget. Nothing is kept per row of the input: the relations are ranges of
// the input's text, read in order and let go of behind.
//
// The joins run in stages. Consecutive joins whose right operands fit in
// half the budget together make one pipeline (csovezetek): those operands
// are indexed, and the left rows stream through the probes a block at a
// time on every CPU. A join whose right operand does not fit is a grace
// hash join: both operands are partitioned by key hash into temporary
// stores, joined part by part (a part too large for the budget, or a
// product without keys, a chunk at a time), and the parts' rows are put
// back into the fold's order: each left row's part is noted as the left
// operand is partitioned, and the left rows are then taken in turn, each
// with its rows from its part. Each stage's result but the last goes to a
// store that is the next stage's left operand; the last one's rows go to
// the output. Where a store lives, in memory or in a file, is the store
// maker's choice (see tar_keret), not the fold's.

#ifndef NATJOIN_HAJTOGATAS_H_
#define NATJOIN_HAJTOGATAS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "atmeneti.h"
#include "bemenet.h"
#include "csovezetek.h"
#include "haladas.h"
#include "kulcs_index.h"
#include "mezo_lista.h"
#include "relation.h"
#include "sor_tar.h"
#include "terv.h"

// What the fold may use, and how it runs (see futas_modja).
struct korlat : futas_modja {
  std::size_t keret = std::size_t{64} << 20;  // bytes of memory
  // Makes a new, empty temporary store; called from any thread.
  std::function<std::unique_ptr<atmeneti>()> uj_tar = []() {
    return std::unique_ptr<atmeneti>(new memoria_tar());
  };
  // When set, called with stretches of the input's text that were read
  // and will not be read again soon, so their memory can be let go of;
  // from any thread.
  std::function<void(const char*, std::size_t)> elenged;
  // When set, called to write the stretch [p, p + n) of the input's text
  // to the output as its next bytes without reading it here; returns how
  // many bytes it wrote, and the fold writes the rest.
  std::function<std::size_t(std::ostream&, const char*, std::size_t)>
      szoveget_ir;
  // Bytes of left rows a pipeline takes at a time; 0: chosen from keret.
  std::size_t blokk = 0;
  // A join whose right operand needs more than this many bytes (its text
  // and kSorKoltseg a row) is partitioned even when it fits the budget.
  std::uint64_t resz_felett = UINT64_MAX;
  // When set, the fold tells here how far it is (see haladas).
  haladas* jelzo = nullptr;
};

namespace felosztas {

// The memory counted for a row kept in a chunk beside its text: its offset
// and its share of the index.
constexpr std::size_t kSorKoltseg = 40;
// The memory counted for a join of a pipeline besides its right operand's
// rows: its step and plan, and its index's fixed part; on each thread, its
// level of rows in flight; and for each field of the right operand, its
// share of the plans.
constexpr std::size_t kLepesKoltseg = 1024;
constexpr std::size_t kSzintKoltseg = 256;
constexpr std::size_t kMezoKoltseg = 64;
// The size a part of a partitioned join aims at.
constexpr std::size_t kReszMeret = std::size_t{4} << 20;
// The most bytes of left rows a part's probe takes at a time.
constexpr std::size_t kBlokkMeret = std::size_t{1} << 20;

// Rows read one after the other, each with a number: a relation's range of
// text (numbered from 0) or a store of records.
class forras {
 public:
  // The rows of the range [kezd, veg); `elenged`, when set, gets what was
  // read, a stretch at a time.
  forras(const char* kezd, const char* veg,
         const std::function<void(const char*, std::size_t)>* elenged)
      : kezd_(kezd), veg_(veg), p_(kezd), elengedve_(kezd), elenged_(elenged) {}
  // The records of `t`, with a buffer of `puffer` bytes.
  forras(atmeneti* t, std::size_t puffer)
      : olvaso_(new rekord_olvaso(t, puffer)) {}

  // Sets *szam and *sor to the next row; false at the end.
  bool kovetkezo(std::uint64_t* szam, std::string_view* sor) {
    if (olvaso_) return olvaso_->kovetkezo(szam, sor);
    if (p_ == veg_) {
      engedj(veg_);
      return false;
    }
    p_ = sort_olvas(p_, veg_, sor);
    *szam = szam_++;
    if (static_cast<std::size_t>(p_ - elengedve_) >= kElengedes) engedj(p_);
    return true;
  }

  // Where the row after the last one read begins in the range, or nullptr
  // for a store: with that row, what sort_tarba needs.
  const char* utana() const { return p_; }

  // Starts again from the first row.
  void elejere() {
    if (olvaso_) {
      olvaso_->elejere();
    } else {
      p_ = elengedve_ = kezd_;
      szam_ = 0;
    }
  }

 private:
  void engedj(const char* eddig) {
    if (elenged_ != nullptr && *elenged_ && eddig > elengedve_) {
      (*elenged_)(elengedve_, static_cast<std::size_t>(eddig - elengedve_));
    }
    elengedve_ = eddig;
  }

  const char* kezd_ = nullptr;
  const char* veg_ = nullptr;
  const char* p_ = nullptr;
  const char* elengedve_ = nullptr;
  const std::function<void(const char*, std::size_t)>* elenged_ = nullptr;
  std::uint64_t szam_ = 0;
  std::unique_ptr<rekord_olvaso> olvaso_;
};

// A buffer size for `n` buffers open at once in `keret` bytes.
inline std::size_t puffer_meret(std::size_t keret, std::size_t n) {
  const std::size_t p = keret / 8 / std::max<std::size_t>(n, 1);
  return std::min<std::size_t>(std::max<std::size_t>(p, 4096), 1 << 20);
}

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

// The left operand of a join: a relation's range of the input's text, or a
// store of numbered rows.
struct bal_oldal {
  const char* kezd = nullptr;
  const char* veg = nullptr;
  atmeneti* tar = nullptr;
};

// Reads the rows of a left operand with `mezok` fields a block at a time.
class blokk_olvaso {
 public:
  // Blocks of about `meret` bytes of rows of `b`, read from a store through
  // a buffer of `puffer` bytes; `elenged` as for forras.
  blokk_olvaso(const bal_oldal& b, std::size_t mezok, std::size_t meret,
               std::size_t puffer,
               const std::function<void(const char*, std::size_t)>* elenged)
      : sajat_(b.tar != nullptr ? forras(b.tar, puffer)
                                : forras(b.kezd, b.veg, nullptr)),
        sorok_(&sajat_),
        elengedve_(b.kezd),
        mezok_(mezok),
        meret_(std::max<std::size_t>(meret, 1)),
        elenged_(elenged) {}
  // Blocks of about `meret` bytes of the rows of `f`, which must outlive
  // this; nothing is let go of.
  blokk_olvaso(forras* f, std::size_t mezok, std::size_t meret)
      : sajat_(nullptr, nullptr, nullptr),
        sorok_(f),
        elengedve_(nullptr),
        mezok_(mezok),
        meret_(std::max<std::size_t>(meret, 1)),
        elenged_(nullptr) {}
  blokk_olvaso(const blokk_olvaso&) = delete;
  blokk_olvaso& operator=(const blokk_olvaso&) = delete;

  // Sets *s to the next block's rows; false when none are left. Rows of a
  // range refer to its text, and the block before may still be in use
  // while this one is read: the text of the block before that is let go of
  // only now. With `szamok`, sets it to the rows' numbers.
  bool kovetkezo(sor_tar* s, std::vector<std::uint64_t>* szamok = nullptr) {
    s->clear();
    if (szamok != nullptr) szamok->clear();
    engedj(elozo_vege_);
    elozo_vege_ = sorok_->utana();
    std::size_t bajt = 0;
    std::uint64_t szam = 0;
    std::string_view sor;
    while (bajt < meret_ && sorok_->kovetkezo(&szam, &sor)) {
      sort_tarba(sor, sorok_->utana(), mezok_, s);
      if (szamok != nullptr) szamok->push_back(szam);
      bajt += sor.size() + 1;
    }
    return s->size() > 0;
  }

  // Starts again from the first row; no block read may be in use.
  void elejere() {
    mind_elenged();
    sorok_->elejere();
    elozo_vege_ = nullptr;
  }

  // Lets go of the text of every block read; none may be in use.
  void mind_elenged() { engedj(sorok_->utana()); }

 private:
  // Lets go of the text read before `eddig`.
  void engedj(const char* eddig) {
    if (eddig != nullptr && elenged_ != nullptr && *elenged_ &&
        eddig > elengedve_) {
      (*elenged_)(elengedve_, static_cast<std::size_t>(eddig - elengedve_));
      elengedve_ = eddig;
    }
  }

  forras sajat_;   // the rows, when this reads a left operand of its own
  forras* sorok_;  // the rows read
  const char* elengedve_;
  const char* elozo_vege_ = nullptr;  // where the last block read began
  std::size_t mezok_;
  std::size_t meret_;
  const std::function<void(const char*, std::size_t)>* elenged_;
};

// Reads the blocks of a blokk_olvaso one ahead, on a thread of its own
// when asked to: the next block is read while the caller joins this one.
class elore_olvaso {
 public:
  // Starts reading the first block of `o`, which must outlive this.
  elore_olvaso(blokk_olvaso* o, bool szalon) : o_(o), szalon_(szalon) {
    indit();
  }
  elore_olvaso(const elore_olvaso&) = delete;
  elore_olvaso& operator=(const elore_olvaso&) = delete;
  ~elore_olvaso() {
    if (szal_.joinable()) szal_.join();
  }

  // Sets *s to the next block's rows, and starts reading the one after
  // into what *s held; false when none are left. The rows of the block
  // before stay valid until the next call.
  bool kovetkezo(sor_tar* s) {
    if (szal_.joinable()) szal_.join();
    if (hiba_) std::rethrow_exception(std::exchange(hiba_, nullptr));
    if (!van_) return false;
    std::swap(*s, kov_);
    indit();
    return true;
  }

 private:
  void indit() {
    auto olvas = [this]() {
      try {
        van_ = o_->kovetkezo(&kov_);
      } catch (...) {
        hiba_ = std::current_exception();
      }
    };
    if (szalon_) {
      try {
        szal_ = std::thread(olvas);
        return;
      } catch (const std::system_error&) {
        // No thread: read it here.
      }
    }
    olvas();
  }

  blokk_olvaso* o_;
  const bool szalon_;
  sor_tar kov_;
  bool van_ = false;
  std::exception_ptr hiba_;
  std::thread szal_;
};

// Joins the rows of `bal`, which have `bal_mezok` fields, with the rows
// of `jobb`, which have `jobb_mezok`, by the plan of `minta` (one join),
// a chunk of `jobb` at a time: each chunk holds rows of `jobb` up to
// `hely` bytes and is indexed, and the rows of `bal` go through its probe
// a block at a time. kimenet() gives where the rows of the next chunk go,
// a function called as f(szam, sor) with the number of the left row and
// the result row. `titok` keys the hash of the keys. Returns the number of
// left rows.
template <class Kimenet>
std::uint64_t darabonkent(forras& bal, std::size_t bal_mezok, forras& jobb,
                          std::size_t jobb_mezok, const csovezetek& minta,
                          std::size_t hely, const hash_titok& titok,
                          Kimenet&& kimenet) {
  std::string sor;
  std::uint64_t szam = 0, bal_db = 0;
  std::string_view s;
  blokk_olvaso blokkok(&bal, bal_mezok,
                       std::clamp<std::size_t>(hely / 8, 1, kBlokkMeret));
  sor_tar blokk;
  std::vector<std::uint64_t> szamok;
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
    while (blokkok.kovetkezo(&blokk, &szamok)) {
      bal_db += blokk.size();
      c.futtat(blokk, 0, blokk.size(),
               [&](const std::vector<std::string_view>& v, std::size_t b) {
                 sor.clear();
                 for (std::size_t x = 0; x < v.size(); ++x) {
                   if (x > 0) sor += ',';
                   sor.append(v[x].data(), v[x].size());
                 }
                 ki(szamok[b], std::string_view(sor));
               });
    }
  }
  return bal_db;
}

}  // namespace felosztas

// Joins the rows of `bal` (the left operand, its rows numbered in order,
// each with `bal_mezok` fields) with the rows of `jobb` by the plan of
// `minta` (a pipeline of one join), within k.keret bytes, and calls
// ki(szam, sor) for every result row in the fold's order: by left row,
// then by right row. Both are partitioned by key hash into temporary
// stores, joined part by part (on k.munkasok threads) and chunk by chunk,
// and the results taken back in left row order.
template <class Ki>
void felosztott_join(felosztas::forras& bal, std::size_t bal_mezok,
                     const vazlat_relacio& jobb, const csovezetek& minta,
                     const korlat& k, Ki&& ki) {
  using felosztas::forras;
  const join_terv& t = minta.elso_terv();
  using felosztas::szam_tar;
  const unsigned munkasok = std::max(1u, k.munkasok);
  const std::size_t hely = std::max<std::size_t>(k.keret / 2, 1);
  const std::uint64_t igeny = static_cast<std::uint64_t>(jobb.veg - jobb.kezd) +
                              jobb.sorok * felosztas::kSorKoltseg;
  forras jobb_sorai(jobb.kezd, jobb.veg, &k.elenged);
  // Parts small enough for the cache, where the probes run several times
  // faster than in a table spread over memory; at most 1024 of them.
  std::size_t reszek = 1;
  if (!t.kulcs.empty()) {
    const std::uint64_t resz_cel =
        std::min<std::uint64_t>(hely / 2, felosztas::kReszMeret);
    while (reszek < 1024 && igeny / reszek > resz_cel) reszek *= 2;
  }

  // Joins part r a chunk at a time, each chunk's rows into a store of
  // eredmeny[r]; returns the number of left rows.
  std::vector<std::vector<std::unique_ptr<atmeneti>>> eredmeny(reszek);
  auto darabolva = [&](forras& b, forras& j, std::size_t r,
                       std::size_t hely_r) {
    std::unique_ptr<rekord_iro> w;
    const std::uint64_t n =
        felosztas::darabonkent(b, bal_mezok, j, jobb.mezok.size(), minta,
                               hely_r, k.titok, [&]() {
          if (w) w->urit();
          eredmeny[r].push_back(k.uj_tar());
          w = std::make_unique<rekord_iro>(eredmeny[r].back().get(),
                                           felosztas::puffer_meret(k.keret, 4));
          rekord_iro* iro = w.get();
          return [iro](std::uint64_t szam, std::string_view sor) {
            iro->ir(szam, sor);
          };
        });
    if (w) w->urit();
    return n;
  };

  std::uint64_t bal_db = 0;
  std::unique_ptr<atmeneti> sorrend;  // each left row's part, when parted
  if (reszek == 1) {
    bal_db = darabolva(bal, jobb_sorai, 0, hely);
  } else {
    // Both operands into parts by the hash of their key, at once when
    // there are threads for it.
    const std::vector<int> bal_kulcs = t.kulcs_oszlopok(false);
    const std::vector<int> jobb_kulcs = t.kulcs_oszlopok(true);
    int bitek = 0;
    while ((std::size_t{1} << bitek) < reszek) ++bitek;
    const std::size_t puffer = felosztas::puffer_meret(k.keret, 2 * reszek);
    sorrend = k.uj_tar();
    // Returns the parts of the rows of f; with `sorok`, writes there each
    // row's part and counts the rows in *db.
    auto feloszt = [&](forras& f, const std::vector<int>& kulcs,
                       const std::vector<std::pair<int, int>>& szuro,
                       szam_tar* sorok, std::uint64_t* db) {
      std::vector<std::unique_ptr<atmeneti>> t_resz;
      std::vector<std::unique_ptr<rekord_iro>> w;
      for (std::size_t r = 0; r < reszek; ++r) {
        t_resz.push_back(k.uj_tar());
        w.push_back(std::make_unique<rekord_iro>(t_resz.back().get(), puffer));
      }
      ertek_vektor e;
      std::uint64_t szam = 0;
      std::string_view sor;
      while (f.kovetkezo(&szam, &sor)) {
        e.clear();
        vesszoknel(sor, &e);
        std::uint16_t r = szam_tar::nincs;  // joins with nothing
        if (megfelel(e.data(), szuro)) {
          r = static_cast<std::uint16_t>(
              (kulcs_hash(e.data(), kulcs, k.titok) * 0x9e3779b97f4a7c15ULL) >>
              (64 - bitek));
          w[r]->ir(szam, sor);
        }
        if (sorok != nullptr) {
          sorok->ir(r);
          ++*db;
        }
      }
      for (auto& x : w) x->urit();
      if (sorok != nullptr) sorok->urit();
      return t_resz;
    };
    std::vector<std::unique_ptr<atmeneti>> jobb_r, bal_r;
    szam_tar sorok(sorrend.get());
    bal.elejere();
    parhuzamosan(munkasok, 2, [&](std::size_t i) {
      if (i == 0) {
        jobb_r = feloszt(jobb_sorai, jobb_kulcs, t.jobb, nullptr, nullptr);
      } else {
        bal_r = feloszt(bal, bal_kulcs, t.bal, &sorok, &bal_db);
      }
    });
    // The parts on every thread, each with chunks of its share.
    parhuzamosan(munkasok, reszek, [&](std::size_t r) {
      forras b(bal_r[r].get(), puffer);
      forras j(jobb_r[r].get(), puffer);
      darabolva(b, j, r, hely / munkasok);
      bal_r[r].reset();
      jobb_r[r].reset();
    });
  }

  // The rows in order: for each left row, from its part, the rows of each
  // of the part's chunks in turn, which is the order of the right rows.
  struct fej {
    std::unique_ptr<rekord_olvaso> olvaso;
    bool van = false;
    std::uint64_t szam = 0;
    std::string_view sor;
  };
  std::size_t db = 0;
  for (const auto& e : eredmeny) db += e.size();
  const std::size_t puffer = felosztas::puffer_meret(k.keret, db);
  std::vector<std::vector<fej>> fejek(reszek);
  for (std::size_t r = 0; r < reszek; ++r) {
    for (auto& tar : eredmeny[r]) {
      fej f;
      f.olvaso = std::make_unique<rekord_olvaso>(tar.get(), puffer);
      f.van = f.olvaso->kovetkezo(&f.szam, &f.sor);
      fejek[r].push_back(std::move(f));
    }
  }
  std::unique_ptr<szam_tar> sorok;
  if (sorrend) sorok = std::make_unique<szam_tar>(sorrend.get());
  for (std::uint64_t i = 0; i < bal_db; ++i) {
    const std::size_t r = sorok ? sorok->olvas() : 0;
    if (r == szam_tar::nincs) continue;
    for (fej& f : fejek[r]) {
      for (; f.van && f.szam == i;
           f.van = f.olvaso->kovetkezo(&f.szam, &f.sor)) {
        ki(i, f.sor);
      }
    }
  }
}

// Writes the output for the input `be` to `out` within the budget `k`: the
// command line, an empty line, every relation's block and the block of
// "result", the natural join of the relations folded from the left (see
// the top of this file). Nothing follows the command line and the empty
// line for an input without relations. `figyelmeztet` (when set) gets the
// fields of each join's operands that cannot match, before that join,
// until it returns false. `szotar`, when given, numbers the fields of the
// relations, each list its relation's. The text `be` refers to must stay
// as it is until this returns.
inline void kiir(const bemenet_vazlat& be, std::ostream& out,
                 const figyelmezteto& figyelmeztet, const korlat& k,
                 const mezo_szotar* szotar_ = nullptr) {
  using felosztas::bal_oldal;
  using felosztas::forras;
  // A relation's rows as they were read: stretches without a carriage
  // return in one write, the others line by line.
  auto sorokat_ir = [&](const vazlat_relacio& r) {
    const char* p = r.kezd;
    while (p != r.veg) {
      const char* q = r.veg;
      if (static_cast<std::size_t>(q - p) > kElengedes) {
        q = static_cast<const char*>(
            std::memchr(p + kElengedes, '\n',
                        static_cast<std::size_t>(r.veg - p - kElengedes)));
        q = q == nullptr ? r.veg : q + 1;
      }
      const std::size_t n = static_cast<std::size_t>(q - p);
      if (q[-1] == '\n' && std::memchr(p, '\r', n) == nullptr) {
        const std::size_t kesz = k.szoveget_ir ? k.szoveget_ir(out, p, n) : 0;
        out.write(p + kesz, static_cast<std::streamsize>(n - kesz));
      } else {
        soronkent(
            std::string_view(p, n), [&](std::string_view sor, const char*) {
              out.write(sor.data(), static_cast<std::streamsize>(sor.size()));
              out.put('\n');
              return true;
            });
      }
      if (k.elenged) k.elenged(p, n);
      p = q;
    }
  };
  auto relaciokat_ir = [&]() {
    out << be.cmd << "\n\n";
    for (const vazlat_relacio& r : be.v) {
      fejlec_ir(out, r.nev, r.mezok);
      sorokat_ir(r);
      out << "\n";
    }
  };
  if (be.v.size() <= 1) {
    relaciokat_ir();
    if (be.v.empty()) return;
    fejlec_ir(out, "result", be.v[0].mezok);
    sorokat_ir(be.v[0]);
    out << "\n";
    return;
  }
  // The relations are copied to the output on a thread of their own while
  // the joins run, up to the last join's rows.
  std::exception_ptr masolas_hibaja;
  std::thread masolo;
  if (k.munkasok > 1) {
    masolo = std::thread([&]() {
      try {
        relaciokat_ir();
      } catch (...) {
        masolas_hibaja = std::current_exception();
      }
    });
  } else {
    relaciokat_ir();
  }
  auto masolas_vege = [&]() {
    if (masolo.joinable()) masolo.join();
    if (masolas_hibaja) std::rethrow_exception(masolas_hibaja);
  };
  struct var {  // waits for the copy on every way out
    std::thread& t;
    ~var() {
      if (t.joinable()) t.join();
    }
  } var_ra{masolo};

  std::unique_ptr<mezo_szotar> sajat;
  if (szotar_ == nullptr) {
    std::vector<mezo_nezet> listak;
    for (const vazlat_relacio& r : be.v) listak.emplace_back(r.mezok);
    sajat = std::make_unique<mezo_szotar>(listak);
  }
  const mezo_szotar& szotar = szotar_ != nullptr ? *szotar_ : *sajat;
  join_tervezo tervezo(szotar);
  // Each pipeline asks anew; once `figyelmeztet` said no, it is not asked
  // again.
  bool figyel = static_cast<bool>(figyelmeztet);
  const figyelmezteto egyszer =
      figyel ? figyelmezteto([&](const mezo& a, const mezo& b) {
        return figyel = figyel && figyelmeztet(a, b);
      })
             : nullptr;
  std::vector<int> mezok = szotar.szamok(std::size_t{0});
  bal_oldal bal{be.v[0].kezd, be.v[0].veg, nullptr};
  std::unique_ptr<atmeneti> bal_tar;  // the store bal's rows are in, if any
  std::uint64_t bal_db = be.v[0].sorok;  // bal's rows
  const std::size_t puffer = felosztas::puffer_meret(k.keret, 4);
  const std::size_t hely = std::max<std::size_t>(k.keret / 2, 1);
  // Two blocks of left rows are held at a time: one joined, the next read.
  const std::size_t blokk =
      k.blokk != 0
          ? k.blokk
          : std::min<std::size_t>(std::max<std::size_t>(k.keret / 16, 1),
                                  std::size_t{8} << 20);
  const std::size_t lanc = std::max<std::size_t>(1, k.lanc);
  // A right operand's text and rows, the copy its index makes of them
  // when a key repeats (see kulcs_index), and what its step keeps whatever
  // its rows: a fold of many small relations is then cut into pipelines
  // that each fit.
  auto igeny = [&](const vazlat_relacio& r) {
    return 2 * static_cast<std::uint64_t>(r.veg - r.kezd) +
           r.sorok * felosztas::kSorKoltseg + felosztas::kLepesKoltseg +
           std::uint64_t{k.munkasok} * felosztas::kSzintKoltseg +
           r.mezok.size() * felosztas::kMezoKoltseg;
  };
  auto eredmeny_fejlec = [&]() {
    masolas_vege();
    std::vector<const mezo*> m;
    for (int f : mezok) m.push_back(&szotar[f]);
    fejlec_ir(out, "result", m);
  };
  // The last relation after the first without rows, or 0.
  std::size_t utolso_ures = 0;
  for (std::size_t r = 1; r < be.v.size(); ++r) {
    if (be.v[r].sorok == 0) utolso_ures = r;
  }
  for (std::size_t i = 1; i < be.v.size();) {
    // Once the rows so far are none, or a relation to come has none, so
    // has the result: the joins left only plan their fields (and meet
    // their warnings), at a cost of no more than their fields.
    if (bal_db == 0 || utolso_ures >= i) {
      mezok = mezoket_tervez(
          tervezo, std::move(mezok), be.v.size() - i,
          [&](std::size_t r) { return szotar.szamok(i + r); },
          figyel ? egyszer : figyelmezteto(), k.titok.k0 ^ k.titok.k1);
      eredmeny_fejlec();
      out << "\n";
      return;
    }
    // The stage: joins i..j - 1 as a pipeline, or join i alone, partitioned.
    std::size_t j = i;
    for (std::uint64_t ossz = 0; j < be.v.size() && j - i < lanc; ++j) {
      const std::uint64_t g = igeny(be.v[j]);
      if (g > k.resz_felett || g > hely - std::min<std::uint64_t>(ossz, hely)) {
        break;
      }
      ossz += g;
    }
    const bool utolso = std::max(j, i + 1) == be.v.size();
    if (k.jelzo != nullptr) {
      k.jelzo->relacio = static_cast<std::uint32_t>(std::max(j, i + 1));
      k.jelzo->relaciok = static_cast<std::uint32_t>(be.v.size());
      k.jelzo->reszekben = j == i;
      k.jelzo->kezd(haladas::illesztes, j == i ? 0 : bal_db);
    }
    std::unique_ptr<atmeneti> tar;
    std::unique_ptr<rekord_iro> iro;
    std::uint64_t n = 0;
    if (!utolso) {
      tar = k.uj_tar();
      iro = std::make_unique<rekord_iro>(tar.get(), puffer);
    }
    if (j == i) {
      const vazlat_relacio& jobb = be.v[i];
      const std::vector<int> jobb_mezok = szotar.szamok(i);
      // The join's plan, as a pipeline over no rows that each part's
      // pipeline copies.
      const sor_tar nincs_sor;
      const csovezetek minta(mezok, {operandus{&jobb_mezok, &nincs_sor}}, 1,
                             true, figyel ? egyszer : figyelmezteto(),
                             tervezo, k.titok);
      const std::size_t bal_mezok = mezok.size();
      mezok = minta.szamok();
      std::unique_ptr<forras> f =
          bal.tar != nullptr
              ? std::make_unique<forras>(bal.tar, puffer)
              : std::make_unique<forras>(bal.kezd, bal.veg, &k.elenged);
      if (utolso) {
        eredmeny_fejlec();
        felosztott_join(*f, bal_mezok, jobb, minta, k,
                        [&](std::uint64_t, std::string_view sor) {
                          out.write(sor.data(),
                                    static_cast<std::streamsize>(sor.size()));
                          out.put('\n');
                          if (k.jelzo != nullptr) k.jelzo->sorok.fetch_add(1);
                        });
      } else {
        felosztott_join(
            *f, bal_mezok, jobb, minta, k,
            [&](std::uint64_t, std::string_view sor) { iro->ir(n++, sor); });
      }
      j = i + 1;
    } else {
      // The right operands' rows, referring to the input's text.
      std::vector<sor_tar> sorok(j - i);
      std::vector<std::vector<int>> jobb_mezok(j - i);
      std::vector<operandus> jobbok;
      parhuzamosan(k.munkasok, j - i,
                   [&](std::size_t r) { sorok[r] = sorai(be.v[i + r]); });
      for (std::size_t r = i; r < j; ++r) {
        jobb_mezok[r - i] = szotar.szamok(r);
        jobbok.push_back(operandus{&jobb_mezok[r - i], &sorok[r - i]});
      }
      // The left rows' first block is read while the indexes are built.
      felosztas::blokk_olvaso olvaso(bal, mezok.size(), blokk, puffer,
                                     &k.elenged);
      felosztas::elore_olvaso blokkok(&olvaso, k.munkasok > 1);
      const csovezetek c(mezok, jobbok, k.munkasok, true,
                         figyel ? egyszer : figyelmezteto(), tervezo, k.titok);
      mezok = c.szamok();
      for (std::size_t r = i; r < j; ++r) {
        if (!c.masolt(r - i)) continue;
        sorok[r - i] = sor_tar();
        if (k.elenged) {
          k.elenged(be.v[r].kezd,
                    static_cast<std::size_t>(be.v[r].veg - be.v[r].kezd));
        }
      }
      if (utolso) eredmeny_fejlec();
      sor_tar bal_sorok;
      while (blokkok.kovetkezo(&bal_sorok)) {
        sorrendben(c, bal_sorok, k, !utolso, [&](const adag& a) {
          if (utolso) {
            out.write(a.szoveg.data(),
                      static_cast<std::streamsize>(a.szoveg.size()));
            if (k.jelzo != nullptr) {
              k.jelzo->sorok.fetch_add(static_cast<std::uint64_t>(
                  std::count(a.szoveg.data(),
                             a.szoveg.data() + a.szoveg.size(), '\n')));
            }
            return;
          }
          std::uint64_t kezd = 0;
          for (std::size_t r = 0; r < a.vegek.size(); ++r) {
            iro->ir(n++, std::string_view(a.szoveg.data() + kezd,
                                          a.vegek[r] - kezd - 1));
            kezd = a.vegek[r];
          }
        });
        if (k.jelzo != nullptr) k.jelzo->halad(bal_sorok.size());
      }
      olvaso.mind_elenged();
      if (k.elenged) {
        for (std::size_t r = i; r < j; ++r) {
          k.elenged(be.v[r].kezd,
                    static_cast<std::size_t>(be.v[r].veg - be.v[r].kezd));
        }
      }
    }
    if (utolso) {
      out << "\n";
      return;
    }
    iro->urit();
    bal_db = n;
    bal = bal_oldal{nullptr, nullptr, tar.get()};
    bal_tar = std::move(tar);
    i = j;
  }
}

#endif  // NATJOIN_HAJTOGATAS_H_
