// What a fold may use and how it runs.

#ifndef NATJOIN_KORLAT_H_
#define NATJOIN_KORLAT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>

#include "atmeneti.h"
#include "csovezetek.h"
#include "haladas.h"

// What the fold may use, and how it runs (see futas_modja).
struct korlat : futas_modja {
  std::size_t keret = std::size_t{64} << 20;  // bytes of memory
  // Makes a new, empty temporary store; called from any thread.
  std::function<std::unique_ptr<atmeneti>()> uj_tar = []() {
    return std::unique_ptr<atmeneti>(new memoria_tar());
  };
  // When set, called with stretches of the input's text that were read
  // and will not be read again soon, so their memory can be let go of;
  // from any thread.
  std::function<void(const char*, std::size_t)> elenged;
  // When set, called to write the stretch [p, p + n) of the input's text
  // to the output as its next bytes without reading it here; returns how
  // many bytes it wrote, and the fold writes the rest.
  std::function<std::size_t(std::ostream&, const char*, std::size_t)>
      szoveget_ir;
  // Bytes of left rows a pipeline takes at a time; 0: chosen from keret.
  std::size_t blokk = 0;
  // A join whose right operand needs more than this many bytes (its text
  // and kSorKoltseg a row) is partitioned even when it fits the budget.
  std::uint64_t resz_felett = UINT64_MAX;
  // When set, the fold tells here how far it is (see haladas).
  haladas* jelzo = nullptr;
};

#endif  // NATJOIN_KORLAT_H_
