// Temporary files: stores in files with no name, beside the output, and
// the random names natjoin gives its files.

#ifndef NATJOIN_FAJL_TAR_H_
#define NATJOIN_FAJL_TAR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// Temporary stores that share one file with no name, made in the directory
// `dir` ("" or ending in "/") when the first store is, a block at a time.
// A block a store gives back is the next one written, so that its pages,
// still in the page cache, are written over: a new file's pages are fresh
// memory each, which on a virtual machine that gives free memory back to
// its host costs far more than the copy (a gigabyte written to a new file
// took 2 s here, written over 0.05 s). The file keeps the most blocks its
// stores held at once. Stores must not outlive this object; uj() and the
// stores' destructors may be called from any thread.
class blokk_fajl {
 public:
  explicit blokk_fajl(std::string dir) : dir_(std::move(dir)) {}
  blokk_fajl(const blokk_fajl&) = delete;
  blokk_fajl& operator=(const blokk_fajl&) = delete;

  // A new, empty store in the file. Throws std::system_error when the
  // file cannot be made; its stores throw it when it cannot be written or
  // read.
  std::unique_ptr<atmeneti> uj();

  // The bytes of the blocks handed out so far: the file's size at most.
  std::uint64_t merete() {
    std::lock_guard<std::mutex> l(m_);
    return vege_;
  }

  // The bytes of a block.
  static constexpr std::size_t kBlokk = std::size_t{1} << 20;

 private:
  class tar;

  // Where a free block begins, the one given back last if any.
  std::uint64_t foglal();
  // Takes back the blocks at `hol`.
  void visszaad(const std::vector<std::uint64_t>& hol);

  std::string dir_;
  std::mutex m_;
  std::unique_ptr<fajl_tar> fajl_;
  std::vector<std::uint64_t> szabad_;
  std::uint64_t vege_ = 0;  // the file's bytes of blocks handed out
};

#endif  // NATJOIN_FAJL_TAR_H_
