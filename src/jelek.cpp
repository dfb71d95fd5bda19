#include "jelek.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// The temporary output file while it exists, for the signal handler.
const char* volatile ideiglenes_nev = nullptr;

// The mapped input while it is mapped, and what to say when it is cut short
// under the mapping ("natjoin: INPUT_FILE: ...\n"), for the SIGBUS handler.
const char* volatile terkep_kezd = nullptr;
volatile std::size_t terkep_hossz = 0;
const char* volatile terkep_uzenet = nullptr;
// A status line is on standard error: set by the status line's thread,
// read by a handler on any thread (a lock-free atomic is safe in both).
std::atomic<int> allapot_sor_kint{0};
// Set by the first thread that meets the cut-short input: several threads
// read it at once, and the message is said once.
std::atomic_flag terkep_hiba = ATOMIC_FLAG_INIT;

// Signals whose default action ends the process. Each first removes the
// temporary output file, so an interrupted run leaves nothing behind.
// SIGBUS is among them: a mapped input that another process cuts short
// raises it where the missing part is read (see buszhiba).
constexpr int kJelek[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,
                          SIGXCPU, SIGXFSZ, SIGBUS};

static_assert(std::atomic<int>::is_always_lock_free,
              "the handlers read the flag");

// Erases the status line, if one is shown.
void allapotot_torol() {
  if (allapot_sor_kint.load(std::memory_order_relaxed) == 0) return;
  static const char kTorol[] = "\r\x1b[K";
  ssize_t w = ::write(2, kTorol, sizeof kTorol - 1);
  (void)w;  // the line is only a courtesy
}

// Removes the temporary output file and the status line, then lets `sig`
// end the process as its default action does.
void jelre_takarit(int sig) {
  const char* nev = ideiglenes_nev;
  if (nev != nullptr) ::unlink(nev);
  allapotot_torol();
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered, with its default action, once this returns
}

// SIGBUS: when the fault lies in the mapped input, the file was cut short
// while it was read. The run cannot go on; it ends as on any other error
// with the input, with a message and status 1, leaving no temporary file.
// Any other SIGBUS is left to its default action.
void buszhiba(int sig, siginfo_t* info, void*) {
  const char* kezd = terkep_kezd;
  const char* hol = static_cast<const char*>(info->si_addr);
  const char* uzenet = terkep_uzenet;
  if (kezd == nullptr || uzenet == nullptr || hol < kezd ||
      static_cast<std::size_t>(hol - kezd) >= terkep_hossz) {
    jelre_takarit(sig);
    return;
  }
  if (terkep_hiba.test_and_set()) {
    for (;;) ::pause();  // until the first one's _exit ends the process
  }
  const char* nev = ideiglenes_nev;
  if (nev != nullptr) ::unlink(nev);
  allapotot_torol();
  for (std::size_t n = std::strlen(uzenet); n > 0;) {
    const ssize_t w = ::write(2, uzenet, n);
    if (w <= 0) break;
    uzenet += w;
    n -= static_cast<std::size_t>(w);
  }
  ::_exit(1);
}

}  // namespace

// Installs jelre_takarit (buszhiba for SIGBUS) for the signals of kJelek.
// An ignored one stays ignored, as the caller asked; SIGBUS from a fault
// cannot be ignored, so its handler is always installed.
void jeleket_elkap() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  for (int sig : kJelek) sigaddset(&sa.sa_mask, sig);
  for (int sig : kJelek) {
    if (sig == SIGBUS) {
      sa.sa_flags = SA_SIGINFO;
      sa.sa_sigaction = buszhiba;
    } else {
      sa.sa_flags = 0;
      sa.sa_handler = jelre_takarit;
    }
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 &&
        (old.sa_handler != SIG_IGN || sig == SIGBUS)) {
      ::sigaction(sig, &sa, nullptr);
    }
  }
}

void ideiglenes_bejegyez(const char* nev) { ideiglenes_nev = nev; }

void terkep_bejegyez(const char* kezd, std::size_t hossz) {
  terkep_kezd = nullptr;
  terkep_hossz = hossz;
  terkep_kezd = kezd;
}

void allapot_kint(bool kint) {
  allapot_sor_kint.store(kint ? 1 : 0, std::memory_order_relaxed);
}

void terkep_uzenet_bejegyez(const char* uzenet) { terkep_uzenet = uzenet; }

jelek_tartva::jelek_tartva() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kJelek) sigaddset(&set, sig);
  ::sigprocmask(SIG_BLOCK, &set, &old_);
}

jelek_tartva::~jelek_tartva() {
  int err = errno;
  ::sigprocmask(SIG_SETMASK, &old_, nullptr);
  errno = err;
}
