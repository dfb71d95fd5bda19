// Joins whose right operands are in memory, as one pipeline on every CPU: a
// stretch of the left rows goes through every join's probe in turn, and the
// stretches' output is handed on in order.

#ifndef NATJOIN_CSOVEZETEK_H_
#define NATJOIN_CSOVEZETEK_H_

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "kulcs_index.h"
#include "memoria.h"
#include "mezo.h"
#include "parhuzamos.h"
#include "sor_tar.h"
#include "terv.h"

// A right operand of a pipeline: its fields, numbered (see mezo_szotar),
// and its rows.
struct operandus {
  const std::vector<int>* mezok;
  const sor_tar* sorok;
};

// How a fold runs; none of it changes the result.
struct futas_modja {
  unsigned munkasok = 1;       // threads, the caller's among them
  std::size_t szakasz = 0;     // left rows per stretch of work; 0: chosen
  std::size_t lanc = 64;       // at most this many joins in one pipeline
  std::size_t adag = 1 << 20;  // bytes of output a thread hands on at once
  hash_titok titok;            // keys the hash of join keys
};

// A pipeline of joins: ((L ⋈ R1) ⋈ R2) ⋈ ... computed without storing the
// results in between. L's rows, a stretch at a time, go through the probe of
// R1's index; each row made goes on to R2's, and so on; the rows of the
// last join are the result. Each join step keeps its own rows in a small
// buffer that the next step empties when it is full, so a row of L is
// followed through every step before the rows made after it, and the
// result comes in the fold's order: L's rows, then R1's, then R2's ...
class csovezetek {
 public:
  // Plans the pipeline of a left input with the fields `bal_mezok` with
  // `jobbok` in turn and builds their indexes on up to `munkasok` threads.
  // The fields are numbered by the planner's dictionary; the planner is
  // only used while the pipeline is made, and a fold of many pipelines
  // shares one. With `futam`, pieces of the result rows may span
  // several columns (see join_tervezo). `jobbok` and the stores they name
  // must outlive the pipeline and stay unchanged. When `figyelmeztet` is
  // set, it gets the fields of each join's operands that cannot match (see
  // join_tervezo::nem_illeszkedo) until it returns false. `titok` keys the
  // hash of the join keys.
  csovezetek(const std::vector<int>& bal_mezok,
             const std::vector<operandus>& jobbok, unsigned munkasok,
             bool futam, const figyelmezteto& figyelmeztet,
             join_tervezo& tervezo, const hash_titok& titok);

  // The fields of the result: pointers into the dictionary's lists, valid
  // while those are.
  const std::vector<const mezo*>& mezok() const { return mezok_; }
  // The fields of the result, numbered.
  const std::vector<int>& szamok() const { return szamok_; }

  // Calls kimenet(v) for every result row made from the left rows
  // tol..ig - 1 of `bal`, in order, with v its pieces joined by commas (a
  // std::vector<std::string_view>, valid during the call). `bal` holds a
  // value per field of the left input in every row.
  template <class F>
  void futtat(const sor_tar& bal, std::size_t tol, std::size_t ig,
              F&& kimenet) const;

 private:
  struct lepes {
    join_terv t;
    const sor_tar* jobb = nullptr;
    int jobb_mezok = 0;
    int szeles = 0;  // the values of the rows made here
    std::vector<int> bal_kulcs;
    kulcs_index index;
    bool jobb_egesz = false;  // the result's pieces of b are whole rows
  };

  template <class F>
  class munka;

  std::vector<const mezo*> mezok_;
  std::vector<int> szamok_;
  std::vector<lepes> lepesek_;
};

// One thread's run of a pipeline: the buffers of its steps.
template <class F>
class csovezetek::munka {
 public:
  munka(const csovezetek& c, const sor_tar& bal, F& kimenet)
      : c_(c),
        bal_(bal),
        kimenet_(kimenet),
        puffer_(c.lepesek_.size()),
        puffer_sorok_(c.lepesek_.size(), 0),
        e2_(c.lepesek_.size()) {
    // A step's buffer holds about 4096 values: a batch of rows, or one
    // row when rows are wide.
    for (std::size_t k = 1; k < c.lepesek_.size(); ++k) {
      const std::size_t szeles =
          static_cast<std::size_t>(std::max(1, c.lepesek_[k - 1].szeles));
      kapacitas_.push_back(std::max<std::size_t>(1, 4096 / szeles));
      puffer_[k].reserve(kapacitas_.back() * szeles);
    }
  }

  void futtat(std::size_t tol, std::size_t ig) {
    const sor_tar& bal = bal_;
    std::vector<std::string_view> e[csomag];
    const std::string_view* sorok[csomag];
    std::string_view egesz[csomag];
    for (std::size_t a = tol; a < ig; a += csomag) {
      const std::size_t db = std::min(csomag, ig - a);
      for (std::size_t i = 0; i < db; ++i) {
        bal.ertekek(a + i, &e[i]);
        sorok[i] = e[i].data();
        egesz[i] = bal.sor(a + i);
      }
      csoport(0, sorok, egesz, db);
    }
    for (std::size_t k = 1; k < c_.lepesek_.size(); ++k) urit(k);
  }

 private:
  static constexpr std::size_t csomag = 16;

  // Joins `db` rows of step k's left side, the values of row i at
  // sorok[i] (and, for the pipeline's left input, its text at egesz[i]).
  // The rows are hashed and their slots fetched first, then the first
  // candidates, so that the cache misses of a batch overlap.
  void csoport(std::size_t k, const std::string_view* const* sorok,
               const std::string_view* egesz, std::size_t db) {
    const lepes& l = c_.lepesek_[k];
    const bool utolso = k + 1 == c_.lepesek_.size();
    std::uint64_t hash[csomag];
    bool jo[csomag];
    std::uint32_t jelolt[csomag];
    for (std::size_t i = 0; i < db; ++i) {
      jo[i] = megfelel(sorok[i], l.t.bal);
      hash[i] = l.index.hash(sorok[i], l.bal_kulcs);
      l.index.elohoz(hash[i]);
    }
    for (std::size_t i = 0; i < db; ++i) {
      jelolt[i] = jo[i] ? l.index.jelolt(hash[i]) : kulcs_index::nincs;
      if (jelolt[i] != kulcs_index::nincs) l.index.elohoz_hely(jelolt[i]);
    }
    for (std::size_t i = 0; i < db; ++i) {
      if (jelolt[i] == kulcs_index::nincs) continue;
      l.jobb->elohoz_szoveg(l.index.sor(jelolt[i]));
    }
    std::vector<std::string_view>& e2 = e2_[k];
    for (std::size_t i = 0; i < db; ++i) {
      if (!jo[i]) continue;
      const std::string_view* a = sorok[i];
      const std::uint32_t elso = l.index.keres(hash[i], a, l.bal_kulcs, &e2);
      for (std::uint32_t p = elso; p != kulcs_index::nincs;
           p = l.index.kovetkezo(p)) {
        l.index.elohoz_utana(p);
        const std::uint32_t b = l.index.sor(p);
        if (p != elso && !(utolso && l.jobb_egesz)) l.jobb->ertekek(b, &e2);
        if (utolso) {
          kiad(l, a, egesz == nullptr ? nullptr : &egesz[i], b);
        } else {
          tovabbad(k, a);
        }
      }
    }
  }

  // Hands the result row of a and b to the caller, as pieces.
  void kiad(const lepes& l, const std::string_view* a,
            const std::string_view* a_sor, std::uint32_t b) {
    const std::vector<join_terv::darab>& darabok = l.t.darabok;
    sor_.resize(darabok.size());
    const std::vector<std::string_view>& e2 = e2_.back();
    for (std::size_t k = 0; k < darabok.size(); ++k) {
      const join_terv::darab& d = darabok[k];
      if (d.jobb) {
        sor_[k] = d.elso == 0 && d.utolso == l.jobb_mezok - 1
                      ? l.jobb->sor(b)
                      : darab(e2.data(), d);
      } else {
        sor_[k] = a_sor != nullptr && d.elso == 0 && d.utolso == l.t.l - 1
                      ? *a_sor
                      : darab(a, d);
      }
    }
    kimenet_(sor_);
  }

  // The text of columns d.elso..d.utolso of the row whose values are at e;
  // they lie one after the other in its text.
  static std::string_view darab(const std::string_view* e,
                                const join_terv::darab& d) {
    const char* kezd = e[d.elso].data();
    const std::string_view& u = e[d.utolso];
    return std::string_view(
        kezd, static_cast<std::size_t>(u.data() + u.size() - kezd));
  }

  // Puts the row of a and the right row whose values are in e2_[k] in the
  // buffer of step k + 1.
  void tovabbad(std::size_t k, const std::string_view* a) {
    const lepes& l = c_.lepesek_[k];
    const std::vector<std::string_view>& e2 = e2_[k];
    std::vector<std::string_view>& p = puffer_[k + 1];
    const int bal_db = l.t.l;
    for (int c : l.t.ki) p.push_back(c < bal_db ? a[c] : e2[c - bal_db]);
    if (++puffer_sorok_[k + 1] == kapacitas_[k]) urit(k + 1);
  }

  // Joins the rows in the buffer of step k and empties it.
  void urit(std::size_t k) {
    std::vector<std::string_view>& p = puffer_[k];
    const std::size_t szeles =
        static_cast<std::size_t>(c_.lepesek_[k - 1].szeles);
    const std::size_t n = puffer_sorok_[k];
    const std::string_view* sorok[csomag];
    for (std::size_t a = 0; a < n; a += csomag) {
      const std::size_t db = std::min(csomag, n - a);
      for (std::size_t i = 0; i < db; ++i)
        sorok[i] = p.data() + (a + i) * szeles;
      csoport(k, sorok, nullptr, db);
    }
    p.clear();
    puffer_sorok_[k] = 0;
  }

  const csovezetek& c_;
  const sor_tar& bal_;
  F& kimenet_;
  std::vector<std::vector<std::string_view>> puffer_;
  std::vector<std::size_t> puffer_sorok_;
  std::vector<std::size_t> kapacitas_;
  std::vector<std::vector<std::string_view>> e2_;
  std::vector<std::string_view> sor_;
};

inline csovezetek::csovezetek(const std::vector<int>& bal_mezok,
                              const std::vector<operandus>& jobbok,
                              unsigned munkasok, bool futam,
                              const figyelmezteto& figyelmeztet,
                              join_tervezo& tervezo,
                              const hash_titok& titok)
    : lepesek_(jobbok.size()) {
  const mezo_szotar& szotar = tervezo.szotar();
  std::vector<int> mezok = bal_mezok;
  bool figyel = static_cast<bool>(figyelmeztet);
  for (std::size_t k = 0; k < jobbok.size(); ++k) {
    lepes& l = lepesek_[k];
    const std::vector<int>& jobb_mezok = *jobbok[k].mezok;
    if (figyel) {
      figyel = tervezo.nem_illeszkedo(mezok, jobb_mezok, [&](int a, int b) {
        return figyelmeztet(szotar[a], szotar[b]);
      });
    }
    // A step's left rows are runs of one text only for the left input.
    l.t = tervezo.tervez(mezok, jobb_mezok, futam && k == 0, futam);
    l.jobb = jobbok[k].sorok;
    l.jobb_mezok = static_cast<int>(jobb_mezok.size());
    l.szeles = static_cast<int>(l.t.ki.size());
    l.bal_kulcs = l.t.kulcs_oszlopok(false);
    l.jobb_egesz = true;
    for (const join_terv::darab& d : l.t.darabok) {
      if (d.jobb && (d.elso != 0 || d.utolso != l.jobb_mezok - 1)) {
        l.jobb_egesz = false;
      }
    }
    mezok = std::move(l.t.mezok);
  }
  mezok_.reserve(mezok.size());
  for (int f : mezok) mezok_.push_back(&szotar[f]);
  szamok_ = std::move(mezok);
  // Each index on its own thread when there are several, else all threads
  // on the one.
  const unsigned egyenkent = lepesek_.size() > 1 ? 1 : std::max(1u, munkasok);
  parhuzamosan(
      lepesek_.size() > 1 ? munkasok : 1, lepesek_.size(), [&](std::size_t k) {
        lepes& l = lepesek_[k];
        l.index.epit(*l.jobb, l.t.kulcs_oszlopok(true), l.t.jobb, egyenkent,
                     titok);
      });
}

template <class F>
void csovezetek::futtat(const sor_tar& bal, std::size_t tol, std::size_t ig,
                        F&& kimenet) const {
  if (lepesek_.empty()) return;
  munka<std::remove_reference_t<F>> m(*this, bal, kimenet);
  m.futtat(tol, ig);
}

// Rows of text made by one thread, each closed by "\n", and, when asked
// for, where each ends.
struct adag {
  tomb<char> szoveg;
  tomb<std::uint64_t> vegek;
  void clear() {
    szoveg.clear();
    vegek.clear();
  }
};

// Runs the pipeline `c` over the left rows `bal` and calls feldolgoz(a) on
// the caller's thread with the result rows as text, in order, an adag `a` at a
// time (with the row ends when `vegek`). With more than one thread, the
// left rows are cut into stretches that the threads take in turn, each
// writing its rows into adags of its own; the caller takes the adags of
// one stretch after the other. A thread stops while two adags per thread
// wait, unless none of its stretch waits and the caller takes that stretch
// now, so memory stays bounded whatever a stretch makes and the stretch
// being taken always goes on.
template <class Feldolgoz>
void sorrendben(const csovezetek& c, const sor_tar& bal,
                const futas_modja& mod, bool vegek, Feldolgoz&& feldolgoz) {
  const std::size_t adag_meret = std::max<std::size_t>(1, mod.adag);
  const std::size_t n = bal.size();
  const unsigned munkasok = std::max(1u, mod.munkasok);
  auto sorba_ir = [vegek](adag& a, const std::vector<std::string_view>& v) {
    sorba(v.data(), v.size(), &a.szoveg);
    if (vegek) a.vegek.push_back(a.szoveg.size());
  };
  // One left row cannot be shared out.
  if (munkasok == 1 || n <= 1) {
    adag a;
    c.futtat(bal, 0, n, [&](const std::vector<std::string_view>& v) {
      sorba_ir(a, v);
      if (a.szoveg.size() >= adag_meret) {
        feldolgoz(a);
        a.clear();
      }
    });
    feldolgoz(a);
    return;
  }

  // Stretches are given out in order as threads ask for them. Unless
  // mod.szakasz fixes their size, each is sized from the output per left
  // row seen so far, to make about half an adag: small enough that several
  // fit in what may wait, so a thread seldom waits for the writer.
  struct szakasz {
    std::deque<adag> kesz;
    bool vege = false;
  };
  struct allapot {
    std::mutex zar;
    std::condition_variable valtozott;
    std::deque<szakasz> szakaszok;  // in the order given out
    std::size_t kiosztva = 0;       // left rows given out
    double bajt = 0, sor = 0;       // output and left rows of done stretches
    std::vector<adag> szabad;       // taken, to be filled again
    std::size_t iro = 0;            // the stretch the caller takes now
    std::size_t varo = 0;           // bytes waiting to be taken
    bool leall = false;
  } all;
  const std::size_t varhat = 2 * adag_meret * munkasok;
  const std::size_t legfeljebb = std::max<std::size_t>(
      1, std::min<std::size_t>(n / (std::size_t{munkasok} * 8), 1 << 16));

  // Gives out the next stretch: sets *s, *tol and *ig; false when none is
  // left or the run is to stop.
  auto kioszt = [&](std::size_t* s, std::size_t* tol, std::size_t* ig) {
    std::lock_guard<std::mutex> zar(all.zar);
    if (all.leall || all.kiosztva >= n) return false;
    std::size_t k = mod.szakasz;
    if (k == 0) {
      k = 256;
      if (all.sor > 0) {
        const double per_sor = std::max(all.bajt / all.sor, 1.0);
        k = static_cast<std::size_t>(
            std::max(1.0, static_cast<double>(adag_meret) / 2 / per_sor));
      }
      k = std::min(k, legfeljebb);
    }
    *s = all.szakaszok.size();
    *tol = all.kiosztva;
    *ig = std::min(n, *tol + k);
    all.kiosztva = *ig;
    all.szakaszok.emplace_back();
    all.valtozott.notify_all();
    return true;
  };
  // Hands a over for stretch s (the last of it when `sorok` > 0: that many
  // left rows made `bajt` bytes); waits while too much already waits and
  // the caller is not taking this stretch with nothing of it waiting.
  // False when the run is to stop.
  auto atad = [&](std::size_t s, adag& a, std::size_t sorok, std::size_t bajt) {
    std::unique_lock<std::mutex> zar(all.zar);
    all.valtozott.wait(zar, [&] {
      return all.leall || all.varo < varhat ||
             (s == all.iro && all.szakaszok[s].kesz.empty());
    });
    if (all.leall) return false;
    all.varo += a.szoveg.size();
    all.szakaszok[s].kesz.push_back(std::move(a));
    if (sorok > 0) {
      all.szakaszok[s].vege = true;
      all.sor += static_cast<double>(sorok);
      all.bajt += static_cast<double>(bajt);
    }
    // The memory of an adag already taken, so that fresh pages are not
    // asked for again and again.
    a = adag();
    if (!all.szabad.empty()) {
      a = std::move(all.szabad.back());
      all.szabad.pop_back();
    }
    all.valtozott.notify_all();
    return true;
  };
  std::exception_ptr elso_hiba;
  auto munka = [&]() {
    try {
      adag a;
      for (std::size_t s, tol, ig; kioszt(&s, &tol, &ig);) {
        bool tovabb = true;
        std::size_t bajt = 0;
        c.futtat(bal, tol, ig, [&](const std::vector<std::string_view>& v) {
          if (!tovabb) return;
          const std::size_t elotte = a.szoveg.size();
          sorba_ir(a, v);
          bajt += a.szoveg.size() - elotte;
          if (a.szoveg.size() >= adag_meret) tovabb = atad(s, a, 0, 0);
        });
        if (!tovabb || !atad(s, a, ig - tol, bajt)) return;
      }
    } catch (...) {
      std::lock_guard<std::mutex> zar(all.zar);
      if (!elso_hiba) elso_hiba = std::current_exception();
      all.leall = true;
      all.valtozott.notify_all();
    }
  };
  std::vector<std::thread> szalak;
  auto leallit = [&]() {
    {
      std::lock_guard<std::mutex> zar(all.zar);
      all.leall = true;
      all.valtozott.notify_all();
    }
    for (std::thread& t : szalak) t.join();
  };
  try {
    for (unsigned i = 0; i < munkasok; ++i) szalak.emplace_back(munka);
  } catch (...) {
    // Fewer threads than asked for: the ones that started do the work.
  }
  if (szalak.empty()) {  // none: the caller does it alone
    futas_modja egy = mod;
    egy.munkasok = 1;
    sorrendben(c, bal, egy, vegek, feldolgoz);
    return;
  }
  try {
    for (std::size_t s = 0;; ++s) {
      std::unique_lock<std::mutex> zar(all.zar);
      all.valtozott.wait(zar, [&] {
        return all.leall || s < all.szakaszok.size() || all.kiosztva >= n;
      });
      if (all.leall || s >= all.szakaszok.size()) break;
      all.iro = s;
      all.valtozott.notify_all();
      szakasz& sz = all.szakaszok[s];
      for (;;) {
        all.valtozott.wait(
            zar, [&] { return all.leall || !sz.kesz.empty() || sz.vege; });
        if (all.leall) break;
        if (sz.kesz.empty()) break;  // the stretch is done
        adag a = std::move(sz.kesz.front());
        sz.kesz.pop_front();
        all.varo -= a.szoveg.size();
        all.valtozott.notify_all();
        zar.unlock();
        feldolgoz(a);
        a.clear();
        zar.lock();
        if (all.szabad.size() < munkasok) all.szabad.push_back(std::move(a));
      }
      if (all.leall) break;
    }
  } catch (...) {
    leallit();
    throw;
  }
  leallit();
  if (elso_hiba) std::rethrow_exception(elso_hiba);
}

#endif  // NATJOIN_CSOVEZETEK_H_
