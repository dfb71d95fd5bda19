// Fuzzes the whole run on an in-memory input: bemenet_vazol, then kiir with
// every join in memory, and the same within a budget of a few bytes.
// The output must read back as the same command line and relations plus
// "result", with the fields and warnings of the tests' plan of the fold,
// and for small inputs it must equal the output of their literal
// product-and-select model of the join (both in tests/modell.h). The
// harness's own work is O(n log n) in the fields, or skipped, so that an
// input that runs into libFuzzer's time limit is slow in natjoin, not here.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "fuzz_util.h"
#include "hajtogat.h"
#include "modell.h"
#include "relation.h"

namespace {

using Row = std::vector<std::string>;

// A plain copy of a relation: name, fields and rows.
struct Rel {
  std::string nev;
  std::vector<mezo> mezok;
  std::vector<Row> sorok;
};

// Larger folds are skipped: kiir could make up to this many result values.
constexpr double kMaxCells = 1e5;
// The model is built when it visits at most this many row pairs in all,
// and lays out at most this many values for them.
constexpr double kMaxModelPairs = 1e4;
constexpr double kMaxModelValues = 1e6;
// The result's fields are followed through the fold while its joins merge
// at most this many fields in all.
constexpr std::size_t kMaxFoldFields = std::size_t{1} << 18;
// The warning callback given to the engines refuses its kWarnings-th call;
// the model lists at most kMaxModelWarnings warnings.
constexpr std::size_t kWarnings = 25;
constexpr std::size_t kMaxModelWarnings = std::size_t{1} << 14;

// The name of `r`, which has no getter: its printed header up to "(".
std::string Name(relation r) {
  r.empty_sorok();
  std::ostringstream os;
  os << r;
  const std::string block = os.str();
  return block.substr(0, block.find('('));
}

Rel Copy(relation& r) {
  Rel c;
  c.nev = Name(r);
  c.mezok = r.get_mezok();
  for (const record& s : r.get_sorok()) c.sorok.push_back(s.sor);
  return c;
}

bool SameFields(const std::vector<mezo>& a, const std::vector<mezo>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].nev != b[i].nev || a[i].tipus != b[i].tipus) return false;
  }
  return true;
}

// The warning callback of one engine: checks and records each call, and
// refuses the kWarnings-th; a call after the refusal is a fault.
struct Warnings {
  std::vector<std::pair<mezo, mezo>> got;
  bool refused = false;

  figyelmezteto Callback() {
    return [this](const mezo& bal, const mezo& jobb) {
      FUZZ_CHECK(!refused);
      FUZZ_CHECK(bal.nev == jobb.nev && bal.tipus != jobb.tipus);
      got.emplace_back(bal, jobb);
      refused = got.size() == kWarnings;
      return !refused;
    };
  }
};

// True when `a` and `b` hold the same pairs of fields in the same order.
bool SameWarnings(const std::vector<std::pair<mezo, mezo>>& a,
                  const std::vector<std::pair<mezo, mezo>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!SameFields({a[i].first, a[i].second}, {b[i].first, b[i].second})) {
      return false;
    }
  }
  return true;
}

// The number of different warnings in `w`: a name with two of its types,
// in either order.
std::size_t DistinctWarnings(const std::vector<std::pair<mezo, mezo>>& w) {
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const auto& p : w) {
    const std::string& t1 = p.first.tipus;
    const std::string& t2 = p.second.tipus;
    seen.emplace(p.first.nev, std::min(t1, t2), std::max(t1, t2));
  }
  return seen.size();
}

// The block of `r` as the output format gives it.
std::string Block(const Rel& r) {
  std::string text = HeaderText(r.nev, r.mezok) + "\n";
  for (const Row& row : r.sorok) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) text += ',';
      text += row[i];
    }
    text += '\n';
  }
  return text + "\n";
}

// The columns of each distinct field of the fields numbered `f`.
std::map<int, std::vector<std::size_t>> Columns(const std::vector<int>& f) {
  std::map<int, std::vector<std::size_t>> c;
  for (std::size_t p = 0; p < f.size(); ++p) c[f[p]].push_back(p);
  return c;
}

// True when `row` holds one value in all the columns of each field of `c`.
bool OneValuePerField(const Row& row,
                      const std::map<int, std::vector<std::size_t>>& c) {
  for (const auto& field : c) {
    for (std::size_t col : field.second) {
      if (row[col] != row[field.second[0]]) return false;
    }
  }
  return true;
}

// The number of rows of the join of relations 0 and 1, counted without
// making them: the rows of each that hold one value per field, grouped by
// their values of the fields both have. Cheap where ModelJoin is not.
double FirstJoinRows(const std::vector<Rel>& rels,
                     const modell::Numbering& num) {
  const auto ca = Columns(num.lists[0]), cb = Columns(num.lists[1]);
  std::vector<std::pair<std::size_t, std::size_t>> keys;  // a's col, b's
  for (const auto& field : ca) {
    auto it = cb.find(field.first);
    if (it != cb.end()) keys.emplace_back(field.second[0], it->second[0]);
  }
  std::map<Row, double> left;
  for (const Row& row : rels[0].sorok) {
    if (!OneValuePerField(row, ca)) continue;
    Row key;
    for (const auto& k : keys) key.push_back(row[k.first]);
    left[key] += 1;
  }
  double n = 0;
  for (const Row& row : rels[1].sorok) {
    if (!OneValuePerField(row, cb)) continue;
    Row key;
    for (const auto& k : keys) key.push_back(row[k.second]);
    auto it = left.find(key);
    if (it != left.end()) n += it->second;
  }
  return n;
}

bool EndsInCr(const std::string& s) { return !s.empty() && s.back() == '\r'; }

// True when printing `cmd`, `rels` and the result with fields
// `result_fields` gives lines that read back unchanged: no command line or
// value ends in a carriage return (it would be taken for part of a line
// end), no header loses its last field, and no result row prints as an
// empty line, which would end the block. `empty_row` says whether a result
// row may be one empty value.
bool ReadsBack(const std::string& cmd, const std::vector<Rel>& rels,
               const std::vector<mezo>& result_fields, bool empty_row) {
  if (EndsInCr(cmd)) return false;
  if (rels.empty()) return true;
  if (!HeaderReadsBack(result_fields) || empty_row) return false;
  for (const Rel& r : rels) {
    if (!HeaderReadsBack(r.mezok)) return false;
    for (const Row& row : r.sorok) {
      for (const std::string& v : row) {
        if (EndsInCr(v)) return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  bemenet be;
  hiba h;
  if (!bemenet_olvas(text, &be, &h)) {
    FUZZ_CHECK(h.sor >= 1 && !h.uzenet.empty());
    return 0;
  }
  std::vector<Rel> rels;
  for (relation& r : be.v) {
    rels.push_back(Copy(r));
    FUZZ_CHECK(!rels.back().mezok.empty());
    for (const Row& row : rels.back().sorok) {
      FUZZ_CHECK(row.size() == rels.back().mezok.size());
    }
  }

  std::vector<std::vector<mezo>> field_lists;
  for (const Rel& r : rels) field_lists.push_back(r.mezok);
  const modell::Numbering num(field_lists);
  // Bound the work of the fold: the first join makes FirstJoinRows rows,
  // any later one at most the product of its operands' rows, each with at
  // most the fields so far.
  double rows = 1, fields = 0, cells = 0, pairs = 0, model_values = 0;
  double first_join_rows = 0;
  bool empty_value = false;
  for (std::size_t i = 0; i < rels.size(); ++i) {
    const double n = static_cast<double>(rels[i].sorok.size());
    fields += static_cast<double>(rels[i].mezok.size());
    if (i > 0) {
      pairs += rows * n;
      model_values += rows * n * fields;
    }
    if (i == 1) {
      first_join_rows = FirstJoinRows(rels, num);
      rows = first_join_rows;
    } else {
      rows *= n;
    }
    cells += rows * fields;
    for (const Row& row : rels[i].sorok) {
      for (const std::string& v : row) empty_value = empty_value || v.empty();
    }
  }
  const modell::Fold fold =
      modell::PlanFold(num, kMaxFoldFields, kMaxModelWarnings);
  const std::vector<mezo> result_fields = num.Fields(fold.fields);
  std::vector<std::pair<mezo, mezo>> warnings;
  for (const auto& w : fold.warnings) {
    warnings.emplace_back(num.field[w.first], num.field[w.second]);
  }

  // The count of different warnings, which the driver prints, is the
  // model's.
  std::vector<mezo_nezet> lists;
  for (const Rel& r : rels) lists.emplace_back(r.mezok);
  const mezo_szotar szotar(lists);
  const std::uint64_t warning_count = nem_illeszkedo_szama(szotar);
  if (fold.warnings_known) {
    FUZZ_CHECK(DistinctWarnings(warnings) == warning_count);
  }
  if (cells > kMaxCells) return 0;

  // The fold with every join in memory, as pipelines ... (hajtogat throws,
  // and the run aborts, if bemenet_vazol refuses what bemenet_olvas read.)
  Warnings egesz_warnings, szuk_warnings;
  futas egesz;
  egesz.keret = kBoKeret;
  egesz.figyelmeztet = egesz_warnings.Callback();
  const std::string out = hajtogat(text, egesz).ki;

  // ... and within a budget of a few bytes to a few kilobytes, in parts and
  // chunks, its input read a few lines at a time or sketched in pieces of
  // a few lines on three threads, writes the same.
  futas szuk;
  szuk.keret = 16 + size % 4096;
  if (size % 2 == 0) {
    szuk.ablak = 1 + size % 64;
  } else {
    szuk.darab = 1 + size % 64;
    szuk.munkasok = 3;
  }
  szuk.figyelmeztet = szuk_warnings.Callback();
  FUZZ_CHECK(hajtogat(text, szuk).ki == out);

  // Both give the model's warnings up to the refusal; without a refusal,
  // all of them.
  FUZZ_CHECK(SameWarnings(szuk_warnings.got, egesz_warnings.got));
  if (fold.warnings_known) {
    warnings.resize(std::min(warnings.size(), kWarnings));
    FUZZ_CHECK(SameWarnings(egesz_warnings.got, warnings));
  }
  if (!egesz_warnings.refused) {
    FUZZ_CHECK(DistinctWarnings(egesz_warnings.got) == warning_count);
  }

  const bool modelled = !rels.empty() && fold.known &&
                        pairs <= kMaxModelPairs &&
                        model_values <= kMaxModelValues;
  Rel result;
  if (modelled) {
    relation r = be.v[0];
    for (std::size_t i = 1; i < rels.size(); ++i) {
      r = modell::ModelJoinRelation(r, be.v[i]);
    }
    result = Copy(r);
    result.nev = "result";
    FUZZ_CHECK(SameFields(result.mezok, result_fields));
  }

  // The output: the command line and the relations as read, then the block
  // of "result", every line of which ends in a line feed: the header, the
  // rows and an empty one.
  std::string expected = be.cmd + "\n\n";
  for (const Rel& r : rels) expected += Block(r);
  FUZZ_CHECK(out.compare(0, expected.size(), expected) == 0);
  const std::string tail = out.substr(std::min(expected.size(), out.size()));
  if (rels.empty()) {
    FUZZ_CHECK(tail.empty());
  } else {
    FUZZ_CHECK(tail.size() >= 2 &&
               tail.compare(tail.size() - 2, 2, "\n\n") == 0);
    const double result_rows =
        static_cast<double>(std::count(tail.begin(), tail.end(), '\n')) - 2;
    FUZZ_CHECK(result_rows <= rows);
    if (rels.size() == 2) FUZZ_CHECK(result_rows == first_join_rows);
    if (fold.known) {
      const std::string header = HeaderText("result", result_fields) + "\n";
      FUZZ_CHECK(tail.compare(0, header.size(), header) == 0);
    }
    if (modelled) FUZZ_CHECK(tail == Block(result));
  }

  if (!fold.known) return 0;
  bool empty_row = false;
  if (modelled) {
    for (const Row& row : result.sorok) {
      empty_row = empty_row || (row.size() == 1 && row[0].empty());
    }
  } else {
    empty_row = result_fields.size() == 1 && empty_value;
  }
  if (!ReadsBack(be.cmd, rels, result_fields, empty_row)) return 0;

  bemenet back;
  hiba h2;
  FUZZ_CHECK(bemenet_olvas(out, &back, &h2));
  FUZZ_CHECK(back.cmd == be.cmd);
  FUZZ_CHECK(back.v.size() == (rels.empty() ? 0 : rels.size() + 1));
  for (std::size_t i = 0; i < back.v.size(); ++i) {
    const Rel got = Copy(back.v[i]);
    if (i < rels.size()) {
      FUZZ_CHECK(got.nev == rels[i].nev);
      FUZZ_CHECK(SameFields(got.mezok, rels[i].mezok));
      FUZZ_CHECK(got.sorok == rels[i].sorok);
    } else {
      FUZZ_CHECK(got.nev == "result");
      FUZZ_CHECK(SameFields(got.mezok, result_fields));
      if (modelled) FUZZ_CHECK(got.sorok == result.sorok);
    }
  }
  return 0;
}
