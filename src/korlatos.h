// The fold within a memory budget, for inputs larger than the memory natjoin
// may use. Nothing is kept per row of the input: the relations are ranges
// of the input's text, read in order and let go of behind. A join whose
// right operand does not fit is a grace hash join: both operands are
// partitioned by key hash into temporary stores, joined part by part (a
// part too large for the budget, or a product without keys, a chunk at a
// time), and the parts' rows are put back into the fold's order: each left
// row's part is noted as the left operand is partitioned, and the left
// rows are then taken in turn, each with its rows from its part.
//
// In reading order:
//   atmeneti, memoria_tar, korlat  temporary stores and the budget
//   rekord_iro, rekord_olvaso      numbered rows in a store
//   bemenet_vazol                  the relations of an input, as text ranges
//   korlatos::forras, darabonkent  rows read in order; a join chunk by chunk
//   korlatos_join                  one join within the budget
//   korlatos_kiir                  the whole output

#ifndef NATJOIN_KORLATOS_H_
#define NATJOIN_KORLATOS_H_

#include <cerrno>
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

#include "relation.h"

// A temporary store: bytes appended, then read back from any offset.
class atmeneti {
 public:
  virtual ~atmeneti() = default;
  // Appends p[0..n). Throws (std::system_error) when it cannot.
  virtual void ir(const char* p, std::size_t n) = 0;
  // Reads up to n bytes from offset `hol` into p; returns how many, 0 at
  // the end. Throws (std::system_error) when it cannot.
  virtual std::size_t olvas(std::uint64_t hol, char* p, std::size_t n) = 0;
};

// A temporary store in memory, of at most `hely` bytes (then ENOSPC).
class memoria_tar : public atmeneti {
 public:
  explicit memoria_tar(std::size_t hely = SIZE_MAX) : hely_(hely) {}
  void ir(const char* p, std::size_t n) override {
    if (n > hely_ - adat_.size()) {
      throw std::system_error(ENOSPC, std::generic_category());
    }
    adat_.append(p, n);
  }
  std::size_t olvas(std::uint64_t hol, char* p, std::size_t n) override {
    if (hol >= adat_.size()) return 0;
    n = std::min<std::size_t>(n, adat_.size() - static_cast<std::size_t>(hol));
    std::memcpy(p, adat_.data() + hol, n);
    return n;
  }

 private:
  std::size_t hely_;
  std::string adat_;
};

// What the bounded fold may use.
struct korlat {
  std::size_t keret = std::size_t{64} << 20;  // bytes of memory
  // Makes a new, empty temporary store; called from any thread.
  std::function<std::unique_ptr<atmeneti>()> uj_tar;
  // When set, called with stretches of the input's text that were read
  // and will not be read again soon, so their memory can be let go of;
  // from any thread.
  std::function<void(const char*, std::size_t)> elenged;
  // Threads, the caller's among them.
  unsigned munkasok = 1;
  // Keys the hash of join keys.
  hash_titok titok;
};

// Writes numbered rows to a store, through a buffer. The numbers of a
// store never decrease; each record is the step from the previous number
// and the row's length, both as varints (7 bits a byte, low bits first),
// then the row.
class rekord_iro {
 public:
  // `t` must outlive the writer; `puffer` is the buffer's size.
  rekord_iro(atmeneti* t, std::size_t puffer) : t_(t), meret_(puffer) {
    buf_.reserve(puffer);
  }
  rekord_iro(const rekord_iro&) = delete;
  rekord_iro& operator=(const rekord_iro&) = delete;

  // Appends the row `sor` numbered `szam`, at least the last number.
  void ir(std::uint64_t szam, std::string_view sor) {
    if (!buf_.empty() && buf_.size() + kFej + sor.size() > meret_) urit();
    char b[kFej];
    char* p = varint(szam - elozo_, b);
    p = varint(sor.size(), p);
    buf_.append(b, static_cast<std::size_t>(p - b));
    buf_.append(sor.data(), sor.size());
    elozo_ = szam;
  }

  // Writes what is buffered to the store.
  void urit() {
    if (buf_.empty()) return;
    t_->ir(buf_.data(), buf_.size());
    buf_.clear();
  }

  // The most bytes before a row: two varints of 64 bits.
  static constexpr std::size_t kFej = 20;

 private:
  static char* varint(std::uint64_t n, char* p) {
    for (; n >= 0x80; n >>= 7) *p++ = static_cast<char>(n | 0x80);
    *p++ = static_cast<char>(n);
    return p;
  }

  atmeneti* t_;
  std::size_t meret_;
  std::string buf_;
  std::uint64_t elozo_ = 0;
};

// Reads the records of rekord_iro back, in order, from the start.
class rekord_olvaso {
 public:
  // `t` must outlive the reader; `puffer` is the buffer's size.
  rekord_olvaso(atmeneti* t, std::size_t puffer)
      : t_(t), buf_(std::max<std::size_t>(puffer, 64)) {}

  // Sets *szam and *sor to the next record; false at the end. *sor is valid
  // until the next call.
  bool kovetkezo(std::uint64_t* szam, std::string_view* sor) {
    constexpr std::size_t kFej = rekord_iro::kFej;
    for (;;) {
      const std::size_t van = hossz_ - pos_;
      std::size_t kell = kFej;  // bytes needed at pos_
      if (van >= kFej || (vege_ && van > 0)) {
        const char* p = buf_.data() + pos_;
        const char* const e = buf_.data() + hossz_;
        std::uint64_t lepes = 0, n = 0;
        p = varint(p, e, &lepes);
        if (p != nullptr) p = varint(p, e, &n);
        if (p != nullptr) {
          const std::size_t fej =
              static_cast<std::size_t>(p - buf_.data()) - pos_;
          kell = fej + static_cast<std::size_t>(n);
          if (van >= kell) {
            elozo_ += lepes;
            *szam = elozo_;
            *sor = std::string_view(p, static_cast<std::size_t>(n));
            pos_ += kell;
            return true;
          }
        }
      }
      if (vege_) return false;
      std::memmove(buf_.data(), buf_.data() + pos_, van);
      hossz_ = van;
      pos_ = 0;
      if (kell > buf_.size()) buf_.resize(kell);  // a long row
      const std::size_t r =
          t_->olvas(hol_, buf_.data() + hossz_, buf_.size() - hossz_);
      if (r == 0) vege_ = true;
      hol_ += r;
      hossz_ += r;
    }
  }

  // Starts again from the first record.
  void elejere() {
    hol_ = 0;
    pos_ = hossz_ = 0;
    elozo_ = 0;
    vege_ = false;
  }

 private:
  // Reads a varint from [p, e) into *n; the byte after it, or nullptr when
  // it does not end there.
  static const char* varint(const char* p, const char* e, std::uint64_t* n) {
    *n = 0;
    for (int shift = 0; p != e && shift < 64; shift += 7) {
      const unsigned char c = static_cast<unsigned char>(*p++);
      *n |= static_cast<std::uint64_t>(c & 0x7f) << shift;
      if (c < 0x80) return p;
    }
    return nullptr;
  }

  atmeneti* t_;
  std::vector<char> buf_;
  std::uint64_t hol_ = 0;  // the store's offset after what was read
  std::size_t pos_ = 0, hossz_ = 0;
  std::uint64_t elozo_ = 0;
  bool vege_ = false;
};

namespace korlatos {
// How much of the input's text is read before it is let go of.
constexpr std::size_t kElengedes = std::size_t{8} << 20;
}  // namespace korlatos

// A relation of an input as a range of its text: the rows are the lines
// of [kezd, veg).
struct vazlat_relacio {
  std::string nev;
  std::vector<mezo> mezok;
  const char* kezd = nullptr;
  const char* veg = nullptr;
  std::uint64_t sorok = 0;
};

// The contents of an input file, its rows left in its text.
struct bemenet_vazlat {
  std::string cmd;
  std::vector<vazlat_relacio> v;
};

// Reads the text of a whole input file as bemenet_olvas does, keeping of
// each relation only its header and the range of its rows. Returns false,
// with the first malformed line in *h, as bemenet_olvas does. The ranges
// point into `text`, which must outlive *be; `elenged` (when set) is given
// the text read, a stretch at a time.
inline bool bemenet_vazol(
    std::string_view text, bemenet_vazlat* be, hiba* h,
    const std::function<void(const char*, std::size_t)>& elenged = nullptr) {
  be->cmd.clear();
  be->v.clear();
  const char* elengedve = text.data();
  return bemenet_bejar(
      text, [&](std::string_view cmd) { be->cmd = std::string(cmd); },
      [&](std::string nev, std::vector<mezo> mezok) {
        be->v.push_back(vazlat_relacio{std::move(nev), std::move(mezok)});
      },
      [&](std::string_view ss, const char* kov) {
        vazlat_relacio& r = be->v.back();
        if (r.sorok++ == 0) r.kezd = ss.data();
        r.veg = kov;
        if (elenged &&
            static_cast<std::size_t>(kov - elengedve) >= korlatos::kElengedes) {
          elenged(elengedve, static_cast<std::size_t>(kov - elengedve));
          elengedve = kov;
        }
      },
      h);
}

namespace korlatos {

// The memory counted for a row kept in a chunk beside its text: its offset
// and its share of the index.
constexpr std::size_t kSorKoltseg = 40;
// The size a part of a partitioned join aims at.
constexpr std::size_t kReszMeret = std::size_t{4} << 20;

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

// Joins the rows of `bal` with the rows of `jobb` a chunk of `jobb` at a
// time: each chunk holds rows of `jobb` up to `hely` bytes and is indexed,
// and every row of `bal` is looked up in it. kimenet() gives where the rows
// of the next chunk go, a function called as f(szam, sor) with the number
// of the left row and the result row. `titok` keys the hash of the keys.
// Returns the number of left rows.
template <class Kimenet>
std::uint64_t darabonkent(forras& bal, forras& jobb, const join_terv& t,
                          std::size_t hely, const hash_titok& titok,
                          Kimenet&& kimenet) {
  const std::vector<int> bal_kulcs = t.kulcs_oszlopok(false);
  const std::vector<int> jobb_kulcs = t.kulcs_oszlopok(true);
  std::vector<std::string_view> a, b;
  std::string sor;
  std::uint64_t szam = 0, bal_db = 0;
  std::string_view s;
  bool van = jobb.kovetkezo(&szam, &s);
  while (van) {
    sor_tar tar;
    std::size_t bajt = 0;
    for (; van && (tar.size() == 0 || bajt < hely);
         van = jobb.kovetkezo(&szam, &s)) {
      tar.push_sor(s);
      bajt += s.size() + 1 + kSorKoltseg;
    }
    kulcs_index index;
    index.epit(tar, jobb_kulcs, t.jobb, 1, titok);
    auto ki = kimenet();
    bal.elejere();
    bal_db = 0;
    std::uint64_t bal_szam = 0;
    std::string_view bal_sor;
    while (bal.kovetkezo(&bal_szam, &bal_sor)) {
      ++bal_db;
      a.clear();
      vesszoknel(bal_sor, &a);
      if (!megfelel(a.data(), t.bal)) continue;
      const std::uint64_t h = index.hash(a.data(), bal_kulcs);
      const std::uint32_t elso = index.keres(h, a.data(), bal_kulcs, &b);
      for (std::uint32_t p = elso; p != kulcs_index::nincs;
           p = index.kovetkezo(p)) {
        if (p != elso) tar.ertekek(index.sor(p), &b);
        // Each piece is a run of columns of one row, which lie one after
        // the other in its text.
        sor.clear();
        for (std::size_t k = 0; k < t.darabok.size(); ++k) {
          if (k > 0) sor += ',';
          const join_terv::darab& d = t.darabok[k];
          const std::vector<std::string_view>& e = d.jobb ? b : a;
          const char* kezd = e[d.elso].data();
          sor.append(kezd, static_cast<std::size_t>(e[d.utolso].data() +
                                                    e[d.utolso].size() - kezd));
        }
        ki(bal_szam, std::string_view(sor));
      }
    }
  }
  return bal_db;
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

}  // namespace korlatos

// Joins the rows of `bal` (the left operand, its rows numbered in order)
// with the rows of `jobb` by the plan `t`, within k.keret bytes, and calls
// ki(szam, sor) for every result row in the fold's order: by left row,
// then by right row. When `jobb` does not fit, both are partitioned by key
// hash into temporary stores, joined part by part (on k.munkasok threads)
// and chunk by chunk, and the results taken back in left row order.
template <class Ki>
void korlatos_join(korlatos::forras& bal, const vazlat_relacio& jobb,
                   const join_terv& t, const korlat& k, Ki&& ki) {
  using korlatos::forras;
  using korlatos::szam_tar;
  const unsigned munkasok = std::max(1u, k.munkasok);
  const std::size_t hely = std::max<std::size_t>(k.keret / 2, 1);
  const std::uint64_t igeny = static_cast<std::uint64_t>(jobb.veg - jobb.kezd) +
                              jobb.sorok * korlatos::kSorKoltseg;
  forras jobb_sorai(jobb.kezd, jobb.veg, &k.elenged);
  if (igeny <= hely) {  // one chunk: the rows go straight on, in order
    korlatos::darabonkent(bal, jobb_sorai, t, SIZE_MAX, k.titok, [&]() {
      return [&](std::uint64_t szam, std::string_view sor) { ki(szam, sor); };
    });
    return;
  }
  // Parts small enough for the cache, where the probes run several times
  // faster than in a table spread over memory; at most 1024 of them.
  std::size_t reszek = 1;
  if (!t.kulcs.empty()) {
    const std::uint64_t cel =
        std::min<std::uint64_t>(hely / 2, korlatos::kReszMeret);
    while (reszek < 1024 && igeny / reszek > cel) reszek *= 2;
  }

  // Joins part r a chunk at a time, each chunk's rows into a store of
  // eredmeny[r]; returns the number of left rows.
  std::vector<std::vector<std::unique_ptr<atmeneti>>> eredmeny(reszek);
  auto darabolva = [&](forras& b, forras& j, std::size_t r,
                       std::size_t hely_r) {
    std::unique_ptr<rekord_iro> w;
    const std::uint64_t n = korlatos::darabonkent(b, j, t, hely_r, k.titok, [&]() {
      if (w) w->urit();
      eredmeny[r].push_back(k.uj_tar());
      w = std::make_unique<rekord_iro>(eredmeny[r].back().get(),
                                       korlatos::puffer_meret(k.keret, 4));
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
    const std::size_t puffer = korlatos::puffer_meret(k.keret, 2 * reszek);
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
      std::vector<std::string_view> e;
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
  const std::size_t puffer = korlatos::puffer_meret(k.keret, db);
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

// Writes the output for the input `be` to `out`, as kiir does, within the
// budget `k` (see korlatos_join): the command line, every relation's block
// and the block of "result", the natural join of the relations folded from
// the left. Each join's result but the last goes to a temporary store.
// `figyelmeztet` (when set) gets the fields of each join's operands that
// cannot match, before that join, until it returns false. `szotar`, when
// given, numbers the fields of the relations, each list its relation's.
inline void korlatos_kiir(const bemenet_vazlat& be, std::ostream& out,
                          const figyelmezteto& figyelmeztet, const korlat& k,
                          const mezo_szotar* szotar_ = nullptr) {
  using korlatos::forras;
  auto sorokat_ir = [&](const vazlat_relacio& r) {
    forras f(r.kezd, r.veg, &k.elenged);
    std::uint64_t szam = 0;
    std::string_view sor;
    while (f.kovetkezo(&szam, &sor)) {
      out.write(sor.data(), static_cast<std::streamsize>(sor.size()));
      out.put('\n');
    }
  };
  auto masol = [&]() {
    out << be.cmd << "\n\n";
    for (const vazlat_relacio& r : be.v) {
      fejlec_ir(out, r.nev, r.mezok);
      sorokat_ir(r);
      out << "\n";
    }
  };
  if (be.v.size() <= 1) {
    masol();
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
        masol();
      } catch (...) {
        masolas_hibaja = std::current_exception();
      }
    });
  } else {
    masol();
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
    std::vector<const std::vector<mezo>*> listak;
    for (const vazlat_relacio& r : be.v) listak.push_back(&r.mezok);
    sajat = std::make_unique<mezo_szotar>(listak);
  }
  const mezo_szotar& szotar = szotar_ != nullptr ? *szotar_ : *sajat;
  join_tervezo tervezo(szotar);
  std::vector<int> mezok = szotar.szamok(be.v[0].mezok);
  bool figyel = static_cast<bool>(figyelmeztet);
  auto bal = std::make_unique<forras>(be.v[0].kezd, be.v[0].veg, &k.elenged);
  std::unique_ptr<atmeneti> bal_tar;
  const std::size_t puffer = korlatos::puffer_meret(k.keret, 4);
  for (std::size_t i = 1; i < be.v.size(); ++i) {
    const std::vector<int> jobb = szotar.szamok(be.v[i].mezok);
    if (figyel) {
      figyel = tervezo.nem_illeszkedo(mezok, jobb, [&](int a, int b) {
        return figyelmeztet(szotar[a], szotar[b]);
      });
    }
    const join_terv t = tervezo.tervez(mezok, jobb, true, true);
    mezok = t.mezok;
    if (i + 1 == be.v.size()) {
      std::vector<mezo> eredmeny;
      for (int f : mezok) eredmeny.push_back(szotar[f]);
      masolas_vege();
      fejlec_ir(out, "result", eredmeny);
      korlatos_join(
          *bal, be.v[i], t, k, [&](std::uint64_t, std::string_view sor) {
            out.write(sor.data(), static_cast<std::streamsize>(sor.size()));
            out.put('\n');
          });
      out << "\n";
      return;
    }
    std::unique_ptr<atmeneti> tar = k.uj_tar();
    {
      rekord_iro w(tar.get(), puffer);
      std::uint64_t n = 0;
      korlatos_join(
          *bal, be.v[i], t, k,
          [&](std::uint64_t, std::string_view sor) { w.ir(n++, sor); });
      w.urit();
    }
    bal = std::make_unique<forras>(tar.get(), puffer);
    bal_tar = std::move(tar);  // the store the new left rows are read from
  }
}

#endif  // NATJOIN_KORLATOS_H_
