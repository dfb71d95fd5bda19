#include "relation.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "atadas.h"
#include "hajtogat.h"
#include "modell.h"

namespace {

using modell::ModelJoinRelation;
using Values = std::vector<std::string>;

std::string Print(const relation& r) {
  std::ostringstream os;
  os << r;
  return os.str();
}

// Builds a relation from a header line and row lines.
relation Make(const std::string& header, const std::vector<std::string>& rows) {
  relation r(header);
  for (const std::string& row : rows) r.push_sor(record(row));
  return r;
}

// The block of r1 joined with r2.
std::string Joined(relation r1, relation r2) {
  join(r1, r2);
  return Print(r1);
}

TEST(RecordTest, SplitsAtEveryComma) {
  const struct {
    std::string line;
    Values values;
  } cases[] = {
      {"a,b", {"a", "b"}},
      {"a, b", {"a", " b"}},
      {"abc", {"abc"}},
      {",", {"", ""}},
      {"a,", {"a", ""}},
      {",,x", {"", "", "x"}},
      {" ", {" "}},
      {"", {}},
      {"\t a ,b\t", {"\t a ", "b\t"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record(c.line).sor, c.values) << c.line;
  }
}

TEST(RecordTest, TheSplittersAgreeWithAPlainOne) {
  // Every line of up to seven bytes over the comma, a letter, bytes one
  // bit off the comma (high bit, low bit) and NUL, so each place in a word
  // is a comma or a near miss; then long random lines that span words.
  // The splitter of a line's first n values gives as many of the plain
  // one's, the empty line being one empty value; the splitter of a line up
  // to its line feed gives them all, whether text follows the line feed or
  // the text ends there, and the reader of one value each of them.
  const std::string alphabet(",a\xac\x2d\0", 5);
  auto plain = [](const std::string& line) {
    ertek_vektor v;
    if (line.empty()) return v;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= line.size(); ++i) {
      if (i == line.size() || line[i] == ',') {
        v.emplace_back(line.data() + from, i - from);
        from = i + 1;
      }
    }
    return v;
  };
  auto check = [&](const std::string& line) {
    ertek_vektor got;
    vesszoknel(line, &got);
    ASSERT_EQ(got, plain(line)) << testing::PrintToString(line);
    for (const std::string tail : {"", ",x\n,y,z,w,v"}) {
      const std::string t = line + "\n" + tail;
      const std::vector<char> text(t.begin(), t.end());  // no byte past it
      ertek_vektor to_lf;
      const char* lf =
          sorig_vesszoknel(text.data(), text.data() + text.size(), &to_lf);
      ASSERT_EQ(lf, text.data() + line.size()) << testing::PrintToString(line);
      ASSERT_EQ(to_lf, got) << testing::PrintToString(t);
      for (std::size_t c = 0; c < got.size(); ++c) {
        std::string_view v;
        ASSERT_EQ(sorig_mezo(text.data(), text.data() + text.size(),
                             static_cast<int>(c), &v),
                  lf);
        ASSERT_EQ(v, got[c]) << testing::PrintToString(t) << " " << c;
      }
    }
    ertek_vektor all = plain(line);
    if (all.empty()) all.emplace_back();
    for (std::size_t n = 1; n <= all.size() + 1; ++n) {
      ertek_vektor first;
      elso_ertekek(line, n, &first);
      ASSERT_EQ(first, ertek_vektor(all.begin(),
                                    all.begin() + std::min(n, all.size())))
          << testing::PrintToString(line) << " " << n;
    }
  };
  for (int len = 0, count = 1; len <= 7; ++len, count *= 5) {
    for (int n = 0; n < count; ++n) {
      std::string line;
      for (int k = 0, x = n; k < len; ++k, x /= 5) line += alphabet[x % 5];
      check(line);
    }
  }
  std::mt19937 rng(3);
  const std::string near_lf = alphabet + "\x0b\x8a";  // one bit off a line feed
  for (int i = 0; i < 2000; ++i) {
    std::string line(std::uniform_int_distribution<int>(8, 70)(rng), 'x');
    for (char& c : line) c = near_lf[rng() % near_lf.size()];
    check(line);
  }
}

TEST(RecordTest, PrintsBackExactly) {
  for (const char* line : {"a,b", "a, b", ",", ",,x", " ", "x"}) {
    std::ostringstream os;
    os << record(line);
    EXPECT_EQ(os.str(), std::string(line) + "\n");
  }
}

TEST(RecordTest, EmptyRemovesEveryValue) {
  record r("a,b,c");
  r.empty();
  EXPECT_TRUE(r.sor.empty());
  EXPECT_TRUE(record().sor.empty());
}

TEST(MezoTest, PrintsNameSpaceType) {
  std::ostringstream os;
  os << mezo{"a", "char(10)"};
  EXPECT_EQ(os.str(), "a char(10)");
}

// Parses a header and shows the outcome as "name|field|field" or as the
// error message after "hiba: ".
std::string Header(const std::string& line) {
  std::string nev;
  std::vector<mezo> mezok;
  std::string msg = fejlec_olvas(line, &nev, &mezok);
  if (!msg.empty()) return "hiba: " + msg;
  std::string out = nev;
  for (const mezo& m : mezok) out += "|" + m.nev + ":" + m.tipus;
  return out;
}

TEST(HeaderTest, ParsesNameAndFields) {
  const struct {
    std::string line, parsed;
  } cases[] = {
      {"R(a int, b char(10))", "R|a:int|b:char(10)"},
      {"R(a int,b int)", "R|a:int|b:int"},
      {"R (a int)", "R |a:int"},
      {"R(a  int)", "R|a: int"},
      {"R(a int) ", "R|a:int"},
      {"R(a int,", "R|a:int"},
      {"R(a int, ", "R|a:int"},
      {"R(a int) b int)", "R|a:int|b:int"},
      {"R(a int,  b int)", "R|a:int|:b int"},
      {"R(a char(10), b int)", "R|a:char(10)|b:int"},
      {"R(a numeric(10,2))", "hiba: a(z) \"2\" mezonek nincs tipusa"},
      {"R(a f(x)y)",
       "hiba: a(z) \"a f(x)y)\" mezot nem zarja \",\" vagy \")\""},
      {"", ""},
      {"R", "hiba: nincs \"(\" a fejlecben"},
      {"R(", "hiba: nincs mezo a fejlecben"},
      {"R(a int", "hiba: a(z) \"a int\" mezot nem zarja \",\" vagy \")\""},
      {"R(a char(10)",
       "hiba: a(z) \"a char(10)\" mezot nem zarja \",\" vagy \")\""},
      {"R(a int)  ", "hiba: a(z) \" \" mezot nem zarja \",\" vagy \")\""},
      {"R(a)", "hiba: a(z) \"a\" mezonek nincs tipusa"},
      {"R()", "hiba: a(z) \"\" mezonek nincs tipusa"},
      {"R(a int,,b int)", "hiba: a(z) \"\" mezonek nincs tipusa"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Header(c.line), c.parsed) << c.line;
  }
}

TEST(RelationTest, ConstructorsAndAccessors) {
  relation def;
  EXPECT_EQ(Print(def), "result()\n\n");
  EXPECT_EQ(Print(relation("")), "()\n\n");

  relation r("R(a int, b char(10))");
  ASSERT_EQ(r.get_mezok_size(), 2);
  EXPECT_EQ(r.get_mezo(1).nev, "b");
  EXPECT_EQ(r.get_mezo(1).tipus, "char(10)");
  EXPECT_EQ(r.get_sorok_size(), 0);
  r.push_sor(record("1,x"));
  r.push_sor(record("2,y"));
  EXPECT_EQ(r.get_sor(1).sor, (Values{"2", "y"}));
  EXPECT_EQ(r.get_sorok().size(), 2u);

  relation copy = r;
  r.set_nev("S");
  r.push_mezo(mezo{"c", "int"});
  r.empty_sorok();
  EXPECT_EQ(Print(r), "S(a int, b char(10), c int)\n\n");
  EXPECT_EQ(Print(copy), "R(a int, b char(10))\n1,x\n2,y\n\n");

  r.set_mezok({mezo{"z", "int"}});
  r.set_sorok({record("9")});
  EXPECT_EQ(Print(r), "S(z int)\n9\n\n");
  r.empty_mezok();
  EXPECT_EQ(r.get_mezok_size(), 0);
}

TEST(RelationTest, PrintsBlock) {
  EXPECT_EQ(Print(Make("R(a int,b int)", {"1,2", "3,4"})),
            "R(a int, b int)\n1,2\n3,4\n\n");
}

TEST(MezokSzamaTest, FlagsRepeatsAndTheirFirstOccurrence) {
  mezok_szama t;
  for (const mezo& m : {mezo{"a", "int"}, mezo{"b", "int"}, mezo{"b", "int"},
                        mezo{"d", "int"}, mezo{"b", "char(5)"}}) {
    t.add_mezo(m);
  }
  ASSERT_EQ(t.mezovekt.size(), 4u);
  EXPECT_EQ(t.mezovekt[2].m.nev, "d");
  EXPECT_EQ(t.mezovekt[3].m.tipus, "char(5)");
  EXPECT_EQ(t.idx, (std::vector<bool>{true, true, false, true, true}));
  EXPECT_EQ(t.elso, (std::vector<int>{0, 1, 1, 3, 4}));
}

TEST(MezokSzamaTest, GoodRecordMatchesFirstOccurrence) {
  mezok_szama t;  // a, b, d, b: the repeat is not next to its first b
  for (const char* n : {"a", "b", "d", "b"}) t.add_mezo(mezo{n, "int"});
  EXPECT_TRUE(t.jo_record(record("1,2,5,2")));
  EXPECT_FALSE(t.jo_record(record("1,2,2,5")));
  EXPECT_TRUE(t.jo_record(record("1")));
  EXPECT_TRUE(t.jo_record(record()));

  mezok_szama distinct;
  for (const char* n : {"a", "b", "c"}) distinct.add_mezo(mezo{n, "int"});
  EXPECT_TRUE(distinct.jo_record(record("1,2,3")));
}

TEST(JoinTest, MatchesSharedFields) {
  EXPECT_EQ(Joined(Make("R1(a int, b int)", {"1,2", "3,4"}),
                   Make("S(b int, d int)", {"2,5", "4,6"})),
            "result(a int, b int, d int)\n1,2,5\n3,4,6\n\n");
}

TEST(JoinTest, EdgeCases) {
  const struct {
    relation r1, r2;
    std::string joined;
  } cases[] = {
      // No shared field: the whole product, columns in merged name order.
      {Make("R1(b int)", {"1", "2"}), Make("S(a int)", {"x", "y"}),
       "result(a int, b int)\nx,1\ny,1\nx,2\ny,2\n\n"},
      // The lists are merged, not concatenated: y goes before z, a stays
      // after z.
      {Make("R(z int, a int)", {"1,2"}), Make("S(y int)", {"3"}),
       "result(y int, z int, a int)\n3,1,2\n\n"},
      {Make("R1(a int, b int)", {}), Make("S(b int, c int)", {"1,2"}),
       "result(a int, b int, c int)\n\n"},
      {Make("R1(a int, b int)", {"1,2"}), Make("S(b int, c int)", {}),
       "result(a int, b int, c int)\n\n"},
      // Same name, other type: both kept, never compared.
      {Make("R1(b int)", {"1"}), Make("S(b char(5))", {"x"}),
       "result(b int, b char(5))\n1,x\n\n"},
      // A repeated field is compared with its first occurrence.
      {Make("A(b int, b char(5))", {"1,x", "2,y"}),
       Make("B(b int)", {"2", "1"}), "result(b int, b char(5))\n1,x\n2,y\n\n"},
      {Make("A(b char(5), b int)", {"x,1", "y,2"}), Make("B(b int)", {"2"}),
       "result(b char(5), b int)\ny,2\n\n"},
      {Make("R1(b int, a int)", {"1,1", "1,2", "3,2"}),
       Make("S(a int)", {"2", "5"}), "result(a int, b int)\n2,1\n2,3\n\n"},
      // A name repeated inside the left operand filters its rows.
      {Make("R1(a int, a int)", {"1,1", "1,2"}), Make("S(c int)", {"7"}),
       "result(a int, c int)\n1,7\n\n"},
      // Duplicate rows and many-to-many keys keep product order.
      {Make("R1(k int, v int)", {"1,a", "2,b", "1,c"}),
       Make("S(k int, w int)", {"1,x", "1,y", "3,z"}),
       "result(k int, v int, w int)\n1,a,x\n1,a,y\n1,c,x\n1,c,y\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Joined(c.r1, c.r2), c.joined) << Print(c.r1) << Print(c.r2);
  }
}

TEST(JoinTest, FoldsOverThreeRelations) {
  relation result = Make("R1(b int)", {"1"});
  relation r2 = Make("R2(b char(1))", {"x"});
  relation r3 = Make("R3(b int)", {"1"});
  join(result, r2);
  join(result, r3);
  EXPECT_EQ(Print(result), "result(b int, b char(1))\n1,x\n\n");
  EXPECT_EQ(Print(r3), "R3(b int)\n1\n\n");
}

std::string ModelJoin(relation r1, relation r2) {
  return Print(ModelJoinRelation(r1, r2));
}

// A small random relation over few names, types and values, so that
// repeats, shared fields and matches are all common.
relation RandomRelation(std::mt19937& rng) {
  auto pick = [&rng](int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
  };
  static const char* const kNames[] = {"a", "b", "c", "d"};
  static const char* const kTypes[] = {"int", "char(1)"};
  static const char* const kValues[] = {"0", "1", "2", ""};
  relation r("R(");
  const int fields = 1 + pick(4);
  for (int f = 0; f < fields; ++f) {
    r.push_mezo(mezo{kNames[pick(4)], kTypes[pick(4) == 0 ? 1 : 0]});
  }
  const int rows = pick(7);
  for (int i = 0; i < rows; ++i) {
    record row;
    for (int f = 0; f < fields; ++f) row.sor.push_back(kValues[pick(4)]);
    r.push_sor(row);
  }
  return r;
}

TEST(JoinTest, AgreesWithProductAndSelect) {
  std::mt19937 rng(20261215);
  int nonempty = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    relation r1 = RandomRelation(rng), r2 = RandomRelation(rng);
    std::string expected = ModelJoin(r1, r2);
    ASSERT_EQ(Joined(r1, r2), expected) << Print(r1) << Print(r2);
    nonempty += std::count(expected.begin(), expected.end(), '\n') > 2;
  }
  EXPECT_GT(nonempty, 1000);  // the cases must not be mostly empty joins
}

// Relations of up to 300 rows over few key values: index chains then run
// across the batches the join probes and builds its index in.
TEST(JoinTest, AgreesWithProductAndSelectAcrossBatches) {
  std::mt19937 rng(3);
  auto pick = [&rng](int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
  };
  auto random_relation = [&](const std::vector<std::string>& names) {
    relation r("R(");
    for (const std::string& n : names) r.push_mezo(mezo{n, "int"});
    const int rows = pick(300);
    for (int i = 0; i < rows; ++i) {
      record row;
      for (std::size_t f = 0; f < names.size(); ++f) {
        row.sor.push_back(std::to_string(pick(f == 0 ? 7 : 5)));
      }
      r.push_sor(row);
    }
    return r;
  };
  for (int iter = 0; iter < 40; ++iter) {
    relation r1 = random_relation({"k", "a"});
    relation r2 = iter % 2 ? random_relation({"k", "b"})
                           : random_relation({"k", "a", "c"});
    ASSERT_EQ(Joined(r1, r2), ModelJoin(r1, r2)) << Print(r1) << Print(r2);
  }
}

// Values that the row text alone cannot give back: commas inside a value,
// and a single empty value.
relation RandomAwkwardRelation(std::mt19937& rng) {
  auto pick = [&rng](int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
  };
  static const char* const kNames[] = {"a", "b", "c"};
  static const char* const kValues[] = {"0", ",", "", "1,"};
  relation r("R(");
  const int fields = pick(3);
  for (int f = 0; f < fields; ++f) r.push_mezo(mezo{kNames[pick(3)], "int"});
  const int rows = pick(5);
  for (int i = 0; i < rows; ++i) {
    record row;
    for (int f = 0; f < fields; ++f) row.sor.push_back(kValues[pick(4)]);
    r.push_sor(row);
  }
  return r;
}

TEST(JoinTest, KeepsValuesHoldingCommas) {
  relation r = Make("R(a int, b int)", {});
  r.push_sor(record{});
  r.set_sorok({});
  record odd;
  odd.sor = {"x,y", ""};
  r.push_sor(odd);
  EXPECT_EQ(r.get_sor(0).sor, (Values{"x,y", ""}));
  relation s = Make("S(b int)", {});
  record one_empty;
  one_empty.sor = {""};
  s.push_sor(one_empty);
  EXPECT_EQ(s.get_sor(0).sor, Values{""});
  join(r, s);
  EXPECT_EQ(r.get_sorok_size(), 1);
  EXPECT_EQ(r.get_sor(0).sor, (Values{"x,y", ""}));

  std::mt19937 rng(7);
  for (int iter = 0; iter < 3000; ++iter) {
    relation r1 = RandomAwkwardRelation(rng), r2 = RandomAwkwardRelation(rng);
    relation joined = r1;
    join(joined, r2);
    ASSERT_EQ(Print(joined), ModelJoin(r1, r2)) << Print(r1) << Print(r2);
    relation model = r1;  // the rows as values, not as text
    model.set_sorok(r1.get_sorok());
    join(model, r2);
    ASSERT_EQ(joined.get_sorok().size(), model.get_sorok().size());
    for (int i = 0; i < joined.get_sorok_size(); ++i) {
      ASSERT_EQ(joined.get_sor(i).sor, model.get_sor(i).sor);
    }
  }
}

std::string Input(const std::string& text);

// The input that holds `relations` under the command line "c".
std::string Text(const std::vector<relation>& relations) {
  std::string text = "c\n\n";
  for (const relation& r : relations) text += Print(r);
  return text;
}

// A relation over the names a..d with values 0..2 (never empty, so no row
// is kept value by value), `rows` rows at most.
relation RandomPlainRelation(std::mt19937& rng, int rows) {
  auto pick = [&rng](int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
  };
  static const char* const kNames[] = {"a", "b", "c", "d"};
  relation r("R(");
  const int fields = 1 + pick(3);
  for (int f = 0; f < fields; ++f) {
    r.push_mezo(mezo{kNames[pick(4)], pick(6) == 0 ? "char(1)" : "int"});
  }
  for (int i = pick(rows + 1); i > 0; --i) {
    std::string line;
    for (int f = 0; f < fields; ++f) {
      line += (f > 0 ? "," : "") + std::to_string(pick(3));
    }
    r.push_sor_szoveg(line);
  }
  return r;
}

TEST(WriteTest, EveryWayOfRunningTheFoldGivesTheModelsOutput) {
  // Threads; stretches of one row and more; pipelines cut after every
  // join or never; output handed on a few bytes at a time, so that threads
  // wait for the writer, and left rows taken a row at a time; and every
  // join in memory, every join partitioned, or a budget so small that
  // every part is cut into chunks of a row or two.
  std::vector<futas> modes;
  for (unsigned munkasok : {1u, 2u, 8u}) {
    for (std::size_t szakasz : {1, 3, 0}) {
      for (std::size_t lanc : {1, 64}) {
        for (int hol : {0, 1, 2}) {
          futas k;
          k.figyel = false;
          k.munkasok = munkasok;
          k.szakasz = szakasz;
          k.lanc = lanc;
          k.adag = szakasz == 3 ? 16 : 1 << 20;
          k.blokk = szakasz == 3 ? 7 : 0;
          if (hol == 1) k.resz_felett = 0;
          if (hol == 2) k.keret = 64;
          // Any secret of the key hash: the output never depends on it.
          const std::uint64_t h = static_cast<std::uint64_t>(hol);
          k.titok = hash_titok({munkasok * 1000 + szakasz, lanc + h, h, lanc});
          modes.push_back(k);
        }
      }
    }
  }
  std::mt19937 rng(8);
  for (int iter = 0; iter < 40; ++iter) {
    std::vector<relation> v;
    const int n = 2 + iter % 3;
    for (int i = 0; i < n; ++i) v.push_back(RandomPlainRelation(rng, 9));
    const std::string text = Text(v);
    const std::string expected = modell::Output(text);
    for (const futas& k : modes) {
      ASSERT_EQ(hajtogat(text, k).ki, expected)
          << k.munkasok << " threads, stretch " << k.szakasz << ", pipeline "
          << k.lanc << ", budget " << k.keret << ", parts above "
          << k.resz_felett << "\n"
          << text;
    }
  }
}

TEST(WriteTest, TheFoldMeetsAsManyMismatchesAsCounted) {
  std::mt19937 rng(5);
  auto pick = [&rng](int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
  };
  for (int iter = 0; iter < 300; ++iter) {
    std::vector<relation> v;
    std::vector<std::vector<mezo>> fields;
    for (int i = 1 + pick(5); i > 0; --i) {
      v.emplace_back("R(");
      for (int f = 1 + pick(4); f > 0; --f) {
        v.back().push_mezo({std::string(1, "abc"[pick(3)]),
                            std::string(1, "wxyz"[pick(4)])});
      }
      fields.push_back(v.back().get_mezok());
    }
    std::set<std::string> met;
    futas k;
    k.figyelmeztet = [&](const mezo& a, const mezo& b) {
      EXPECT_EQ(a.nev, b.nev);
      EXPECT_NE(a.tipus, b.tipus);
      met.insert(a.nev + std::min(a.tipus, b.tipus) +
                 std::max(a.tipus, b.tipus));
      return true;
    };
    const std::string out = hajtogat(Text(v), k).ki;
    std::vector<mezo_nezet> lists;
    for (const auto& f : fields) lists.emplace_back(f);
    ASSERT_EQ(nem_illeszkedo_szama(mezo_szotar(lists)), met.size()) << out;
  }
}

TEST(KeyIndexTest, ChainsHoldEveryRowOfAKeyInOrder) {
  // 600,000 rows over 1,000 keys, the rows of a key spread over the whole
  // relation, and every tenth row failing its own condition (b != c): on
  // one thread and on two, which build the index in rounds of rows; in
  // 32-bit slots, as so few rows get, and in 64-bit ones; from the store,
  // and from its text alone, whose row offsets the index then makes. The
  // last column tells the rows apart.
  sor_tar rows;
  for (int i = 0; i < 600000; ++i) {
    const std::string k = std::to_string(i * 7 % 1000);
    rows.push_sor(k + "," + k + "," + (i % 10 == 3 ? "x" : k) + "," +
                  std::to_string(i));
  }
  const std::vector<std::pair<int, int>> own{{1, 2}};
  for (unsigned threads : {1u, 2u}) {
    for (int how = 0; how < 3; ++how) {
      const bool wide = how == 1, text = how == 2;
      kulcs_index index;
      if (text) {
        index.epit(sor_szoveg{rows.szoveg(), rows.size()}, {0}, own, threads,
                   hash_titok());
      } else {
        index.epit(rows, {0}, own, threads, hash_titok(), wide);
      }
      for (const int key : {0, 7, 999, 500, 1000}) {
        const std::string k = std::to_string(key);
        const std::string_view a[] = {k};
        ertek_vektor e;
        std::vector<std::string_view> got, want;
        for (std::uint32_t p = index.keres(index.hash(a, {0}), a, {0}, &e);
             p != kulcs_index::nincs; p = index.kovetkezo(p)) {
          got.push_back(index.sor(p));
        }
        for (int i = 0; i < 600000; ++i) {
          if (i * 7 % 1000 == key && i % 10 != 3) want.push_back(rows.sor(i));
        }
        ASSERT_EQ(got, want) << threads << " threads, key " << key
                             << (wide ? ", 64-bit slots" : "")
                             << (text ? ", from the text" : "");
      }
    }
  }
}

TEST(KeyIndexTest, NamesRowsByTheirTextUntilAKeyRepeats) {
  // Rows of unique keys, of every length and with empty values, are found
  // in the store's own text; a key that repeats only between the first row
  // and one other fills the table again by row numbers, from a copy of the
  // rows: the last row (the last read, and in the last round of two
  // threads), or the second, whose key is compared long before the fill
  // ends. In a text past 32 MB, places take more than 25 bits of a 4-byte
  // slot, and its tag fewer than 7. The same from the text alone, where a
  // carriage return before a line feed is a byte of the row.
  struct Case {
    int rows;
    int twin;         // the row whose key is the first row's, or 0
    std::size_t pad;  // the bytes of each row's second value
  };
  for (const Case c : {Case{100000, 0, 0}, Case{100000, 99999, 0},
                       Case{100000, 1, 0}, Case{100000, 0, 340},
                       Case{1, 0, 0}, Case{2, 1, 0}}) {
    const bool repeat = c.twin != 0;
    sor_tar rows;
    std::vector<std::string> key(static_cast<std::size_t>(c.rows));
    for (int i = 0; i < c.rows; ++i) {
      key[i] = repeat && i == c.twin ? key[0] : std::to_string(i * 3);
      rows.push_sor(key[i] + "," + std::string(c.pad + i % 19, 'v') + ",x" +
                    std::to_string(i) + (i % 7 == 0 ? "\r" : ""));
    }
    for (unsigned threads : {1u, 2u}) {
      for (int as = 0; as < 3; ++as) {
        const bool wide = as == 1, text = as == 2;
        kulcs_index index;
        if (text) {
          index.epit(sor_szoveg{rows.szoveg(), rows.size()}, {0}, {}, threads,
                     hash_titok());
        } else {
          index.epit(rows, {0}, {}, threads, hash_titok(), wide);
        }
        const std::string how = std::to_string(rows.szoveg().size()) +
                                " bytes, " + std::to_string(c.rows) + " rows, " +
                                std::to_string(threads) + " threads" +
                                (wide ? ", 64-bit slots" : "") +
                                (text ? ", from the text" : "");
        EXPECT_EQ(index.sajat_sorok(), repeat) << how;
        if (text) {
          EXPECT_EQ(index.csak_szoveg(), !repeat) << how;
        }
        for (int i = 0; i < c.rows; ++i) {
          const std::string_view a[] = {key[i]};
          ertek_vektor e;
          std::vector<std::string_view> got;
          for (std::uint32_t p = index.keres(index.hash(a, {0}), a, {0}, &e);
               p != kulcs_index::nincs; p = index.kovetkezo(p)) {
            got.push_back(index.sor(p));
          }
          std::vector<std::string_view> want{rows.sor(i)};
          if (repeat && i == 0) want.push_back(rows.sor(c.twin));
          if (repeat && i == c.twin) want.insert(want.begin(), rows.sor(0));
          ASSERT_EQ(got, want) << how << ", row " << i;
          ertek_vektor values;
          rows.ertekek(i, &values);
          if (!repeat) {
            ASSERT_EQ(e, values) << how << ", row " << i;
          }
        }
        const std::string_view none[] = {"1"};
        ertek_vektor e;
        EXPECT_EQ(index.keres(index.hash(none, {0}), none, {0}, &e),
                  kulcs_index::nincs);
      }
    }
  }
}

TEST(KeyIndexTest, FindsEachRowFromTheWindowItsSlotNames) {
  // A slot names the window of eight bytes a row begins in, or of four
  // (or two) once a row is shorter: rows of each length from the shortest
  // on begin at every byte of a window, and each is found at its own
  // place, by a probe from the start and by one from its likely match,
  // on one thread and two (a text past 64 KiB), in 4-byte slots and in the
  // 5-byte ones of a text too long for those. A row of three bytes first,
  // late in a long text or last makes the build start again; told the
  // shortest row, it need not, and told a wrong one, it still does.
  struct Case {
    const char* what;
    int rows;
    std::size_t shortest;  // the rows are this to this + 7 bytes long
    int short_row;         // the row that is "s,\n", or -1
  };
  for (const Case c :
       {Case{"windows of 8", 20000, 8, -1}, Case{"windows of 4", 20000, 5, -1},
        Case{"a short row first", 20000, 8, 0},
        Case{"a short row late", 20000, 8, 19990},
        Case{"a short last row", 20000, 8, 19999}, Case{"one row", 1, 8, 0}}) {
    const std::string digits =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string text;
    std::vector<std::pair<std::string, std::size_t>> rows;  // key, place
    for (int i = 0; i < c.rows; ++i) {
      std::string key = "s", row = "s,\n";
      if (i != c.short_row) {
        key = {digits[i / 3844], digits[i / 62 % 62], digits[i % 62]};
        std::string pad(c.shortest + static_cast<std::size_t>(i % 8) - 5, 'v');
        if (i % 11 == 0 && !pad.empty()) pad.back() = '\r';
        row = key + "," + pad + "\n";
      }
      rows.emplace_back(key, text.size());
      text += row;
    }
    const std::uint64_t shortest = c.short_row >= 0 ? 3 : c.shortest;
    for (const std::uint64_t told :
         {std::uint64_t{0}, shortest, std::uint64_t{8}}) {
      for (const auto& [threads, slot] : {std::pair{1u, 4}, std::pair{2u, 4},
                                          std::pair{1u, 5}, std::pair{2u, 5}}) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(threads) +
                     " threads, told " + std::to_string(told) + ", " +
                     std::to_string(slot) + "-byte slots");
        kulcs_index index;
        if (slot == 5) index.negy_bajtos_helyek(8);
        index.epit(sor_szoveg{text, rows.size(), told}, {0}, {}, threads,
                   hash_titok());
        ASSERT_TRUE(index.csak_szoveg());
        for (const auto& [key, place] : rows) {
          const std::string_view a[] = {key};
          const std::uint64_t h = index.hash(a, {0});
          ertek_vektor e;
          ASSERT_EQ(index.keres(h, a, {0}, &e), place) << key;
          const char jo = 1;
          std::uint32_t likely = kulcs_index::nincs;
          index.jelolteket_elohoz(&h, &jo, 1, &likely);
          ASSERT_EQ(index.keres<true>(h, likely, a, {0}, &e), place) << key;
          ASSERT_EQ(e[0], key);
        }
      }
    }
  }
}

TEST(KeyIndexTest, KeysWhoseHashesShareTheirLowHalfKeepTheirOwnRows) {
  // The rows of a relation whose keys repeat are grouped by their hashes'
  // low 32 bits (and top bits, none for so few rows): two keys that agree
  // there, found among 200,000 under a fixed secret, fall into one group,
  // which the index must part by key again, each key's rows in order.
  // Keys of more than 16 bytes, whose hash is SipHash's: some four pairs
  // are expected under a secret, and a few secrets are tried.
  hash_titok secret;
  std::string a, b;
  for (std::uint64_t seed = 1; seed <= 8 && a.empty(); ++seed) {
    secret = hash_titok({seed, seed * 3, seed * 5, seed * 7});
    std::vector<std::pair<std::uint32_t, int>> low;
    for (int i = 0; i < 200000; ++i) {
      const std::string k = "a-long-key-" + std::to_string(i);
      const std::string_view v[] = {k};
      low.emplace_back(static_cast<std::uint32_t>(kulcs_hash(v, {0}, secret)),
                       i);
    }
    std::sort(low.begin(), low.end());
    for (std::size_t i = 1; i < low.size() && a.empty(); ++i) {
      if (low[i].first != low[i - 1].first) continue;
      a = "a-long-key-" + std::to_string(low[i - 1].second);
      b = "a-long-key-" + std::to_string(low[i].second);
    }
  }
  ASSERT_FALSE(a.empty()) << "no two keys share their hash's low half";
  // a and b each in every third row, in turn, the rows between them of
  // keys of their own.
  sor_tar rows;
  std::vector<std::string_view> want_a, want_b;
  for (int i = 0; i < 3000; ++i) {
    const std::string key = i % 3 == 0 ? a : i % 3 == 1 ? b : std::to_string(i);
    rows.push_sor(key + "," + std::to_string(i));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % 3 == 0) want_a.push_back(rows.sor(i));
    if (i % 3 == 1) want_b.push_back(rows.sor(i));
  }
  for (unsigned threads : {1u, 2u}) {
    for (const bool text : {false, true}) {
      kulcs_index index;
      if (text) {
        index.epit(sor_szoveg{rows.szoveg(), rows.size()}, {0}, {}, threads,
                   secret);
      } else {
        index.epit(rows, {0}, {}, threads, secret);
      }
      for (const auto& [key, want] :
           {std::pair{a, want_a}, std::pair{b, want_b}}) {
        const std::string_view v[] = {key};
        ertek_vektor e;
        std::vector<std::string_view> got;
        for (std::uint32_t p = index.keres(index.hash(v, {0}), v, {0}, &e);
             p != kulcs_index::nincs; p = index.kovetkezo(p)) {
          got.push_back(index.sor(p));
        }
        EXPECT_EQ(got, want) << key << ", " << threads << " threads"
                             << (text ? ", from the text" : "");
      }
      const std::string_view two[] = {"2"};
      ertek_vektor e;
      EXPECT_NE(index.keres(index.hash(two, {0}), two, {0}, &e),
                kulcs_index::nincs);
    }
  }
}

TEST(KeyIndexTest, FewKeysFitTheirPartsWhateverTheSecret) {
  // Twenty keys, alone and each in two rows, on two threads, under
  // thousands of secrets: split into two parts of 16 slots, about one
  // table in 400 would get 17 keys in one part, and its fill or a probe
  // would never find a free slot.
  sor_tar once, twice;
  for (int i = 0; i < 20; ++i) {
    once.push_sor(std::to_string(i) + ",a");
    twice.push_sor(std::to_string(i) + ",a");
    twice.push_sor(std::to_string(i) + ",b");
  }
  for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
    const hash_titok secret({seed, seed * 3, seed * 5, seed * 7});
    for (const sor_tar* rows : {&once, &twice}) {
      kulcs_index index;
      index.epit(*rows, {0}, {}, 2, secret);
      const std::string_view missing[] = {"20"};
      ertek_vektor e;
      ASSERT_EQ(index.keres(index.hash(missing, {0}), missing, {0}, &e),
                kulcs_index::nincs)
          << "secret " << seed;
      const std::string_view last[] = {"19"};
      ASSERT_NE(index.keres(index.hash(last, {0}), last, {0}, &e),
                kulcs_index::nincs)
          << "secret " << seed;
    }
  }
}

TEST(KeyHashTest, SipHashGivesItsPublishedValues) {
  // SipHash-2-4's published test values (key 00..0f, message 00 01 ...),
  // which check the rounds that the key hash, SipHash-1-3, runs fewer of,
  // and a message's last bytes read at every length they can have.
  const sip_kulcs k;
  std::string m;
  for (int i = 0; i < 15; ++i) m += static_cast<char>(i);
  const std::pair<std::size_t, std::uint64_t> vectors[] = {
      {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL},
      {2, 0x0d6c8009d9a94f5aULL}, {3, 0x85676696d7fb7e2dULL},
      {4, 0xcf2794e0277187b7ULL}, {5, 0x18765564cd99a68dULL},
      {6, 0xcbc9466e58fee3ceULL}, {7, 0xab0200f58b01d137ULL},
      {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ((siphash_bajtok<2, 4>(k, m.data(), v.first)), v.second)
        << v.first << " bytes";
  }
}

TEST(KeyHashTest, LongAndSeveralValuesAreSipHashed) {
  // The key hash of several values is SipHash-1-3 of each one's length and
  // zero-filled bytes, so lists that differ only in where values split
  // differ.
  const hash_titok t;
  const std::vector<std::string_view> ab{"ab", "c"}, a_bc{"a", "bc"};
  const std::vector<int> both{0, 1};
  std::string enc = std::string("\2\0\0\0\0\0\0\0ab\0\0\0\0\0\0", 16) +
                    std::string("\1\0\0\0\0\0\0\0c\0\0\0\0\0\0\0", 16);
  EXPECT_EQ(kulcs_hash(ab.data(), both, t),
            (siphash_bajtok<1, 3>(t.sip(), enc.data(), enc.size())));
  EXPECT_NE(kulcs_hash(ab.data(), both, t), kulcs_hash(a_bc.data(), both, t));
  // One value past the tables' reach is hashed as it is.
  const std::string_view hosszu = "0123456789abcdefg";
  EXPECT_EQ(kulcs_hash(&hosszu, {0}, t),
            (siphash_bajtok<1, 3>(t.sip(), hosszu.data(), hosszu.size())));
  // Another secret, another hash.
  const hash_titok other({1, 2, 3, 4});
  EXPECT_NE(kulcs_hash(ab.data(), both, t), kulcs_hash(ab.data(), both, other));
  EXPECT_NE(kulcs_hash(&hosszu, {0}, t), kulcs_hash(&hosszu, {0}, other));
}

TEST(KeyHashTest, ShortValuesHashApartAndSpreadOverEveryBit) {
  const hash_titok t, other({1, 2, 3, 4}), other_tables({1, 2, 3, 5});
  auto hash = [](const hash_titok& s, std::string_view v) {
    return kulcs_hash(&v, {0}, s);
  };
  // Values that a hash ignoring a byte or the length would confuse.
  const std::string sixteen(16, 'a');
  const std::pair<std::string, std::string> apart[] = {
      {"", std::string(1, '\0')},
      {"a", std::string("a\0", 2)},
      {"7", "8"},
      {sixteen, sixteen.substr(0, 15) + "b"},
      {sixteen, sixteen.substr(0, 15)},
      {"0123456789abcdef", "1123456789abcdef"},
  };
  for (const auto& p : apart) {
    EXPECT_NE(hash(t, p.first), hash(t, p.second))
        << p.first << " " << p.second;
  }
  // The tables' key draws them.
  EXPECT_NE(hash(other, "ab"), hash(other_tables, "ab"));
  EXPECT_NE(hash(t, "ab"), hash(other, "ab"));
  // The numbers below 2^16, written out, and 16-byte values that differ in
  // their last two bytes alone: in any 16 bits of the hash, about as many
  // of the 2^16 slots are taken as a random hash would take, 1 - 1/e of
  // them. (Tabulation is 3-independent, not random: on keys as regular as
  // these, the share strays from it by up to about 1 %, where a random
  // hash's would by 0.3 %. A byte left out would leave a tenth of the slots
  // or fewer.)
  std::vector<std::string> keys[2];
  for (std::size_t i = 0; i < (1 << 16); ++i) {
    keys[0].push_back(std::to_string(i));
    keys[1].push_back(sixteen.substr(0, 14) + static_cast<char>(i >> 8) +
                      static_cast<char>(i & 255));
  }
  for (int set = 0; set < 2; ++set) {
    for (int shift : {0, 16, 32, 48}) {
      std::vector<bool> taken(1 << 16);
      std::size_t n = 0;
      for (const std::string& v : keys[set]) {
        const std::size_t slot = (hash(t, v) >> shift) & 0xffff;
        n += !taken[slot];
        taken[slot] = true;
      }
      EXPECT_NEAR(static_cast<double>(n) / (1 << 16), 1 - std::exp(-1.0), 0.02)
          << "set " << set << ", bits from " << shift;
    }
  }
}

TEST(WriteTest, FoldsAsJoinDoes) {
  // Empty values, and relations without fields or rows; a relation whose
  // text would read back otherwise (a one-field row holding the empty
  // value is an empty line) is left out.
  std::mt19937 rng(11);
  futas csendes;  // no warning callback
  csendes.figyel = false;
  int folds = 0;
  for (int iter = 0; iter < 2000; ++iter) {
    std::vector<relation> v;
    const int n = 1 + iter % 4;
    for (int i = 0; i < n; ++i) v.push_back(RandomRelation(rng));
    const std::string text = Text(v);
    if (Input(text) != text) continue;
    std::string expected = text;
    relation result = v[0];
    result.set_nev("result");
    for (int i = 1; i < n; ++i) join(result, v[i]);
    expected += Print(result);
    ASSERT_EQ(hajtogat(text, csendes).ki, expected) << expected;
    ++folds;
  }
  EXPECT_GT(folds, 1000);
  EXPECT_EQ(hajtogat("c", csendes).ki, "c\n\n");
}

TEST(WriteTest, FoldsThousandsOfRelations) {
  // R0(f00000), then Ri(f(i-1), fi) holding "i-1,i": a chain of 3000 joins,
  // each adding one field, over many pipelines. "g" comes under two types,
  // so both are kept; one wrong value anywhere leaves no row.
  constexpr int n = 3000;
  futas csendes;  // no warning callback
  csendes.figyel = false;
  auto nev = [](int i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "f%05d", i);
    return std::string(buf);
  };
  for (const int hibas : {-1, 1234}) {
    std::vector<relation> v;
    std::string mezok, sor;
    for (int i = 0; i < n; ++i) {
      relation r("R(" + (i > 0 ? nev(i - 1) + " int, " : "") + nev(i) +
                 " int)");
      std::string ertek = i > 0 ? std::to_string(i - 1) + "," : "";
      ertek += std::to_string(i == hibas ? -1 : i);
      if (i == 100 || i == 2000) {
        r.push_mezo(mezo{"g", i == 100 ? "int" : "char(1)"});
        ertek += ",7";
      }
      r.push_sor_szoveg(ertek);
      v.push_back(r);
      mezok += (i > 0 ? ", " : "") + nev(i) + " int";
      sor += (i > 0 ? "," : "") + std::to_string(i);
    }
    const std::string written = hajtogat(Text(v), csendes).ki;
    const std::string result = written.substr(written.rfind("result("));
    EXPECT_EQ(result, "result(" + mezok + ", g int, g char(1))\n" +
                          (hibas < 0 ? sor + ",7,7\n" : "") + "\n")
        << hibas;
  }
}

// Shows a parsed input as its output file would begin, or the error as
// "LINE:COLUMN: message [the line]".
std::string Input(const std::string& text) {
  bemenet be;
  hiba h;
  if (!bemenet_olvas(text, &be, &h)) {
    return std::to_string(h.sor) + ":" + std::to_string(h.oszlop) + ": " +
           h.uzenet + " [" + std::string(h.szoveg) + "]";
  }
  std::string out = be.cmd + "\n\n";
  for (const relation& r : be.v) out += Print(r);
  return out;
}

TEST(InputTest, ReadsCommandLineAndRelations) {
  const struct {
    std::string text, parsed;
  } cases[] = {
      {"cmd\n\nR(a int)\n1\n2\n\nS(b int)\n3\n",
       "cmd\n\nR(a int)\n1\n2\n\nS(b int)\n3\n\n"},
      {"\n\ncmd\n\n\nR(a int)\n1\n\n\n\nS(b int)\n",
       "cmd\n\nR(a int)\n1\n\nS(b int)\n\n"},
      {"cmd\nR(a int)\n1\nS(b int)\n", "cmd\n\nR(a int)\n1\nS(b int)\n\n"},
      // The last line counts without a line feed.
      {"cmd\n\nR(a int)\n1\n2", "cmd\n\nR(a int)\n1\n2\n\n"},
      {"cmd\n\nR(a int)", "cmd\n\nR(a int)\n\n"},
      {"cmd", "cmd\n\n"},
      {"", "\n\n"},
      {"\n\n\n", "\n\n"},
      // Carriage returns before line feeds are dropped; others are data.
      {"cmd\r\n\r\nR(a int)\r\n1\r\n\r\nS(b int)\r\n2\r\n",
       "cmd\n\nR(a int)\n1\n\nS(b int)\n2\n\n"},
      {"cmd\r\n\r\nR(a int)\r\n1\r", "cmd\n\nR(a int)\n1\n\n"},
      {"cmd\n\nR(a int)\n1\r\r\n", "cmd\n\nR(a int)\n1\r\n\n"},
      {"c\nR(a int)\n1\n2\r\n3\n4", "c\n\nR(a int)\n1\n2\n3\n4\n\n"},
      {"c\nR(a int)\n1\r\n2\n\nS(a int)\n3\n",
       "c\n\nR(a int)\n1\n2\n\nS(a int)\n3\n\n"},
      // A line of spaces is not empty.
      {"  \n\nR(a int)\n1\n \n", "  \n\nR(a int)\n1\n \n\n"},
      {"c\nR(a int, b int)\n,\n", "c\n\nR(a int, b int)\n,\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Input(c.text), c.parsed) << c.text;
  }
}

TEST(InputTest, AHeaderLikeTheOneBeforeSharesItsFieldsAndNumbers) {
  // Only the header just before is looked at; a type or a field more
  // makes another list.
  bemenet_vazlat be;
  hiba h;
  ASSERT_TRUE(bemenet_vazol(
      "c\nR(a int, b int)\n\nS(a int, b int)\n\nT(a int, b char)\n\n"
      "U(a int, b int)\n\nV(a int, b int, c int)\n\nW(a int, b int)\n",
      &be, &h));
  ASSERT_EQ(be.v.size(), 6u);
  const mezo_szotar sz(mezo_listak(be));
  const std::vector<int> ab = sz.szamok(std::size_t{0});
  EXPECT_EQ(be.v[1].mezok.begin(), be.v[0].mezok.begin());
  EXPECT_NE(be.v[2].mezok.begin(), be.v[1].mezok.begin());
  EXPECT_NE(be.v[3].mezok.begin(), be.v[0].mezok.begin());
  EXPECT_EQ(be.v[1].nev, "S");
  for (std::size_t l : {1, 3, 5}) EXPECT_EQ(sz.szamok(l), ab) << l;
  EXPECT_EQ(sz.szamok(std::size_t{2}),
            (std::vector<int>{ab[0], sz.szamok(mezo_nezet(be.v[2].mezok))[1]}));
  EXPECT_NE(sz.szamok(std::size_t{2})[1], ab[1]);
  EXPECT_EQ(sz.szamok(std::size_t{4}).size(), 3u);
  EXPECT_EQ(sz.lista(4)[1], ab[1]);
}

TEST(InputTest, ReportsFirstMalformedLine) {
  const struct {
    std::string text, error;
  } cases[] = {
      {"cmd\n\nR a int\n", "3:7: nincs \"(\" a fejlecben [R a int]"},
      {"cmd\n\nR(a int)\n1\n\nS(\n", "6:2: nincs mezo a fejlecben [S(]"},
      {"\ncmd\nR(a int)  \n",
       "3:10: a(z) \" \" mezot nem zarja \",\" vagy \")\" [R(a int)  ]"},
      {"cmd\nR(a int,b, c int)\n",
       "2:9: a(z) \"b\" mezonek nincs tipusa "
       "[R(a int,b, c int)]"},
      {"cmd\nR(a int, b int)\n1,2\n1\n", "4:1: 1 ertek van 2 mezo helyett [1]"},
      {"cmd\nR(a int)\n1,2\n3,4,5\n", "3:1: 2 ertek van 1 mezo helyett [1,2]"},
      {"cmd\nR(a int, b int)\nx,yy,z,w\n",
       "3:4: 4 ertek van 2 mezo helyett [x,yy,z,w]"},
      {"cmd\nR(a int, b int)\n1,2\n  ",
       "4:2: 1 ertek van 2 mezo helyett (a sor csak szokozokbol es tabokbol "
       "all: ures sornak szantad?) [  ]"},
      {"cmd\r\nR(a int)\r\n1\r\n1,2\r\n",
       "4:1: 2 ertek van 1 mezo helyett [1,2]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Input(c.text), c.error) << c.text;
  }
}

TEST(InputTest, ShowsWhereALineIsWrong) {
  const std::string longer(100, 'x');
  const struct {
    std::string line;
    std::size_t column;
    std::string shown;
  } cases[] = {
      {"R(a)", 3, "R(a)\n   ^\n"},
      {"R(a", 3, "R(a\n   ^\n"},
      {"", 0, "\n^\n"},
      {"\tR(\ta)", 5, "\tR(\ta)\n\t  \t ^\n"},
      // Control characters are shown as "?"; a UTF-8 character takes one
      // column.
      {"a\x1b[2Jb", 5, "a?[2Jb\n     ^\n"},
      {"\xc3\xa9t,x", 3, "\xc3\xa9t,x\n  ^\n"},
      // So are a C1 control (one character) and bytes that are not UTF-8
      // (one column each).
      {"a\xc2\x9b" "2Jb,", 6, "a?2Jb,\n     ^\n"},
      {"\x9b\xff(", 2, "?" "?(\n  ^\n"},
      // Long lines are cut to about 80 characters around the column.
      {longer + ",y", 100,
       "..." + std::string(60, 'x') + ",y\n" + std::string(63, ' ') + "^\n"},
      {"," + longer, 0, "," + std::string(79, 'x') + "...\n^\n"},
      {longer, 500,
       "..." + std::string(60, 'x') + "\n" + std::string(63, ' ') + "^\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hely_mutat(c.line, c.column), c.shown) << c.line;
  }
}

TEST(InputTest, QuotesInputSoThatItCannotDriveTheTerminal) {
  const std::string long_name(70, 'n');
  const struct {
    std::string text, quoted;
  } cases[] = {
      {"sid", "\"sid\""},
      {"", "\"\""},
      // Control characters and DEL, a C1 control in UTF-8 and bytes that
      // begin no well-formed character each become one "?"; a tab stays.
      {"a\x1b]0;x\x07" "b", "\"a?]0;x?b\""},
      {"\x7f\t\r\n", "\"?\t??\""},
      {"\xc2\x9b" "31m", "\"?31m\""},
      {"\x9b" "31m\xff\xc3", "\"?31m??\""},
      // Overlong, surrogate and cut-short forms are not well formed.
      {"\xc0\xaf\xed\xa0\x80\xe2\x82", "\"???????\""},
      // Well-formed UTF-8 is kept: two, three and four bytes.
      {"\xc3\xa9\xc5\x91\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xc5\x91\xe2\x82\xac\xf0\x9f\x98\x80\""},
      // Long text is cut after 60 characters.
      {long_name, "\"" + std::string(60, 'n') + "...\""},
      {std::string(59, 'n') + "\xc3\xa9", "\"" + std::string(59, 'n') + "\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idez(c.text), c.quoted) << c.text;
  }
  // Header messages quote the field that way.
  std::string nev;
  std::vector<mezo> mezok;
  EXPECT_EQ(fejlec_olvas("R(a\x1b[2J)", &nev, &mezok),
            "a(z) \"a?[2J\" mezonek nincs tipusa");
}

// Shows the pairs of nem_illeszkedo_mezok as "name:type/type" items.
std::string Mismatches(const std::vector<mezo>& m1,
                       const std::vector<mezo>& m2) {
  std::string out;
  for (const auto& p : nem_illeszkedo_mezok(m1, m2)) {
    out += " " + p.first.nev + ":" + p.first.tipus + "/" + p.second.tipus;
  }
  return out;
}

TEST(JoinTest, FindsFieldsThatCannotMatch) {
  const mezo a_int{"a", "int"}, a_INT{"a", "INT"}, a_char{"a", "char(1)"},
      b_int{"b", "int"}, b_integer{"b", "integer"};
  EXPECT_EQ(Mismatches({a_int, b_int}, {a_int, b_int}), "");
  EXPECT_EQ(Mismatches({a_int, b_int}, {b_integer}), " b:int/integer");
  EXPECT_EQ(Mismatches({b_integer, a_int}, {a_INT, b_int, a_char}),
            " b:integer/int a:int/INT a:int/char(1)");
  // A repeated field gives its pair once.
  EXPECT_EQ(Mismatches({a_int, a_int}, {a_char}), " a:int/char(1)");
  EXPECT_EQ(Mismatches({}, {a_int}), "");
}

// `n` fields named `nev`, typed prefix + 0, 1, ...
std::vector<mezo> Typed(const std::string& nev, const std::string& prefix,
                        int n) {
  std::vector<mezo> m;
  for (int i = 0; i < n; ++i) m.push_back({nev, prefix + std::to_string(i)});
  return m;
}

TEST(JoinTest, FindsFieldsThatCannotMatchInWideAndRepeatedHeaders) {
  // Many types under one name: every pair, in m1's order, then m2's.
  const std::vector<mezo> t = Typed("a", "t", 300), u = Typed("a", "u", 300);
  const auto pairs = nem_illeszkedo_mezok(t, u);
  ASSERT_EQ(pairs.size(), 300u * 300u);
  EXPECT_EQ(pairs[0].first.tipus + "/" + pairs[0].second.tipus, "t0/u0");
  EXPECT_EQ(pairs[1].first.tipus + "/" + pairs[1].second.tipus, "t0/u1");
  EXPECT_EQ(pairs[300].first.tipus + "/" + pairs[300].second.tipus, "t1/u0");
  EXPECT_EQ(pairs.back().first.tipus + "/" + pairs.back().second.tipus,
            "t299/u299");

  // The same field thousands of times, and one other type of it: one pair.
  std::vector<mezo> r(5000, mezo{"a", "int"}), s(5000, mezo{"a", "int"});
  s.insert(s.begin() + 2500, mezo{"a", "char(1)"});
  EXPECT_EQ(Mismatches(r, s), " a:int/char(1)");
  EXPECT_EQ(Mismatches(r, r), "");

  // A wide header and every second of its fields, one of them retyped.
  std::vector<mezo> wide, half;
  for (int i = 0; i < 20000; ++i) {
    wide.push_back({"f" + std::to_string(100000 + i), "int"});
    if (i % 2 == 0) half.push_back(wide.back());
  }
  half[5000].tipus = "text";
  EXPECT_EQ(Mismatches(wide, half), " f110000:int/text");
}

TEST(JoinTest, FieldNumbersFollowTheBytesOfNameAndType) {
  // Names and types around the 8 bytes the dictionary compares as one
  // number: embedded zero bytes, bytes above 0x7f, proper prefixes. Equal
  // fields share a number, and numbers and name ranks go as the bytes do.
  using std::string;
  const std::vector<string> names = {
      "",          "a",        string("a\0", 2),
      "a\x7f",     "a\x80",    "a\xff",
      "abcdefg",   "abcdefgh", string("abcdefgh\0", 9),
      "abcdefghi", "abcdefgi", "b"};
  const std::vector<string> types = {"in",
                                     "int",
                                     string("int\0", 4),
                                     "int\xff",
                                     "integer longer",
                                     "integer longest"};
  std::vector<mezo> list;
  for (const string& n : names) {
    for (const string& t : types) list.push_back(mezo{n, t});
  }
  std::shuffle(list.begin(), list.end(), std::mt19937(3));
  const std::vector<mezo> again(list.rbegin(), list.rend());
  const mezo_szotar sz({list, again});
  const std::vector<int> a = sz.szamok(std::size_t{0});
  const std::vector<int> b = sz.szamok(std::size_t{1});
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(b[list.size() - 1 - i], a[i]);
    for (std::size_t j = 0; j < list.size(); ++j) {
      const auto x = std::make_pair(list[i].nev, list[i].tipus);
      const auto y = std::make_pair(list[j].nev, list[j].tipus);
      ASSERT_EQ(a[i] < a[j], x < y) << i << " " << j;
      ASSERT_EQ(sz.rang(a[i]) < sz.rang(a[j]), x.first < y.first);
    }
  }
}

TEST(JoinTest, FieldNumbersAreTheSameOnAnyNumberOfThreads) {
  // 150,000 fields of 6,000 names and 10 types, many repeated; half the
  // names share their first 8 bytes, so that the run they make is sorted
  // by comparison, split among the threads: each field keeps its number
  // and stands for its first place in the lists.
  std::mt19937 rng(4);
  std::vector<std::vector<mezo>> lists(50);
  for (std::vector<mezo>& l : lists) {
    for (int i = 0; i < 3000; ++i) {
      const std::string nev = std::to_string(rng() % 3000);
      l.push_back(mezo{(rng() % 2 ? "n" : "long name ") + nev,
                       "t" + std::to_string(rng() % 10)});
    }
  }
  const std::vector<mezo_nezet> views(lists.begin(), lists.end());
  const mezo_szotar one(views);
  for (unsigned threads : {2u, 3u, 8u}) {
    const mezo_szotar sz(views, threads);
    ASSERT_EQ(sz.size(), one.size());
    for (int f = 0; f < sz.size(); ++f) ASSERT_EQ(&sz[f], &one[f]) << f;
    for (std::size_t l = 0; l < lists.size(); ++l) {
      ASSERT_EQ(sz.szamok(l), one.szamok(l)) << l;
    }
  }
}

TEST(JoinTest, RepeatedFieldsAreFoundOncePerListAndNumberTheFirst) {
  // R repeats a int three times and b int twice; S repeats a int, which R
  // also holds; a text is another field. Each field stands for its first
  // place in the lists.
  const std::vector<mezo> r = {{"a", "int"}, {"b", "int"}, {"a", "int"},
                               {"a", "text"}, {"a", "int"}, {"b", "int"}};
  const std::vector<mezo> s = {{"c", "int"}, {"a", "int"}, {"a", "int"}};
  const mezo_szotar sz({r, s});
  std::string found;
  ismetlodo_mezok(sz, [&](std::size_t l, int szam) {
    found += " " + std::to_string(l) + ":" + sz[szam].nev + "/" +
             sz[szam].tipus;
    EXPECT_EQ(&sz[szam], l == 0 && sz[szam].nev == "b" ? &r[1] : &r[0]);
  });
  EXPECT_EQ(found, " 0:a/int 0:b/int 1:a/int");
}

TEST(RowTest, LinesThatAreLikelySlips) {
  const char* const header = "a sor fejlecnek latszik: hianyzik elotte az "
                             "ures sor?";
  const char* const blank = "a sor csak szokozokbol es tabokbol all: ures "
                            "sornak szantad?";
  const struct {
    const char* row;
    const char* why;
  } cases[] = {
      {"R(a int)", header},  {"R(a int, b char(4))", header},
      {"(a int)", header},   {" ", blank},
      {"\t \t", blank},      {"", nullptr},
      {"a(b)", nullptr},     {"R(a int)x", nullptr},
      {" x", nullptr},       {"1,2", nullptr},
      {"R(a int", nullptr},  {"f(x)) ", nullptr},
      {"1,b(c d)", nullptr},  // a value that reads as a header
  };
  for (const auto& c : cases) {
    const char* why = gyanus_sor(c.row);
    EXPECT_EQ(std::string(why == nullptr ? "-" : why),
              std::string(c.why == nullptr ? "-" : c.why))
        << testing::PrintToString(c.row);
  }
}

TEST(JoinTest, MismatchesStopWhenNoMoreAreWanted) {
  const std::vector<mezo> t = Typed("a", "t", 50), u = Typed("a", "u", 50);
  const mezo_szotar sz({t, u});
  join_tervezo tervezo(sz);
  int given = 0;
  EXPECT_FALSE(tervezo.nem_illeszkedo(sz.szamok(t), sz.szamok(u),
                                      [&](int, int) { return ++given < 7; }));
  EXPECT_EQ(given, 7);
  // The planner's scratch is clean again: the next call sees every pair.
  given = 0;
  EXPECT_TRUE(tervezo.nem_illeszkedo(sz.szamok(t), sz.szamok(u),
                                     [&](int, int) { return ++given > 0; }));
  EXPECT_EQ(given, 2500);
}

TEST(JoinTest, CountsTheWarningsOfAFold) {
  const mezo a_int{"a", "int"}, a_char{"a", "char"}, a_text{"a", "text"},
      b_int{"b", "int"}, b_char{"b", "char"};
  using Fields = std::vector<mezo>;
  const struct {
    std::vector<Fields> fold;
    std::uint64_t count;
  } cases[] = {
      {{}, 0},
      {{{a_int, a_char}}, 0},                // one relation: no join
      {{{a_int}, {a_int}}, 0},
      {{{a_int}, {a_char}}, 1},
      {{{a_int, a_char}, {b_int}}, 0},       // within one relation only
      {{{a_int, a_char}, {a_int}}, 1},       // char meets int again
      {{{a_int}, {a_char}, {a_char}}, 1},    // once for the run
      {{{a_int}, {a_char}, {a_text}}, 3},
      {{{a_int, b_int}, {a_char, b_char}, {a_text}}, 4},
      {{Typed("a", "t", 3000), Typed("a", "u", 3000)}, 9000000},
  };
  for (const auto& c : cases) {
    std::vector<mezo_nezet> lists;
    for (const Fields& f : c.fold) lists.emplace_back(f);
    EXPECT_EQ(nem_illeszkedo_szama(mezo_szotar(lists)), c.count)
        << c.fold.size();
  }
}

TEST(JoinTest, PlansALongFoldAsOneJoinAfterAnother) {
  // Folds of up to 60 relations whose fields now come past every name
  // before (appended), now among them (merged in), now again (keys), in
  // any order within a header: the pipeline's planner keeps the fields
  // as planning each join alone does.
  std::mt19937 rng(5);
  auto pick = [&rng](int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
  };
  for (int iter = 0; iter < 400; ++iter) {
    std::vector<std::vector<mezo>> fold(2 + pick(59));
    int next = 0;  // names "n0000", "n0001", ... rank past "a" to "e"
    for (std::vector<mezo>& r : fold) {
      for (int f = pick(5); f > 0; --f) {
        char nev[16];
        std::snprintf(nev, sizeof nev, "n%04d", next);
        const std::string kicsi(1, static_cast<char>('a' + pick(5)));
        const mezo m =
            pick(3) == 0
                ? mezo{kicsi, pick(2) == 0 ? "int" : "char"}
                : mezo{pick(4) == 0 && next > 0 ? "n0000" : nev, "int"};
        if (m.nev == nev) ++next;
        if (std::none_of(r.begin(), r.end(), [&m](const mezo& o) {
              return o.nev == m.nev && o.tipus == m.tipus;
            })) {
          r.push_back(m);
        }
      }
    }
    std::vector<mezo_nezet> lists(fold.begin(), fold.end());
    const mezo_szotar sz(lists);
    join_tervezo tervezo(sz);
    std::vector<int> want = sz.szamok(std::size_t{0});
    for (std::size_t k = 1; k < fold.size(); ++k) {
      want = tervezo.tervez(want, sz.lista(k), false, false).mezok;
    }
    const std::vector<int> got = mezoket_tervez(
        tervezo, sz.szamok(std::size_t{0}), fold.size() - 1,
        [&sz](std::size_t r) { return sz.lista(r + 1); }, nullptr,
        static_cast<std::uint64_t>(iter));
    ASSERT_EQ(got, want) << iter;
  }
}

TEST(SorTarTest, RefersToOutsideTextWhileRowsFollowEachOtherThere) {
  // Steps: 'k' the next row of `text`, 'n' skips one, 'm' a row of `other`,
  // all through push_sor_kulso; 's' push_sor("x,y"); 'c' clear.
  const std::string text = "1,a\n2,b\n3,c\n", other = "9,z\n";
  const struct {
    const char* lepesek;
    std::string szoveg;
    bool kulso;  // the rows are still those of `text`
  } cases[] = {
      {"k", "1,a\n", true},
      {"kkk", "1,a\n2,b\n3,c\n", true},
      {"nk", "2,b\n", true},
      {"kck", "2,b\n", true},
      {"kks", "1,a\n2,b\nx,y\n", false},
      {"sk", "x,y\n1,a\n", false},
      {"knk", "1,a\n3,c\n", false},
      {"kmk", "1,a\n9,z\n2,b\n", false},
      {"kksc", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lepesek);
    sor_tar t;
    std::size_t pos = 0;
    for (const char* l = c.lepesek; *l != '\0'; ++l) {
      if (*l == 'k') t.push_sor_kulso(std::string_view(text).substr(pos, 4));
      if (*l == 'k' || *l == 'n') pos += 4;
      if (*l == 'm') t.push_sor_kulso(other);
      if (*l == 's') t.push_sor("x,y");
      if (*l == 'c') t.clear();
    }
    EXPECT_EQ(t.szoveg(), c.szoveg);
    EXPECT_EQ(t.szoveg().data() >= text.data() &&
                  t.szoveg().data() < text.data() + text.size(),
              c.kulso);
    ASSERT_EQ(t.size(), c.szoveg.size() / 4);
    for (std::size_t i = 0; i < t.size(); ++i) {
      EXPECT_EQ(t.sor(i), c.szoveg.substr(4 * i, 3));
      EXPECT_EQ(t.get(i).sor, (Values{c.szoveg.substr(4 * i, 1),
                                      c.szoveg.substr(4 * i + 2, 1)}));
    }
  }
}

TEST(SorTarTest, TakesATextsLinesWholeWhenEachEndsInABareLineFeed) {
  // kulso_sorok against the rows push_sor_kulso makes line by line: the
  // same rows, in the text itself, or false where a line ends otherwise
  // (sorai then reads the text line by line). Texts of more than one
  // stretch of 4,096 bytes, with and without the number of lines.
  std::string shorts, longs;
  for (int i = 0; i < 3000; ++i) shorts += std::to_string(i) + ",x\n";
  longs = "a," + std::string(5000, 'b') + "\n\n" + std::string(9000, 'c') +
          "\n";
  const struct {
    std::string text;
    bool whole;
  } cases[] = {
      {"", true},          {"1,a\n", true},      {"\n", true},
      {"1,a\n\n22,bb\n", true}, {shorts, true},   {longs, true},
      {"1,a\r\n2,b\n", false}, {"1,a\n2,b", false}, {"1,\ra\n", false},
      {shorts + "9,\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    sor_tar want;
    soronkent(c.text, [&want](std::string_view sor, const char* kov) {
      sort_tarba(sor, kov, &want);
      return true;
    });
    const std::size_t lines =
        static_cast<std::size_t>(std::count(c.text.begin(), c.text.end(), '\n'));
    for (std::size_t hint : {std::size_t{0}, lines}) {
      sor_tar t;
      t.push_sor("old,row");
      ASSERT_EQ(t.kulso_sorok(c.text, hint), c.whole) << hint;
      if (!c.whole) {
        EXPECT_EQ(t.size(), 0u);
        continue;
      }
      EXPECT_EQ(t.szoveg(), want.szoveg());
      EXPECT_TRUE(c.text.empty() || t.szoveg().data() == c.text.data());
      ASSERT_EQ(t.size(), want.size());
      for (std::size_t i = 0; i < t.size(); ++i) {
        ASSERT_EQ(t.get(i).sor, want.get(i).sor) << i;
      }
    }
    const sor_tar read = sorai(c.text, lines);
    EXPECT_EQ(read.szoveg(), want.szoveg());
    ASSERT_EQ(read.size(), want.size());
  }
}

TEST(SorTarTest, GathersRowsInAnyOrderInPieces) {
  // Rows of outside text and of the store's own, and a store with values
  // holding commas (kept value by value); the order repeats and skips
  // rows; more pieces than rows, one after the other or on threads. The
  // caller is told once when the rows' offsets are read no more.
  const std::string text = "1,a\n22,bb\n333,c\n";
  sor_tar plain;
  plain.push_sor_kulso(std::string_view(text).substr(0, 4));
  plain.push_sor_kulso(std::string_view(text).substr(4, 6));
  plain.push_sor_kulso(std::string_view(text).substr(10, 6));
  plain.push_sor("4444,dddd");
  sor_tar commas;
  const std::string_view odd[] = {"x,y", ""}, one_empty[] = {""};
  commas.push(odd, 2);
  commas.push_sor("5,e");
  commas.push(one_empty, 1);
  const std::vector<std::uint32_t> orders[] = {
      {}, {0}, {3, 2, 1, 0}, {2, 2, 0}, {1, 3, 1, 3, 0, 2}};
  auto one_by_one = [](unsigned t, const auto& f) {
    for (std::size_t w = 0; w < t; ++w) f(w);
  };
  auto on_threads = [](unsigned t, const auto& f) { parhuzamosan(2, t, f); };
  for (const sor_tar* from : {&plain, &commas}) {
    for (const auto& order : orders) {
      std::vector<std::uint32_t> o;
      for (std::uint32_t i : order) o.push_back(i % from->size());
      for (unsigned pieces : {1u, 2u, 3u, 7u}) {
        SCOPED_TRACE(testing::Message() << o.size() << " rows, " << pieces
                                        << " pieces");
        sor_tar a, b;
        a.push_sor("stale");
        int told = 0;
        auto tell = [&told] { ++told; };
        tomb<std::uint32_t> oa, ob;  // each gather's own
        oa.append(o.data(), o.size());
        ob.append(o.data(), o.size());
        a.gyujt(*from, std::move(oa), pieces, one_by_one, tell);
        b.gyujt(*from, std::move(ob), pieces, on_threads, tell);
        EXPECT_EQ(told, 2);
        for (const sor_tar* got : {&a, &b}) {
          ASSERT_EQ(got->size(), o.size());
          for (std::size_t i = 0; i < o.size(); ++i) {
            EXPECT_EQ(got->sor(i), from->sor(o[i]));
            EXPECT_EQ(got->get(i).sor, from->get(o[i]).sor);
          }
        }
      }
    }
  }
}

TEST(SorTarTest, RowsPastFourGibibytesOfText) {
  // Row offsets are kept in 32 bits with the places where they wrap. Rows
  // referring to 13 GiB of address space that is reserved, never touched:
  // one crossing 4 GiB, one spanning more than one wrap, rows on either
  // side of a wrap.
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  const std::size_t hossz = static_cast<std::size_t>(13 * kGiB);
  void* p = ::mmap(nullptr, hossz, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "no 13 GiB of address space";
  const char* text = static_cast<const char*>(p);
  const void* const base = p;
  const std::uint64_t sizes[] = {3 * kGiB, 2 * kGiB, 5,         5 * kGiB,
                                 kGiB - 9, 4,        2 * kGiB + 1};
  sor_tar t;
  std::uint64_t at = 0;
  for (std::uint64_t n : sizes) {
    t.push_sor_kulso(std::string_view(text + at, static_cast<std::size_t>(n)));
    at += n;
  }
  ASSERT_EQ(t.size(), std::size(sizes));
  at = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // As addresses: gtest would print a char pointer's bytes.
    EXPECT_EQ(static_cast<const void*>(t.sor(i).data()),
              static_cast<const void*>(text + at))
        << i;
    EXPECT_EQ(t.sor(i).size(), sizes[i] - 1) << i;
    at += sizes[i];
  }
  EXPECT_EQ(static_cast<const void*>(t.szoveg().data()), base);
  EXPECT_EQ(t.szoveg().size(), at);
  ::munmap(p, hossz);
}

TEST(InputTest, ACopyOfARelationReadIsAValue) {
  const std::string text = "c\nR(a int, b int)\n1,x\n2,y\n";
  bemenet be;
  hiba h;
  ASSERT_TRUE(bemenet_olvas(text, &be, &h));
  const std::string block = "R(a int, b int)\n1,x\n2,y\n\n";
  relation pushed = be.v[0], set = be.v[0], emptied = be.v[0];
  pushed.push_sor(record("3,z"));
  set.set_sorok({record("4,w")});
  emptied.empty_sorok();
  relation assigned;
  assigned = pushed;
  pushed.push_sor(record("5,v"));
  EXPECT_EQ(Print(be.v[0]), block);
  EXPECT_EQ(Print(pushed), "R(a int, b int)\n1,x\n2,y\n3,z\n5,v\n\n");
  EXPECT_EQ(Print(assigned), "R(a int, b int)\n1,x\n2,y\n3,z\n\n");
  EXPECT_EQ(Print(set), "R(a int, b int)\n4,w\n\n");
  EXPECT_EQ(Print(emptied), "R(a int, b int)\n\n");
}

TEST(TombTest, AssignZeroClearsWhatWasWritten) {
  // Below and above the 4 MiB of a block of its own (512k elements), with
  // the block grown by assign or not, and past the 8 MiB from which a
  // table's untouched block is faulted in before it is written (see
  // szortan_betolt); `elotte` elements written first. Zeroed by assign, or
  // as a table is.
  const struct {
    std::size_t elotte, k;
  } cases[] = {
      {100, 50},          {100, 1000},        {0, 3 << 20},
      {1 << 20, 1 << 19}, {1 << 20, 3 << 20}, {3 << 20, 100},
      {3 << 20, 3 << 20}, {0, 5 << 20},       {5 << 20, 5 << 20},
  };
  for (const bool tabla : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.elotte) + " then " + std::to_string(c.k) +
                   (tabla ? ", as a table" : ""));
      tomb<std::uint64_t> t;
      auto nullaz = [&]() {
        if (tabla) {
          t.szort_nullaz(c.k);
        } else {
          t.assign(c.k, 0);
        }
      };
      for (std::size_t i = 0; i < c.elotte; ++i) t.push_back(i + 1);
      t.resize(c.elotte / 2);  // what was written stays in the memory
      nullaz();
      ASSERT_EQ(t.size(), c.k);
      auto all = [&t](std::uint64_t x) {
        return std::all_of(t.data(), t.data() + t.size(),
                           [x](std::uint64_t e) { return e == x; });
      };
      EXPECT_TRUE(all(0));
      for (std::size_t i = 0; i < c.k; ++i) t[i] = 7;
      t.clear();
      nullaz();
      EXPECT_TRUE(all(0));
      t.assign(c.k, 5);
      EXPECT_TRUE(all(5));
    }
  }
}

TEST(TombTest, GrowsAndCopiesKeepingItsElements) {
  // From malloc into a block of its own, which then grows.
  constexpr std::uint32_t kN = 5u << 20;
  tomb<std::uint32_t> t;
  for (std::uint32_t i = 0; i < kN; ++i) t.push_back(i * 7);
  const tomb<std::uint32_t> copy = t;
  ASSERT_EQ(t.size(), kN);
  ASSERT_EQ(copy.size(), kN);
  for (std::uint32_t i = 0; i < kN; ++i) {
    ASSERT_EQ(t[i], i * 7) << i;
    ASSERT_EQ(copy[i], i * 7) << i;
  }
}

TEST(KozvetlenMasolTest, CopiesEveryByteAtEveryAlignment) {
  // Lengths around the 16-byte stores, to destinations at every offset
  // from a boundary: the bytes before, between and after the stores.
  std::string forras(200, '\0');
  for (std::size_t i = 0; i < forras.size(); ++i) {
    forras[i] = static_cast<char>('a' + i % 26);
  }
  for (std::size_t hol = 0; hol < 16; ++hol) {
    for (std::size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 100, 160}) {
      SCOPED_TRACE(std::to_string(hol) + " + " + std::to_string(n));
      alignas(16) char cel[200 + 16 + 8];
      std::memset(cel, '#', sizeof cel);
      kozvetlen_masol(cel + hol, forras.data(), n);
      kozvetlen_vege();
      EXPECT_EQ(std::string(cel, hol), std::string(hol, '#'));
      EXPECT_EQ(std::string(cel + hol, n), forras.substr(0, n));
      EXPECT_EQ(cel[hol + n], '#');
    }
  }
  kozvetlen_masol(nullptr, nullptr, 0);  // an empty array's data()
}

TEST(MasolTest, CopiesEveryLengthOfEachOfItsWays) {
  // Each length to 40: the byte loop, the two 4-, 8- and 16-byte copies
  // that overlap in the middle, and the library's; nothing past the end.
  std::string forras(48, '\0');
  for (std::size_t i = 0; i < forras.size(); ++i) {
    forras[i] = static_cast<char>('a' + i % 26);
  }
  for (std::size_t n = 0; n <= 40; ++n) {
    char cel[48];
    std::memset(cel, '#', sizeof cel);
    masol(cel, forras.data(), n);
    EXPECT_EQ(std::string(cel, n), forras.substr(0, n)) << n;
    EXPECT_EQ(cel[n], '#') << n;
  }
}

TEST(BitekTest, TheInstructionCountsAsTheAdditionsDo) {
  // Every 16-bit mask, and words past 16 bits, where the machine has the
  // instruction the input check counts commas with.
  if (!van_bitszamlalo()) GTEST_SKIP() << "no bit count instruction";
  for (std::uint64_t m = 0; m < (1u << 16); ++m) {
    ASSERT_EQ(bitek_gyorsan(m), bitek16(m)) << m;
  }
  EXPECT_EQ(bitek_gyorsan(~std::uint64_t{0}), 64u);
  EXPECT_EQ(bitek_gyorsan(std::uint64_t{1} << 63 | 1), 2u);
}

TEST(AdagIroTest, AppendsEachRowWithCommasAndALineFeed) {
  // Rows of every length up to past the writer's buffer (8 KiB), so that
  // the buffer's lines go on at every offset, and one row longer than it.
  adag a;
  a.szoveg.append("elotte\n", 7);  // what the adag held before
  std::string vart = "elotte\n";
  adag_iro iro(&a);
  std::size_t bajt = 0;
  for (std::size_t n = 0; n < 300; n += 7) {
    const std::string x(n, 'x');
    const std::string_view v[] = {x, "y", ""};
    bajt += iro.sor(v, 3);
    vart += x + ",y,\n";
    EXPECT_EQ(iro.meret(), vart.size());
  }
  const std::string hosszu(20000, 'h');
  const std::string_view v[] = {hosszu};
  bajt += iro.sor(v, 1);
  vart += hosszu + "\n";
  const std::string_view u[] = {"utana"};
  bajt += iro.sor(u, 1);
  vart += "utana\n";
  iro.ont();
  EXPECT_EQ(bajt + 7, vart.size());
  EXPECT_EQ(iro.meret(), vart.size());
  EXPECT_EQ(std::string(a.szoveg.data(), a.szoveg.size()), vart);
}

TEST(BlokkListaTest, GrowsWithoutMovingItsElements) {
  // Through the blocks that double and two of the largest: every element
  // stays where it was put, and is found by its index and in order.
  blokk_lista<std::uint64_t> l;
  std::vector<const std::uint64_t*> hol;
  const std::size_t n = 1600000;
  for (std::size_t i = 0; i < n; ++i) {
    l.push_back(i * 7);
    hol.push_back(&l.back());
  }
  ASSERT_EQ(l.size(), n);
  std::size_t i = 0;
  for (std::uint64_t x : l) {
    ASSERT_EQ(x, i * 7) << i;
    ASSERT_EQ(&l[i], hol[i]) << i;
    ++i;
  }
  EXPECT_EQ(i, n);
  l.clear();
  EXPECT_TRUE(l.empty());
  l.push_back(1);
  EXPECT_EQ(l[0], 1u);
}

TEST(NagyVektorTest, KeepsItsElementsInAndOutOfBlocks) {
  // Fields whose strings live on the heap, in a vector that grows from
  // operator new's memory into blocks of its own, is copied, and shrinks
  // back; under AddressSanitizer a string lost or freed twice shows.
  constexpr int kN = 200000;  // 12.8 MB of mezo
  auto name = [](int i) {
    return "a-name-past-the-short-form-" + std::to_string(i);
  };
  nagy_vektor<mezo> v;
  for (int i = 0; i < kN; ++i) v.push_back(mezo{name(i), "int"});
  nagy_vektor<mezo> copy = v;
  v.resize(1000);
  v.shrink_to_fit();
  ASSERT_EQ(v.size(), 1000u);
  ASSERT_EQ(copy.size(), static_cast<std::size_t>(kN));
  for (int i = 0; i < kN; ++i) {
    if (i < 1000) {
      ASSERT_EQ(v[static_cast<std::size_t>(i)].nev, name(i));
    }
    ASSERT_EQ(copy[static_cast<std::size_t>(i)].nev, name(i)) << i;
  }
}

TEST(ParallelTest, EveryCallRunsOnceInRoundsNestedAndAfterAThrow) {
  // Many short rounds on the kept threads, each call counted; a call that
  // runs rounds of its own on them meanwhile; a round where one call
  // throws gives that exception, and the rounds after it run whole.
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = 1 + static_cast<std::size_t>(round % 37);
    std::vector<std::atomic<int>> calls(n);
    std::atomic<int> inner{0};
    parhuzamosan(1 + round % 4, n, [&](std::size_t i) {
      calls[i].fetch_add(1);
      if (i == 0) {
        parhuzamosan(3, 5, [&](std::size_t) { inner.fetch_add(1); });
      }
    });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(calls[i].load(), 1) << i;
    ASSERT_EQ(inner.load(), 5) << round;
    if (round % 50 == 0) {
      EXPECT_THROW(parhuzamosan(4, 8,
                                [](std::size_t i) {
                                  if (i == 5) throw std::runtime_error("x");
                                }),
                   std::runtime_error);
    }
  }
}

TEST(SortTest, SortsOnAnyNumberOfThreadsAsOneDoes) {
  // Keys sorted, reversed, all equal, of two kinds and at random, on one
  // to five threads, split down to pieces of 10: every key in order and
  // every element kept.
  std::mt19937 rng(8);
  const std::vector<std::function<int(int)>> kinds = {
      [](int i) { return i; },
      [](int i) { return -i; },
      [](int) { return 7; },
      [](int i) { return i % 2; },
      [&rng](int) { return static_cast<int>(rng() % 1000); },
  };
  for (const int n : {0, 1, 19, 20, 1000, 5000}) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      for (unsigned threads = 1; threads <= 5; ++threads) {
        std::vector<std::pair<int, int>> v;  // (key, place)
        for (int i = 0; i < n; ++i) v.emplace_back(kinds[k](i), i);
        std::vector<std::pair<int, int>> want = v;
        std::sort(want.begin(), want.end());
        auto by_key = [](const std::pair<int, int>& a,
                         const std::pair<int, int>& b) {
          return a.first < b.first;
        };
        rendez(v.begin(), v.end(), by_key, threads, 10);
        ASSERT_TRUE(std::is_sorted(v.begin(), v.end(), by_key))
            << n << " " << k << " " << threads;
        std::sort(v.begin(), v.end());
        ASSERT_EQ(v, want) << n << " " << k << " " << threads;
      }
    }
  }
}

TEST(CompareTest, ShortValuesDifferAtEveryByte) {
  // Values of every length across the sizes read a word at a time, each in
  // an allocation of its own size (so that a read past it is an error under
  // AddressSanitizer), equal, and differing in each byte in turn.
  std::mt19937 rng(5);
  for (std::size_t n = 0; n <= 40; ++n) {
    std::vector<char> a(n), b(n);
    for (char& c : a) c = static_cast<char>(rng());
    b = a;
    EXPECT_TRUE(egyezo(a.data(), b.data(), n)) << n;
    for (std::size_t i = 0; i < n; ++i) {
      b[i] ^= 0x40;
      EXPECT_FALSE(egyezo(a.data(), b.data(), n)) << n << " at " << i;
      b[i] ^= 0x40;
    }
  }
}

}  // namespace
