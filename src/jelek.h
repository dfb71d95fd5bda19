// Signals. A run that a signal ends leaves no temporary output file
// behind, nor a status line on the terminal, and a mapped input that another
// process cuts short ends the run with a message instead of a crash. What the
// handlers read is private to jelek.cpp and changed only through the calls
// below.

#ifndef NATJOIN_JELEK_H_
#define NATJOIN_JELEK_H_

#include <signal.h>

#include <cstddef>

// Installs the handlers for the signals whose default action ends the
// process; again is harmless. A signal the caller ignores stays ignored.
void jeleket_elkap();

// Names the temporary output file the handlers remove, or nullptr for
// none; with the signals held back (see jelek_tartva). The name must stay
// valid until it is replaced.
void ideiglenes_bejegyez(const char* nev);

// Names the mapped input [kezd, kezd + hossz), or none when kezd is
// nullptr: a SIGBUS there means the file was cut short while mapped.
void terkep_bejegyez(const char* kezd, std::size_t hossz);

// Tells the handlers whether a status line is on standard error, a
// terminal: a signal that ends the run erases it first.
void allapot_kint(bool kint);

// What to print when the mapped input is cut short, a whole line; it must
// stay valid while an input is mapped.
void terkep_uzenet_bejegyez(const char* uzenet);

// Holds back the signals the handlers take for its lifetime, so that they
// never see a file created but not yet named, or already renamed.
class jelek_tartva {
 public:
  jelek_tartva();
  jelek_tartva(const jelek_tartva&) = delete;
  jelek_tartva& operator=(const jelek_tartva&) = delete;
  ~jelek_tartva();

 private:
  sigset_t old_;
};

#endif  // NATJOIN_JELEK_H_
