// A field and a row, the values of the relation model, and their printed
// forms.

#ifndef NATJOIN_MEZO_H_
#define NATJOIN_MEZO_H_

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

// One field (column): a name and a type text. The type is never
// interpreted; it only takes part in equality tests and printing.
struct mezo {
  std::string nev;
  std::string tipus;
};

// One row: the values in column order.
class record {
 public:
  // An empty row.
  record() { empty(); }

  // Splits one row line at every comma; n commas give n + 1 values, taken
  // verbatim. The empty line gives no values.
  explicit record(const std::string& row) {
    empty();
    if (row.empty()) return;
    std::string::size_type start = 0;
    for (;;) {
      std::string::size_type comma = row.find(',', start);
      if (comma == std::string::npos) break;
      sor.push_back(row.substr(start, comma - start));
      start = comma + 1;
    }
    sor.push_back(row.substr(start));
  }

  // Removes every value.
  void empty() {
    while (!sor.empty()) sor.pop_back();
  }

  std::vector<std::string> sor;
};

// Writes "nev tipus" with no line break.
inline std::ostream& operator<<(std::ostream& os, mezo m) {
  return os << (m.nev + " " + m.tipus);
}

// Writes the values joined by "," and a line feed, in one write.
inline std::ostream& operator<<(std::ostream& os, const record& r) {
  std::string line;
  for (std::size_t i = 0; i < r.sor.size(); ++i) {
    if (i > 0) line += ',';
    line += r.sor[i];
  }
  line += '\n';
  return os.write(line.data(), static_cast<std::streamsize>(line.size()));
}

// A list of fields held elsewhere, seen without a copy: the lists a
// mezo_szotar numbers. Valid while what holds them is unchanged.
class mezo_nezet {
 public:
  // The `n` fields at `p`.
  mezo_nezet(const mezo* p, std::size_t n) : p_(p), n_(n) {}
  template <class A>
  mezo_nezet(const std::vector<mezo, A>& v)  // NOLINT: a view of any list
      : p_(v.data()), n_(v.size()) {}

  const mezo* begin() const { return p_; }
  const mezo* end() const { return p_ + n_; }
  std::size_t size() const { return n_; }
  const mezo& operator[](std::size_t i) const { return p_[i]; }

 private:
  const mezo* p_;
  std::size_t n_;
};

#endif  // NATJOIN_MEZO_H_
