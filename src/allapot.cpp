/*
 * Keeps one progress line on standard error while other text goes there too. The constructor swaps
 * std::cerr's buffer for one that passes text to kiir, then starts a thread running fut, which
 * wakes every 250 ms, reads the shared counters, asks becsles for the time left and draws what
 * szoveg builds. Both writers hold m_, which guards whether the line is on the screen and whether
 * the program's text ended a line. The destructor stops the thread before it gives std::cerr its
 * own buffer back.
 */
#include "allapot.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "jelek.h"

namespace {

using ora = std::chrono::steady_clock;

constexpr char kTorol[] = "\r\x1b[K";  // to the line's start, and clear it

// Writes all of [p, p + n) to standard error; a failed write is dropped,
// as the line is only a courtesy.
void hibara(const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(2, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// True when standard error is the controlling terminal of a session in
// which natjoin runs in the background (`natjoin ... &`): the line would
// be drawn over whatever the user does in the foreground.
bool hatterben() {
  // tcgetpgrp gives -1 when descriptor 2 is not the controlling terminal; that counts as not in
  // the background.
  const pid_t elol = ::tcgetpgrp(2);
  return elol >= 0 && elol != ::getpgrp();
}

// A time as "12 s" or, from 100 s on, "3 p 05 s".
std::string ido(double mp) {
  // A negative time counts as 0, and fractions are cut: 125.9 gives "2 p 05 s".
  const std::uint64_t s = mp < 0 ? 0 : static_cast<std::uint64_t>(mp);
  if (s < 100) return std::to_string(s) + " s";
  const std::uint64_t mod = s % 60;
  return std::to_string(s / 60) + " p " + (mod < 10 ? "0" : "") +
         std::to_string(mod) + " s";
}

}  // namespace

// std::cerr's buffer while the line is shown: it hands each piece of text
// to the line's owner, which erases the line before it writes.
class allapot_sor::puffer : public std::streambuf {
 public:
  explicit puffer(allapot_sor* a) : a_(a) {}

 protected:
  // No put area is ever set, so single characters come here one by one and nothing is left waiting
  // for a flush.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return 0;
    const char b = traits_type::to_char_type(c);
    std::lock_guard<std::mutex> l(a_->m_);
    a_->kiir(&b, 1);
    return c;
  }
  std::streamsize xsputn(const char* p, std::streamsize n) override {
    std::lock_guard<std::mutex> l(a_->m_);
    a_->kiir(p, static_cast<std::size_t>(n));
    return n;
  }

 private:
  allapot_sor* a_;
};

allapot_sor::allapot_sor(const haladas& h) : h_(h) {
  const char* term = std::getenv("TERM");
  if (::isatty(2) == 0 || term == nullptr || *term == '\0' ||
      std::strcmp(term, "dumb") == 0) {
    return;
  }
  jeleket_elkap();  // a signal that ends the run erases the line
  puffer_ = std::make_unique<puffer>(this);
  regi_ = std::cerr.rdbuf(puffer_.get());
  szal_ = std::thread([this]() { fut(); });
}

allapot_sor::~allapot_sor() {
  // Without a thread the constructor returned early and std::cerr was never redirected.
  if (!szal_.joinable()) return;
  {
    // Setting vege_ under m_ keeps fut from missing the wake-up between its test of the flag and
    // its sleep.
    std::lock_guard<std::mutex> l(m_);
    vege_ = true;
  }
  cv_.notify_all();
  szal_.join();
  if (kint_) {
    allapot_kint(false);
    hibara(kTorol, sizeof kTorol - 1);
  }
  std::cerr.rdbuf(regi_);
}

void allapot_sor::kiir(const char* p, std::size_t n) {
  if (n == 0) return;
  if (kint_) {
    allapot_kint(false);
    hibara(kTorol, sizeof kTorol - 1);
    kint_ = false;
  }
  hibara(p, n);
  // Text that stops mid-line, such as a prompt, keeps fut from drawing until a later piece ends in
  // a line feed.
  sor_elejen_ = p[n - 1] == '\n';
}

double becsles::hatra(double most, int fazis, std::uint32_t hanyadik,
                      std::uint64_t kesz, std::uint64_t osszes) {
  if (fazis != fazis_ || hanyadik != hanyadik_) {
    fazis_ = fazis;
    hanyadik_ = hanyadik;
    mert_ = false;
  }
  if (!mert_ && kesz > 0) {
    mert_ = true;
    mert_kor_ = most;
    mert_kesz_ = kesz;
  }
  // These tests also protect the unsigned subtractions and the division below: kesz stays above
  // mert_kesz_ and below osszes.
  if (!mert_ || most - mert_kor_ < 2 || kesz <= mert_kesz_ || kesz >= osszes) {
    return -1;
  }
  // With 100 units first seen at 5 s and 300 of 1000 done at 10 s, this is 5 * 700 / 200 = 17.5 s.
  return (most - mert_kor_) * static_cast<double>(osszes - kesz) /
         static_cast<double>(kesz - mert_kesz_);
}

void allapot_sor::fut() {
  const ora::time_point kezdet = ora::now();
  becsles b;
  std::unique_lock<std::mutex> l(m_);
  for (;;) {
    // m_ is released only during this wait, so a redraw and a write through kiir cannot
    // interleave.
    cv_.wait_for(l, std::chrono::milliseconds(250), [this] { return vege_; });
    if (vege_) return;
    const double eltelt =
        std::chrono::duration<double>(ora::now() - kezdet).count();
    // Called even on turns that draw nothing, so that the rate is measured from the first progress
    // fut sees.
    const double hatra =
        b.hatra(eltelt, h_.fazis.load(std::memory_order_relaxed),
                h_.hanyadik.load(std::memory_order_relaxed),
                h_.kesz.load(std::memory_order_relaxed),
                h_.osszes.load(std::memory_order_relaxed));
    if (eltelt < 1 || !sor_elejen_ || hatterben()) continue;
    winsize w{};
    std::size_t szeles = 80;
    if (::ioctl(2, TIOCGWINSZ, &w) == 0 && w.ws_col > 1) szeles = w.ws_col;
    // One column stays free so that the cursor does not wrap to the next row; the closing escape
    // clears what a longer earlier line left.
    const std::string s =
        "\r" + szoveg(h_, eltelt, hatra, szeles - 1) + "\x1b[K";
    // Set before the write, so that a signal arriving in the middle of it already finds the line
    // marked as shown.
    allapot_kint(true);
    hibara(s.data(), s.size());
    kint_ = true;
  }
}

std::string allapot_sor::szoveg(const haladas& h, double eltelt, double hatra,
                                std::size_t szeles) {
  const std::uint64_t kesz = h.kesz.load(std::memory_order_relaxed);
  const std::uint64_t osszes = h.osszes.load(std::memory_order_relaxed);
  const std::uint64_t sorok = h.sorok.load(std::memory_order_relaxed);
  const int fazis = h.fazis.load(std::memory_order_relaxed);
  std::string s = "natjoin: ";
  std::string egyseg = " sor";
  std::uint64_t oszto = 1;
  switch (fazis) {
    case haladas::olvasas:
      s += "olvasas";
      egyseg = " MB";
      oszto = 1000000;
      break;
    case haladas::illesztes:
      s += "illesztes " +
           std::to_string(h.hanyadik.load(std::memory_order_relaxed)) + "/" +
           std::to_string(h.illesztesek.load(std::memory_order_relaxed));
      if (h.reszekben.load(std::memory_order_relaxed)) s += " reszekben";
      break;
    default:
      s += "iras lemezre";
      break;
  }
  if (h.lemezen.load(std::memory_order_relaxed)) s += ", atmeneti fajlokkal";
  // The counters are loaded one by one while the run goes on, so kesz may not match osszes; a pair
  // with kesz above osszes shows no percentage.
  const bool ismert = fazis != haladas::iras && osszes > 0 && kesz <= osszes;
  if (ismert) {
    // While reading, 250000000 of 1000000000 gives "25% (250/1000 MB)".
    s += ": " + std::to_string(kesz * 100 / osszes) + "% (" +
         std::to_string(kesz / oszto) + "/" + std::to_string(osszes / oszto) +
         egyseg + ")";
  }
  if (sorok > 0) s += ", " + std::to_string(sorok) + " sor kiirva";
  s += ", " + ido(eltelt);
  if (ismert && hatra >= 0) s += ", meg kb. " + ido(hatra);
  if (s.size() > szeles) s.resize(szeles);
  return s;
}
