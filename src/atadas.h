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
// taken always goes on. The items are known at the start, or come in
// groups that the threads read as they go (see kioszt); a stretch lies in
// one group. Thread-safe; one taker.
class sorrendi_atadas {
 public:
  // `n` items for `munkasok` threads, adags of about `adag_meret` bytes,
  // and stretches of `szakasz` items (0: sized from the output per item
  // seen so far, to make about half an adag each).
  sorrendi_atadas(std::size_t n, unsigned munkasok, std::size_t adag_meret,
                  std::size_t szakasz)
      : sorrendi_atadas(
            munkasok, adag_meret, szakasz, 1,
            std::min<std::size_t>(n / (std::size_t{std::max(1u, munkasok)} * 8),
                                  kLegfeljebb)) {
    nyitott_ = false;
    if (n > 0) csoportok_.push_back(csoport{n, 0});
    n_ = n;
  }
  // The same for items that come in groups, read by the threads while the
  // run goes: while fewer than `elore` groups are held, the next thread to
  // ask for a stretch reads the next group (see kioszt). A group is held
  // from when it is read until its items and those of every group before
  // it are done.
  sorrendi_atadas(unsigned munkasok, std::size_t adag_meret,
                  std::size_t szakasz, std::size_t elore)
      : sorrendi_atadas(munkasok, adag_meret, szakasz, elore, kLegfeljebb) {}

  // The size an adag is handed over at.
  std::size_t adag_meret() const { return adag_meret_; }

  // Gives out the next stretch: its number *s, its group *g (from 0) and
  // its items *tol..*ig - 1 among the group's; false when none is left or
  // the run stops. When the next group is to be read, this thread reads
  // it first: olvas() returns its items, or 0 when there are no more
  // groups; a group read before must not be touched while it runs.
  template <class Olvas>
  bool kioszt(std::size_t* s, std::size_t* g, std::size_t* tol, std::size_t* ig,
              Olvas&& olvas) {
    std::unique_lock<std::mutex> zar(zar_);
    for (;;) {
      if (leall_) return false;
      if (nyitott_ && !olvasnak_ && csoportok_.size() < elore_) {
        olvasnak_ = true;
        zar.unlock();
        const std::size_t db = olvas();
        zar.lock();
        olvasnak_ = false;
        if (db == 0) {
          nyitott_ = false;
        } else {
          csoportok_.push_back(csoport{db, 0});
          n_ += db;
        }
        valtozott_.notify_all();
        continue;
      }
      if (kiosztva_ < n_) break;
      if (!nyitott_) return false;
      valtozott_.wait(zar);
    }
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
    const csoport& c = csoportok_[kioszto_ - elso_csoport_];
    *s = elso_szakasz_ + szakaszok_.size();
    *g = kioszto_;
    *tol = kiosztva_ - csoport_kezd_;
    *ig = std::min(c.db, *tol + k);
    kiosztva_ = csoport_kezd_ + *ig;
    if (*ig == c.db) {
      ++kioszto_;
      csoport_kezd_ = kiosztva_;
    }
    szakaszok_.emplace_back();
    szakaszok_.back().csoport = *g;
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
             (s == iro_ && szakaszok_[s - elso_szakasz_].kesz.empty());
    });
    if (leall_) return false;
    szakasz& sz = szakaszok_[s - elso_szakasz_];
    varo_ += a->szoveg.size();
    sz.kesz.push_back(std::move(*a));
    if (elemek > 0) {
      sz.vege = true;
      sor_ += static_cast<double>(elemek);
      bajt_ += static_cast<double>(bajt);
      csoportok_[sz.csoport - elso_csoport_].kesz += elemek;
      while (!csoportok_.empty() &&
             csoportok_.front().kesz == csoportok_.front().db &&
             elso_csoport_ < kioszto_) {
        csoportok_.pop_front();
        ++elso_csoport_;
      }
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
        return leall_ || s < elso_szakasz_ + szakaszok_.size() ||
               (!nyitott_ && kiosztva_ >= n_);
      });
      if (leall_ || s >= elso_szakasz_ + szakaszok_.size()) return;
      iro_ = s;
      valtozott_.notify_all();
      szakasz& sz = szakaszok_.front();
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
      szakaszok_.pop_front();
      ++elso_szakasz_;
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
  // The most items a stretch may have.
  static constexpr std::size_t kLegfeljebb = std::size_t{1} << 16;

  sorrendi_atadas(unsigned munkasok, std::size_t adag_meret,
                  std::size_t szakasz, std::size_t elore,
                  std::size_t legfeljebb)
      : munkasok_(std::max(1u, munkasok)),
        adag_meret_(std::max<std::size_t>(1, adag_meret)),
        szakasz_(szakasz),
        varhat_(2 * adag_meret_ * munkasok_),
        legfeljebb_(std::max<std::size_t>(1, legfeljebb)),
        elore_(std::max<std::size_t>(1, elore)) {}

  struct szakasz {
    std::deque<adag> kesz;
    std::size_t csoport = 0;
    bool vege = false;
  };
  struct csoport {
    std::size_t db, kesz;  // its items, and those done
  };

  const unsigned munkasok_;
  const std::size_t adag_meret_;
  const std::size_t szakasz_;
  const std::size_t varhat_;      // bytes that may wait
  const std::size_t legfeljebb_;  // the most items a stretch may have
  const std::size_t elore_;       // the most groups held
  std::mutex zar_;
  std::condition_variable valtozott_;
  // The stretches not yet taken whole, in the order given out; the first
  // is stretch elso_szakasz_.
  std::deque<szakasz> szakaszok_;
  std::size_t elso_szakasz_ = 0;
  // The groups held, the first of them group elso_csoport_; the items
  // given out so far are in groups before kioszto_, which begins with
  // item csoport_kezd_.
  std::deque<csoport> csoportok_;
  std::size_t elso_csoport_ = 0, kioszto_ = 0, csoport_kezd_ = 0;
  std::size_t n_ = 0;              // items, in the groups read so far
  std::size_t kiosztva_ = 0;       // items given out
  bool nyitott_ = true;            // more groups may come
  bool olvasnak_ = false;          // a thread reads the next one
  double bajt_ = 0, sor_ = 0;      // output and items of done stretches
  std::vector<adag> szabad_;       // taken, to be filled again
  std::size_t iro_ = 0;            // the stretch the taker takes now
  std::size_t varo_ = 0;           // bytes waiting to be taken
  bool leall_ = false;
  std::exception_ptr hiba_;
};

// Runs the work of `atadas` on up to `munkasok` threads and hands its
// output to feldolgoz(a), on the caller's thread, in the items' order:
// each thread, numbered w from 0, takes stretch after stretch (kioszt,
// which calls olvas() when the thread is to read the next group first)
// and calls szakasz(w, s, g, tol, ig, &a, &bajt) for stretch s of the
// items tol..ig - 1 of group g, which writes its output into the adag a,
// hands a over (atadas.atad(s, &a, 0, 0)) whenever it is full, returns
// false when that did, and counts the bytes it made in bajt; the last
// adag of the stretch is handed over after it. The first error of a
// thread stops the run and is thrown here. Returns false, having done
// nothing, when no thread could be started: the caller then does the
// work alone.
template <class Olvas, class Szakasz, class Feldolgoz>
bool sorrendben_futtat(sorrendi_atadas& atadas, unsigned munkasok,
                       Olvas&& olvas, Szakasz&& szakasz,
                       Feldolgoz&& feldolgoz) {
  auto szal = [&](unsigned w) {
    try {
      adag a;
      for (std::size_t s, g, tol, ig;
           atadas.kioszt(&s, &g, &tol, &ig, olvas);) {
        std::size_t bajt = 0;
        if (!szakasz(w, s, g, tol, ig, &a, &bajt) ||
            !atadas.atad(s, &a, ig - tol, bajt)) {
          return;
        }
      }
    } catch (...) {
      atadas.leallit(std::current_exception());
    }
  };
  // On kept threads (see szalkeszlet), which every run of a fold shares.
  // Fewer threads than asked for: the ones that come do the work.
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
