// The fold: ((R1 ⋈ R2) ⋈ R3) ⋈ ... written as the output within a memory
// budget. Nothing is kept per row of the input: the relations are ranges of
// the input's text, read in order and let go of behind.
//
// The joins run in stages. Consecutive joins whose right operands fit in
// half the budget together make one pipeline (csovezetek): those operands
// are indexed, and the left rows stream through the probes a block at a
// time on every CPU. A join whose right operand does not fit is joined in
// parts (see felosztas.h). Each stage's result but the last goes to a
// store that is the next stage's left operand; the last one's rows go to
// the output. Where a store lives, in memory or in a file, is the store
// maker's choice (see tar_keret), not the fold's.

#ifndef NATJOIN_HAJTOGATAS_H_
#define NATJOIN_HAJTOGATAS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "atmeneti.h"
#include "bemenet.h"
#include "csovezetek.h"
#include "felosztas.h"
#include "haladas.h"
#include "korlat.h"
#include "kulcs_index.h"
#include "mezo_lista.h"
#include "sor_olvaso.h"
#include "sor_tar.h"
#include "szoveg.h"
#include "terv.h"

// The memory counted for a join of a pipeline besides its right operand's
// rows: its step and plan, and its index's fixed part; on each thread, its
// level of rows in flight; and for each field of the right operand, its
// share of the plans.
constexpr std::size_t kLepesKoltseg = 1024;
constexpr std::size_t kSzintKoltseg = 256;
constexpr std::size_t kMezoKoltseg = 64;
// A join whose right operand has one row is no step (see csovezetek): it
// costs its row's text, its fields and this.
constexpr std::size_t kEgysorosKoltseg = 64;

// Where a stage's rows go: the output (the last stage's, after the
// result's header), or a store that the next stage reads as its left
// operand, each row numbered in turn.
class cel {
 public:
  // The output `out`; `jelzo` (when set) counts the rows written.
  cel(std::ostream* out, haladas* jelzo) : out_(out), jelzo_(jelzo) {}
  // The store `tar`, written through a buffer of `puffer` bytes.
  cel(std::unique_ptr<atmeneti> tar, std::size_t puffer)
      : tar_(std::move(tar)),
        iro_(std::make_unique<rekord_iro>(tar_.get(), puffer)) {}

  // True when the rows go to the output, which needs no row ends (see
  // adag).
  bool kimenet() const { return out_ != nullptr; }

  // Takes the rows of `a`, each closed by a line feed; for a store, with
  // their ends.
  void sorok(const adag& a) {
    if (out_ == nullptr) {
      std::uint64_t kezd = 0;
      for (std::size_t r = 0; r < a.vegek.size(); ++r) {
        iro_->ir(n_++, std::string_view(a.szoveg.data() + kezd,
                                        a.vegek[r] - kezd - 1));
        kezd = a.vegek[r];
      }
      return;
    }
    out_->write(a.szoveg.data(), static_cast<std::streamsize>(a.szoveg.size()));
    if (jelzo_ != nullptr) {
      jelzo_->sorok.fetch_add(static_cast<std::uint64_t>(std::count(
          a.szoveg.data(), a.szoveg.data() + a.szoveg.size(), '\n')));
    }
  }

  // For a store, once every row is in: the store, and in *db its rows.
  std::unique_ptr<atmeneti> lezar(std::uint64_t* db) {
    iro_->urit();
    *db = n_;
    return std::move(tar_);
  }

 private:
  std::ostream* out_ = nullptr;
  haladas* jelzo_ = nullptr;
  std::unique_ptr<atmeneti> tar_;
  std::unique_ptr<rekord_iro> iro_;
  std::uint64_t n_ = 0;  // rows taken
};

// One run of kiir: the fold's steps, each a method.
class hajtogato {
 public:
  // See kiir, which is this run; everything given must outlive it.
  hajtogato(const bemenet_vazlat& be, std::ostream& out,
            const figyelmezteto& figyelmeztet, const korlat& k, kornyezet& kor,
            const mezo_szotar* szotar)
      : be_(be),
        out_(out),
        figyelmeztet_(figyelmeztet),
        k_(k),
        kor_(kor),
        sajat_(szotar == nullptr ? sajat_szotar(be) : nullptr),
        szotar_(szotar != nullptr ? *szotar : *sajat_),
        tervezo_(szotar_),
        puffer_(puffer_meret(k.keret, 4)),
        hely_(std::max<std::size_t>(k.keret / 2, 1)),
        // Two blocks of left rows are held at a time: one joined, the
        // next read. Their text is in memory beside the right operands'
        // whole: blocks of 8 MiB, not 4, took pk-fk 10M's peak from 248 to
        // 265 MiB, for no time saved; 2 MiB, not 4, from 229 to 224 MiB;
        // 1 MiB cost 2 % of its time.
        blokk_(k.blokk != 0 ? k.blokk
                            : std::min<std::size_t>(
                                  std::max<std::size_t>(k.keret / 16, 1),
                                  std::size_t{2} << 20)) {}
  hajtogato(const hajtogato&) = delete;
  hajtogato& operator=(const hajtogato&) = delete;
  ~hajtogato() {
    if (masolo_.joinable()) masolo_.join();
  }

  // Writes the whole output.
  void futtat() {
    if (be_.v.size() <= 1) {
      relaciokat_ir();
      if (be_.v.empty()) return;
      fejlec_ir(out_, "result", be_.v[0].mezok);
      sorokat_ir(be_.v[0]);
      out_ << "\n";
      return;
    }
    mezok_ = szotar_.szamok(std::size_t{0});
    bal_ = bal_oldal{be_.v[0].kezd, be_.v[0].veg, nullptr};
    bal_db_ = be_.v[0].sorok;
    // The relations are copied as part of the first join, whose wait on
    // the output the status line shows.
    allast_mond(1, szakasz_vege(1));
    masolast_indit();
    // The last relation after the first without rows, or 0.
    std::size_t utolso_ures = 0;
    for (std::size_t r = 1; r < be_.v.size(); ++r) {
      if (be_.v[r].sorok == 0) utolso_ures = r;
    }
    for (std::size_t i = 1; i < be_.v.size();) {
      // Once the rows so far are none, or a relation to come has none, so
      // has the result.
      if (bal_db_ == 0 || utolso_ures >= i) {
        csak_mezok(i);
        return;
      }
      const std::size_t j = szakasz_vege(i);
      const std::size_t vege = std::max(j, i + 1);
      const bool utolso = vege == be_.v.size();
      allast_mond(i, j);
      cel c = utolso ? cel(&out_, kor_.jelzo()) : cel(kor_.uj_tar(), puffer_);
      if (j == i) {
        felosztva(i, utolso, &c);
      } else {
        csovezetekkel(i, j, utolso, &c);
      }
      if (utolso) {
        out_ << "\n";
        return;
      }
      bal_tar_ = c.lezar(&bal_db_);
      bal_ = bal_oldal{0, 0, bal_tar_.get()};
      i = vege;
    }
  }

 private:
  static std::unique_ptr<mezo_szotar> sajat_szotar(const bemenet_vazlat& be) {
    return std::make_unique<mezo_szotar>(mezo_listak(be));
  }

  // A relation's rows as they were read: stretches without a carriage
  // return in one write, the others line by line.
  void sorokat_ir(const vazlat_relacio& r) {
    for (std::uint64_t p = r.kezd; p != r.veg;) {
      // A stretch of whole lines, or of one line: of about kElengedes
      // bytes where the text lies whole, of kOlvasas where it is read.
      std::uint64_t q =
          std::min(r.veg, p + (be_.reszekben ? kOlvasas : kElengedes));
      szoveg_resz d(be_, kor_, p, q);
      while (q != r.veg) {
        const std::string_view v = d.szoveg();
        const std::size_t lf = v.rfind('\n');
        if (lf != std::string_view::npos) {
          q = p + lf + 1;
          break;
        }
        q = std::min(r.veg, p + 2 * v.size());
        d = szoveg_resz(be_, kor_, p, q);
      }
      const std::size_t n = static_cast<std::size_t>(q - p);
      const char* t = d.szoveg().data();
      // Rows the input's check found closed by bare line feeds are not
      // looked through for carriage returns again.
      if (t[n - 1] == '\n' &&
          (r.lf_vegu || std::memchr(t, '\r', n) == nullptr)) {
        // The text is copied file to file where it lies whole; read, it is
        // in memory already.
        const std::size_t kesz =
            be_.reszekben ? 0 : kor_.szoveget_ir(out_, p, n);
        out_.write(t + kesz, static_cast<std::streamsize>(n - kesz));
      } else {
        soronkent(
            std::string_view(t, n), [&](std::string_view sor, const char*) {
              out_.write(sor.data(), static_cast<std::streamsize>(sor.size()));
              out_.put('\n');
              return true;
            });
      }
      if (!be_.reszekben) kor_.elenged(t, n);
      p = q;
    }
  }

  // The command line, an empty line and every relation's block.
  void relaciokat_ir() {
    out_ << be_.cmd << "\n\n";
    for (const vazlat_relacio& r : be_.v) {
      fejlec_ir(out_, r.nev, r.mezok);
      sorokat_ir(r);
      out_ << "\n";
    }
  }

  // The relations are copied to the output on a thread of their own while
  // the joins run, up to the last join's rows.
  void masolast_indit() {
    if (k_.munkasok <= 1) {
      relaciokat_ir();
      return;
    }
    masolo_ = std::thread([this]() {
      try {
        relaciokat_ir();
      } catch (...) {
        masolas_hibaja_ = std::current_exception();
      }
    });
  }
  void masolas_vege() {
    if (masolo_.joinable()) masolo_.join();
    if (masolas_hibaja_) std::rethrow_exception(masolas_hibaja_);
  }

  // The header of "result", with the fields so far, once the relations
  // are all out.
  void eredmeny_fejlec() {
    masolas_vege();
    std::vector<const mezo*> m;
    for (int f : mezok_) m.push_back(&szotar_[f]);
    fejlec_ir(out_, "result", m);
  }

  // What the warnings of the joins go to: `figyelmeztet` until it first
  // says no, then nothing.
  figyelmezteto figyelmeztetes() {
    if (!figyel_) return nullptr;
    return [this](const mezo& a, const mezo& b) {
      return figyel_ = figyel_ && figyelmeztet_(a, b);
    };
  }

  // The memory a join with the right operand r costs in a pipeline: its
  // text and rows, the copy its index makes of them when a key repeats
  // (see kulcs_index), and what its step keeps whatever its rows, so that
  // a fold of many small relations is cut into pipelines that each fit.
  std::uint64_t igeny(const vazlat_relacio& r) const {
    if (r.sorok == 1) {
      return r.hossz() + r.mezok.size() * kMezoKoltseg + kEgysorosKoltseg;
    }
    return 2 * r.hossz() +
           r.sorok * felosztas::kSorKoltseg + kLepesKoltseg +
           std::uint64_t{k_.munkasok} * kSzintKoltseg +
           r.mezok.size() * kMezoKoltseg;
  }

  // The end of the stage that begins with join i: joins i..j - 1 as a
  // pipeline, or, when j == i, join i alone, partitioned.
  std::size_t szakasz_vege(std::size_t i) const {
    const std::size_t lanc = std::max<std::size_t>(1, k_.lanc);
    std::size_t j = i;
    for (std::uint64_t ossz = 0; j < be_.v.size() && j - i < lanc; ++j) {
      const std::uint64_t g = igeny(be_.v[j]);
      if (g > k_.resz_felett ||
          g > hely_ - std::min<std::uint64_t>(ossz, hely_)) {
        break;
      }
      ossz += g;
    }
    return j;
  }

  // Tells the status line of the stage i..j (see szakasz_vege).
  void allast_mond(std::size_t i, std::size_t j) {
    haladas* jelzo = kor_.jelzo();
    if (jelzo == nullptr) return;
    jelzo->hanyadik = static_cast<std::uint32_t>(std::max(j, i + 1) - 1);
    jelzo->illesztesek = static_cast<std::uint32_t>(be_.v.size() - 1);
    jelzo->reszekben = j == i;
    jelzo->kezd(haladas::illesztes, j == i ? 0 : bal_db_);
  }

  // The joins from i on once their result can have no rows: only their
  // fields are planned (and their warnings met), at a cost of no more than
  // their fields; then the result's block, its header alone.
  void csak_mezok(std::size_t i) {
    mezok_ = mezoket_tervez(
        tervezo_, std::move(mezok_), be_.v.size() - i,
        [&](std::size_t r) { return szotar_.lista(i + r); }, figyelmeztetes(),
        k_.titok.mag());
    eredmeny_fejlec();
    out_ << "\n";
  }

  // Join i alone, partitioned (see felosztott_join), into *c.
  void felosztva(std::size_t i, bool utolso, cel* c) {
    const vazlat_relacio& jobb = be_.v[i];
    // The join's plan, as a pipeline over no rows that each part's
    // pipeline copies.
    const sor_tar nincs_sor;
    const csovezetek minta(
        mezok_, {operandus{szotar_.lista(i), &nincs_sor, {}, {}}}, 1, true,
        figyelmeztetes(), tervezo_, k_.titok);
    const std::size_t bal_mezok = mezok_.size();
    mezok_ = minta.szamok();
    std::unique_ptr<sor_forras> f =
        bal_.tar != nullptr
            ? std::make_unique<sor_forras>(bal_.tar, puffer_)
            : std::make_unique<sor_forras>(be_, bal_.kezd, bal_.veg, &kor_,
                                           true);
    sor_forras jobb_sorai(be_, jobb.kezd, jobb.veg, &kor_, true);
    // The relations are copied on while the left rows are parted.
    felosztott_join(
        *f, bal_mezok, jobb_sorai, jobb, minta, k_, kor_, !c->kimenet(),
        [c](const adag& a) { c->sorok(a); },
        [this, utolso]() {
          if (utolso) eredmeny_fejlec();
        });
  }

  // Joins i..j - 1 as one pipeline, into *c.
  void csovezetekkel(std::size_t i, std::size_t j, bool utolso, cel* c) {
    // The right operands' rows, in the input's text: for each of several
    // rows, its lines as they stand when each is closed by a bare line
    // feed, else a store referring to them where it can; the line itself
    // for one of one, which is found when asked for.
    std::vector<std::size_t> tobb;  // the operands of several rows
    for (std::size_t r = i; r < j; ++r) {
      if (be_.v[r].sorok != 1) tobb.push_back(r - i);
    }
    auto soraiban = [&](const vazlat_relacio& r) {
      return r.lf_vegu && r.sorok > 1 && r.hossz() < kulcs_index::kSzovegig;
    };
    std::vector<szoveg_resz> szovegek(tobb.size());
    std::vector<sor_tar> sorok(tobb.size());
    parhuzamosan(k_.munkasok, tobb.size(), [&](std::size_t t) {
      const vazlat_relacio& r = be_.v[i + tobb[t]];
      szovegek[t] = szoveg_resz(be_, kor_, r.kezd, r.veg);
      if (!soraiban(r)) sorok[t] = sorai(szovegek[t].szoveg(), r.sorok);
    });
    std::vector<szoveg_resz> egysorosak;  // the lines of one row, when read
    auto jobb = [&](std::size_t r) {
      operandus o;
      const vazlat_relacio& v = be_.v[i + r];
      o.mezok = szotar_.lista(i + r);
      if (v.sorok == 1) {
        o.sor = egyetlen_sora(v, &egysorosak);
        return o;
      }
      const std::size_t t = static_cast<std::size_t>(
          std::lower_bound(tobb.begin(), tobb.end(), r) - tobb.begin());
      if (soraiban(v)) {
        o.szoveg = sor_szoveg{szovegek[t].szoveg(), v.sorok, v.legrovidebb};
      } else {
        o.sorok = &sorok[t];
      }
      return o;
    };
    const csovezetek cs(mezok_, j - i, jobb, k_.munkasok, true,
                        figyelmeztetes(), tervezo_, k_.titok);
    mezok_ = cs.szamok();
    // An operand its index copied is read no more; of one whose index
    // reads its text alone, the row offsets go.
    for (std::size_t t = 0; t < tobb.size(); ++t) {
      if (cs.csak_szoveget_olvas(tobb[t])) sorok[t] = sor_tar();
      if (!cs.masolt(tobb[t])) continue;
      sorok[t] = sor_tar();
      szovegek[t] = szoveg_resz();
      elenged(be_.v[i + tobb[t]]);
    }
    // The left rows are read once the indexes are built: a block read
    // beside them would add to the build's peak, which an index that
    // copies its rows makes, and saves a few milliseconds.
    blokk_olvaso olvaso(be_, bal_, mezok_.size(), blokk_, puffer_, &kor_);
    if (utolso) eredmeny_fejlec();
    blokkonkent(
        cs,
        [&](sor_tar* s) {
          if (!olvaso.kovetkezo(s)) return false;
          if (haladas* jelzo = kor_.jelzo()) jelzo->halad(s->size());
          return true;
        },
        k_, !c->kimenet(), [c](const adag& a) { c->sorok(a); });
    olvaso.mind_elenged();
    for (std::size_t r = i; r < j; ++r) elenged(be_.v[r]);
  }

  // The row line of a relation of one row, without its line end: in the
  // sketch's text, or, when that is read a stretch at a time, read into a
  // szoveg_resz appended to *olvasott.
  std::string_view egyetlen_sora(const vazlat_relacio& r,
                                 std::vector<szoveg_resz>* olvasott) {
    std::string_view szoveg;
    if (be_.reszekben) {
      olvasott->emplace_back(be_, kor_, r.kezd, r.veg);
      szoveg = olvasott->back().szoveg();
    } else {
      szoveg = be_.szoveg.substr(static_cast<std::size_t>(r.kezd),
                                 static_cast<std::size_t>(r.hossz()));
    }
    std::string_view sor;
    soronkent(szoveg, [&sor](std::string_view s, const char*) {
      sor = s;
      return false;
    });
    return sor;
  }

  // Lets go of the text of the relation r, where the sketch holds it.
  void elenged(const vazlat_relacio& r) {
    if (be_.reszekben) return;
    kor_.elenged(be_.szoveg.data() + r.kezd,
                 static_cast<std::size_t>(r.hossz()));
  }

  const bemenet_vazlat& be_;
  std::ostream& out_;
  const figyelmezteto& figyelmeztet_;
  const korlat& k_;
  kornyezet& kor_;
  const std::unique_ptr<mezo_szotar> sajat_;  // when none was given
  const mezo_szotar& szotar_;
  join_tervezo tervezo_;
  // Each pipeline asks anew; once `figyelmeztet_` said no, it is not asked
  // again.
  bool figyel_ = static_cast<bool>(figyelmeztet_);
  const std::size_t puffer_;  // a store's buffer
  const std::size_t hely_;    // the memory a stage's right operands may use
  const std::size_t blokk_;   // bytes of left rows a pipeline takes at once
  std::thread masolo_;        // copies the relations to the output
  std::exception_ptr masolas_hibaja_;
  // The left operand of the next stage: its fields, its rows, the store
  // they are in (if any) and their number.
  std::vector<int> mezok_;
  bal_oldal bal_;
  std::unique_ptr<atmeneti> bal_tar_;
  std::uint64_t bal_db_ = 0;
};

// Writes the output for the input `be` to `out` as `k` says, in the world
// `kor` gives (stores, memory let go of, text copied, progress): the
// command line, an empty line, every relation's block and the block of
// "result", the natural join of the relations folded from the left (see
// the top of this file). Nothing follows the command line and the empty
// line for an input without relations. `figyelmeztet` (when set) gets the
// fields of each join's operands that cannot match, before that join,
// until it returns false. `szotar`, when given, numbers the fields of the
// relations, each list its relation's. The text `be` refers to must stay
// as it is until this returns.
inline void kiir(const bemenet_vazlat& be, std::ostream& out,
                 const figyelmezteto& figyelmeztet, const korlat& k,
                 kornyezet& kor, const mezo_szotar* szotar = nullptr) {
  hajtogato(be, out, figyelmeztet, k, kor, szotar).futtat();
}

#endif  // NATJOIN_HAJTOGATAS_H_
