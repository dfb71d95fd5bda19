// Runs the natjoin binary as a child process, as a test sets it up:
// standard input, output and error, limits, signals, user and environment.
// Shared by the tests that run the program.

#ifndef NATJOIN_TESTS_FUTTATO_H_
#define NATJOIN_TESTS_FUTTATO_H_

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// The result of one run; `status` is -1 when a signal ended it.
struct Outcome {
  int status = -1;
  int signal = 0;
  std::string out, err;
  long max_rss_kib = 0;  // the peak resident set
};

// How one run is started; the defaults give a plain run whose standard
// input is empty and whose standard output and error are captured.
struct Child {
  enum In { kEmpty, kText, kFile, kClosed, kFed };
  In in = kEmpty;
  std::string input;           // kText: fed through a pipe; kFile: a path
  // kFed: fed through a pipe a piece at a time as `feed` makes them; it
  // appends the next piece to its argument, and returns false at the end.
  std::function<bool(std::string*)> feed;
  // When set, standard output goes to it as it comes, not to Outcome::out.
  std::function<void(const char*, std::size_t)> take_out;
  int stdout_fd = -1;          // standard output goes there, if >= 0
  int stderr_fd = -1;          // standard error goes there, if >= 0
  // kText: the first `pause_at` bytes are fed, then nothing for `pause`.
  std::size_t pause_at = 0;
  std::chrono::milliseconds pause{0};
  bool stdout_broken = false;  // a pipe nobody reads
  mode_t umask = 022;
  rlim_t fsize = RLIM_INFINITY;  // RLIMIT_FSIZE
  rlim_t as = RLIM_INFINITY;     // RLIMIT_AS
  rlim_t data = RLIM_INFINITY;   // RLIMIT_DATA
  rlim_t nofile = 0;             // RLIMIT_NOFILE when not 0
  bool ignore_sigxfsz = false;
  bool ignore_sigpipe = false;
  bool as_nobody = false;         // when root, run as the user "nobody"
  std::string bin = NATJOIN_BIN;  // the program to run
  std::vector<std::string> env;   // NAME=VALUE, set or added for the run
  // Called with the child's pid once it is started, on the caller's thread.
  std::function<void(pid_t)> started;
};

// Sets up the new process of Run and executes natjoin; uses only calls that
// are safe after fork.
[[noreturn]] inline void ExecChild(const Child& c, const char* dir, char** argv,
                            char** envp, int in_fd, int out_fd, int err_fd) {
  if (c.in == Child::kClosed) {
    ::close(0);
  } else if (in_fd < 0 || ::dup2(in_fd, 0) < 0) {
    ::_exit(126);
  }
  if (::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(126);
  if (::chdir(dir) != 0) ::_exit(126);
  ::umask(c.umask);
  const struct rlimit fsize = {c.fsize, c.fsize}, as = {c.as, c.as},
                      data = {c.data, c.data};
  const struct rlimit core = {0, 0};
  if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0 ||
      ::setrlimit(RLIMIT_AS, &as) != 0 ||
      ::setrlimit(RLIMIT_DATA, &data) != 0 ||
      ::setrlimit(RLIMIT_CORE, &core) != 0) {
    ::_exit(126);
  }
  const struct rlimit nofile = {c.nofile, c.nofile};
  if (c.nofile != 0 && ::setrlimit(RLIMIT_NOFILE, &nofile) != 0) ::_exit(126);
  ::signal(SIGXFSZ, c.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
  ::signal(SIGPIPE, c.ignore_sigpipe ? SIG_IGN : SIG_DFL);
  if (c.as_nobody && ::geteuid() == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
        ::setuid(65534) != 0) {
      ::_exit(126);
    }
  }
  ::execve(c.bin.c_str(), argv, envp);
  ::_exit(127);
}

// Writes `input` (or what c.feed makes) to `in`, with c's pause, and reads
// `out` and `err` into *run (or c.take_out) until all three are done, so
// that no pipe can fill up and stall the child.
inline void Pump(int in, const Child& c, int out, int err, Outcome* run) {
  std::string piece;  // kFed: the piece being written
  const std::string& input = c.in == Child::kFed ? piece : c.input;
  bool more = c.in == Child::kFed;  // feed has more to make
  std::size_t sent = 0;
  bool paused = c.pause.count() == 0;
  char buf[65536];
  for (;;) {
    if (in >= 0 && sent == input.size() && more) {
      piece.clear();
      sent = 0;
      more = c.feed(&piece);
      continue;
    }
    if (in >= 0 && sent == input.size()) {
      ::close(in);
      in = -1;
    }
    if (in >= 0 && !paused && sent >= c.pause_at) {
      std::this_thread::sleep_for(c.pause);
      paused = true;
    }
    std::vector<pollfd> fds;
    if (in >= 0) fds.push_back({in, POLLOUT, 0});
    if (out >= 0) fds.push_back({out, POLLIN, 0});
    if (err >= 0) fds.push_back({err, POLLIN, 0});
    if (fds.empty()) return;
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      return;
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in) {
        std::size_t n = std::min(input.size() - sent, sizeof buf);
        if (!paused) n = std::min(n, c.pause_at - sent);
        ssize_t w = ::write(in, input.data() + sent, n);
        if (w > 0) sent += static_cast<std::size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
          sent = input.size();
          more = false;
        }
        continue;
      }
      ssize_t r = ::read(p.fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r > 0 && p.fd == out && c.take_out) {
        c.take_out(buf, static_cast<std::size_t>(r));
        continue;
      }
      if (r > 0) {
        (p.fd == out ? run->out : run->err).append(buf, static_cast<size_t>(r));
        continue;
      }
      ::close(p.fd);
      (p.fd == out ? out : err) = -1;
    }
  }
}

// Runs natjoin with `args` in the directory `dir`, set up as `c` says, and
// waits for it. Input fed through a pipe (Child::kText, Child::kFed) needs
// SIGPIPE ignored in the caller, so that a child that stops reading cannot
// end it.
inline Outcome Futtat(const std::string& dir,
                      const std::vector<std::string>& args, const Child& c) {
  std::vector<char*> argv{const_cast<char*>(NATJOIN_BIN)};
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Outcome run;
  int in[2] = {-1, -1}, out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return run;
  }
  if (c.in == Child::kText || c.in == Child::kFed) {
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::fcntl(in[1], F_SETFL, O_NONBLOCK), 0);
  } else if (c.in != Child::kClosed) {
    const char* path = c.in == Child::kFile ? c.input.c_str() : "/dev/null";
    in[0] = ::open(path, O_RDONLY | O_CLOEXEC);
    EXPECT_GE(in[0], 0) << path;
  }
  int out_fd = out[1];
  if (c.stdout_fd >= 0) out_fd = c.stdout_fd;
  int err_fd = err[1];
  if (c.stderr_fd >= 0) err_fd = c.stderr_fd;
  int broken[2] = {-1, -1};
  if (c.stdout_broken) {
    EXPECT_EQ(::pipe2(broken, O_CLOEXEC), 0);
    ::close(broken[0]);
    out_fd = broken[1];
  }

  // The environment: ours, with the entries of c.env in place of any of
  // the same name.
  std::vector<char*> envp;
  for (const std::string& e : c.env) {
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string name(*e, std::strcspn(*e, "=") + 1);
    if (std::none_of(c.env.begin(), c.env.end(), [&](const std::string& x) {
          return x.compare(0, name.size(), name) == 0;
        })) {
      envp.push_back(*e);
    }
  }
  envp.push_back(nullptr);

  // The child's peak resident set counts the pages it shares with this
  // process until it execs; give back what the heap no longer uses, so
  // that a limit on natjoin's peak is not a limit on the tests'.
  ::malloc_trim(0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ExecChild(c, dir.c_str(), argv.data(), envp.data(), in[0], out_fd,
              err_fd);
  }
  for (int fd : {in[0], out[1], err[1], broken[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    for (int fd : {in[1], out[0], err[0]}) {
      if (fd >= 0) ::close(fd);
    }
    return run;
  }
  if (c.started) c.started(pid);
  Pump(in[1], c, out[0], err[0], &run);
  int ws = 0;
  struct rusage ru;
  if (::wait4(pid, &ws, 0, &ru) != pid) {
    ADD_FAILURE() << "wait4: " << std::strerror(errno);
    return run;
  }
  run.max_rss_kib = ru.ru_maxrss;
  if (WIFEXITED(ws)) run.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) run.signal = WTERMSIG(ws);
  return run;
}

#endif  // NATJOIN_TESTS_FUTTATO_H_
