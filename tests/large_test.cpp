// Runs of the natjoin binary on large and unusual inputs: a gigabyte of
// rows, 64 MB lines, 100,000 fields, NUL and non-ASCII bytes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "futtato.h"
#include "sanitizer.h"
#include "test_dir.h"

namespace {

using namespace std::string_literals;

class LargeInputTest : public PipedTempDirTest {
 protected:
  // Runs natjoin on `in` and `out`, capturing standard output and error.
  Outcome Natjoin(const std::string& in, const std::string& out) {
    return Futtat(dir_, {in, out}, Child());
  }

  // Expects a run that succeeded and printed nothing.
  static void ExpectSuccess(const Outcome& run) {
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }

  // Expects a run that succeeded, wrote `out` to standard output and
  // nothing to standard error; a long output is not printed.
  static void ExpectOutput(const Outcome& run, const std::string& out) {
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out == out) << run.out.size() << " bytes instead of "
                                << out.size();
  }
};

// The generated gigabyte input: R(k int, v char(1024)) with kRows rows, row
// i holding key i % kKeys and a value naming i, and S(k int, w int) with
// each key j < kSKeys on j % 3 rows, so that a row of R matches 0, 1 or 2
// rows of S and the result is about a third of R.
struct Gigabyte {
  static constexpr std::size_t kRows = std::size_t{1} << 20;
  static constexpr std::size_t kKeys = 3000;
  static constexpr std::size_t kSKeys = 1000;
  static constexpr std::size_t kValueLen = 1024;

  static std::size_t Key(std::size_t i) { return i % kKeys; }
  static std::size_t Copies(std::size_t key) {
    return key < kSKeys ? key % 3 : 0;
  }
  static std::string W(std::size_t key, std::size_t copy) {
    return std::to_string(key * 10 + copy);
  }
  // kValueLen bytes: "v", i in ten digits, then letters.
  static std::string Value(std::size_t i) {
    static const std::string filler = [] {
      std::string f(kValueLen, '\0');
      for (std::size_t p = 0; p < kValueLen; ++p) f[p] = "abcdefghij"[p % 10];
      return f;
    }();
    std::string v = filler;
    char digits[16];
    std::snprintf(digits, sizeof digits, "v%010zu", i);
    v.replace(0, 11, digits);
    return v;
  }
  static std::string RRow(std::size_t i) {
    return std::to_string(Key(i)) + "," + Value(i) + "\n";
  }
  static std::string SRow(std::size_t key, std::size_t copy) {
    return std::to_string(key) + "," + W(key, copy) + "\n";
  }
  static std::string ResultRow(std::size_t i, std::size_t copy) {
    return std::to_string(Key(i)) + "," + Value(i) + "," + W(Key(i), copy) +
           "\n";
  }

  static const char* Cmd() { return "gigabajt"; }
  static std::string RHeader() {
    return "R(k int, v char(" + std::to_string(kValueLen) + "))\n";
  }
  static std::string SHeader() { return "S(k int, w int)\n"; }
  // Merged by name: R's k, then S's k (a repeat, dropped), v, w.
  static std::string ResultHeader() {
    return "result(k int, v char(" + std::to_string(kValueLen) + "), w int)\n";
  }
};

// Makes the gigabyte input a piece at a time, for Child::feed, and
// measures its blocks as it goes.
class GigabyteFeed {
 public:
  // Appends the next piece, of about kPiece bytes, or the last one;
  // false when that was the last.
  bool Next(std::string* piece) {
    using G = Gigabyte;
    if (row_ == 0) {
      Add(piece, G::Cmd() + "\n\n"s);
      r_start_ = size_;
      Add(piece, G::RHeader());
    }
    const std::size_t end = piece->size() + kPiece;
    while (row_ < G::kRows && piece->size() < end) Add(piece, G::RRow(row_++));
    if (row_ < G::kRows) return true;
    Add(piece, "\n");
    r_block_ = size_ - r_start_;
    const std::size_t s_start = size_;
    Add(piece, G::SHeader());
    for (std::size_t j = 0; j < G::kSKeys; ++j) {
      for (std::size_t c = 0; c < G::Copies(j); ++c) Add(piece, G::SRow(j, c));
    }
    s_block_ = size_ - s_start + 1;  // and the empty line that ends it
    return false;
  }

  // The bytes made so far.
  std::size_t size() const { return size_; }
  // The sizes of R's block and S's, known once the last piece is made.
  std::size_t r_block() const { return r_block_; }
  std::size_t s_block() const { return s_block_; }

 private:
  static constexpr std::size_t kPiece = 8 << 20;

  void Add(std::string* piece, const std::string& text) {
    *piece += text;
    size_ += text.size();
  }

  std::size_t row_ = 0, size_ = 0, r_start_ = 0, r_block_ = 0, s_block_ = 0;
};

// Takes an output as it comes, for Child::take_out: counts its bytes and
// keeps those of the ranges asked for before they come, and the last
// `tail` bytes, not the rest.
class Glimpses {
 public:
  explicit Glimpses(std::size_t tail) : tail_(tail) {}

  // Keeps the `size` bytes from `offset`.
  void Keep(std::size_t offset, std::size_t size) {
    kept_.push_back({offset, size, ""});
  }

  void Add(const char* data, std::size_t n) {
    for (Range& r : kept_) {
      const std::size_t from = std::max(r.offset, size_);
      const std::size_t to = std::min(r.offset + r.size, size_ + n);
      if (from < to) r.text.append(data + (from - size_), to - from);
    }
    last_.append(data, n);
    if (last_.size() > tail_ + (1 << 20)) {
      last_.erase(0, last_.size() - tail_);
    }
    size_ += n;
  }

  // The bytes kept from `offset`, as many as came.
  std::string At(std::size_t offset) const {
    for (const Range& r : kept_) {
      if (r.offset == offset) return r.text;
    }
    return "";
  }
  // The last `tail` bytes, or all when fewer came.
  std::string Last() const {
    return last_.substr(last_.size() - std::min(last_.size(), tail_));
  }
  // The bytes that came.
  std::size_t size() const { return size_; }

 private:
  struct Range {
    std::size_t offset, size;
    std::string text;
  };
  std::size_t tail_;
  std::vector<Range> kept_;
  std::string last_;
  std::size_t size_ = 0;
};

TEST_F(LargeInputTest, GigabyteInput) {
#ifdef NATJOIN_SANITIZE
  GTEST_SKIP() << "a gigabyte is too slow and large under "
                << SanitizerName();
#endif
  // The input goes in through a pipe as it is made, and the output comes
  // out through one: the test keeps only the bytes it checks.
  using G = Gigabyte;
  std::size_t result_block = G::ResultHeader().size() + 1, result_rows = 0;
  for (std::size_t i = 0; i < G::kRows; ++i) {
    const std::size_t copies = G::Copies(G::Key(i));
    result_rows += copies;
    for (std::size_t c = 0; c < copies; ++c) {
      result_block += std::to_string(G::Key(i)).size() + 1 + G::kValueLen + 1 +
                      G::W(G::Key(i), c).size() + 1;
    }
  }
  const std::string cmd = G::Cmd() + "\n\n"s;
  const std::string start = cmd + G::RHeader() + G::RRow(0) + G::RRow(1);
  // The first result rows: R's rows in order, each with its S rows.
  std::string first = G::ResultHeader();
  for (std::size_t i = 0, n = 0; n < 5; ++i) {
    for (std::size_t c = 0; c < G::Copies(G::Key(i)); ++c, ++n) {
      first += G::ResultRow(i, c);
    }
  }
  std::string last = "\n";
  for (std::size_t i = G::kRows, n = 0; n < 5; --i) {
    const std::size_t copies = G::Copies(G::Key(i - 1));
    for (std::size_t c = copies; c > 0; --c, ++n) {
      last = G::ResultRow(i - 1, c - 1) + last;
    }
  }

  GigabyteFeed feed;
  Glimpses out(last.size());
  out.Keep(0, start.size());
  std::size_t result_at = 0;
  Child c;
  c.in = Child::kFed;
  c.feed = [&](std::string* piece) {
    if (feed.Next(piece)) return true;
    // The result comes after the input's relations, which are all made
    // now: none of it can have come out yet.
    result_at = cmd.size() + feed.r_block() + feed.s_block();
    out.Keep(result_at, first.size());
    return false;
  };
  c.take_out = [&out](const char* data, std::size_t n) { out.Add(data, n); };
  const Outcome run = Futtat(dir_, {"-", "-"}, c);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_GE(feed.size(), std::size_t{1} << 30);
  ASSERT_EQ(out.size(),
            cmd.size() + feed.r_block() + feed.s_block() + result_block);
  EXPECT_GT(result_rows, G::kRows / 4);
  EXPECT_EQ(out.At(0), start);
  EXPECT_EQ(out.At(result_at), first);
  EXPECT_EQ(out.Last(), last);
}

// 64 MB of bytes with no comma, carriage return or line feed.
std::string LongText(char first) {
  std::string text(std::size_t{64} << 20, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char>(first + i % 23);
  }
  return text;
}

TEST_F(LargeInputTest, SixtyFourMegabyteValue) {
  const std::string v = LongText('A');
  const std::string in =
      Write("in.txt", "c\nR(a int)\n" + v + "\ny\n\nS(a int)\nx\n" + v + "\n");
  // The output comes through a pipe: a file of it would tell no more.
  ExpectOutput(Natjoin(in, "-"), "c\n\nR(a int)\n" + v +
                                     "\ny\n\nS(a int)\nx\n" + v +
                                     "\n\nresult(a int)\n" + v + "\n\n");
}

TEST_F(LargeInputTest, SixtyFourMegabyteCommandLine) {
  const std::string cmd = LongText('a');
  const std::string in = Write("in.txt", cmd + "\nR(a int)\n1\n");
  // The output comes through a pipe: a file of it would tell no more.
  ExpectOutput(Natjoin(in, "-"),
               cmd + "\n\nR(a int)\n1\n\nresult(a int)\n1\n\n");
}

// "f000000 int, f000001 int, ..." for `n` fields, in name order.
std::string ManyFields(int n) {
  std::string fields;
  char name[16];
  for (int i = 0; i < n; ++i) {
    std::snprintf(name, sizeof name, "f%06d int", i);
    fields += (i > 0 ? ", " : "") + std::string(name);
  }
  return fields;
}

// The values "<prefix>0,<prefix>1,..." for `n` fields.
std::string ManyValues(int n, const std::string& prefix) {
  std::string row;
  for (int i = 0; i < n; ++i) {
    row += (i > 0 ? "," : "") + prefix + std::to_string(i);
  }
  return row;
}

TEST_F(LargeInputTest, HundredThousandFields) {
  constexpr int kFields = 100000;
  const std::string r = "R(" + ManyFields(kFields) + ")\n" +
                        ManyValues(kFields, "a") + "\n" +
                        ManyValues(kFields, "b") + "\n\n";
  // S shares f050000 with R and matches only R's first row.
  const std::string s = "S(f050000 int, g int)\na50000,1\nc50000,2\n\n";
  const std::string in = Write("in.txt", "c\n" + r + s);
  ExpectSuccess(Natjoin(in, Path("out.txt")));
  EXPECT_TRUE(ReadFile(Path("out.txt")) ==
              "c\n\n" + r + s + "result(" + ManyFields(kFields) + ", g int)\n" +
                  ManyValues(kFields, "a") + ",1\n\n");
}

TEST_F(LargeInputTest, HundredThousandFieldsWithShortRow) {
  constexpr int kFields = 100000;
  const std::string row = ManyValues(kFields - 1, "a");
  const std::string in =
      Write("in.txt", "c\nR(" + ManyFields(kFields) + ")\n" + row + "\n");
  Outcome run = Natjoin(in, Path("out.txt"));
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 1);
  // The line is shown cut, up to where reading stopped: its end.
  EXPECT_EQ(run.err, "natjoin: " + in +
                         ":3: 99999 ertek van 100000 mezo helyett\n..." +
                         row.substr(row.size() - 60) + "\n" +
                         std::string(63, ' ') + "^\n");
  EXPECT_FALSE(Exists(Path("out.txt")));
}

TEST_F(LargeInputTest, NulAndHighBytesAreData) {
  const struct {
    const char* name;
    std::string text, output;
  } cases[] = {
      // Names compare as unsigned bytes: "b\0" < "c\x7f" < "\xe1". A value
      // that only differs after a NUL is another value.
      {"join",
       "p\0\xff\n\n"
       "R\xc3\xa9(\xe1 int, b\0 char(2))\n\0,\x80\x81\nx\0y,\xff\n\n"
       "S(b\0 char(2), c\x7f int)\n\xff,1\n\x80\x81,2\n\x80\x81\0,4\n"s,
       "p\0\xff\n\n"
       "R\xc3\xa9(\xe1 int, b\0 char(2))\n\0,\x80\x81\nx\0y,\xff\n\n"
       "S(b\0 char(2), c\x7f int)\n\xff,1\n\x80\x81,2\n\x80\x81\0,4\n\n"
       "result(b\0 char(2), c\x7f int, \xe1 int)\n"
       "\x80\x81,2,\0\n\xff,1,x\0y\n\n"s},
      // A NUL-only command line and a NUL type.
      {"nul only", "\0\nT(\0 \0)\n\0\n"s,
       "\0\n\nT(\0 \0)\n\0\n\nresult(\0 \0)\n\0\n\n"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = Write("in.txt", c.text);
    ExpectSuccess(Natjoin(in, Path("out.txt")));
    EXPECT_TRUE(ReadFile(Path("out.txt")) == c.output);
  }
}

TEST_F(LargeInputTest, NulAndHighBytesInMessages) {
  const std::string in = Write("in.txt", "c\n\nR\xff(a\0b)\n"s);
  Outcome run = Natjoin(in, Path("out.txt"));
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(
      run.err,
      "natjoin: " + in +
          ":3: a(z) \"a?b\" mezonek nincs tipusa\nR?(a?b)\n      ^\n"s);
  EXPECT_FALSE(Exists(Path("out.txt")));
}

}  // namespace
