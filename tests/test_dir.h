// Helpers for the tests that run the natjoin binary: a directory of its own
// for each test, and whole-file reads.

#ifndef NATJOIN_TESTS_TEST_DIR_H_
#define NATJOIN_TESTS_TEST_DIR_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// The whole content of `path`, or "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

// True when `path` exists; a dangling symbolic link counts.
inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A fixture that gives each test a new, empty directory under /tmp and
// removes it with everything in it afterwards.
class TempDirTest : public ::testing::Test {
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

  std::string dir_;
};

#endif  // NATJOIN_TESTS_TEST_DIR_H_
