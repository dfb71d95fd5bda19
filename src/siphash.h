// SipHash, the keyed pseudorandom function of Aumasson and Bernstein.

#ifndef NATJOIN_SIPHASH_H_
#define NATJOIN_SIPHASH_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

// A SipHash key: its two 64-bit words.
struct sip_kulcs {
  std::uint64_t k0 = 0x0706050403020100ULL;
  std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
};

// SipHash with C rounds per message word and D at the end, keyed by a
// sip_kulcs and fed one little-endian 64-bit word at a time. It is a
// pseudorandom function: without the key, no two messages can be found to
// share a hash more often than chance allows, whoever chooses them.
template <int C, int D>
class siphash {
 public:
  explicit siphash(const sip_kulcs& t)
      : v0_(t.k0 ^ 0x736f6d6570736575ULL),
        v1_(t.k1 ^ 0x646f72616e646f6dULL),
        v2_(t.k0 ^ 0x6c7967656e657261ULL),
        v3_(t.k1 ^ 0x7465646279746573ULL) {}

  // Takes the next eight bytes of the message.
  void szo(std::uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < C; ++i) kor();
    v0_ ^= m;
  }
  // Takes the message's last 0 to 7 bytes (`farok`, zero-filled) and its
  // length in bytes `n`; returns the hash.
  std::uint64_t vege(std::uint64_t farok, std::uint64_t n) {
    szo(farok | n << 56);
    v2_ ^= 0xff;
    for (int i = 0; i < D; ++i) kor();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

  // The eight bytes at p as a word.
  static std::uint64_t olvas(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  // The n < 8 bytes at p as a zero-filled word. In at most two loads that
  // overlap, not byte by byte into memory read back as a word: that store
  // cannot be forwarded to the load, which then waits for it, and most
  // keys end in such a tail.
  static std::uint64_t olvas(const char* p, std::size_t n) {
    if (n >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      return a | std::uint64_t{b} << (8 * (n - 4));
    }
    if (n == 0) return 0;
    auto bajt = [p](std::size_t i) {
      return std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    };
    return bajt(0) | bajt(n / 2) | bajt(n - 1);
  }

 private:
  static std::uint64_t forgat(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
  }
  void kor() {
    v0_ += v1_;
    v1_ = forgat(v1_, 13) ^ v0_;
    v0_ = forgat(v0_, 32);
    v2_ += v3_;
    v3_ = forgat(v3_, 16) ^ v2_;
    v0_ += v3_;
    v3_ = forgat(v3_, 21) ^ v0_;
    v2_ += v1_;
    v1_ = forgat(v1_, 17) ^ v2_;
    v2_ = forgat(v2_, 32);
  }

  std::uint64_t v0_, v1_, v2_, v3_;
};

// SipHash-C-D of the `n` bytes at `p`, keyed by `t`.
template <int C, int D>
std::uint64_t siphash_bajtok(const sip_kulcs& t, const char* p, std::size_t n) {
  siphash<C, D> h(t);
  const std::size_t hossz = n;
  for (; n >= 8; p += 8, n -= 8) h.szo(h.olvas(p));
  return h.vege(h.olvas(p, n), hossz);
}

#endif  // NATJOIN_SIPHASH_H_
