// The relation model: fields, rows and relations, their text forms, the
// table of distinct fields, and the natural join of two relations.
//
// Every name, type and value is an uninterpreted byte string; equality and
// ordering are exact byte comparisons.

#ifndef NATJOIN_RELATION_H_
#define NATJOIN_RELATION_H_

#include <cstddef>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "csovezetek.h"
#include "mezo.h"
#include "sor_tar.h"
#include "szoveg.h"
#include "terv.h"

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
  std::vector<mezo> get_mezok() const { return mezok; }
  // A copy of the row list.
  std::vector<record> get_sorok() const {
    std::vector<record> v;
    v.reserve(sorok.size());
    for (std::size_t i = 0; i < sorok.size(); ++i) v.push_back(sorok.get(i));
    return v;
  }
  // The number of fields.
  int get_mezok_size() const { return static_cast<int>(mezok.size()); }
  // The number of rows.
  int get_sorok_size() const { return static_cast<int>(sorok.size()); }
  // A copy of field i; requires 0 <= i < get_mezok_size().
  mezo get_mezo(int i) const { return mezok[i]; }
  // A copy of row i; requires 0 <= i < get_sorok_size().
  record get_sor(int i) const { return sorok.get(static_cast<std::size_t>(i)); }

  // Replaces the name.
  void set_nev(std::string s) { nev = std::move(s); }
  // Replaces the field list.
  void set_mezok(std::vector<mezo> m) { mezok = std::move(m); }
  // Replaces the row list.
  void set_sorok(std::vector<record> s) {
    sorok.clear();
    for (const record& r : s) sorok.push(r.sor.data(), r.sor.size());
  }
  // Appends a field.
  void push_mezo(mezo m) { mezok.push_back(std::move(m)); }
  // Appends a row.
  void push_sor(record s) { sorok.push(s.sor.data(), s.sor.size()); }
  // Appends the row whose line is `sor`, as record(sor) would read it, but
  // without making the record.
  void push_sor_szoveg(std::string_view sor) { sorok.push_sor(sor); }
  // Appends the row line `sor`, given with its closing line feed, as
  // push_sor_szoveg would, but referring to the text it lies in where it
  // can (see sor_tar::push_sor_kulso): that text must outlive the relation
  // and its copies.
  void push_sor_kulso(std::string_view sor) { sorok.push_sor_kulso(sor); }
  // Removes every field.
  void empty_mezok() {
    while (!mezok.empty()) mezok.pop_back();
  }
  // Removes every row.
  void empty_sorok() { sorok.clear(); }
  // Replaces the rows with those of `s`.
  void set_sor_tar(sor_tar s) { sorok = std::move(s); }

  // The name, the field list and the rows themselves, without copies; valid
  // while the relation is unchanged.
  const std::string& neve() const { return nev; }
  const std::vector<mezo>& mezoi() const { return mezok; }
  const sor_tar& sorai() const { return sorok; }

 private:
  std::string nev;
  std::vector<mezo> mezok;
  sor_tar sorok;
};

// Writes the block of the relation with the name `nev`, the fields `mezok`
// and the rows `sorok`: its header, its rows, then an empty line.
inline void blokk_ir(std::ostream& os, const std::string& nev,
                     const std::vector<mezo>& mezok, const sor_tar& sorok) {
  fejlec_ir(os, nev, mezok);
  std::string_view rows = sorok.szoveg();
  os.write(rows.data(), static_cast<std::streamsize>(rows.size()));
  os << "\n";
}

// Writes the block: "name(f1 t1, f2 t2)", the rows, then an empty line.
inline std::ostream& operator<<(std::ostream& os, const relation& r) {
  blokk_ir(os, r.neve(), r.mezoi(), r.sorai());
  return os;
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
  // A tree, not a hash table: the names come from the input, and a tree
  // costs log n per field however they were chosen.
  std::map<std::pair<std::string, std::string>, int> elso_hely_;
};

// Sets *ki to the natural join of `r1` and `r2`, named "result" (see
// join_tervezo and csovezetek). *ki may be neither operand.
inline void join_ide(const relation& r1, const relation& r2, relation* ki) {
  // A value holding a comma must be marked in the store, so when an
  // operand has one, the result rows are stored value by value.
  const bool ertekenkent =
      r1.sorai().van_kulonos() || r2.sorai().van_kulonos();
  const mezo_szotar szotar({r1.mezoi(), r2.mezoi()});
  join_tervezo tervezo(szotar);
  const std::vector<int> bal = szotar.szamok(0), jobb = szotar.szamok(1);
  const csovezetek c(bal, {operandus{jobb, &r2.sorai(), {}, {}}},
                     1, !ertekenkent, nullptr, tervezo, hash_titok());
  sor_tar tar;
  c.futtat(r1.sorai(), 0, r1.sorai().size(),
           [&](const std::vector<std::string_view>& v, std::size_t) {
             if (ertekenkent) {
               tar.push(v.data(), v.size());
             } else {
               tar.push_darabok(v.data(), v.size());
             }
           });
  ki->set_nev("result");
  std::vector<mezo> mezok;
  for (int f : c.szamok()) mezok.push_back(szotar[f]);
  ki->set_mezok(std::move(mezok));
  ki->set_sor_tar(std::move(tar));
}

// Replaces `r1` with the natural join of `r1` and `r2`, named "result".
// `r2` is only read. Requires every row of each operand to hold exactly as
// many values as that operand has fields.
//
// The fields are merged by name (on equal names `r1`'s first) and each
// distinct (name, type) field is kept once, in merged order. A row is made
// for every pair of an `r1` row and an `r2` row that agree on every repeated
// field; rows come in `r1`'s order and, within one `r1` row, in `r2`'s order.
inline void join(relation& r1, relation& r2) {
  relation result2;
  join_ide(r1, r2, &result2);
  r1 = std::move(result2);
}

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
//
// The relations refer to the rows in `text` rather than copy them (see
// relation::push_sor_kulso): `text` must stay unchanged, at the same
// address, for as long as *be, its relations or copies of them are used.
inline bool bemenet_olvas(std::string_view text, bemenet* be, hiba* h) {
  be->cmd.clear();
  be->v.clear();
  return bemenet_bejar(
      text, [&](std::string_view cmd) { be->cmd = std::string(cmd); },
      [&](std::string_view nev, nagy_vektor<mezo>&& mezok, int) {
        relation r;
        r.set_nev(std::string(nev));
        r.set_mezok(std::vector<mezo>(std::make_move_iterator(mezok.begin()),
                                      std::make_move_iterator(mezok.end())));
        be->v.push_back(std::move(r));
      },
      [&](std::string_view ss, const char* kov, bool) {
        // A row closed by a bare line feed is already in the form the
        // relation keeps its rows in; one that ended in a carriage return
        // and a line feed, or at the end of the text, is copied.
        if (kov == ss.data() + ss.size() + 1 && kov[-1] == '\n') {
          be->v.back().push_sor_kulso(
              std::string_view(ss.data(), ss.size() + 1));
        } else {
          be->v.back().push_sor_szoveg(ss);
        }
      },
      [](int, const std::string&) {}, h);
}

#endif  // NATJOIN_RELATION_H_
