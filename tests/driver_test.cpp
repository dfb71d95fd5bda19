// End-to-end runs of the natjoin binary.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "allapot.h"
#include "futtato.h"
#include "keret.h"
#include "kimenet_fajl.h"
#include "sanitizer.h"
#include "test_dir.h"

// Set in every sanitizer build, ThreadSanitizer's too (NATJOIN_SANITIZE):
// their runtimes reserve terabytes of address space, so a memory limit
// cannot be tested under them; the skips name the one in use.
#if defined(NATJOIN_SANITIZE) || defined(__SANITIZE_ADDRESS__)
#define NATJOIN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NATJOIN_ASAN 1
#endif
#endif

namespace {

// The size of the blocks natjoin writes its output in.
constexpr std::size_t kBlock = 1 << 20;

// The permission bits of `path`, or -1 when it does not exist.
int Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The target of the symbolic link `path`, or "" when it is not one.
std::string LinkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
}

// The path of the fixture file tests/data/NAME.
std::string Data(const std::string& name) {
  return std::string(NATJOIN_DATA) + "/" + name;
}

// A generated input of one relation with `rows` rows, and its output.
struct Generated {
  std::string in, out;
};
// R(`fields`) with the lines `body` as its rows; alone, it is the result.
Generated OneRelation(const std::string& fields, const std::string& body) {
  const std::string header = "R(" + fields + ")\n";
  return {"c\n" + header + body,
          "c\n\n" + header + body + "\nresult(" + fields + ")\n" + body + "\n"};
}
// Each value is the row's number, padded with zeros to `width` digits.
Generated OneColumn(int rows, std::size_t width) {
  std::string body;
  for (int i = 0; i < rows; ++i) {
    std::string n = std::to_string(i);
    body += std::string(width > n.size() ? width - n.size() : 0, '0') + n;
    body += '\n';
  }
  return OneRelation("a int", body);
}

// Compares texts that may be too long to print whole: on a difference,
// shows where it starts.
::testing::AssertionResult SameText(const std::string& got,
                                    const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure()
         << "the texts differ from byte " << i << " (lengths " << got.size()
         << " and " << want.size() << "): \"" << got.substr(i, 40)
         << "\" instead of \"" << want.substr(i, 40) << "\"";
}

class DriverTest : public PipedTempDirTest {
 protected:
  // Like Write, and gives the file the permission bits `mode`.
  std::string WriteMode(const std::string& name, const std::string& text,
                        mode_t mode) {
    std::string path = Write(name, text);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  // Makes the symbolic link `name` in the test directory point to `target`.
  std::string Link(const std::string& target, const std::string& name) {
    EXPECT_EQ(::symlink(target.c_str(), Path(name).c_str()), 0) << name;
    return Path(name);
  }

  // Makes the directory `name` in the test directory.
  std::string Dir(const std::string& name) {
    EXPECT_EQ(::mkdir(Path(name).c_str(), 0755), 0) << name;
    return Path(name);
  }

  // Empties the test directory.
  void Reset() {
    std::string cmd = "rm -rf '" + dir_ + "'/* '" + dir_ + "'/.[!.]*";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  // The names in the test directory, or in its subdirectory `sub`.
  std::set<std::string> Names(const std::string& sub = "") {
    std::set<std::string> names;
    DIR* d = ::opendir(sub.empty() ? dir_.c_str() : Path(sub).c_str());
    EXPECT_NE(d, nullptr);
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    ::closedir(d);
    return names;
  }

  // Runs natjoin with `args` in the test directory, set up as `c` says.
  Outcome Run(const std::vector<std::string>& args, const Child& c) {
    return Futtat(dir_, args, c);
  }

  // Runs natjoin with `args` and nothing on standard input.
  Outcome Natjoin(const std::vector<std::string>& args) {
    return Run(args, Child());
  }

  // Runs natjoin on `in` into a new out.txt, set up as `c` says, and
  // checks that it ends well and silently with the output of free.txt.
  Outcome ExpectSameAsFree(const std::string& in, const Child& c) {
    ::unlink(Path("out.txt").c_str());
    const Outcome run = Run({in, Path("out.txt")}, c);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(
        SameText(ReadFile(Path("out.txt")), ReadFile(Path("free.txt"))));
    return run;
  }

  // Runs natjoin on `in` over an existing out.txt, with the file size limit
  // `limit`, and checks the result against the full output `want`.
  void ExpectSizeLimitedRun(const std::string& in, const std::string& want,
                            rlim_t limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const std::string out = WriteMode("out.txt", "regi tartalom\n", 0604);
    Child c;
    c.fsize = limit;
    c.ignore_sigxfsz = true;
    Outcome run = Run({in, out}, c);
    EXPECT_EQ(Mode(out), 0604);
    EXPECT_EQ(Names(), (std::set<std::string>{"in.txt", "out.txt"}));
    if (limit < want.size()) {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err,
                "natjoin: " + out + ": " + std::strerror(EFBIG) + "\n");
      EXPECT_TRUE(SameText(ReadFile(out), "regi tartalom\n"));
    } else {
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(SameText(ReadFile(out), want));
    }
  }
};

TEST_F(DriverTest, FixturesGiveExpectedOutput) {
  for (const char* name : {"example", "three", "one", "cmd_only", "empty",
                           "crlf", "no_final_lf", "cross"}) {
    SCOPED_TRACE(name);
    const std::string data = Data(name);
    Outcome run = Natjoin({data + ".in", Path("out.txt")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(Path("out.txt")), ReadFile(data + ".out"));
  }
}

TEST_F(DriverTest, ReplacesExistingOutput) {
  std::string in = Write("in.txt", "c\nR(a int)\n1\n");
  std::string out = Write("out.txt", std::string(10000, 'x'));
  EXPECT_EQ(Natjoin({in, out}).status, 0);
  EXPECT_EQ(ReadFile(out), "c\n\nR(a int)\n1\n\nresult(a int)\n1\n\n");
  EXPECT_EQ(Names(), (std::set<std::string>{"in.txt", "out.txt"}));
}

// The output writer as the driver uses it: short writes, long ones from
// anywhere in memory and copies of a file, across the writer's block and
// buffer boundaries, to a new file and over an old one; each output must
// hold the bytes written, in order.
TEST_F(DriverTest, EveryWayOfWritingTheOutputKeepsItsBytes) {
  // 's': n bytes in writes of 100 or fewer; 'w': one write of n bytes;
  // 'f': a copy of the next n bytes of the source file; 'F': a flush;
  // 'm': a copy of source bytes that are also in memory, and 'a': one
  // write of them, from where they lie within a page as they will in the
  // output.
  struct Step {
    char how;
    std::size_t n;
  };
  const std::vector<std::vector<Step>> cases = {
      {{'s', 10}},
      {{'s', kBlock - 1}, {'s', 2}},
      {{'w', 3 * kBlock + 17}},
      {{'s', 5000}, {'f', 65536 + 3}, {'s', 7}, {'f', 3 * kBlock + 4097}},
      {{'f', kBlock}, {'w', 4095}, {'f', 70000}, {'s', 1}},
      {{'w', kBlock + 5}, {'F', 0}, {'f', 2 * kBlock}, {'w', kBlock}},
      // Past the part written to judge how fast the device takes blocks.
      {{'s', 3}, {'w', (std::size_t{17} << 20) + 1}, {'f', 2 * kBlock}},
      {{'m', 2 * kBlock}, {'s', 5000}, {'m', kBlock + 100}, {'m', 70000}},
      {{'w', 4095}, {'a', 65536 + 1}, {'f', 70000}, {'a', 3 * kBlock}},
      {{'s', 10}, {'m', 1000}, {'a', 100}, {'F', 0}, {'m', 65536}},
  };
  std::string source(8 * kBlock, '\0');
  for (std::size_t i = 0; i < source.size(); ++i) {
    source[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  }
  const std::string src = Write("source", source);
  const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    for (bool old : {false, true}) {
      SCOPED_TRACE("case " + std::to_string(c) + (old ? ", old file" : ""));
      const std::string out = Path("out.txt");
      if (old) Write("out.txt", "regi tartalom\n");
      std::string want;
      std::size_t from = 1;  // an odd offset into the source
      auto ir = [&](std::ostream& o, const std::string&) {
        for (const Step& s : cases[c]) {
          std::string bytes;
          for (std::size_t i = 0; i < s.n; ++i) {
            bytes += static_cast<char>('0' + (want.size() + i) % 75);
          }
          if (s.how == 'F') {
            o.flush();
          } else if (s.how == 's') {
            for (std::size_t i = 0; i < s.n; i += 100) {
              o << bytes.substr(i, 100);
            }
          } else if (s.how == 'w') {
            o.write(bytes.data(), static_cast<std::streamsize>(s.n));
          } else {
            const bool mem = s.how == 'm' || s.how == 'a';
            while (mem && (reinterpret_cast<std::uintptr_t>(&source[from]) -
                           want.size()) %
                                  4096 !=
                              0) {
              ++from;
            }
            bytes = source.substr(from, s.n);
            const char* p = &source[from];
            const std::size_t k =
                s.how == 'a'
                    ? 0
                    : fajlbol_masol(o, fd, from, s.n, mem ? p : nullptr);
            o.write(p + k, static_cast<std::streamsize>(s.n - k));
            from += s.n;
          }
          want += bytes;
        }
      };
      ASSERT_EQ(kimenetet_ir(out.c_str(), ir), 0);
      EXPECT_TRUE(SameText(ReadFile(out), want));
      EXPECT_EQ(Names(), (std::set<std::string>{"source", "out.txt"}));
      ::unlink(out.c_str());
    }
  }
  ::close(fd);
}

TEST_F(DriverTest, WrongArgumentCount) {
  std::string in = Write("in.txt", "c\nR(a int)\n");
  const std::vector<std::vector<std::string>> cases = {
      {}, {in}, {in, Path("out.txt"), Path("x")}, {"--help", "-h", "x"}};
  for (const auto& args : cases) {
    Outcome run = Natjoin(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "A parameterezes: INPUT_FILE OUTPUT_FILE.\n");
    EXPECT_EQ(run.err, "");
  }
  EXPECT_FALSE(Exists(Path("out.txt")));
  EXPECT_FALSE(Exists(Path("x")));
}

TEST_F(DriverTest, HelpAndVersion) {
  for (const char* help : {"--help", "-h"}) {
    Outcome run = Natjoin({help});
    EXPECT_EQ(run.status, 0) << help;
    EXPECT_EQ(
        run.out.rfind("A parameterezes: natjoin INPUT_FILE OUTPUT_FILE\n", 0),
        0u)
        << run.out;
    EXPECT_NE(run.out.find("\"-\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("man natjoin"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
  Outcome run = Natjoin({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "natjoin " NATJOIN_VERSION "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Names(), std::set<std::string>{});
}

TEST_F(DriverTest, InputThatCannotBeOpened) {
  Write("in.txt", "c\nR(a int)\n1\n");
  const struct {
    std::string in, out, message, reason;
  } cases[] = {
      {Path("nincs.txt"), Path("out.txt"), "Nincs ilyen INPUT_FILE.\n",
       std::strerror(ENOENT)},
      {Path("in.txt/x"), Path("out.txt"), "Nincs ilyen INPUT_FILE.\n",
       std::strerror(ENOTDIR)},
      // Standard output carries the data, so the message stays off it.
      {Path("nincs.txt"), "-", "", std::strerror(ENOENT)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.in + " " + k.out);
    Outcome run = Natjoin({k.in, k.out});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, k.message);
    EXPECT_EQ(run.err, "natjoin: " + k.in + ": " + k.reason + "\n");
    EXPECT_EQ(Names(), std::set<std::string>{"in.txt"});
  }
}

TEST_F(DriverTest, FieldsThatCannotMatchAreWarnedOnce) {
  // R and S meet sid and x under other types; T meets sid integer again
  // (no second warning) and q under a third pair of types.
  const std::string in = Write("in.txt",
                               "c\nR(q int, sid integer, x int)\n1,2,3\n\n"
                               "S(q int, sid int, x INT)\n1,4,5\n\n"
                               "T(q char(1), sid int)\nz,4\n");
  Outcome run = Natjoin({in, Path("out.txt")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  // Each names the relations and headers of its two fields, on the line
  // of the later header.
  EXPECT_EQ(run.err,
            "natjoin: " + in +
                ":5: figyelem: a(z) \"sid\" mezo \"integer\" (\"R\", 2. sor) "
                "es \"int\" (\"S\", 5. sor) tipussal nem illeszkedik\n"
                "natjoin: " +
                in +
                ":5: figyelem: a(z) \"x\" mezo \"int\" (\"R\", 2. sor) es "
                "\"INT\" (\"S\", 5. sor) tipussal nem illeszkedik\n"
                "natjoin: " +
                in +
                ":8: figyelem: a(z) \"q\" mezo \"int\" (\"R\", 2. sor) es "
                "\"char(1)\" (\"T\", 8. sor) tipussal nem illeszkedik\n");
  EXPECT_EQ(ReadFile(Path("out.txt")),
            "c\n\nR(q int, sid integer, x int)\n1,2,3\n\n"
            "S(q int, sid int, x INT)\n1,4,5\n\n"
            "T(q char(1), sid int)\nz,4\n\n"
            "result(q int, q char(1), sid integer, sid int, x int, x INT)\n"
            "1,z,2,4,3,5\n\n");
  // A field of headers alike is the first one's.
  const std::string alike =
      Write("alike.txt", "c\nR(a int)\n1\n\nS(a int)\n1\n\nT(a char)\nx\n");
  EXPECT_EQ(Natjoin({alike, Path("out.txt")}).err,
            "natjoin: " + alike +
                ":8: figyelem: a(z) \"a\" mezo \"int\" (\"R\", 2. sor) es "
                "\"char\" (\"T\", 8. sor) tipussal nem illeszkedik\n");
}

TEST_F(DriverTest, AWarningNamesTheFirstHeaderOfItsFieldAmongMany) {
  // 130,000 headers, their fields in several blocks of memory (the later
  // ones of 65,536 fields each, mapped where the system puts them), every
  // third given twice in a row; Z meets the fields of some of them under
  // another type. Each warning names the first header that holds it.
  const std::set<int> met = {0,     1,      4095,   4096,   61439,
                             61440, 100000, 126975, 126976, 129999};
  std::string text = "c\n", z = "Z(";
  std::vector<std::pair<int, int>> headers;  // of `met`: (i, its line)
  int line = 1;
  for (int i = 0; i < 130000; ++i) {
    const std::string f = "f" + std::to_string(i);
    for (int copy = 0; copy < (i % 3 == 0 ? 2 : 1); ++copy) {
      text += "\nR" + std::to_string(i) + (copy > 0 ? "b" : "") + "(" + f +
              " int)\n1\n";
      line += 3;
      if (copy == 0 && met.count(i) > 0) {
        z += (headers.empty() ? "" : ", ") + f + " char";
        headers.emplace_back(i, line - 1);
      }
    }
  }
  text += "\n" + z + ")\n" + std::string(met.size() - 1, ',') + "\n";
  const std::string in = Write("in.txt", text);
  const std::string zline = std::to_string(line + 2);
  std::set<std::string> want;
  for (const auto& [i, at] : headers) {
    const std::string n = std::to_string(i);
    want.insert("natjoin: " + in + ":" + zline + ": figyelem: a(z) \"f" + n +
                "\" mezo \"int\" (\"R" + n + "\", " + std::to_string(at) +
                ". sor) es \"char\" (\"Z\", " + zline +
                ". sor) tipussal nem illeszkedik");
  }
  Outcome run = Natjoin({in, Path("out.txt")});
  EXPECT_EQ(run.status, 0);
  std::set<std::string> got;
  std::istringstream lines(run.err);
  for (std::string l; std::getline(lines, l);) got.insert(l);
  EXPECT_EQ(got, want);
}

TEST_F(DriverTest, WarningsAreCappedAndQuotedSafely) {
  // 30 types of "a" on each side: 900 pairs, of which 20 are printed.
  std::string r = "R(", t = "S(", row = "";
  for (int i = 0; i < 30; ++i) {
    r += std::string(i > 0 ? ", " : "") + "a t" + std::to_string(i);
    t += std::string(i > 0 ? ", " : "") + "a u" + std::to_string(i);
    row += std::string(i > 0 ? "," : "") + "1";
  }
  const std::string in = Write(
      "in.txt", "c\n" + r + ")\n" + row + "\n\n" + t + ")\n" + row + "\n");
  Outcome run = Natjoin({in, Path("out.txt")});
  EXPECT_EQ(run.status, 0);
  std::string want;
  for (int i = 0; i < 20; ++i) {
    want += "natjoin: " + in +
            ":5: figyelem: a(z) \"a\" mezo \"t0\" (\"R\", 2. sor) es \"u" +
            std::to_string(i) + "\" (\"S\", 5. sor) tipussal nem illeszkedik\n";
  }
  want += "natjoin: figyelem: tovabbi 880 figyelmeztetes kimaradt\n";
  EXPECT_EQ(run.err, want);

  // Names and types holding escape sequences reach the terminal as "?".
  run = Natjoin({Write("in.txt",
                       "c\nR\x1b[1m(x\x1b[2J int)\n1\n\n"
                       "S(x\x1b[2J \x1b]0;t\x07)\n2\n"),
                 Path("out.txt")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "natjoin: " + in +
                         ":5: figyelem: a(z) \"x?[2J\" mezo \"int\" "
                         "(\"R?[1m\", 2. sor) es \"?]0;t?\" (\"S\", 5. sor) "
                         "tipussal nem illeszkedik\n");
}

TEST_F(DriverTest, LikelySlipsAreWarnedAtTheirLine) {
  // The output is what it was without the warnings: only stderr changes.
  const std::string header =
      "a sor fejlecnek latszik: hianyzik elotte az ures sor?";
  const std::string blank =
      "a sor csak szokozokbol es tabokbol all: ures sornak szantad?";
  const struct {
    std::string text;
    std::vector<std::pair<int, std::string>> warnings;
  } cases[] = {
      // An empty line left out before a header with a row's comma count.
      {"c\nR(a int, b int)\n1,2\nS(a int, b int)\n1,3\n", {{4, header}}},
      // Lines of blanks among the rows, read a word at a time or at the end.
      {"c\nR(a int)\n1\n  \t \n3\n4\n5\n6\n7\n \n", {{4, blank}, {10, blank}}},
      {"c\nR(a int)\n1\n\t", {{4, blank}}},
      // A field twice or more in a header, told once.
      {"c\nR(a int, b int, a int, a int)\n1,2,1,1\n\nS(b int)\n2\n",
       {{2, "a(z) \"a int\" mezo tobbszor szerepel a fejlecben"}}},
      // Values with parentheses or blanks that are no slip.
      {"c\nR(a text)\nsum(x)\n(y z\n f\nf(x int) \nR(\n\nS(b int)\n1\n", {}},
      // A blank at a value's edge in a column that joins: once for each
      // relation and field, at its first line; not in one that does not.
      {"c\nR(k int, n text)\n1 ,Ann\n2 ,Bob\n\nS(k int)\n1\n2\n",
       {{3,
         "a(z) \"1 \" ertek szokozre vegzodik (\"R\" relacio, \"k int\" "
         "mezo): ez is az ertek resze"}}},
      {"c\nR(k int, n text)\n1, Ann\n\nS(n text, z int)\nAnn, 5\n",
       {{3,
         "a(z) \" Ann\" ertek szokozzel kezdodik (\"R\" relacio, \"n "
         "text\" mezo): ez is az ertek resze"}}},
      {"c\nR(k int)\n1\n2\n3\n4\n5\n6\n\nS(k int)\n1\n2\t\n\t3\n",
       {{12,
         "a(z) \"2\t\" ertek tabra vegzodik (\"S\" relacio, \"k int\" "
         "mezo): ez is az ertek resze"}}},
      {"c\nR(k int)\n1\n2\n 3\n4\n5\n6\n7\n8\n\nS(k int)\n3\n",
       {{5,
         "a(z) \" 3\" ertek szokozzel kezdodik (\"R\" relacio, \"k int\" "
         "mezo): ez is az ertek resze"}}},
      // Blanks that the header's separators did not take.
      {"c\nR(a int,\tb int)\n1,2\n",
       {{2, "a(z) \"\tb int\" mezo neve tabbal kezdodik: ez is a nev resze"}}},
      {"c\nR(a int )\n1\n",
       {{2,
         "a(z) \"a int \" mezo tipusa szokozre vegzodik: ez is a tipus "
         "resze"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string in = Write("in.txt", c.text);
    Outcome run = Natjoin({in, Path("out.txt")});
    EXPECT_EQ(run.status, 0);
    std::string want;
    for (const auto& w : c.warnings) {
      want += "natjoin: " + in + ":" + std::to_string(w.first) +
              ": figyelem: " + w.second + "\n";
    }
    EXPECT_EQ(run.err, want);
  }
  // A crafted input's warnings are capped too.
  std::string rows;
  for (int i = 0; i < 30; ++i) rows += " \n";
  const std::string in = Write("in.txt", "c\nR(a int)\n" + rows);
  Outcome run = Natjoin({in, Path("out.txt")});
  std::string want;
  for (int i = 0; i < 20; ++i) {
    want += "natjoin: " + in + ":" + std::to_string(3 + i) + ": figyelem: " +
            blank + "\n";
  }
  EXPECT_EQ(run.err,
            want + "natjoin: figyelem: tovabbi 10 figyelmeztetes kimaradt\n");
}

TEST(StatusLineTest, ShowsThePhaseWhatIsDoneAndTheTimeLeft) {
  const struct {
    haladas::fazis_t fazis;
    std::uint32_t hanyadik, illesztesek;
    std::uint64_t kesz, osszes, sorok;
    bool reszekben, lemezen;
    double eltelt, hatra;
    std::size_t szeles;
    std::string line;
  } cases[] = {
      {haladas::olvasas, 0, 0, 0, 0, 0, false, false, 1.2, -1, 79,
       "natjoin: olvasas, 1 s"},
      {haladas::olvasas, 0, 0, 150000000, 330000000, 0, false, false, 2.4, 2.9,
       79, "natjoin: olvasas: 45% (150/330 MB), 2 s, meg kb. 2 s"},
      // Joins are counted: two relations make one.
      {haladas::illesztes, 1, 1, 4500000, 10000000, 1234567, false, false, 125,
       11.2, 132,
       "natjoin: illesztes 1/1: 45% (4500000/10000000 sor), 1234567 sor "
       "kiirva, 2 p 05 s, meg kb. 11 s"},
      // No estimate yet.
      {haladas::illesztes, 1, 2, 5, 10, 0, false, false, 3, -1, 79,
       "natjoin: illesztes 1/2: 50% (5/10 sor), 3 s"},
      {haladas::illesztes, 2, 2, 0, 0, 10, true, true, 7, -1, 79,
       "natjoin: illesztes 2/2 reszekben, atmeneti fajlokkal, 10 sor kiirva, "
       "7 s"},
      {haladas::iras, 2, 2, 0, 0, 10, false, false, 30, -1, 79,
       "natjoin: iras lemezre, 10 sor kiirva, 30 s"},
      // Cut to the terminal's width.
      {haladas::illesztes, 1, 2, 5, 10, 0, false, false, 3, 4, 24,
       "natjoin: illesztes 1/2: "},
  };
  for (const auto& c : cases) {
    haladas h;
    h.hanyadik = c.hanyadik;
    h.illesztesek = c.illesztesek;
    h.kezd(c.fazis, c.osszes);
    h.halad(c.kesz);
    h.sorok = c.sorok;
    h.reszekben = c.reszekben;
    h.lemezen = c.lemezen;
    EXPECT_EQ(allapot_sor::szoveg(h, c.eltelt, c.hatra, c.szeles), c.line);
  }
}

TEST(StatusLineTest, EstimatesFromTheRateSinceThePhasesFirstProgress) {
  // One phase's samples, in order: when, which phase and join, how much
  // of how much is done, and the estimate then.
  const struct {
    double most;
    int fazis;
    std::uint32_t hanyadik;
    std::uint64_t kesz, osszes;
    double hatra;
  } samples[] = {
      {1, haladas::illesztes, 1, 0, 100, -1},   // building its indexes
      {5, haladas::illesztes, 1, 10, 100, -1},  // the first progress
      {6, haladas::illesztes, 1, 20, 100, -1},  // not two seconds since
      {7, haladas::illesztes, 1, 30, 100, 7},   // 10 a second since 5 s
      {8, haladas::illesztes, 1, 30, 100, 10.5},
      {9, haladas::illesztes, 1, 100, 100, -1},  // done
      {9, haladas::illesztes, 2, 50, 100, -1},   // a new join starts anew
      {11, haladas::illesztes, 2, 60, 100, 8},
      {12, haladas::iras, 2, 0, 0, -1},
  };
  becsles b;
  for (const auto& s : samples) {
    EXPECT_DOUBLE_EQ(b.hatra(s.most, s.fazis, s.hanyadik, s.kesz, s.osszes),
                     s.hatra)
        << "at " << s.most << " s";
  }
}

// A run whose input comes through a pipe that pauses 1.6 s after its
// first line ("c\n"), so the run is still reading when a status line is
// due; TERM is `term`.
Child SlowInput(const std::string& input, const std::string& term) {
  Child c;
  c.in = Child::kText;
  c.input = input;
  c.pause_at = 2;
  c.pause = std::chrono::milliseconds(1600);
  c.env = {"TERM=" + term};
  return c;
}

// SlowInput's run with standard error on a pseudo-terminal; returns what
// reached the terminal in *tty.
Outcome RunOnTerminal(const std::string& dir, const std::string& term,
                      const std::string& input, std::string* tty) {
  int master = -1, slave = -1;
  termios raw{};
  ::cfmakeraw(&raw);  // the bytes as written, no line feed made "\r\n"
  EXPECT_EQ(::openpty(&master, &slave, nullptr, &raw, nullptr), 0);
  Child c = SlowInput(input, term);
  c.stderr_fd = slave;
  Outcome run = Futtat(dir, {"-", dir + "/out.txt"}, c);
  // The slave is still open here, so what is left to read stays readable.
  EXPECT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) {
    tty->append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  ::close(slave);
  return run;
}

// True when `tty` is status lines alone, each drawn over the last, or
// erased ("\r...\x1b[K").
bool OnlyStatusLines(const std::string& tty) {
  const std::string clear = "\x1b[K";
  for (std::size_t i = 0; i < tty.size();) {
    const std::size_t end = tty.find(clear, i);
    if (end == std::string::npos) return false;
    const std::string line = tty.substr(i, end - i);
    if (line != "\r" && line.rfind("\rnatjoin: ", 0) != 0) return false;
    i = end + clear.size();
  }
  return true;
}

TEST_F(DriverTest, ATerminalShowsAStatusLineUntilTheRunEnds) {
  const std::string erase = "\r\x1b[K";
  std::string tty;
  Outcome run =
      RunOnTerminal(dir_, "xterm", "c\nR(a int)\n1\n\nS(b int)\n2\n", &tty);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ReadFile(Path("out.txt")),
            "c\n\nR(a int)\n1\n\nS(b int)\n2\n\nresult(a int, b int)\n1,2\n\n");
  EXPECT_EQ(tty.find("\rnatjoin: olvasas, 1 s\x1b[K"), 0u) << tty;
  ASSERT_GE(tty.size(), erase.size());
  EXPECT_EQ(tty.substr(tty.size() - erase.size()), erase) << tty;
  EXPECT_TRUE(OnlyStatusLines(tty)) << tty;

  // A warning erases the line first and has a line of its own.
  const std::string warning =
      "natjoin: -:4: figyelem: a sor csak szokozokbol es tabokbol all: ures "
      "sornak szantad?\n";
  tty.clear();
  run = RunOnTerminal(dir_, "xterm", "c\nR(a int)\n1\n \n", &tty);
  EXPECT_EQ(run.status, 0);
  const std::size_t w = tty.find(erase + warning);
  ASSERT_NE(w, std::string::npos) << tty;
  EXPECT_TRUE(OnlyStatusLines(tty.substr(0, w))) << tty;
  EXPECT_TRUE(OnlyStatusLines(tty.substr(w + erase.size() + warning.size())))
      << tty;
}

TEST_F(DriverTest, TheStatusLineCountsJoinsAndGoesWhenInterrupted) {
  // Two relations, one join; standard output is a pipe nobody reads, so
  // the run waits in its join until it is interrupted.
  std::string text = "c\nR(a int, k int)\n";
  for (int i = 0; i < 20000; ++i) text += "1,1\n";
  text += "\nS(k int, b int)\n1,1\n";
  const std::string in = Write("in.txt", text);
  int master = -1, slave = -1;
  termios raw{};
  ::cfmakeraw(&raw);
  ASSERT_EQ(::openpty(&master, &slave, nullptr, &raw, nullptr), 0);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  Child c;
  c.stdout_fd = out[1];
  c.stderr_fd = slave;
  c.env = {"TERM=xterm"};
  std::string tty;
  std::thread figyelo;
  c.started = [&](pid_t pid) {
    figyelo = std::thread([&tty, master, pid]() {
      const auto vege =
          std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (tty.find("natjoin: illesztes 1/1") == std::string::npos &&
             std::chrono::steady_clock::now() < vege) {
        pollfd p{master, POLLIN, 0};
        char buf[4096];
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) tty.append(buf, static_cast<std::size_t>(n));
      }
      ::kill(pid, SIGINT);
    });
  };
  Outcome run = Futtat(dir_, {in, "-"}, c);
  figyelo.join();
  EXPECT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) {
    tty.append(buf, static_cast<std::size_t>(n));
  }
  for (int fd : {master, slave, out[0], out[1]}) ::close(fd);
  EXPECT_EQ(run.signal, SIGINT);
  EXPECT_NE(tty.find("\rnatjoin: illesztes 1/1"), std::string::npos) << tty;
  // The last line drawn is erased: nothing is left on the terminal.
  EXPECT_TRUE(OnlyStatusLines(tty)) << tty;
  const std::string torol = "\x1b[K\r\x1b[K";
  EXPECT_TRUE(tty.size() >= torol.size() &&
              tty.compare(tty.size() - torol.size(), torol.size(), torol) == 0)
      << tty;
}

TEST_F(DriverTest, NoStatusLineOffATerminalOrOnADumbOne) {
  const std::string input = "c\nR(a int)\n1\n";
  std::string tty;
  Outcome run = RunOnTerminal(dir_, "dumb", input, &tty);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(tty, "");
  // Standard error a pipe, as in a script or CI.
  run = Run({"-", Path("out.txt")}, SlowInput(input, "xterm"));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadFile(Path("out.txt")),
            "c\n\nR(a int)\n1\n\nresult(a int)\n1\n\n");
}

TEST_F(DriverTest, MalformedInputStopsBeforeOutput) {
  // Each message is followed by the line and a caret where reading stopped.
  const struct {
    std::string text, error;
  } cases[] = {
      {"c\n\nR(a int)\n1\n\nS b int\n",
       "6: nincs \"(\" a fejlecben\nS b int\n       ^"},
      {"c\nR(a int, b int)\n1,2\n3\n", "4: 1 ertek van 2 mezo helyett\n3\n ^"},
      {"c\nR(a int, b int)\n1,2,3,4\n",
       "3: 4 ertek van 2 mezo helyett\n1,2,3,4\n   ^"},
      {"c\nR(a int)\n1\n\nS(\n", "5: nincs mezo a fejlecben\nS(\n  ^"},
      // A row the count rejects says when it looks like a slip.
      {"c\nR(a int, b int)\n1,2\nS(a int)\n1\n",
       "4: 1 ertek van 2 mezo helyett (a sor fejlecnek latszik: hianyzik "
       "elotte az ures sor?)\nS(a int)\n        ^"},
      {"c\nR(a int, b int)\n1,2\n \t\n",
       "4: 1 ertek van 2 mezo helyett (a sor csak szokozokbol es tabokbol all: "
       "ures sornak szantad?)\n \t\n \t^"},
      {"c\n\nS sid int, n char(30)\n",
       "3: a(z) \"30\" mezonek nincs tipusa\nS sid int, n char(30)\n"
       "                    ^"},
      // The command line left out: the first header became it.
      {"R(a int)\n1\n\nS(a int)\n1\n",
       "2: nincs \"(\" a fejlecben (a fajl elso sora a parancssor: "
       "hianyzik?)\n1\n ^"},
  };
  for (const auto& c : cases) {
    std::string in = Write("in.txt", c.text);
    Outcome run = Natjoin({in, Path("new.txt")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "natjoin: " + in + ":" + c.error + "\n");
    EXPECT_FALSE(Exists(Path("new.txt")));

    std::string old = Write("old.txt", "regi tartalom\n");
    EXPECT_EQ(Natjoin({in, old}).status, 1);
    EXPECT_EQ(ReadFile(old), "regi tartalom\n");
    EXPECT_EQ(Names(), (std::set<std::string>{"in.txt", "old.txt"}));
  }
}

TEST_F(DriverTest, InputThatCannotBeReadIsAnError) {
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  Outcome run = Natjoin({Path("dir"), Path("out.txt")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "natjoin: " + Path("dir") + ": Is a directory\n");
  EXPECT_FALSE(Exists(Path("out.txt")));
}

TEST_F(DriverTest, OutputFailuresAreReported) {
  std::string in = Write("in.txt", "c\nR(a int)\n1\n");
  Link("hurok", "hurok");
  const struct {
    std::string out, error;
  } cases[] = {
      {"/dev/full", "No space left on device"},
      {Path("nincs/out.txt"), "No such file or directory"},
      {dir_, "Is a directory"},
      {Path("in.txt/out.txt"), "Not a directory"},
      {Path("hurok"), "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    Outcome run = Natjoin({in, c.out});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "natjoin: " + c.out + ": " + c.error + "\n");
  }
  EXPECT_EQ(Names(), (std::set<std::string>{"hurok", "in.txt"}));
}

TEST_F(DriverTest, AnOutputErrorComesAfterTheWarningsOfEveryJoin) {
  // Two type warnings, the second met only by the last join, and the
  // output cannot be made before the first.
  const std::string in =
      Write("in.txt", "c\nR(a int)\n1\n\nS(a text)\n1\n\nT(a char)\n1\n");
  const std::string out = Path("nincs/out.txt");
  auto figyelem = [&](int sor, const std::string& jobb) {
    return "natjoin: " + in + ":" + std::to_string(sor) +
           ": figyelem: a(z) \"a\" mezo " + jobb +
           " tipussal nem illeszkedik\n";
  };
  Outcome run = Natjoin({in, out});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(
      run.err,
      figyelem(5, "\"int\" (\"R\", 2. sor) es \"text\" (\"S\", 5. sor)") +
          figyelem(8, "\"int\" (\"R\", 2. sor) es \"char\" (\"T\", 8. sor)") +
          figyelem(8, "\"text\" (\"S\", 5. sor) es \"char\" (\"T\", 8. sor)") +
          "natjoin: " + out + ": No such file or directory\n");
  // No "tovabbi" line without a warning shown before it.
  Write("ok.txt", "c\nR(a int)\n1\n");
  run = Natjoin({Path("ok.txt"), out});
  EXPECT_EQ(run.err, "natjoin: " + out + ": No such file or directory\n");
}

TEST_F(DriverTest, AnArgumentLikeAnOptionThatNamesNoFileGetsAHint) {
  Write("in.txt", "c\nR(a int)\n1\n");
  Write("-x", "c\nR(a int)\n1\n");
  auto hint = [](const std::string& a) {
    return "natjoin: " + a + ": nincs ilyen kapcsolo (az ilyen nevu fajl: ./" +
           a + ")\n";
  };
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--bogus", "out.txt"},
       1,
       "Nincs ilyen INPUT_FILE.\n",
       hint("--bogus") + "natjoin: --bogus: No such file or directory\n"},
      {{"-v"}, 2, "A parameterezes: INPUT_FILE OUTPUT_FILE.\n", hint("-v")},
      // A file of that name is read, and natjoin's own options are none.
      {{"-x", "out.txt"}, 0, "", ""},
      {{"-h", "in.txt", "--version"},
       2,
       "A parameterezes: INPUT_FILE OUTPUT_FILE.\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome run = Futtat(dir_, c.args, Child());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST_F(DriverTest, FileSizeLimitSweepKeepsOldOutput) {
  const std::string want = ReadFile(Data("three.out"));
  const std::string in = Write("in.txt", ReadFile(Data("three.in")));
  for (rlim_t limit = 0; limit <= want.size() + 1; ++limit) {
    ExpectSizeLimitedRun(in, want, limit);
  }
}

TEST_F(DriverTest, FileSizeLimitAtBlockBoundaries) {
  const Generated g = OneColumn(20000, 60);
  const std::string in = Write("in.txt", g.in);
  const std::size_t size = g.out.size();
  ASSERT_GT(size, 2 * kBlock + 1);
  for (std::size_t limit :
       {std::size_t{0}, std::size_t{1}, kBlock - 1, kBlock, kBlock + 1,
        2 * kBlock - 1, 2 * kBlock, 2 * kBlock + 1, size - 1, size, size + 1}) {
    ExpectSizeLimitedRun(in, g.out, limit);
  }
}

TEST_F(DriverTest, FileSizeSignalRemovesTemporaryFile) {
  const std::string in = Write("in.txt", ReadFile(Data("three.in")));
  const std::string out = WriteMode("out.txt", "regi tartalom\n", 0604);
  Child c;
  c.fsize = 100;
  Outcome run = Run({in, out}, c);
  EXPECT_EQ(run.signal, SIGXFSZ);
  EXPECT_EQ(ReadFile(out), "regi tartalom\n");
  EXPECT_EQ(Mode(out), 0604);
  EXPECT_EQ(Names(), (std::set<std::string>{"in.txt", "out.txt"}));
}

TEST_F(DriverTest, InputCutShortWhileMappedIsAnError) {
  // The input is cut to nothing once the temporary output file is there;
  // the 3000 by 3000 rows of the join still to be written read the mapped
  // rows, which are gone.
  std::string rel;
  for (int i = 0; i < 3000; ++i) rel += std::to_string(i) + "\n";
  const std::string text = "c\nR(a int)\n" + rel + "\nS(b int)\n" + rel;
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null, 0);
  bool cut = false;
  // The run may end before the cut: then again, a few times.
  for (int proba = 0; proba < 5 && !cut; ++proba) {
    const std::string in = Write("in.txt", text);
    const std::string out = WriteMode("out.txt", "regi tartalom\n", 0604);
    const int err = ::memfd_create("err", MFD_CLOEXEC);
    ASSERT_GE(err, 0);
    char* argv[] = {const_cast<char*>(NATJOIN_BIN),
                    const_cast<char*>(in.c_str()),
                    const_cast<char*>(out.c_str()), nullptr};
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
      ExecChild(Child(), dir_.c_str(), argv, environ, null, null, err);
    int ws = 0;
    for (;;) {
      if (::waitpid(pid, &ws, WNOHANG) == pid) break;
      const std::set<std::string> names = Names();
      if (std::any_of(names.begin(), names.end(), [](const std::string& n) {
            return n.rfind(".natjoin.", 0) == 0;
          })) {
        EXPECT_EQ(::truncate(in.c_str(), 0), 0);
        cut = true;
        EXPECT_EQ(::waitpid(pid, &ws, 0), pid);
        break;
      }
      ::usleep(500);
    }
    std::string said(4096, '\0');
    const ssize_t n = ::pread(err, &said[0], said.size(), 0);
    said.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    ::close(err);
    if (!cut) continue;
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 1) << ws;
    EXPECT_EQ(said,
              "natjoin: " + in + ": a bemenet megvaltozott olvasas kozben\n");
    EXPECT_EQ(ReadFile(out), "regi tartalom\n");
    EXPECT_EQ(Names(), (std::set<std::string>{"in.txt", "out.txt"}));
  }
  ::close(null);
  EXPECT_TRUE(cut) << "every run ended before its input was cut";
}

TEST(KeretTest, ThreadsPastTheFirstTakeAQuarterOfTheBudgetAtMost) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const struct {
    unsigned cpus;
    std::uint64_t keret;
    unsigned want;
  } cases[] = {
      {1, 1024 * kMiB, 1}, {2, 1024 * kMiB, 2}, {15, 1024 * kMiB, 15},
      {15, 4 * kMiB, 1},   {15, 12 * kMiB, 2},  {15, 64 * kMiB, 9},
      {2, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(szalak(c.cpus, c.keret), c.want) << c.cpus << " " << c.keret;
  }
}

// An input of two relations joined on k, about `rows` * 40 bytes.
std::string PkFk(int rows) {
  std::string r, s;
  for (int i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i * 7919LL % rows);
    r += std::to_string(i) + "," + n + ",r" + std::string(8, 'x') + "\n";
    s += n + ",s" + std::to_string(i) + "\n";
  }
  return "c\nR(i int, k int, x char)\n" + r + "\nS(k int, y char)\n" + s;
}

TEST_F(DriverTest, ALimitedRunJoinsInPartsWithTheSameOutput) {
#ifdef NATJOIN_SANITIZE
  GTEST_SKIP() << SanitizerName()
                << "'s runtime needs more memory than the limit";
#endif
  // About 27 MB of input under a 32 MiB data limit: the right operand
  // (text and index) no longer fits half the budget, so the join is
  // partitioned, and the run stays well below the free one (34 to 38 MB
  // against 23 to 26; 19 MB of input peaked at 33 MB, close to the
  // limited run).
  const std::string in = Write("in.txt", PkFk(700000));
  ASSERT_GT(ReadFile(in).size(), std::size_t{25} << 20);
  const Outcome free_run = Run({in, Path("free.txt")}, Child());
  ASSERT_EQ(free_run.status, 0);
  Child c;
  c.data = 32 << 20;
  const Outcome run = ExpectSameAsFree(in, c);
  EXPECT_LT(run.max_rss_kib, 40 << 10);
  EXPECT_LT(run.max_rss_kib + (4 << 10), free_run.max_rss_kib);
  EXPECT_EQ(Names(), (std::set<std::string>{"free.txt", "in.txt", "out.txt"}));

  // With 32 files open at most: the stores that go to disk share one file.
  // With a file each, this run stopped with "Too many open files", and
  // one under a smaller budget stopped so at the usual limit of 1024.
  Child few = c;
  few.nofile = 32;
  ExpectSameAsFree(in, few);

  // The same on standard input, which goes on into a temporary file once
  // more of it has come than the fold in memory could take.
  Child std_in = c;
  std_in.in = Child::kFile;
  std_in.input = in;
  const Outcome piped = ExpectSameAsFree("-", std_in);
  EXPECT_LT(piped.max_rss_kib, 40 << 10);
  EXPECT_EQ(Names(), (std::set<std::string>{"free.txt", "in.txt", "out.txt"}));

  // Under an address space limit that leaves no room to map the input
  // beside the program: it is read a stretch at a time, and its rows read
  // again where they are used. Mapped, it ran out of memory at once.
  Child near;
  near.as = ReadFile(in).size() + (std::size_t{4} << 20);
  ExpectSameAsFree(in, near);

  // Under address space limits with room to spare: a thread's own arena in
  // malloc would reserve 64 MiB of the space the fold counts on, and
  // whether the run then ran out of memory hung on which threads came
  // first to allocate (about one run in three failed under one of these).
  for (const rlim_t mib : {96, 128, 192}) {
    SCOPED_TRACE(mib);
    Child roomy;
    roomy.as = mib << 20;
    ExpectSameAsFree(in, roomy);
  }

  // Under an address space limit, a million rows of one key, which the
  // fold in memory could not index there: in chunks.
  // Each row of S matches R's one row, and is a row of the result.
  std::string ones;
  for (int i = 0; i < 1000000; ++i) ones += "1\n";
  Write("in.txt", "c\nR(a int)\n1\n\nS(a int)\n" + ones);
  Child as;
  as.as = 32 << 20;
  const Outcome as_run = Run({in, Path("out.txt")}, as);
  EXPECT_EQ(as_run.status, 0);
  EXPECT_EQ(as_run.err, "");
  EXPECT_TRUE(SameText(ReadFile(Path("out.txt")),
                       "c\n\nR(a int)\n1\n\nS(a int)\n" + ones +
                           "\nresult(a int)\n" + ones + "\n"));
}

TEST_F(DriverTest, ALimitedRunOnManyCpusStaysWithinItsLimit) {
#ifdef NATJOIN_SANITIZE
  GTEST_SKIP() << SanitizerName()
               << "'s runtime needs more memory than the limit";
#endif
  // R(a, k) and S(k, z) of 3M rows each, keys shuffled, about 90 MB,
  // under an 88 MiB data limit, on every CPU there is: with an arena of
  // malloc's for each thread, each keeping what its own threads had freed,
  // this ran out of memory on 15 CPUs every time, from 80 to 104 MiB (and
  // pk-fk 10M from 96 to 256 MiB).
  constexpr int kRows = 3000000;
  std::mt19937 rng(5);
  std::vector<int> p(kRows), q(kRows);
  for (int i = 0; i < kRows; ++i) p[i] = q[i] = i;
  std::shuffle(p.begin(), p.end(), rng);
  std::shuffle(q.begin(), q.end(), rng);
  std::string text = "c\nR(a int, k int)\n";
  for (int i = 0; i < kRows; ++i) {
    text += std::to_string(i) + "," + std::to_string(p[i]) + "\n";
  }
  text += "\nS(k int, z int)\n";
  for (int i = 0; i < kRows; ++i) {
    text += std::to_string(q[i]) + "," + std::to_string(i) + "\n";
  }
  const std::string in = Write("in.txt", text);
  const Outcome free_run = Run({in, Path("free.txt")}, Child());
  ASSERT_EQ(free_run.status, 0);
  Child c;
  c.data = 88 << 20;
  ExpectSameAsFree(in, c);
}

TEST_F(DriverTest, ManySmallRelationsUnderALimitWriteTheSameOutput) {
#ifdef NATJOIN_SANITIZE
  GTEST_SKIP() << SanitizerName()
                << "'s runtime needs more memory than the limit";
#endif
  // Each join costs its step, plan and buffers whatever its rows: with
  // thousands of them the fold must count those too, and cut itself into
  // pipelines that fit a 32 MiB data limit.
  auto relations = [](int n, auto header, auto row) {
    std::string text = "c\n";
    for (int i = 0; i < n; ++i) text += "\n" + header(i) + "\n" + row(i) + "\n";
    return text;
  };
  std::string all100, ones100;  // 100 fields, each relation all of them
  for (int f = 0; f < 100; ++f) {
    all100 += (f > 0 ? ", f" : "f") + std::to_string(f) + " int";
    ones100 += f > 0 ? ",1" : "1";
  }
  const std::string inputs[] = {
      relations(
          1000, [&](int i) { return "R" + std::to_string(i) + "(" + all100 + ")"; },
          [&](int) { return ones100; }),
      relations(
          30000,
          [](int i) {
            return "R" + std::to_string(i) + "(f" + std::to_string(100000 + i) +
                   " int)";
          },
          [](int i) { return std::to_string(i); }),
      relations(
          30000, [](int i) { return "R" + std::to_string(i) + "(a int, a int)"; },
          [](int) { return std::string("1,1"); }),
      // Two rows each on one key: long pipelines with rows in flight at
      // every step, on each thread. Under 64 MiB, which gives a machine of
      // many CPUs more threads than 32 MiB does, each with its rows in
      // flight.
      relations(
          50000,
          [](int i) {
            return "R" + std::to_string(i) + "(k int, v" + std::to_string(i) +
                   " int)";
          },
          [](int i) {
            return "1," + std::to_string(i) + "\n2," + std::to_string(i);
          })};
  for (const std::string& text : inputs) {
    const std::string in = Write("in.txt", text);
    const Outcome free_run = Run({in, Path("free.txt")}, Child());
    ASSERT_EQ(free_run.status, 0);
    Child c;
    c.data = (&text == &inputs[3] ? 64 : 32) << 20;
    const Outcome run = Run({in, Path("out.txt")}, c);
    EXPECT_EQ(run.status, 0) << text.substr(0, 200);
    EXPECT_EQ(run.err, free_run.err);
    EXPECT_TRUE(
        SameText(ReadFile(Path("out.txt")), ReadFile(Path("free.txt"))));
  }
}

TEST_F(DriverTest, ALimitedRunThatCannotSpillChangesNothing) {
#ifdef NATJOIN_SANITIZE
  GTEST_SKIP() << SanitizerName()
                << "'s runtime needs more memory than the limit";
#endif
  const std::string in = Write("in.txt", PkFk(500000));
  const std::string out = WriteMode("out.txt", "regi tartalom\n", 0604);
  const std::set<std::string> names = Names();
  // Every file stops at 256 KiB: the temporary files of the join are
  // among the first to get there.
  Child full;
  full.data = 32 << 20;
  full.fsize = 256 << 10;
  full.ignore_sigxfsz = true;
  Outcome run = Run({in, out}, full);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "natjoin: " + out + ": " + std::strerror(EFBIG) + "\n");
  EXPECT_EQ(ReadFile(out), "regi tartalom\n");
  EXPECT_EQ(Names(), names);

  // A signal while it spills: the same. The kernel names its files by
  // their real paths.
  char* real = ::realpath(dir_.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string where = std::string(real) + "/";
  std::free(real);
  Child limited;
  limited.data = 32 << 20;
  char* argv[] = {const_cast<char*>(NATJOIN_BIN), const_cast<char*>(in.c_str()),
                  const_cast<char*>(out.c_str()), nullptr};
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null, 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
    ExecChild(limited, dir_.c_str(), argv, environ, null, null, null);
  ::close(null);
  // A file of its own beside the output that has no name is a store of the
  // join's past the memory it may use.
  auto spills = [&]() {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(fds.c_str());
    bool found = false;
    while (dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
      const std::string to = LinkTarget(fds + "/" + e->d_name);
      found = found || (to.rfind(where, 0) == 0 && to.size() > 10 &&
                        to.substr(to.size() - 10) == " (deleted)");
    }
    if (d != nullptr) ::closedir(d);
    return found;
  };
  for (int i = 0; i < 20000 && !spills(); ++i) ::usleep(100);
  ::kill(pid, SIGTERM);
  int ws = 0;
  ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM) << ws;
  EXPECT_EQ(ReadFile(out), "regi tartalom\n");
  EXPECT_EQ(Names(), names);
}

TEST_F(DriverTest, AnInputPastTheAddressSpaceIsReadOrReported) {
#ifdef NATJOIN_ASAN
  GTEST_SKIP() << "a memory limit does not work under " << SanitizerName();
#endif
  // Under a 24 MiB limit, an input of 32 MiB cannot be mapped: it is read
  // a stretch at a time, from a file or from standard input by way of a
  // temporary file. A line of 32 MiB cannot be held at all.
  constexpr rlim_t kLimit = rlim_t{24} << 20;
  const Generated rows = [] {
    std::string body;
    body.reserve(33 << 20);
    while (body.size() < (32 << 20)) body += std::string(63, 'y') + "\n";
    return OneRelation("a char", body);
  }();
  const std::string line = "c\nR(a char)\n" + std::string(32 << 20, 'x');
  const struct {
    const char* name;
    const std::string& text;
    Child::In on_stdin;       // kEmpty: the input is named
    const std::string* want;  // the output, or null: the run fails
  } cases[] = {
      {"rows", rows.in, Child::kEmpty, &rows.out},
      {"rows through a pipe", rows.in, Child::kText, &rows.out},
      {"rows from a file on standard input", rows.in, Child::kFile,
       &rows.out},
      {"a line", line, Child::kEmpty, nullptr},
      {"a line through a pipe", line, Child::kText, nullptr},
  };
  const std::string in = Path("in.txt");
  const std::string* written = nullptr;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each text is written once, for the cases after it that read it too.
    if (written != &k.text || ReadFile(in) != k.text) {
      Write("in.txt", k.text);
      written = &k.text;
    }
    const std::string out = WriteMode("out.txt", "regi tartalom\n", 0604);
    Child c;
    c.as = kLimit;
    c.in = k.on_stdin;
    c.input = k.on_stdin == Child::kFile ? in : k.text;
    const bool std_in = k.on_stdin != Child::kEmpty;
    Outcome run = Run({std_in ? "-" : in, out}, c);
    EXPECT_EQ(run.signal, 0);
    if (k.want != nullptr) {
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(SameText(ReadFile(out), *k.want));
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, std::string("natjoin: ") + (std_in ? "-" : in) +
                             ": nincs eleg memoria\n");
      EXPECT_TRUE(SameText(ReadFile(out), "regi tartalom\n"));
      EXPECT_EQ(Mode(out), 0604);
    }
    EXPECT_EQ(Names(), (std::set<std::string>{"in.txt", "out.txt"}));
  }
}

TEST_F(DriverTest, ModeOfNewAndReplacedOutput) {
  const struct {
    mode_t umask;
    int old_mode;  // -1: no old file
    int want;
  } cases[] = {
      {027, -1, 0640}, {022, -1, 0644},     {077, -1, 0600},
      {0, -1, 0666},   {022, 0600, 0600},   {077, 0755, 0755},
      {0, 0640, 0640}, {022, 04710, 04710},
  };
  const std::string in = Write("in.txt", ReadFile(Data("one.in")));
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.umask) + " " + std::to_string(k.old_mode));
    const std::string out = Path("out.txt");
    ::unlink(out.c_str());
    if (k.old_mode >= 0) WriteMode("out.txt", "regi\n", k.old_mode);
    Child c;
    c.umask = k.umask;
    EXPECT_EQ(Run({in, out}, c).status, 0);
    EXPECT_EQ(Mode(out), k.want);
    EXPECT_EQ(ReadFile(out), ReadFile(Data("one.out")));
    EXPECT_EQ(Names(), (std::set<std::string>{"in.txt", "out.txt"}));
  }
}

TEST_F(DriverTest, SymlinkOutputReplacesItsTarget) {
  // A target starting with "/" is taken inside the test directory.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // name, target
    std::string output;  // the name given to natjoin
    std::string file;    // the file that gets the output
  } cases[] = {
      {"direct", {{"out.txt", "t.txt"}}, "out.txt", "t.txt"},
      {"chain",
       {{"out.txt", "l1"}, {"l1", "sub/t.txt"}},
       "out.txt",
       "sub/t.txt"},
      {"relative up", {{"sub/out.txt", "../t.txt"}}, "sub/out.txt", "t.txt"},
      {"absolute", {{"out.txt", "/sub/t.txt"}}, "out.txt", "sub/t.txt"},
      {"through a linked directory",
       {{"dl", "sub"}, {"sub/out.txt", "../t.txt"}},
       "dl/out.txt",
       "t.txt"},
      {"dangling",
       {{"out.txt", "l1"}, {"l1", "sub/uj.txt"}},
       "out.txt",
       "sub/uj.txt"},
  };
  const std::string want = ReadFile(Data("three.out"));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Reset();
    Dir("sub");
    const std::string in = Write("in.txt", ReadFile(Data("three.in")));
    const bool exists = k.file != "sub/uj.txt";
    if (exists) WriteMode(k.file, "regi\n", 0604);
    std::vector<std::string> targets;
    for (const auto& l : k.links) {
      targets.push_back(l.second[0] == '/' ? dir_ + l.second : l.second);
      Link(targets.back(), l.first);
    }
    const std::set<std::string> before = Names(), before_sub = Names("sub");

    // A run stopped by the file size limit changes nothing.
    Child limited;
    limited.fsize = 10;
    limited.ignore_sigxfsz = true;
    Outcome failed = Run({in, Path(k.output)}, limited);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "natjoin: " + Path(k.output) + ": " +
                              std::strerror(EFBIG) + "\n");
    EXPECT_EQ(ReadFile(Path(k.file)), exists ? "regi\n" : "");
    EXPECT_EQ(Names(), before);
    EXPECT_EQ(Names("sub"), before_sub);

    Outcome run = Run({in, Path(k.output)}, Child());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(Path(k.file)), want);
    EXPECT_EQ(Mode(Path(k.file)), exists ? 0604 : 0644);
    for (std::size_t i = 0; i < k.links.size(); ++i) {
      EXPECT_EQ(LinkTarget(Path(k.links[i].first)), targets[i]);
    }
    std::set<std::string> after_sub = Names("sub");
    after_sub.erase("uj.txt");
    EXPECT_EQ(Names(), before);
    EXPECT_EQ(after_sub, before_sub);
  }
}

TEST_F(DriverTest, LinksInSharedDirectoriesAreFollowedAsTheKernelWould) {
#ifdef NATJOIN_ASAN
  GTEST_SKIP() << "a preloaded library does not work beside "
                << SanitizerName() << "'s runtime";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link away";
  // shared/link, in a sticky world-writable directory, leads to a file
  // only root may write. The kernel's rule (1: on) is given to the run.
  constexpr uid_t kNobody = 65534;
  const struct {
    uid_t link_owner, dir_owner;
    const char* rule;
    bool followed;
  } cases[] = {
      {kNobody, 0, "1", false},       // another user's link: refused
      {kNobody, 0, "0", true},        // unless the rule is off
      {0, 0, "1", true},              // the caller's own link
      {kNobody, kNobody, "1", true},  // the directory owner's link
  };
  const std::string want = ReadFile(Data("three.out"));
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.link_owner) + " in " +
                 std::to_string(k.dir_owner) + "'s directory, rule " + k.rule);
    Reset();
    const std::string in = Write("in.txt", ReadFile(Data("three.in")));
    const std::string secret = WriteMode("titok.txt", "titok\n", 0600);
    const std::string shared = Dir("shared");
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chown(shared.c_str(), k.dir_owner, k.dir_owner), 0);
    const std::string link = Link(secret, "shared/link");
    ASSERT_EQ(::lchown(link.c_str(), k.link_owner, k.link_owner), 0);
    Child c;
    c.env = {"LD_PRELOAD=" NATJOIN_FAULT_LIB,
             std::string("NATJOIN_PROTECTED_SYMLINKS=") + k.rule};
    const Outcome run = Run({in, link}, c);
    if (k.followed) {
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(ReadFile(secret), want);
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err,
                "natjoin: " + link + ": " + std::strerror(EACCES) + "\n");
      EXPECT_EQ(ReadFile(secret), "titok\n");
    }
    EXPECT_EQ(Mode(secret), 0600);
    EXPECT_EQ(LinkTarget(link), secret);
    EXPECT_EQ(Names("shared"), (std::set<std::string>{"link"}));
    EXPECT_EQ(Names(),
              (std::set<std::string>{"in.txt", "shared", "titok.txt"}));
  }
}

TEST_F(DriverTest, AReplacedOutputIsSyncedANewOneIsNot) {
#ifdef NATJOIN_ASAN
  GTEST_SKIP() << "a preloaded library does not work beside "
                << SanitizerName() << "'s runtime";
#endif
  const std::string in = Write("in.txt", ReadFile(Data("three.in")));
  const std::string trace = Path("trace");
  const struct {
    const char* name;
    bool exists, link;
    std::string calls;
  } cases[] = {
      {"new file", false, false, "rename\n"},
      {"existing file", true, false, "fsync file\nrename\nfsync directory\n"},
      {"link to an existing file", true, true,
       "fsync file\nrename\nfsync directory\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ::unlink(Path("out.txt").c_str());
    ::unlink(Path("t.txt").c_str());
    ::unlink(trace.c_str());
    if (k.exists) WriteMode(k.link ? "t.txt" : "out.txt", "regi\n", 0604);
    if (k.link) Link("t.txt", "out.txt");
    Child c;
    c.env = {"LD_PRELOAD=" NATJOIN_FAULT_LIB, "NATJOIN_FAULT_TRACE=" + trace};
    const Outcome run = Run({in, Path("out.txt")}, c);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(ReadFile(Path("out.txt")), ReadFile(Data("three.out")));
    EXPECT_EQ(ReadFile(trace), k.calls);
  }
}

TEST_F(DriverTest, PlantedTemporaryNamesAreSkipped) {
  const std::string in = Write("in.txt", ReadFile(Data("three.in")));
  const std::string victim = WriteMode("aldozat.txt", "aldozat\n", 0644);
  const std::vector<std::string> planted = {
      ".natjoin.XXXXXX", ".natjoin.tmp", ".natjoin.000000", "out.txt.tmp",
      ".out.txt.tmp",    "out.txt~",     "out.txt.new",     ".#out.txt"};
  for (const std::string& name : planted) Link(victim, name);
  const std::set<std::string> before = Names();

  Outcome run = Natjoin({in, Path("out.txt")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadFile(Path("out.txt")), ReadFile(Data("three.out")));
  EXPECT_EQ(ReadFile(victim), "aldozat\n");
  for (const std::string& name : planted) {
    EXPECT_EQ(LinkTarget(Path(name)), victim) << name;
  }
  std::set<std::string> after = Names();
  after.erase("out.txt");
  EXPECT_EQ(after, before);
}

TEST_F(DriverTest, SameFileForInputAndOutput) {
  const struct {
    std::string text, want;
    int status;
  } cases[] = {
      {ReadFile(Data("three.in")), ReadFile(Data("three.out")), 0},
      {ReadFile(Data("cross.in")), ReadFile(Data("cross.out")), 0},
      {"c\nR(a int)\n1,2\n", "c\nR(a int)\n1,2\n", 1},
  };
  for (const auto& k : cases) {
    const std::string data = WriteMode("data.txt", k.text, 0640);
    Outcome run = Natjoin({data, data});
    EXPECT_EQ(run.status, k.status);
    EXPECT_EQ(ReadFile(data), k.want);
    EXPECT_EQ(Mode(data), 0640);
    EXPECT_EQ(Names(), std::set<std::string>{"data.txt"});
  }
}

TEST_F(DriverTest, DashReadsStandardInputAndWritesStandardOutput) {
  const std::string text = ReadFile(Data("three.in"));
  const std::string want = ReadFile(Data("three.out"));
  const std::string in = Write("in.txt", text);
  const struct {
    const char* name;
    std::string input, output;
    Child::In stdin_kind;
  } cases[] = {
      {"pipe to file", "-", "out.txt", Child::kText},
      {"regular file to file", "-", "out.txt", Child::kFile},
      {"file to standard output", "in.txt", "-", Child::kEmpty},
      {"pipe to standard output", "-", "-", Child::kText},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ::unlink(Path("out.txt").c_str());
    Child c;
    c.in = k.stdin_kind;
    c.input = k.stdin_kind == Child::kFile ? in : text;
    Outcome run = Run({k.input, k.output}, c);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    if (k.output == "-") {
      EXPECT_EQ(run.out, want);
      EXPECT_FALSE(Exists(Path("out.txt")));
    } else {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(ReadFile(Path("out.txt")), want);
    }
    EXPECT_FALSE(Exists(Path("-")));
  }
}

TEST_F(DriverTest, LargeInputThroughPipe) {
  const Generated g = OneColumn(60000, 60);
  ASSERT_GT(g.in.size(), 3 * kBlock);
  Child c;
  c.in = Child::kText;
  c.input = g.in;
  Outcome run = Run({"-", "-"}, c);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(SameText(run.out, g.out));
}

TEST_F(DriverTest, StandardInputErrorsNameDash) {
  Dir("dir");
  const struct {
    Child::In kind;
    std::string input, error;
  } cases[] = {
      {Child::kText, "c\nR(a int, b int)\n1,2\n3\n",
       "-:4: 1 ertek van 2 mezo helyett\n3\n ^"},
      {Child::kText, "c\n\nR(a int)\n1\n\nS b int\n",
       "-:6: nincs \"(\" a fejlecben\nS b int\n       ^"},
      {Child::kFile, Path("dir"), std::string("-: ") + std::strerror(EISDIR)},
      {Child::kClosed, "", std::string("-: ") + std::strerror(EBADF)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    const std::string out = Write("out.txt", "regi tartalom\n");
    Child c;
    c.in = k.kind;
    c.input = k.input;
    Outcome run = Run({"-", out}, c);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "natjoin: " + k.error + "\n");
    EXPECT_EQ(ReadFile(out), "regi tartalom\n");
  }
}

TEST_F(DriverTest, StandardOutputErrors) {
  const std::string in = Write("in.txt", ReadFile(Data("three.in")));
  const struct {
    const char* name;
    const char* stdout_file;
    bool broken, ignore_sigpipe;
    int status, signal;
    std::string err;
  } cases[] = {
      {"full device", "/dev/full", false, false, 1, 0,
       std::string("natjoin: -: ") + std::strerror(ENOSPC) + "\n"},
      {"no reader, SIGPIPE ignored", nullptr, true, true, 1, 0,
       std::string("natjoin: -: ") + std::strerror(EPIPE) + "\n"},
      {"no reader", nullptr, true, false, -1, SIGPIPE, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Child c;
    if (k.stdout_file != nullptr) {
      c.stdout_fd = ::open(k.stdout_file, O_WRONLY | O_CLOEXEC);
      ASSERT_GE(c.stdout_fd, 0);
    }
    c.stdout_broken = k.broken;
    c.ignore_sigpipe = k.ignore_sigpipe;
    Outcome run = Run({in, "-"}, c);
    if (c.stdout_fd >= 0) ::close(c.stdout_fd);
    EXPECT_EQ(run.status, k.status);
    EXPECT_EQ(run.signal, k.signal);
    EXPECT_EQ(run.err, k.err);
  }
}

TEST_F(DriverTest, NonRegularOutputIsWrittenInPlace) {
  const std::string in = Write("in.txt", ReadFile(Data("three.in")));
  const std::string want = ReadFile(Data("three.out"));

  // A FIFO stays one, and its reader gets the output.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
  Link("fifo", "fifo_link");
  for (const char* name : {"fifo", "fifo_link"}) {
    SCOPED_TRACE(name);
    int reader = ::open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Outcome run = Natjoin({in, Path(name)});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    std::string got(want.size() + 1, '\0');
    ssize_t n = ::read(reader, &got[0], got.size());
    ::close(reader);
    EXPECT_EQ(got.substr(0, n < 0 ? 0 : static_cast<std::size_t>(n)), want);
    struct stat st;
    EXPECT_EQ(::stat(Path("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(LinkTarget(Path("fifo_link")), "fifo");
  }

  EXPECT_EQ(Names(), (std::set<std::string>{"fifo", "fifo_link", "in.txt"}));
}

TEST_F(DriverTest, DevStdoutWritesToTheOpenFile) {
  const std::string in = Write("in.txt", ReadFile(Data("three.in")));
  const std::string want = ReadFile(Data("three.out"));

  Outcome piped = Natjoin({in, "/dev/stdout"});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, want);

  // These names lead through /proc to the open file, which gets the output
  // in place, even when its name is gone or names another file.
  const struct {
    const char* output;
    bool remove, plant;
  } cases[] = {
      {"/dev/stdout", false, false},     {"/dev/fd/1", false, false},
      {"/proc/self/fd/1", false, false}, {"/dev/stdout", true, false},
      {"/dev/stdout", true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.output) + (k.remove ? " removed" : "") +
                 (k.plant ? " planted" : ""));
    const std::string path = Write("stdout.txt", "regi tartalom\n");
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (k.remove) {
      EXPECT_EQ(::unlink(path.c_str()), 0);
    }
    // What readlink gives for the removed file.
    const std::string planted = path + " (deleted)";
    if (k.plant) Write("stdout.txt (deleted)", "ultetett\n");
    Child c;
    c.stdout_fd = fd;
    Outcome run = Run({in, k.output}, c);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    std::string got(want.size() + 100, '\0');
    ssize_t n = ::pread(fd, &got[0], got.size(), 0);
    ::close(fd);
    EXPECT_EQ(got.substr(0, n < 0 ? 0 : static_cast<std::size_t>(n)), want);
    if (k.plant) {
      EXPECT_EQ(ReadFile(planted), "ultetett\n");
    }
    ::unlink(path.c_str());
    ::unlink(planted.c_str());
    EXPECT_EQ(Names(), std::set<std::string>{"in.txt"});
  }
}

TEST_F(DriverTest, OutputInPlaceOverItsOwnInput) {
  // The output is written where the input lies, truncated first
  // (/dev/stdout) or not ("-"), and runs past the first write block before
  // the join reads the rows again; the headers grow by a space, so the rows
  // move. The input must be read whole first, not refer to the file.
  std::string rows;
  for (int i = 0; i < 60000; ++i) {
    rows += std::to_string(i) + "," + std::to_string(i) + "\n";
  }
  std::string joined;
  for (int i = 0; i < 60000; ++i) {
    joined += std::to_string(i) + "," + std::to_string(i) + "," +
              std::to_string(i) + "\n";
  }
  const std::string text =
      "c\nR(a int,k int)\n" + rows + "\nS(k int,b int)\n" + rows;
  const std::string want = "c\n\nR(a int, k int)\n" + rows +
                           "\nS(k int, b int)\n" + rows +
                           "\nresult(a int, k int, b int)\n" + joined + "\n";
  ASSERT_GT(text.size(), kBlock);
  for (const char* output : {"-", "/dev/stdout"}) {
    SCOPED_TRACE(output);
    const std::string in = Write("in.txt", text);
    const int fd = ::open(in.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Child c;
    c.stdout_fd = fd;
    Outcome run = Run({in, output}, c);
    ::close(fd);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(SameText(ReadFile(in), want));
  }
}

TEST_F(DriverTest, ReadOnlyOutputIsKept) {
  const std::string in = WriteMode("in.txt", ReadFile(Data("one.in")), 0644);
  const std::string out = WriteMode("out.txt", "regi tartalom\n", 0444);
  Child c;
  std::string bin_dir;
  if (::geteuid() == 0) {
    // Root may replace anything, so run as "nobody" then, from a copy of
    // the program that "nobody" can reach wherever the build is.
    bin_dir = NewTempDir("natjoin_bin");
    ASSERT_NE(bin_dir, "") << TempRoot();
    c.bin = bin_dir + "/natjoin";
    const std::string copy = "cp '" NATJOIN_BIN "' '" + c.bin + "'";
    ASSERT_EQ(std::system(copy.c_str()), 0);
    ASSERT_EQ(::chmod(bin_dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(c.bin.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    c.as_nobody = true;
  }
  Outcome run = Run({in, out}, c);
  if (!bin_dir.empty()) {
    EXPECT_EQ(std::system(("rm -rf '" + bin_dir + "'").c_str()), 0);
  }
  if (run.status == 127 || run.status == 126) {
    // 126: the child could not be set up as "nobody"; 127: exec failed. One
    // line, with the first of standard error when there is one.
    const std::string first = run.err.substr(0, run.err.find('\n'));
    GTEST_SKIP() << "\"nobody\" cannot run a copy of natjoin in "
                 << TempRoot() << ": exit status " << run.status
                 << (run.status == 126 ? " (set-up as \"nobody\" failed)"
                                       : " (exec failed)")
                 << (first.empty() ? "" : ", standard error: " + first);
  }
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "natjoin: " + out + ": " + std::strerror(EACCES) + "\n");
  EXPECT_EQ(ReadFile(out), "regi tartalom\n");
  EXPECT_EQ(Mode(out), 0444);
  EXPECT_EQ(Names(), (std::set<std::string>{"in.txt", "out.txt"}));
}

TEST_F(DriverTest, RootReplacesReadOnlyOutput) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may replace it";
  const std::string in = Write("in.txt", ReadFile(Data("one.in")));
  const std::string out = WriteMode("out.txt", "regi tartalom\n", 0444);
  Outcome run = Natjoin({in, out});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadFile(out), ReadFile(Data("one.out")));
  EXPECT_EQ(Mode(out), 0444);
}

TEST_F(DriverTest, ReplacedOutputKeepsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give files away";
  const std::string in = Write("in.txt", ReadFile(Data("one.in")));
  const std::string out = Write("out.txt", "regi tartalom\n");
  ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Natjoin({in, out}).status, 0);
  EXPECT_EQ(ReadFile(out), ReadFile(Data("one.out")));
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

TEST_F(DriverTest, DemoRuns) {
  Outcome run =
      Natjoin({std::string(NATJOIN_EXAMPLES) + "/demo.txt", Path("out.txt")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  std::string out = ReadFile(Path("out.txt"));
  EXPECT_NE(
      out.find("result(hkod int, kredit int, nev char(20), tkod char(6))\n"
               "1,5,Kiss Anna,MAT101\n"),
      std::string::npos);
}

TEST_F(DriverTest, EachFailingCallKeepsTheOldOutput) {
#ifdef NATJOIN_ASAN
  GTEST_SKIP() << "a preloaded library does not work beside "
                << SanitizerName() << "'s runtime";
#endif
  // Each function's calls fail in turn, the first, the second, ... until a
  // run no longer makes the call. `least`: the calls every scenario makes
  // on an input file, which is mapped (mmap), not read; `least_in`: on
  // standard input, which is read. Only a relation of 64 KiB or more is
  // copied file to file (sendfile), and only to an output written through
  // the page cache: where the file system takes O_DIRECT, with pread.
  const struct {
    const char* call;
    int err, least, least_in;
  } faults[] = {
      {"open", EIO, 2, 1},     {"read", EIO, 0, 2},   {"write", EIO, 1, 1},
      {"write", ENOSPC, 1, 1}, {"close", EIO, 2, 1},  {"rename", EIO, 1, 1},
      {"fchmod", EIO, 0, 0},   {"fchown", EIO, 0, 0}, {"fstat", EIO, 1, 1},
      {"mmap", EIO, 1, 1},     {"fsync", EIO, 0, 0},  {"sendfile", EIO, 0, 0},
  };
  constexpr int kCap = 200;
  const std::string three_in = ReadFile(Data("three.in"));
  const std::string three_out = ReadFile(Data("three.out"));
  // The cross product of two relations of 140 rows: its result goes out in
  // whole write blocks and a last partial one.
  std::string rel, result;
  for (int i = 100; i < 240; ++i) {
    rel += std::string(57, '0') + std::to_string(i) + "\n";
  }
  for (std::size_t a = 0; a < rel.size(); a += 61) {
    for (std::size_t b = 0; b < rel.size(); b += 61) {
      result += rel.substr(a, 60) + "," + rel.substr(b, 61);
    }
  }
  const std::string cross_in = "c\nR(a int)\n" + rel + "\nS(b int)\n" + rel;
  const std::string cross_out = "c\n\nR(a int)\n" + rel + "\nS(b int)\n" + rel +
                                "\nresult(a int, b int)\n" + result + "\n";
  ASSERT_GT(cross_out.size(), 2 * kBlock);
  const Generated large = OneColumn(70000, 60);
  ASSERT_GT(large.in.size(), std::size_t{4} << 20);
  // Over 4 MiB on standard input, read into a block of its own (mmap); its
  // lines end in CR LF, so its rows are copied into another one.
  std::string large_crlf;
  for (char ch : large.in) {
    if (ch == '\n') large_crlf += '\r';
    large_crlf += ch;
  }
  // kOthers: an existing file of another user, which root gives back to its
  // owner (fchown).
  enum Old { kNew, kExisting, kLink, kOthers };
  struct Scenario {
    const char* name;
    const std::string& in;
    const std::string& want;
    Old old;
    bool std_in = false;  // in.txt comes on standard input
  };
  const Scenario scenarios[] = {
      {"one block, new file", three_in, three_out, kNew},
      {"one block, existing file", three_in, three_out, kExisting},
      {"one block, link", three_in, three_out, kLink},
      {"three blocks, new file", cross_in, cross_out, kNew},
      {"three blocks, existing file", cross_in, cross_out, kExisting},
      {"three blocks, link", cross_in, cross_out, kLink},
      {"large input, another user's file", large.in, large.out, kOthers},
      {"large CR LF input on standard input, existing file", large_crlf,
       large.out, kExisting, true},
  };
  const std::string old_text = "regi tartalom\n";
  const std::string in = Path("in.txt"), out = Path("out.txt");
  const std::string log = Path("injected");

  // The content of `path`, or "" when it cannot be read. Unlike ReadFile it
  // reads into one buffer kept from run to run: megabytes of new memory are
  // slow to touch on some machines.
  std::string text;
  auto contents = [&text](const std::string& path) -> const std::string& {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    text.resize(f ? static_cast<std::size_t>(f.tellg()) : 0);
    f.seekg(0).read(&text[0], static_cast<std::streamsize>(text.size()));
    return text;
  };
  // True when in.txt is still the file written for `s`, unchanged.
  const Scenario* written = nullptr;
  struct stat in_st = {};
  auto fresh = [&](const Scenario& s) {
    struct stat st;
    return written == &s && ::lstat(in.c_str(), &st) == 0 &&
           st.st_ino == in_st.st_ino && st.st_mode == in_st.st_mode &&
           st.st_uid == in_st.st_uid && contents(in) == s.in;
  };
  // Sets up the input and the old output; returns the names then present.
  // The input is written anew only for another scenario, or should a run
  // have changed it.
  auto prepare = [&](const Scenario& s) {
    const bool keep_in = fresh(s);
    for (const std::string& name : Names()) {
      if (!keep_in || name != "in.txt") ::unlink(Path(name).c_str());
    }
    if (!keep_in) {
      Write("in.txt", s.in);
      written = &s;
      EXPECT_EQ(::lstat(in.c_str(), &in_st), 0);
    }
    if (s.old == kExisting || s.old == kOthers) {
      WriteMode("out.txt", old_text, 0604);
    }
    if (s.old == kOthers) {
      EXPECT_EQ(::chown(out.c_str(), 65534, 65534), 0);
    }
    if (s.old == kLink) {
      WriteMode("t.txt", old_text, 0604);
      Link("t.txt", "out.txt");
    }
    return Names();
  };
  // A run with the n-th call of `call` failing with `err`.
  auto faulty = [&](const char* call, int n, int err) {
    Child c;
    c.env = {"LD_PRELOAD=" NATJOIN_FAULT_LIB,
             "NATJOIN_FAULT=" + std::string(call) + ":" + std::to_string(n) +
                 ":" + std::to_string(err),
             "NATJOIN_FAULT_LOG=" + log};
    return c;
  };
  // Checks that `run` either wrote the whole output or failed, reporting
  // it, and changed nothing. A failure `after_rename` (the sync of the
  // directory) is reported with the new output in place.
  auto expect_all_or_nothing = [&](const Scenario& s, const Outcome& run,
                                   std::set<std::string> names,
                                   bool after_rename) {
    const std::string file = s.old == kLink ? Path("t.txt") : out;
    if (s.old == kLink) {
      EXPECT_EQ(LinkTarget(out), "t.txt");
    }
    if (after_rename) {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "natjoin: " + out + ": " + std::strerror(EIO) + "\n");
      EXPECT_TRUE(SameText(contents(file), s.want));
      EXPECT_EQ(Mode(file), 0604);
    } else if (run.status == 0) {
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(SameText(contents(file), s.want));
      EXPECT_EQ(Mode(file), s.old == kNew ? 0644 : 0604);
      names.insert("out.txt");
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_TRUE(run.err.rfind("natjoin: ", 0) == 0 && run.err.back() == '\n')
          << run.err;
      if (s.old == kNew) {
        EXPECT_FALSE(Exists(file));
      } else {
        EXPECT_EQ(contents(file), old_text);
        EXPECT_EQ(Mode(file), 0604);
      }
    }
    EXPECT_EQ(Names(), names);
  };

  for (const auto& f : faults) {
    for (const Scenario& s : scenarios) {
      if (s.old == kOthers && ::geteuid() != 0) continue;  // root only
      int n = 1;
      for (; n <= kCap; ++n) {
        SCOPED_TRACE(std::string(f.call) + " call " + std::to_string(n) +
                     " failing with " + std::strerror(f.err) + ", " + s.name);
        const std::set<std::string> names = prepare(s);
        Child c = faulty(f.call, n, f.err);
        if (s.std_in) {
          c.in = Child::kFile;
          c.input = in;
        }
        const Outcome run = Run({s.std_in ? "-" : in, out}, c);
        const bool injected = Exists(log);
        ::unlink(log.c_str());
        // An existing output is synced twice: the new file before the
        // rename, its directory after.
        const bool after_rename = std::strcmp(f.call, "fsync") == 0 && n == 2;
        expect_all_or_nothing(s, run, names, after_rename && injected);
        if (!injected) {
          EXPECT_EQ(run.status, 0);
          break;
        }
      }
      SCOPED_TRACE(std::string(f.call) + ", " + s.name);
      EXPECT_LE(n, kCap) << "the calls do not end";
      EXPECT_GE(n - 1, s.std_in ? f.least_in : f.least)
          << "too few calls failed";
    }
  }
}

}  // namespace
