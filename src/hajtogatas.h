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
#include "korlat.h"
#include "haladas.h"
#include "kulcs_index.h"
#include "mezo_lista.h"
#include "sor_olvaso.h"
#include "sor_tar.h"
#include "szoveg.h"
#include "terv.h"

namespace felosztas {

}  // namespace felosztas

// The memory counted for a join of a pipeline besides its right operand's
// rows: its step and plan, and its index's fixed part; on each thread, its
// level of rows in flight; and for each field of the right operand, its
// share of the plans.
constexpr std::size_t kLepesKoltseg = 1024;
constexpr std::size_t kSzintKoltseg = 256;
constexpr std::size_t kMezoKoltseg = 64;

// Writes the output for the input `be` to `out` within the budget `k`: the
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
                 const mezo_szotar* szotar_ = nullptr) {
  // A relation's rows as they were read: stretches without a carriage
  // return in one write, the others line by line.
  auto sorokat_ir = [&](const vazlat_relacio& r) {
    const char* p = r.kezd;
    while (p != r.veg) {
      const char* q = r.veg;
      if (static_cast<std::size_t>(q - p) > kElengedes) {
        q = static_cast<const char*>(
            std::memchr(p + kElengedes, '\n',
                        static_cast<std::size_t>(r.veg - p - kElengedes)));
        q = q == nullptr ? r.veg : q + 1;
      }
      const std::size_t n = static_cast<std::size_t>(q - p);
      if (q[-1] == '\n' && std::memchr(p, '\r', n) == nullptr) {
        const std::size_t kesz = k.szoveget_ir ? k.szoveget_ir(out, p, n) : 0;
        out.write(p + kesz, static_cast<std::streamsize>(n - kesz));
      } else {
        soronkent(
            std::string_view(p, n), [&](std::string_view sor, const char*) {
              out.write(sor.data(), static_cast<std::streamsize>(sor.size()));
              out.put('\n');
              return true;
            });
      }
      if (k.elenged) k.elenged(p, n);
      p = q;
    }
  };
  auto relaciokat_ir = [&]() {
    out << be.cmd << "\n\n";
    for (const vazlat_relacio& r : be.v) {
      fejlec_ir(out, r.nev, r.mezok);
      sorokat_ir(r);
      out << "\n";
    }
  };
  if (be.v.size() <= 1) {
    relaciokat_ir();
    if (be.v.empty()) return;
    fejlec_ir(out, "result", be.v[0].mezok);
    sorokat_ir(be.v[0]);
    out << "\n";
    return;
  }
  // The relations are copied to the output on a thread of their own while
  // the joins run, up to the last join's rows.
  std::exception_ptr masolas_hibaja;
  std::thread masolo;
  if (k.munkasok > 1) {
    masolo = std::thread([&]() {
      try {
        relaciokat_ir();
      } catch (...) {
        masolas_hibaja = std::current_exception();
      }
    });
  } else {
    relaciokat_ir();
  }
  auto masolas_vege = [&]() {
    if (masolo.joinable()) masolo.join();
    if (masolas_hibaja) std::rethrow_exception(masolas_hibaja);
  };
  struct var {  // waits for the copy on every way out
    std::thread& t;
    ~var() {
      if (t.joinable()) t.join();
    }
  } var_ra{masolo};

  std::unique_ptr<mezo_szotar> sajat;
  if (szotar_ == nullptr) {
    std::vector<mezo_nezet> listak;
    for (const vazlat_relacio& r : be.v) listak.emplace_back(r.mezok);
    sajat = std::make_unique<mezo_szotar>(listak);
  }
  const mezo_szotar& szotar = szotar_ != nullptr ? *szotar_ : *sajat;
  join_tervezo tervezo(szotar);
  // Each pipeline asks anew; once `figyelmeztet` said no, it is not asked
  // again.
  bool figyel = static_cast<bool>(figyelmeztet);
  const figyelmezteto egyszer =
      figyel ? figyelmezteto([&](const mezo& a, const mezo& b) {
        return figyel = figyel && figyelmeztet(a, b);
      })
             : nullptr;
  std::vector<int> mezok = szotar.szamok(std::size_t{0});
  bal_oldal bal{be.v[0].kezd, be.v[0].veg, nullptr};
  std::unique_ptr<atmeneti> bal_tar;  // the store bal's rows are in, if any
  std::uint64_t bal_db = be.v[0].sorok;  // bal's rows
  const std::size_t puffer = puffer_meret(k.keret, 4);
  const std::size_t hely = std::max<std::size_t>(k.keret / 2, 1);
  // Two blocks of left rows are held at a time: one joined, the next read.
  const std::size_t blokk =
      k.blokk != 0
          ? k.blokk
          : std::min<std::size_t>(std::max<std::size_t>(k.keret / 16, 1),
                                  std::size_t{8} << 20);
  const std::size_t lanc = std::max<std::size_t>(1, k.lanc);
  // A right operand's text and rows, the copy its index makes of them
  // when a key repeats (see kulcs_index), and what its step keeps whatever
  // its rows: a fold of many small relations is then cut into pipelines
  // that each fit.
  auto igeny = [&](const vazlat_relacio& r) {
    return 2 * static_cast<std::uint64_t>(r.veg - r.kezd) +
           r.sorok * felosztas::kSorKoltseg + kLepesKoltseg +
           std::uint64_t{k.munkasok} * kSzintKoltseg +
           r.mezok.size() * kMezoKoltseg;
  };
  auto eredmeny_fejlec = [&]() {
    masolas_vege();
    std::vector<const mezo*> m;
    for (int f : mezok) m.push_back(&szotar[f]);
    fejlec_ir(out, "result", m);
  };
  // The last relation after the first without rows, or 0.
  std::size_t utolso_ures = 0;
  for (std::size_t r = 1; r < be.v.size(); ++r) {
    if (be.v[r].sorok == 0) utolso_ures = r;
  }
  for (std::size_t i = 1; i < be.v.size();) {
    // Once the rows so far are none, or a relation to come has none, so
    // has the result: the joins left only plan their fields (and meet
    // their warnings), at a cost of no more than their fields.
    if (bal_db == 0 || utolso_ures >= i) {
      mezok = mezoket_tervez(
          tervezo, std::move(mezok), be.v.size() - i,
          [&](std::size_t r) { return szotar.szamok(i + r); },
          figyel ? egyszer : figyelmezteto(), k.titok.k0 ^ k.titok.k1);
      eredmeny_fejlec();
      out << "\n";
      return;
    }
    // The stage: joins i..j - 1 as a pipeline, or join i alone, partitioned.
    std::size_t j = i;
    for (std::uint64_t ossz = 0; j < be.v.size() && j - i < lanc; ++j) {
      const std::uint64_t g = igeny(be.v[j]);
      if (g > k.resz_felett || g > hely - std::min<std::uint64_t>(ossz, hely)) {
        break;
      }
      ossz += g;
    }
    const bool utolso = std::max(j, i + 1) == be.v.size();
    if (k.jelzo != nullptr) {
      k.jelzo->relacio = static_cast<std::uint32_t>(std::max(j, i + 1));
      k.jelzo->relaciok = static_cast<std::uint32_t>(be.v.size());
      k.jelzo->reszekben = j == i;
      k.jelzo->kezd(haladas::illesztes, j == i ? 0 : bal_db);
    }
    std::unique_ptr<atmeneti> tar;
    std::unique_ptr<rekord_iro> iro;
    std::uint64_t n = 0;
    if (!utolso) {
      tar = k.uj_tar();
      iro = std::make_unique<rekord_iro>(tar.get(), puffer);
    }
    if (j == i) {
      const vazlat_relacio& jobb = be.v[i];
      const std::vector<int> jobb_mezok = szotar.szamok(i);
      // The join's plan, as a pipeline over no rows that each part's
      // pipeline copies.
      const sor_tar nincs_sor;
      const csovezetek minta(mezok, {operandus{&jobb_mezok, &nincs_sor}}, 1,
                             true, figyel ? egyszer : figyelmezteto(),
                             tervezo, k.titok);
      const std::size_t bal_mezok = mezok.size();
      mezok = minta.szamok();
      std::unique_ptr<sor_forras> f =
          bal.tar != nullptr
              ? std::make_unique<sor_forras>(bal.tar, puffer)
              : std::make_unique<sor_forras>(bal.kezd, bal.veg, &k.elenged);
      if (utolso) {
        eredmeny_fejlec();
        felosztott_join(*f, bal_mezok, jobb, minta, k,
                        [&](std::uint64_t, std::string_view sor) {
                          out.write(sor.data(),
                                    static_cast<std::streamsize>(sor.size()));
                          out.put('\n');
                          if (k.jelzo != nullptr) k.jelzo->sorok.fetch_add(1);
                        });
      } else {
        felosztott_join(
            *f, bal_mezok, jobb, minta, k,
            [&](std::uint64_t, std::string_view sor) { iro->ir(n++, sor); });
      }
      j = i + 1;
    } else {
      // The right operands' rows, referring to the input's text.
      std::vector<sor_tar> sorok(j - i);
      std::vector<std::vector<int>> jobb_mezok(j - i);
      std::vector<operandus> jobbok;
      parhuzamosan(k.munkasok, j - i,
                   [&](std::size_t r) { sorok[r] = sorai(be.v[i + r]); });
      for (std::size_t r = i; r < j; ++r) {
        jobb_mezok[r - i] = szotar.szamok(r);
        jobbok.push_back(operandus{&jobb_mezok[r - i], &sorok[r - i]});
      }
      // The left rows' first block is read while the indexes are built.
      blokk_olvaso olvaso(bal, mezok.size(), blokk, puffer,
                                     &k.elenged);
      elore_olvaso blokkok(&olvaso, k.munkasok > 1);
      const csovezetek c(mezok, jobbok, k.munkasok, true,
                         figyel ? egyszer : figyelmezteto(), tervezo, k.titok);
      mezok = c.szamok();
      for (std::size_t r = i; r < j; ++r) {
        if (!c.masolt(r - i)) continue;
        sorok[r - i] = sor_tar();
        if (k.elenged) {
          k.elenged(be.v[r].kezd,
                    static_cast<std::size_t>(be.v[r].veg - be.v[r].kezd));
        }
      }
      if (utolso) eredmeny_fejlec();
      sor_tar bal_sorok;
      while (blokkok.kovetkezo(&bal_sorok)) {
        sorrendben(c, bal_sorok, k, !utolso, [&](const adag& a) {
          if (utolso) {
            out.write(a.szoveg.data(),
                      static_cast<std::streamsize>(a.szoveg.size()));
            if (k.jelzo != nullptr) {
              k.jelzo->sorok.fetch_add(static_cast<std::uint64_t>(
                  std::count(a.szoveg.data(),
                             a.szoveg.data() + a.szoveg.size(), '\n')));
            }
            return;
          }
          std::uint64_t kezd = 0;
          for (std::size_t r = 0; r < a.vegek.size(); ++r) {
            iro->ir(n++, std::string_view(a.szoveg.data() + kezd,
                                          a.vegek[r] - kezd - 1));
            kezd = a.vegek[r];
          }
        });
        if (k.jelzo != nullptr) k.jelzo->halad(bal_sorok.size());
      }
      olvaso.mind_elenged();
      if (k.elenged) {
        for (std::size_t r = i; r < j; ++r) {
          k.elenged(be.v[r].kezd,
                    static_cast<std::size_t>(be.v[r].veg - be.v[r].kezd));
        }
      }
    }
    if (utolso) {
      out << "\n";
      return;
    }
    iro->urit();
    bal_db = n;
    bal = bal_oldal{nullptr, nullptr, tar.get()};
    bal_tar = std::move(tar);
    i = j;
  }
}

#endif  // NATJOIN_HAJTOGATAS_H_
