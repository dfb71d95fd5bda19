// The status line of a long run on a terminal.

#ifndef NATJOIN_ALLAPOT_H_
#define NATJOIN_ALLAPOT_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

#include "haladas.h"

// One line on standard error that shows a run's progress from its second
// second on: the phase, how much of it is done where that is known, the
// rows written, the time so far and an estimate of the time left, redrawn
// in place four times a second and erased when the object goes. Only when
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

  // The line for the progress `h`, `eltelt` seconds into the run and
  // `fazisban` seconds into its phase, cut to `szeles` bytes.
  static std::string szoveg(const haladas& h, double eltelt, double fazisban,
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
