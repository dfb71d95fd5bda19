// Memory for large arrays: blocks mapped on huge pages that grow without
// being copied, the array `tomb` over them, an allocator that puts large
// std::vectors on them, and the small copy, compare and prefetch helpers
// of the hot loops. Nothing here knows about relations.

#ifndef NATJOIN_MEMORIA_H_
#define NATJOIN_MEMORIA_H_

#include <sys/mman.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// glibc's own malloc, not a sanitizer's in its place (GCC defines
// __SANITIZE_*; clang answers __has_feature).
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define NATJOIN_GLIBC_MALLOC 1
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#undef NATJOIN_GLIBC_MALLOC
#endif
#endif
#endif
#if defined(NATJOIN_GLIBC_MALLOC)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "parhuzamos.h"

// Arrays from this size on get memory blocks of their own.
constexpr std::size_t nagy_blokk = std::size_t{4} << 20;
// The size of a transparent huge page.
constexpr std::size_t nagy_lap = std::size_t{2} << 20;

// Maps a block of `n` bytes, a multiple of nagy_lap, aligned to nagy_lap and
// advised for transparent huge pages before its first touch: large arrays
// are filled page by page, and on the machines natjoin runs on a fault per
// 4 KiB page costs a good part of the run time. The block's bytes are zero.
// Throws std::bad_alloc.
inline void* blokk_foglal(std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (n > SIZE_MAX - nagy_lap) throw std::bad_alloc();
  const std::size_t hossz = n + nagy_lap;
  void* m = ::mmap(nullptr, hossz, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  char* kezd = static_cast<char*>(m);
  const std::uintptr_t k = reinterpret_cast<std::uintptr_t>(m);
  char* b = kezd + ((nagy_lap - k % nagy_lap) % nagy_lap);
  if (b > kezd) ::munmap(kezd, static_cast<std::size_t>(b - kezd));
  char* vege = kezd + hossz;
  if (b + n < vege) ::munmap(b + n, static_cast<std::size_t>(vege - (b + n)));
  ::madvise(b, n, MADV_HUGEPAGE);
  return b;
#else
  void* p = std::calloc(n, 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
#endif
}

// Grows the block `p` of `regi` bytes from blokk_foglal to `uj` bytes, both
// multiples of nagy_lap, without copying: the kernel extends it where it is
// or moves its pages to a place that blokk_foglal aligns and advises, so
// that huge pages move whole. The bytes past `regi` are zero. Returns the
// block's new address; throws std::bad_alloc, and `p` is then as it was.
inline void* blokk_novel(void* p, std::size_t regi, std::size_t uj) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  void* m = ::mremap(p, regi, uj, 0);
  if (m != MAP_FAILED) return m;
  void* uj_blokk = blokk_foglal(uj);
  m = ::mremap(p, regi, uj, MREMAP_MAYMOVE | MREMAP_FIXED, uj_blokk);
  if (m == MAP_FAILED) {
    ::munmap(uj_blokk, uj);
    throw std::bad_alloc();
  }
  return m;
#else
  void* q = std::realloc(p, uj);
  if (q == nullptr) throw std::bad_alloc();
  std::memset(static_cast<char*>(q) + regi, 0, uj - regi);
  return q;
#endif
}

// Returns a block of `n` bytes from blokk_foglal.
inline void blokk_szabadit(void* p, std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  ::munmap(p, n);
#else
  (void)n;
  std::free(p);
#endif
}

// Faults in, at once, the whole pages among the `n` bytes at p, which are
// about to be written: one call costs about half of what a fault a page
// does on a virtual machine, where each first touch of a page traps. A
// hint; where the system cannot, the pages fault as they are written.
inline void lapokat_betolt(void* p, std::size_t n) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  constexpr std::uintptr_t kLap = 4096;
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t kezd = (a + kLap - 1) & ~(kLap - 1);
  const std::uintptr_t vege = (a + n) & ~(kLap - 1);
  if (vege > kezd) {
    ::madvise(reinterpret_cast<void*>(kezd), vege - kezd, MADV_POPULATE_WRITE);
  }
#else
  (void)p;
  (void)n;
#endif
}

// Faults in the `n` bytes at p, an untouched block from blokk_foglal, that
// are about to be written all over in no order, as a large hash table is,
// or in many places at once. On the virtual machines natjoin is measured
// on, memory new to a process comes back from the host on its first touch:
// a huge page then costs about 0.5 GB/s to fault in, where 4 KiB pages
// faulted in by one call cost about 3 GB/s (and one by one, in no order,
// more than either); memory the process gave back a moment before, or any
// on a machine of its own, faults in fast in huge pages, which a table
// probed at random wants. So the huge pages are faulted in one by one and
// timed, and from the first that took longer than it would in small pages
// on, the rest are faulted in in small pages, a stretch at a time on up
// to `munkasok` threads. A hint; where the system cannot, the pages fault
// as they are written.
inline void szortan_betolt(void* p, std::size_t n, unsigned munkasok = 1) {
#if defined(__linux__) && defined(MADV_NOHUGEPAGE) && \
    defined(MADV_POPULATE_WRITE)
  using ora = std::chrono::steady_clock;
  constexpr double kKisLapokon = 3e9;  // bytes a second
  const std::chrono::duration<double> lassu(nagy_lap / kKisLapokon);
  char* const b = static_cast<char*>(p);
  for (std::size_t i = 0; i < n; i += nagy_lap) {
    const ora::time_point kezd = ora::now();
    *static_cast<volatile char*>(b + i) = 0;
    if (ora::now() - kezd < lassu || i + nagy_lap >= n) continue;
    char* const tobbi = b + i + nagy_lap;
    const std::size_t maradt = n - i - nagy_lap;
    ::madvise(tobbi, maradt, MADV_NOHUGEPAGE);
    // The fault-in of one thread is the system's work, a CPU's worth: the
    // table of pk-fk at SCALE=10 took 20 ms on one while the other waited.
    constexpr std::size_t kDarab = std::size_t{8} << 20;
    parhuzamosan(munkasok, (maradt + kDarab - 1) / kDarab, [&](std::size_t k) {
      const std::size_t tol = k * kDarab;
      ::madvise(tobbi + tol, std::min(kDarab, maradt - tol),
                MADV_POPULATE_WRITE);
    });
    return;
  }
#else
  (void)p;
  (void)n;
  (void)munkasok;
#endif
}

// Gives the pages of the blocks malloc holds free back to the system. The
// driver has malloc keep what is freed, for the next allocation; a caller
// about to hold its peak calls this first, so that the peak does not count
// the buffers of the steps before it.
inline void szabad_lapokat_visszaad() {
#if defined(NATJOIN_GLIBC_MALLOC)
  ::malloc_trim(0);
#endif
}

// Writes x at p past the caches, for arrays that one thread fills and
// others read once it is done: a plain store first takes the line from
// whichever CPU read it last, which for arrays filled again and again
// costs more than the filling. Readers on other threads must be told
// after kozvetlen_vege(). Where the machine has no such store, a plain one.
inline void kozvetlen_ir(std::uint64_t* p, std::uint64_t x) {
#if defined(__SSE2__) && defined(__x86_64__)
  _mm_stream_si64(reinterpret_cast<long long*>(p), static_cast<long long>(x));
#else
  *p = x;
#endif
}
inline void kozvetlen_ir(std::uint32_t* p, std::uint32_t x) {
#if defined(__SSE2__)
  _mm_stream_si32(reinterpret_cast<int*>(p), static_cast<int>(x));
#else
  *p = x;
#endif
}

// Copies the n bytes at s to d: from d's first 16-byte boundary to its
// last past the caches (see kozvetlen_ir), the bytes before and after it
// as usual. Readers on other threads must be told after kozvetlen_vege().
inline void kozvetlen_masol(char* d, const char* s, std::size_t n) {
  if (n == 0) return;  // d and s may be null then
#if defined(__SSE2__)
  const std::size_t elotte = std::min<std::size_t>(
      n, (16 - reinterpret_cast<std::uintptr_t>(d) % 16) % 16);
  std::memcpy(d, s, elotte);
  d += elotte;
  s += elotte;
  n -= elotte;
  for (; n >= 16; d += 16, s += 16, n -= 16) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(d),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
  }
#endif
  std::memcpy(d, s, n);
}

// Orders the kozvetlen_ir stores before this thread's later ones.
inline void kozvetlen_vege() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

// Starts fetching the cache line at `p`; only a hint. On x86 an asm the
// compiler must keep: g++ 12 takes a function whose only effect is
// __builtin_prefetch for one without effects, and drops its calls, so a
// helper that fetches ahead fetched nothing once it was not inlined.
inline void elohoz(const void* p) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __asm__ volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#elif defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// The high bit of each byte of the word w that equals the byte c8 repeats
// (c8: c * 0x0101010101010101), and of no other: no carry crosses a byte.
inline std::uint64_t bajtjai(std::uint64_t w, std::uint64_t c8) {
  constexpr std::uint64_t kAlso = 0x7f7f7f7f7f7f7f7fULL;
  const std::uint64_t x = w ^ c8;  // a zero byte where c is
  return ~(((x & kAlso) + kAlso) | x | kAlso);
}
#endif

// Copies `n` bytes from `s` to `d`. Values and rows are mostly a few dozen
// bytes long, and for those a library call costs more than the copy.
inline void masol(char* d, const char* s, std::size_t n) {
  if (n > 16 && n <= 32) {
    char a[16], b[16];
    std::memcpy(a, s, 16);
    std::memcpy(b, s + n - 16, 16);
    std::memcpy(d, a, 16);
    std::memcpy(d + n - 16, b, 16);
  } else if (n >= 8 && n <= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
  } else {
    std::memcpy(d, s, n);
  }
}

// The bytes of the `n` pieces at v joined by commas.
template <class S>
inline std::size_t vesszovel_hossz(const S* v, std::size_t n) {
  std::size_t hossz = n > 0 ? n - 1 : 0;
  for (std::size_t i = 0; i < n; ++i) hossz += v[i].size();
  return hossz;
}

// Writes the `n` pieces at v joined by commas at p, which has room for
// vesszovel_hossz(v, n) bytes; returns the end.
template <class S>
inline char* vesszovel(const S* v, std::size_t n, char* p) {
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) *p++ = ',';
    masol(p, v[i].data(), v[i].size());
    p += v[i].size();
  }
  return p;
}

// True when the n bytes at a and at b, sizeof(W) <= n <= 2 * sizeof(W),
// are equal: their first and last words, which overlap, are.
template <class W>
inline bool ket_szo_egyezo(const char* a, const char* b, std::size_t n) {
  W x[2], y[2];
  std::memcpy(&x[0], a, sizeof(W));
  std::memcpy(&y[0], b, sizeof(W));
  std::memcpy(&x[1], a + n - sizeof(W), sizeof(W));
  std::memcpy(&y[1], b + n - sizeof(W), sizeof(W));
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

// The set bits of the 16-bit mask m, added in place: with no population
// count instruction for the target, __builtin_popcount is a library call.
inline std::size_t bitek16(std::uint64_t m) {
  m -= (m >> 1) & 0x5555u;
  m = (m & 0x3333u) + ((m >> 2) & 0x3333u);
  m = (m + (m >> 4)) & 0x0f0fu;
  return static_cast<std::size_t>((m + (m >> 8)) & 0x1fu);
}

// True when the machine counts the set bits of a word in one instruction,
// which the build may not assume (x86-64 has had one since about 2008, but
// not from the start). Asked once.
inline bool van_bitszamlalo() {
#if defined(__POPCNT__)
  return true;
#elif defined(__x86_64__) && defined(__GNUC__)
  static const bool van = __builtin_cpu_supports("popcnt");
  return van;
#else
  return false;
#endif
}

// The set bits of m, by that instruction: only where van_bitszamlalo().
// Written as an instruction, not __builtin_popcountll, which a build for
// the first x86-64 makes a library call.
inline std::size_t bitek_gyorsan(std::uint64_t m) {
#if defined(__POPCNT__)
  return static_cast<std::size_t>(__builtin_popcountll(m));
#elif defined(__x86_64__) && defined(__GNUC__)
  std::uint64_t n;
  asm("popcnt %1, %0" : "=r"(n) : "r"(m) : "cc");
  return static_cast<std::size_t>(n);
#else
  return static_cast<std::size_t>(__builtin_popcountll(m));
#endif
}

// True when the n bytes at a and at b are equal; a few words read in place
// for short values, where a library call costs more than the comparison.
inline bool egyezo(const char* a, const char* b, std::size_t n) {
  if (n >= 8 && n <= 16) return ket_szo_egyezo<std::uint64_t>(a, b, n);
  if (n >= 4 && n < 8) return ket_szo_egyezo<std::uint32_t>(a, b, n);
  if (n >= 4) return std::memcmp(a, b, n) == 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// A standard allocator whose arrays of nagy_blokk bytes or more are blocks
// of their own (see blokk_foglal), and smaller ones operator new's: for
// vectors of elements that are not trivially copyable, or that must be a
// std::vector, whose size comes from the input (a header of a million
// fields gives vectors of tens of megabytes, which on 4 KiB pages fault
// page by page). The pages of an array from kBetolt bytes up to nagy_blokk
// are faulted in as it is made (lapokat_betolt): such arrays are reserved
// for what they will hold, or grow into at least half of it.
template <class T>
struct nagy_foglalo {
  static_assert(alignof(T) <= alignof(std::max_align_t), "aligned as new");
  using value_type = T;

  nagy_foglalo() = default;
  template <class U>
  nagy_foglalo(const nagy_foglalo<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > (SIZE_MAX - nagy_lap) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bajt = n * sizeof(T);
    if (bajt < nagy_blokk) {
      void* p = ::operator new(bajt);
      if (bajt >= kBetolt) lapokat_betolt(p, bajt);
      return static_cast<T*>(p);
    }
    return static_cast<T*>(blokk_foglal(kerekit(bajt)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bajt = n * sizeof(T);
    if (bajt < nagy_blokk) {
      ::operator delete(p);
    } else {
      blokk_szabadit(p, kerekit(bajt));
    }
  }
  // Lets go, for good, of the pages of the array `p` of `n` elements from
  // allocate() past its first `kell` elements, where it is a block of its
  // own: nothing may be written there after this. They become read-only,
  // which a data limit does not count; never written, they hold no memory,
  // and reading them (as a leak checker may) gives zeros. The block is
  // freed whole as before.
  static void veget_elenged(T* p, std::size_t n, std::size_t kell) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const std::size_t bajt = n * sizeof(T);
    if (bajt < nagy_blokk) return;
    const std::size_t lap = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t tol = (kell * sizeof(T) + lap - 1) / lap * lap;
    const std::size_t ig = kerekit(bajt);
    if (tol < ig) {
      char* vege = reinterpret_cast<char*>(p) + tol;
      ::madvise(vege, ig - tol, MADV_DONTNEED);
      ::mprotect(vege, ig - tol, PROT_READ);
    }
#else
    static_cast<void>(p);
    static_cast<void>(n);
    static_cast<void>(kell);
#endif
  }

  friend bool operator==(const nagy_foglalo&, const nagy_foglalo&) {
    return true;
  }
  friend bool operator!=(const nagy_foglalo&, const nagy_foglalo&) {
    return false;
  }

 private:
  // Below this, an array is more likely on pages the heap already has.
  static constexpr std::size_t kBetolt = std::size_t{64} << 10;
  static std::size_t kerekit(std::size_t bajt) {
    return (bajt + nagy_lap - 1) / nagy_lap * nagy_lap;
  }
};

// A std::vector on nagy_foglalo.
template <class T>
using nagy_vektor = std::vector<T, nagy_foglalo<T>>;

// A list that grows at its end and never moves its elements, as a deque
// does, but in blocks that double from 64 elements up to the size that
// gets pages of its own (nagy_blokk): a list of a few elements costs a
// few, one of millions faults a page in 512 times less often than on
// 4 KiB pages.
template <class T>
class blokk_lista {
 public:
  blokk_lista() = default;
  blokk_lista(blokk_lista&&) = default;
  blokk_lista& operator=(blokk_lista&&) = default;

  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  void clear() {
    blokkok_.clear();
    n_ = 0;
  }
  // Appends `x`; the elements before it stay where they are.
  void push_back(T x) {
    const std::size_t b = blokk(n_).first;
    if (b == blokkok_.size()) {
      blokkok_.emplace_back();
      blokkok_.back().reserve(meret(b));
    }
    blokkok_[b].push_back(std::move(x));
    ++n_;
  }
  T& back() { return (*this)[n_ - 1]; }
  T& operator[](std::size_t i) {
    const std::pair<std::size_t, std::size_t> h = blokk(i);
    return blokkok_[h.first][h.second];
  }
  const T& operator[](std::size_t i) const {
    const std::pair<std::size_t, std::size_t> h = blokk(i);
    return blokkok_[h.first][h.second];
  }

  // Goes through the elements in order.
  class iterator {
   public:
    iterator(const blokk_lista* l, std::size_t i) : l_(l), i_(i) {}
    const T& operator*() const { return (*l_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }

   private:
    const blokk_lista* l_;
    std::size_t i_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, n_); }

  // Lets go of the room the last block keeps for elements to come, once
  // the list is whole: nothing may be appended after this.
  void lezar() {
    if (blokkok_.empty()) return;
    nagy_vektor<T>& b = blokkok_.back();
    nagy_foglalo<T>::veget_elenged(b.data(), b.capacity(), b.size());
  }

 private:
  static constexpr std::size_t kElso = 64;  // the first block's elements
  // The largest block: a power of two of elements of nagy_blokk bytes at
  // most, and kElso at least.
  static constexpr std::size_t legnagyobb() {
    std::size_t m = kElso;
    while (2 * m * sizeof(T) <= nagy_blokk) m *= 2;
    return m;
  }
  static constexpr std::size_t kNagy = legnagyobb();
  // The blocks that double: 0..kDuplazo - 1, of kElso * (2^kDuplazo - 1)
  // elements in all; the later ones hold kNagy each.
  static constexpr std::size_t duplazok() {
    std::size_t c = 0;
    while ((kElso << c) < kNagy) ++c;
    return c;
  }
  static constexpr std::size_t kDuplazo = duplazok();
  static constexpr std::size_t kDuplazott =
      kElso * ((std::size_t{1} << kDuplazo) - 1);
  // Block b's elements.
  static std::size_t meret(std::size_t b) {
    return b < kDuplazo ? kElso << b : kNagy;
  }
  // The block of element i and its place there.
  static std::pair<std::size_t, std::size_t> blokk(std::size_t i) {
    if (i >= kDuplazott) {
      return {kDuplazo + (i - kDuplazott) / kNagy, (i - kDuplazott) % kNagy};
    }
    // Block b begins at element kElso * (2^b - 1): b is the highest bit
    // of i / kElso + 1.
    const std::size_t b = static_cast<std::size_t>(
        63 - __builtin_clzll(static_cast<unsigned long long>(i / kElso + 1)));
    return {b, i - kElso * ((std::size_t{1} << b) - 1)};
  }

  std::vector<nagy_vektor<T>> blokkok_;
  std::size_t n_ = 0;
};

// The size from which tomb::szort_nullaz and szort_resize see how an
// array's block faults in.
constexpr std::size_t kSzort = std::size_t{8} << 20;

// A growable array of a trivially copyable type: small ones on malloc, large
// ones in blocks of their own (see blokk_foglal), which grow without being
// copied (see blokk_novel). Throws std::bad_alloc when memory runs out.
template <class T>
class tomb {
  static_assert(std::is_trivially_copyable<T>::value, "copied as bytes");

 public:
  tomb() = default;
  tomb(const tomb& o) { append(o.p_, o.n_); }
  tomb(tomb&& o) noexcept
      : p_(o.p_), n_(o.n_), cap_(o.cap_), koszos_(o.koszos_) {
    o.p_ = nullptr;
    o.n_ = o.cap_ = o.koszos_ = 0;
  }
  tomb& operator=(tomb o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    std::swap(cap_, o.cap_);
    std::swap(koszos_, o.koszos_);
    return *this;
  }
  ~tomb() { szabadit(); }

  // The number of elements.
  std::size_t size() const { return n_; }
  // The elements; valid until the array next grows.
  T* data() { return p_; }
  const T* data() const { return p_; }
  T& operator[](std::size_t i) { return p_[i]; }
  const T& operator[](std::size_t i) const { return p_[i]; }
  // Removes every element, keeping the memory.
  void clear() { resize(0); }
  // Makes the array `k` copies of `x`. Zeros are not written again where
  // the memory is still as a block came, zero: a large table cleared this
  // way is touched only where it is used.
  void assign(std::size_t k, T x) {
    resize(0);
    if (cap_ < k) grow(k);
    bool nulla = true;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&x);
    for (std::size_t i = 0; i < sizeof(T); ++i) nulla = nulla && b[i] == 0;
    std::fill(p_, p_ + (nulla ? std::min(k, koszos_) : k), x);
    n_ = k;
  }

  // assign(k, T()) for a table about to be written all over in no order:
  // from kSzort bytes on, in a block that nothing touched yet, its pages
  // are faulted in as szortan_betolt says, on up to `munkasok` threads.
  void szort_nullaz(std::size_t k, unsigned munkasok = 1) {
    assign(k, T());
    szortan(munkasok);
  }
  // resize(k), the same way, for an array whose elements are about to be
  // written, all of them, in no order or in many places at once.
  void szort_resize(std::size_t k, unsigned munkasok = 1) {
    resize(k);
    szortan(munkasok);
  }

  // Appends one element.
  void push_back(T x) {
    if (n_ == cap_) grow(n_ + 1);
    p_[n_++] = x;
  }
  // Appends `k` elements from `x`.
  void append(const T* x, std::size_t k) {
    if (cap_ - n_ < k) grow(n_ + k);
    masol(reinterpret_cast<char*>(p_ + n_), reinterpret_cast<const char*>(x),
          k * sizeof(T));
    n_ += k;
  }
  // Makes the size `k`; elements added are left for the caller to set.
  void resize(std::size_t k) {
    if (k > cap_) grow(k);
    if (k < n_ && koszos_ < n_) koszos_ = n_;
    n_ = k;
  }
  // Appends `k` elements left for the caller to set; returns the first.
  T* bovit(std::size_t k) {
    if (cap_ - n_ < k) grow(n_ + k);
    n_ += k;
    return p_ + n_ - k;
  }

 private:
  void grow(std::size_t need) {
    // At least 64 bytes, not 64 elements: a fold of many small relations
    // has several small arrays for each.
    constexpr std::size_t kLegkevesebb = sizeof(T) < 64 ? 64 / sizeof(T) : 1;
    std::size_t cap = cap_ < kLegkevesebb ? kLegkevesebb : cap_ * 2;
    if (cap < need) cap = need;
    if (cap > (SIZE_MAX - nagy_lap) / sizeof(T)) throw std::bad_alloc();
    std::size_t bajt = cap * sizeof(T);
    if (bajt < nagy_blokk) {
      void* q = std::realloc(p_, bajt);
      if (q == nullptr) throw std::bad_alloc();
      p_ = static_cast<T*>(q);
      koszos_ = cap;
    } else if (cap_ * sizeof(T) >= nagy_blokk) {
      bajt = (bajt + nagy_lap - 1) / nagy_lap * nagy_lap;
      cap = bajt / sizeof(T);
      p_ = static_cast<T*>(blokk_novel(p_, cap_ * sizeof(T), bajt));
      if (koszos_ < n_) koszos_ = n_;
    } else {
      bajt = (bajt + nagy_lap - 1) / nagy_lap * nagy_lap;
      cap = bajt / sizeof(T);
      T* q = static_cast<T*>(blokk_foglal(bajt));
      if (n_ > 0) std::memcpy(q, p_, n_ * sizeof(T));
      szabadit();
      p_ = q;
      koszos_ = n_;
    }
    cap_ = cap;
  }

  void szortan(unsigned munkasok) {
    if (koszos_ == 0 && cap_ * sizeof(T) >= kSzort) {
      szortan_betolt(p_, cap_ * sizeof(T), munkasok);
    }
  }

  void szabadit() {
    if (cap_ * sizeof(T) < nagy_blokk) {
      std::free(p_);
    } else {
      blokk_szabadit(p_, cap_ * sizeof(T));
    }
  }

  T* p_ = nullptr;
  std::size_t n_ = 0;
  std::size_t cap_ = 0;
  // Only the first max(koszos_, n_) elements may hold other bytes than
  // zero; the rest are as the block came.
  std::size_t koszos_ = 0;
};

#endif  // NATJOIN_MEMORIA_H_
