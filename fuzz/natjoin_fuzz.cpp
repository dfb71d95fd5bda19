// Fuzzes the whole run on an in-memory input: bemenet_olvas, then kiir,
// and the same within a small memory budget: bemenet_vazol, korlatos_kiir.
// The output must read back as the same command line and relations plus
// "result", and for small inputs it must equal the output built here from
// a literal product-and-select model of the join.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "hajtogatas.h"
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
// The model is built when it visits at most this many row pairs in all.
constexpr double kMaxModelPairs = 1e4;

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

// The fields of the join of fields `f1` and `f2` merged by name, the left
// one first on equal names; src[p] is the source of merged position p in
// a row made of the left values followed by the right ones.
void Merge(const std::vector<mezo>& f1, const std::vector<mezo>& f2,
           std::vector<mezo>* merged, std::vector<std::size_t>* src) {
  std::size_t i = 0, j = 0;
  while (i < f1.size() || j < f2.size()) {
    if (j == f2.size() || (i < f1.size() && f1[i].nev <= f2[j].nev)) {
      merged->push_back(f1[i]);
      src->push_back(i++);
    } else {
      merged->push_back(f2[j]);
      src->push_back(f1.size() + j++);
    }
  }
}

// first[p] is the first merged position with the same name and type as p.
std::vector<std::size_t> FirstOccurrences(const std::vector<mezo>& merged) {
  std::vector<std::size_t> first(merged.size());
  for (std::size_t p = 0; p < merged.size(); ++p) {
    first[p] = p;
    for (std::size_t q = 0; q < p; ++q) {
      if (merged[q].nev == merged[p].nev &&
          merged[q].tipus == merged[p].tipus) {
        first[p] = q;
        break;
      }
    }
  }
  return first;
}

// The fields of the join of `f1` and `f2`: each distinct field once.
std::vector<mezo> JoinFields(const std::vector<mezo>& f1,
                             const std::vector<mezo>& f2) {
  std::vector<mezo> merged, kept;
  std::vector<std::size_t> src;
  Merge(f1, f2, &merged, &src);
  std::vector<std::size_t> first = FirstOccurrences(merged);
  for (std::size_t p = 0; p < merged.size(); ++p) {
    if (first[p] == p) kept.push_back(merged[p]);
  }
  return kept;
}

// The natural join as defined: every pair of a left and a right row, in
// left order and then right order, laid out in merged column order; a pair
// is kept when every repeated field equals its first occurrence, and the
// repeats are dropped.
Rel ModelJoin(const Rel& r1, const Rel& r2) {
  std::vector<mezo> merged;
  std::vector<std::size_t> src;
  Merge(r1.mezok, r2.mezok, &merged, &src);
  const std::vector<std::size_t> first = FirstOccurrences(merged);
  Rel out;
  out.nev = "result";
  out.mezok = JoinFields(r1.mezok, r2.mezok);
  for (const Row& a : r1.sorok) {
    for (const Row& b : r2.sorok) {
      Row all = a;
      all.insert(all.end(), b.begin(), b.end());
      bool good = true;
      Row kept;
      for (std::size_t p = 0; p < merged.size(); ++p) {
        const std::string& value = all[src[p]];
        if (first[p] != p) {
          good = good && value == all[src[first[p]]];
        } else {
          kept.push_back(value);
        }
      }
      if (good) out.sorok.push_back(kept);
    }
  }
  return out;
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

  // Bound the work of the fold: any step can make at most the product of
  // the row counts so far, each with at most the fields so far.
  double rows = 1, fields = 0, cells = 0, pairs = 0;
  std::vector<mezo> result_fields;
  bool empty_value = false;
  for (std::size_t i = 0; i < rels.size(); ++i) {
    const double n = static_cast<double>(rels[i].sorok.size());
    if (i > 0) pairs += rows * n;
    rows *= n;
    fields += static_cast<double>(rels[i].mezok.size());
    cells += rows * fields;
    result_fields =
        i == 0 ? rels[0].mezok : JoinFields(result_fields, rels[i].mezok);
    for (const Row& row : rels[i].sorok) {
      for (const std::string& v : row) empty_value = empty_value || v.empty();
    }
  }
  if (cells > kMaxCells) return 0;

  std::ostringstream os;
  kiir(be, os);
  const std::string out = os.str();

  // The fold within a budget of a few bytes to a few kilobytes, in parts
  // and chunks, writes the same.
  bemenet_vazlat vazlat;
  FUZZ_CHECK(bemenet_vazol(text, &vazlat, &h));
  korlat k;
  k.keret = 16 + size % 4096;
  k.uj_tar = []() { return std::make_unique<memoria_tar>(); };
  std::ostringstream korlatos;
  korlatos_kiir(vazlat, korlatos, nullptr, k);
  FUZZ_CHECK(korlatos.str() == out);

  // kiir leaves the relations as they were.
  FUZZ_CHECK(be.v.size() == rels.size());
  for (std::size_t i = 0; i < rels.size(); ++i) {
    Rel after = Copy(be.v[i]);
    FUZZ_CHECK(after.nev == rels[i].nev);
    FUZZ_CHECK(SameFields(after.mezok, rels[i].mezok));
    FUZZ_CHECK(after.sorok == rels[i].sorok);
  }

  const bool modelled = !rels.empty() && pairs <= kMaxModelPairs;
  Rel result;
  if (modelled) {
    result = rels[0];
    result.nev = "result";
    for (std::size_t i = 1; i < rels.size(); ++i) {
      result = ModelJoin(result, rels[i]);
    }
    FUZZ_CHECK(SameFields(result.mezok, result_fields));
    std::string expected = be.cmd + "\n\n";
    for (const Rel& r : rels) expected += Block(r);
    expected += Block(result);
    FUZZ_CHECK(out == expected);
  } else if (rels.empty()) {
    FUZZ_CHECK(out == be.cmd + "\n\n");
  }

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
