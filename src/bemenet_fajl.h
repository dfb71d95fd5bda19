// The input file: mapped where it can be, read into memory otherwise, and
// past a size into a temporary file that is then mapped.

#ifndef NATJOIN_BEMENET_FAJL_H_
#define NATJOIN_BEMENET_FAJL_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "memoria.h"

// Lets the kernel take back the whole pages of the mapped input within
// [p, p + n): they are read again from the file if needed.
void lapokat_elenged(const char* p, std::size_t n);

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
  ~bemenet_szoveg();

  // Maps or reads the whole of `fd`; maps it only when `out_name` is given
  // and names another file. What is read goes to memory up to `hatar`
  // bytes, past that to a temporary file in `dir` (see fajl_tar). Returns 0
  // or the errno of the failure; throws std::bad_alloc when memory runs
  // out, a mapping's address space too. `cut_short` is what to print
  // should the mapped file be cut short; it must outlive the object.
  int betolt(int fd, const char* out_name, const std::string& cut_short,
             std::uint64_t hatar, const std::string& dir);

  // True when the text is a mapped file.
  bool lekepezett() const { return terkep_ != nullptr; }
  // The mapped file, open for reading, its offsets the text's; -1 when the
  // text was read into memory.
  int fd() const { return fd_; }

  // The whole text; valid for the object's lifetime.
  std::string_view szoveg() const {
    if (terkep_ != nullptr) {
      return std::string_view(static_cast<const char*>(terkep_), hossz_);
    }
    return std::string_view(olvasott_.data(), olvasott_.size());
  }

 private:
  // Maps the first n bytes of `fd`; false, with errno, when it cannot.
  bool lekepez(int fd, std::size_t n);
  // Reads `fd`; past `hatar` bytes, on into a temporary file, mapped then.
  int olvas(int fd, const struct stat* st, std::uint64_t hatar,
            const std::string& dir);

  void* terkep_ = nullptr;  // the mapping, or nullptr when read
  std::size_t hossz_ = 0;
  int fd_ = -1;  // the mapped file
  tomb<char> olvasott_;
};

#endif  // NATJOIN_BEMENET_FAJL_H_
