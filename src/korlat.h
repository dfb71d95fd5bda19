// What a fold may use and how it runs (korlat), and what it asks of the
// world it runs in (kornyezet): options on one side, the program's
// files, memory and terminal on the other.

#ifndef NATJOIN_KORLAT_H_
#define NATJOIN_KORLAT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "atmeneti.h"
#include "csovezetek.h"
#include "haladas.h"

// What the fold may use, and how it runs (see futas_modja); none of it
// changes the output.
struct korlat : futas_modja {
  std::size_t keret = std::size_t{64} << 20;  // bytes of memory
  // Bytes of left rows a pipeline takes at a time; 0: chosen from keret.
  std::size_t blokk = 0;
  // A join whose right operand needs more than this many bytes (its text
  // and kSorKoltseg a row) is partitioned even when it fits the budget.
  std::uint64_t resz_felett = UINT64_MAX;
};

// What a fold asks of the world it runs in. This one keeps the stores in
// memory, lets go of nothing, copies no text itself and tells no one how
// far the fold is; a program gives its own. Called from any thread.
class kornyezet {
 public:
  virtual ~kornyezet() = default;

  // A new, empty temporary store.
  virtual std::unique_ptr<atmeneti> uj_tar() {
    return std::make_unique<memoria_tar>();
  }
  // Told of the stretch [p, p + n) of the input's text, which was read and
  // will not be read again soon, so that its memory can be let go of.
  virtual void elenged(const char* p, std::size_t n) {
    static_cast<void>(p);
    static_cast<void>(n);
  }
  // Writes the bytes [hol, hol + n) of the input's text to `out` as its
  // next bytes without reading them here; returns how many it wrote, and
  // the fold writes the rest.
  virtual std::size_t szoveget_ir(std::ostream& out, std::uint64_t hol,
                                  std::size_t n) {
    static_cast<void>(out);
    static_cast<void>(hol);
    static_cast<void>(n);
    return 0;
  }
  // Reads up to `n` bytes of the input's text from offset `hol` into `p`;
  // returns how many, 0 past its end. Asked only when the input was
  // sketched a stretch at a time (bemenet_vazlat::reszekben), whose world
  // knows where its text lies; throws when it cannot read.
  virtual std::size_t szoveget_olvas(std::uint64_t hol, char* p,
                                     std::size_t n) {
    static_cast<void>(hol);
    static_cast<void>(p);
    static_cast<void>(n);
    throw std::logic_error("kornyezet: no text to read");
  }
  // Where the fold tells how far it is, or null.
  virtual haladas* jelzo() { return nullptr; }
};

#endif  // NATJOIN_KORLAT_H_
