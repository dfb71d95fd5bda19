// Temporary stores, in memory or in files, and numbered rows written to
// them and read back.

#ifndef NATJOIN_ATMENETI_H_
#define NATJOIN_ATMENETI_H_

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "memoria.h"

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

// The memory shared by the stores of a run that begin in memory: at most
// `hely` bytes in all. A store that would go past it moves to a store that
// `fajl` makes (a file), so the budget decides where each store lives, one
// store at a time, as a hybrid hash join decides for its parts.
class tar_keret {
 public:
  tar_keret(std::size_t hely, std::function<std::unique_ptr<atmeneti>()> fajl)
      : hely_(hely), fajl_(std::move(fajl)) {}
  tar_keret(const tar_keret&) = delete;
  tar_keret& operator=(const tar_keret&) = delete;

  // A new, empty store, in memory until it would overrun the budget. The
  // stores must not outlive this object. Callable from any thread.
  std::unique_ptr<atmeneti> uj();

  // Bytes held in memory by the stores now.
  std::size_t hasznalt() const { return hasznalt_.load(); }

 private:
  class tar;

  // Takes n bytes of the budget; false when they are not left.
  bool foglal(std::size_t n) {
    std::size_t h = hasznalt_.load();
    do {
      if (n > hely_ - h) return false;
    } while (!hasznalt_.compare_exchange_weak(h, h + n));
    return true;
  }
  void felszabadit(std::size_t n) { hasznalt_ -= n; }

  std::size_t hely_;
  std::function<std::unique_ptr<atmeneti>()> fajl_;
  std::atomic<std::size_t> hasznalt_{0};
};

// A store of tar_keret: blocks of memory, then, once the budget is spent,
// all of it in a file.
class tar_keret::tar : public atmeneti {
 public:
  explicit tar(tar_keret* keret) : keret_(keret) {}
  ~tar() override { keret_->felszabadit(blokkok_.size() * kBlokk); }

  void ir(const char* p, std::size_t n) override {
    while (n > 0 && !fajl_) {
      const std::size_t hely = blokkok_.size() * kBlokk - meret_;
      if (hely == 0) {
        if (!keret_->foglal(kBlokk)) {
          atkoltozik();
          break;
        }
        // Not filled with zeros: every byte is written before it is read.
        blokkok_.push_back(std::unique_ptr<char[]>(new char[kBlokk]));
        continue;
      }
      const std::size_t db = std::min(hely, n);
      std::memcpy(blokkok_.back().get() + meret_ % kBlokk, p, db);
      meret_ += db;
      p += db;
      n -= db;
    }
    if (n > 0) fajl_->ir(p, n);
  }

  std::size_t olvas(std::uint64_t hol, char* p, std::size_t n) override {
    if (fajl_) return fajl_->olvas(hol, p, n);
    if (hol >= meret_) return 0;
    const std::size_t h = static_cast<std::size_t>(hol);
    n = std::min({n, meret_ - h, kBlokk - h % kBlokk});
    std::memcpy(p, blokkok_[h / kBlokk].get() + h % kBlokk, n);
    return n;
  }

 private:
  static constexpr std::size_t kBlokk = std::size_t{1} << 20;

  // Moves what is in memory to a file and gives its memory back.
  void atkoltozik() {
    fajl_ = keret_->fajl_();
    for (std::size_t i = 0; i < blokkok_.size(); ++i) {
      fajl_->ir(blokkok_[i].get(), std::min(kBlokk, meret_ - i * kBlokk));
    }
    keret_->felszabadit(blokkok_.size() * kBlokk);
    blokkok_.clear();
  }

  tar_keret* keret_;
  std::vector<std::unique_ptr<char[]>> blokkok_;
  std::size_t meret_ = 0;
  std::unique_ptr<atmeneti> fajl_;
};

inline std::unique_ptr<atmeneti> tar_keret::uj() {
  return std::make_unique<tar>(this);
}

// Where a record begins in a store of rekord_iro: its offset, and the
// number of the record before it (0 for none), from which the numbers
// after it count. A reader may start there (rekord_olvaso::ugrik).
struct rekord_jel {
  std::uint64_t hol = 0;
  std::uint64_t elozo = 0;
};

// Writes numbered rows to a store, through a buffer. The numbers of a
// store never decrease; each record is the step from the previous number
// and the row's length, both as varints (7 bits a byte, low bits first),
// then the row.
class rekord_iro {
 public:
  // `t` must outlive the writer; `puffer` is the buffer's size.
  rekord_iro(atmeneti* t, std::size_t puffer) : t_(t), meret_(puffer) {
    buf_.bovit(puffer);
    buf_.clear();
  }
  rekord_iro(const rekord_iro&) = delete;
  rekord_iro& operator=(const rekord_iro&) = delete;

  // Appends the row `sor` numbered `szam`, at least the last number.
  void ir(std::uint64_t szam, std::string_view sor) {
    rekord(szam, std::string_view(), sor);
  }
  // Appends the row `sor` numbered `szam` after the 8 bytes of `h`: a
  // record that sor_forras reads as h's bytes followed by the row.
  void ir(std::uint64_t szam, std::uint64_t h, std::string_view sor) {
    rekord(szam, std::string_view(reinterpret_cast<const char*>(&h), 8), sor);
  }
  // Appends the row of the `n` values at v, joined by commas, numbered
  // `szam`, at least the last number: made in the buffer, not copied there.
  template <class S>
  void ir(std::uint64_t szam, const S* v, std::size_t n) {
    vesszovel(v, n, kezd(szam, vesszovel_hossz(v, n)));
  }

  // Writes what is buffered to the store.
  void urit() {
    if (buf_.size() == 0) return;
    t_->ir(buf_.data(), buf_.size());
    irt_ += buf_.size();
    buf_.clear();
  }

  // Notes in *jelek, in order, where each buffer written from now on
  // begins, and with `lepes` also where each record begins that is the
  // first numbered past a multiple of lepes, to read the store from there;
  // *jelek must outlive the writer. The first record numbered i or more
  // then begins at the last place noted before i, for every multiple i
  // of lepes up to the last number.
  void jeleket_ir(std::vector<rekord_jel>* jelek, std::uint64_t lepes = 0) {
    jelek_ = jelek;
    lepes_ = lepes;
  }

  // The bytes written to the store and buffered.
  std::uint64_t bajt() const { return irt_ + buf_.size(); }

  // The most bytes before a row: two varints of 64 bits.
  static constexpr std::size_t kFej = 20;

 private:
  // Appends the record numbered `szam` of `elol` followed by `sor`.
  void rekord(std::uint64_t szam, std::string_view elol, std::string_view sor) {
    char* p = kezd(szam, elol.size() + sor.size());
    masol(p, elol.data(), elol.size());
    masol(p + elol.size(), sor.data(), sor.size());
  }

  // Appends the head of the record numbered `szam` of `n` bytes; returns
  // where those go.
  char* kezd(std::uint64_t szam, std::size_t n) {
    if (buf_.size() > 0 && buf_.size() + kFej + n > meret_) urit();
    if (jelek_ != nullptr &&
        (buf_.size() == 0 ||
         (lepes_ != 0 && szam / lepes_ != elozo_ / lepes_))) {
      jelek_->push_back(rekord_jel{irt_ + buf_.size(), elozo_});
    }
    // The head is written in place, kFej bytes taken and the rest given
    // back: copied from aside, a head of a few bytes cost a library call.
    char* p = buf_.bovit(kFej + n);
    char* e = varint(n, varint(szam - elozo_, p));
    buf_.resize(buf_.size() - kFej + static_cast<std::size_t>(e - p));
    elozo_ = szam;
    return e;
  }

  static char* varint(std::uint64_t n, char* p) {
    for (; n >= 0x80; n >>= 7) *p++ = static_cast<char>(n | 0x80);
    *p++ = static_cast<char>(n);
    return p;
  }

  atmeneti* t_;
  std::size_t meret_;
  tomb<char> buf_;
  std::uint64_t elozo_ = 0;
  std::uint64_t irt_ = 0;  // bytes written to the store
  std::vector<rekord_jel>* jelek_ = nullptr;
  std::uint64_t lepes_ = 0;
};

// Reads the records of rekord_iro back, in order, from the start. Readers
// of several threads are made at once: each has cache lines of its own.
class alignas(64) rekord_olvaso {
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
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(
          buf_.size() - hossz_, veg_ - std::min(veg_, hol_)));
      const std::size_t r =
          k == 0 ? 0 : t_->olvas(hol_, buf_.data() + hossz_, k);
      if (r == 0) vege_ = true;
      hol_ += r;
      hossz_ += r;
    }
  }

  // Starts again from the first record.
  void elejere() { ugrik(rekord_jel()); }
  // Reads the records of `t` from the start instead; `t` must outlive the
  // reader.
  void masikat(atmeneti* t) {
    t_ = t;
    elejere();
  }

  // Goes on from `jel`, a place rekord_iro noted in this store, and reads
  // the records that begin before the offset `veg`, a record's start.
  void ugrik(const rekord_jel& jel, std::uint64_t veg = UINT64_MAX) {
    hol_ = jel.hol;
    veg_ = veg;
    pos_ = hossz_ = 0;
    elozo_ = jel.elozo;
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
  std::uint64_t veg_ = UINT64_MAX;
  std::size_t pos_ = 0, hossz_ = 0;
  std::uint64_t elozo_ = 0;
  bool vege_ = false;
};

#endif  // NATJOIN_ATMENETI_H_
