// The hash index of a join's right operand.

#ifndef NATJOIN_KULCS_INDEX_H_
#define NATJOIN_KULCS_INDEX_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kulcs_hash.h"
#include "memoria.h"
#include "parhuzamos.h"
#include "sor_tar.h"

// True when the row whose values are at `e` holds equal values in the two
// columns of every pair of `f`.
inline bool megfelel(const std::string_view* e,
                     const std::vector<std::pair<int, int>>& f) {
  for (const auto& c : f) {
    if (e[c.first] != e[c.second]) return false;
  }
  return true;
}

// What a row must hold to be indexed: equal values in the two columns of
// each pair of `par`, and in the column of each pair of `ertek` its value.
struct sor_szuro {
  sor_szuro() = default;
  sor_szuro(std::vector<std::pair<int, int>> p)  // NOLINT: pairs alone
      : par(std::move(p)) {}
  std::vector<std::pair<int, int>> par;
  std::vector<std::pair<int, std::string_view>> ertek;
};

// True when the row whose values are at `e` holds what `f` asks.
inline bool megfelel(const std::string_view* e, const sor_szuro& f) {
  for (const auto& c : f.ertek) {
    if (e[c.first] != c.second) return false;
  }
  return megfelel(e, f.par);
}

// A hash index over the rows of a relation, in a row store or as the lines
// of a text, that hold equal values in each given pair of columns, keyed
// on some of their columns: for a key, its rows, one after the other in
// the relation's order, each named by a place (see ertekek and sor).
//
// The table is a flat open-addressing array of 64-bit slots, each the high
// half of the key's hash (its tag) and a place plus one; 0 is a free slot.
// Slots are narrower when places are few enough (see olvas). It is cut
// into parts by tag bits, so that several threads can fill it at once,
// each part its own.
//
// While no key repeats, a row's place is where it begins in the rows'
// text, which the build reads line by line: a probe then goes from the
// slot to the row's text, with no look-up of where the row lies between
// them, which in a large store is one more cache miss. Once a key repeats,
// the rows are grouped by key (see csoportosit) and copied to a store of
// the index's own, each key's rows one after the other in order, and the
// slots name rows there: a probe reads a key's rows as one stretch of text
// instead of following a chain to anywhere in the input.
class kulcs_index {
 public:
  // No row.
  static constexpr std::uint32_t nincs = UINT32_MAX;

  // Indexes the rows of `s` that hold what `szuro` asks, keyed on the
  // columns `kulcs` with the hash keyed by `titok`, on up to `munkasok`
  // threads; with `szeles`, in 64-bit slots whatever the rows' number.
  // Requires every row of `s` to hold more values than any column named;
  // `s` must stay unchanged while the index is used, unless sajat_sorok()
  // says that it is no longer read. A key that repeats costs a grouping of
  // the rows by key and a copy of them; one that repeats only at the last
  // row read makes the build take about twice its time.
  void epit(const sor_tar& s, const std::vector<int>& kulcs,
            const sor_szuro& szuro, unsigned munkasok, const hash_titok& titok,
            bool szeles = false) {
    s_ = &s;
    felepit(s.szoveg(), s.size(), !s.van_kulonos(), s.kulso(), kulcs, szuro,
            munkasok, titok, szeles);
  }
  // Indexes the rows that are the lines of `t` as the above does those of
  // a store of them; `t`'s text must be shorter than kSzovegig bytes and
  // stay unchanged while the index is used, and its rows hold what the
  // above requires. A relation read from an input costs no array of row
  // offsets: the index names its rows by where they begin in the text.
  // `t.legrovidebb`, when known, spares a build that meets a row shorter
  // than eight bytes a start again (see felepit).
  void epit(const sor_szoveg& t, const std::vector<int>& kulcs,
            const sor_szuro& szuro, unsigned munkasok, const hash_titok& titok,
            bool szeles = false) {
    if (t.szoveg.size() >= kSzovegig) {
      throw std::length_error("join: rows too long for their text");
    }
    s_ = nullptr;
    felepit(t.szoveg, t.db, true, true, kulcs, szuro, munkasok, titok, szeles,
            t.legrovidebb);
  }
  // Texts below this many bytes can be indexed as they are (see above).
  static constexpr std::size_t kSzovegig = nincs / 2;

  // The hash of the values in the columns `oszlopok` of the row at `e`, as
  // the index hashes its keys.
  std::uint64_t hash(const std::string_view* e,
                     const std::vector<int>& oszlopok) const {
    return kulcs_hash(e, oszlopok, titok_);
  }

  // Starts fetching the slots a probe of the hash `h` reads first: its
  // own and the second after it, which lies on the next cache line when
  // h's slot is among the last two of its line (a key is found a slot or
  // two past its own). With h's line alone, chain3 at SCALE=10 took 4 %
  // more time, pk-fk 3 %; with the first or third slot after it, 1-2 %.
  void elohoz(std::uint64_t h) const {
    const std::size_t pos = hely(h);
    ::elohoz(cim(pos));
    ::elohoz(cim(std::min(pos + 2, tabla_meret() - 1)));
  }

  // What the first slot for `h` whose tag fits says of its place, or
  // nincs: the likely match, to fetch ahead (see kezdete). A key is often
  // a slot or two past its own, and its row is then as far from the cache
  // as any.
  std::uint32_t jelolt(std::uint64_t h) const {
    for (std::size_t pos = hely(h);; pos = lep(pos, h)) {
      const std::uint64_t s = olvas(pos);
      if (s == 0) return nincs;
      if (tag_egyezik(s, h)) return hely_szama(s);
    }
  }
  // The number of rows the index gives.
  std::size_t sorok_szama() const { return sorok_db_; }
  // Places of up to `bitek` bits go into 4-byte slots, as of the next
  // build: 28 unless set. Tests set fewer, to build the wider slots of a
  // text of hundreds of megabytes from a small one.
  void negy_bajtos_helyek(int bitek) { negy_bajtig_ = bitek; }
  // True when the index keeps a copy of the rows it gives, each key's side
  // by side: the indexed store is then no longer read.
  bool sajat_sorok() const { return csoport_ != nullptr; }
  // True when the index reads no more of the indexed store than the
  // outside text its rows lie in: the store may go, the text must stay.
  bool csak_szoveg() const { return szovegben_ && kulso_szoveg_; }

  // True when places are where rows begin in a text, false when they are
  // row numbers (see the class). The calls below that take a Szoveg say
  // which, for loops made once for each: asked for each row, in a probe's
  // tightest loop, it cost a many-to-many join several per cent.
  bool szovegben() const { return szovegben_; }

  // Sets *e to the values of the row at place p, as views into its text,
  // valid while the index is.
  void ertekek(std::uint32_t p, ertek_vektor* e) const {
    szovegben_ ? ertekek<true>(p, e) : ertekek<false>(p, e);
  }
  template <bool Szoveg>
  void ertekek(std::uint32_t p, ertek_vektor* e) const {
    if (!Szoveg) {
      sorok_->ertekek(p, e);
      return;
    }
    e->clear();
    sorig_vesszoknel(alap_ + p, vege_, e);
  }
  // The text of the row at place p without its line feed, valid while the
  // index is.
  std::string_view sor(std::uint32_t p) const {
    return szovegben_ ? sor<true>(p) : sor<false>(p);
  }
  template <bool Szoveg>
  std::string_view sor(std::uint32_t p) const {
    if (!Szoveg) return sorok_->sor(p);
    const char* k = alap_ + p;
    return std::string_view(k,
                            static_cast<std::size_t>(sor_vege(k, vege_) - k));
  }

  // The place of the first row whose key columns hold the values at `a`,
  // in the columns `a_kulcs` (hash `h`: hash(a, a_kulcs)), or nincs.
  // Sets *e to that row's values.
  template <bool Szoveg>
  std::uint32_t keres(std::uint64_t h, const std::string_view* a,
                      const std::vector<int>& a_kulcs, ertek_vektor* e) const {
    for (std::size_t pos = hely(h);; pos = lep(pos, h)) {
      const std::uint64_t s = olvas(pos);
      if (s == 0) return nincs;
      if (!tag_egyezik(s, h)) continue;
      const std::uint32_t p = kezdete<Szoveg>(hely_szama(s));
      ertekek<Szoveg>(p, e);
      if (egyezik(a, a_kulcs, e->data())) return p;
    }
  }
  std::uint32_t keres(std::uint64_t h, const std::string_view* a,
                      const std::vector<int>& a_kulcs, ertek_vektor* e) const {
    return szovegben_ ? keres<true>(h, a, a_kulcs, e)
                      : keres<false>(h, a, a_kulcs, e);
  }
  // keres(h, a, a_kulcs, e) for a key whose jelolt(h) is `j`: that row
  // first, and no slot at all when there is none.
  template <bool Szoveg>
  std::uint32_t keres(std::uint64_t h, std::uint32_t j,
                      const std::string_view* a,
                      const std::vector<int>& a_kulcs, ertek_vektor* e) const {
    if (j == nincs) return nincs;
    const std::uint32_t p = kezdete<Szoveg>(j);
    ertekek<Szoveg>(p, e);
    if (egyezik(a, a_kulcs, e->data())) return p;
    return keres<Szoveg>(h, a, a_kulcs, e);
  }

  // Sets p[i] to jelolt(h[i]) for each of the `n` hashes at h whose jo[i]
  // is set, else to nincs, and starts fetching what a probe reads first of
  // those rows: a row's text, where its place says where that is; else
  // where each row lies and whether another of its key follows it, then,
  // once those had time to arrive, the rows' text. The mode is asked once
  // a group (see szovegben).
  void jelolteket_elohoz(const std::uint64_t* h, const char* jo, std::size_t n,
                         std::uint32_t* p) const {
    if (szovegben_) {
      for (std::size_t i = 0; i < n; ++i) {
        p[i] = jo[i] ? jelolt(h[i]) : nincs;
        if (p[i] == nincs) continue;
        const char* const sor = alap_ + (std::size_t{p[i]} << ablak_bit_);
        ::elohoz(sor);
        ::elohoz(std::min(sor + sor_vege_ + (1u << ablak_bit_) - 1, vege_ - 1));
        if (kezdok_ != nullptr) ::elohoz(&kezdok_[p[i] / 64]);
      }
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      p[i] = jo[i] ? jelolt(h[i]) : nincs;
      if (p[i] == nincs) continue;
      sorok_->elohoz(p[i]);
      if (utolso_ != nullptr) ::elohoz(&utolso_[p[i] / 64]);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] != nincs) sorok_->elohoz_szoveg(p[i], sor_vege_);
    }
  }

  // The place of the row after the one at p with the same key, or nincs.
  // Places in the input's text have no key twice; in the index's copy of a
  // text, a key's next row is the one after p's line feed.
  std::uint32_t kovetkezo(std::uint32_t p) const {
    return szovegben_ ? kovetkezo<true>(p) : kovetkezo<false>(p);
  }
  template <bool Szoveg>
  std::uint32_t kovetkezo(std::uint32_t p) const {
    if (!Szoveg) {
      return utolso_ != nullptr && !(utolso_[p / 64] >> (p % 64) & 1) ? p + 1
                                                                      : nincs;
    }
    if (kezdok_ == nullptr) return nincs;
    const char* const k = alap_ + p;
    const std::uint32_t q =
        p + static_cast<std::uint32_t>(sor_vege(k, vege_) - k) + 1;
    return alap_ + q == vege_ || kezdok_[q / 64] >> (q % 64) & 1 ? nincs : q;
  }

 private:
  // The bytes of text a thread takes at a time when several build.
  static constexpr std::size_t kSzovegDarab = std::size_t{1} << 16;
  // The fewest keys a part of the table is made for (see tablat_keszit).
  static constexpr std::size_t kReszKulcsok = std::size_t{1} << 12;

  // The build of the n rows that are the lines of `szoveg`, of s_ when
  // set: by their places in the text when `szovegbol` (and the text is
  // short enough), else by row numbers, from s_ or, when there is none, a
  // store of the lines' offsets made here.
  void felepit(std::string_view szoveg, std::size_t n, bool szovegbol,
               bool kulso, const std::vector<int>& kulcs,
               const sor_szuro& szuro, unsigned munkasok,
               const hash_titok& titok, bool szeles,
               std::uint64_t legrovidebb = 0) {
    kulcs_ = kulcs;
    titok_ = titok;
    if (n >= nincs / 2) throw std::length_error("join: too many rows");
    unsigned resz_bit = 0;  // a part for each thread (see tablat_keszit)
    while ((1u << resz_bit) < munkasok && resz_bit < 6) ++resz_bit;
    resz_maszk_ = (std::uint64_t{1} << resz_bit) - 1;
    sorok_ = s_;
    sorok_db_ = n;
    utolso_ = nullptr;
    kezdok_ = nullptr;
    csoport_.reset();
    alap_ = szoveg.data();
    vege_ = alap_ + szoveg.size();
    sor_vege_ =
        n == 0 ? 0 : std::clamp<std::size_t>(szoveg.size() / n, 1, 64) - 1;
    kulso_szoveg_ = kulso;
    szovegben_ = szovegbol && szoveg.size() < kSzovegig;
    if (szovegben_) {
      // In the widest windows, of eight bytes at most, that no row is
      // shorter than, where the caller knows its shortest; else of eight
      // bytes, and once a row is shorter, again in the widest such.
      for (int ablak_bit = legrovidebb == 0 ? 3 : ablak_bitjei(legrovidebb);;
           ablak_bit = std::min(ablak_a_sorokhoz(), ablak_bit_ - 1)) {
        helyeket_meretez(szoveg.size(), szeles, ablak_bit, true);
        tablat_keszit(n, munkasok);
        ismetlodik_ = false;
        rovid_ = false;
        if (munkasok <= 1 || szoveg.size() <= kSzovegDarab) {
          szovegbol_egyedul(szuro);  // a text of one piece: on no other thread
        } else {
          szovegbol_parhuzamosan(szuro, munkasok);
        }
        if (!rovid_) break;
      }
      if (!ismetlodik_) return;
      tablat_urit();  // a key repeats: to group them
    }
    csoportosit(munkasok < 1 ? 1 : munkasok, szuro, szeles);
  }

  // A slot is read and written as a 64-bit word, the tag in its high
  // half and the place plus one in its low half; a 4- or 5-byte slot keeps
  // the place's low szam_bit_ bits and above them the tag's high bits. A
  // 5-byte slot is read and written as its own bytes alone: those of the
  // next may belong to another thread's part.
  std::uint64_t olvas(std::size_t pos) const {
    if (szel_ == 8) return tabla_[pos];
    if (szel_ == 5) {
      const unsigned char* const b = &tabla40_[5 * pos];
      std::uint32_t a;
      std::memcpy(&a, b, 4);
      return bovit(a | std::uint64_t{b[4]} << 32);
    }
    return bovit(tabla32_[pos]);
  }
  void ir(std::size_t pos, std::uint64_t s) {
    if (szel_ == 8) {
      tabla_[pos] = s;
    } else if (szel_ == 5) {
      const std::uint64_t v = szukit(s);
      unsigned char* const b = &tabla40_[5 * pos];
      const std::uint32_t a = static_cast<std::uint32_t>(v);
      std::memcpy(b, &a, 4);
      b[4] = static_cast<unsigned char>(v >> 32);
    } else {
      tabla32_[pos] = static_cast<std::uint32_t>(szukit(s));
    }
  }
  // The 4- or 5-byte form of the slot s, and the slot of such a form.
  std::uint64_t szukit(std::uint64_t s) const {
    return s >> tag_lepes_ << szam_bit_ | (s & szam_maszk_);
  }
  std::uint64_t bovit(std::uint64_t v) const {
    return v >> szam_bit_ << tag_lepes_ | (v & szam_maszk_);
  }
  // Chooses the slots' width for places below `helyek` (< 2^31): 4 bytes
  // while that leaves a tag of 4 bits and `szeles` is false; else, with
  // `otos` (rows in a text, which threads fill by parts of their own, not
  // by compare-and-swap), 5 bytes; else 8. A tag tells a foreign slot's
  // key apart but one time in 2^bits, and each time the probe reads that
  // key's row; with 8-byte slots beside 28-bit places, chain3 at SCALE=10
  // took 8.6 % less time, pk-fk 5.3 %, and 16 % more memory. So a 4-byte slot
  // of a row in a text names the window of 2^ablak_bit bytes its row begins in
  // (see kezdete), ablak_bit more bits of tag; 8-byte slots name places.
  // Windows that would bring a text of 1.6 GB (pk-fk at SCALE=100) down to
  // 4-byte slots of 4-bit tags took 640 MB less memory and 7 % more time; in
  // 5-byte slots of 12-bit tags, as large a table takes 3/8 less memory than in
  // 8-byte ones, which is time where fresh memory is slow to fault in.
  void helyeket_meretez(std::size_t helyek, bool szeles, int ablak_bit = 0,
                        bool otos = false) {
    auto bitek = [](std::uint64_t n) {
      int b = 1;
      while ((std::uint64_t{1} << b) <= n) ++b;
      return b;
    };
    szam_bit_ = bitek(helyek);
    szel_ = szeles ? 8 : szam_bit_ <= negy_bajtig_ ? 4 : otos ? 5 : 8;
    ablak_bit_ = szel_ != 8 ? ablak_bit : 0;
    szam_bit_ = bitek(helyek >> ablak_bit_);
    szam_maszk_ = (std::uint32_t{1} << std::min(szam_bit_, 31)) - 1;
    tag_lepes_ = szel_ == 8 ? 32 : 64 - 8 * szel_ + szam_bit_;
  }
  // The bits of the widest window, of 8 bytes at most, that no line of
  // the text is shorter than: a pass over it, as long as a build's read of
  // it, made only once a build met a short row.
  int ablak_a_sorokhoz() const {
    std::ptrdiff_t legrovidebb = 8;
    for (const char* p = alap_; p != vege_ && legrovidebb > 1;) {
      const char* const kov = sor_vege(p, vege_) + 1;
      legrovidebb = std::min(legrovidebb, kov - p);
      p = kov;
    }
    return ablak_bitjei(static_cast<std::uint64_t>(legrovidebb));
  }
  // The bits of the widest window, of 8 bytes at most, that a line of
  // `legrovidebb` (> 0) bytes is not shorter than.
  static int ablak_bitjei(std::uint64_t legrovidebb) {
    int b = 0;
    while (b < 3 && (std::uint64_t{2} << b) <= legrovidebb) ++b;
    return b;
  }
  const void* cim(std::size_t pos) const {
    if (szel_ == 4) return &tabla32_[pos];
    if (szel_ == 5) return &tabla40_[5 * pos];
    return &tabla_[pos];
  }
  // Starts fetching the slots a put-in of h passes: its own and the fourth
  // after it, which lies on the next cache line when the run of full slots
  // from h's crosses there (a put-in passes 3.6 slots on average at 3/5
  // full). With the line of h's slot alone, chain3 at SCALE=10 took 3 %
  // more time, pk-fk 2 %; with the eighth slot instead, the same.
  void futast_elohoz(std::uint64_t h) const {
    const std::size_t pos = hely(h);
    ::elohoz(cim(pos));
    ::elohoz(cim(std::min(pos + 4, tabla_meret() - 1)));
  }
  std::size_t tabla_meret() const { return tabla_meret_; }
  // Lets go of the table, whatever its slots' width.
  void tablat_urit() {
    tabla_ = tomb<std::uint64_t>();
    tabla32_ = tomb<std::uint32_t>();
    tabla40_ = tomb<unsigned char>();
    tabla_meret_ = 0;
  }
  bool tag_egyezik(std::uint64_t s, std::uint64_t h) const {
    return (s ^ h) >> tag_lepes_ == 0;
  }
  static std::uint32_t hely_szama(std::uint64_t s) {
    return static_cast<std::uint32_t>(s) - 1;
  }
  // Where the row begins whose slot says q, a place in the text when
  // Szoveg: a slot names the window of 2^ablak_bit_ bytes its row begins
  // in, and no row is shorter than a window (see felepit), so only one row
  // begins in each. Its start follows the first line feed among the
  // window's bytes but its last, which ends the row before, or is the
  // window's own; this row's own line feed lies past them.
  template <bool Szoveg>
  std::uint32_t kezdete(std::uint32_t q) const {
    if (!Szoveg || ablak_bit_ == 0) return q;
    const std::size_t a = std::size_t{q} << ablak_bit_;
    const std::size_t m = std::size_t{1} << ablak_bit_;  // 8 at most
    const std::size_t marad = static_cast<std::size_t>(vege_ - alap_) - a;
    const std::size_t n = std::min(m - 1, marad);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // With no branch on where the line feed is, which is a coin toss: the
    // first one's byte plus one, or m for none, which is 0 modulo m.
    std::uint64_t w = 0;
    if (marad >= 8) {
      std::memcpy(&w, alap_ + a, 8);
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        w |= std::uint64_t{static_cast<unsigned char>(alap_[a + i])} << 8 * i;
      }
    }
    const std::uint64_t lf = bajtjai(w, 0x0a0a0a0a0a0a0a0aULL) &
                             (0x8080808080808080ULL >> 8 * (9 - m));
    const auto elso =
        static_cast<std::size_t>(__builtin_ctzll(lf | std::uint64_t{1} << 63));
    return static_cast<std::uint32_t>(a + ((elso / 8 + 1) & (m - 1)));
#else
    for (std::size_t i = 0; i < n; ++i) {
      if (alap_[a + i] == '\n') return static_cast<std::uint32_t>(a + i + 1);
    }
    return static_cast<std::uint32_t>(a);
#endif
  }
  std::size_t resz_szama(std::uint64_t h) const {
    return static_cast<std::size_t>((h >> 32) & resz_maszk_);
  }
  // The slot of h: in its part, where the hash's low half falls in the
  // part's length.
  std::size_t hely(std::uint64_t h) const {
    return resz_szama(h) * resz_hossz_ +
           static_cast<std::size_t>((h & 0xffffffffu) * resz_hossz_ >> 32);
  }
  // The slot after pos in the part of h (a slot for h, or one that holds
  // h's tag).
  std::size_t lep(std::size_t pos, std::uint64_t h) const {
    ++pos;
    return pos == (resz_szama(h) + 1) * resz_hossz_ ? pos - resz_hossz_ : pos;
  }
  // True when the values at `a` in the columns `a_kulcs` equal the key
  // values of the row whose values are at `b`.
  bool egyezik(const std::string_view* a, const std::vector<int>& a_kulcs,
               const std::string_view* b) const {
    for (std::size_t i = 0; i < kulcs_.size(); ++i) {
      const std::string_view x = a[a_kulcs[i]], y = b[kulcs_[i]];
      if (x.size() != y.size() || !egyezo(x.data(), y.data(), x.size())) {
        return false;
      }
    }
    return true;
  }

  // A batch of rows to put in, their hashes and places: taken, their
  // slots fetched, and put in while the next batch is taken. With 16
  // rows instead of 8, chain3's two indexes at SCALE=10 were built in
  // time enough to take 3 % off the run; with 32, nothing.
  static constexpr std::size_t kKoteg = 16;
  // How far ahead of the rows being read on one thread their text is
  // fetched, 256 bytes a batch: read from memory for the first time, the
  // rows' text kept the build waiting a fifth of its time, the hardware's
  // own fetching ahead stopping at each page. With 1024 or 4096 bytes,
  // chain3 at SCALE=10 took 3 % less time; the rows of the build on
  // several threads, pk-fk's, gained nothing.
  static constexpr std::ptrdiff_t kElore = 4096;
  struct koteg {
    std::uint64_t hash[kKoteg];
    std::uint32_t helye[kKoteg];
    std::size_t db = 0;
  };

  // Fills the table on the calling thread alone by the rows' places in the
  // text, reading it from the start, a batch of rows at a time: a batch is
  // split and hashed and then its slots fetched, one after the other,
  // while the batch before it is put in. Fetches issued back to back
  // overlap; one issued between the long steps of splitting and hashing
  // rows waits for the one before it. Stops once a key repeats, setting
  // ismetlodik_, or a row is shorter than a window, setting rovid_, before
  // that row is put in.
  void szovegbol_egyedul(const sor_szuro& szuro) {
    const std::ptrdiff_t ablak = std::ptrdiff_t{1} << ablak_bit_;
    koteg k[2];
    ertek_vektor e;
    const bool egy = csak_kulcs(szuro);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> gyanus;
    const char* p = alap_;
    for (std::size_t most = 0;; most ^= 1) {
      koteg& uj = k[most];
      uj.db = 0;
      if (vege_ - p > kElore + 256) {
        for (int i = 0; i < 256; i += 64) ::elohoz(p + kElore + i);
      }
      while (p != vege_ && uj.db < kKoteg) {
        const char* const sor = p;
        const bool jo = sort_hashel(&p, szuro, egy, &e, &uj.hash[uj.db]);
        if (p - sor < ablak) {
          rovid_ = true;
          return;
        }
        if (jo) uj.helye[uj.db++] = static_cast<std::uint32_t>(sor - alap_);
      }
      for (std::size_t i = 0; i < uj.db; ++i) futast_elohoz(uj.hash[i]);
      const koteg& elozo = k[most ^ 1];
      for (std::size_t i = 0; i < elozo.db; ++i) {
        szovegbe(elozo.helye[i], elozo.hash[i], &gyanus);
      }
      if (uj.db == 0 || gyanus.size() >= kGyanus) {
        if (kulcs_ismetlodik(&gyanus)) {
          ismetlodik_ = true;
          return;
        }
      }
      if (uj.db == 0) return;
    }
  }

  // True when a row's key alone is read to index it: a key of one column,
  // and nothing else a row must hold.
  bool csak_kulcs(const sor_szuro& szuro) const {
    return kulcs_.size() == 1 && szuro.par.empty() && szuro.ertek.empty();
  }
  // Reads the row line at *p, moving *p past its line feed; true, with its
  // key's hash in *h, when the row holds what `szuro` asks. With `egy`
  // (csak_kulcs), only the key's value is found; else the row's values go
  // into *e.
  bool sort_hashel(const char** p, const sor_szuro& szuro, bool egy,
                   ertek_vektor* e, std::uint64_t* h) const {
    if (egy) {
      std::string_view v;
      *p = sorig_mezo(*p, vege_, kulcs_[0], &v) + 1;
      *h = ertek_hash(v, titok_);
      return true;
    }
    e->clear();
    *p = sorig_vesszoknel(*p, vege_, e) + 1;
    if (!megfelel(e->data(), szuro)) return false;
    *h = kulcs_hash(e->data(), kulcs_, titok_);
    return true;
  }

  // The pairs of rows szovegbe notes before their keys are compared.
  static constexpr std::size_t kGyanus = 1024;

  // Puts the row at place b in the text, of hash h, in the first free
  // slot from its own, noting in *gyanus, with b, each row passed on the
  // way whose tag fits: by places in the text a key that repeats ends the
  // fill, so the keys need not be compared at once. Each such comparison
  // reads a row met at random; kulcs_ismetlodik then fetches them ahead.
  // A row whose key repeats passes the row before it, whose slot has the
  // same tag: no repeat goes unnoted.
  void szovegbe(std::uint32_t b, std::uint64_t h,
                std::vector<std::pair<std::uint32_t, std::uint32_t>>* gyanus) {
    for (std::size_t pos = hely(h);; pos = lep(pos, h)) {
      const std::uint64_t s = olvas(pos);
      if (s == 0) {
        ir(pos, (h >> 32 << 32) | (std::uint64_t{b >> ablak_bit_} + 1));
        return;
      }
      if (tag_egyezik(s, h)) gyanus->emplace_back(b, hely_szama(s));
    }
  }

  // True when the rows of some pair of *gyanus, places in the text, have
  // the same key; empties *gyanus.
  bool kulcs_ismetlodik(
      std::vector<std::pair<std::uint32_t, std::uint32_t>>* gyanus) const {
    constexpr std::size_t elore = 8;
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& g = *gyanus;
    ertek_vektor a, b;
    bool van = false;
    for (std::size_t i = 0; i < g.size() && !van; ++i) {
      if (i + elore < g.size()) {
        ::elohoz(alap_ + g[i + elore].first);
        ::elohoz(alap_ + (std::size_t{g[i + elore].second} << ablak_bit_));
      }
      ertekek<true>(g[i].first, &a);
      ertekek<true>(kezdete<true>(g[i].second), &b);
      van = egyezik(a.data(), kulcs_, b.data());
    }
    gyanus->clear();
    return van;
  }

  // Makes an empty table for `kulcsok` keys, in the parts resz_maszk_
  // gives, or fewer, its pages faulted in on up to `munkasok` threads.
  void tablat_keszit(std::size_t kulcsok, unsigned munkasok) {
    // At most 3/5 of the slots full: probes stay short, and the table of
    // a large relation takes 5/6 of the memory that 1/2 would. Not rounded
    // to a power of two, which took up to twice that (for 100 M keys, 2 GiB
    // of slots instead of 1.25). With 5/8 of the slots full, a probe of
    // pk-fk at SCALE=10 passed slots of other keys 12 % more often, and
    // took 3 % more time.
    const std::size_t meret = std::max<std::size_t>(16, kulcsok / 3 * 5 + 8);
    // Fewer parts for fewer keys: a probe never leaves its part, and keys
    // fall into parts at random. With kReszKulcsok keys a part on average,
    // one gets more keys than slots only some twenty standard deviations
    // from the mean; with a few dozen, one in a few hundred tables would.
    while (resz_maszk_ != 0 && kulcsok / (resz_maszk_ + 1) < kReszKulcsok) {
      resz_maszk_ >>= 1;
    }
    const std::size_t reszek = static_cast<std::size_t>(resz_maszk_) + 1;
    resz_hossz_ = std::max<std::size_t>(meret / reszek + 1, 16);
    if (resz_hossz_ > UINT32_MAX)
      throw std::length_error("join: too many rows");
    const std::size_t helyek = reszek * resz_hossz_;
    tablat_urit();
    tabla_meret_ = helyek;
    if (szel_ == 4) {
      tabla32_.szort_nullaz(helyek, munkasok);
    } else if (szel_ == 5) {
      tabla40_.szort_nullaz(5 * helyek, munkasok);
    } else {
      tabla_.szort_nullaz(helyek, munkasok);
    }
  }

  // Puts in the table, on thread w, those of the n rows whose parts tulaj
  // gives to w: row c of hash h[c] at the place helye[c] in the text, from
  // the last row to the first. *gyanus holds the pairs szovegbe notes until
  // they are compared; true, and the fill ends, once two rows' keys are the
  // same.
  bool reszeibe(std::size_t w, const std::vector<std::size_t>& tulaj,
                const std::uint64_t* h, const std::uint32_t* helye,
                std::size_t n,
                std::vector<std::pair<std::uint32_t, std::uint32_t>>* gyanus) {
    // A block's rows of this thread are listed first, without a branch:
    // which thread owns a row is a coin toss that a branch would guess
    // wrong half the time, on every row and every thread. Fetching ahead
    // then counts the thread's own rows.
    constexpr std::size_t elore = 16, blokk = 4096;
    std::uint32_t sorok[blokk];
    for (std::size_t ig = n; ig > 0;) {
      const std::size_t tol = ig - std::min(blokk, ig);
      std::size_t db = 0;
      for (std::size_t c = ig; c-- > tol;) {
        sorok[db] = static_cast<std::uint32_t>(c);
        db += tulaj[resz_szama(h[c])] == w;
      }
      for (std::size_t i = 0; i < db; ++i) {
        if (i + elore < db) futast_elohoz(h[sorok[i + elore]]);
        szovegbe(helye[sorok[i]], h[sorok[i]], gyanus);
        if (gyanus->size() >= kGyanus && kulcs_ismetlodik(gyanus)) return true;
      }
      ig = tol;
    }
    return kulcs_ismetlodik(gyanus);
  }

  // Fills the table by the rows' places in the text on `munkasok` (> 1)
  // threads: a round of the text at a time, cut into pieces at line ends, whose
  // rows are split and hashed on every thread; then each thread fills its own
  // parts. Stops once a round met a key that repeats, setting ismetlodik_,
  // or a row shorter than a window, setting rovid_, before the round is put
  // in. A round keeps 12 bytes for each of its rows: 3 MB of rows of 16
  // bytes, and at most six times its text, since a row has a byte and its
  // line feed.
  void szovegbol_parhuzamosan(const sor_szuro& szuro, unsigned munkasok) {
    constexpr std::size_t kDarab = kSzovegDarab;
    const std::ptrdiff_t ablak = std::ptrdiff_t{1} << ablak_bit_;
    struct darab {
      const char* kezd;
      tomb<std::uint64_t> hash;  // of the rows that pass
      tomb<std::uint32_t> helye;
    };
    // A round's pieces: 64, or as many as the text fills.
    const std::size_t darabok = std::min<std::size_t>(
        64, static_cast<std::size_t>(vege_ - alap_) / kDarab + 1);
    std::vector<darab> d(darabok + 1);
    const std::size_t reszek = resz_maszk_ + 1;
    const unsigned t = static_cast<unsigned>(
        std::min<std::size_t>(munkasok < 1 ? 1 : munkasok, reszek));
    std::vector<std::size_t> tulaj(reszek);
    for (std::size_t r = 0; r < reszek; ++r) tulaj[r] = r % t;
    const bool egy = csak_kulcs(szuro);
    for (const char* kor = alap_; kor != vege_;) {
      // Each piece begins at the first line that begins in its bytes; the
      // one past the last is where the next round begins.
      std::size_t db = 0;
      d[0].kezd = kor;
      while (db < darabok && d[db].kezd != vege_) {
        const char* const p = d[db].kezd;
        const char* lf =
            static_cast<std::size_t>(vege_ - p) <= kDarab
                ? vege_ - 1
                : static_cast<const char*>(std::memchr(
                      p + kDarab - 1, '\n',
                      static_cast<std::size_t>(vege_ - (p + kDarab - 1))));
        d[++db].kezd = lf + 1;
      }
      // Piece k on the k % h-th of h threads in every round: its arrays
      // stay in one thread's cache from round to round, where pieces taken
      // by whichever thread came first moved them between CPUs each time.
      const std::size_t h = std::min<std::size_t>(munkasok, db);
      std::vector<char> rovid(h, 0);
      parhuzamosan(munkasok, h, [&](std::size_t w) {
        ertek_vektor e;
        for (std::size_t k = w; k < db && !rovid[w]; k += h) {
          // Filled on this thread's side: pieces side by side in d share
          // cache lines, and a row's push to one would take the line from
          // the thread filling the next.
          tomb<std::uint64_t> hash = std::move(d[k].hash);
          tomb<std::uint32_t> helye = std::move(d[k].helye);
          // Written past the caches: the other threads read them next, and
          // this thread writes them again in the next round. Room for the
          // rows of the piece before, and more as they come.
          std::size_t db_k = 0;
          hash.resize(std::max<std::size_t>(hash.size() / 8 * 9, 64));
          helye.resize(hash.size());
          for (const char* p = d[k].kezd; p != d[k + 1].kezd;) {
            const std::uint32_t hol = static_cast<std::uint32_t>(p - alap_);
            std::uint64_t h;
            const char* const sor = p;
            const bool jo = sort_hashel(&p, szuro, egy, &e, &h);
            if (p - sor < ablak) {
              rovid[w] = 1;
              break;
            }
            if (!jo) continue;
            if (db_k == hash.size()) {
              hash.resize(2 * db_k);
              helye.resize(2 * db_k);
            }
            kozvetlen_ir(&hash[db_k], h);
            kozvetlen_ir(&helye[db_k], hol);
            ++db_k;
          }
          kozvetlen_vege();
          hash.resize(db_k);
          helye.resize(db_k);
          d[k].hash = std::move(hash);
          d[k].helye = std::move(helye);
        }
      });
      for (const char r : rovid) {
        if (r) {
          rovid_ = true;
          return;
        }
      }
      std::vector<char> ismetlodott(t, 0);
      parhuzamosan(t, t, [&](std::size_t w) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> gyanus;
        bool van = false;
        for (std::size_t k = 0; k < db && !van; ++k) {
          const darab& x = d[k];
          van = reszeibe(w, tulaj, x.hash.data(), x.helye.data(), x.hash.size(),
                         &gyanus);
        }
        ismetlodott[w] = van;
      });
      for (const char i : ismetlodott) {
        if (i) {
          ismetlodik_ = true;
          return;
        }
      }
      kor = d[db].kezd;
    }
  }

  // Indexes the rows that pass `szuro` once keys may repeat, on up to
  // `munkasok` (>= 1) threads: the lines of the text alap_..vege_, named by
  // where they begin, while szovegben_; else the rows of s_, by number. The
  // rows are grouped by their keys' hashes, each group's rows in order,
  // with no comparison of keys met at random on the way: each row's hash
  // first, stretches of rows on every thread; then the rows, in order,
  // dealt into parts by the hash's top bits, each part few enough rows for
  // a cache; then each part's rows grouped by the hash's low 32 bits. The
  // rows of each group are then compared with its first, in the groups'
  // order, so fetched ahead; a group of keys whose hashes agree in those
  // bits is sorted by key. When some key has more than one row, the rows
  // are copied to csoport_, each key's side by side, and the slots name
  // rows there; otherwise they name the rows as given.
  void csoportosit(unsigned munkasok, const sor_szuro& szuro, bool szeles) {
    const bool szoveg = szovegben_;
    unsigned bit = 0;  // at most 8192 rows a part, on average
    while (bit < 14 && (sorok_db_ >> bit) > 8192) ++bit;
    const std::size_t reszek = std::size_t{1} << bit;
    auto resze = [bit](std::uint64_t h) {
      return bit == 0 ? 0 : static_cast<std::size_t>(h >> (64 - bit));
    };
    // The values of the row at place p, and its bytes with its line feed
    // when in the text.
    auto sora = [this, szoveg](std::uint32_t p, ertek_vektor* e) {
      e->clear();
      if (!szoveg) {
        s_->ertekek(p, e);
        return std::size_t{0};
      }
      const char* const k = alap_ + p;
      return static_cast<std::size_t>(sorig_vesszoknel(k, vege_, e) + 1 - k);
    };

    // At most 256 stretches, each with a count for every part: a few
    // bytes a row at most. A stretch of the text begins at a line's start;
    // its lines are counted first, so that the rows' hashes and places go
    // in arrays made to their size.
    struct szakasz {
      std::size_t tol = 0, ig = 0;   // rows, or bytes of the text
      std::size_t elso = 0, db = 0;  // its first row, its rows that pass
    };
    const std::size_t hossz =
        szoveg ? static_cast<std::size_t>(vege_ - alap_) : sorok_db_;
    const std::size_t lepes =
        std::max<std::size_t>(std::size_t{1} << 14, (hossz + 255) / 256);
    std::vector<szakasz> sz((hossz + lepes - 1) / lepes);
    for (std::size_t k = 0; k < sz.size(); ++k) {
      std::size_t tol = k * lepes;
      if (szoveg && tol != 0) {
        tol = static_cast<std::size_t>(
            static_cast<const char*>(
                std::memchr(alap_ + tol - 1, '\n', hossz - (tol - 1))) +
            1 - alap_);
      }
      sz[k].tol = tol;
      if (k != 0) sz[k - 1].ig = tol;
    }
    if (!sz.empty()) sz.back().ig = hossz;
    if (szoveg) {
      parhuzamosan(munkasok, sz.size(), [&](std::size_t k) {
        sz[k].db = sorvegek(alap_ + sz[k].tol, alap_ + sz[k].ig);
      });
    } else {
      for (szakasz& x : sz) x.db = x.ig - x.tol;
    }
    std::size_t sorok = 0;
    for (szakasz& x : sz) {
      x.elso = sorok;
      sorok += x.db;
    }
    tomb<std::uint64_t> hash;
    hash.szort_resize(sorok, munkasok);
    tomb<std::uint32_t> helyek;
    helyek.szort_resize(sorok, munkasok);
    tomb<std::uint32_t> hova;  // per stretch and part: a count, then where
    hova.assign(sz.size() * reszek, 0);
    tomb<std::uint32_t> bajtok;  // per stretch and part, of the text's rows
    if (szoveg) bajtok.assign(sz.size() * reszek, 0);
    parhuzamosan(munkasok, sz.size(), [&](std::size_t k) {
      szakasz& x = sz[k];
      std::uint32_t* const db = &hova[k * reszek];
      ertek_vektor e;
      std::size_t i = x.elso;
      for (std::size_t p = x.tol; p < x.ig;) {
        const std::uint32_t hol = static_cast<std::uint32_t>(p);
        const std::size_t b = sora(hol, &e);
        p += szoveg ? b : 1;
        if (!megfelel(e.data(), szuro)) continue;
        const std::uint64_t h = kulcs_hash(e.data(), kulcs_, titok_);
        kozvetlen_ir(&hash[i], h);
        kozvetlen_ir(&helyek[i], hol);
        ++i;
        ++db[resze(h)];
        if (szoveg)
          bajtok[k * reszek + resze(h)] += static_cast<std::uint32_t>(b);
      }
      kozvetlen_vege();
      x.db = i - x.elso;
    });
    std::vector<std::size_t> resz_kezd(reszek + 1);
    std::vector<std::uint64_t> resz_bajt(reszek + 1, 0);  // in the copy
    std::size_t db = 0;
    for (std::size_t r = 0; r < reszek; ++r) {
      resz_kezd[r] = db;
      resz_bajt[r + 1] = resz_bajt[r];
      for (std::size_t k = 0; k < sz.size(); ++k) {
        const std::uint32_t c = hova[k * reszek + r];
        hova[k * reszek + r] = static_cast<std::uint32_t>(db);
        db += c;
        if (szoveg) resz_bajt[r + 1] += bajtok[k * reszek + r];
      }
    }
    resz_kezd[reszek] = db;
    bajtok = tomb<std::uint32_t>();
    // Each row that passes as its hash's low half above its place.
    tomb<std::uint64_t> elemek;
    elemek.szort_resize(db, munkasok);
    parhuzamosan(munkasok, sz.size(), [&](std::size_t k) {
      std::uint32_t* const hol = &hova[k * reszek];
      for (std::size_t i = sz[k].elso, ig = i + sz[k].db; i < ig; ++i) {
        elemek[hol[resze(hash[i])]++] = hash[i] << 32 | helyek[i];
      }
    });
    hash = tomb<std::uint64_t>();
    helyek = tomb<std::uint32_t>();
    hova = tomb<std::uint32_t>();

    // One more than the rows: the copy makes its row offsets in it.
    tomb<std::uint32_t> sorrend;
    sorrend.szort_resize(db + 1, munkasok);
    tomb<std::uint64_t> utolso;  // a bit a row: the last of its group
    utolso.assign((db + 63) / 64, 0);
    const unsigned t =
        static_cast<unsigned>(std::min<std::size_t>(munkasok, reszek));
    parhuzamosan(t, t, [&](std::size_t w) {
      tomb<std::uint64_t> tabla;  // a tag above its group's number plus one
      std::vector<std::uint32_t> csoportja, vege;
      for (std::size_t r = w; r < reszek; r += t) {
        const std::size_t a = resz_kezd[r], m = resz_kezd[r + 1] - a;
        std::size_t meret = 16;
        while (meret < 2 * m) meret *= 2;
        tabla.assign(meret, 0);
        csoportja.resize(m);
        vege.clear();
        for (std::size_t i = 0; i < m; ++i) {
          const std::uint64_t tag = elemek[a + i] >> 32;
          std::size_t pos = static_cast<std::size_t>(tag) & (meret - 1);
          while (tabla[pos] != 0 && tabla[pos] >> 32 != tag) {
            pos = (pos + 1) & (meret - 1);
          }
          if (tabla[pos] == 0) {
            vege.push_back(0);
            tabla[pos] = tag << 32 | vege.size();
          }
          const std::uint32_t g = static_cast<std::uint32_t>(tabla[pos]) - 1;
          csoportja[i] = g;
          ++vege[g];
        }
        std::uint32_t eddig = 0;  // the counts become where groups begin
        for (std::uint32_t& v : vege) eddig += std::exchange(v, eddig);
        for (std::size_t i = 0; i < m; ++i) {
          sorrend[a + vege[csoportja[i]]++] =
              static_cast<std::uint32_t>(elemek[a + i]);
        }
        for (const std::uint32_t v : vege) jelol(&utolso, a + v - 1, true);
      }
    });
    elemek = tomb<std::uint64_t>();
    // The last row of the group that row i is in.
    auto csoport_vege = [&utolso](std::size_t i) { return kov_jel(utolso, i); };

    // Every group checked, runs of parts on every thread; from the text,
    // each row copied as it is read, where its part's bytes begin, and each
    // row's entry of the order becomes where it begins in the copy. Rows
    // are kept by number in a store only after, by the store's own copy.
    const std::size_t darabok = std::min(reszek, 8 * std::size_t{munkasok});
    std::vector<std::size_t> hatar(darabok + 1);
    std::vector<std::uint64_t> bajt_kezd(darabok + 1);
    for (std::size_t d = 0; d <= darabok; ++d) {
      hatar[d] = resz_kezd[d * reszek / darabok];
      bajt_kezd[d] = resz_bajt[d * reszek / darabok];
    }
    const bool masol_most = szoveg && db != 0;
    if (masol_most) {
      // Only before a large copy: each call walks malloc's free blocks,
      // and thousands of small relations whose keys repeat would pay it.
      if (hossz >= nagy_blokk) szabad_lapokat_visszaad();
      csoport_ = std::make_unique<csoport>();
    }
    tomb<char> szoveg_masolat;
    if (masol_most)
      szoveg_masolat.szort_resize(static_cast<std::size_t>(bajt_kezd.back()),
                                  munkasok);
    // Each run's keys; from the text, where each key's first row begins in
    // the copy, in the run's first entries of the order once read.
    std::vector<std::size_t> kulcsai(darabok, 0);
    parhuzamosan(munkasok, darabok, [&](std::size_t d) {
      constexpr std::size_t elore = 16;
      ertek_vektor elso, e;
      std::vector<std::uint32_t> helyei;  // of a group of several, in the text
      std::uint64_t hova_ir = bajt_kezd[d];
      std::size_t k = hatar[d];
      // Other threads write the order's entries past the run.
      auto elohoz_sor = [&](std::size_t x) {
        if (x + elore >= hatar[d + 1]) return;
        if (szoveg) {
          ::elohoz(alap_ + sorrend[x + elore]);
        } else {
          s_->elohoz(sorrend[x + elore]);
          s_->elohoz_szoveg(sorrend[x + elore / 2]);
        }
      };
      auto masol_sor = [&](std::uint32_t p, std::size_t b) {
        masol(szoveg_masolat.data() + hova_ir, alap_ + p, b);
        hova_ir += b;
      };
      for (std::size_t i = hatar[d]; i < hatar[d + 1];) {
        const std::size_t j = csoport_vege(i);  // the group is i..j
        const std::uint64_t csoport_kezd = hova_ir;
        elohoz_sor(i);
        std::size_t b = sora(sorrend[i], &elso);
        if (masol_most) masol_sor(sorrend[i], b);
        bool kevert = false;
        for (std::size_t x = i + 1; x <= j; ++x) {
          elohoz_sor(x);
          b = sora(sorrend[x], &e);
          if (masol_most) masol_sor(sorrend[x], b);
          kevert = kevert || !egyezik(elso.data(), kulcs_, e.data());
        }
        if (!kevert) {
          if (masol_most) sorrend[k] = static_cast<std::uint32_t>(csoport_kezd);
          ++k;
        } else if (!masol_most) {
          k += kulcs_szerint(sorrend.data() + i, j + 1 - i, &utolso, i, sora);
        } else {
          // Copied again, in the order of their keys, over the same bytes;
          // the order's entries from i on become where keys begin.
          helyei.assign(sorrend.data() + i, sorrend.data() + j + 1);
          kulcs_szerint(helyei.data(), helyei.size(), &utolso, i, sora);
          hova_ir = csoport_kezd;
          for (std::size_t x = i; x <= j; ++x) {
            if (x == i || csoport_vege(x - 1) == x - 1) {
              sorrend[k++] = static_cast<std::uint32_t>(hova_ir);
            }
            masol_sor(helyei[x - i], sora(helyei[x - i], &e));
          }
        }
        i = j + 1;
      }
      kulcsai[d] = k - hatar[d];
    });
    std::size_t kulcsok = 0;
    for (const std::size_t k : kulcsai) kulcsok += k;
    // No key repeats: the slots name the rows of s_. (In the text a key
    // was seen to repeat.)
    if (kulcsok == db && !masol_most) {
      helyeket_meretez(sorok_db_, szeles);
      tablaba(munkasok, kulcsok, [&](std::size_t g, ertek_vektor* e) {
        s_->ertekek(sorrend[g], e);
        return sorrend[g];
      });
      return;
    }
    // Where each key's first row is in the copy.
    tomb<std::uint32_t> kezdetek;
    kezdetek.resize(kulcsok);

    if (masol_most) {
      for (std::size_t d = 0, g = 0; d < darabok; ++d) {
        for (std::size_t x = 0; x < kulcsai[d]; ++x) {
          kezdetek[g++] = sorrend[hatar[d] + x];
        }
      }
      sorrend = tomb<std::uint32_t>();
      utolso = tomb<std::uint64_t>();
      // The copy's rows are named by where they begin in it, and where a
      // key's rows begin by a bit for each byte of it.
      const std::size_t bajtok = szoveg_masolat.size();
      csoport_->kezdok.assign(bajtok / 64 + 1, 0);
      for (std::size_t g = 0; g < kulcsok; ++g) {
        csoport_->kezdok[kezdetek[g] / 64] |= std::uint64_t{1}
                                              << (kezdetek[g] % 64);
      }
      helyeket_meretez(bajtok, szeles);
      const char* const masolat = szoveg_masolat.data();
      tablaba(munkasok, kulcsok, [&](std::size_t g, ertek_vektor* e) {
        e->clear();
        sorig_vesszoknel(masolat + kezdetek[g], masolat + bajtok, e);
        return kezdetek[g];
      });
      csoport_->szoveg = std::move(szoveg_masolat);
      alap_ = csoport_->szoveg.data();
      vege_ = alap_ + bajtok;
      kulso_szoveg_ = false;
      sorok_ = nullptr;  // the store, if any, is read no more
      sorok_db_ = db;
      sor_vege_ = std::clamp<std::size_t>(bajtok / kulcsok, 1, 64) - 1;
      kezdok_ = csoport_->kezdok.data();
      return;
    }
    for (std::size_t i = 0, g = 0; i < db; i = csoport_vege(i) + 1) {
      kezdetek[g++] = static_cast<std::uint32_t>(i);
    }
    csoport_ = std::make_unique<csoport>();
    if (s_->szoveg().size() >= nagy_blokk) szabad_lapokat_visszaad();
    sorrend.resize(db);
    csoport_->sorok.gyujt(
        *s_, std::move(sorrend), t,
        [munkasok](std::size_t n, const auto& f) {
          parhuzamosan(munkasok, n, f);
        },
        [] {});
    helyeket_meretez(db, szeles);
    const sor_tar& masolat = csoport_->sorok;
    tablaba(munkasok, kulcsok, [&](std::size_t g, ertek_vektor* e) {
      masolat.ertekek(kezdetek[g], e);
      return kezdetek[g];
    });
    csoport_->utolso = std::move(utolso);
    szovegben_ = false;
    sorok_ = &csoport_->sorok;
    sorok_db_ = sorok_->size();
    // A probe reads a key's rows one after the other.
    sor_vege_ =
        std::clamp<std::size_t>(sorok_->szoveg().size() / kulcsok, 1, 64) - 1;
    utolso_ = csoport_->utolso.data();
  }

  // Makes a table of the `kulcsok` keys, key g put in by the row whose
  // values and place sora(g, &e) gives: stretches of keys on every
  // thread, their hashes a batch at a time, then their slots fetched while
  // the batch before is put in.
  template <class Sora>
  void tablaba(unsigned munkasok, std::size_t kulcsok, Sora&& sora) {
    tablat_keszit(kulcsok, munkasok);
    const std::size_t darabok =
        std::min<std::size_t>(8 * std::size_t{munkasok}, kulcsok / 4096 + 1);
    parhuzamosan(munkasok, darabok, [&](std::size_t d) {
      koteg k[2];
      ertek_vektor e;
      std::size_t g = kulcsok / darabok * d + kulcsok % darabok * d / darabok;
      const std::size_t ig =
          kulcsok / darabok * (d + 1) + kulcsok % darabok * (d + 1) / darabok;
      for (std::size_t most = 0;; most ^= 1) {
        koteg& x = k[most];
        x.db = 0;
        for (; g < ig && x.db < kKoteg; ++g) {
          const std::uint32_t p = sora(g, &e);
          const std::uint64_t h = kulcs_hash(e.data(), kulcs_, titok_);
          futast_elohoz(h);
          x.hash[x.db] = h;
          x.helye[x.db++] = p;
        }
        const koteg& elozo = k[most ^ 1];
        for (std::size_t j = 0; j < elozo.db; ++j) {
          const std::uint64_t h = elozo.hash[j];
          ures_helyre(hely(h),
                      (h >> 32 << 32) | (std::uint64_t{elozo.helye[j]} + 1));
        }
        if (x.db == 0) return;
      }
    });
  }

  // Puts the slot s in the first free slot from pos on, as ir would, while
  // other threads put theirs in at once. Slots of 4 or 8 bytes only: those
  // of tablaba, which helyeket_meretez never makes 5.
  void ures_helyre(std::size_t pos, std::uint64_t s) {
    for (;; pos = lep(pos, s)) {
      if (szel_ == 8) {
        std::uint64_t ures = 0;
        if (__atomic_compare_exchange_n(&tabla_[pos], &ures, s, false,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
          return;
        }
      } else {
        std::uint32_t ures = 0;
        if (__atomic_compare_exchange_n(
                &tabla32_[pos], &ures, static_cast<std::uint32_t>(szukit(s)),
                false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
          return;
        }
      }
    }
  }

  // The first set bit of `bitek` from bit i on; there must be one. Read as
  // threads that mark bits in the same words write them.
  static std::size_t kov_jel(const tomb<std::uint64_t>& bitek, std::size_t i) {
    std::uint64_t w = __atomic_load_n(&bitek[i / 64], __ATOMIC_RELAXED) >>
                      (i % 64) << (i % 64);
    for (i /= 64; w == 0;) w = __atomic_load_n(&bitek[++i], __ATOMIC_RELAXED);
    return i * 64 + static_cast<std::size_t>(__builtin_ctzll(w));
  }

  // Sets (with `be`) or clears bit i of *bitek, whose words the threads
  // that mark bits around it may share.
  static void jelol(tomb<std::uint64_t>* bitek, std::size_t i, bool be) {
    std::uint64_t* const w = &(*bitek)[i / 64];
    const std::uint64_t b = std::uint64_t{1} << (i % 64);
    if (be) {
      __atomic_fetch_or(w, b, __ATOMIC_RELAXED);
    } else {
      __atomic_fetch_and(w, ~b, __ATOMIC_RELAXED);
    }
  }

  // Sorts the n rows at the places r, a group whose keys' hashes agree, by
  // key, the rows of each key in the order they had, and marks in *utolso
  // (from bit `hol` for r[0] on) the last row of each key; returns the
  // keys. sora as in csoportosit.
  template <class Sora>
  std::size_t kulcs_szerint(std::uint32_t* r, std::size_t n,
                            tomb<std::uint64_t>* utolso, std::size_t hol,
                            Sora&& sora) const {
    ertek_vektor a, b;
    auto kisebb = [&](std::uint32_t x, std::uint32_t y) {
      sora(x, &a);
      sora(y, &b);
      for (const int k : kulcs_) {
        if (a[k] != b[k]) return a[k] < b[k];
      }
      return false;
    };
    std::stable_sort(r, r + n, kisebb);
    std::size_t kulcsok = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const bool vegzo = i + 1 == n || kisebb(r[i], r[i + 1]);
      jelol(utolso, hol + i, vegzo);
      kulcsok += vegzo;
    }
    return kulcsok;
  }

  const sor_tar* s_ = nullptr;
  std::vector<int> kulcs_;
  hash_titok titok_;
  std::uint64_t resz_maszk_ = 0;
  std::size_t resz_hossz_ = 16;  // the slots of a part
  int szel_ = 8;       // a slot's bytes (see olvas)
  int negy_bajtig_ = 28;  // see negy_bajtos_helyek
  int szam_bit_ = 25;     // the bits of a place in a 4- or 5-byte slot
  int ablak_bit_ = 0;  // a slot's place is a window of 2^this bytes
  bool rovid_ = false;  // a row shorter than a window was met
  std::uint32_t szam_maszk_ = 0x1ffffffu;
  int tag_lepes_ = 32;  // a slot's tag is its bits from here up
  // Places are offsets into s_'s text, alap_ to vege_ (see the class).
  bool szovegben_ = false;
  bool ismetlodik_ = false;    // while filling by offsets, a key repeated
  bool kulso_szoveg_ = false;  // s_'s text is outside it
  const char* alap_ = nullptr;
  const char* vege_ = nullptr;
  // Where a row of the text's average length ends, from where it begins,
  // at most the next cache line (in a copy of each key's rows, where a
  // key's rows of average length end): a probe reads them whole, and text
  // that crosses into the next line would wait for it.
  std::size_t sor_vege_ = 0;
  tomb<std::uint64_t> tabla_;
  tomb<std::uint32_t> tabla32_;
  tomb<unsigned char> tabla40_;  // 5 bytes a slot
  std::size_t tabla_meret_ = 0;  // the slots of whichever of the three
  // When some key has more than one row, the rows copied, each key's side
  // by side, and which of them end their key's (see csoportosit); an
  // index of few rows or of keys without repeats has none.
  struct csoport {
    tomb<char> szoveg;  // the rows from a text, each closed by a line feed
    tomb<std::uint64_t> kezdok;  // a bit a byte: where a key's rows begin
    sor_tar sorok;               // or the rows of a store
    tomb<std::uint64_t> utolso;  // and a bit a row: the last of its key's
  };
  std::unique_ptr<csoport> csoport_;
  // s_, or csoport_'s rows; read only by row numbers (s_ may be gone when
  // csak_szoveg()).
  const sor_tar* sorok_ = nullptr;
  std::size_t sorok_db_ = 0;              // the rows of sorok_
  const std::uint64_t* utolso_ = nullptr;  // csoport_'s, or null
  const std::uint64_t* kezdok_ = nullptr;  // csoport_'s, or null
};

#endif  // NATJOIN_KULCS_INDEX_H_
