/*
 * Keeps temporary data in a file without a directory entry, so the kernel frees it once the
 * descriptor closes. Writes go on from the descriptor's own offset while reads name their
 * position, so the two can alternate. Failures surface as std::system_error.
 */
#include "fajl_tar.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace {

// Throws the failure in errno (EIO when it holds none).
[[noreturn]] void hibat_dob() {
  throw std::system_error(errno != 0 ? errno : EIO, std::generic_category());
}

}  // namespace

// Writes six random name characters to `p`.
void veletlen_nev(char* p) {
  static const char kAbc[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::uint64_t szamlalo = 0;
  std::uint64_t x;
  // GRND_NONBLOCK fails instead of waiting while the kernel's pool is unseeded; the counter then
  // varies the value between calls.
  if (::getrandom(&x, sizeof x, GRND_NONBLOCK) != sizeof x) {
    x = static_cast<std::uint64_t>(
            std::chrono::system_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 40) ^ ++szamlalo;
    x *= 0x9e3779b97f4a7c15ULL;
  }
  // Base-62 digits, lowest first: x = 63 gives "BBAAAA".
  for (int i = 0; i < 6; ++i) {
    p[i] = kAbc[x % 62];
    x /= 62;
  }
}

fajl_tar::fajl_tar(const std::string& dir) {
  const std::string d = dir.empty() ? "." : dir;
  fd_ = ::open(d.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd_ < 0 &&
      (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // Without O_TMPFILE: a new name, removed at once.
    std::string nev = dir + ".natjoin.XXXXXX";
    for (int proba = 0; proba < 100 && fd_ < 0; ++proba) {
      veletlen_nev(&nev[nev.size() - 6]);
      fd_ = ::open(nev.c_str(),
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      // A taken name leaves fd_ negative and another is drawn; other errors stop the loop with
      // errno intact for hibat_dob.
      if (fd_ >= 0)
        ::unlink(nev.c_str());
      else if (errno != EEXIST)
        break;
    }
  }
  if (fd_ < 0) hibat_dob();
}

fajl_tar::~fajl_tar() {
  if (fd_ >= 0) ::close(fd_);
}

void fajl_tar::ir(const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) hibat_dob();
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

std::size_t fajl_tar::olvas(std::uint64_t hol, char* p, std::size_t n) {
  for (;;) {
    const ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(hol));
    // May be fewer than n bytes, and is 0 at the end of the file.
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) hibat_dob();
  }
}
