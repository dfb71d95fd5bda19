// Helpers for the tests that run the natjoin binary: a directory of its own
// for each test, and whole-file reads.

#ifndef NATJOIN_TESTS_TEST_DIR_H_
#define NATJOIN_TESTS_TEST_DIR_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>

// The whole content of `path`, or "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  // Sized once: the tests read outputs of tens of megabytes.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    text.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

// True when `path` exists; a dangling symbolic link counts.
inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Where temporary files go: $TMPDIR when set, else /tmp.
inline std::string TempRoot() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

// Makes a new, empty directory under TempRoot() whose name begins with
// `prefix`; returns its path, or "" when it cannot.
inline std::string NewTempDir(const std::string& prefix) {
  std::string tmpl = TempRoot() + "/" + prefix + ".XXXXXX";
  return ::mkdtemp(&tmpl[0]) != nullptr ? tmpl : "";
}

// A fixture that gives each test a new, empty directory under TempRoot()
// and removes it with everything in it afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = NewTempDir("natjoin_test");
    ASSERT_NE(dir_, "") << TempRoot();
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

  std::string dir_;
};

// A TempDirTest that runs children fed through pipes: SIGPIPE is ignored
// while it runs, so that a child that stops reading its input cannot end
// the test.
class PipedTempDirTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    old_sigpipe_ = ::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    ::signal(SIGPIPE, old_sigpipe_);
    TempDirTest::TearDown();
  }

 private:
  void (*old_sigpipe_)(int) = SIG_DFL;
};

#endif  // NATJOIN_TESTS_TEST_DIR_H_
