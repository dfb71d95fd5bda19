#include "kimenet_fajl.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <streambuf>
#include <system_error>
#include <vector>

#include "fajl_tar.h"
#include "jelek.h"

namespace {

// An output buffer over a file descriptor that remembers the first failed
// write, so the caller can report the system's reason.
//
// A new file of natjoin's own is written past the page cache (O_DIRECT),
// in whole blocks, while the device takes them at kGyors or faster; the
// rest of it, its last stretch at least, goes through the cache. Through
// the cache, an output takes a fresh page of memory for every 4 KiB it
// writes, for as long as the system keeps it; on a virtual machine whose
// free memory goes back to its host each such page costs more than the
// write itself, about 2 s a gigabyte, which was most of the system time of
// a large join. Past the cache the buffer's own pages take the bytes to
// the device, again and again.
class fd_buf : public std::streambuf {
 public:
  // The shortest stretch fajlbol() copies file to file.
  static constexpr std::size_t kKozvetlenul = std::size_t{64} << 10;

  // `sajat`: fd is a new regular file that natjoin alone writes.
  fd_buf(int fd, bool sajat) : fd_(fd), buf_(foglal()) {
    setp(buf_.get(), buf_.get() + kMeret);
#ifdef O_DIRECT
    if (sajat) {
      const int fl = ::fcntl(fd_, F_GETFL);
      kozvetlen_ = fl >= 0 && ::fcntl(fd_, F_SETFL, fl | O_DIRECT) == 0;
    }
#else
    (void)sajat;
#endif
  }
  fd_buf(const fd_buf&) = delete;
  fd_buf& operator=(const fd_buf&) = delete;
  ~fd_buf() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // The errno of the first failure, or 0.
  int error() const { return error_; }

  // Writes what is buffered and closes the descriptor; false on failure.
  bool close() {
    flush();
    if (::close(fd_) != 0 && error_ == 0) error_ = errno;
    fd_ = -1;
    return error_ == 0;
  }

 protected:
  int_type overflow(int_type ch) override {
    if (!flush()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n <= 0) return 0;  // s may be null then
    std::size_t m = static_cast<std::size_t>(n);
    if (kozvetlen_ && m >= kKozvetlenul && egybe_esik(s)) {
      return helyben_ir(s, m) ? n : 0;
    }
    if (m > szabad() && !kozvetlen_) {
      if (!flush()) return 0;
      if (m >= kMeret) return write_all(s, m) ? n : 0;
    }
    // Past the cache the bytes must be in the buffer's aligned blocks.
    while (m > szabad()) {
      const std::size_t k = szabad();
      std::memcpy(pptr(), s, k);
      pbump(static_cast<int>(k));
      s += k;
      m -= k;
      if (!flush()) return 0;
    }
    std::memcpy(pptr(), s, m);
    pbump(static_cast<int>(m));
    return n;
  }

  int sync() override { return flush() ? 0 : -1; }

 public:
  // Copies n bytes of `in` from `off`, which are at p too unless p is
  // null, as the next bytes: file to file after what is buffered, or, past
  // the cache, from p where it lies as the output's blocks do, else
  // through the buffer; returns how many it copied.
  std::size_t fajlbol(int in, std::uint64_t off, std::size_t n, const char* p) {
    // A short stretch is copied through the buffer: a flush and a
    // sendfile for each of many small relations would be two system calls
    // a relation.
    if (n < kKozvetlenul) return 0;
    if (kozvetlen_ && p != nullptr && egybe_esik(p)) {
      return helyben_ir(p, n) ? n : 0;
    }
    if (kozvetlen_) return olvasva(in, off, n);
    if (!flush()) return 0;
    std::size_t kesz = 0;
    while (kesz < n) {
      off_t o = static_cast<off_t>(off + kesz);
      const ssize_t w = ::sendfile(fd_, in, &o, n - kesz);
      if (w < 0 && errno == EINTR) continue;
      // Another kind of output, a failure, or the file cut short: the
      // caller's writes go on from here, and fail as they will.
      if (w <= 0) break;
      kesz += static_cast<std::size_t>(w);
    }
    return kesz;
  }

 private:
  // The buffer's size and the alignment of what goes past the cache, a
  // multiple of the blocks of every common device; the size is a multiple
  // of the alignment.
  static constexpr std::size_t kMeret = std::size_t{1} << 20;
  static constexpr std::size_t kBlokk = 4096;
  // The slowest device written past the cache, in bytes a second, and how
  // much it is given to show its speed. A disk that writes slower than
  // this is left to the cache, which lets the run end before the disk has
  // the output.
  static constexpr double kGyors = 256e6;
  static constexpr std::size_t kProba = std::size_t{16} << 20;

  struct szabadito {
    void operator()(char* p) const { std::free(p); }
  };
  static std::unique_ptr<char[], szabadito> foglal() {
    char* p = static_cast<char*>(std::aligned_alloc(kBlokk, kMeret));
    if (p == nullptr) throw std::bad_alloc();
    return std::unique_ptr<char[], szabadito>(p);
  }

  std::size_t szabad() const {
    return static_cast<std::size_t>(epptr() - pptr());
  }

  // True when p lies within its block where the next byte will lie within
  // the output's: the buffer begins at a block of the output, and its
  // memory is aligned to blocks.
  bool egybe_esik(const char* p) const {
    return (reinterpret_cast<std::uintptr_t>(p) -
            reinterpret_cast<std::uintptr_t>(pptr())) %
               kBlokk ==
           0;
  }

  // Writes the n bytes at p, where egybe_esik(p), as the next bytes: up to
  // the end of a block through the buffer, which is then written, the
  // whole blocks after that past the cache straight from p, and the rest
  // into the buffer. A relation copied so is neither read into the buffer
  // nor written a buffer at a time. False on failure.
  bool helyben_ir(const char* p, std::size_t n) {
    const std::size_t elso = std::min(
        n, (kBlokk - static_cast<std::size_t>(pptr() - pbase()) % kBlokk) %
               kBlokk);
    std::memcpy(pptr(), p, elso);  // the buffer holds whole blocks
    pbump(static_cast<int>(elso));
    p += elso;
    n -= elso;
    const std::size_t blokkok = n / kBlokk * kBlokk;
    if (blokkok > 0) {
      if (!flush() || !kozvetlenul_ir(p, blokkok)) return false;
      p += blokkok;
      n -= blokkok;
    }
    const auto m = static_cast<std::streamsize>(n);
    return fd_buf::xsputn(p, m) == m;
  }

  // Copies the n bytes of `in` from `off` into the buffer with pread,
  // writing it each time it fills; returns how many it copied.
  std::size_t olvasva(int in, std::uint64_t off, std::size_t n) {
    std::size_t kesz = 0;
    while (kesz < n) {
      if (szabad() == 0 && !flush()) break;
      const std::size_t k = std::min(n - kesz, szabad());
      const ssize_t r = ::pread(in, pptr(), k, static_cast<off_t>(off + kesz));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      pbump(static_cast<int>(r));
      kesz += static_cast<std::size_t>(r);
    }
    return kesz;
  }

  // Writes what is buffered: past the cache when it is whole blocks, as a
  // full buffer is; else through the cache, from here on, as the output's
  // last stretch goes.
  bool flush() {
    const std::size_t n = static_cast<std::size_t>(pptr() - pbase());
    setp(buf_.get(), buf_.get() + kMeret);
    if (kozvetlen_ && n % kBlokk == 0) return kozvetlenul_ir(buf_.get(), n);
    cache_be();
    return write_all(buf_.get(), n);
  }

  // Writes the n bytes at p, whole blocks, past the cache; whatever the
  // file system refuses there goes through it.
  bool kozvetlenul_ir(const char* p, std::size_t n) {
    if (error_ != 0) return false;
    const auto tol = std::chrono::steady_clock::now();
    const std::size_t osszes = n;
    while (n > 0 && kozvetlen_) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EINVAL) break;  // not on this file system
      if (w < 0) {
        error_ = errno;
        return false;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    ido_ += std::chrono::steady_clock::now() - tol;
    kozvetlen_irt_ += osszes - n;
    if (n > 0 || (kozvetlen_irt_ >= kProba &&
                  static_cast<double>(kozvetlen_irt_) <
                      kGyors * std::chrono::duration<double>(ido_).count())) {
      cache_be();
    }
    return write_all(p, n);
  }

  // Writes through the page cache from here on.
  void cache_be() {
#ifdef O_DIRECT
    if (!kozvetlen_) return;
    kozvetlen_ = false;
    const int fl = ::fcntl(fd_, F_GETFL);
    if (fl >= 0) ::fcntl(fd_, F_SETFL, fl & ~O_DIRECT);
#endif
  }

  bool write_all(const char* p, std::size_t n) {
    if (error_ != 0) return false;
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  int fd_;
  std::unique_ptr<char[], szabadito> buf_;
  int error_ = 0;
  bool kozvetlen_ = false;  // writing past the page cache
  std::size_t kozvetlen_irt_ = 0;
  std::chrono::steady_clock::duration ido_{};  // spent writing past it
};

// A new file beside the output: renamed over the output on success, and
// removed on every other way out, including the signals of kJelek.
class ideiglenes {
 public:
  ideiglenes() = default;
  ideiglenes(const ideiglenes&) = delete;
  ideiglenes& operator=(const ideiglenes&) = delete;
  ~ideiglenes() { eldob(); }

  // Creates the file, with a name no one else has, in the directory `dir`
  // ("" or ending in "/"); returns its descriptor, or -1 and errno.
  int letrehoz(const std::string& dir, mode_t mode) {
    jeleket_elkap();
    std::string nev = dir + ".natjoin.XXXXXX";
    for (int proba = 0; proba < 100; ++proba) {
      veletlen_nev(&nev[nev.size() - 6]);
      jelek_tartva tartva;
      // O_EXCL with O_NOFOLLOW: a file or link planted under the name is
      // never opened, only skipped.
      int fd =
          ::open(nev.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0) {
        nev_.swap(nev);
        ideiglenes_bejegyez(nev_.c_str());
        return fd;
      }
      if (errno != EEXIST) return -1;
    }
    return -1;
  }

  // Renames the file to `utvonal`; returns 0 or the errno of the failure.
  int atnevez(const std::string& utvonal) {
    jelek_tartva tartva;
    if (::rename(nev_.c_str(), utvonal.c_str()) != 0) return errno;
    ideiglenes_bejegyez(nullptr);
    nev_.clear();
    return 0;
  }

  // Removes the file, if there is one.
  void eldob() {
    if (nev_.empty()) return;
    jelek_tartva tartva;
    ::unlink(nev_.c_str());
    ideiglenes_bejegyez(nullptr);
    nev_.clear();
  }

 private:
  std::string nev_;
};

// How the output file is written.
enum class modszer {
  kozvetlen,  // opened and written in place: not a regular file
  uj,         // a new file renamed to the name
  csere,      // a new file renamed over an existing regular file
};

// Where the output goes.
struct kimenet_celja {
  modszer m = modszer::kozvetlen;
  std::string utvonal;  // for uj and csere: the name the new file gets
  struct stat st;       // for csere: the file replaced
};

// Reads the symbolic link `path` into *text; returns 0 or an errno.
int link_olvas(const std::string& path, std::string* text) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) < buf.size()) {
      text->assign(buf.data(), static_cast<std::size_t>(n));
      return 0;
    }
    buf.resize(2 * buf.size());
  }
}

// True when `st` describes a file of /proc. Its links, as /dev/stdout
// leads to, reach an open file whatever name they read as.
bool proc_fajl(const struct stat& st) {
  struct stat proc;
  return ::lstat("/proc/self", &proc) == 0 && proc.st_dev == st.st_dev;
}

// True when the kernel guards symbolic links in shared directories:
// /proc/sys/fs/protected_symlinks says so, or cannot be read.
bool linkek_vedve() {
  const int fd =
      ::open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char c = '1';
  const ssize_t n = ::read(fd, &c, 1);
  ::close(fd);
  return n != 1 || c != '0';
}

// Whether the symbolic link `path`, described by `st`, may be followed;
// returns 0 or an errno (EACCES when not). natjoin follows the links of
// OUTPUT_FILE itself, so it applies the kernel's rule against link attacks
// in shared directories such as /tmp: a link in a sticky, world-writable
// directory leads on only when it belongs to the caller or to the
// directory's owner.
int link_kovetheto(const std::string& path, const struct stat& st) {
  const std::string dir = konyvtar(path);
  struct stat d;
  if (::stat(dir.empty() ? "." : dir.c_str(), &d) != 0) return errno;
  const bool kozos = (d.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
  if (!kozos || st.st_uid == ::geteuid() || st.st_uid == d.st_uid) return 0;
  return linkek_vedve() ? EACCES : 0;
}

// Decides how to write the output `name`, following it through symbolic
// links as open does; returns 0 or an errno.
int celt_keres(const char* name, kimenet_celja* c) {
  std::string path = name;
  for (int lepes = 0; lepes <= 40; ++lepes) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return errno;
      c->m = modszer::uj;  // a new file, or the end of a dangling link
      c->utvonal = path;
      return 0;
    }
    if (S_ISLNK(st.st_mode) && !proc_fajl(st)) {
      if (int err = link_kovetheto(path, st)) return err;
      std::string link;
      if (int err = link_olvas(path, &link)) return err;
      path = link[0] == '/' ? link : konyvtar(path) + link;
      continue;
    }
    // A link of /proc is written through in place, as before, like
    // anything but a regular file.
    if (!S_ISREG(st.st_mode)) return 0;
    // Replacing needs only the directory; keep the file's own protection.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      return errno;
    }
    c->m = modszer::csere;
    c->utvonal = path;
    c->st = st;
    return 0;
  }
  return ELOOP;
}

// Gives the new file `fd` the mode and, where allowed, the owner of `st`;
// returns 0 or an errno.
int jogok_at(int fd, const struct stat& st) {
  if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Only root gives files away; keep at least the group if allowed.
      if (::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
        // Then the new file has our group, as any file we create.
      }
    }
  }
  // After fchown, which clears the set-user-ID and set-group-ID bits.
  if (::fchmod(fd, st.st_mode & 07777) != 0) return errno;
  return 0;
}

// Syncs the directory of `path`, so that a rename in it lasts; returns 0 or
// the errno of the sync. A directory that cannot be opened for reading, or
// whose file system cannot sync directories, is left as it is.
int konyvtar_szinkron(const std::string& path) {
  const std::string dir = konyvtar(path);
  const int fd = ::open(dir.empty() ? "." : dir.c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  int err = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace

int rendszer_hiba(const char* file, int err) {
  std::cerr << "natjoin: " << file << ": " << std::strerror(err) << "\n";
  return 1;
}

std::string konyvtar(const std::string& path) {
  return path.substr(0, path.rfind('/') + 1);
}

std::size_t fajlbol_masol(std::ostream& out, int in, std::uint64_t off,
                          std::size_t n, const char* p) {
  // Before the cast: the relations of a fold are mostly this short.
  if (n < fd_buf::kKozvetlenul) return 0;
  fd_buf* b = dynamic_cast<fd_buf*>(out.rdbuf());
  return b == nullptr ? 0 : b->fajlbol(in, off, n, p);
}

int kimenetet_ir(
    const char* out_name,
    const std::function<void(std::ostream& out, const std::string& dir)>& ir,
    const std::function<void()>& hiba_elott) {
  auto hibas = [&](int err) {
    if (hiba_elott) hiba_elott();
    return rendszer_hiba(out_name, err);
  };
  ideiglenes tmp;
  kimenet_celja c;
  int fd = 1;
  if (std::strcmp(out_name, "-") != 0) {
    if (int err = celt_keres(out_name, &c)) return hibas(err);
    if (c.m == modszer::kozvetlen) {
      fd = ::open(out_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } else {
      // A replacement gets the old file's mode below; a new file gets
      // what open gives (umask, default ACL).
      fd = tmp.letrehoz(konyvtar(c.utvonal),
                        c.m == modszer::csere ? 0600 : 0666);
    }
    if (fd < 0) return hibas(errno);
  }
  fd_buf buf(fd, c.m != modszer::kozvetlen);
  std::ostream out(&buf);
  // Beside the output's own temporary file; for an output written in
  // place, beside the file it names, or in the working directory.
  const std::string dir =
      konyvtar(c.m != modszer::kozvetlen         ? c.utvonal
               : std::strcmp(out_name, "-") == 0 ? ""
                                                 : out_name);
  try {
    ir(out, dir);
  } catch (const std::system_error& e) {
    return hibas(e.code().value());
  }
  // Owner and mode come after the last write, which would clear a
  // set-user-ID bit; until then the new file is private.
  if (buf.pubsync() == 0 && c.m == modszer::csere) {
    if (int err = jogok_at(fd, c.st)) return hibas(err);
    // The file replaced is the user's data: after a power loss the name
    // must lead to it or to the whole new file, so the new file is on disk
    // before the rename, and the rename after it (konyvtar_szinkron). A new
    // name loses nothing and costs no sync.
    if (::fsync(fd) != 0) return hibas(errno);
  }
  if (!buf.close()) return hibas(buf.error());
  if (c.m != modszer::kozvetlen) {
    if (int err = tmp.atnevez(c.utvonal)) return hibas(err);
  }
  if (c.m == modszer::csere) {
    if (int err = konyvtar_szinkron(c.utvonal)) {
      return hibas(err);
    }
  }
  return 0;
}
