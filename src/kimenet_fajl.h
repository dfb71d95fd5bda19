// The output file: written to a new file beside it and renamed over it, so
// that a failed run leaves the old file as it was; followed through
// symbolic links as the kernel would; synced when it replaces a file.

#ifndef NATJOIN_KIMENET_FAJL_H_
#define NATJOIN_KIMENET_FAJL_H_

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
// `ir` is reported as the output's failure.
int kimenetet_ir(
    const char* out_name,
    const std::function<void(std::ostream& out, const std::string& dir)>& ir);

#endif  // NATJOIN_KIMENET_FAJL_H_
