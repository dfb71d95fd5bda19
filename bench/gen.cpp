// bench-gen SCENARIO OUT_DIR: writes one benchmark data set, natjoin's input
// OUT_DIR/input.txt and OUT_DIR/NAME.csv for every relation NAME (a header
// line of field names, then the rows).
//
// The data depend only on the scenario and the SCALE environment variable
// (default 1; e.g. SCALE=0.01 for a quick trial). Every scenario draws from a
// fixed seed through std::mt19937_64, whose output the standard fixes, with
// our own range reduction and shuffle, so every platform writes the same
// files.
//
// Scenarios (row counts at SCALE=1; the counts of pkfk, chain3 and m2m
// grow in proportion to SCALE):
//   pkfk    R1(a, k), S(k, z), 1M rows each; k is unique in S and about 90%
//           of R1's rows find their S row.
//   chain3  R1(a, b), R2(b, c), R3(c, d), 1M rows each; every key is unique
//           on both sides, so each join is 1:1.
//   m2m     R1(a, k), S(k, z), 250k rows each over 62.5k keys drawn at
//           random: a key occurs about 4 times on each side and the join
//           gives about 1M rows.
//   cross   R1(a, b), S(c, d), 3000 rows each, no shared field: the join is
//           the 9M-row cross product. Its result grows in proportion to
//           SCALE too: below 1 both sides shrink by sqrt(SCALE); above 1
//           only R1 grows (SCALE=10: R1 30000 rows, S 3000, 90M-row join).
// So SCALE=10 gives pkfk 10M x 10M, chain3 3 x 10M, m2m 2 x 2.5M and cross
// 30000 x 3000.
// Field names ascend within every header, so natjoin's merged column order
// is the column order of SELECT * over SQL's NATURAL JOIN.

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using u64 = std::uint64_t;

// One relation: its name, two field names and its rows as value pairs.
struct relation {
  std::string name;
  std::string field1, field2;
  std::vector<u64> col1, col2;
};

// A fixed-seed generator of uniform values and permutations.
class source {
 public:
  explicit source(u64 seed) : mt_(seed) {}

  // A value in [0, n), n >= 1.
  u64 below(u64 n) { return mt_() % n; }

  // True with probability p.
  bool chance(double p) { return below(1u << 30) < p * (1u << 30); }

  // The values 0 .. n-1 in a random order (Fisher-Yates).
  std::vector<u64> permutation(u64 n) {
    std::vector<u64> v(n);
    for (u64 i = 0; i < n; ++i) v[i] = i;
    for (u64 i = n; i > 1; --i) std::swap(v[i - 1], v[below(i)]);
    return v;
  }

  // Reorders the rows of r at random, keeping each row's values together.
  void shuffle_rows(relation& r) {
    for (u64 i = r.col1.size(); i > 1; --i) {
      u64 j = below(i);
      std::swap(r.col1[i - 1], r.col1[j]);
      std::swap(r.col2[i - 1], r.col2[j]);
    }
  }

 private:
  std::mt19937_64 mt_;
};

// The relations as a vector. They are moved, not copied as a braced list
// would: at SCALE=10 a copy of chain3 is half a gigabyte.
template <typename... R>
std::vector<relation> relations(R&&... r) {
  std::vector<relation> v;
  (v.push_back(std::forward<R>(r)), ...);
  return v;
}

// n scaled by `scale`, at least 1.
u64 scaled(double n, double scale) {
  double v = std::floor(n * scale);
  return v < 1 ? 1 : static_cast<u64>(v);
}

std::vector<relation> pkfk(source& rng, double scale) {
  u64 n = scaled(1e6, scale);
  relation r{"R1", "a", "k", {}, {}};
  relation s{"S", "k", "z", rng.permutation(n), {}};
  for (u64 i = 0; i < n; ++i) s.col2.push_back(rng.below(1000000));
  for (u64 i = 0; i < n; ++i) {
    r.col1.push_back(i);
    // About 10% of the keys fall outside S's key range [0, n).
    r.col2.push_back(rng.chance(0.9) ? rng.below(n) : n + rng.below(n));
  }
  return relations(std::move(r), std::move(s));
}

std::vector<relation> chain3(source& rng, double scale) {
  u64 n = scaled(1e6, scale);
  std::vector<u64> b = rng.permutation(n);
  std::vector<u64> c = rng.permutation(n);
  std::vector<u64> a(n);
  for (u64 i = 0; i < n; ++i) a[i] = i;
  relation r1{"R1", "a", "b", std::move(a), b};
  relation r2{"R2", "b", "c", std::move(b), c};
  relation r3{"R3", "c", "d", std::move(c), rng.permutation(n)};
  // Each relation comes in an order of its own.
  rng.shuffle_rows(r2);
  rng.shuffle_rows(r3);
  return relations(std::move(r1), std::move(r2), std::move(r3));
}

std::vector<relation> m2m(source& rng, double scale) {
  u64 n = scaled(250000, scale);
  u64 keys = n / 4 < 1 ? 1 : n / 4;
  relation r{"R1", "a", "k", {}, {}};
  relation s{"S", "k", "z", {}, {}};
  for (u64 i = 0; i < n; ++i) {
    r.col1.push_back(i);
    r.col2.push_back(rng.below(keys));
  }
  for (u64 i = 0; i < n; ++i) {
    s.col1.push_back(rng.below(keys));
    s.col2.push_back(i);
  }
  return relations(std::move(r), std::move(s));
}

std::vector<relation> cross(source& rng, double scale) {
  // The output has rows(R1) * rows(S) rows: up to SCALE=1 both sides follow
  // sqrt(scale), beyond it R1 alone grows with scale.
  u64 n_r = scale > 1 ? scaled(3000, scale) : scaled(3000, std::sqrt(scale));
  u64 n_s = scale > 1 ? 3000 : n_r;
  relation r{"R1", "a", "b", {}, {}};
  relation s{"S", "c", "d", {}, {}};
  for (u64 i = 0; i < n_r; ++i) {
    r.col1.push_back(i);
    r.col2.push_back(rng.below(1000000));
  }
  for (u64 i = 0; i < n_s; ++i) {
    s.col1.push_back(i);
    s.col2.push_back(rng.below(1000000));
  }
  return relations(std::move(r), std::move(s));
}

// The rows of r as text, "v1,v2\n" each.
std::string rows_text(const relation& r) {
  std::string out;
  out.reserve(r.col1.size() * 16);
  char buf[48];
  for (std::size_t i = 0; i < r.col1.size(); ++i) {
    int len = std::snprintf(buf, sizeof buf, "%llu,%llu\n",
                            static_cast<unsigned long long>(r.col1[i]),
                            static_cast<unsigned long long>(r.col2[i]));
    out.append(buf, static_cast<std::size_t>(len));
  }
  return out;
}

// A file written piece by piece; any failure exits with a message.
class out_file {
 public:
  explicit out_file(std::string path)
      : path_(std::move(path)), f_(std::fopen(path_.c_str(), "wb")) {
    if (f_ == nullptr) fail();
  }
  out_file(const out_file&) = delete;
  out_file& operator=(const out_file&) = delete;
  ~out_file() {
    if (f_ != nullptr) std::fclose(f_);
  }

  void write(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), f_) != text.size()) fail();
  }

  void close() {
    std::FILE* f = f_;
    f_ = nullptr;
    if (std::fclose(f) != 0) fail();
  }

 private:
  [[noreturn]] void fail() const {
    std::fprintf(stderr, "bench-gen: %s: %s\n", path_.c_str(),
                 std::strerror(errno));
    std::exit(1);
  }

  std::string path_;
  std::FILE* f_;
};

}  // namespace

int main(int argc, char** argv) {
  struct scenario {
    const char* name;
    u64 seed;
    std::vector<relation> (*make)(source&, double);
  };
  const scenario scenarios[] = {{"pkfk", 1, pkfk},
                                {"chain3", 2, chain3},
                                {"m2m", 3, m2m},
                                {"cross", 4, cross}};
  const scenario* chosen = nullptr;
  for (const scenario& s : scenarios) {
    if (argc == 3 && std::strcmp(argv[1], s.name) == 0) chosen = &s;
  }
  if (chosen == nullptr) {
    std::fprintf(stderr, "usage: bench-gen pkfk|chain3|m2m|cross OUT_DIR\n");
    return 2;
  }
  const char* scale_text = std::getenv("SCALE");
  double scale = scale_text ? std::atof(scale_text) : 1.0;
  if (!(scale > 0)) {
    std::fprintf(stderr, "bench-gen: SCALE must be above 0\n");
    return 2;
  }
  std::string dir = argv[2];
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "bench-gen: %s: %s\n", dir.c_str(),
                 std::strerror(errno));
    return 1;
  }

  source rng(chosen->seed);
  out_file input(dir + "/input.txt");
  input.write(std::string("bench ") + chosen->name + "\n");
  for (const relation& r : chosen->make(rng, scale)) {
    std::string rows = rows_text(r);
    input.write("\n" + r.name + "(" + r.field1 + " int, " + r.field2 +
                " int)\n");
    input.write(rows);
    out_file csv(dir + "/" + r.name + ".csv");
    csv.write(r.field1 + "," + r.field2 + "\n");
    csv.write(rows);
    csv.close();
  }
  input.close();
  return 0;
}
