// Fuzzes the header parser: fejlec_olvas, and printing a relation made from
// an accepted header.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "relation.h"

namespace {

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// True when `msg` has the form of one of the parser's messages.
bool KnownMessage(const std::string& msg) {
  if (msg == "nincs \"(\" a fejlecben" || msg == "nincs mezo a fejlecben") {
    return true;
  }
  return StartsWith(msg, "a(z) \"") &&
         (EndsWith(msg, "\" mezot nem zarja \",\" vagy \")\"") ||
          EndsWith(msg, "\" mezonek nincs tipusa"));
}

std::string Print(const relation& r) {
  std::ostringstream os;
  os << r;
  return os.str();
}

// Checks an accepted, non-empty header line and its printed form.
void CheckAccepted(const std::string& line, const std::string& nev,
                   const std::vector<mezo>& mezok) {
  FUZZ_CHECK(!mezok.empty());
  FUZZ_CHECK(nev == line.substr(0, line.find('(')));
  for (const mezo& m : mezok) {
    FUZZ_CHECK(m.nev.find(' ') == std::string::npos);
    FUZZ_CHECK(m.nev.find(',') == std::string::npos);
    FUZZ_CHECK(m.tipus.find(',') == std::string::npos);
  }

  relation built;
  built.set_nev(nev);
  built.set_mezok(mezok);
  const std::string block = Print(built);
  const std::string header = HeaderText(nev, mezok);
  FUZZ_CHECK(block == header + "\n\n");
  FUZZ_CHECK(Print(relation(line)) == block);

  std::string nev2;
  std::vector<mezo> mezok2;
  const std::string msg = fejlec_olvas(header, &nev2, &mezok2);
  if (HeaderReadsBack(mezok)) {
    FUZZ_CHECK(msg.empty());
    FUZZ_CHECK(nev2 == nev);
    FUZZ_CHECK(mezok2.size() == mezok.size());
    for (std::size_t i = 0; i < mezok.size(); ++i) {
      FUZZ_CHECK(mezok2[i].nev == mezok[i].nev);
      FUZZ_CHECK(mezok2[i].tipus == mezok[i].tipus);
    }
  } else {
    // The closing ')' is taken into the last field, which then runs out;
    // the message quotes it as every piece of input is quoted (idez).
    FUZZ_CHECK(msg == "a(z) " + idez(FieldText(mezok.back()) + ")") +
                          " mezot nem zarja \",\" vagy \")\"");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  std::string nev;
  std::vector<mezo> mezok;
  const std::string msg = fejlec_olvas(line, &nev, &mezok);
  if (line.empty()) {
    FUZZ_CHECK(msg.empty() && nev.empty() && mezok.empty());
  } else if (msg.empty()) {
    CheckAccepted(line, nev, mezok);
  } else {
    FUZZ_CHECK(KnownMessage(msg));
    FUZZ_CHECK((msg == "nincs \"(\" a fejlecben") ==
               (line.find('(') == std::string::npos));
  }
  return 0;
}
