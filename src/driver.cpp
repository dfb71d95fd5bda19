// natjoin INPUT_FILE OUTPUT_FILE: reads relations, folds their natural join
// from the left, and writes the relations and the result.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "relation.h"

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

// Reads the whole of `fd` into *text in large blocks, sized from the file
// when it is a regular one; returns 0 or the errno of the failure.
int beolvas(int fd, std::string* text) {
  std::size_t size = 1 << 20;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    size = static_cast<std::size_t>(st.st_size) + 1;  // +1 sees the end
  }
  std::size_t len = 0;
  text->resize(size);
  for (;;) {
    if (len == text->size()) text->resize(2 * text->size());
    ssize_t n = ::read(fd, &(*text)[len], text->size() - len);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cout << "A parameterezes: INPUT_FILE OUTPUT_FILE.\n";
    return 0;
  }
  const char* in_name = argv[1];
  const char* out_name = argv[2];

  int ifile = ::open(in_name, O_RDONLY | O_CLOEXEC);
  if (ifile < 0) {
    std::cout << "Nincs ilyen INPUT_FILE.\n";
    return 0;
  }
  std::string text;
  int err = beolvas(ifile, &text);
  ::close(ifile);
  if (err != 0) return rendszer_hiba(in_name, err);

  bemenet be;
  hiba h;
  if (!bemenet_olvas(text, &be, &h)) {
    std::cerr << "natjoin: " << in_name << ":" << h.sor << ": " << h.uzenet
              << "\n";
    return 1;
  }
  std::string().swap(text);

  int ofile = ::open(out_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (ofile < 0) return rendszer_hiba(out_name, errno);
  fd_buf buf(ofile);
  std::ostream out(&buf);
  kiir(be, out);
  if (!buf.close()) return rendszer_hiba(out_name, buf.error());
  return 0;
}
