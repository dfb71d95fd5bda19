// The output file: written to a new file beside it and renamed over it, so
// that a failed run leaves the old file as it was; followed through
// symbolic links as the kernel would; synced when it replaces a file.

#ifndef NATJOIN_KIMENET_FAJL_H_
#define NATJOIN_KIMENET_FAJL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

// Prints "natjoin: FILE: reason" on standard error and returns 1.
int rendszer_hiba(const char* file, int err);

// The directory part of `path`, with its final "/", or "" for none.
std::string konyvtar(const std::string& path);

// Writes the output to `out_name` ("-": standard output) by calling
// ir(out, dir), with `dir` the directory its temporary files go to ("" or
// ending in "/"); returns the exit status. A std::system_error thrown by
// `ir` is reported as the output's failure; `hiba_elott` (when set) is
// called before an error is printed.
int kimenetet_ir(
    const char* out_name,
    const std::function<void(std::ostream& out, const std::string& dir)>& ir,
    const std::function<void()>& hiba_elott = nullptr);

// Copies the `n` bytes of the file `in` from offset `off` to `out`, a
// stream kimenetet_ir made, as its next bytes: the kernel copies them from
// file to file, and they never pass through this process's memory, unless
// the output is written past the page cache: then from `p`, where the
// same bytes are mapped (or null), when they lie there within a page as
// they will in the output, else through a buffer. Returns the number
// copied; when fewer than n (the kernel cannot copy to this output, or a
// call failed), the rest is the caller's to write.
std::size_t fajlbol_masol(std::ostream& out, int in, std::uint64_t off,
                          std::size_t n, const char* p = nullptr);

#endif  // NATJOIN_KIMENET_FAJL_H_
