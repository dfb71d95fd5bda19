// How far a run has got, for a status line: the fold writes it as it goes,
// and another thread reads it whenever it likes.

#ifndef NATJOIN_HALADAS_H_
#define NATJOIN_HALADAS_H_

#include <atomic>
#include <cstdint>

// A run's progress. Each counter is written by one thread at a time and
// may be read at any time; a reader sees each counter on its own, so a
// line made of them may mix two moments, which a status line can bear.
struct haladas {
  enum fazis_t : int {
    olvasas,    // the input is read and checked
    illesztes,  // a join: its left rows go through it
    iras,       // the output is made safe on disk
  };
  std::atomic<int> fazis{olvasas};
  // The join at hand, the hanyadik-th of `illesztesek` (the n-th adds
  // relation n + 1).
  std::atomic<std::uint32_t> hanyadik{0}, illesztesek{0};
  // Of the phase's work (the input's bytes, the join's left rows): how
  // much is done, and how much there is in all (0: not known).
  std::atomic<std::uint64_t> kesz{0}, osszes{0};
  // Rows of the result written.
  std::atomic<std::uint64_t> sorok{0};
  // The join at hand is partitioned; parts went to temporary files.
  std::atomic<bool> reszekben{false}, lemezen{false};

  // Starts a phase with `osszes` units of work (0: not known).
  void kezd(fazis_t f, std::uint64_t osszes_ = 0) {
    kesz.store(0, std::memory_order_relaxed);
    osszes.store(osszes_, std::memory_order_relaxed);
    fazis.store(f, std::memory_order_relaxed);
  }
  // Adds `n` units to the work done.
  void halad(std::uint64_t n) { kesz.fetch_add(n, std::memory_order_relaxed); }
};

#endif  // NATJOIN_HALADAS_H_
