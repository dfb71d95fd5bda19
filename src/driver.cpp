// natjoin INPUT_FILE OUTPUT_FILE: reads relations, folds their natural join
// from the left, and writes the relations and the result.
//
// "-" names standard input or standard output. An output file is written to
// a new file beside it and renamed over it, so a failed run leaves the old
// file as it was.

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "hajtogatas.h"

namespace {

// An output buffer over a file descriptor that remembers the first failed
// write, so the caller can report the system's reason.
class fd_buf : public std::streambuf {
 public:
  explicit fd_buf(int fd) : fd_(fd), buf_(1 << 20) {
    setp(buf_.data(), buf_.data() + buf_.size());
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
    if (n > epptr() - pptr()) {
      if (!flush()) return 0;
      if (n >= static_cast<std::streamsize>(buf_.size())) {
        return write_all(s, static_cast<std::size_t>(n)) ? n : 0;
      }
    }
    std::memcpy(pptr(), s, static_cast<std::size_t>(n));
    pbump(static_cast<int>(n));
    return n;
  }

  int sync() override { return flush() ? 0 : -1; }

 private:
  bool flush() {
    std::size_t n = static_cast<std::size_t>(pptr() - pbase());
    setp(buf_.data(), buf_.data() + buf_.size());
    return write_all(buf_.data(), n);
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
  std::vector<char> buf_;
  int error_ = 0;
};

// Prints "natjoin: FILE: reason" on standard error and returns 1.
int rendszer_hiba(const char* file, int err) {
  std::cerr << "natjoin: " << file << ": " << std::strerror(err) << "\n";
  return 1;
}

// The warnings of a run, on standard error: at most kLegfeljebb lines, then
// one that says how many more there were, as compilers cap their errors. A
// crafted input can make millions of them.
class figyelmeztetesek {
 public:
  static constexpr std::uint64_t kLegfeljebb = 20;

  // `tipusok` is how many different type warnings the run has in all
  // (see nem_illeszkedo_szama).
  explicit figyelmeztetesek(std::uint64_t tipusok) : tipusok_(tipusok) {}

  // Prints the warning for two fields that share a name but not a type,
  // once for each name and pair of types. Returns false when no more
  // warnings will be printed.
  bool tipus(const mezo& bal, const mezo& jobb) {
    const bool sorban = bal.tipus < jobb.tipus;
    auto kulcs = std::make_tuple(bal.nev, sorban ? bal.tipus : jobb.tipus,
                                 sorban ? jobb.tipus : bal.tipus);
    if (latott_.count(kulcs) != 0) return true;
    if (latott_.size() == kLegfeljebb) return false;
    latott_.insert(std::move(kulcs));
    std::cerr << "natjoin: figyelem: a(z) " << idez(bal.nev) << " mezo "
              << idez(bal.tipus) << " es " << idez(jobb.tipus)
              << " tipussal nem illeszkedik\n";
    return true;
  }

  // The engines' way to call tipus().
  figyelmezteto tipusokra() {
    return [this](const mezo& bal, const mezo& jobb) {
      return tipus(bal, jobb);
    };
  }

  // Prints how many warnings were left out, if any.
  void vege() const {
    const std::uint64_t kimaradt = tipusok_ - latott_.size();
    if (kimaradt > 0) {
      std::cerr << "natjoin: figyelem: tovabbi " << kimaradt
                << " figyelmeztetes kimaradt\n";
    }
  }

 private:
  std::uint64_t tipusok_;
  // The pairs printed.
  std::set<std::tuple<std::string, std::string, std::string>> latott_;
};

// A secret for the hash of join keys, new for every run (see hash_titok).
hash_titok uj_titok() {
  std::uint64_t k[2] = {0, 0};
  std::size_t kesz = 0;
  while (kesz < sizeof k) {
    const ssize_t n =
        ::getrandom(reinterpret_cast<char*>(k) + kesz, sizeof k - kesz, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    kesz += static_cast<std::size_t>(n);
  }
  if (kesz < sizeof k) {  // a kernel without getrandom, or one that denies it
    std::random_device r;
    for (std::uint64_t& x : k) x = std::uint64_t{r()} << 32 ^ r();
  }
  hash_titok t;
  t.k0 = k[0];
  t.k1 = k[1];
  return t;
}

constexpr char kHasznalat[] =
    "A parameterezes: natjoin INPUT_FILE OUTPUT_FILE\n"
    "Beolvassa az INPUT_FILE relacioit, balrol jobbra veszi a termeszetes\n"
    "illesztesuket, es a relaciokat meg az eredmenyt (\"result\") az\n"
    "OUTPUT_FILE-ba irja. A \"-\" a szabvanyos bemenet, illetve kimenet.\n"
    "Reszletek: man natjoin\n";

// The number of CPUs the process may run on, at least 1.
unsigned processzorok() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// The temporary output file while it exists, for the signal handler.
const char* volatile ideiglenes_nev = nullptr;

// The mapped input while it is mapped, and what to say when it is cut short
// under the mapping ("natjoin: INPUT_FILE: ...\n"), for the SIGBUS handler.
const char* volatile terkep_kezd = nullptr;
volatile std::size_t terkep_hossz = 0;
const char* volatile terkep_uzenet = nullptr;

// Signals whose default action ends the process. Each first removes the
// temporary output file, so an interrupted run leaves nothing behind.
// SIGBUS is among them: a mapped input that another process cuts short
// raises it where the missing part is read (see buszhiba).
constexpr int kJelek[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,
                          SIGXCPU, SIGXFSZ, SIGBUS};

// Removes the temporary output file, then lets `sig` end the process as
// its default action does.
void jelre_takarit(int sig) {
  const char* nev = ideiglenes_nev;
  if (nev != nullptr) ::unlink(nev);
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered, with its default action, once this returns
}

// SIGBUS: when the fault lies in the mapped input, the file was cut short
// while it was read. The run cannot go on; it ends as on any other error
// with the input, with a message and status 1, leaving no temporary file.
// Any other SIGBUS is left to its default action.
void buszhiba(int sig, siginfo_t* info, void*) {
  const char* kezd = terkep_kezd;
  const char* hol = static_cast<const char*>(info->si_addr);
  const char* uzenet = terkep_uzenet;
  if (kezd == nullptr || uzenet == nullptr || hol < kezd ||
      static_cast<std::size_t>(hol - kezd) >= terkep_hossz) {
    jelre_takarit(sig);
    return;
  }
  const char* nev = ideiglenes_nev;
  if (nev != nullptr) ::unlink(nev);
  for (std::size_t n = std::strlen(uzenet); n > 0;) {
    const ssize_t w = ::write(2, uzenet, n);
    if (w <= 0) break;
    uzenet += w;
    n -= static_cast<std::size_t>(w);
  }
  ::_exit(1);
}

// Installs jelre_takarit (buszhiba for SIGBUS) for the signals of kJelek.
// An ignored one stays ignored, as the caller asked; SIGBUS from a fault
// cannot be ignored, so its handler is always installed.
void jeleket_elkap() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  for (int sig : kJelek) sigaddset(&sa.sa_mask, sig);
  for (int sig : kJelek) {
    if (sig == SIGBUS) {
      sa.sa_flags = SA_SIGINFO;
      sa.sa_sigaction = buszhiba;
    } else {
      sa.sa_flags = 0;
      sa.sa_handler = jelre_takarit;
    }
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 &&
        (old.sa_handler != SIG_IGN || sig == SIGBUS)) {
      ::sigaction(sig, &sa, nullptr);
    }
  }
}

// Holds back the signals of kJelek for its lifetime, so that the handler
// never sees a file created but not yet recorded, or already renamed.
class jelek_tartva {
 public:
  jelek_tartva() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kJelek) sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, &old_);
  }
  jelek_tartva(const jelek_tartva&) = delete;
  jelek_tartva& operator=(const jelek_tartva&) = delete;
  ~jelek_tartva() {
    int err = errno;
    ::sigprocmask(SIG_SETMASK, &old_, nullptr);
    errno = err;
  }

 private:
  sigset_t old_;
};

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
  for (int i = 0; i < 6; ++i) {
    p[i] = kAbc[x % 62];
    x /= 62;
  }
}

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
        ideiglenes_nev = nev_.c_str();
        return fd;
      }
      if (errno != EEXIST) return -1;
    }
    return -1;
  }

  // Renames the file to `cel`; returns 0 or the errno of the failure.
  int atnevez(const std::string& cel) {
    jelek_tartva tartva;
    if (::rename(nev_.c_str(), cel.c_str()) != 0) return errno;
    ideiglenes_nev = nullptr;
    nev_.clear();
    return 0;
  }

  // Removes the file, if there is one.
  void eldob() {
    if (nev_.empty()) return;
    jelek_tartva tartva;
    ::unlink(nev_.c_str());
    ideiglenes_nev = nullptr;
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
struct cel {
  modszer m = modszer::kozvetlen;
  std::string utvonal;  // for uj and csere: the name the new file gets
  struct stat st;       // for csere: the file replaced
};

// The directory part of `path`, with its final "/", or "" for none.
std::string konyvtar(const std::string& path) {
  return path.substr(0, path.rfind('/') + 1);
}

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
int cel_keres(const char* name, cel* c) {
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

// The first number in the file `path`, or UINT64_MAX when it holds none
// (as "max" says no limit).
std::uint64_t szam_fajlbol(const std::string& path) {
  std::ifstream f(path);
  std::uint64_t n = 0;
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
      k = std::min(k, szam_fajlbol("/sys/fs/cgroup/memory" + ut +
                                   "/memory.limit_in_bytes"));
    }
  }
  return k;
}

// The memory natjoin may use: the smallest of RLIMIT_DATA, RLIMIT_AS, the
// memory limit of its cgroup and three quarters of the machine's memory,
// less a margin for the program itself.
std::uint64_t memoria_keret() {
  std::uint64_t k = UINT64_MAX;
  for (int r : {RLIMIT_DATA, RLIMIT_AS}) {
    struct rlimit rl;
    if (::getrlimit(r, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      k = std::min<std::uint64_t>(k, rl.rlim_cur);
    }
  }
  k = std::min(k, cgroup_korlat());
  const long lapok = ::sysconf(_SC_PHYS_PAGES), lap = ::sysconf(_SC_PAGESIZE);
  if (lapok > 0 && lap > 0) {
    k = std::min(k, static_cast<std::uint64_t>(lapok) / 4 * 3 *
                        static_cast<std::uint64_t>(lap));
  }
  const std::uint64_t tartalek = std::min<std::uint64_t>(k / 8, 64 << 20);
  return k - tartalek - std::min<std::uint64_t>(k - tartalek, 16 << 20);
}

// About the most memory the fold in memory takes for an input of `n`
// bytes: the text, each row's offset, the indexes and the buffers.
std::uint64_t memoria_igeny(std::uint64_t n) { return n / 2 * 5 + (32 << 20); }

// The most of an input that is kept in memory within `keret`: what the
// fold in memory could take, and at least a quarter of the budget.
std::uint64_t memoria_hatar(std::uint64_t keret) {
  return std::max(keret > (32 << 20) ? (keret - (32 << 20)) / 5 * 2 : 0,
                  keret / 4);
}

// Lets the kernel take back the whole pages of the mapped input within
// [p, p + n): they are read again from the file if needed.
void elenged(const char* p, std::size_t n) {
  const std::uintptr_t lap =
      static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t a =
      (reinterpret_cast<std::uintptr_t>(p) + lap - 1) / lap * lap;
  const std::uintptr_t b =
      (reinterpret_cast<std::uintptr_t>(p) + n) / lap * lap;
  if (b > a) ::madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED);
}

// A temporary store in a file with no name: made in the directory `dir`
// ("" or ending in "/"), so nothing is left behind however natjoin ends.
class fajl_tar : public atmeneti {
 public:
  explicit fajl_tar(const std::string& dir) {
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
        if (fd_ >= 0)
          ::unlink(nev.c_str());
        else if (errno != EEXIST)
          break;
      }
    }
    if (fd_ < 0) hiba();
  }
  fajl_tar(const fajl_tar&) = delete;
  fajl_tar& operator=(const fajl_tar&) = delete;
  ~fajl_tar() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void ir(const char* p, std::size_t n) override {
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) hiba();
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }

  // The file's descriptor, open while the object lives.
  int fd() const { return fd_; }

  std::size_t olvas(std::uint64_t hol, char* p, std::size_t n) override {
    for (;;) {
      const ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(hol));
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) hiba();
    }
  }

 private:
  [[noreturn]] static void hiba() {
    throw std::system_error(errno != 0 ? errno : EIO, std::generic_category());
  }

  int fd_ = -1;
};

// Reads `fd` into *text in large blocks, sized from the file when it is a
// regular one, to its end or until more than `hatar` bytes are read (then
// sets *tobb); returns 0 or the errno of the failure. The buffer is a tomb
// so that a large input lands on huge pages.
int beolvas(int fd, tomb<char>* text, const struct stat* st,
            std::uint64_t hatar, bool* tobb) {
  std::size_t size = 1 << 20;
  if (st != nullptr && S_ISREG(st->st_mode) && st->st_size > 0) {
    size = static_cast<std::size_t>(st->st_size) + 1;  // +1 sees the end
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

// The text of the input. A regular file is mapped read-only instead of
// read: the relations parsed from it refer to its rows where they lie (see
// bemenet_olvas), so it must be kept until the output is written. Standard
// input and anything else that cannot be mapped are read into memory, or,
// past a size, into a temporary file that is then mapped.
class bemenet_szoveg {
 public:
  bemenet_szoveg() = default;
  bemenet_szoveg(const bemenet_szoveg&) = delete;
  bemenet_szoveg& operator=(const bemenet_szoveg&) = delete;
  ~bemenet_szoveg() {
    if (terkep_ != nullptr) {
      terkep_kezd = nullptr;
      ::munmap(terkep_, hossz_);
    }
  }

  // Maps or reads the whole of `fd`; maps it only when `out_name` is given
  // and names another file. What is read goes to memory up to `hatar`
  // bytes, past that to a temporary file in `dir` (see fajl_tar). Returns 0
  // or the errno of the failure; throws std::bad_alloc when memory runs
  // out, a mapping's address space too. `cut_short` is what to print
  // should the mapped file be cut short; it must outlive the object.
  int betolt(int fd, const char* out_name, const std::string& cut_short,
             std::uint64_t hatar, const std::string& dir) {
    terkep_uzenet = cut_short.c_str();
    struct stat st;
    if (::fstat(fd, &st) != 0) return olvas(fd, nullptr, hatar, dir);
    // An empty file has nothing to map, and a file of /proc has content
    // despite its size 0: both are read. So is the output file, which a
    // write in place would change under the mapping.
    if (out_name != nullptr && S_ISREG(st.st_mode) && st.st_size > 0 &&
        !kimenet_ez(out_name, st)) {
      if (static_cast<std::uintmax_t>(st.st_size) > SIZE_MAX) {
        throw std::bad_alloc();
      }
      if (lekepez(fd, static_cast<std::size_t>(st.st_size))) return 0;
      if (errno == ENOMEM) throw std::bad_alloc();
      // Otherwise the file system cannot map it (ENODEV): read it.
    }
    return olvas(fd, &st, hatar, dir);
  }

  // True when the text is a mapped file.
  bool lekepezett() const { return terkep_ != nullptr; }

  // The whole text; valid for the object's lifetime.
  std::string_view szoveg() const {
    if (terkep_ != nullptr) {
      return std::string_view(static_cast<const char*>(terkep_), hossz_);
    }
    return std::string_view(olvasott_.data(), olvasott_.size());
  }

 private:
  // Maps the first n bytes of `fd`; false, with errno, when it cannot.
  bool lekepez(int fd, std::size_t n) {
    void* m = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) return false;
    // All of it is read, and read again for the output and the joins, not
    // all in order: ask for all of it now.
    ::madvise(m, n, MADV_WILLNEED);
    terkep_ = m;
    hossz_ = n;
    terkep_kezd = static_cast<const char*>(m);
    terkep_hossz = n;
    jeleket_elkap();
    return true;
  }

  // Reads `fd`; past `hatar` bytes, on into a temporary file, mapped then.
  int olvas(int fd, const struct stat* st, std::uint64_t hatar,
            const std::string& dir) {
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
      if (!lekepez(tar.fd(), static_cast<std::size_t>(n))) {
        if (errno == ENOMEM) throw std::bad_alloc();
        return errno;
      }
      return 0;  // the mapping keeps the file after it is closed
    } catch (const std::system_error& e) {
      return e.code().value();
    }
  }

  void* terkep_ = nullptr;  // the mapping, or nullptr when read
  std::size_t hossz_ = 0;
  tomb<char> olvasott_;
};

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

// Writes the output to `out_name` ("-": standard output) by calling
// ir(out, dir), with `dir` the directory its temporary files go to ("" or
// ending in "/"); returns the exit status.
template <class Ir>
int kimenet(const char* out_name, Ir&& ir) {
  ideiglenes tmp;
  cel c;
  int fd = 1;
  if (std::strcmp(out_name, "-") != 0) {
    if (int err = cel_keres(out_name, &c)) return rendszer_hiba(out_name, err);
    if (c.m == modszer::kozvetlen) {
      fd = ::open(out_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } else {
      // A replacement gets the old file's mode below; a new file gets
      // what open gives (umask, default ACL).
      fd = tmp.letrehoz(konyvtar(c.utvonal),
                        c.m == modszer::csere ? 0600 : 0666);
    }
    if (fd < 0) return rendszer_hiba(out_name, errno);
  }
  fd_buf buf(fd);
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
    return rendszer_hiba(out_name, e.code().value());
  }
  // Owner and mode come after the last write, which would clear a
  // set-user-ID bit; until then the new file is private.
  if (buf.pubsync() == 0 && c.m == modszer::csere) {
    if (int err = jogok_at(fd, c.st)) return rendszer_hiba(out_name, err);
    // The file replaced is the user's data: after a power loss the name
    // must lead to it or to the whole new file, so the new file is on disk
    // before the rename, and the rename after it (konyvtar_szinkron). A new
    // name loses nothing and costs no sync.
    if (::fsync(fd) != 0) return rendszer_hiba(out_name, errno);
  }
  if (!buf.close()) return rendszer_hiba(out_name, buf.error());
  if (c.m != modszer::kozvetlen) {
    if (int err = tmp.atnevez(c.utvonal)) return rendszer_hiba(out_name, err);
  }
  if (c.m == modszer::csere) {
    if (int err = konyvtar_szinkron(c.utvonal)) {
      return rendszer_hiba(out_name, err);
    }
  }
  return 0;
}

// Reads `in_name` ("-": standard input), parses it and writes the output;
// returns the exit status.
int futtat(const char* in_name, const char* out_name) {
  const bool std_in = std::strcmp(in_name, "-") == 0;
  int ifile = std_in ? 0 : ::open(in_name, O_RDONLY | O_CLOEXEC);
  if (ifile < 0) {
    const int err = errno;
    // Standard output may be the data's way out; keep it clean then.
    if (std::strcmp(out_name, "-") != 0) {
      std::cout << "Nincs ilyen INPUT_FILE.\n";
    }
    return rendszer_hiba(in_name, err);
  }
  // The relations refer to the text: it lives until the output is written.
  const std::string cut_short = std::string("natjoin: ") + in_name +
                                ": a bemenet megvaltozott olvasas kozben\n";
  // What is read beyond what the fold in memory could take goes to a
  // temporary file beside the output, to be mapped.
  const std::uint64_t keret = memoria_keret();
  const std::uint64_t hatar = memoria_hatar(keret);
  const std::string dir =
      std::strcmp(out_name, "-") == 0 ? "" : konyvtar(out_name);
  bemenet_szoveg text;
  int err =
      text.betolt(ifile, std_in ? nullptr : out_name, cut_short, hatar, dir);
  if (!std_in) ::close(ifile);
  if (err != 0) return rendszer_hiba(in_name, err);

  hiba h;
  auto rossz_sor = [&]() {
    std::cerr << "natjoin: " << in_name << ":" << h.sor << ": " << h.uzenet
              << "\n"
              << hely_mutat(h.szoveg, h.oszlop);
    return 1;
  };
  if (memoria_igeny(text.szoveg().size()) > keret) {
    korlat k;
    k.keret =
        static_cast<std::size_t>(std::min<std::uint64_t>(keret, SIZE_MAX));
    if (text.lekepezett()) k.elenged = elenged;
    k.munkasok = processzorok();
    k.titok = uj_titok();
    bemenet_vazlat be;
    if (!bemenet_vazol(text.szoveg(), &be, &h, k.elenged)) return rossz_sor();
    std::vector<const std::vector<mezo>*> listak;
    for (const vazlat_relacio& r : be.v) listak.push_back(&r.mezok);
    const mezo_szotar szotar(listak);
    figyelmeztetesek f(nem_illeszkedo_szama(szotar));
    const int status =
        kimenet(out_name, [&](std::ostream& out, const std::string& dir) {
          k.uj_tar = [&dir]() { return std::make_unique<fajl_tar>(dir); };
          korlatos_kiir(be, out, f.tipusokra(), k, &szotar);
        });
    f.vege();
    return status;
  }
  bemenet be;
  if (!bemenet_olvas(text.szoveg(), &be, &h)) return rossz_sor();
  std::vector<const std::vector<mezo>*> listak;
  for (const relation& r : be.v) listak.push_back(&r.mezoi());
  const mezo_szotar szotar(listak);
  figyelmeztetesek f(nem_illeszkedo_szama(szotar));
  const int status =
      kimenet(out_name, [&](std::ostream& out, const std::string&) {
        futas_modja mod;
        mod.munkasok = processzorok();
        mod.titok = uj_titok();
        kiir(be, out, f.tipusokra(), mod, &szotar);
      });
  f.vege();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 ||
                    std::strcmp(argv[1], "-h") == 0)) {
    std::cout << kHasznalat;
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << "natjoin " NATJOIN_VERSION "\n";
    return 0;
  }
  if (argc != 3) {
    std::cout << "A parameterezes: INPUT_FILE OUTPUT_FILE.\n";
    return 2;
  }
  // Memory freed is kept for the next allocation instead of going back to
  // the system: a fold of thousands of relations makes and frees wide
  // buffers for each pipeline, and fresh pages cost a fault each.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // SIGPIPE keeps the disposition natjoin was started with: by default a
  // reader that goes away ends it, like any filter; when it is ignored, the
  // write error is reported.
  try {
    return futtat(argv[1], argv[2]);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // Unwinding has freed the data and removed the temporary file; printing
  // a const char* needs no more memory.
  std::cerr << "natjoin: " << argv[1] << ": nincs eleg memoria\n";
  return 1;
}
