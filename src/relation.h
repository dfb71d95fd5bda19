// The relation model: fields, rows and relations, their text forms, the
// table of distinct fields, and the natural join of two relations.
//
// Every name, type and value is an uninterpreted byte string; equality and
// ordering are exact byte comparisons.

#ifndef NATJOIN_RELATION_H_
#define NATJOIN_RELATION_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// One field (column): a name and a type text. The type is never
// interpreted; it only takes part in equality tests and printing.
struct mezo {
  std::string nev;
  std::string tipus;
};

// One row: the values in column order.
class record {
 public:
  // An empty row.
  record() { empty(); }

  // Splits one row line at every comma; n commas give n + 1 values, taken
  // verbatim. The empty line gives no values.
  explicit record(const std::string& row) {
    empty();
    if (row.empty()) return;
    std::string::size_type start = 0;
    for (;;) {
      std::string::size_type comma = row.find(',', start);
      if (comma == std::string::npos) break;
      sor.push_back(row.substr(start, comma - start));
      start = comma + 1;
    }
    sor.push_back(row.substr(start));
  }

  // Removes every value.
  void empty() {
    while (!sor.empty()) sor.pop_back();
  }

  std::vector<std::string> sor;
};

// Writes "nev tipus" with no line break.
inline std::ostream& operator<<(std::ostream& os, mezo m) {
  return os << (m.nev + " " + m.tipus);
}

// Writes the values joined by "," and a line feed, in one write.
inline std::ostream& operator<<(std::ostream& os, const record& r) {
  std::string line;
  for (std::size_t i = 0; i < r.sor.size(); ++i) {
    if (i > 0) line += ',';
    line += r.sor[i];
  }
  line += '\n';
  return os.write(line.data(), static_cast<std::streamsize>(line.size()));
}

// Parses a header line "name(f1 t1, f2 t2, ...)" into its name and fields.
// Returns the empty string when the line is well formed, or else a short
// message saying what is wrong; *nev and *mezok then hold what was read up
// to the fault. An empty line gives an empty name, no fields and no message.
inline std::string fejlec_olvas(const std::string& init, std::string* nev,
                                std::vector<mezo>* mezok) {
  nev->clear();
  mezok->clear();
  if (init.empty()) return "";
  const std::size_t end = init.size();
  std::size_t pos = init.find('(');
  if (pos == std::string::npos) {
    *nev = init;
    return "nincs \"(\" a fejlecben";
  }
  *nev = init.substr(0, pos);
  ++pos;
  while (pos < end) {
    std::string text;
    bool paren = false;
    while (pos < end && init[pos] != ',' && init[pos] != ')') {
      if (init[pos] == '(') paren = true;
      text += init[pos];
      ++pos;
      // A type may end in one parenthesised part, as in char(10).
      if (paren && pos < end && init[pos] == ')') {
        text += ')';
        ++pos;
      }
    }
    if (pos == end) {
      return "a(z) \"" + text + "\" mezot nem zarja \",\" vagy \")\"";
    }
    std::size_t space = text.find(' ');
    if (space == std::string::npos) {
      return "a(z) \"" + text + "\" mezonek nincs tipusa";
    }
    mezok->push_back(mezo{text.substr(0, space), text.substr(space + 1)});
    ++pos;  // past the "," or ")"
    if (pos < end && init[pos] == ' ') ++pos;
  }
  if (mezok->empty()) return "nincs mezo a fejlecben";
  return "";
}

// A named relation: its fields in column order and its rows in the order
// they were added. Nothing ties a row's length to the number of fields;
// the join requires every row to hold one value per field.
class relation {
 public:
  // The relation "result" with no fields and no rows.
  relation() : nev("result") {
    empty_sorok();
    empty_mezok();
  }

  // Parses the header line `init` (see fejlec_olvas); starts with no rows.
  // A malformed header keeps what was read up to the fault.
  explicit relation(std::string init) { fejlec_olvas(init, &nev, &mezok); }

  // A copy of the field list.
  std::vector<mezo> get_mezok() { return mezok; }
  // A copy of the row list.
  std::vector<record> get_sorok() { return sorok; }
  // The number of fields.
  int get_mezok_size() { return static_cast<int>(mezok.size()); }
  // The number of rows.
  int get_sorok_size() { return static_cast<int>(sorok.size()); }
  // A copy of field i; requires 0 <= i < get_mezok_size().
  mezo get_mezo(int i) { return mezok[i]; }
  // A copy of row i; requires 0 <= i < get_sorok_size().
  record get_sor(int i) { return sorok[i]; }

  // Replaces the name.
  void set_nev(std::string s) { nev = std::move(s); }
  // Replaces the field list.
  void set_mezok(std::vector<mezo> m) { mezok = std::move(m); }
  // Replaces the row list.
  void set_sorok(std::vector<record> s) { sorok = std::move(s); }
  // Appends a field.
  void push_mezo(mezo m) { mezok.push_back(std::move(m)); }
  // Appends a row.
  void push_sor(record s) { sorok.push_back(std::move(s)); }
  // Removes every field.
  void empty_mezok() {
    while (!mezok.empty()) mezok.pop_back();
  }
  // Removes every row.
  void empty_sorok() {
    while (!sorok.empty()) sorok.pop_back();
  }

 private:
  friend std::ostream& operator<<(std::ostream& os, const relation& r);
  friend void join(relation& r1, relation& r2);

  std::string nev;
  std::vector<mezo> mezok;
  std::vector<record> sorok;
};

// Writes the block: "name(f1 t1, f2 t2)", the rows, then an empty line.
inline std::ostream& operator<<(std::ostream& os, const relation& r) {
  os << r.nev << "(";
  for (std::size_t i = 0; i < r.mezok.size(); ++i) {
    if (i > 0) os << ", ";
    os << r.mezok[i];
  }
  os << ")\n";
  for (const record& s : r.sorok) os << s;
  return os << "\n";
}

// One entry of the distinct-field table.
struct mezo_darab {
  mezo m;
};

// The distinct fields of a field list, built one field at a time. Two
// fields are the same only when both name and type are equal.
class mezok_szama {
 public:
  // Adds `im` as the next position.
  void add_mezo(const mezo& im) {
    const int pos = static_cast<int>(idx.size());
    auto found = elso_hely_.emplace(std::make_pair(im.nev, im.tipus), pos);
    if (found.second) {
      mezovekt.push_back(mezo_darab{im});
      idx.push_back(true);
      elso.push_back(pos);
    } else {
      idx.push_back(false);
      elso.push_back(found.first->second);
    }
  }

  // True when every repeated position of `r` holds the same value as the
  // first occurrence of its field. Requires r.sor.size() <= idx.size().
  bool jo_record(const record& r) const {
    for (std::size_t p = 1; p < r.sor.size(); ++p) {
      if (!idx[p] && r.sor[p] != r.sor[elso[p]]) {
        return false;
      }
    }
    return true;
  }

  // The distinct fields, in order of first occurrence.
  std::vector<mezo_darab> mezovekt;
  // Per position added: true when the field was new there.
  std::vector<bool> idx;
  // Per position added: the position of that field's first occurrence.
  std::vector<int> elso;

 private:
  struct par_hash {
    std::size_t operator()(const std::pair<std::string, std::string>& p) const {
      std::size_t h = std::hash<std::string>()(p.first);
      return h ^ (std::hash<std::string>()(p.second) + 0x9e3779b97f4a7c15ULL +
                  (h << 6) + (h >> 2));
    }
  };
  std::unordered_map<std::pair<std::string, std::string>, int, par_hash>
      elso_hely_;
};

// Replaces `r1` with the natural join of `r1` and `r2`, named "result".
// `r2` is only read. Requires every row of each operand to hold exactly as
// many values as that operand has fields.
//
// The fields are merged by name (on equal names `r1`'s first) and each
// distinct (name, type) field is kept once, in merged order. A row is made
// for every pair of an `r1` row and an `r2` row that agree on every repeated
// field; rows come in `r1`'s order and, within one `r1` row, in `r2`'s order.
// The pairs are found through a hash index on `r2`, so the cost grows with
// the rows read and written, not with the product of the row counts.
inline void join(relation& r1, relation& r2) {
  const int l = r1.get_mezok_size();
  const int siz = l + r2.get_mezok_size();

  // Column merge: id[k] is the source of merged column k, within a row made
  // of r1's values followed by r2's.
  std::vector<int> id(siz);
  mezok_szama mszam;
  {
    int i = 0, j = 0, k = 0;
    const int m2 = siz - l;
    while (i < l || j < m2) {
      bool left = j == m2 || (i < l && r1.mezok[i].nev <= r2.mezok[j].nev);
      if (left) {
        mszam.add_mezo(r1.mezok[i]);
        id[k++] = i++;
      } else {
        mszam.add_mezo(r2.mezok[j]);
        id[k++] = l + j++;
      }
    }
  }

  // Every repeated column must equal its field's first occurrence. Sort the
  // conditions by the operands they involve: those within one operand filter
  // its rows, those across both are the keys of the index.
  std::vector<std::pair<int, int>> bal, jobb, kulcs;
  std::vector<int> ki;  // sources of the result's columns
  for (int p = 0; p < siz; ++p) {
    if (mszam.idx[p]) {
      ki.push_back(id[p]);
      continue;
    }
    int a = id[mszam.elso[p]];
    int b = id[p];
    if (a > b) std::swap(a, b);
    if (b < l) {
      bal.emplace_back(a, b);
    } else if (a >= l) {
      jobb.emplace_back(a - l, b - l);
    } else {
      kulcs.emplace_back(a, b - l);
    }
  }

  auto megfelel = [](const record& r,
                     const std::vector<std::pair<int, int>>& f) {
    for (const auto& c : f) {
      if (r.sor[c.first] != r.sor[c.second]) {
        return false;
      }
    }
    return true;
  };
  // Length-prefixed, so that distinct value lists never share a key.
  auto kulcs_szoveg = [&kulcs](const record& r, bool bal_oldal) {
    std::string key;
    for (const auto& c : kulcs) {
      const std::string& s = r.sor[bal_oldal ? c.first : c.second];
      const std::uint64_t n = s.size();
      key.append(reinterpret_cast<const char*>(&n), sizeof n);
      key += s;
    }
    return key;
  };

  // Index the rows of r2 that pass their own conditions; every bucket lists
  // its rows in r2's order.
  std::unordered_map<std::string, std::vector<std::size_t>> index;
  for (std::size_t b = 0; b < r2.sorok.size(); ++b) {
    if (megfelel(r2.sorok[b], jobb))
      index[kulcs_szoveg(r2.sorok[b], false)].push_back(b);
  }

  relation result2;
  for (const auto& d : mszam.mezovekt) result2.push_mezo(d.m);
  for (const record& a : r1.sorok) {
    if (!megfelel(a, bal)) continue;
    auto bucket = index.find(kulcs_szoveg(a, true));
    if (bucket == index.end()) continue;
    for (std::size_t b : bucket->second) {
      const record& rb = r2.sorok[b];
      record tmprec;
      tmprec.sor.reserve(ki.size());
      for (int c : ki) {
        tmprec.sor.push_back(c < l ? a.sor[c] : rb.sor[c - l]);
      }
      result2.sorok.push_back(std::move(tmprec));
    }
  }

  r1.nev = "result";
  r1.mezok = std::move(result2.mezok);
  r1.sorok = std::move(result2.sorok);
}

// The number of values the row line `row` splits into.
inline int ertekek_szama(const std::string& row) {
  if (row.empty()) return 0;
  int n = 1;
  for (char c : row) n += c == ',';
  return n;
}

// A malformed input line: its 1-based number and what is wrong with it.
struct hiba {
  int sor = 0;
  std::string uzenet;
};

// The contents of an input file: the command line and the relations in
// file order.
struct bemenet {
  std::string cmd;
  std::vector<relation> v;
};

// Parses the text of a whole input file into *be. Lines end at a line feed,
// one carriage return before it is dropped, and a last line without a line
// feed counts like any other. The first non-empty line is the command line;
// after it, each relation is a header line followed by its row lines up to
// the next empty line. Returns false, with the first malformed line in *h,
// when a header breaks the header syntax or a row's value count differs
// from its relation's field count.
inline bool bemenet_olvas(const std::string& text, bemenet* be, hiba* h) {
  be->cmd.clear();
  be->v.clear();
  std::size_t pos = 0;
  int line_no = 0;
  std::string ss;
  auto next_line = [&]() {
    if (pos >= text.size()) return false;
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) lf = text.size();
    std::size_t end = lf;
    if (end > pos && text[end - 1] == '\r') --end;
    ss.assign(text, pos, end - pos);
    pos = lf + 1;
    ++line_no;
    return true;
  };

  bool more = next_line();
  while (more && ss.empty()) more = next_line();
  if (!more) return true;
  be->cmd = ss;

  bool in_relation = false;
  while (next_line()) {
    if (ss.empty()) {
      in_relation = false;
    } else if (!in_relation) {
      relation r;
      std::vector<mezo> mezok;
      std::string nev;
      std::string msg = fejlec_olvas(ss, &nev, &mezok);
      if (!msg.empty()) {
        *h = hiba{line_no, msg};
        return false;
      }
      r.set_nev(std::move(nev));
      r.set_mezok(std::move(mezok));
      be->v.push_back(std::move(r));
      in_relation = true;
    } else {
      int n = ertekek_szama(ss);
      int fields = be->v.back().get_mezok_size();
      if (n != fields) {
        *h = hiba{line_no, std::to_string(n) + " ertek van " +
                               std::to_string(fields) + " mezo helyett"};
        return false;
      }
      be->v.back().push_sor(record(ss));
    }
  }
  return true;
}

// Writes the output for a parsed input to `out`: the command line, an empty
// line, every relation's block and the block of "result", the natural join
// of the relations folded from the left. Nothing is written for an input
// without relations but the command line and the empty line. The relations
// of `be` are left as they were.
inline void kiir(bemenet& be, std::ostream& out) {
  const std::string& cmd = be.cmd;
  std::vector<relation>& v = be.v;

  // The result: ((R1 join R2) join R3) ...
  relation result;
  if (!v.empty()) {
    result = v[0];
    result.set_nev("result");
    for (std::size_t i = 1; i < v.size(); ++i) join(result, v[i]);
  }

  out << cmd << "\n\n";
  for (const relation& r : v) out << r;
  if (!v.empty()) out << result;
}

#endif  // NATJOIN_RELATION_H_
