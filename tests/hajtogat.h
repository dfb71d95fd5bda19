// The fold of an input held in memory, run into a string the way a test
// asks for it. Shared by the tests and the fuzz harness.

#ifndef NATJOIN_TESTS_HAJTOGAT_H_
#define NATJOIN_TESTS_HAJTOGAT_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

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
    titok.k0 = keret_;
    titok.k1 = munkasok_;
  }

  figyelmezteto figyelmeztet;         // unset: the warnings are collected
  bool figyel = true;                 // false: the fold gets no callback
  std::atomic<int>* tarak = nullptr;  // when set, counts the stores made
  // Makes the fold's stores; unset: stores in memory.
  std::function<std::unique_ptr<atmeneti>()> uj_tar;
};

// A world whose stores come from a futas's uj_tar, counted in its tarak.
class teszt_kornyezet : public kornyezet {
 public:
  explicit teszt_kornyezet(const futas& f) : f_(f) {}
  std::unique_ptr<atmeneti> uj_tar() override {
    if (f_.tarak != nullptr) ++*f_.tarak;
    return f_.uj_tar ? f_.uj_tar() : kornyezet::uj_tar();
  }

 private:
  const futas& f_;
};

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
  if (!bemenet_vazol(szoveg, &be, &h)) {
    throw std::invalid_argument("line " + std::to_string(h.sor) + ": " +
                                h.uzenet + "\n" + szoveg);
  }
  kiiras w;
  teszt_kornyezet kor(f);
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
