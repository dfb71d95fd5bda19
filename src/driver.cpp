// natjoin INPUT_FILE OUTPUT_FILE: reads relations, folds their natural join
// from the left, and writes the relations and the result.
//
// "-" names standard input or standard output. An output file is written to
// a new file beside it and renamed over it, so a failed run leaves the old
// file as it was.

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <new>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "allapot.h"
#include "bemenet_fajl.h"
#include "fajl_tar.h"
#include "hajtogatas.h"
#include "keret.h"
#include "kimenet_fajl.h"
#include "szokozok.h"

namespace {

// The warnings of a run, on standard error as "natjoin: FILE:LINE:
// figyelem: ...": at most kLegfeljebb lines, then one that says how many
// more there were, as compilers cap their errors. A crafted input can make
// millions of them.
class figyelmeztetesek {
 public:
  static constexpr std::uint64_t kLegfeljebb = 20;

  // `fajl` names the input in the messages.
  explicit figyelmeztetesek(std::string fajl) : fajl_(std::move(fajl)) {}

  // Prints the warning `uzenet` about line `sor`, while lines are left.
  void sor(int sor, const std::string& uzenet) {
    ++egyeb_;
    if (kiirt_ < kLegfeljebb) sort_ir(sor, uzenet);
  }

  // Learns the relations of the input, which `sz` numbers the fields of,
  // for the type warnings, and warns of each field a header repeats. Both
  // must outlive this.
  void relaciok(const bemenet_vazlat& be, const mezo_szotar& sz) {
    be_ = &be;
    tipusok_ = nem_illeszkedo_szama(sz);
    ismetlodo_mezok(sz, [&](std::size_t l, int szam) {
      sor(be.v[l].fejlec_sor, "a(z) " + idez(sz[szam].nev + " " +
                                             sz[szam].tipus) +
                                  " mezo tobbszor szerepel a fejlecben");
    });
  }

  // Warns of each column that joins in which a relation's values begin or
  // end with a blank (see szokozos_ertekek), once a relation and column.
  void szokozok(const bemenet_vazlat& be, const mezo_szotar& sz,
                kornyezet& kor) {
    szokozos_ertekek(
        be, sz, kor,
        [&](std::size_t l, std::size_t i, int n, std::string_view ertek) {
          const vazlat_relacio& r = be.v[l];
          const mezo& m = r.mezok[i];
          sor(n, "a(z) " + idez(ertek) + " ertek " + szel_szokoz(ertek) + " (" +
                     idez(r.nev) + " relacio, " + idez(m.nev + " " + m.tipus) +
                     " mezo): ez is az ertek resze");
        });
  }

  // Prints the warning for two fields that share a name but not a type,
  // once for each name and pair of types, naming the relation and the
  // header of each (the first that holds it). Returns false when no more
  // warnings will be printed.
  bool tipus(const mezo& bal, const mezo& jobb) {
    const bool sorban = bal.tipus < jobb.tipus;
    auto kulcs = std::make_tuple(bal.nev, sorban ? bal.tipus : jobb.tipus,
                                 sorban ? jobb.tipus : bal.tipus);
    if (latott_.count(kulcs) != 0) return true;
    if (kiirt_ == kLegfeljebb) return false;
    latott_.insert(std::move(kulcs));
    const vazlat_relacio& a = relacio(bal);
    const vazlat_relacio& b = relacio(jobb);
    auto hol = [](const vazlat_relacio& r) {
      return " (" + idez(r.nev) + ", " + std::to_string(r.fejlec_sor) +
             ". sor)";
    };
    sort_ir(std::max(a.fejlec_sor, b.fejlec_sor),
            "a(z) " + idez(bal.nev) + " mezo " + idez(bal.tipus) + hol(a) +
                " es " + idez(jobb.tipus) + hol(b) +
                " tipussal nem illeszkedik");
    return true;
  }

  // The engines' way to call tipus().
  figyelmezteto tipusokra() {
    return
        [this](const mezo& bal, const mezo& jobb) { return tipus(bal, jobb); };
  }

  // Meets the type warnings the fold has not met, when it stopped before
  // its last join, by planning the joins' fields alone; `mag` as for
  // mezoket_tervez.
  void tipusokat_bejar(const mezo_szotar& sz, std::uint64_t mag) {
    if (latott_.size() == tipusok_ || kiirt_ >= kLegfeljebb ||
        sz.listak() < 2) {
      return;
    }
    join_tervezo t(sz);
    mezoket_tervez(
        t, sz.szamok(std::size_t{0}), sz.listak() - 1,
        [&sz](std::size_t r) { return sz.lista(r + 1); }, tipusokra(), mag);
  }

  // Prints how many warnings were left out, if any were and some were
  // shown; once.
  void vege() {
    const std::uint64_t kimaradt = egyeb_ + tipusok_ - kiirt_;
    if (kiirt_ > 0 && kimaradt > 0 && !vege_) {
      std::cerr << "natjoin: figyelem: tovabbi " << kimaradt
                << " figyelmeztetes kimaradt\n";
    }
    vege_ = true;
  }

 private:
  void sort_ir(int sor, const std::string& uzenet) {
    ++kiirt_;
    std::cerr << "natjoin: " << fajl_ << ":" << sor << ": figyelem: " << uzenet
              << "\n";
  }
  // The relation whose header holds the field `m` (one of the dictionary's),
  // the first if several share it.
  const vazlat_relacio& relacio(const mezo& m) {
    auto kezd = [this](std::size_t l) {
      return reinterpret_cast<std::uintptr_t>(be_->v[l].mezok.begin());
    };
    // Made at the first type warning: most inputs have none.
    if (futamok_.empty()) {
      for (std::size_t l = 0; l < be_->v.size(); ++l) {
        const std::uintptr_t k = kezd(l);
        const std::uintptr_t v = reinterpret_cast<std::uintptr_t>(
            be_->v[l].mezok.begin() + be_->v[l].mezok.size());
        // The next header's fields follow the last ones, or are the same
        // (a header like the one before shares its fields).
        if (!futamok_.empty() &&
            (k == futamok_.back().veg || k == kezd(l - 1))) {
          futamok_.back().veg = std::max(futamok_.back().veg, v);
          futamok_.back().utolso = l + 1;
        } else {
          futamok_.push_back(futam{k, v, l, l + 1});
        }
      }
      std::sort(futamok_.begin(), futamok_.end(),
                [](const futam& a, const futam& b) { return a.kezd < b.kezd; });
    }
    const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(&m);
    const futam& f = *std::prev(std::upper_bound(
        futamok_.begin(), futamok_.end(), p,
        [](std::uintptr_t x, const futam& g) { return x < g.kezd; }));
    // Within a stretch the fields begin in order: the last header whose
    // fields begin at or before m's ...
    std::size_t a = f.elso, b = f.utolso;
    while (b - a > 1) {
      const std::size_t c = a + (b - a) / 2;
      (kezd(c) <= p ? a : b) = c;
    }
    // ... and the first with fields that begins where it does: before it,
    // those that begin earlier and those without fields.
    const std::uintptr_t k = kezd(a);
    std::size_t lo = f.elso, hi = a;
    while (lo < hi) {
      const std::size_t c = lo + (hi - lo) / 2;
      if (kezd(c) < k || be_->v[c].mezok.size() == 0) {
        lo = c + 1;
      } else {
        hi = c;
      }
    }
    return be_->v[lo];
  }

  std::string fajl_;
  std::uint64_t kiirt_ = 0;    // lines printed
  std::uint64_t egyeb_ = 0;    // warnings other than of types, all of them
  std::uint64_t tipusok_ = 0;  // type warnings (nem_illeszkedo_szama)
  bool vege_ = false;          // vege() was called
  const bemenet_vazlat* be_ = nullptr;
  // The relations [elso, utolso) whose fields lie side by side in the
  // sketch's memory, in [kezd, veg): one stretch for each block of fields.
  struct futam {
    std::uintptr_t kezd, veg;
    std::size_t elso, utolso;
  };
  // The stretches, by where they begin.
  std::vector<futam> futamok_;
  // The type warnings printed.
  std::set<std::tuple<std::string, std::string, std::string>> latott_;
};

// A secret for the hash of join keys, new for every run (see hash_titok).
hash_titok uj_titok() {
  std::array<std::uint64_t, 4> k{};
  std::size_t kesz = 0;
  while (kesz < sizeof k) {
    const ssize_t n = ::getrandom(reinterpret_cast<char*>(k.data()) + kesz,
                                  sizeof k - kesz, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    kesz += static_cast<std::size_t>(n);
  }
  if (kesz < sizeof k) {  // a kernel without getrandom, or one that denies it
    std::random_device r;
    for (std::uint64_t& x : k) x = std::uint64_t{r()} << 32 ^ r();
  }
  return hash_titok(k);
}

// The world of a run: its stores, in memory within a quarter of the budget
// and past that in nameless files beside the output (tarak); the input's
// pages let go of once read, when it is mapped; its rows copied to the
// output file to file, when it is a file; the status line told, when one
// is drawn.
class futas_kornyezete : public kornyezet {
 public:
  // `text` and `jelzo` must outlive this.
  futas_kornyezete(const bemenet_szoveg& text, haladas* jelzo)
      : text_(text), jelzo_(jelzo) {}

  std::unique_ptr<atmeneti> uj_tar() override { return tarak->uj(); }
  void elenged(const char* p, std::size_t n) override {
    if (text_.lekepezett()) lapokat_elenged(text_.szoveg().data(), p, n);
  }
  std::size_t szoveget_ir(std::ostream& out, std::uint64_t hol,
                          std::size_t n) override {
    if (text_.fd() < 0) return 0;
    const char* p = text_.lekepezett() ? text_.szoveg().data() + hol : nullptr;
    return fajlbol_masol(out, text_.fd(), hol, n, p);
  }
  std::size_t szoveget_olvas(std::uint64_t hol, char* p,
                             std::size_t n) override {
    return text_.olvas(hol, p, n);
  }
  haladas* jelzo() override { return jelzo_; }

  // Where the stores come from; set before the fold runs.
  tar_keret* tarak = nullptr;

 private:
  const bemenet_szoveg& text_;
  haladas* jelzo_;
};

constexpr char kHasznalat[] =
    "A parameterezes: natjoin INPUT_FILE OUTPUT_FILE\n"
    "Beolvassa az INPUT_FILE relacioit, balrol jobbra veszi a termeszetes\n"
    "illesztesuket, es a relaciokat meg az eredmenyt (\"result\") az\n"
    "OUTPUT_FILE-ba irja. A \"-\" a szabvanyos bemenet, illetve kimenet.\n"
    "Reszletek: man natjoin\n";

// The number of CPUs the process may run on, at least 1.
unsigned processzorok() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// Sketches the input of `text` into *be: read whole, on up to `munkasok`
// threads, or, when it is left where it lies, a stretch at a time into
// *puffer. Returns false, with the first malformed line in *h (a view into
// the text or *puffer), as bemenet_vazol does.
bool vazol(const bemenet_szoveg& text, futas_kornyezete& kor,
           figyelmeztetesek& f, unsigned munkasok, tomb<char>* puffer,
           bemenet_vazlat* be, hiba* h) {
  auto figyel = [&f](int n, const std::string& uzenet) { f.sor(n, uzenet); };
  if (text.reszekben()) {
    return reszenkent_vazol(
        text, kOlvasas, puffer, be, h,
        [&kor](std::size_t n) {
          if (haladas* jelzo = kor.jelzo()) jelzo->halad(n);
        },
        figyel);
  }
  return bemenet_vazol(
      text.szoveg(), be, h,
      [&kor](const char* p, std::size_t n) {
        kor.elenged(p, n);
        if (haladas* jelzo = kor.jelzo()) jelzo->halad(n);
      },
      figyel, munkasok);
}

// Reads `in_name` ("-": standard input), parses it and writes the output;
// returns the exit status.
int futtat(const char* in_name, const char* out_name) {
  const bool std_in = std::strcmp(in_name, "-") == 0;
  int ifile = std_in ? 0 : ::open(in_name, O_RDONLY | O_CLOEXEC);
  if (ifile < 0) {
    const int err = errno;
    // Standard output may be the data's way out; keep it clean then.
    if (std::strcmp(out_name, "-") != 0) {
      std::cout << "Nincs ilyen INPUT_FILE.\n";
    }
    return rendszer_hiba(in_name, err);
  }
  // The relations refer to the text: it lives until the output is written.
  const std::string cut_short = std::string("natjoin: ") + in_name +
                                ": a bemenet megvaltozott olvasas kozben\n";
  // What is read beyond a share of the budget goes to a temporary file
  // beside the output, to be mapped; under an address space limit, an input
  // past that share is not mapped but read a stretch at a time.
  const std::uint64_t keret = memoria_keret();
  const std::uint64_t hatar = memoria_hatar(keret);
  const std::string dir =
      std::strcmp(out_name, "-") == 0 ? "" : konyvtar(out_name);
  // On a terminal, a run that takes a while shows how far it is.
  haladas allas;
  const allapot_sor allapot(allas);
  bemenet_szoveg text;
  int err = text.betolt(ifile, std_in ? nullptr : out_name, cut_short, hatar,
                        dir, terkep_keret(keret));
  if (!std_in) ::close(ifile);
  if (err != 0) return rendszer_hiba(in_name, err);

  korlat k;
  // Under RLIMIT_AS the mapped input leaves that much less for the fold.
  k.keret = static_cast<std::size_t>(std::min<std::uint64_t>(
      text.lekepezett() ? memoria_keret(text.szoveg().size()) : keret,
      SIZE_MAX));
  k.munkasok = szalak(processzorok(), k.keret);
  k.titok = uj_titok();
  futas_kornyezete kor(text, allapot.aktiv() ? &allas : nullptr);
  if (allapot.aktiv()) allas.kezd(haladas::olvasas, text.hossz());
  bemenet_vazlat be;
  figyelmeztetesek f(in_name);
  // An input left in its file that could not be read again.
  auto olvasasi_hiba = [&](const bemenet_hiba& e) {
    if (e.err != 0) return rendszer_hiba(in_name, e.err);
    std::cerr << cut_short;
    return 1;
  };
  try {
    hiba h;
    tomb<char> puffer;  // the stretch read, when read a stretch at a time
    if (!vazol(text, kor, f, k.munkasok, &puffer, &be, &h)) {
      f.vege();
      std::cerr << "natjoin: " << in_name << ":" << h.sor << ": " << h.uzenet
                << "\n"
                << hely_mutat(h.szoveg, h.oszlop);
      return 1;
    }
  } catch (const bemenet_hiba& e) {
    return olvasasi_hiba(e);
  }
  const mezo_szotar szotar(mezo_listak(be), k.munkasok);
  f.relaciok(be, szotar);
  try {
    f.szokozok(be, szotar, kor);
  } catch (const bemenet_hiba& e) {
    return olvasasi_hiba(e);
  }
  // What the relations' sketch and their fields' numbers hold is not the
  // fold's to spend.
  const std::size_t vazlat = be.merete() + szotar.merete();
  k.keret = std::max(k.keret / 8, k.keret - std::min(k.keret, vazlat));
  // A run that fails before its last join still shows the warnings of
  // the joins it did not reach, before the error.
  auto figyelmeztetesek_vege = [&]() {
    f.tipusokat_bejar(szotar, k.titok.mag());
    f.vege();
  };
  int status = 0;
  try {
    status = kimenetet_ir(
        out_name,
        [&](std::ostream& out, const std::string& dir) {
          // The temporary stores stay in memory within a quarter of the
          // budget; past that they go to a nameless file beside the output.
          blokk_fajl fajl(dir);
          tar_keret tarak(k.keret / 4, [&fajl, &allas]() {
            allas.lemezen = true;
            return fajl.uj();
          });
          kor.tarak = &tarak;
          kiir(be, out, f.tipusokra(), k, kor, &szotar);
          allas.kezd(haladas::iras);
        },
        figyelmeztetesek_vege);
  } catch (const bemenet_hiba& e) {
    // The output is left as it was; the input could not be read again.
    figyelmeztetesek_vege();
    return olvasasi_hiba(e);
  }
  f.vege();
  return status;
}

}  // namespace

namespace {

// Tells of each argument that looks like an option but is neither one of
// natjoin's nor the name of a file: natjoin reads no others, and one meant
// as a file name would be read as an option by most programs.
void kapcsolot_jelez(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-' || std::strcmp(a, "-") == 0 ||
        std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0 ||
        std::strcmp(a, "--version") == 0) {
      continue;
    }
    struct stat st;
    if (::lstat(a, &st) == 0) continue;
    std::cerr << "natjoin: " << a << ": nincs ilyen kapcsolo (az ilyen nevu "
              << "fajl: ./" << a << ")\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  kapcsolot_jelez(argc, argv);
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 ||
                    std::strcmp(argv[1], "-h") == 0)) {
    std::cout << kHasznalat;
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << "natjoin " NATJOIN_VERSION "\n";
    return 0;
  }
  if (argc != 3) {
    std::cout << "A parameterezes: INPUT_FILE OUTPUT_FILE.\n";
    return 2;
  }
  // Memory freed is kept for the next allocation instead of going back to
  // the system: a fold of thousands of relations makes and frees wide
  // buffers for each pipeline, and fresh pages cost a fault each.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Under an address-space limit (ulimit -v) each thread's own arena would
  // reserve 64 MiB of it up front; when that fails, glibc gives the thread
  // a mapping of its own for every block, small ones too, and unmaps it on
  // free. Under a data limit (ulimit -d) each arena keeps what its threads
  // freed for them alone, and the arenas together ran past the limit while
  // the fold kept within its budget: on 15 CPUs pk-fk 10M ran out of memory
  // under every data limit from 96 to 256 MiB. One arena grows with the
  // heap instead.
  struct rlimit as, data;
  if ((::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) ||
      (::getrlimit(RLIMIT_DATA, &data) == 0 &&
       data.rlim_cur != RLIM_INFINITY)) {
    ::mallopt(M_ARENA_MAX, 1);
  }
  // natjoin's threads need little stack, and a data limit (ulimit -d)
  // counts each thread's stack whole: glibc's 8 MiB a thread would take a
  // share of the budget it never sees.
  pthread_attr_t szal;
  if (::pthread_attr_init(&szal) == 0) {
    ::pthread_attr_setstacksize(&szal, std::size_t{1} << 20);
    ::pthread_setattr_default_np(&szal);
    ::pthread_attr_destroy(&szal);
  }
  // SIGPIPE keeps the disposition natjoin was started with: by default a
  // reader that goes away ends it, like any filter; when it is ignored, the
  // write error is reported.
  try {
    return futtat(argv[1], argv[2]);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // Unwinding has freed the data and removed the temporary file; printing
  // a const char* needs no more memory.
  std::cerr << "natjoin: " << argv[1] << ": nincs eleg memoria\n";
  return 1;
}
