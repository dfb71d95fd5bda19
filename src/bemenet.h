// An input file's contents as the fold reads them: the command line, and
// each relation's header and the range of its rows in the input's text.

#ifndef NATJOIN_BEMENET_H_
#define NATJOIN_BEMENET_H_

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memoria.h"
#include "mezo.h"
#include "parhuzamos.h"
#include "sor_tar.h"
#include "szoveg.h"

// How much of the input's text is read before it is let go of.
constexpr std::size_t kElengedes = std::size_t{8} << 20;

// A relation of an input as a range of its text: the rows are the lines
// of [kezd, veg), offsets in the text.
struct vazlat_relacio {
  std::string_view nev;  // in the input's nev_tar
  mezo_nezet mezok;      // in the input's mezo_tar
  int fejlec_sor = 0;    // the header's line number
  bool szokozos = false;  // a row holds a space or a tab
  // Every row line is closed by a bare line feed: the rows are the lines
  // of [kezd, veg) as they stand (see sor_szoveg).
  bool lf_vegu = false;
  std::uint64_t kezd = 0;
  std::uint64_t veg = 0;
  std::uint64_t sorok = 0;
  // The bytes of its shortest row line with its line break, when it has
  // rows.
  std::uint64_t legrovidebb = UINT64_MAX;

  // The bytes of its rows.
  std::uint64_t hossz() const { return veg - kezd; }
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

// The rows of the lines of `text`, referring to it where they can: the
// text must outlive them. `sorok`, when not 0, is the number of lines.
inline sor_tar sorai(std::string_view text, std::size_t sorok = 0) {
  sor_tar t;
  if (t.kulso_sorok(text, sorok)) return t;
  soronkent(text, [&t](std::string_view sor, const char* kov) {
    sort_tarba(sor, kov, &t);
    return true;
  });
  return t;
}

// The relations' names, copied into blocks that never move: a relation
// costs its name's bytes and no allocation of its own.
class nev_tar {
 public:
  // Copies `s` in; returns the copy, valid while this store is.
  std::string_view betesz(std::string_view s) {
    if (blokkok_.empty() || meret_ - hasznalt_ < s.size()) {
      meret_ = std::max(s.size(), std::min(2 * meret_, kNagyBlokk));
      blokkok_.emplace_back(new char[meret_]);
      hasznalt_ = 0;
      osszes_ += meret_;
    }
    char* p = blokkok_.back().get() + hasznalt_;
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    hasznalt_ += s.size();
    return std::string_view(p, s.size());
  }

  // The bytes the names take.
  std::size_t merete() const {
    return osszes_ + blokkok_.capacity() * sizeof(blokkok_[0]);
  }

 private:
  static constexpr std::size_t kNagyBlokk = std::size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> blokkok_;
  std::size_t meret_ = 2048;   // the last block's bytes (the first: 4 KB)
  std::size_t hasznalt_ = 0;   // of which used
  std::size_t osszes_ = 0;     // of every block
};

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

  // Lets go of the room the last block keeps for fields to come, once the
  // input is read: nothing may be put in after this.
  void lezar() {
    if (blokkok_.empty()) return;
    nagy_vektor<mezo>& b = blokkok_.back();
    nagy_foglalo<mezo>::veget_elenged(b.data(), b.capacity(), b.size());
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
// vector's spare half. Its relations' fields are in `mezok` and their names
// in `nevek`: it moves, but is not copied.
struct bemenet_vazlat {
  bemenet_vazlat() = default;
  bemenet_vazlat(bemenet_vazlat&&) = default;
  bemenet_vazlat& operator=(bemenet_vazlat&&) = default;

  std::string cmd;
  mezo_tar mezok;
  nev_tar nevek;
  blokk_lista<vazlat_relacio> v;
  // The whole text the rows' offsets are in, when it was read whole; when
  // `reszekben`, the text was read a stretch at a time and the rows are
  // read again from where it lies (see kornyezet::szoveget_olvas).
  std::string_view szoveg;
  bool reszekben = false;

  // The bytes this holds, about.
  std::size_t merete() const {
    return cmd.capacity() + mezok.merete() + nevek.merete() +
           v.size() * sizeof(vazlat_relacio);
  }

  // Lets go of the room kept for relations and fields to come, once the
  // input is read: none may be added after this.
  void lezar() {
    v.lezar();
    mezok.lezar();
  }
};

// The relations' field lists of a sketch, in file order, seen without a
// copy: what a mezo_szotar numbers for its fold. The sketch must outlive
// the view.
struct vazlat_mezoi {
  const bemenet_vazlat* be;
  // The number of lists: one a relation.
  std::size_t size() const { return be->v.size(); }
  // The fields of relation l.
  mezo_nezet operator[](std::size_t l) const { return be->v[l].mezok; }
};

// The field lists of `be`'s relations (see vazlat_mezoi).
inline vazlat_mezoi mezo_listak(const bemenet_vazlat& be) { return {&be}; }

// Sketches an input as bemenet_vazol does, from its text given a stretch
// at a time, so that no more than a stretch of it need be in memory at once.
class bemenet_vazolo {
 public:
  // Sketches into *be, which is emptied and must outlive this; `figyel`
  // as for bemenet_vazol.
  explicit bemenet_vazolo(
      bemenet_vazlat* be,
      std::function<void(int, const std::string&)> figyel = nullptr)
      : be_(be), figyel_(std::move(figyel)) {
    *be_ = bemenet_vazlat();
    be_->reszekben = true;
  }
  // What olvas throws when the headers read pass their share (below).
  struct tul_sok {};

  // Sketches as if the walk were already at `all`, its line numbers
  // counted from there: in a relation, the rows go to a first relation of
  // no name and no fields, which stands for the one being read. Once the
  // headers read hold more than `fejlec_keret` headers and fields in all,
  // olvas throws tul_sok.
  bemenet_vazolo(bemenet_vazlat* be,
                 std::function<void(int, const std::string&)> figyel,
                 const bejaras& all, std::size_t fejlec_keret)
      : bemenet_vazolo(be, std::move(figyel)) {
    all_ = all;
    fejlec_keret_ = fejlec_keret;
    if (all_.in_relation) {
      be_->v.push_back(vazlat_relacio{{}, mezo_nezet(nullptr, 0), 0});
    }
  }

  // Where the walk is.
  const bejaras& allas() const { return all_; }
  // Goes on from `all`, as if the text up to there were read.
  void folytat(const bejaras& all) { all_ = all; }

  // Reads `text`, the stretch of the input at offset `hol`, the one after
  // the stretch read before; each stretch but the last ends with a line
  // feed. Returns false, with the first malformed line in *h (its line a
  // view into `text`), at a line that breaks the rules. `elenged` (when
  // set) is given the text read, a stretch of it at a time.
  bool olvas(std::string_view text, std::uint64_t hol, hiba* h,
             const std::function<void(const char*, std::size_t)>& elenged =
                 nullptr) {
    const char* const alap = text.data();
    const char* elengedve = alap;
    auto helye = [&](const char* p) {
      return hol + static_cast<std::uint64_t>(p - alap);
    };
    // The relation being read, found once a header rather than on every
    // row line (a relation never moves in be_->v).
    vazlat_relacio* utolso = nullptr;
    const bool ok = bemenet_bejar(
        text, [&](std::string_view cmd) { be_->cmd = std::string(cmd); },
        [&](std::string_view nev, nagy_vektor<mezo>&& mezok, int n) {
          fejlecek_ += 1 + mezok.size();
          if (fejlecek_ > fejlec_keret_) throw tul_sok();
          be_->v.push_back(vazlat_relacio{be_->nevek.betesz(nev),
                                          be_->mezok.betesz(std::move(mezok)),
                                          n});
          utolso = &be_->v.back();
        },
        [&](std::string_view ss, const char* kov, bool szokoz) {
          if (utolso == nullptr) utolso = &be_->v.back();
          vazlat_relacio& r = *utolso;
          if (r.sorok++ == 0) {
            r.kezd = helye(ss.data());
            r.lf_vegu = true;
          }
          r.szokozos = r.szokozos || szokoz;
          r.legrovidebb = std::min<std::uint64_t>(
              r.legrovidebb, static_cast<std::uint64_t>(kov - ss.data()));
          const char* const vege = ss.data() + ss.size();
          r.lf_vegu = r.lf_vegu && kov == vege + 1 && *vege == '\n';
          r.veg = helye(kov);
          if (elenged &&
              static_cast<std::size_t>(kov - elengedve) >= kElengedes) {
            elenged(elengedve, static_cast<std::size_t>(kov - elengedve));
            elengedve = kov;
          }
        },
        [&](int n, const std::string& uzenet) {
          if (figyel_) figyel_(n, uzenet);
        },
        h, &all_);
    // The last bytes, fewer than kElengedes, go too: a piece read here and
    // not on a thread of its own kept them until the fold read them again.
    const char* const vege = alap + text.size();
    if (ok && elenged && vege > elengedve) {
      elenged(elengedve, static_cast<std::size_t>(vege - elengedve));
    }
    return ok;
  }

 private:
  bemenet_vazlat* be_;
  std::function<void(int, const std::string&)> figyel_;
  bejaras all_;  // where the walk is between stretches
  std::size_t fejlec_keret_ = SIZE_MAX;  // see the constructor
  std::size_t fejlecek_ = 0;             // headers and their fields read
};

// Reads the text of a whole input file as bemenet_olvas does, keeping of
// each relation only its header and the range of its rows. Returns false,
// with the first malformed line in *h, as bemenet_olvas does. The ranges
// are in `text`, which must outlive *be; `elenged` (when set) is given the
// text read, a stretch at a time, and `figyel` (when set) each row line
// that is likely a slip, by number, with what it looks like (see
// gyanus_sor).
//
// On `munkasok` (> 1) threads, a text of several times `legalabb` bytes
// is read in pieces of at least that many that end at line feeds, up to
// kDarabSzalankent a thread. The calling thread reads them in turn from
// the first, the others each take the last piece not yet taken and read
// it as if it went on the relation its first line's values would be a row
// of (or followed an empty line, when that line is empty), with a sketch
// and warnings of its own, until the two meet. A piece whose walk up to
// it ends just so is taken as it was read; any other, and one of many
// headers, is read again, in turn. The result is the same, warnings and
// errors included. `elenged` is then called from the other threads too,
// as they read, and is given no byte twice.
inline bool bemenet_vazol(
    std::string_view text, bemenet_vazlat* be, hiba* h,
    const std::function<void(const char*, std::size_t)>& elenged = nullptr,
    const std::function<void(int, const std::string&)>& figyel = nullptr,
    unsigned munkasok = 1, std::size_t legalabb = std::size_t{8} << 20);

namespace vazlat_reszlet {

// A piece of a text read apart from the walk up to it (see bemenet_vazol).
struct darab {
  std::size_t kezd = 0, veg = 0;  // its offsets in the text
  bejaras felteves;               // where the walk is taken to be at kezd
  bemenet_vazlat be;
  std::vector<std::pair<int, std::string>> figyelmek;
  hiba h;
  bool jo = true;  // no line broke the rules
  bejaras vege;    // where its walk ended, lines counted from kezd
  // The bytes from kezd on that its thread gave to bemenet_vazol's
  // `elenged`, as it read them.
  std::size_t elengedve = 0;
  // It is read in turn: it held more headers than a piece may copy, or
  // no line.
  bool tul_sok = false;
  std::exception_ptr baj;
  bool kesz = false;  // read apart, under the pieces' lock
};

// The most pieces a thread is given: rows of some relations take longer
// to read than those of others, byte for byte, so halves of a text took
// one CPU a third longer than the other (chain3 at SCALE=10, 40 ms); with
// many pieces a thread that comes free takes another.
constexpr std::size_t kDarabSzalankent = 64;

// Where a walk is taken to be at the line `sor`, the first of a piece:
// past the command line and a header, in a relation of as many fields as
// the line has values, or after an empty line when it is empty.
inline bejaras felteves(std::string_view sor) {
  bejaras b;
  b.volt_parancs = true;
  b.volt_fejlec = true;
  b.in_relation = !sor.empty();
  b.fields = sor.empty() ? 0 : ertekek_szama(sor);
  return b;
}

// True when a walk that ended at `a` is where the piece d took it to be.
inline bool illik(const bejaras& a, const darab& d) {
  const bejaras& f = d.felteves;
  return a.volt_parancs && a.volt_fejlec && a.in_relation == f.in_relation &&
         (!a.in_relation || a.fields == f.fields);
}

// Adds the sketch of piece d, whose lines begin after line `eltolas`, to
// *be: the rows of its first relation, when it stood for the one being
// read, to that one; its other relations after them.
inline void hozzaad(darab& d, int eltolas, bemenet_vazlat* be) {
  std::size_t i = 0;
  if (d.felteves.in_relation) {
    const vazlat_relacio& r = d.be.v[0];
    vazlat_relacio& utolso = be->v.back();
    if (r.sorok > 0) {
      if (utolso.sorok == 0) {
        utolso.kezd = r.kezd;
        utolso.lf_vegu = true;
      }
      utolso.lf_vegu = utolso.lf_vegu && r.lf_vegu;
      utolso.veg = r.veg;
      utolso.sorok += r.sorok;
      utolso.szokozos = utolso.szokozos || r.szokozos;
      utolso.legrovidebb = std::min(utolso.legrovidebb, r.legrovidebb);
    }
    i = 1;
  }
  for (; i < d.be.v.size(); ++i) {
    vazlat_relacio r = d.be.v[i];
    nagy_vektor<mezo> mezok(r.mezok.begin(), r.mezok.end());
    r.nev = be->nevek.betesz(r.nev);
    r.mezok = be->mezok.betesz(std::move(mezok));
    r.fejlec_sor += eltolas;
    be->v.push_back(r);
  }
  d.be = bemenet_vazlat();
}

// A piece read apart keeps its headers and fields twice until it is
// added, a copy of them: one of many headers is read in turn instead, so
// that the sketch costs about what it does read whole. Large inputs are
// rows.
constexpr std::size_t kFejlecKeret = std::size_t{1} << 14;

// Reads the piece *d of `text` apart from the walk up to it, giving the
// bytes read to `elenged` (when set) as it goes (see bemenet_vazol).
inline void kulon_olvas(
    std::string_view text,
    const std::function<void(const char*, std::size_t)>& elenged, darab* d) {
  if (d->kezd == d->veg) {
    d->tul_sok = true;  // nothing to read apart
    return;
  }
  try {
    std::string_view elso;
    sort_olvas(text.data() + d->kezd, text.data() + d->veg, &elso);
    d->felteves = felteves(elso);
    bemenet_vazolo dv(
        &d->be,
        [d](int n, const std::string& u) { d->figyelmek.emplace_back(n, u); },
        d->felteves, kFejlecKeret);
    // The text read is let go of as it is, not once the pieces before it
    // are in: a large input is not held whole.
    std::function<void(const char*, std::size_t)> sajat;
    if (elenged) {
      sajat = [d, &elenged, &text](const char* p, std::size_t n) {
        elenged(p, n);
        d->elengedve = static_cast<std::size_t>(p + n - text.data()) - d->kezd;
      };
    }
    d->jo =
        dv.olvas(text.substr(d->kezd, d->veg - d->kezd), d->kezd, &d->h, sajat);
    d->vege = dv.allas();
  } catch (const bemenet_vazolo::tul_sok&) {
    d->tul_sok = true;
    d->be = bemenet_vazlat();
  } catch (...) {
    d->baj = std::current_exception();
  }
}

}  // namespace vazlat_reszlet

inline bool bemenet_vazol(
    std::string_view text, bemenet_vazlat* be, hiba* h,
    const std::function<void(const char*, std::size_t)>& elenged,
    const std::function<void(int, const std::string&)>& figyel,
    unsigned munkasok, std::size_t legalabb) {
  using vazlat_reszlet::darab;
  const std::size_t t = std::max<std::size_t>(
      1, std::min<std::size_t>(
             munkasok, text.size() / std::max<std::size_t>(legalabb, 1)));
  const std::size_t db =
      t == 1 ? 1
             : std::min(t * vazlat_reszlet::kDarabSzalankent,
                        text.size() / std::max<std::size_t>(legalabb, 1));
  bemenet_vazolo v(be, figyel);
  be->reszekben = false;
  be->szoveg = text;
  std::vector<darab> darabok(db);
  for (std::size_t w = 1; w < db; ++w) {
    const std::size_t x = std::max(darabok[w - 1].kezd, text.size() / db * w);
    const std::size_t lf = text.find('\n', x);
    darabok[w].kezd = lf == std::string_view::npos ? text.size() : lf + 1;
    darabok[w - 1].veg = darabok[w].kezd;
  }
  darabok[db - 1].veg = text.size();
  auto szoveg = [&text](const darab& d) {
    return text.substr(d.kezd, d.veg - d.kezd);
  };
  // Pieces below `elol` are the calling thread's, from `hatul` on the
  // others'; `leall` once the caller no longer waits for any.
  struct sorrend {
    std::mutex m;
    std::condition_variable kesz;
    std::size_t elol = 1, hatul;
    bool leall = false;
  } s;
  s.hatul = db;
  auto olvas_kulon = [&s, &darabok, &elenged, &text]() {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard<std::mutex> l(s.m);
        if (s.leall || s.hatul <= s.elol) return;
        i = --s.hatul;
      }
      vazlat_reszlet::kulon_olvas(text, elenged, &darabok[i]);
      std::lock_guard<std::mutex> l(s.m);
      darabok[i].kesz = true;
      s.kesz.notify_all();
    }
  };
  // The pool's threads read pieces apart while the caller reads in turn;
  // however the caller leaves, they take no more and are waited for.
  szalkeszlet& keszlet = szalkeszlet::kozos();
  szalkeszlet::munka kulon(olvas_kulon);
  struct lezaro {
    sorrend* s;
    szalkeszlet* k;
    szalkeszlet::munka* m;
    ~lezaro() {
      {
        std::lock_guard<std::mutex> l(s->m);
        s->leall = true;
      }
      k->lezar(m);
    }
  } varakozo{&s, &keszlet, &kulon};
  keszlet.indit(&kulon, static_cast<unsigned>(t - 1));
  for (std::size_t i = 0; i < db; ++i) {
    darab& d = darabok[i];
    {
      std::unique_lock<std::mutex> l(s.m);
      if (i == s.elol && s.elol < s.hatul) ++s.elol;
      if (i >= s.elol) {
        s.kesz.wait(l, [&d] { return d.kesz; });
      }
    }
    if (!d.kesz) {
      if (!v.olvas(szoveg(d), d.kezd, h, elenged)) return false;
      continue;
    }
    if (d.tul_sok || !vazlat_reszlet::illik(v.allas(), d)) {
      // Read again, the text its thread gave to elenged is not given
      // twice; its pages stay until the input goes.
      const char* mar = text.data() + d.kezd + d.elengedve;
      std::function<void(const char*, std::size_t)> tobbi;
      if (elenged) {
        tobbi = [&elenged, mar](const char* p, std::size_t n) {
          const char* kezd = std::max(p, mar);
          const char* vege = p + n;
          if (vege > kezd) {
            elenged(kezd, static_cast<std::size_t>(vege - kezd));
          }
        };
      }
      if (!v.olvas(szoveg(d), d.kezd, h, tobbi)) return false;
      continue;
    }
    if (d.baj) std::rethrow_exception(d.baj);
    const int eltolas = v.allas().line_no;
    for (const auto& f : d.figyelmek) {
      if (figyel) figyel(f.first + eltolas, f.second);
    }
    if (!d.jo) {
      *h = d.h;
      h->sor += eltolas;
      return false;
    }
    vazlat_reszlet::hozzaad(d, eltolas, be);
    bejaras vege = d.vege;
    vege.line_no += eltolas;
    v.folytat(vege);
  }
  be->lezar();
  return true;
}

#endif  // NATJOIN_BEMENET_H_
