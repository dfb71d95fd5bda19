// The fold of an input held in memory, run into a string the way a test
// asks for it. Shared by the tests and the fuzz harness.

#ifndef NATJOIN_TESTS_HAJTOGAT_H_
#define NATJOIN_TESTS_HAJTOGAT_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bemenet.h"
#include "hajtogatas.h"

// A budget that holds every join in memory.
constexpr std::size_t kBoKeret = std::size_t{1} << 30;

// How a test runs the fold: korlat, and what becomes of the warnings.
struct futas : korlat {
  futas() = default;
  // Within `keret_` bytes on `munkasok_` threads; *tarak_ counts the stores.
  explicit futas(std::size_t keret_, unsigned munkasok_ = 1,
                 std::atomic<int>* tarak_ = nullptr)
      : tarak(tarak_) {
    keret = keret_;
    munkasok = munkasok_;
    // Not the default secret of the key hash: the output never depends on it.
    titok = hash_titok({keret_, munkasok_, munkasok_, keret_});
  }

  figyelmezteto figyelmeztet;         // unset: the warnings are collected
  bool figyel = true;                 // false: the fold gets no callback
  std::atomic<int>* tarak = nullptr;  // when set, counts the stores made
  // When set, the input is sketched a stretch of whole lines of at least
  // this many bytes at a time, and its rows read again through the world,
  // as a file too large to map is.
  std::size_t ablak = 0;
  // When set, and ablak is not, the input is sketched in pieces of at
  // least this many bytes, on `munkasok` threads, as a large input is.
  std::size_t darab = 0;
  // Makes the fold's stores; unset: stores in memory.
  std::function<std::unique_ptr<atmeneti>()> uj_tar;
};

// A world whose stores come from a futas's uj_tar, counted in its tarak,
// and which reads the input's text from `szoveg`, a few hundred bytes a
// call.
class teszt_kornyezet : public kornyezet {
 public:
  // `szoveg` must outlive this.
  teszt_kornyezet(const futas& f, const std::string& szoveg)
      : f_(f), szoveg_(szoveg) {}
  std::unique_ptr<atmeneti> uj_tar() override {
    if (f_.tarak != nullptr) ++*f_.tarak;
    return f_.uj_tar ? f_.uj_tar() : kornyezet::uj_tar();
  }
  std::size_t szoveget_olvas(std::uint64_t hol, char* p,
                             std::size_t n) override {
    if (hol >= szoveg_.size()) return 0;
    return szoveg_.copy(p, std::min<std::size_t>(n, 300),
                        static_cast<std::size_t>(hol));
  }

 private:
  const futas& f_;
  const std::string& szoveg_;
};

// Sketches `szoveg` into *be as bemenet_vazol does, but a stretch of whole
// lines of at least `ablak` bytes (or the rest) at a time, as the driver
// reads a file too large to map.
inline bool reszenkent_vazol(const std::string& szoveg, std::size_t ablak,
                             bemenet_vazlat* be, hiba* h,
                             std::vector<std::string>* figyelmeztetesek =
                                 nullptr) {
  bemenet_vazolo v(be, [figyelmeztetesek](int n, const std::string& uzenet) {
    if (figyelmeztetesek != nullptr) {
      figyelmeztetesek->push_back(std::to_string(n) + ": " + uzenet);
    }
  });
  for (std::size_t hol = 0; hol < szoveg.size();) {
    std::size_t veg = szoveg.find('\n', hol + ablak - 1);
    veg = veg == std::string::npos ? szoveg.size() : veg + 1;
    if (!v.olvas(std::string_view(szoveg).substr(hol, veg - hol), hol, h)) {
      return false;
    }
    hol = veg;
  }
  return true;
}

// What the fold wrote, and the warnings collected, "nev:tipus/tipus" a line.
struct kiiras {
  std::string ki, figyelmeztetesek;
  bool operator==(const kiiras& o) const {
    return ki == o.ki && figyelmeztetesek == o.figyelmeztetesek;
  }
};

inline std::ostream& operator<<(std::ostream& os, const kiiras& k) {
  return os << k.figyelmeztetesek << "--\n" << k.ki;
}

// Runs the fold of `szoveg` as `f` says; malformed input throws.
inline kiiras hajtogat(const std::string& szoveg, const futas& f = futas()) {
  bemenet_vazlat be;
  hiba h;
  if (f.ablak > 0 ? !reszenkent_vazol(szoveg, f.ablak, &be, &h)
                  : !bemenet_vazol(szoveg, &be, &h, nullptr, nullptr,
                                   f.darab > 0 ? f.munkasok : 1,
                                   std::max<std::size_t>(f.darab, 1))) {
    throw std::invalid_argument("line " + std::to_string(h.sor) + ": " +
                                h.uzenet + "\n" + szoveg);
  }
  kiiras w;
  teszt_kornyezet kor(f, szoveg);
  figyelmezteto figyelmeztet = f.figyelmeztet;
  if (!f.figyel) {
    figyelmeztet = nullptr;
  } else if (!figyelmeztet) {
    figyelmeztet = [&w](const mezo& a, const mezo& b) {
      w.figyelmeztetesek += a.nev + ":" + a.tipus + "/" + b.tipus + "\n";
      return true;
    };
  }
  std::ostringstream os;
  kiir(be, os, figyelmeztet, f, kor);
  w.ki = os.str();
  return w;
}

#endif  // NATJOIN_TESTS_HAJTOGAT_H_
