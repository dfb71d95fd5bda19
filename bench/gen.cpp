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
// 30000 x 3000, and SCALE=100 pkfk 100M x 100M.
// pkfk, m2m and cross write every row as they draw it, to input.txt and to
// its CSV file at once, so their memory does not grow with SCALE, but for
// pkfk's S keys: a shuffle needs them all, 4 bytes a row (400 MB at
// SCALE=100). chain3, whose relations are shuffled row by row, is made in
// memory first (about 50 MB per 1M rows).
// Field names ascend within every header, so natjoin's merged column order
// is the column order of SELECT * over SQL's NATURAL JOIN. The first line of
// input.txt is "bench SCENARIO SCALE=S".
//
// bench-gen CASE OUT_DIR writes one hostile case instead: a small crafted
// input OUT_DIR/input.txt and its benign counterpart OUT_DIR/benign.txt,
// no CSV files; SCALE does not apply.
//   types     R and S, one row and 3000 fields each, every field named a
//             with a type of its own (R: a t0000 ... a t2999, S: a t3000
//             ... a t5999), so all 3000 x 3000 pairs mismatch; about 80 KB.
//   wide      R with 1M fields f0000000 int ... f0999999 int, S with every
//             second of them, one row each; about 31 MB.
//   repeated  R and S, the field a int 100000 times each, one row; 1.8 MB.
//   collide   R1(a, k), S(k, z), 60000 rows each, k unique in S; the 16-byte
//             keys all have one hash under the unkeyed hash natjoin once
//             had (now keyed SipHash, which they do not trouble); about
//             2.7 MB.
//   empty     400000 relations R0(a int) ... R399999(a int) without rows;
//             about 6.3 MB.
//   onetype   200000 relations R0(a t0) ... R199999(a t199999), relation i
//             with one row, i's last digit: one field name under 200000
//             types; about 4.2 MB.
//   product   100000 relations R00000(f00000 int) ... R99999(f99999 int) of
//             one row (i in 25 digits), no field shared: a product of
//             one-row relations; about 4.6 MB.
//   twice     100000 relations R0(a int, a int) ... R99999(a int, a int),
//             each with the row 1,1; about 2.6 MB.
// Two more cases are for the memory-limit check alone (run.py's LIMITS_ONLY):
//   empty20k  20000 relations R0(a int) ... R19999(a int) without rows;
//             about 290 KB.
//   shared    1000 relations R0 ... R999 with the same 100 fields f00 int
//             ... f99 int, each with the row 0,...,0; about 1.1 MB.
// The benign counterpart of every case but collide is a pk-fk join
// R1(a, k), S(k, z) of the same size (within 32 bytes); that of collide is
// the same join with 60000 random 16-byte keys, byte for byte as large.

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using u64 = std::uint64_t;

// A file written piece by piece through a buffer of its own; any failure
// exits with a message.
class out_file {
 public:
  explicit out_file(std::string path)
      : path_(std::move(path)), f_(std::fopen(path_.c_str(), "wb")) {
    if (f_ == nullptr) fail();
    buf_.reserve(kBuffer);
  }
  out_file(const out_file&) = delete;
  out_file& operator=(const out_file&) = delete;
  ~out_file() {
    if (f_ != nullptr) std::fclose(f_);
  }

  void write(const char* text, std::size_t size) {
    if (buf_.size() + size > kBuffer) flush();
    if (size > kBuffer) {
      put(text, size);
    } else {
      buf_.append(text, size);
    }
  }
  void write(const std::string& text) { write(text.data(), text.size()); }

  void close() {
    flush();
    std::FILE* f = f_;
    f_ = nullptr;
    if (std::fclose(f) != 0) fail();
  }

 private:
  static constexpr std::size_t kBuffer = 1 << 20;

  void flush() {
    put(buf_.data(), buf_.size());
    buf_.clear();
  }

  void put(const char* text, std::size_t size) {
    if (std::fwrite(text, 1, size, f_) != size) fail();
  }

  [[noreturn]] void fail() const {
    std::fprintf(stderr, "bench-gen: %s: %s\n", path_.c_str(),
                 std::strerror(errno));
    std::exit(1);
  }

  std::string path_;
  std::FILE* f_;
  std::string buf_;
};

// A scenario's data set as it is written: natjoin's input DIR/input.txt and
// DIR/NAME.csv for every relation NAME, each row going to both as it comes,
// so that what is held in memory does not grow with the rows.
class data_set {
 public:
  data_set(const std::string& dir, const std::string& title)
      : dir_(dir), input_(dir + "/input.txt") {
    input_.write(title);
  }

  // Starts relation NAME(FIELD1 int, FIELD2 int), ending the one before.
  void relation(const std::string& name, const std::string& field1,
                const std::string& field2) {
    end_csv();
    input_.write("\n" + name + "(" + field1 + " int, " + field2 + " int)\n");
    csv_ = std::make_unique<out_file>(dir_ + "/" + name + ".csv");
    csv_->write(field1 + "," + field2 + "\n");
  }

  // A row of the current relation, "v1,v2\n".
  void row(u64 v1, u64 v2) {
    // A u64 has at most 20 digits.
    char buf[48];
    char* p = std::to_chars(buf, buf + 20, v1).ptr;
    *p++ = ',';
    p = std::to_chars(p, p + 20, v2).ptr;
    *p++ = '\n';
    std::size_t size = static_cast<std::size_t>(p - buf);
    input_.write(buf, size);
    csv_->write(buf, size);
  }

  void close() {
    end_csv();
    input_.close();
  }

 private:
  void end_csv() {
    if (csv_ != nullptr) csv_->close();
    csv_.reset();
  }

  std::string dir_;
  out_file input_;
  std::unique_ptr<out_file> csv_;
};

// One relation held in memory: its name, two field names and its rows as
// value pairs.
struct relation {
  std::string name;
  std::string field1, field2;
  std::vector<u64> col1, col2;
};

// Writes a relation held in memory to the data set.
void write_relation(data_set& out, const relation& r) {
  out.relation(r.name, r.field1, r.field2);
  for (std::size_t i = 0; i < r.col1.size(); ++i) out.row(r.col1[i], r.col2[i]);
}

// A fixed-seed generator of uniform values and permutations. Every draw
// takes exactly one value of the engine, so a scenario can draw its rows
// in an order other than the one they are written in by skipping ahead.
class source {
 public:
  explicit source(u64 seed) : mt_(seed) {}

  // A uniform 64-bit value.
  u64 word() { return mt_(); }

  // A value in [0, n), n >= 1.
  u64 below(u64 n) { return mt_() % n; }

  // True with probability p.
  bool chance(double p) { return below(1u << 30) < p * (1u << 30); }

  // Skips the next `draws` draws.
  void discard(u64 draws) { mt_.discard(draws); }

  // The values 0 .. n-1 in a random order (Fisher-Yates), as T, which must
  // hold n - 1; n - 1 draws.
  template <typename T = u64>
  std::vector<T> permutation(u64 n) {
    std::vector<T> v(n);
    for (u64 i = 0; i < n; ++i) v[i] = static_cast<T>(i);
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

// n scaled by `scale`, at least 1.
u64 scaled(double n, double scale) {
  double v = std::floor(n * scale);
  return v < 1 ? 1 : static_cast<u64>(v);
}

// The rows are drawn in this order: S's keys (a permutation, n - 1 draws),
// S's z values (n draws), then R1's rows (2 draws each); R1 is written
// first, from a copy of the source past S's draws. S's keys are the one
// thing held in memory, 4 bytes a row.
void pkfk(source& rng, double scale, data_set& out) {
  u64 n = scaled(1e6, scale);
  if (n - 1 > UINT32_MAX) {
    std::fprintf(stderr, "bench-gen: pkfk: SCALE too large\n");
    std::exit(2);
  }
  source r1_rng = rng;
  r1_rng.discard(2 * n - 1);
  out.relation("R1", "a", "k");
  for (u64 i = 0; i < n; ++i) {
    // About 10% of the keys fall outside S's key range [0, n).
    u64 k = r1_rng.chance(0.9) ? r1_rng.below(n) : n + r1_rng.below(n);
    out.row(i, k);
  }
  std::vector<std::uint32_t> keys = rng.permutation<std::uint32_t>(n);
  out.relation("S", "k", "z");
  for (u64 i = 0; i < n; ++i) out.row(keys[i], rng.below(1000000));
}

// Its relations come each in an order of its own: they are made in memory
// first.
void chain3(source& rng, double scale, data_set& out) {
  u64 n = scaled(1e6, scale);
  std::vector<u64> b = rng.permutation(n);
  std::vector<u64> c = rng.permutation(n);
  std::vector<u64> a(n);
  for (u64 i = 0; i < n; ++i) a[i] = i;
  relation r1{"R1", "a", "b", std::move(a), b};
  relation r2{"R2", "b", "c", std::move(b), c};
  relation r3{"R3", "c", "d", std::move(c), rng.permutation(n)};
  rng.shuffle_rows(r2);
  rng.shuffle_rows(r3);
  write_relation(out, r1);
  write_relation(out, r2);
  write_relation(out, r3);
}

void m2m(source& rng, double scale, data_set& out) {
  u64 n = scaled(250000, scale);
  u64 keys = n / 4 < 1 ? 1 : n / 4;
  out.relation("R1", "a", "k");
  for (u64 i = 0; i < n; ++i) out.row(i, rng.below(keys));
  out.relation("S", "k", "z");
  for (u64 i = 0; i < n; ++i) out.row(rng.below(keys), i);
}

void cross(source& rng, double scale, data_set& out) {
  // The output has rows(R1) * rows(S) rows: up to SCALE=1 both sides follow
  // sqrt(scale), beyond it R1 alone grows with scale.
  u64 n_r = scale > 1 ? scaled(3000, scale) : scaled(3000, std::sqrt(scale));
  u64 n_s = scale > 1 ? 3000 : n_r;
  out.relation("R1", "a", "b");
  for (u64 i = 0; i < n_r; ++i) out.row(i, rng.below(1000000));
  out.relation("S", "c", "d");
  for (u64 i = 0; i < n_s; ++i) out.row(i, rng.below(1000000));
}

// The hostile cases (see the top of the file) and their helpers.

// The decimal text of v.
std::string num(u64 v) { return std::to_string(v); }

// A relation block of one row, "\nNAME(F0, F1, ...)\nV0,V1,...\n", with n
// fields: field(i) gives "name type", value(i) the value.
template <typename F, typename V>
std::string one_row(const std::string& name, u64 n, F field, V value) {
  std::string head = "\n" + name + "(", row;
  for (u64 i = 0; i < n; ++i) {
    if (i > 0) {
      head += ", ";
      row += ',';
    }
    head += field(i);
    row += value(i);
  }
  return head + ")\n" + row + "\n";
}

// "PREFIX" followed by i zero-padded to `digits` digits.
std::string padded(const char* prefix, int digits, u64 i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%0*llu", prefix, digits,
                static_cast<unsigned long long>(i));
  return buf;
}

// A pk-fk join of `bytes` bytes (within 32): R1(a int, k int) and
// S(k int, z int), n rows each, k unique in S and every R1 row finding its
// S row. Every value has 7 digits, so each row is 16 bytes and n follows
// from the size.
std::string pkfk_of_size(source& rng, const std::string& title, u64 bytes) {
  std::string out = title + "\n\nR1(a int, k int)\n";
  const std::string s_head = "\nS(k int, z int)\n";
  u64 fixed = out.size() + s_head.size();
  u64 n = bytes > fixed ? (bytes - fixed) / 32 : 1;
  std::vector<u64> keys = rng.permutation(n);
  for (u64 i = 0; i < n; ++i) {
    out += num(1000000 + i) + "," + num(1000000 + keys[rng.below(n)]) + "\n";
  }
  out += s_head;
  for (u64 i = 0; i < n; ++i) {
    out += num(1000000 + keys[i]) + "," + num(1000000 + rng.below(9000000)) +
           "\n";
  }
  return out;
}

// The constants of the unkeyed key hash natjoin had before SipHash.
const u64 kSeed = 0x243f6a8885a308d3ULL;
const u64 kMul1 = 0x9e3779b97f4a7c15ULL;
const u64 kMul2 = 0xff51afd7ed558ccdULL;
const u64 kMul3 = 0xc4ceb9fe1a85ec53ULL;

// The little-endian number of the n <= 8 bytes at p.
u64 load(const char* p, std::size_t n) {
  u64 w = 0;
  for (std::size_t i = 0; i < n; ++i) {
    w |= u64{static_cast<unsigned char>(p[i])} << (8 * i);
  }
  return w;
}

// natjoin's hash of a one-column key: a copy of hash_ertek and kulcs_hash
// as natjoin had them (which loaded words in the byte order of the machine,
// little-endian on the machines we run on).
u64 key_hash(const std::string& s) {
  u64 h = kSeed;
  const char* p = s.data();
  std::size_t n = s.size();
  h = (h ^ n) * kMul1;
  for (; n >= 8; p += 8, n -= 8) {
    h = (h ^ load(p, 8)) * kMul2;
    h ^= h >> 32;
  }
  if (n > 0) {
    h = (h ^ load(p, n)) * kMul3;
    h ^= h >> 29;
  }
  h ^= h >> 33;
  h *= kMul2;
  h ^= h >> 33;
  return h;
}

// The inverse of an odd a modulo 2^64: a is its own inverse modulo 8, and
// each Newton step doubles the number of correct low bits.
u64 inverse(u64 a) {
  u64 x = a;
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}

// The second word w2 that gives the 16-byte key (w1, w2) the hash
// `target`. Each step of key_hash is undone backwards: x ^= x >> s with
// s >= 32 is its own inverse, a product by an odd number is undone by its
// inverse.
u64 second_word(u64 w1, u64 target) {
  u64 h = ((kSeed ^ 16) * kMul1 ^ w1) * kMul2;
  h ^= h >> 32;  // the hash after the first word
  u64 x = target ^ (target >> 33);
  x *= inverse(kMul2);
  x ^= x >> 33;  // the hash after the second word
  x ^= x >> 32;
  x *= inverse(kMul2);  // h ^ w2
  return x ^ h;
}

// The 16 little-endian bytes of w1 and w2.
std::string key_text(u64 w1, u64 w2) {
  std::string k(16, '\0');
  for (int i = 0; i < 8; ++i) {
    k[i] = static_cast<char>(w1 >> (8 * i));
    k[8 + i] = static_cast<char>(w2 >> (8 * i));
  }
  return k;
}

// n distinct 16-byte keys that a value can hold (no ',', '\n' or '\r', and
// no blank at either end, which natjoin would warn of): random, or with
// `collide` all of one hash under key_hash.
std::vector<std::string> keys16(source& rng, u64 n, bool collide) {
  const u64 target = rng.word();
  std::vector<std::string> keys;
  std::set<std::string> seen;
  while (keys.size() < n) {
    u64 w1 = rng.word();
    u64 w2 = collide ? second_word(w1, target) : rng.word();
    std::string k = key_text(w1, w2);
    if (k.find_first_of(",\n\r") != std::string::npos) continue;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (blank(k.front()) || blank(k.back())) continue;
    if (!seen.insert(k).second) continue;
    if (collide && key_hash(k) != target) {
      std::fprintf(stderr, "bench-gen: a key misses the target hash\n");
      std::exit(1);
    }
    keys.push_back(std::move(k));
  }
  return keys;
}

// A pk-fk join R1(a int, k char(16)), S(k char(16), z int) over `keys`:
// S holds each key once, every R1 row one of them at random.
std::string pkfk_of_keys(source& rng, const std::string& title,
                         const std::vector<std::string>& keys) {
  std::string out = title + "\n\nR1(a int, k char(16))\n";
  for (u64 i = 0; i < keys.size(); ++i) {
    out += num(i) + "," + keys[rng.below(keys.size())] + "\n";
  }
  out += "\nS(k char(16), z int)\n";
  for (u64 i = 0; i < keys.size(); ++i) out += keys[i] + "," + num(i) + "\n";
  return out;
}

// A hostile input and its benign counterpart.
using pair_of_inputs = std::pair<std::string, std::string>;

pair_of_inputs types(source& rng) {
  auto field = [](u64 first) {
    return [first](u64 i) { return padded("a t", 4, first + i); };
  };
  auto value = [](u64 i) { return num(i); };
  std::string bad = "bench types\n" + one_row("R", 3000, field(0), value) +
                    one_row("S", 3000, field(3000), value);
  return {bad, pkfk_of_size(rng, "bench types benign", bad.size())};
}

pair_of_inputs wide(source& rng) {
  auto field = [](u64 step) {
    return [step](u64 i) { return padded("f", 7, step * i) + " int"; };
  };
  auto value = [](u64 step) { return [step](u64 i) { return num(step * i); }; };
  std::string bad = "bench wide\n" +
                    one_row("R", 1000000, field(1), value(1)) +
                    one_row("S", 500000, field(2), value(2));
  return {bad, pkfk_of_size(rng, "bench wide benign", bad.size())};
}

pair_of_inputs repeated(source& rng) {
  auto field = [](u64) { return std::string("a int"); };
  auto value = [](u64) { return std::string("1"); };
  std::string bad = "bench repeated\n" + one_row("R", 100000, field, value) +
                    one_row("S", 100000, field, value);
  return {bad, pkfk_of_size(rng, "bench repeated benign", bad.size())};
}

pair_of_inputs collide(source& rng) {
  const u64 n = 60000;
  std::vector<std::string> bad = keys16(rng, n, true);
  std::vector<std::string> good = keys16(rng, n, false);
  return {pkfk_of_keys(rng, "bench collide", bad),
          pkfk_of_keys(rng, "bench collide benign", good)};
}

pair_of_inputs empty(source& rng) {
  std::string bad = "bench empty\n";
  for (u64 i = 0; i < 400000; ++i) bad += "\nR" + num(i) + "(a int)\n";
  return {bad, pkfk_of_size(rng, "bench empty benign", bad.size())};
}

pair_of_inputs empty20k(source& rng) {
  std::string bad = "bench empty20k\n";
  for (u64 i = 0; i < 20000; ++i) bad += "\nR" + num(i) + "(a int)\n";
  return {bad, pkfk_of_size(rng, "bench empty20k benign", bad.size())};
}

pair_of_inputs shared(source& rng) {
  auto field = [](u64 f) { return padded("f", 2, f) + " int"; };
  auto value = [](u64) { return std::string("0"); };
  std::string bad = "bench shared\n";
  for (u64 i = 0; i < 1000; ++i) {
    bad += one_row("R" + num(i), 100, field, value);
  }
  return {bad, pkfk_of_size(rng, "bench shared benign", bad.size())};
}

pair_of_inputs onetype(source& rng) {
  std::string bad = "bench onetype\n";
  for (u64 i = 0; i < 200000; ++i) {
    auto field = [i](u64) { return "a t" + num(i); };
    auto value = [i](u64) { return num(i % 10); };
    bad += one_row("R" + num(i), 1, field, value);
  }
  return {bad, pkfk_of_size(rng, "bench onetype benign", bad.size())};
}

pair_of_inputs product(source& rng) {
  std::string bad = "bench product\n";
  for (u64 i = 0; i < 100000; ++i) {
    auto field = [i](u64) { return padded("f", 5, i) + " int"; };
    auto value = [i](u64) { return padded("", 25, i); };
    bad += one_row(padded("R", 5, i), 1, field, value);
  }
  return {bad, pkfk_of_size(rng, "bench product benign", bad.size())};
}

pair_of_inputs twice(source& rng) {
  auto field = [](u64) { return std::string("a int"); };
  auto value = [](u64) { return std::string("1"); };
  std::string bad = "bench twice\n";
  for (u64 i = 0; i < 100000; ++i) {
    bad += one_row("R" + num(i), 2, field, value);
  }
  return {bad, pkfk_of_size(rng, "bench twice benign", bad.size())};
}

}  // namespace

int main(int argc, char** argv) {
  struct scenario {
    const char* name;
    u64 seed;
    void (*make)(source&, double, data_set&);
  };
  const scenario scenarios[] = {{"pkfk", 1, pkfk},
                                {"chain3", 2, chain3},
                                {"m2m", 3, m2m},
                                {"cross", 4, cross}};
  struct hostile_case {
    const char* name;
    u64 seed;
    pair_of_inputs (*make)(source&);
  };
  const hostile_case cases[] = {{"types", 11, types},
                                {"wide", 12, wide},
                                {"repeated", 13, repeated},
                                {"collide", 14, collide},
                                {"empty", 15, empty},
                                {"onetype", 16, onetype},
                                {"product", 17, product},
                                {"twice", 18, twice},
                                {"empty20k", 19, empty20k},
                                {"shared", 20, shared}};
  const scenario* chosen = nullptr;
  const hostile_case* chosen_case = nullptr;
  for (const scenario& s : scenarios) {
    if (argc == 3 && std::strcmp(argv[1], s.name) == 0) chosen = &s;
  }
  for (const hostile_case& c : cases) {
    if (argc == 3 && std::strcmp(argv[1], c.name) == 0) chosen_case = &c;
  }
  if (chosen == nullptr && chosen_case == nullptr) {
    std::fprintf(stderr,
                 "usage: bench-gen pkfk|chain3|m2m|cross|types|wide|repeated|"
                 "collide|empty|onetype|product|twice|empty20k|shared "
                 "OUT_DIR\n");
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

  if (chosen_case != nullptr) {
    source rng(chosen_case->seed);
    pair_of_inputs inputs = chosen_case->make(rng);
    out_file bad(dir + "/input.txt");
    bad.write(inputs.first);
    bad.close();
    out_file good(dir + "/benign.txt");
    good.write(inputs.second);
    good.close();
    return 0;
  }
  source rng(chosen->seed);
  // The title names the scale: run.py's memory-limit check takes only the
  // SCALE=1 inputs.
  char title[64];
  std::snprintf(title, sizeof title, "bench %s SCALE=%g\n", chosen->name,
                scale);
  data_set out(dir, title);
  chosen->make(rng, scale, out);
  out.close();
  return 0;
}
