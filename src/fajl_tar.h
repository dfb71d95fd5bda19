// Temporary files: stores in files with no name, beside the output, and
// the random names natjoin gives its files.

#ifndef NATJOIN_FAJL_TAR_H_
#define NATJOIN_FAJL_TAR_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "atmeneti.h"

// Writes six random name characters to `p`.
void veletlen_nev(char* p);

// A temporary store in a file with no name: made in the directory `dir`
// ("" or ending in "/"), so nothing is left behind however natjoin ends.
// Throws std::system_error when it cannot be made, written or read.
class fajl_tar : public atmeneti {
 public:
  explicit fajl_tar(const std::string& dir);
  fajl_tar(const fajl_tar&) = delete;
  fajl_tar& operator=(const fajl_tar&) = delete;
  ~fajl_tar() override;

  void ir(const char* p, std::size_t n) override;
  std::size_t olvas(std::uint64_t hol, char* p, std::size_t n) override;

  // The file's descriptor, open while the object lives.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

#endif  // NATJOIN_FAJL_TAR_H_
