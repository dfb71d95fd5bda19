// Helpers shared by the fuzz targets: a check that aborts, and the rule for
// which parsed headers read back the same after printing.

#ifndef NATJOIN_FUZZ_UTIL_H_
#define NATJOIN_FUZZ_UTIL_H_

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "relation.h"

// Aborts with the file, line and condition when `cond` is false, so that
// both libFuzzer and the replay runner report the input as a crash.
#define FUZZ_CHECK(cond)                                                    \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                   #cond);                                                  \
      std::abort();                                                         \
    }                                                                       \
  } while (0)

// The text of one field as printed: "nev tipus".
inline std::string FieldText(const mezo& m) { return m.nev + " " + m.tipus; }

// The header line as printed: "nev(f1 t1, f2 t2)".
inline std::string HeaderText(const std::string& nev,
                              const std::vector<mezo>& mezok) {
  std::string line = nev + "(";
  for (std::size_t i = 0; i < mezok.size(); ++i) {
    if (i > 0) line += ", ";
    line += FieldText(mezok[i]);
  }
  return line + ")";
}

// True when the printed header of fields that fejlec_olvas produced parses
// back to the same name and fields. Such fields never hold ',' and their
// names never hold ' ', and a ')' inside a field is always one the parser
// takes into the field, so every field but the last reads back as printed.
// The last one is followed by the closing ')', which the parser also takes
// into the field when the field holds a '(' and does not end in ')': the
// line then runs out inside the field. A header that ended in "," can give
// such a last field, e.g. "R(a char(10,".
inline bool HeaderReadsBack(const std::vector<mezo>& mezok) {
  if (mezok.empty()) return false;
  const std::string last = FieldText(mezok.back());
  return last.find('(') == std::string::npos || last.back() == ')';
}

#endif  // NATJOIN_FUZZ_UTIL_H_
