#include "bemenet_fajl.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>

#include "fajl_tar.h"
#include "jelek.h"

namespace {

// Reads `fd` into *text in large blocks, sized from the file when it is a
// regular one, to its end or until more than `hatar` bytes are read (then
// sets *tobb); returns 0 or the errno of the failure. The buffer is a tomb
// so that a large input lands on huge pages.
int beolvas(int fd, tomb<char>* text, const struct stat* st,
            std::uint64_t hatar, bool* tobb) {
  std::size_t size = 1 << 20;
  if (st != nullptr && S_ISREG(st->st_mode) && st->st_size > 0) {
    // +1 sees the end; past `hatar`, the rest goes on to a file.
    size = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(st->st_size), hatar) +
        1);
  }
  std::size_t len = 0;
  *tobb = false;
  text->resize(size);
  for (;;) {
    if (len > hatar) {
      *tobb = true;
      break;
    }
    if (len == text->size()) text->resize(2 * text->size());
    ssize_t n = ::read(fd, text->data() + len, text->size() - len);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    len += static_cast<std::size_t>(n);
  }
  text->resize(len);
  return 0;
}

// True when the output `out_name` ("-": standard output) is the file `st`,
// which a write in place would then change while it is still being read.
bool kimenet_ez(const char* out_name, const struct stat& st) {
  struct stat ki;
  const int r =
      std::strcmp(out_name, "-") == 0 ? ::fstat(1, &ki) : ::stat(out_name, &ki);
  return r == 0 && ki.st_dev == st.st_dev && ki.st_ino == st.st_ino;
}

}  // namespace

void lapokat_elenged(const char* alap, const char* p, std::size_t n) {
  // Asked once: a fold of many small relations lets go of each one's text.
  static const std::uintptr_t lap =
      static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The first read at p maps the whole large folio of the page cache
  // around it, up to 2 MiB, pages the stretch before p let go of already
  // among them, which would go on counting until a later read passed
  // there. Pages before p that are still read come back as they are read;
  // no more than n bytes before p are taken, so that a text of many small
  // relations, let go of one by one while others are in use, costs no more
  // than it did.
  const std::uintptr_t kezd = reinterpret_cast<std::uintptr_t>(alap);
  const std::uintptr_t q = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t elott = std::max(
      {kezd, q / nagy_lap * nagy_lap, q - std::min<std::uintptr_t>(q, n)});
  const std::uintptr_t a = (elott + lap - 1) / lap * lap;
  const std::uintptr_t b = (q + n) / lap * lap;
  if (b > a) ::madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED);
}

bemenet_szoveg::~bemenet_szoveg() {
  if (terkep_ != nullptr) {
    terkep_bejegyez(nullptr, 0);
    ::munmap(terkep_, hossz_);
  }
  if (fd_ >= 0) ::close(fd_);
}

int bemenet_szoveg::betolt(int fd, const char* out_name,
                           const std::string& cut_short, std::uint64_t hatar,
                           const std::string& dir, std::uint64_t terkep) {
  terkep_uzenet_bejegyez(cut_short.c_str());
  struct stat st;
  if (::fstat(fd, &st) != 0) return olvas(fd, nullptr, hatar, dir, terkep);
  // An empty file has nothing to map, and a file of /proc has content
  // despite its size 0: both are read. So is the output file, which a
  // write in place would change under the mapping.
  if (out_name != nullptr && S_ISREG(st.st_mode) && st.st_size > 0 &&
      !kimenet_ez(out_name, st)) {
    if (static_cast<std::uintmax_t>(st.st_size) > SIZE_MAX) {
      throw std::bad_alloc();
    }
    if (lekepez(fd, static_cast<std::size_t>(st.st_size), terkep)) return 0;
    if (errno == ENOMEM) throw std::bad_alloc();
    // Otherwise the file system cannot map it (ENODEV): read it.
  }
  return olvas(fd, &st, hatar, dir, terkep);
}

bool bemenet_szoveg::lekepez(int fd, std::size_t n, std::uint64_t terkep) {
  if (n > terkep) {
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) return false;
    fajl_hossz_ = n;
    return true;
  }
  void* m = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
  if (m == MAP_FAILED) return false;
  // All of it is read, and read again for the output and the joins, not
  // all in order: ask for all of it now.
  ::madvise(m, n, MADV_WILLNEED);
  terkep_ = m;
  hossz_ = n;
  // Kept open so that stretches of the text can be copied to the output
  // file by file; without it they are written from the mapping.
  fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  terkep_bejegyez(static_cast<const char*>(m), n);
  jeleket_elkap();
  return true;
}

int bemenet_szoveg::olvas(int fd, const struct stat* st, std::uint64_t hatar,
                          const std::string& dir, std::uint64_t terkep) {
  bool tobb = false;
  if (int err = beolvas(fd, &olvasott_, st, hatar, &tobb)) return err;
  if (!tobb) return 0;
  try {
    fajl_tar tar(dir);
    std::uint64_t n = olvasott_.size();
    tar.ir(olvasott_.data(), olvasott_.size());
    olvasott_.resize(std::min<std::size_t>(olvasott_.size(), 1 << 20));
    for (;;) {
      const ssize_t r = ::read(fd, olvasott_.data(), olvasott_.size());
      if (r == 0) break;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return errno;
      tar.ir(olvasott_.data(), static_cast<std::size_t>(r));
      n += static_cast<std::uint64_t>(r);
    }
    olvasott_ = tomb<char>();
    if (n > SIZE_MAX) throw std::bad_alloc();
    if (!lekepez(tar.fd(), static_cast<std::size_t>(n), terkep)) {
      if (errno == ENOMEM) throw std::bad_alloc();
      return errno;
    }
    return 0;  // the mapping or fd_ keeps the file after it is closed
  } catch (const std::system_error& e) {
    return e.code().value();
  }
}

std::size_t bemenet_szoveg::olvas(std::uint64_t hol, char* p,
                                  std::size_t n) const {
  if (hol >= fajl_hossz_) return 0;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, fajl_hossz_ - hol));
  for (;;) {
    const ssize_t k = ::pread(fd_, p, n, static_cast<off_t>(hol));
    if (k > 0) return static_cast<std::size_t>(k);
    if (k == 0) throw bemenet_hiba{0};
    if (errno != EINTR) throw bemenet_hiba{errno};
  }
}

bool reszenkent_vazol(
    const bemenet_szoveg& text, std::size_t ablak, tomb<char>* puffer,
    bemenet_vazlat* be, hiba* h, const std::function<void(std::size_t)>& halad,
    const std::function<void(int, const std::string&)>& figyel) {
  bemenet_vazolo v(be, figyel);
  const std::uint64_t hossz = text.hossz();
  puffer->resize(std::max<std::size_t>(ablak, 1));
  std::uint64_t hol = 0;  // where the buffer's first byte is in the text
  std::size_t van = 0;    // the bytes in the buffer
  while (hol + van < hossz) {
    // The buffer filled, and read up to its last line feed; a line longer
    // than the buffer doubles it.
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(puffer->size() - van, hossz - hol - van));
    for (std::size_t k = 0; k < n;) {
      k += text.olvas(hol + van + k, puffer->data() + van + k, n - k);
    }
    van += n;
    std::string_view resz(puffer->data(), van);
    if (hol + van < hossz) {
      const std::size_t lf = resz.rfind('\n');
      if (lf == std::string_view::npos) {
        puffer->resize(2 * puffer->size());
        continue;
      }
      resz = resz.substr(0, lf + 1);
    }
    if (!v.olvas(resz, hol, h)) return false;
    if (halad) halad(resz.size());
    van -= resz.size();
    std::memmove(puffer->data(), puffer->data() + resz.size(), van);
    hol += resz.size();
  }
  be->lezar();
  return true;
}
