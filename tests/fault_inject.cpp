// A library the tests preload into natjoin (LD_PRELOAD) to make one call of
// a system function fail, so that each call on the way to the output can be
// failed in turn.
//
//   NATJOIN_FAULT=NAME:N:ERRNO  fails the N-th call of NAME with ERRNO.
//                               NAME is open, read, write, close, rename,
//                               fchmod, fchown, fstat, mmap, fsync or
//                               sendfile; open64, fstat64 and mmap64 count
//                               as calls of open, fstat and mmap.
//   NATJOIN_FAULT_LOG=PATH      creates PATH when the call is failed, so the
//                               test knows whether the run got that far.
//   NATJOIN_FAULT_TRACE=PATH    appends a line to PATH for each call of
//                               fsync ("fsync file" or "fsync directory")
//                               and of rename ("rename").
//   NATJOIN_PROTECTED_SYMLINKS=V
//                               /proc/sys/fs/protected_symlinks reads as V,
//                               whatever the machine's setting.
//
// Only calls that go through the dynamic linker are seen: the C library's
// own calls, such as malloc's mmap or the writes of std::cerr through stdio,
// stay inside it and never fail here.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum Func {
  kOpen,
  kRead,
  kWrite,
  kClose,
  kRename,
  kFchmod,
  kFchown,
  kFstat,
  kMmap,
  kFsync,
  kSendfile,
  kFuncs
};
constexpr const char* kNames[kFuncs] = {"open",   "read",   "write",   "close",
                                        "rename", "fchmod", "fchown",  "fstat",
                                        "mmap",   "fsync",  "sendfile"};

// The fault asked for; func is kFuncs when there is none.
struct Fault {
  int func = kFuncs;
  long nth = 0;
  int err = 0;
  const char* log = nullptr;
};

Fault fault;
bool fault_read = false;
long calls = 0;  // of fault.func so far

// Parses NATJOIN_FAULT and NATJOIN_FAULT_LOG once; a malformed value asks
// for no fault.
const Fault& TheFault() {
  if (fault_read) return fault;
  fault_read = true;
  const char* value = std::getenv("NATJOIN_FAULT");
  const char* colon = value == nullptr ? nullptr : std::strchr(value, ':');
  if (colon == nullptr) return fault;
  for (int f = 0; f < kFuncs; ++f) {
    const std::size_t len = static_cast<std::size_t>(colon - value);
    if (std::strlen(kNames[f]) != len ||
        std::strncmp(value, kNames[f], len) != 0) {
      continue;
    }
    char* end = nullptr;
    const long nth = std::strtol(colon + 1, &end, 10);
    if (*end != ':' || nth < 1) return fault;
    const long err = std::strtol(end + 1, &end, 10);
    if (*end != '\0' || err < 1) return fault;
    fault.func = f;
    fault.nth = nth;
    fault.err = static_cast<int>(err);
    fault.log = std::getenv("NATJOIN_FAULT_LOG");
    break;
  }
  return fault;
}

// The next definition of `name` after this library's, as type F.
template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using CloseFn = int (*)(int);
using WriteFn = ssize_t (*)(int, const void*, std::size_t);

// Writes "NAME N" to the log file with the real calls, uncounted.
void Log(const Fault& f) {
  if (f.log == nullptr) return;
  static const OpenFn real_open = Next<OpenFn>("open");
  static const WriteFn real_write = Next<WriteFn>("write");
  static const CloseFn real_close = Next<CloseFn>("close");
  const int fd = real_open(f.log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                           static_cast<mode_t>(0644));
  if (fd < 0) return;
  char line[64];
  const int n =
      std::snprintf(line, sizeof line, "%s %ld\n", kNames[f.func], f.nth);
  if (n > 0) real_write(fd, line, static_cast<std::size_t>(n));
  real_close(fd);
}

// Appends `line` to the trace file, if one is asked for.
void Trace(const char* line) {
  const char* path = std::getenv("NATJOIN_FAULT_TRACE");
  if (path == nullptr) return;
  static const OpenFn real_open = Next<OpenFn>("open");
  static const WriteFn real_write = Next<WriteFn>("write");
  static const CloseFn real_close = Next<CloseFn>("close");
  const int fd = real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                           static_cast<mode_t>(0644));
  if (fd < 0) return;
  real_write(fd, line, std::strlen(line));
  real_write(fd, "\n", 1);
  real_close(fd);
}

// For /proc/sys/fs/protected_symlinks when NATJOIN_PROTECTED_SYMLINKS is
// set: a descriptor that reads its value; otherwise -2.
int ProtectedSymlinks(const char* path) {
  const char* value = std::getenv("NATJOIN_PROTECTED_SYMLINKS");
  if (value == nullptr ||
      std::strcmp(path, "/proc/sys/fs/protected_symlinks") != 0) {
    return -2;
  }
  static const WriteFn real_write = Next<WriteFn>("write");
  const int fd = ::memfd_create("protected_symlinks", MFD_CLOEXEC);
  if (fd < 0) return -1;
  real_write(fd, value, std::strlen(value));
  real_write(fd, "\n", 1);
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Counts a call of `func`; when it is the one to fail, logs it, sets errno
// and returns true.
bool Fails(Func func) {
  const Fault& f = TheFault();
  if (f.func != func || ++calls != f.nth) return false;
  Log(f);
  errno = f.err;
  return true;
}

// The mode argument of open, present when `flags` create a file.
mode_t OpenMode(int flags, std::va_list ap) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    return va_arg(ap, mode_t);
  }
  return 0;
}

// An open by `real`, unless it is the call to fail or the stand-in for
// protected_symlinks answers it.
int OpenThrough(OpenFn real, const char* path, int flags, mode_t mode) {
  if (Fails(kOpen)) return -1;
  const int fd = ProtectedSymlinks(path);
  return fd != -2 ? fd : real(path, flags, mode);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  std::va_list ap;
  va_start(ap, flags);
  const mode_t mode = OpenMode(flags, ap);
  va_end(ap);
  static const OpenFn real = Next<OpenFn>("open");
  return OpenThrough(real, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  std::va_list ap;
  va_start(ap, flags);
  const mode_t mode = OpenMode(flags, ap);
  va_end(ap);
  static const OpenFn real = Next<OpenFn>("open64");
  return OpenThrough(real, path, flags, mode);
}

ssize_t read(int fd, void* buf, std::size_t n) {
  static const auto real = Next<decltype(&::read)>("read");
  return Fails(kRead) ? -1 : real(fd, buf, n);
}

ssize_t write(int fd, const void* buf, std::size_t n) {
  static const auto real = Next<decltype(&::write)>("write");
  return Fails(kWrite) ? -1 : real(fd, buf, n);
}

ssize_t sendfile(int out, int in, off_t* off, std::size_t n) {
  static const auto real = Next<decltype(&::sendfile)>("sendfile");
  return Fails(kSendfile) ? -1 : real(out, in, off, n);
}

int close(int fd) {
  static const auto real = Next<decltype(&::close)>("close");
  return Fails(kClose) ? -1 : real(fd);
}

int rename(const char* from, const char* to) noexcept {
  static const auto real = Next<decltype(&::rename)>("rename");
  Trace("rename");
  return Fails(kRename) ? -1 : real(from, to);
}

int fsync(int fd) {
  static const auto real = Next<decltype(&::fsync)>("fsync");
  struct stat st;
  Trace(::syscall(SYS_fstat, fd, &st) == 0 && S_ISDIR(st.st_mode)
            ? "fsync directory"
            : "fsync file");
  return Fails(kFsync) ? -1 : real(fd);
}

int fchmod(int fd, mode_t mode) noexcept {
  static const auto real = Next<decltype(&::fchmod)>("fchmod");
  return Fails(kFchmod) ? -1 : real(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) noexcept {
  static const auto real = Next<decltype(&::fchown)>("fchown");
  return Fails(kFchown) ? -1 : real(fd, owner, group);
}

int fstat(int fd, struct stat* st) noexcept {
  static const auto real = Next<decltype(&::fstat)>("fstat");
  return Fails(kFstat) ? -1 : real(fd, st);
}

int fstat64(int fd, struct stat64* st) noexcept {
  static const auto real = Next<decltype(&::fstat64)>("fstat64");
  return Fails(kFstat) ? -1 : real(fd, st);
}

void* mmap(void* addr, std::size_t n, int prot, int flags, int fd,
           off_t offset) noexcept {
  static const auto real = Next<decltype(&::mmap)>("mmap");
  return Fails(kMmap) ? MAP_FAILED : real(addr, n, prot, flags, fd, offset);
}

void* mmap64(void* addr, std::size_t n, int prot, int flags, int fd,
             off64_t offset) noexcept {
  static const auto real = Next<decltype(&::mmap64)>("mmap64");
  return Fails(kMmap) ? MAP_FAILED : real(addr, n, prot, flags, fd, offset);
}

}  // extern "C"
