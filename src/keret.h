// The memory natjoin may use, as the system limits it.

#ifndef NATJOIN_KERET_H_
#define NATJOIN_KERET_H_

#include <cstdint>

// The memory natjoin may use: the smallest of RLIMIT_DATA, RLIMIT_AS (less
// the `lekepezett` bytes of the input mapped into the address space), the
// memory limit of its cgroup and three quarters of the machine's memory,
// less a margin for the program itself.
std::uint64_t memoria_keret(std::uint64_t lekepezett = 0);

// The most of an input that is kept in memory within `keret`: two fifths of
// what is left after 32 MiB, and at least a quarter of the budget.
std::uint64_t memoria_hatar(std::uint64_t keret);

// The most of an input that is mapped whole: under RLIMIT_AS, which counts
// a mapping, the share of the budget `keret` an input may take in memory
// (memoria_hatar); without it, no limit. A larger input is read a stretch
// at a time.
std::uint64_t terkep_keret(std::uint64_t keret);

// The threads a fold within the budget `keret` runs on, with `processzorok`
// CPUs: one a CPU, but each past the first takes its stack and buffers
// from the budget, and they may take a quarter of it, so that a small
// budget is not spent on threads (a thread's stack alone is 1 MiB).
unsigned szalak(unsigned processzorok, std::uint64_t keret);

#endif  // NATJOIN_KERET_H_
