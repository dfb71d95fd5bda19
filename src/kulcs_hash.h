// The hash of join keys, under a secret drawn for each run: simple
// tabulation for a key of one short value, SipHash-1-3 for the others.

#ifndef NATJOIN_KULCS_HASH_H_
#define NATJOIN_KULCS_HASH_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "siphash.h"

// The secret that keys the hash of join keys. Every run draws its own (see
// the driver): were the hash known, anyone could write keys that share it,
// and the index would then probe past every earlier key for each row, and
// the partitioned fold put all of them in one part. The order of the
// output never depends on the hash, so neither do its bytes, and a run
// shows nothing of its secret.
//
// A value of at most kRovid bytes, which nearly every key is, is hashed
// by simple tabulation: the value, zero-filled to kRovid bytes, and its
// length are kRovid + 1 characters, and its hash is the exclusive or of
// one random word per character, picked by the character from its
// position's table. For keys chosen without the tables, this is a
// 3-independent hash, and Patrascu and Thorup ("The power of simple
// tabulation hashing", J. ACM 59(3), 2012) prove that linear probing with
// it takes expected O(1) steps per key, whatever the keys: the bound that
// a fully random hash gives, for any set of bits of the hash. It costs a
// table load per byte where SipHash costs four rounds of a dozen steps.
// The tables (33 KB, once per run) are drawn by SipHash-2-4 under a key of
// their own, so they are as random as that key to anyone without it.
// Longer values, and keys of several columns, keep SipHash-1-3.
class hash_titok {
 public:
  // The longest value hashed by tabulation.
  static constexpr std::size_t kRovid = 16;

  // A fixed secret, for callers whose hash need not be secret (tests, the
  // model's own join); its tables are made once and shared.
  hash_titok();
  // The secret of four random words: SipHash's key k[0], k[1], and the key
  // k[2], k[3] that draws the tables.
  explicit hash_titok(const std::array<std::uint64_t, 4>& k);

  // SipHash's key.
  const sip_kulcs& sip() const { return sip_; }
  // A word of the secret, to seed other random choices of the run with.
  std::uint64_t mag() const { return sip_.k0 ^ sip_.k1; }

  // The hash of the n <= kRovid bytes at p.
  std::uint64_t rovid(const char* p, std::size_t n) const {
    const tablak& t = *t_;
    auto szava = [&t, p](int i) {
      return t.bajt[i][static_cast<unsigned char>(p[i])];
    };
    std::uint64_t h = t.hossz[n];
    // Unrolled, for kRovid == 16: a loop would cost more than the load and
    // the xor of a byte.
    static_assert(kRovid == 16, "one case per byte");
    // clang-format off
    switch (n) {
      case 16: h ^= szava(15); [[fallthrough]];
      case 15: h ^= szava(14); [[fallthrough]];
      case 14: h ^= szava(13); [[fallthrough]];
      case 13: h ^= szava(12); [[fallthrough]];
      case 12: h ^= szava(11); [[fallthrough]];
      case 11: h ^= szava(10); [[fallthrough]];
      case 10: h ^= szava(9); [[fallthrough]];
      case 9: h ^= szava(8); [[fallthrough]];
      case 8: h ^= szava(7); [[fallthrough]];
      case 7: h ^= szava(6); [[fallthrough]];
      case 6: h ^= szava(5); [[fallthrough]];
      case 5: h ^= szava(4); [[fallthrough]];
      case 4: h ^= szava(3); [[fallthrough]];
      case 3: h ^= szava(2); [[fallthrough]];
      case 2: h ^= szava(1); [[fallthrough]];
      case 1: h ^= szava(0); [[fallthrough]];
      default: break;
    }
    // clang-format on
    return h;
  }

 private:
  // The random words of each byte's position, and of each length, into
  // which the words of the zero bytes that fill a shorter value to kRovid
  // are folded in advance.
  struct tablak {
    std::uint64_t bajt[kRovid][256];
    std::uint64_t hossz[kRovid + 1];
  };
  static std::shared_ptr<const tablak> huz(const sip_kulcs& k);

  sip_kulcs sip_;
  std::shared_ptr<const tablak> t_;
};

inline std::shared_ptr<const hash_titok::tablak> hash_titok::huz(
    const sip_kulcs& k) {
  auto t = std::make_shared<tablak>();
  std::uint64_t j = 0;
  auto szo = [&k, &j]() {
    char m[8];
    for (int b = 0; b < 8; ++b) m[b] = static_cast<char>(j >> (8 * b));
    ++j;
    return siphash_bajtok<2, 4>(k, m, 8);
  };
  for (auto& sor : t->bajt) {
    for (std::uint64_t& w : sor) w = szo();
  }
  for (std::size_t n = 0; n <= kRovid; ++n) {
    t->hossz[n] = szo();
    for (std::size_t i = n; i < kRovid; ++i) t->hossz[n] ^= t->bajt[i][0];
  }
  return t;
}

inline hash_titok::hash_titok(const std::array<std::uint64_t, 4>& k)
    : sip_{k[0], k[1]}, t_(huz(sip_kulcs{k[2], k[3]})) {}

inline hash_titok::hash_titok() : sip_() {
  static const std::shared_ptr<const tablak> alap =
      huz(sip_kulcs{0x1716151413121110ULL, 0x1f1e1d1c1b1a1918ULL});
  t_ = alap;
}

// The hash of a key of the one value v, as kulcs_hash gives it.
inline std::uint64_t ertek_hash(std::string_view v, const hash_titok& t) {
  if (v.size() <= hash_titok::kRovid) return t.rovid(v.data(), v.size());
  return siphash_bajtok<1, 3>(t.sip(), v.data(), v.size());
}

// The hash of the values in columns `oszlopok` of the row whose values are
// at `e`, keyed by `t`: of one value of at most hash_titok::kRovid bytes,
// t.rovid(); of a longer one, SipHash-1-3 of its bytes; of several values,
// SipHash-1-3 of each one in turn, written as its length in a word and then
// its bytes, zero-filled to whole words, so that no two lists of values are
// one message. A join's keys all have one number of columns.
inline std::uint64_t kulcs_hash(const std::string_view* e,
                                const std::vector<int>& oszlopok,
                                const hash_titok& t) {
  if (oszlopok.size() == 1) return ertek_hash(e[oszlopok[0]], t);
  siphash<1, 3> h(t.sip());
  std::uint64_t bajtok = 0;
  for (int c : oszlopok) {
    const char* p = e[c].data();
    std::size_t n = e[c].size();
    h.szo(n);
    bajtok += 8 + (n + 7) / 8 * 8;
    for (; n >= 8; p += 8, n -= 8) h.szo(h.olvas(p));
    if (n > 0) h.szo(h.olvas(p, n));
  }
  return h.vege(0, bajtok);
}

#endif  // NATJOIN_KULCS_HASH_H_
