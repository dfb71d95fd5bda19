// Running work on several threads.

#ifndef NATJOIN_PARHUZAMOS_H_
#define NATJOIN_PARHUZAMOS_H_

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Threads kept for work that comes in short stretches, such as the rounds
// of an index build: a thread started for each would often begin only once
// its starter waits for it, the system placing a new thread beside the
// one that starts it, so that a stretch of a few milliseconds ran on one
// CPU. A kept thread that is woken runs on a CPU that is free, and a new
// one leaves its starter's CPU at once (see elkoltozik).
class szalkeszlet {
 public:
  // A piece of work lent to the pool's threads (see indit).
  class munka {
   public:
    explicit munka(std::function<void()> f) : f_(std::move(f)) {}
    munka(const munka&) = delete;
    munka& operator=(const munka&) = delete;

   private:
    friend class szalkeszlet;
    std::function<void()> f_;
    unsigned kert_ = 0, vette_ = 0, fut_ = 0;
    bool lezart_ = true;
  };

  // The pool of this process.
  static szalkeszlet& kozos() {
    // Never destroyed: its threads wait on it until the process ends. A
    // child of fork() has none of them and makes a pool of its own.
    static std::atomic<szalkeszlet*> k{nullptr};
    static std::mutex zar;
    szalkeszlet* p = k.load(std::memory_order_acquire);
    if (p != nullptr && p->pid_ == ::getpid()) return *p;
    std::lock_guard<std::mutex> l(zar);
    p = k.load(std::memory_order_relaxed);
    if (p == nullptr || p->pid_ != ::getpid()) {
      p = new szalkeszlet;
      k.store(p, std::memory_order_release);
    }
    return *p;
  }

  // Lets up to `szalak` threads of the pool, started as needed, each run
  // m's function once, until lezar(m). The function must be safe to run
  // on several threads at once and any number of times, and must not
  // throw; `m` must outlive lezar(m). Returns how many threads wait for
  // work now, at most `szalak`: fewer where the system gives fewer, and
  // none only when no thread can be had.
  unsigned indit(munka* m, unsigned szalak) {
    std::lock_guard<std::mutex> l(zar_);
    m->kert_ = szalak;
    m->vette_ = m->fut_ = 0;
    m->lezart_ = false;
    if (szalak == 0) return 0;
    sor_.push_back(m);
    const int itt = ::sched_getcpu();
    while (varnak_ < szalak && szalak_ < kLegtobb) {
      try {
        std::thread([this, itt] { fut(itt); }).detach();
      } catch (...) {
        break;
      }
      ++szalak_;
      ++varnak_;
    }
    van_.notify_all();
    return std::min(szalak, varnak_);
  }

  // Lets no more threads take m's work, and returns once those that took
  // it have returned from it.
  void lezar(munka* m) {
    std::unique_lock<std::mutex> l(zar_);
    m->lezart_ = true;
    for (std::size_t i = 0; i < sor_.size(); ++i) {
      if (sor_[i] == m) {
        sor_.erase(sor_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    kesz_.wait(l, [m] { return m->fut_ == 0; });
  }

 private:
  static constexpr unsigned kLegtobb = 256;

  szalkeszlet() : pid_(::getpid()) {}

  // Moves the calling thread, new, off the CPU `indito` that started it,
  // where another one may run it. The system begins a new thread on its
  // starter's CPU and moves it only at its next balancing: two threads
  // shared one CPU for the first 20 to 40 ms of a run, a sixth of the
  // input check of chain3 at SCALE=10. The thread may then run anywhere
  // it could before.
  static void elkoltozik(int indito) {
    cpu_set_t mind;
    if (indito < 0 || indito >= CPU_SETSIZE ||
        ::sched_getaffinity(0, sizeof mind, &mind) != 0 ||
        !CPU_ISSET(indito, &mind) || CPU_COUNT(&mind) < 2) {
      return;
    }
    cpu_set_t mashol = mind;
    CPU_CLR(indito, &mashol);
    if (::sched_setaffinity(0, sizeof mashol, &mashol) == 0) {
      ::sched_setaffinity(0, sizeof mind, &mind);
    }
  }

  void fut(int indito) {
    elkoltozik(indito);
    // Signals sent to the process go to the threads that run the program:
    // a thread that holds them back for a while (see jelek_tartva) then
    // gets them once it lets them through, not a kept thread at once.
    sigset_t jelek;
    sigemptyset(&jelek);
    for (int j : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXCPU}) {
      sigaddset(&jelek, j);
    }
    pthread_sigmask(SIG_BLOCK, &jelek, nullptr);
    std::unique_lock<std::mutex> l(zar_);
    for (;;) {
      van_.wait(l, [this] { return !sor_.empty(); });
      munka* m = sor_.front();
      if (++m->vette_ == m->kert_) sor_.erase(sor_.begin());
      ++m->fut_;
      --varnak_;
      l.unlock();
      m->f_();
      l.lock();
      ++varnak_;
      if (--m->fut_ == 0 && m->lezart_) kesz_.notify_all();
    }
  }

  const pid_t pid_;
  std::mutex zar_;
  std::condition_variable van_, kesz_;
  std::vector<munka*> sor_;  // work that threads may still take
  unsigned szalak_ = 0;      // threads started
  unsigned varnak_ = 0;      // of them, those waiting for work
};

// Runs f(0), ..., f(n - 1), on up to `munkasok` threads (the caller's among
// them, the others from szalkeszlet::kozos()) when n > 1. The first
// exception thrown is thrown again here, once every call has ended.
template <class F>
void parhuzamosan(unsigned munkasok, std::size_t n, F&& f) {
  if (munkasok <= 1 || n <= 1) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  std::atomic<std::size_t> kovetkezo{0};
  std::exception_ptr elso_hiba;
  std::mutex hiba_zar;
  auto vegez = [&]() {
    for (std::size_t i; (i = kovetkezo.fetch_add(1)) < n;) {
      try {
        f(i);
      } catch (...) {
        std::lock_guard<std::mutex> zar(hiba_zar);
        if (!elso_hiba) elso_hiba = std::current_exception();
        kovetkezo = n;
      }
    }
  };
  szalkeszlet& k = szalkeszlet::kozos();
  szalkeszlet::munka m(vegez);
  k.indit(&m, static_cast<unsigned>(std::min<std::size_t>(munkasok, n) - 1));
  vegez();
  k.lezar(&m);
  if (elso_hiba) std::rethrow_exception(elso_hiba);
}

// Sorts [eleje, vege) by the strict weak order `less` on up to `munkasok`
// threads, in place: a range of at least 2 * `legalabb` elements is split
// about the median of a sample of its elements, each side on its share of
// the threads. However the sample falls, a split costs one pass over the
// range and each side is sorted in O(n log n): at worst about one
// thread's time.
template <class It, class Less>
void rendez(It eleje, It vege, const Less& less, unsigned munkasok,
            std::size_t legalabb = std::size_t{1} << 15) {
  const std::size_t n = static_cast<std::size_t>(vege - eleje);
  if (munkasok <= 1 || n < 2 * std::max<std::size_t>(legalabb, 1)) {
    std::sort(eleje, vege, less);
    return;
  }
  // Every kMinta-th element's place; the median of those splits the range.
  constexpr std::size_t kMinta = 1024;
  std::vector<It> minta;
  minta.reserve(kMinta);
  for (std::size_t i = 0; i < kMinta; ++i) {
    minta.push_back(eleje + static_cast<std::ptrdiff_t>(n / kMinta * i));
  }
  const auto kozep = minta.begin() + kMinta / 2;
  std::nth_element(minta.begin(), kozep, minta.end(),
                   [&less](It a, It b) { return less(*a, *b); });
  const auto oszto = **kozep;  // a copy: the split moves the elements
  const It fele = std::partition(eleje, vege,
                                 [&](const auto& x) { return less(x, oszto); });
  const unsigned bal = munkasok / 2;
  parhuzamosan(2, 2, [&](std::size_t i) {
    if (i == 0) {
      rendez(eleje, fele, less, bal, legalabb);
    } else {
      rendez(fele, vege, less, munkasok - bal, legalabb);
    }
  });
}

#endif  // NATJOIN_PARHUZAMOS_H_
