/*
 * Boils the limits the system sets on the process down to one budget in bytes, then derives shares
 * of it. While the limits are gathered, UINT64_MAX stands for none, so a source that is absent or
 * unreadable drops out of the running minimum. The other functions take the finished budget as
 * `keret`; no state is kept between calls.
 */
#include "keret.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace {

// The first number in the file `path`, or UINT64_MAX when it holds none
// (as "max" says no limit).
std::uint64_t szam_fajlbol(const std::string& path) {
  std::ifstream f(path);
  std::uint64_t n = 0;
  // Extraction also fails when the file could not be opened, so a missing limit file counts as no
  // limit.
  if (!(f >> n)) return UINT64_MAX;
  return n;
}

// The memory limit of the cgroup natjoin runs in, or UINT64_MAX.
std::uint64_t cgroup_korlat() {
  std::ifstream f("/proc/self/cgroup");
  std::uint64_t k = UINT64_MAX;
  for (std::string line; std::getline(f, line);) {
    // "0::/path" for cgroup v2; "N:controllers:/path" for v1.
    const std::size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string vezerlok = line.substr(a + 1, b - a - 1);
    const std::string ut = line.substr(b + 1);
    if (vezerlok.empty()) {
      k = std::min(k, szam_fajlbol("/sys/fs/cgroup" + ut + "/memory.max"));
    } else if (("," + vezerlok + ",").find(",memory,") != std::string::npos) {
      // The commas added at both ends let only the whole name match: "cpu,memory" does.
      k = std::min(k, szam_fajlbol("/sys/fs/cgroup/memory" + ut +
                                   "/memory.limit_in_bytes"));
    }
  }
  return k;
}

}  // namespace

std::uint64_t memoria_keret(std::uint64_t lekepezett) {
  std::uint64_t k = UINT64_MAX;
  for (int r : {RLIMIT_DATA, RLIMIT_AS}) {
    struct rlimit rl;
    if (::getrlimit(r, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      std::uint64_t hatar = rl.rlim_cur;
      // The address space holds the mapped input as well.
      if (r == RLIMIT_AS) hatar -= std::min(hatar, lekepezett);
      k = std::min<std::uint64_t>(k, hatar);
    }
  }
  k = std::min(k, cgroup_korlat());
  const long lapok = ::sysconf(_SC_PHYS_PAGES), lap = ::sysconf(_SC_PAGESIZE);
  if (lapok > 0 && lap > 0) {
    // Dividing first keeps the intermediate product below the machine's memory size.
    k = std::min(k, static_cast<std::uint64_t>(lapok) / 4 * 3 *
                        static_cast<std::uint64_t>(lap));
  }
  // Both subtractions are capped so that the unsigned result cannot wrap: 1 GiB leaves 1024 - 64 -
  // 16 = 944 MiB, 16 MiB leaves 16 - 2 - 14 = 0.
  const std::uint64_t tartalek = std::min<std::uint64_t>(k / 8, 64 << 20);
  return k - tartalek - std::min<std::uint64_t>(k - tartalek, 16 << 20);
}

std::uint64_t memoria_hatar(std::uint64_t keret) {
  // The test keeps the subtraction from wrapping. The quarter wins for small budgets: 64 MiB gives
  // max(12.8, 16) = 16 MiB.
  return std::max(keret > (32 << 20) ? (keret - (32 << 20)) / 5 * 2 : 0,
                  keret / 4);
}

std::uint64_t terkep_keret(std::uint64_t keret) {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    return UINT64_MAX;
  }
  return memoria_hatar(keret);
}

unsigned szalak(unsigned processzorok, std::uint64_t keret) {
  constexpr std::uint64_t kSzal = std::uint64_t{2} << 20;
  // With 64 MiB, 16 MiB / 2 MiB allows 8 threads past the first, 9 at most; a zero budget or CPU
  // count still gives 1.
  const std::uint64_t tobbi = keret / 4 / kSzal;
  return static_cast<unsigned>(std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(processzorok, 1 + tobbi)));
}
