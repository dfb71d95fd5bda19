// Rows read in order from a left operand: a relation's range of the
// input's text or a store of numbered rows, a row or a block at a time.

#ifndef NATJOIN_SOR_OLVASO_H_
#define NATJOIN_SOR_OLVASO_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "atmeneti.h"
#include "bemenet.h"
#include "korlat.h"
#include "sor_tar.h"
#include "szoveg.h"

// The bytes of the input's text read at a time where it is read again
// through a kornyezet: stretches of it in memory cost no more than this.
constexpr std::size_t kOlvasas = std::size_t{1} << 20;

// Reads the bytes [hol, hol + n) of the input's text through `kor` into
// `p`; throws std::runtime_error when the text ends before them.
inline void reszt_olvas(kornyezet& kor, std::uint64_t hol, char* p,
                        std::size_t n) {
  while (n > 0) {
    const std::size_t k = kor.szoveget_olvas(hol, p, n);
    if (k == 0) throw std::runtime_error("the input was cut short");
    hol += k;
    p += k;
    n -= k;
  }
}

// The stretch [kezd, veg) of an input's text, in memory while this lives:
// a view of the sketch's text when it holds it whole, else read through a
// kornyezet into memory of its own.
class szoveg_resz {
 public:
  szoveg_resz() = default;
  szoveg_resz(const bemenet_vazlat& be, kornyezet& kor, std::uint64_t kezd,
              std::uint64_t veg) {
    const std::size_t n = static_cast<std::size_t>(veg - kezd);
    if (!be.reszekben) {
      v_ = be.szoveg.substr(static_cast<std::size_t>(kezd), n);
      return;
    }
    sajat_.resize(n);
    reszt_olvas(kor, kezd, sajat_.data(), n);
    v_ = std::string_view(sajat_.data(), n);
  }

  // The text; valid while this lives, moved or not.
  std::string_view szoveg() const { return v_; }

 private:
  std::string_view v_;
  tomb<char> sajat_;  // the text, when read
};

// Rows read one after the other, each with a number: a relation's range of
// text (numbered from 0) or a store of records.
class sor_forras {
 public:
  // Reads no rows.
  sor_forras() = default;
  // The rows of the range [kezd, veg) of the text of `be`. Where `be` holds
  // its text whole, the rows are read where they lie, and `kor` is told of
  // what was read, a stretch at a time, when `elenged` (see
  // kornyezet::elenged); else they are read through `kor`, a buffer at a
  // time. `kor` must outlive this.
  sor_forras(const bemenet_vazlat& be, std::uint64_t kezd, std::uint64_t veg,
             kornyezet* kor, bool elenged)
      : kor_(kor), elenged_(elenged) {
    if (be.reszekben) {
      tol_ = hol_ = kezd;
      ig_ = veg;
      puffer_.resize(kOlvasas);
      p_ = veg_ = puffer_.data();
      return;
    }
    kezd_ = p_ = elengedve_ = be.szoveg.data() + kezd;
    veg_ = be.szoveg.data() + veg;
  }
  // A store of records whose numbers are read `eltolas` higher.
  struct tar_resz {
    atmeneti* tar;
    std::uint64_t eltolas;
  };
  // The records of the stores `tarak` (at least one), one store after
  // another, with a buffer of `puffer` bytes; the stores must outlive this.
  sor_forras(std::vector<tar_resz> tarak, std::size_t puffer)
      : olvaso_(new rekord_olvaso(tarak.at(0).tar, puffer)),
        tarak_(std::move(tarak)) {}
  // The records of `t`, with a buffer of `puffer` bytes.
  sor_forras(atmeneti* t, std::size_t puffer)
      : sor_forras(std::vector<tar_resz>{{t, 0}}, puffer) {}

  // Sets *szam and *sor to the next row; false at the end. A row read
  // through a buffer is valid until the next call; see utana().
  bool kovetkezo(std::uint64_t* szam, std::string_view* sor) {
    if (olvaso_) {
      while (!olvaso_->kovetkezo(szam, sor)) {
        if (tar_ + 1 == tarak_.size()) return false;
        olvaso_->masikat(tarak_[++tar_].tar);
      }
      *szam += tarak_[tar_].eltolas;
      return true;
    }
    if (olvasott()) {
      if (!sort_keres()) return false;
      p_ = sort_olvas(p_, veg_, sor);
      *szam = szam_++;
      return true;
    }
    if (p_ == veg_) {
      engedj(veg_);
      return false;
    }
    p_ = sort_olvas(p_, veg_, sor);
    *szam = szam_++;
    if (static_cast<std::size_t>(p_ - elengedve_) >= kElengedes) engedj(p_);
    return true;
  }

  // Reads at once, when the rows lie in the text in place, the next lines
  // of at least `bajt` (> 0) bytes, up to a line's end or the range's:
  // sets *sz to their text (empty at the end) and returns true. They count
  // as rows read once szamol says how many they were. False, with nothing
  // read, when the rows come through a buffer or from a store.
  bool szakasz(std::size_t bajt, std::string_view* sz) {
    if (olvaso_ || olvasott()) return false;
    const char* ig = veg_;
    if (static_cast<std::size_t>(veg_ - p_) > bajt) {
      const char* lf = static_cast<const char*>(std::memchr(
          p_ + bajt - 1, '\n', static_cast<std::size_t>(veg_ - p_) - bajt + 1));
      if (lf != nullptr) ig = lf + 1;
    }
    *sz = std::string_view(p_, static_cast<std::size_t>(ig - p_));
    p_ = ig;
    if (p_ == veg_ ||
        static_cast<std::size_t>(p_ - elengedve_) >= kElengedes) {
      engedj(p_);
    }
    return true;
  }
  // Counts `n` more rows read (see szakasz).
  void szamol(std::size_t n) { szam_ += n; }

  // Where the row after the last one read begins in the text, or nullptr
  // when the rows are read from a store or through a buffer, and each must
  // be copied before the next is read: with that row, what sort_tarba
  // needs.
  const char* utana() const { return olvasott() ? nullptr : p_; }

  // The rows' text, when they lie in it in place and none has been read,
  // for a caller that reads them its own way (and lets go of what it read
  // when elengedi()); else empty.
  std::string_view helyben() const {
    if (olvaso_ || olvasott() || p_ != kezd_) return std::string_view();
    return std::string_view(kezd_, static_cast<std::size_t>(veg_ - kezd_));
  }
  // True when what was read is let go of (see kornyezet::elenged).
  bool elengedi() const { return elenged_; }

  // Starts again from the first row.
  void elejere() {
    szam_ = 0;
    if (olvaso_) {
      tar_ = 0;
      olvaso_->masikat(tarak_[0].tar);
    } else if (olvasott()) {
      hol_ = tol_;
      p_ = veg_ = puffer_.data();
    } else {
      p_ = elengedve_ = kezd_;
    }
  }

 private:
  // True when the rows are read through a buffer.
  bool olvasott() const { return puffer_.size() > 0; }

  // Makes the buffer hold, from p_ on, a whole line (or the range's last
  // bytes), reading on and growing it as needed; false at the range's end.
  bool sort_keres() {
    for (;;) {
      const std::size_t van = static_cast<std::size_t>(veg_ - p_);
      if (std::memchr(p_, '\n', van) != nullptr) return true;
      if (hol_ == ig_) return van > 0;
      char* eleje = puffer_.data();
      if (van == puffer_.size()) {  // a line longer than the buffer
        tomb<char> nagyobb;
        nagyobb.resize(2 * puffer_.size());
        std::memcpy(nagyobb.data(), p_, van);
        puffer_ = std::move(nagyobb);
        eleje = puffer_.data();
      } else if (van > 0) {
        std::memmove(eleje, p_, van);
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
          puffer_.size() - van, ig_ - hol_));
      reszt_olvas(*kor_, hol_, eleje + van, n);
      hol_ += n;
      p_ = eleje;
      veg_ = eleje + van + n;
    }
  }

  void engedj(const char* eddig) {
    if (elenged_ && eddig > elengedve_) {
      kor_->elenged(elengedve_, static_cast<std::size_t>(eddig - elengedve_));
    }
    elengedve_ = eddig;
  }

  // The rows in place: [kezd_, veg_), read up to p_.
  const char* kezd_ = nullptr;
  const char* veg_ = nullptr;
  const char* p_ = nullptr;
  const char* elengedve_ = nullptr;
  kornyezet* kor_ = nullptr;
  bool elenged_ = false;  // kor_ is told of what was read
  // The rows through a buffer: [tol_, ig_) of the text, read up to hol_;
  // the buffer holds [p_, veg_) of what is not yet taken.
  std::uint64_t tol_ = 0, ig_ = 0, hol_ = 0;
  tomb<char> puffer_;
  std::uint64_t szam_ = 0;
  // The rows from stores: read by olvaso_, from tarak_[tar_].
  std::unique_ptr<rekord_olvaso> olvaso_;
  std::vector<tar_resz> tarak_;
  std::size_t tar_ = 0;
};

// A buffer size for `n` buffers open at once in `keret` bytes.
inline std::size_t puffer_meret(std::size_t keret, std::size_t n) {
  const std::size_t p = keret / 8 / std::max<std::size_t>(n, 1);
  return std::min<std::size_t>(std::max<std::size_t>(p, 4096), 1 << 20);
}

// The left operand of a join: a relation's range of the input's text, or a
// store of numbered rows.
struct bal_oldal {
  std::uint64_t kezd = 0;
  std::uint64_t veg = 0;
  atmeneti* tar = nullptr;
};

// Reads the rows of a left operand with `mezok` fields a block at a time.
class blokk_olvaso {
 public:
  // Blocks of about `meret` bytes of rows of `b`, of the text of `be`, or
  // read from a store through a buffer of `puffer` bytes; `kor` as for
  // sor_forras.
  blokk_olvaso(const bemenet_vazlat& be, const bal_oldal& b, std::size_t mezok,
               std::size_t meret, std::size_t puffer, kornyezet* kor)
      : sajat_(b.tar != nullptr ? sor_forras(b.tar, puffer)
                                : sor_forras(be, b.kezd, b.veg, kor, false)),
        sorok_(&sajat_),
        elengedve_(sajat_.utana()),
        mezok_(mezok),
        meret_(std::max<std::size_t>(meret, 1)),
        kor_(kor) {}
  // Blocks of about `meret` bytes of the rows of `f`, which must outlive
  // this; nothing is let go of.
  blokk_olvaso(sor_forras* f, std::size_t mezok, std::size_t meret)
      : sorok_(f),
        elengedve_(nullptr),
        mezok_(mezok),
        meret_(std::max<std::size_t>(meret, 1)),
        kor_(nullptr) {}
  blokk_olvaso(const blokk_olvaso&) = delete;
  blokk_olvaso& operator=(const blokk_olvaso&) = delete;

  // Sets *s to the next block's rows; false when none are left. Rows of a
  // range refer to its text, and the block before may still be in use
  // while this one is read: the text of the block before that is let go of
  // only now. With `szamok`, sets it to the rows' numbers; with `hashek`,
  // to the hashes each row's record holds before it (see rekord_iro).
  bool kovetkezo(sor_tar* s, std::vector<std::uint64_t>* szamok = nullptr,
                 std::vector<std::uint64_t>* hashek = nullptr) {
    s->clear();
    if (szamok != nullptr) szamok->clear();
    if (hashek != nullptr) hashek->clear();
    engedj(elozo_vege_);
    elozo_vege_ = sorok_->utana();
    std::string_view sz;
    if (szamok == nullptr && hashek == nullptr &&
        sorok_->szakasz(meret_, &sz)) {
      // The block's rows whole, where each line ends in a bare line feed
      // (and a relation of one field has no empty line, which is one
      // empty value); else line by line.
      if (mezok_ == 1 || !s->kulso_sorok(sz)) {
        soronkent(sz, [this, s](std::string_view sor, const char* kov) {
          sort_tarba(sor, kov, mezok_, s);
          return true;
        });
      }
      sorok_->szamol(s->size());
      return s->size() > 0;
    }
    std::size_t bajt = 0;
    std::uint64_t szam = 0;
    std::string_view sor;
    while (bajt < meret_ && sorok_->kovetkezo(&szam, &sor)) {
      if (hashek != nullptr) {
        std::uint64_t h = 0;
        std::memcpy(&h, sor.data(), 8);
        hashek->push_back(h);
        sor.remove_prefix(8);
      }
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
    if (eddig != nullptr && kor_ != nullptr && eddig > elengedve_) {
      kor_->elenged(elengedve_, static_cast<std::size_t>(eddig - elengedve_));
      elengedve_ = eddig;
    }
  }

  sor_forras sajat_;   // the rows, when this reads a left operand of its own
  sor_forras* sorok_;  // the rows read
  const char* elengedve_;
  const char* elozo_vege_ = nullptr;  // where the last block read began
  std::size_t mezok_;
  std::size_t meret_;
  kornyezet* kor_;  // told of what was read, when set
};

#endif  // NATJOIN_SOR_OLVASO_H_
