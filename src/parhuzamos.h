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

#endif  // NATJOIN_PARHUZAMOS_H_
