// Values that begin or end with a blank in a column that joins. The format
// takes values verbatim, so "1, Ann" holds " Ann", and a key written
// " 1" matches only " 1": a row with a stray blank before or after a comma
// silently joins with nothing. The sketch marks the relations with a blank
// anywhere in their rows, which ordinary data has none of; only those are
// read again here.

#ifndef NATJOIN_SZOKOZOK_H_
#define NATJOIN_SZOKOZOK_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bemenet.h"
#include "korlat.h"
#include "memoria.h"
#include "sor_olvaso.h"
#include "szoveg.h"
#include "terv.h"

// Calls f(l, i, sor, ertek) for each relation l of `be`, whose fields `sz`
// numbers, and each of its fields i that joins (that another header, or
// its own header once more, also holds) where a value begins or ends with
// a space or a tab: once for each such relation and field, with the line
// `sor` of the first such value, `ertek`, which is valid during the call.
// Reads the rows of the marked relations (vazlat_relacio::szokozos)
// through `kor`; O(n) in their text and the fields.
template <class F>
void szokozos_ertekek(const bemenet_vazlat& be, const mezo_szotar& sz,
                      kornyezet& kor, F&& f) {
  if (be.v.size() < 2) return;  // no join
  bool van = false;
  for (const vazlat_relacio& r : be.v) van = van || r.szokozos;
  if (!van) return;
  // Per field: its places in every header, up to 2.
  nagy_vektor<std::uint8_t> helyek(static_cast<std::size_t>(sz.size()), 0);
  for (std::size_t l = 0; l < sz.listak(); ++l) {
    for (int szam : sz.lista(l)) {
      std::uint8_t& h = helyek[static_cast<std::size_t>(szam)];
      h = static_cast<std::uint8_t>(std::min(h + 1, 2));
    }
  }
  std::vector<char> figyelt;  // per column: joins and is not yet told of
  for (std::size_t l = 0; l < be.v.size(); ++l) {
    const vazlat_relacio& r = be.v[l];
    if (!r.szokozos) continue;
    figyelt.clear();
    std::size_t hatra = 0;
    for (int szam : sz.lista(l)) {
      figyelt.push_back(helyek[static_cast<std::size_t>(szam)] > 1);
      hatra += static_cast<std::size_t>(figyelt.back());
    }
    sor_forras sorok(be, r.kezd, r.veg, &kor, false);
    std::uint64_t szam = 0;
    std::string_view s;
    while (hatra > 0 && sorok.kovetkezo(&szam, &s)) {
      if (!van_szokoz(s)) continue;
      for (std::size_t i = 0, kezd = 0;; ++i) {
        std::size_t veg = s.find(',', kezd);
        if (veg == std::string_view::npos) veg = s.size();
        const std::string_view ertek = s.substr(kezd, veg - kezd);
        if (i < figyelt.size() && figyelt[i] && szel_szokoz(ertek)) {
          figyelt[i] = 0;
          --hatra;
          f(l, i, static_cast<int>(r.fejlec_sor + 1 + szam), ertek);
        }
        if (veg == s.size()) break;
        kezd = veg + 1;
      }
    }
  }
}

#endif  // NATJOIN_SZOKOZOK_H_
