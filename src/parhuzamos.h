// Running work on several threads.

#ifndef NATJOIN_PARHUZAMOS_H_
#define NATJOIN_PARHUZAMOS_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

// Runs f(0), ..., f(n - 1), on up to `munkasok` threads (the caller's among
// them) when n > 1. The first exception thrown is thrown again here, once
// every call has ended.
template <class F>
void parhuzamosan(unsigned munkasok, std::size_t n, F&& f) {
  if (munkasok <= 1 || n <= 1) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  std::atomic<std::size_t> kovetkezo{0};
  std::exception_ptr elso_hiba;
  std::mutex hiba_zar;
  auto munka = [&]() {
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
  std::vector<std::thread> szalak;
  const std::size_t tobbi = std::min<std::size_t>(munkasok, n) - 1;
  try {
    for (std::size_t i = 0; i < tobbi; ++i) szalak.emplace_back(munka);
  } catch (...) {
    // Fewer threads than asked for: the ones that started do the work.
  }
  munka();
  for (std::thread& t : szalak) t.join();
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
