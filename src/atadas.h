// The ordered hand-off: work on n items cut into stretches that threads
// take in turn, each stretch's output handed over in pieces, and taken by
// one thread stretch after stretch, in the items' order.

#ifndef NATJOIN_ATADAS_H_
#define NATJOIN_ATADAS_H_

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "memoria.h"
#include "parhuzamos.h"
#include "sor_tar.h"

// Rows of text made by one thread, each closed by "\n", and, when asked
// for, where each ends.
struct adag {
  tomb<char> szoveg;
  tomb<std::uint64_t> vegek;
  void clear() {
    szoveg.clear();
    vegek.clear();
  }
};

// Appends rows to an adag through a buffer of its own, whose whole cache
// lines go on into the adag past the caches (see kozvetlen_masol). An
// adag is filled on one thread and written out on another, and then
// filled again: a row stored into it the usual way would first fetch its
// line, from memory or from the cache of the thread that wrote it out.
// The adag must not be read or handed over before ont().
class adag_iro {
 public:
  explicit adag_iro(adag* a) : a_(a) {}
  adag_iro(const adag_iro&) = delete;
  adag_iro& operator=(const adag_iro&) = delete;

  // Appends the line of the `n` pieces at v (see sorba); returns its bytes.
  template <class S>
  std::size_t sor(const S* v, std::size_t n) {
    const std::size_t hossz = vesszovel_hossz(v, n) + 1;
    if (n_ + hossz > sizeof b_) ont(false);
    if (n_ + hossz > sizeof b_) {  // a row longer than the buffer
      ont(true);
      sorba(v, n, &a_->szoveg);
    } else {
      *vesszovel(v, n, b_ + n_) = '\n';
      n_ += hossz;
    }
    return hossz;
  }
  // The adag's bytes, those still in the buffer among them: after sor(),
  // the end of that row in the adag's text once ont() has been.
  std::size_t meret() const { return a_->szoveg.size() + n_; }
  // Moves every byte of the buffer into the adag.
  void ont() { ont(true); }

 private:
  // Moves the buffer's whole cache lines into the adag, or all of it.
  void ont(bool mind) {
    const std::size_t m = mind ? n_ : n_ / 64 * 64;
    kozvetlen_masol(a_->szoveg.bovit(m), b_, m);
    std::memmove(b_, b_ + m, n_ - m);
    n_ -= m;
    if (mind) kozvetlen_vege();
  }

  adag* a_;
  alignas(64) char b_[8192];
  std::size_t n_ = 0;
};

// Hands adags made by several threads over to one taker in the order of
// the items they were made from. Stretches are given out in order as
// threads ask for them (kioszt); a thread hands each adag of its stretch
// over as it fills (atad); the taker takes the adags of one stretch after
// the other (atvesz). A thread waits while two adags per thread wait,
// unless none of its stretch waits and the taker takes that stretch now:
// memory stays bounded whatever a stretch makes, and the stretch being
// taken always goes on. Thread-safe; one taker.
class sorrendi_atadas {
 public:
  // `n` items for `munkasok` threads, adags of about `adag_meret` bytes,
  // and stretches of `szakasz` items (0: sized from the output per item
  // seen so far, to make about half an adag each).
  sorrendi_atadas(std::size_t n, unsigned munkasok, std::size_t adag_meret,
                  std::size_t szakasz)
      : n_(n),
        munkasok_(std::max(1u, munkasok)),
        adag_meret_(std::max<std::size_t>(1, adag_meret)),
        szakasz_(szakasz),
        varhat_(2 * adag_meret_ * munkasok_),
        legfeljebb_(std::max<std::size_t>(
            1,
            std::min<std::size_t>(n / (std::size_t{munkasok_} * 8), 1 << 16))) {
  }

  // The size an adag is handed over at.
  std::size_t adag_meret() const { return adag_meret_; }

  // Gives out the next stretch: its number *s and its items *tol..*ig - 1;
  // false when none is left or the run stops.
  bool kioszt(std::size_t* s, std::size_t* tol, std::size_t* ig) {
    std::lock_guard<std::mutex> zar(zar_);
    if (leall_ || kiosztva_ >= n_) return false;
    std::size_t k = szakasz_;
    if (k == 0) {
      k = 256;
      if (sor_ > 0) {
        const double per_sor = std::max(bajt_ / sor_, 1.0);
        k = static_cast<std::size_t>(
            std::max(1.0, static_cast<double>(adag_meret_) / 2 / per_sor));
      }
      k = std::min(k, legfeljebb_);
    }
    *s = szakaszok_.size();
    *tol = kiosztva_;
    *ig = std::min(n_, *tol + k);
    kiosztva_ = *ig;
    szakaszok_.emplace_back();
    valtozott_.notify_all();
    return true;
  }

  // Hands *a over for stretch s, and makes *a an empty adag (one taken
  // before, when there is one, whose memory is kept). With `elemek` > 0 it
  // was the stretch's last, and its `elemek` items made `bajt` bytes in
  // all. False when the run stops.
  bool atad(std::size_t s, adag* a, std::size_t elemek, std::size_t bajt) {
    std::unique_lock<std::mutex> zar(zar_);
    valtozott_.wait(zar, [&] {
      return leall_ || varo_ < varhat_ ||
             (s == iro_ && szakaszok_[s].kesz.empty());
    });
    if (leall_) return false;
    varo_ += a->szoveg.size();
    szakaszok_[s].kesz.push_back(std::move(*a));
    if (elemek > 0) {
      szakaszok_[s].vege = true;
      sor_ += static_cast<double>(elemek);
      bajt_ += static_cast<double>(bajt);
    }
    *a = adag();
    if (!szabad_.empty()) {
      *a = std::move(szabad_.back());
      szabad_.pop_back();
    }
    valtozott_.notify_all();
    return true;
  }

  // Calls feldolgoz(a) for every adag handed over, stretch after stretch,
  // until every item's are taken or the run stops.
  template <class F>
  void atvesz(F&& feldolgoz) {
    for (std::size_t s = 0;; ++s) {
      std::unique_lock<std::mutex> zar(zar_);
      valtozott_.wait(zar, [&] {
        return leall_ || s < szakaszok_.size() || kiosztva_ >= n_;
      });
      if (leall_ || s >= szakaszok_.size()) return;
      iro_ = s;
      valtozott_.notify_all();
      szakasz& sz = szakaszok_[s];
      for (;;) {
        valtozott_.wait(zar,
                        [&] { return leall_ || !sz.kesz.empty() || sz.vege; });
        if (leall_) return;
        if (sz.kesz.empty()) break;  // the stretch is done
        adag a = std::move(sz.kesz.front());
        sz.kesz.pop_front();
        varo_ -= a.szoveg.size();
        valtozott_.notify_all();
        zar.unlock();
        feldolgoz(a);
        a.clear();
        zar.lock();
        if (szabad_.size() < munkasok_) szabad_.push_back(std::move(a));
      }
    }
  }

  // Stops the run, keeping `hiba` (when set, and no error was kept yet)
  // for elso_hiba(): every call waiting or to come returns.
  void leallit(std::exception_ptr hiba = nullptr) {
    std::lock_guard<std::mutex> zar(zar_);
    if (hiba && !hiba_) hiba_ = std::move(hiba);
    leall_ = true;
    valtozott_.notify_all();
  }

  // The first error given to leallit(), or null.
  std::exception_ptr elso_hiba() {
    std::lock_guard<std::mutex> zar(zar_);
    return hiba_;
  }

 private:
  struct szakasz {
    std::deque<adag> kesz;
    bool vege = false;
  };

  const std::size_t n_;
  const unsigned munkasok_;
  const std::size_t adag_meret_;
  const std::size_t szakasz_;
  const std::size_t varhat_;      // bytes that may wait
  const std::size_t legfeljebb_;  // the most items a stretch may have
  std::mutex zar_;
  std::condition_variable valtozott_;
  std::deque<szakasz> szakaszok_;  // in the order given out
  std::size_t kiosztva_ = 0;       // items given out
  double bajt_ = 0, sor_ = 0;      // output and items of done stretches
  std::vector<adag> szabad_;       // taken, to be filled again
  std::size_t iro_ = 0;            // the stretch the taker takes now
  std::size_t varo_ = 0;           // bytes waiting to be taken
  bool leall_ = false;
  std::exception_ptr hiba_;
};

// Runs the work of `atadas` on up to `munkasok` threads and hands its
// output to feldolgoz(a), on the caller's thread, in the items' order:
// each thread, numbered w from 0, takes stretch after stretch (kioszt) and
// calls szakasz(w, s, tol, ig, &a, &bajt) for stretch s of the items
// tol..ig - 1,
// which writes its output into the adag a, hands a over (atadas.atad(s,
// &a, 0, 0)) whenever it is full, returns false when that did, and counts
// the bytes it made in bajt; the last adag of the stretch is handed over
// after it. The first error of a thread stops the run and is thrown here.
// Returns false, having done nothing, when no thread could be started:
// the caller then does the work alone.
template <class Szakasz, class Feldolgoz>
bool sorrendben_futtat(sorrendi_atadas& atadas, unsigned munkasok,
                       Szakasz&& szakasz, Feldolgoz&& feldolgoz) {
  auto szal = [&](unsigned w) {
    try {
      adag a;
      for (std::size_t s, tol, ig; atadas.kioszt(&s, &tol, &ig);) {
        std::size_t bajt = 0;
        if (!szakasz(w, s, tol, ig, &a, &bajt) ||
            !atadas.atad(s, &a, ig - tol, bajt)) {
          return;
        }
      }
    } catch (...) {
      atadas.leallit(std::current_exception());
    }
  };
  // On kept threads (see szalkeszlet): a pipeline runs once for each
  // block of left rows, and threads started for each often began only
  // once the block before was written. Fewer threads than asked for: the
  // ones that come do the work.
  szalkeszlet& k = szalkeszlet::kozos();
  std::atomic<unsigned> kovetkezo{0};
  szalkeszlet::munka m([&] { szal(kovetkezo.fetch_add(1)); });
  const unsigned szalak = std::max(1u, munkasok);
  auto leallit = [&]() {
    atadas.leallit();
    k.lezar(&m);
  };
  if (k.indit(&m, szalak) == 0) {
    k.lezar(&m);
    return false;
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
  return true;
}

#endif  // NATJOIN_ATADAS_H_
