// End-to-end runs of the natjoin binary.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

struct Outcome {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out, err;
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/natjoin_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  // A path inside the test's own directory.
  std::string Path(const std::string& name) { return dir_ + "/" + name; }

  // Writes `text` to the file `name` in the test directory; returns its path.
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(Path(name), std::ios::binary) << text;
    return Path(name);
  }

  // Runs natjoin with `args`, capturing standard output and error.
  Outcome Natjoin(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(NATJOIN_BIN)};
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string out = Path(".stdout"), err = Path(".stderr");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    Outcome run;
    int rc = posix_spawn(&pid, NATJOIN_BIN, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return run;
    int ws = 0;
    EXPECT_EQ(::waitpid(pid, &ws, 0), pid);
    if (WIFEXITED(ws)) run.status = WEXITSTATUS(ws);
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    ::unlink(out.c_str());
    ::unlink(err.c_str());
    return run;
  }

  std::string dir_;
};

TEST_F(DriverTest, FixturesGiveExpectedOutput) {
  for (const char* name : {"example", "three", "one", "cmd_only", "empty",
                           "crlf", "no_final_lf", "cross"}) {
    SCOPED_TRACE(name);
    const std::string data = std::string(NATJOIN_DATA) + "/" + name;
    Outcome run = Natjoin({data + ".in", Path("out.txt")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(Path("out.txt")), ReadFile(data + ".out"));
  }
}

TEST_F(DriverTest, TruncatesExistingOutput) {
  std::string in = Write("in.txt", "c\nR(a int)\n1\n");
  std::string out = Write("out.txt", std::string(10000, 'x'));
  EXPECT_EQ(Natjoin({in, out}).status, 0);
  EXPECT_EQ(ReadFile(out), "c\n\nR(a int)\n1\n\nresult(a int)\n1\n\n");
}

TEST_F(DriverTest, WrongArgumentCount) {
  std::string in = Write("in.txt", "c\nR(a int)\n");
  const std::vector<std::vector<std::string>> cases = {
      {}, {in}, {in, Path("out.txt"), Path("x")}};
  for (const auto& args : cases) {
    Outcome run = Natjoin(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "A parameterezes: INPUT_FILE OUTPUT_FILE.\n");
    EXPECT_EQ(run.err, "");
  }
  EXPECT_FALSE(Exists(Path("out.txt")));
  EXPECT_FALSE(Exists(Path("x")));
}

TEST_F(DriverTest, MissingInput) {
  Outcome run = Natjoin({Path("nincs.txt"), Path("out.txt")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Nincs ilyen INPUT_FILE.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(Exists(Path("out.txt")));
}

TEST_F(DriverTest, MalformedInputStopsBeforeOutput) {
  const struct {
    std::string text, error;
  } cases[] = {
      {"c\n\nR(a int)\n1\n\nS b int\n", "6: nincs \"(\" a fejlecben"},
      {"c\nR(a int, b int)\n1,2\n3\n", "4: 1 ertek van 2 mezo helyett"},
      {"c\nR(a int)\n1\n\nS(\n", "5: nincs mezo a fejlecben"},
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
  const struct {
    std::string out, error;
  } cases[] = {
      {"/dev/full", "No space left on device"},
      {Path("nincs/out.txt"), "No such file or directory"},
      {dir_, "Is a directory"},
  };
  for (const auto& c : cases) {
    Outcome run = Natjoin({in, c.out});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "natjoin: " + c.out + ": " + c.error + "\n");
  }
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

}  // namespace
