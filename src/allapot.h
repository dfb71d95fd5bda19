// The status line of a long run on a terminal.

#ifndef NATJOIN_ALLAPOT_H_
#define NATJOIN_ALLAPOT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

#include "haladas.h"

// The estimate of the time a phase has left, from the rate of its progress
// since the first progress seen in it, once that is two seconds old: the
// work before it (a join's indexes, say) shows no progress and tells
// nothing of the rate.
class becsles {
 public:
  // The seconds left at `most` (seconds on any clock), with `kesz` units of
  // `osszes` done in phase `fazis`, join `hanyadik`; negative while there
  // is no estimate. A new phase or join starts anew.
  double hatra(double most, int fazis, std::uint32_t hanyadik,
               std::uint64_t kesz, std::uint64_t osszes);

 private:
  int fazis_ = -1;
  std::uint32_t hanyadik_ = 0;
  bool mert_ = false;  // progress was seen in the phase
  double mert_kor_ = 0;
  std::uint64_t mert_kesz_ = 0;
};

// One line on standard error that shows a run's progress from its second
// second on: the phase, how much of it is done where that is known, the
// rows written, the time so far and, once the phase has made progress for
// two seconds, an estimate of the time it has left at the rate since,
// redrawn in place four times a second and erased when the object goes,
// or when a signal ends the run (see allapot_kint). Only when
// standard error is a terminal and TERM names one that is not "dumb";
// otherwise nothing at all is written. While it lives, what the program
// writes to std::cerr erases the line first, and the line comes back once
// a whole line of text was written.
class allapot_sor {
 public:
  // Shows `h`, which must outlive the object.
  explicit allapot_sor(const haladas& h);
  ~allapot_sor();
  allapot_sor(const allapot_sor&) = delete;
  allapot_sor& operator=(const allapot_sor&) = delete;

  // True when the line is shown on this run.
  bool aktiv() const { return szal_.joinable(); }

  // The line for the progress `h`, `eltelt` seconds into the run, with an
  // estimate of `hatra` seconds left in the phase (none when negative),
  // cut to `szeles` bytes.
  static std::string szoveg(const haladas& h, double eltelt, double hatra,
                            std::size_t szeles);

 private:
  class puffer;

  void fut();
  // Writes [p, p + n) to standard error, the line erased first. Requires m_.
  void kiir(const char* p, std::size_t n);

  const haladas& h_;
  std::mutex m_;
  std::condition_variable cv_;
  bool vege_ = false;
  bool kint_ = false;       // the line is on the screen
  bool sor_elejen_ = true;  // the program's text ended with a line feed
  std::unique_ptr<puffer> puffer_;
  std::streambuf* regi_ = nullptr;  // std::cerr's own buffer
  std::thread szal_;
};

#endif  // NATJOIN_ALLAPOT_H_
