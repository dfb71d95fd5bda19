/*
 * Keeps temporary data in files without a name, either one store to a file or many stores sharing
 * one file in 1 MiB blocks. A sharing store takes a block when its last one is full, reads and
 * writes at absolute offsets, and gives its blocks back when destroyed. One mutex guards the free
 * list, the file's end and its creation; reads and writes run outside it, as no two live stores
 * hold the same block. Failed opens, reads and writes throw std::system_error, but interrupted
 * reads and writes are retried.
 */
#include "fajl_tar.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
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
  if (::getrandom(&x, sizeof x, GRND_NONBLOCK) != sizeof x) {
    x = static_cast<std::uint64_t>(
            std::chrono::system_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 40) ^ ++szamlalo;
    x *= 0x9e3779b97f4a7c15ULL;
  }
  // Takes base-62 digits, lowest first: x = 63 gives "BBAAAA".
  for (int i = 0; i < 6; ++i) {
    p[i] = kAbc[x % 62];
    x /= 62;
  }
}

fajl_tar::fajl_tar(const std::string& dir) {
  const std::string d = dir.empty() ? "." : dir;
  fd_ = ::open(d.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  // Any other error skips the fallback and is thrown below with errno still as open() left it.
  if (fd_ < 0 &&
      (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // Without O_TMPFILE: a new name, removed at once.
    std::string nev = dir + ".natjoin.XXXXXX";
    // O_EXCL makes a taken name fail with EEXIST, the one error worth another name.
    for (int proba = 0; proba < 100 && fd_ < 0; ++proba) {
      veletlen_nev(&nev[nev.size() - 6]);
      fd_ = ::open(nev.c_str(),
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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

// Appends at the descriptor's own position, which olvas() leaves alone because pread() does not
// move it.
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
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) hibat_dob();
  }
}

// A store of blokk_fajl: its blocks in the order written.
class blokk_fajl::tar : public atmeneti {
 public:
  tar(blokk_fajl* f, int fd) : f_(f), fd_(fd) {}
  ~tar() override { f_->visszaad(blokkok_); }

  void ir(const char* p, std::size_t n) override {
    while (n > 0) {
      // True for an empty store and whenever the last block is exactly full.
      if (meret_ == blokkok_.size() * kBlokk) blokkok_.push_back(f_->foglal());
      const std::size_t db = std::min(n, kBlokk - meret_ % kBlokk);
      const ssize_t w = ::pwrite(
          fd_, p, db, static_cast<off_t>(blokkok_.back() + meret_ % kBlokk));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) hibat_dob();
      p += w;
      n -= static_cast<std::size_t>(w);
      meret_ += static_cast<std::size_t>(w);
    }
  }

  std::size_t olvas(std::uint64_t hol, char* p, std::size_t n) override {
    if (hol >= meret_) return 0;
    // Stops at the block's end, since the next block may lie anywhere in the file: at hol =
    // 1048570 at most 6 bytes come back, so callers must read on.
    n = std::min<std::uint64_t>({n, meret_ - hol, kBlokk - hol % kBlokk});
    const off_t o = static_cast<off_t>(blokkok_[hol / kBlokk] + hol % kBlokk);
    for (;;) {
      const ssize_t r = ::pread(fd_, p, n, o);
      if (r > 0) return static_cast<std::size_t>(r);
      // The file holds every byte written: none read is a fault.
      if (r == 0) errno = EIO;
      if (errno != EINTR) hibat_dob();
    }
  }

 private:
  blokk_fajl* f_;
  int fd_;
  std::vector<std::uint64_t> blokkok_;  // where each block begins
  std::uint64_t meret_ = 0;
};

std::unique_ptr<atmeneti> blokk_fajl::uj() {
  std::lock_guard<std::mutex> l(m_);
  // If this throws, fajl_ stays null and the next call tries again.
  if (!fajl_) fajl_ = std::make_unique<fajl_tar>(dir_);
  return std::make_unique<tar>(this, fajl_->fd());
}

std::uint64_t blokk_fajl::foglal() {
  std::lock_guard<std::mutex> l(m_);
  if (szabad_.empty()) {
    // Room for every block to come back without a throw in a destructor.
    szabad_.reserve(vege_ / kBlokk + 1);
    // Comes after reserve(), so a throw there leaves vege_ unchanged.
    vege_ += kBlokk;
    return vege_ - kBlokk;
  }
  const std::uint64_t hol = szabad_.back();
  szabad_.pop_back();
  return hol;
}

void blokk_fajl::visszaad(const std::vector<std::uint64_t>& hol) {
  std::lock_guard<std::mutex> l(m_);
  // The last block written is the first to be written again.
  szabad_.insert(szabad_.end(), hol.begin(), hol.end());
}
