// Fuzzes the row parser: record(std::string), ertekek_szama, and printing a
// record.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_util.h"
#include "relation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const record r(line);
  FUZZ_CHECK(r.sor.size() == ertekek_szama(line));

  // The values are the comma-free pieces of the line, in order.
  std::string joined;
  for (std::size_t i = 0; i < r.sor.size(); ++i) {
    FUZZ_CHECK(r.sor[i].find(',') == std::string::npos);
    if (i > 0) joined += ',';
    joined += r.sor[i];
  }
  FUZZ_CHECK(joined == line);

  std::ostringstream os;
  os << r;
  const std::string printed = os.str();
  FUZZ_CHECK(!printed.empty() && printed.back() == '\n');
  const std::string back = printed.substr(0, printed.size() - 1);
  FUZZ_CHECK(back == line);
  FUZZ_CHECK(record(back).sor == r.sor);
  return 0;
}
