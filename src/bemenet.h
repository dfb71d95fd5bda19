// An input file's contents as the fold reads them: the command line, and
// each relation's header and the range of its rows in the input's text.

#ifndef NATJOIN_BEMENET_H_
#define NATJOIN_BEMENET_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "memoria.h"
#include "mezo.h"
#include "sor_tar.h"
#include "szoveg.h"

// How much of the input's text is read before it is let go of.
constexpr std::size_t kElengedes = std::size_t{8} << 20;

// A relation of an input as a range of its text: the rows are the lines
// of [kezd, veg).
struct vazlat_relacio {
  std::string_view nev;  // in the input's text
  mezo_nezet mezok;      // in the input's mezo_tar
  int fejlec_sor = 0;    // the header's line number
  const char* kezd = nullptr;
  const char* veg = nullptr;
  std::uint64_t sorok = 0;
};

// Appends the row line `sor` of an input to *t, `kov` being where the next
// line begins (see sort_olvas): as a reference into the input's text when
// a bare line feed closed it, which is already the store's form, else
// (and when `kov` is null) as a copy.
inline void sort_tarba(std::string_view sor, const char* kov, sor_tar* t) {
  if (kov != nullptr && kov == sor.data() + sor.size() + 1 &&
      kov[-1] == '\n') {
    t->push_sor_kulso(std::string_view(sor.data(), sor.size() + 1));
  } else {
    t->push_sor(sor);
  }
}

// Appends the row line `sor` of a relation with `mezok` fields to *t as
// sort_tarba does, but the empty line of a relation of one field is its
// one empty value, not none.
inline void sort_tarba(std::string_view sor, const char* kov,
                       std::size_t mezok, sor_tar* t) {
  if (mezok == 1 && sor.empty()) {
    t->push_darabok(&sor, 1);
  } else {
    sort_tarba(sor, kov, t);
  }
}

// The rows of `r`, referring to the input's text where they can: the text
// must outlive them.
inline sor_tar sorai(const vazlat_relacio& r) {
  sor_tar t;
  soronkent(std::string_view(r.kezd, static_cast<std::size_t>(r.veg - r.kezd)),
            [&t](std::string_view sor, const char* kov) {
              sort_tarba(sor, kov, &t);
              return true;
            });
  return t;
}

// The fields of every header of an input, each header's side by side, in
// blocks that never move: a relation costs its fields and no allocation
// of its own, and a header that lists the fields of the one before, as
// many generated inputs repeat a header, costs none.
class mezo_tar {
 public:
  mezo_tar() = default;
  mezo_tar(mezo_tar&&) = default;
  mezo_tar& operator=(mezo_tar&&) = default;

  // Moves the fields `m` in, or, when they are those put in last, shares
  // those; returns where they are now, valid while this store is.
  mezo_nezet betesz(nagy_vektor<mezo>&& m) {
    if (m.size() == utolso_.size() &&
        std::equal(m.begin(), m.end(), utolso_.begin(),
                   [](const mezo& a, const mezo& b) {
                     return a.nev == b.nev && a.tipus == b.tipus;
                   })) {
      return utolso_;
    }
    if (blokkok_.empty() ||
        blokkok_.back().capacity() - blokkok_.back().size() < m.size()) {
      // Each block twice the one before, up to the size that gets pages
      // of its own: an input of many headers faults a page in 512 times
      // less often, a small one takes no more.
      const std::size_t meret =
          blokkok_.empty()
              ? kBlokk
              : std::min(2 * blokkok_.back().capacity(), kNagyBlokk);
      blokkok_.emplace_back();
      blokkok_.back().reserve(std::max(meret, m.size()));
    }
    nagy_vektor<mezo>& b = blokkok_.back();
    const std::size_t hol = b.size();
    for (mezo& f : m) b.push_back(std::move(f));
    utolso_ = mezo_nezet(b.data() + hol, m.size());
    return utolso_;
  }

  // The bytes the fields take.
  std::size_t merete() const {
    std::size_t n = blokkok_.capacity() * sizeof(nagy_vektor<mezo>);
    for (const nagy_vektor<mezo>& b : blokkok_) {
      n += b.capacity() * sizeof(mezo);
      for (const mezo& m : b) n += kulon(m.nev) + kulon(m.tipus);
    }
    return n;
  }

 private:
  static constexpr std::size_t kBlokk = 4096;
  static constexpr std::size_t kNagyBlokk = nagy_blokk / sizeof(mezo);
  // What a string holds apart from itself: nothing when it is short.
  static std::size_t kulon(const std::string& s) {
    return s.capacity() > 15 ? s.capacity() + 1 : 0;
  }
  // A block's elements stay where they are when the list of blocks grows.
  std::vector<nagy_vektor<mezo>> blokkok_;
  mezo_nezet utolso_{nullptr, 0};  // the fields put in last
};

// The contents of an input file, its rows left in its text. A blokk_lista:
// an input of many small relations grows it without copies, and without a
// vector's spare half. Its relations' fields are in `mezok`: it moves, but
// is not copied.
struct bemenet_vazlat {
  bemenet_vazlat() = default;
  bemenet_vazlat(bemenet_vazlat&&) = default;
  bemenet_vazlat& operator=(bemenet_vazlat&&) = default;

  std::string cmd;
  mezo_tar mezok;
  blokk_lista<vazlat_relacio> v;

  // The bytes this holds, about.
  std::size_t merete() const {
    return cmd.capacity() + mezok.merete() + v.size() * sizeof(vazlat_relacio);
  }
};

// The relations' field lists, in file order: what a mezo_szotar numbers
// for the fold of `be`.
inline std::vector<mezo_nezet> mezo_listak(const bemenet_vazlat& be) {
  std::vector<mezo_nezet> listak;
  listak.reserve(be.v.size());
  for (const vazlat_relacio& r : be.v) listak.push_back(r.mezok);
  return listak;
}

// Reads the text of a whole input file as bemenet_olvas does, keeping of
// each relation only its header and the range of its rows. Returns false,
// with the first malformed line in *h, as bemenet_olvas does. The ranges
// point into `text`, which must outlive *be; `elenged` (when set) is given
// the text read, a stretch at a time, and `figyel` (when set) each row line
// that is likely a slip, by number, with what it looks like (see
// gyanus_sor).
inline bool bemenet_vazol(
    std::string_view text, bemenet_vazlat* be, hiba* h,
    const std::function<void(const char*, std::size_t)>& elenged = nullptr,
    const std::function<void(int, const char*)>& figyel = nullptr) {
  be->cmd.clear();
  be->v.clear();
  be->mezok = mezo_tar();
  const char* elengedve = text.data();
  return bemenet_bejar(
      text, [&](std::string_view cmd) { be->cmd = std::string(cmd); },
      [&](std::string_view nev, nagy_vektor<mezo>&& mezok, int n) {
        be->v.push_back(
            vazlat_relacio{nev, be->mezok.betesz(std::move(mezok)), n});
      },
      [&](std::string_view ss, const char* kov) {
        vazlat_relacio& r = be->v.back();
        if (r.sorok++ == 0) r.kezd = ss.data();
        r.veg = kov;
        if (elenged &&
            static_cast<std::size_t>(kov - elengedve) >= kElengedes) {
          elenged(elengedve, static_cast<std::size_t>(kov - elengedve));
          elengedve = kov;
        }
      },
      [&](int n, const char* uzenet) {
        if (figyel) figyel(n, uzenet);
      },
      h);
}

#endif  // NATJOIN_BEMENET_H_
