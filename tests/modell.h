// The model the tests hold natjoin to: the natural join exactly as it is
// defined, every pair of rows tried, and the output of a fold built from
// it. Quadratic and slow on purpose: it shares no code with the engine but
// the relation type and the input reader.

#ifndef NATJOIN_TESTS_MODELL_H_
#define NATJOIN_TESTS_MODELL_H_

#include <cstddef>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bemenet.h"
#include "relation.h"

namespace modell {

// The join as literally defined: merge the fields by name, build every
// combination of rows in merged column order, keep those whose repeated
// fields equal the field's first occurrence, and drop the repeats.
inline relation ModelJoinRelation(relation r1, relation r2) {
  std::vector<mezo> f1 = r1.get_mezok(), f2 = r2.get_mezok();
  std::vector<mezo> merged;
  std::vector<int> src;
  std::size_t i = 0, j = 0;
  while (i < f1.size() || j < f2.size()) {
    if (j == f2.size() || (i < f1.size() && f1[i].nev <= f2[j].nev)) {
      merged.push_back(f1[i]);
      src.push_back(static_cast<int>(i++));
    } else {
      merged.push_back(f2[j]);
      src.push_back(static_cast<int>(f1.size() + j++));
    }
  }
  // Each position's first position with the same field.
  std::vector<int> first(merged.size());
  std::map<std::pair<std::string, std::string>, int> seen;
  relation out;
  for (std::size_t p = 0; p < merged.size(); ++p) {
    first[p] = seen.emplace(std::make_pair(merged[p].nev, merged[p].tipus),
                            static_cast<int>(p))
                   .first->second;
    if (first[p] == static_cast<int>(p)) out.push_mezo(merged[p]);
  }
  for (const record& a : r1.get_sorok()) {
    for (const record& b : r2.get_sorok()) {
      std::vector<std::string> all = a.sor;
      all.insert(all.end(), b.sor.begin(), b.sor.end());
      std::vector<std::string> row;
      for (int s : src) row.push_back(all[static_cast<std::size_t>(s)]);
      bool good = true;
      record kept;
      for (std::size_t p = 0; p < row.size(); ++p) {
        if (first[p] != static_cast<int>(p)) {
          good = good && row[p] == row[static_cast<std::size_t>(first[p])];
        } else {
          kept.sor.push_back(row[p]);
        }
      }
      if (good) out.push_sor(kept);
    }
  }
  return out;
}

// The output natjoin writes for the input `text` (which must be well
// formed): the command line, an empty line, every relation's block, and
// the block of "result", the relations joined from the left by the model.
inline std::string Output(const std::string& text) {
  bemenet be;
  hiba h;
  if (!bemenet_olvas(text, &be, &h)) return "malformed: " + h.uzenet;
  std::ostringstream os;
  os << be.cmd << "\n\n";
  for (const relation& r : be.v) os << r;
  if (be.v.empty()) return os.str();
  relation result = be.v[0];
  for (std::size_t i = 1; i < be.v.size(); ++i) {
    result = ModelJoinRelation(result, be.v[i]);
  }
  result.set_nev("result");
  os << result;
  return os.str();
}

}  // namespace modell

#endif  // NATJOIN_TESTS_MODELL_H_
