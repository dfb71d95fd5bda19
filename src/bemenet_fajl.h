// The input file: mapped where it can be, read into memory otherwise, and
// past a size into a temporary file that is then mapped.

#ifndef NATJOIN_BEMENET_FAJL_H_
#define NATJOIN_BEMENET_FAJL_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bemenet.h"
#include "memoria.h"
#include "szoveg.h"

// Lets the kernel take back the whole pages of the input mapped at `alap`
// within [p, p + n), and those of the stretch before p that share p's huge
// page: they are read again from the file if needed.
void lapokat_elenged(const char* alap, const char* p, std::size_t n);

// The input could not be read again where it lies: the errno of the
// failure, or 0 when the file was cut short.
struct bemenet_hiba {
  int err = 0;
};

// The text of the input. A regular file is mapped read-only instead of
// read: the relations parsed from it refer to its rows where they lie (see
// bemenet_olvas), so it must be kept until the output is written. Standard
// input and anything else that cannot be mapped are read into memory, or,
// past a size, into a temporary file that is then mapped. A file larger
// than may be mapped is left where it lies, to be read a stretch at a time
// (see reszenkent_vazol).
class bemenet_szoveg {
 public:
  bemenet_szoveg() = default;
  bemenet_szoveg(const bemenet_szoveg&) = delete;
  bemenet_szoveg& operator=(const bemenet_szoveg&) = delete;
  ~bemenet_szoveg();

  // Maps or reads the whole of `fd`; maps it only when `out_name` is given
  // and names another file. What is read goes to memory up to `hatar`
  // bytes, past that to a temporary file in `dir` (see fajl_tar). A file
  // of more than `terkep` bytes is not mapped but left to be read. Returns
  // 0 or the errno of the failure; throws std::bad_alloc when memory runs
  // out, a mapping's address space too. `cut_short` is what to print
  // should the mapped file be cut short; it must outlive the object.
  int betolt(int fd, const char* out_name, const std::string& cut_short,
             std::uint64_t hatar, const std::string& dir,
             std::uint64_t terkep = UINT64_MAX);

  // True when the text is a mapped file.
  bool lekepezett() const { return terkep_ != nullptr; }
  // True when the text is a file left where it lies: szoveg() is empty,
  // and olvas() reads it.
  bool reszekben() const { return terkep_ == nullptr && fd_ >= 0; }
  // The mapped or unread file, open for reading, its offsets the text's;
  // -1 when the text was read into memory.
  int fd() const { return fd_; }
  // The text's bytes.
  std::uint64_t hossz() const {
    return reszekben() ? fajl_hossz_ : szoveg().size();
  }

  // The whole text, unless reszekben(); valid for the object's lifetime.
  std::string_view szoveg() const {
    if (terkep_ != nullptr) {
      return std::string_view(static_cast<const char*>(terkep_), hossz_);
    }
    return std::string_view(olvasott_.data(), olvasott_.size());
  }

  // Reads up to n bytes of the file from offset `hol` into p; returns how
  // many, 0 past the end. Throws bemenet_hiba when it cannot, or when the
  // file ends before the size it had.
  std::size_t olvas(std::uint64_t hol, char* p, std::size_t n) const;

 private:
  // Maps the first n bytes of `fd`, or, past `terkep` bytes, keeps it to be
  // read; false, with errno, when it cannot.
  bool lekepez(int fd, std::size_t n, std::uint64_t terkep);
  // Reads `fd`; past `hatar` bytes, on into a temporary file, mapped then.
  int olvas(int fd, const struct stat* st, std::uint64_t hatar,
            const std::string& dir, std::uint64_t terkep);

  void* terkep_ = nullptr;  // the mapping, or nullptr when read
  std::size_t hossz_ = 0;
  std::uint64_t fajl_hossz_ = 0;  // the unread file's
  int fd_ = -1;  // the mapped or unread file
  tomb<char> olvasott_;
};

// Sketches the input of `text`, which is reszekben(), as bemenet_vazol
// does, reading it a stretch of about `ablak` bytes at a time into *puffer,
// which holds the malformed line of *h on failure. `halad` (when set) is
// told of the bytes read; `figyel` as for bemenet_vazol.
bool reszenkent_vazol(
    const bemenet_szoveg& text, std::size_t ablak, tomb<char>* puffer,
    bemenet_vazlat* be, hiba* h, const std::function<void(std::size_t)>& halad,
    const std::function<void(int, const std::string&)>& figyel);

#endif  // NATJOIN_BEMENET_FAJL_H_
