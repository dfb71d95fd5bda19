// Runs of the natjoin binary on large and unusual inputs: a gigabyte of
// rows, 64 MB lines, 100,000 fields, NUL and non-ASCII bytes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

class LargeInputTest : public TempDirTest {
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
};

// Appends to a file in large blocks and counts the bytes written.
class ChunkWriter {
 public:
  explicit ChunkWriter(const std::string& path)
      : file_(std::fopen(path.c_str(), "wb")) {
    buf_.reserve(kChunk + (1 << 16));
  }
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;
  ~ChunkWriter() { Close(); }

  // Appends `text`.
  void Add(const std::string& text) {
    buf_ += text;
    if (buf_.size() >= kChunk) Flush();
  }

  // Writes what is left and closes the file; false when any write failed.
  bool Close() {
    if (file_ == nullptr) return ok_;
    Flush();
    ok_ = std::fclose(file_) == 0 && ok_;
    file_ = nullptr;
    return ok_;
  }

  // The bytes added so far.
  std::size_t size() const { return size_ + buf_.size(); }

 private:
  static constexpr std::size_t kChunk = 8 << 20;

  void Flush() {
    ok_ = ok_ && file_ != nullptr &&
          std::fwrite(buf_.data(), 1, buf_.size(), file_) == buf_.size();
    size_ += buf_.size();
    buf_.clear();
  }

  std::FILE* file_;
  std::string buf_;
  std::size_t size_ = 0;
  bool ok_ = true;
};

// `size` bytes of `path` from `offset`, or fewer at the end of the file.
std::string ReadAt(const std::string& path, off_t offset, std::size_t size) {
  std::string text(size, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  ssize_t n = ::pread(fd, &text[0], size, offset);
  ::close(fd);
  text.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return text;
}

off_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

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

TEST_F(LargeInputTest, GigabyteInput) {
#ifdef NATJOIN_SANITIZE
  GTEST_SKIP() << "a gigabyte is too slow and large under "
                << SanitizerName();
#endif
  using G = Gigabyte;
  const std::string in = Path("in.txt"), out = Path("out.txt");
  std::size_t r_block = 0, s_block = 0, result_block = 0, result_rows = 0;
  {
    ChunkWriter w(in);
    w.Add(G::Cmd() + "\n\n"s);
    const std::size_t r_start = w.size();
    w.Add(G::RHeader());
    for (std::size_t i = 0; i < G::kRows; ++i) w.Add(G::RRow(i));
    w.Add("\n");
    r_block = w.size() - r_start;
    const std::size_t s_start = w.size();
    w.Add(G::SHeader());
    for (std::size_t j = 0; j < G::kSKeys; ++j) {
      for (std::size_t c = 0; c < G::Copies(j); ++c) w.Add(G::SRow(j, c));
    }
    s_block = w.size() - s_start + 1;  // and the empty line that ends it
    ASSERT_TRUE(w.Close());
    ASSERT_GE(w.size(), std::size_t{1} << 30);
  }
  result_block = G::ResultHeader().size() + 1;
  for (std::size_t i = 0; i < G::kRows; ++i) {
    const std::size_t copies = G::Copies(G::Key(i));
    result_rows += copies;
    for (std::size_t c = 0; c < copies; ++c) {
      result_block += std::to_string(G::Key(i)).size() + 1 + G::kValueLen + 1 +
                      G::W(G::Key(i), c).size() + 1;
    }
  }

  ExpectSuccess(Natjoin(in, out));
  ::unlink(in.c_str());
  const std::string cmd = G::Cmd() + "\n\n"s;
  const off_t size = FileSize(out);
  ASSERT_EQ(size,
            static_cast<off_t>(cmd.size() + r_block + s_block + result_block));
  EXPECT_GT(result_rows, G::kRows / 4);

  const std::string start = cmd + G::RHeader() + G::RRow(0) + G::RRow(1);
  EXPECT_EQ(ReadAt(out, 0, start.size()), start);

  // The first result rows: R's rows in order, each with its S rows.
  const off_t result_at = size - static_cast<off_t>(result_block);
  std::string first = G::ResultHeader();
  for (std::size_t i = 0, n = 0; n < 5; ++i) {
    for (std::size_t c = 0; c < G::Copies(G::Key(i)); ++c, ++n) {
      first += G::ResultRow(i, c);
    }
  }
  EXPECT_EQ(ReadAt(out, result_at, first.size()), first);

  std::string last = "\n";
  for (std::size_t i = G::kRows, n = 0; n < 5; --i) {
    const std::size_t copies = G::Copies(G::Key(i - 1));
    for (std::size_t c = copies; c > 0; --c, ++n) {
      last = G::ResultRow(i - 1, c - 1) + last;
    }
  }
  EXPECT_EQ(ReadAt(out, size - static_cast<off_t>(last.size()), last.size()),
            last);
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
  ExpectSuccess(Natjoin(in, Path("out.txt")));
  EXPECT_TRUE(ReadFile(Path("out.txt")) ==
              "c\n\nR(a int)\n" + v + "\ny\n\nS(a int)\nx\n" + v +
                  "\n\nresult(a int)\n" + v + "\n\n");
}

TEST_F(LargeInputTest, SixtyFourMegabyteCommandLine) {
  const std::string cmd = LongText('a');
  const std::string in = Write("in.txt", cmd + "\nR(a int)\n1\n");
  ExpectSuccess(Natjoin(in, Path("out.txt")));
  EXPECT_TRUE(ReadFile(Path("out.txt")) ==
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
