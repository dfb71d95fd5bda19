// The model the tests hold natjoin to: the natural join exactly as it is
// defined, every pair of rows tried, and the output of a fold built from
// it. Quadratic and slow on purpose: it shares no code with the engine but
// the relation type and the input reader. Beside it, a plan of the fold's
// fields and warnings on numbered fields, quick enough for folds of
// thousands of relations.

#ifndef NATJOIN_TESTS_MODELL_H_
#define NATJOIN_TESTS_MODELL_H_

#include <cstddef>
#include <cstdint>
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

// The fields of an input, numbered: equal names and types get one number,
// and the numbers go in order of name and then type, so that two fields'
// names compare as the ranks of their numbers do. The plan below works on
// the numbers: a fold of thousands of relations merges millions of fields,
// and comparing them as strings would make the model the slow part.
struct Numbering {
  std::vector<mezo> field;              // per number
  std::vector<int> rank;                // per number: its name's rank
  std::vector<std::vector<int>> lists;  // per relation: its fields' numbers

  // Numbers the fields of the relations whose field lists are `mezok`.
  explicit Numbering(const std::vector<std::vector<mezo>>& mezok) {
    std::map<std::pair<std::string, std::string>, int> ids;
    for (const std::vector<mezo>& r : mezok) {
      for (const mezo& m : r) ids.emplace(std::make_pair(m.nev, m.tipus), 0);
    }
    for (auto& id : ids) {
      const bool new_name = field.empty() || field.back().nev != id.first.first;
      id.second = static_cast<int>(field.size());
      rank.push_back(rank.empty() ? 0 : rank.back() + (new_name ? 1 : 0));
      field.push_back(mezo{id.first.first, id.first.second});
    }
    for (const std::vector<mezo>& r : mezok) {
      lists.emplace_back();
      for (const mezo& m : r) {
        lists.back().push_back(ids.at(std::make_pair(m.nev, m.tipus)));
      }
    }
  }

  // The fields numbered `f`.
  std::vector<mezo> Fields(const std::vector<int>& f) const {
    std::vector<mezo> out;
    for (int n : f) out.push_back(field[n]);
    return out;
  }
};

// The fields of the join of the fields numbered `f1` and `f2`: merged by
// name, the left one first on equal names, each distinct field once, at
// its first place. `first` is scratch, false for every number, and is
// left so.
inline std::vector<int> JoinFields(const std::vector<int>& f1,
                                   const std::vector<int>& f2,
                                   const Numbering& num,
                                   std::vector<bool>* first) {
  std::vector<int> fields;
  std::size_t a = 0, b = 0;
  while (a < f1.size() || b < f2.size()) {
    const bool left =
        b == f2.size() || (a < f1.size() && num.rank[f1[a]] <= num.rank[f2[b]]);
    const int f = left ? f1[a++] : f2[b++];
    if (!(*first)[f]) {
      (*first)[f] = true;
      fields.push_back(f);
    }
  }
  for (int f : fields) (*first)[f] = false;
  return fields;
}

// Appends to *out the warnings of the join of the fields numbered `f1` and
// `f2`, the pairs of fields that share a name but not a type: each
// distinct field of `f1` in its order, with each distinct field of `f2` of
// its name in `f2`'s order. False when *out would grow past `max`. `seen`
// is scratch, false for every number, and is left so.
inline bool AddWarnings(const std::vector<int>& f1, const std::vector<int>& f2,
                        const Numbering& num, std::size_t max,
                        std::vector<bool>* seen,
                        std::vector<std::pair<int, int>>* out) {
  std::map<int, std::vector<int>> by_name;  // f2's fields, by name rank
  for (int b : f2) {
    if (!(*seen)[b]) by_name[num.rank[b]].push_back(b);
    (*seen)[b] = true;
  }
  for (int b : f2) (*seen)[b] = false;
  bool room = true;
  for (int a : f1) {
    auto same_name = by_name.find(num.rank[a]);
    if ((*seen)[a] || same_name == by_name.end()) continue;
    (*seen)[a] = true;
    for (int b : same_name->second) {
      if (b == a) continue;
      room = room && out->size() < max;
      if (room) out->emplace_back(a, b);
    }
  }
  for (int a : f1) (*seen)[a] = false;
  return room;
}

// The fold's joins, planned on the fields' numbers: `fields` are the
// result's. Not `known` when the joins would merge more fields in all than
// PlanFold was given. The `warnings` of all the joins, in order, are
// `warnings_known` unless there are too many to list.
struct Fold {
  bool known = true;
  std::vector<int> fields;
  bool warnings_known = true;
  std::vector<std::pair<int, int>> warnings;
};

// Plans the fold of the relations numbered by `num`: unknown past
// `max_fields` fields merged in all, its warnings past `max_warnings`.
inline Fold PlanFold(const Numbering& num, std::size_t max_fields = SIZE_MAX,
                     std::size_t max_warnings = SIZE_MAX) {
  Fold fold;
  if (num.lists.empty()) return fold;
  fold.fields = num.lists[0];
  std::vector<bool> first(num.field.size(), false);
  std::vector<bool> seen(num.field.size(), false);
  std::size_t merged = 0;
  for (std::size_t i = 1; i < num.lists.size(); ++i) {
    merged += fold.fields.size() + num.lists[i].size();
    if (merged > max_fields) {
      fold = Fold();
      fold.known = fold.warnings_known = false;
      return fold;
    }
    if (fold.warnings_known) {
      fold.warnings_known = AddWarnings(fold.fields, num.lists[i], num,
                                        max_warnings, &seen, &fold.warnings);
    }
    fold.fields = JoinFields(fold.fields, num.lists[i], num, &first);
  }
  if (!fold.warnings_known) fold.warnings.clear();
  return fold;
}

}  // namespace modell

#endif  // NATJOIN_TESTS_MODELL_H_
