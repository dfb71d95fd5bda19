#include "hajtogatas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "fajl_tar.h"
#include "hajtogat.h"
#include "modell.h"
#include "relation.h"
#include "test_dir.h"

namespace {

// A random input: relations over the names a..d (a name now and then under
// a second type, repeated fields), values 0..2, some relations empty, lines
// ending in LF or now and then CR LF, the last one maybe without either.
std::string RandomInput(std::mt19937& rng, int relations, int rows) {
  auto pick = [&rng](int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
  };
  static const char* const kNames[] = {"a", "b", "c", "d"};
  std::string text = "parancs\n";
  for (int r = 0; r < relations; ++r) {
    text += "\nR" + std::to_string(r) + "(";
    const int fields = 1 + pick(3);
    for (int f = 0; f < fields; ++f) {
      text += std::string(f > 0 ? ", " : "") + kNames[pick(4)] +
              (pick(6) == 0 ? " char(1)" : " int");
    }
    text += ")\n";
    for (int i = pick(4) == 0 ? 0 : pick(rows + 1); i > 0; --i) {
      for (int f = 0; f < fields; ++f) {
        text += (f > 0 ? "," : "") + std::to_string(pick(3));
      }
      text += pick(10) == 0 ? "\r\n" : "\n";
    }
  }
  if (pick(3) == 0 && text.back() == '\n') text.pop_back();
  return text;
}

TEST(FoldTest, EveryBudgetWritesTheModelsOutput) {
  // Budgets from a few bytes, which splits every join into parts and
  // chunks of a row or two, to one that holds everything; on one thread
  // and on three. And within a few hundred bytes, on three threads with
  // stretches of one row or chosen ones too, the stores in files: each
  // that would overrun a megabyte held in memory, or all of them; files
  // are slow, so on the first 40 inputs only.
  enum Hol { kMemoriaban, kReszben, kFajlban };  // where the stores are
  struct Eset {
    std::size_t keret;
    unsigned munkasok;
    std::size_t szakasz;
    Hol hol;
    int bemenetek;  // how many of the inputs it runs
    std::size_t ablak = 0;  // see futas::ablak
    // Every join partitioned, whatever the budget: within a large one, the
    // parts' rows are put back in order on every thread, in adags of this
    // many bytes.
    std::size_t partitioned_adag = 0;
  };
  std::vector<Eset> cases;
  for (std::size_t keret : {16, 200, 2000, 1 << 20}) {
    for (unsigned munkasok : {1u, 3u}) {
      cases.push_back({keret, munkasok, 0, kMemoriaban, 300});
    }
  }
  // The input read a stretch at a time, as a file too large to map: a line
  // or a few at a time, in every kind of join.
  for (std::size_t ablak : {1, 40}) {
    for (std::size_t keret : {16, 2000, 1 << 20}) {
      cases.push_back({keret, 3, 0, kMemoriaban, 300, ablak});
    }
  }
  for (std::size_t adag : {1, 100}) {
    cases.push_back({std::size_t{64} << 20, 3, 0, kMemoriaban, 300, 0, adag});
  }
  for (Hol hol : {kReszben, kFajlban}) {
    cases.push_back({std::size_t{64} << 20, 3, 0, hol, 40, 0, 100});
    cases.push_back({200, 1, 0, hol, 40});
    for (std::size_t szakasz : {1, 0}) {
      cases.push_back({200, 3, szakasz, hol, 40});
    }
  }
  const std::string dir = TempRoot() + "/";
  std::atomic<int> stores[3] = {}, files{0};
  blokk_fajl fajl(dir);
  tar_keret reszben(std::size_t{1} << 20, [&]() {
    ++files;
    return fajl.uj();
  });
  std::mt19937 rng(9);
  for (int iter = 0; iter < 300; ++iter) {
    const std::string text = RandomInput(rng, 1 + iter % 5, 30);
    const kiiras want = hajtogat(text, futas(kBoKeret));
    ASSERT_EQ(want.ki, modell::Output(text)) << text;
    for (const Eset& c : cases) {
      if (iter >= c.bemenetek) continue;
      futas f(c.keret, c.munkasok, &stores[c.hol]);
      f.szakasz = c.szakasz;
      f.ablak = c.ablak;
      if (c.partitioned_adag > 0) {
        f.resz_felett = 0;
        f.adag = c.partitioned_adag;
      }
      if (c.hol == kReszben) f.uj_tar = [&]() { return reszben.uj(); };
      if (c.hol == kFajlban) {
        f.uj_tar = [&]() { return fajl.uj(); };
      }
      ASSERT_EQ(hajtogat(text, f), want)
          << "budget " << c.keret << ", " << c.munkasok << " threads, stretch "
          << c.szakasz << ", stores " << c.hol << ", read by " << c.ablak
          << ", partitioned adag " << c.partitioned_adag << ", input:\n"
          << text;
    }
  }
  EXPECT_GT(stores[kMemoriaban], 1000) << "the joins were seldom partitioned";
  EXPECT_GT(files, 0);
  EXPECT_LT(files, stores[kReszben]);
  EXPECT_GT(stores[kFajlban], 1000);
  EXPECT_EQ(reszben.hasznalt(), 0u);
}

// `text` with the rows of its relation k (from 0) left out.
std::string WithoutRowsOf(const std::string& text, int k) {
  std::istringstream in(text);
  std::string out, line;
  int header = -1;
  bool block = false;  // within a relation: after its header, before ""
  for (bool first = true; std::getline(in, line); first = false) {
    const bool row = block && !line.empty();
    if (!first && !block && !line.empty()) {
      ++header;
      block = true;
    } else if (line.empty()) {
      block = false;
    }
    if (!(row && header == k)) out += line + "\n";
  }
  if (!text.empty() && text.back() != '\n') out.pop_back();
  return out;
}

TEST(FoldTest, OnceNoRowIsLeftTheFieldsAndWarningsStay) {
  // A relation without rows anywhere in the fold: the result has none,
  // its fields are those of the joins planned in full, and the warnings
  // are those of the same headers with rows.
  std::mt19937 rng(21);
  for (int iter = 0; iter < 200; ++iter) {
    const std::string text = RandomInput(rng, 2 + iter % 7, 5);
    int relations = 0;  // each header follows an empty line
    for (std::size_t p = 0; (p = text.find("\n\nR", p)) != std::string::npos;
         ++p) {
      ++relations;
    }
    const std::string empty = WithoutRowsOf(text, iter % relations);
    const kiiras want = hajtogat(empty, futas(kBoKeret));
    ASSERT_EQ(want.ki, modell::Output(empty)) << empty;
    const kiiras with_rows = hajtogat(text, futas(kBoKeret));
    ASSERT_EQ(want.figyelmeztetesek, with_rows.figyelmeztetesek) << text;
    ASSERT_EQ(hajtogat(empty, futas(200, 3)), want) << empty;
  }
}

TEST(FoldTest, WarnsUntilNoMoreAreWanted) {
  // Three relations with ten types of "a" each: 300 pairs. Both folds give
  // the same first ones and stop at the first refusal.
  std::string text = "c\n";
  for (const char* r : {"R", "S", "T"}) {
    text += std::string("\n") + r + "(";
    for (int i = 0; i < 10; ++i) {
      text += std::string(i > 0 ? ", " : "") + "a " + r + std::to_string(i);
    }
    text += ")\n";
  }
  std::vector<std::string> given[2];
  auto until7 = [&given](int which) -> figyelmezteto {
    return [&given, which](const mezo& a, const mezo& b) {
      given[which].push_back(a.tipus + "/" + b.tipus);
      return given[which].size() < 7;
    };
  };
  futas each_join_alone;  // a pipeline per join, each asking anew
  each_join_alone.lanc = 1;
  each_join_alone.figyelmeztet = until7(0);
  hajtogat(text, each_join_alone);
  futas partitioned;
  partitioned.resz_felett = 0;
  partitioned.figyelmeztet = until7(1);
  hajtogat(text, partitioned);
  EXPECT_EQ(given[0].size(), 7u);
  EXPECT_EQ(given[0], given[1]);
  EXPECT_EQ(given[0][6], "R0/S6");
}

TEST(FoldTest, LongPipelinesOfShuffledHeadersWriteTheModelsOutput) {
  // Up to 120 relations in one pipeline, each with a few of 40 names in
  // any order, now and then twice or under a second type: every way a
  // right field can land in the fields so far (before, between and after
  // them, repeating one that comes later, one of its own). Every field
  // has one value of its own, and each relation a row of those, so one
  // row lives through the whole fold, carrying values from every depth;
  // each other row differs from it in one field met before, and must die
  // at its own join, whichever earlier row holds that field.
  std::mt19937 rng(12);
  auto pick = [&rng](int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
  };
  for (int iter = 0; iter < 30; ++iter) {
    std::string text = "c\n";
    std::set<std::string> met;
    for (int r = 0, n = 2 + pick(120); r < n; ++r) {
      std::vector<std::string> fields, values;
      std::vector<std::size_t> old;  // the fields met before
      for (int f = 1 + pick(6); f > 0; --f) {
        const int name = pick(40);
        const bool other = pick(8) == 0;
        fields.push_back("n" + std::to_string(name) +
                         (other ? " char(1)" : " int"));
        values.push_back(std::to_string(name * 2 + other));
        if (met.count(fields.back()) > 0) old.push_back(fields.size() - 1);
      }
      met.insert(fields.begin(), fields.end());
      auto row = [&](std::size_t changed) {
        std::string line;
        for (std::size_t f = 0; f < values.size(); ++f) {
          line += (f > 0 ? "," : "") + (f == changed ? "x" : values[f]);
        }
        return line + "\n";
      };
      text += "\nR" + std::to_string(r) + "(";
      for (std::size_t f = 0; f < fields.size(); ++f) {
        text += (f > 0 ? ", " : "") + fields[f];
      }
      text += ")\n";
      for (int i = old.empty() ? 0 : pick(3); i > 0; --i) {
        text += row(old[pick(static_cast<int>(old.size()))]);
      }
      text += row(values.size());
      for (int i = old.empty() ? 0 : pick(2); i > 0; --i) {
        text += row(old[pick(static_cast<int>(old.size()))]);
      }
    }
    const kiiras want = hajtogat(text, futas(kBoKeret));
    ASSERT_EQ(want.ki, modell::Output(text)) << text;
    // A pipeline per join plans each join over whole field lists: the
    // warnings come in the same order.
    ASSERT_EQ(hajtogat(text, futas(kBoKeret, 2)), want) << text;
    futas each_join_alone;
    each_join_alone.lanc = 1;
    ASSERT_EQ(hajtogat(text, each_join_alone), want) << text;
  }
}

TEST(FoldTest, RelationsOfOneRowAnywhereWriteTheModelsOutput) {
  // A relation of one row joins by comparing values with its row: with
  // the left rows, with rows made by the joins before, with other rows of
  // one (which may contradict it), and it may give the key of a later
  // join. Most relations here have one row, among some of several, in
  // pipelines, joined one at a time, and in parts.
  std::mt19937 rng(25);
  for (int iter = 0; iter < 400; ++iter) {
    const std::string text = RandomInput(rng, 2 + iter % 9, 2);
    const kiiras want = hajtogat(text, futas(kBoKeret));
    ASSERT_EQ(want.ki, modell::Output(text)) << text;
    futas each_join_alone;
    each_join_alone.lanc = 1;
    for (const futas& f : {futas(kBoKeret, 3), each_join_alone, futas(16)}) {
      ASSERT_EQ(hajtogat(text, f), want) << text;
    }
  }
}

TEST(FoldTest, LargeJoinsInPartsAndChunks) {
  // pk-fk with one key far more common than the rest, so its part needs
  // several chunks; a product without keys, which cannot be split into
  // parts, only chunks; and a row far longer than the stores' buffers.
  std::string r1, s, p1, p2;
  for (int i = 0; i < 3000; ++i) {
    r1 += std::to_string(i * 7 % 3000) + "," + std::to_string(i) + "\n";
    s += std::to_string(i % 5 == 0 ? 1 : i) + ",s" + std::to_string(i) + "\n";
  }
  std::string l, m;
  for (int i = 0; i < 200; ++i) {
    l += std::to_string(i % 50) + "\n";
    m += std::to_string(i) + "," + std::string(i == 7 ? 20000 : 3, 'x') + "\n";
  }
  for (int i = 0; i < 60; ++i) p1 += std::to_string(i) + "\n";
  for (int i = 0; i < 700; ++i) p2 += "y" + std::to_string(i) + "\n";
  for (const std::string& text :
       {"c\nR(k int, v int)\n" + r1 + "\nS(k int, w char)\n" + s,
        "c\nP(x int)\n" + p1 + "\nQ(y int)\n" + p2,
        "c\nL(a int)\n" + l + "\nM(a int, b char)\n" + m}) {
    const kiiras want = hajtogat(text, futas(kBoKeret));
    for (std::size_t keret : {4000, 20000}) {
      std::atomic<int> stores{0};
      EXPECT_EQ(hajtogat(text, futas(keret, 2, &stores)), want) << keret;
      EXPECT_GT(stores, 2) << keret;
    }
  }
}

// A world that notes each stretch of text it is told was read.
class ElengedoKornyezet : public kornyezet {
 public:
  explicit ElengedoKornyezet(const std::string& text) : text_(text) {}
  void elenged(const char* p, std::size_t n) override {
    std::lock_guard<std::mutex> l(m_);
    const std::size_t tol = static_cast<std::size_t>(p - text_.data());
    stretches_.emplace_back(tol, tol + n);
  }
  // True when the stretches told cover the text once, with no gap.
  bool CoversTheTextOnce() {
    std::sort(stretches_.begin(), stretches_.end());
    std::size_t kesz = 0;
    for (const auto& s : stretches_) {
      if (s.first != kesz || s.second <= s.first) return false;
      kesz = s.second;
    }
    return kesz == text_.size();
  }

 private:
  const std::string& text_;
  std::mutex m_;
  std::vector<std::pair<std::size_t, std::size_t>> stretches_;
};

TEST(HalvesTest, EachLineIsReadOnceByOneHalfInOrder) {
  // The second half is cut off after the first has read `before` rows:
  // at a line's start, inside a line, inside a line longer than the rest
  // of the text, or not at all once too little is left. Each half numbers
  // its rows from 0, and the two read every line once, in order, and let
  // go of all the text once.
  const std::size_t mib = std::size_t{1} << 20;
  std::string shorts, mixed, long_line;
  for (std::size_t i = 0; i < 5 * mib / 2; ++i) shorts += "x\n";
  for (std::size_t i = 0; mixed.size() < 5 * mib + 2; ++i) {
    mixed += i % 3 == 0 ? "ab\r\n" : "c\n";
  }
  long_line = std::string(mib, 'y') + "\n" + std::string(3 * mib, 'z') + "\n" +
              std::string(mib, 'w');
  const struct {
    const std::string* text;
    std::size_t before;
    bool cut;
  } cases[] = {
      {&shorts, 0, true},        {&shorts, 1000, true}, {&mixed, 0, true},
      {&mixed, 400000, true},    {&long_line, 0, true}, {&long_line, 1, true},
      {&shorts, 1700000, false},
  };
  for (const auto& c : cases) {
    const std::string& text = *c.text;
    SCOPED_TRACE(testing::Message() << text.size() << " " << c.before);
    std::vector<std::string_view> want;
    soronkent(text, [&](std::string_view sor, const char*) {
      want.push_back(sor);
      return true;
    });
    ElengedoKornyezet kor(text);
    felosztas::felezo f(text.data(), text.data() + text.size());
    felosztas::darab_forras first(&f, &kor);
    std::vector<std::string_view> got, second_got;
    std::uint64_t szam = 0;
    std::string_view sor;
    auto read = [&](felosztas::darab_forras& d, std::size_t n,
                    std::vector<std::string_view>* v) {
      for (std::size_t i = 0; i < n && d.kovetkezo(&szam, &sor); ++i) {
        EXPECT_EQ(szam, v->size());
        v->push_back(sor);
      }
    };
    read(first, c.before, &got);
    const char *tol = nullptr, *ig = nullptr;
    ASSERT_EQ(f.masodik(&tol, &ig), c.cut);
    EXPECT_FALSE(f.masodik(&tol, &ig));
    if (c.cut) {
      felosztas::darab_forras second(tol, ig, &kor);
      read(second, SIZE_MAX, &second_got);
    }
    read(first, SIZE_MAX, &got);
    if (c.cut) {
      EXPECT_GT(second_got.size(), 0u);
    }
    got.insert(got.end(), second_got.begin(), second_got.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(kor.CoversTheTextOnce());
  }
}

TEST(RowSourceTest, StoresReadInTurnCountFromTheirOffsets) {
  memoria_tar a, b, ures;
  {
    rekord_iro w(&a, 64);
    w.ir(0, "a");
    w.ir(2, "b");
    w.urit();
    rekord_iro v(&b, 64);
    v.ir(0, "c");
    v.ir(1, "d");
    v.urit();
  }
  sor_forras f({{&ures, 0}, {&a, 5}, {&ures, 8}, {&b, 8}}, 64);
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::pair<std::uint64_t, std::string>> got;
    std::uint64_t szam = 0;
    std::string_view sor;
    while (f.kovetkezo(&szam, &sor)) got.emplace_back(szam, sor);
    EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::string>>{
                       {5, "a"}, {7, "b"}, {8, "c"}, {9, "d"}}))
        << pass;
    f.elejere();
  }
}

TEST(PartsTest, RowsComeBackInOrderAStretchAtATime) {
  // Five parts' result rows, each part in one or two stores whose places
  // are noted every `lepes` left rows: left rows with several rows, with
  // none, or in no part, and parts with none for many stretches. On two
  // and three threads, in stretches of a few left rows each, every row
  // comes back once, in order, as on one thread.
  constexpr std::uint64_t kLeft = 5000, kLepes = 7;
  std::mt19937 rng(5);
  felosztas::eredmeny_tarak eredmeny(5);
  memoria_tar parts;
  std::vector<std::string> want(kLeft);
  {
    std::vector<std::vector<std::unique_ptr<rekord_iro>>> w(eredmeny.size());
    for (std::size_t r = 0; r < eredmeny.size(); ++r) {
      for (std::size_t c = 0; c < (r % 2 == 0 ? 1u : 2u); ++c) {
        eredmeny[r].push_back({std::make_unique<memoria_tar>(), {}, kLepes});
        w[r].push_back(
            std::make_unique<rekord_iro>(eredmeny[r][c].tar.get(), 96));
        w[r][c]->jeleket_ir(&eredmeny[r][c].jelek, kLepes);
      }
    }
    felosztas::szam_tar sorok(&parts);
    for (std::uint64_t i = 0; i < kLeft; ++i) {
      // Part 4 has rows only now and then; some rows are in none.
      std::size_t r = rng() % 4;
      if (i % 500 < 20) r = 4;
      if (rng() % 10 == 0) r = felosztas::szam_tar::nincs;
      sorok.ir(static_cast<std::uint16_t>(r));
      if (r == felosztas::szam_tar::nincs) continue;
      for (std::size_t c = 0; c < eredmeny[r].size(); ++c) {
        for (std::uint32_t n = rng() % 3; n > 0; --n) {
          const std::string row = std::to_string(i) + "," + std::to_string(c) +
                                  "," + std::to_string(n);
          const std::string_view v[] = {row};
          w[r][c]->ir(i, v, 1);
          want[i] += row + "\n";
        }
      }
    }
    sorok.urit();
    for (std::size_t r = 0; r < w.size(); ++r) {
      for (std::size_t c = 0; c < w[r].size(); ++c) {
        w[r][c]->urit();
        eredmeny[r][c].bajt = w[r][c]->bajt();
      }
    }
  }
  std::string all;
  for (const std::string& x : want) all += x;
  for (unsigned munkasok : {1u, 2u, 3u}) {
    futas k(kBoKeret, munkasok);
    k.adag = 64;
    std::string got;
    felosztas::sorrendbe(eredmeny, &parts, kLeft, k, false, [&](const adag& a) {
      got.append(a.szoveg.data(), a.szoveg.size());
    });
    EXPECT_EQ(got, all) << munkasok;
  }
}

// Everything in the store t, read in odd sizes so that reads straddle the
// edges of its blocks.
std::string ReadAll(atmeneti* t) {
  std::string got;
  char buf[4099];
  for (std::size_t n; (n = t->olvas(got.size(), buf, sizeof buf)) > 0;) {
    got.append(buf, n);
  }
  return got;
}

TEST(StoreBudgetTest, MovesAStoreToAFileWholeWhenTheBudgetIsSpent) {
  // Two stores in a budget of two 1 MiB blocks: the first takes both, the
  // second moves to a file at its first byte; then the first overruns and
  // moves, its 2.5 MiB intact, and gives its blocks back to a third.
  int files = 0;
  tar_keret keret(std::size_t{2} << 20, [&files]() {
    ++files;
    return std::make_unique<memoria_tar>();
  });
  std::string data;
  for (int i = 0; data.size() < (std::size_t{5} << 19); ++i) {
    data += std::to_string(i) + ",";
  }
  std::unique_ptr<atmeneti> a = keret.uj(), b = keret.uj();
  a->ir(data.data(), std::size_t{2} << 20);
  EXPECT_EQ(keret.hasznalt(), std::size_t{2} << 20);
  EXPECT_EQ(ReadAll(a.get()), data.substr(0, std::size_t{2} << 20));
  b->ir("x", 1);
  EXPECT_EQ(files, 1);
  EXPECT_EQ(ReadAll(b.get()), "x");
  a->ir(data.data() + (std::size_t{2} << 20), data.size() - (std::size_t{2} << 20));
  EXPECT_EQ(files, 2);
  EXPECT_EQ(keret.hasznalt(), 0u);
  EXPECT_EQ(ReadAll(a.get()), data);
  std::unique_ptr<atmeneti> c = keret.uj();
  c->ir("yz", 2);
  EXPECT_EQ(files, 2);
  EXPECT_EQ(keret.hasznalt(), std::size_t{1} << 20);
  c.reset();
  EXPECT_EQ(keret.hasznalt(), 0u);
}

TEST(BlockFileTest, StoresShareTheFileAndWriteOverWhatWasGivenBack) {
  // Two stores written in turn, in pieces that cross the blocks' edges;
  // the first given back, a third takes its blocks and the file does not
  // grow; each reads back what it was given.
  blokk_fajl f(TempRoot() + "/");
  auto text = [](char c, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; s.size() < n; ++i) s += c + std::to_string(i);
    return s.substr(0, n);
  };
  const std::size_t kBlokk = blokk_fajl::kBlokk;
  const std::string a_text = text('a', 5 * kBlokk / 2),
                    b_text = text('b', kBlokk + 7),
                    c_text = text('c', 3 * kBlokk);
  std::unique_ptr<atmeneti> a = f.uj(), b = f.uj();
  for (std::size_t i = 0, step = 300007; i < a_text.size(); i += step) {
    a->ir(a_text.data() + i, std::min(step, a_text.size() - i));
    const std::size_t j = std::min(b_text.size(), i / 2);
    b->ir(b_text.data() + j, std::min(b_text.size(), (i + step) / 2) - j);
  }
  EXPECT_EQ(ReadAll(a.get()), a_text);
  EXPECT_EQ(ReadAll(b.get()), b_text);
  EXPECT_EQ(f.merete(), 5 * kBlokk);
  a.reset();
  std::unique_ptr<atmeneti> c = f.uj();
  c->ir(c_text.data(), c_text.size());
  EXPECT_EQ(f.merete(), 5 * kBlokk);
  EXPECT_EQ(ReadAll(c.get()), c_text);
  EXPECT_EQ(ReadAll(b.get()), b_text);
  c->ir("d", 1);
  EXPECT_EQ(f.merete(), 6 * kBlokk);
  EXPECT_EQ(ReadAll(c.get()), c_text + "d");
}

TEST(FoldTest, ALeftOperandPartedInTwoHalvesKeepsItsOrder) {
  // pk-fk, the left operand's text a few MiB, parted on two threads once
  // one comes free (on three, at once): its halves' rows come back in
  // order.
  std::string r, s;
  for (int i = 0; i < 400000; ++i) {
    r += std::to_string(i * 7 % 50000) + "," + std::to_string(i) + "\n";
  }
  for (int i = 0; i < 50000; ++i) {
    s += std::to_string(i) + ",s" + std::to_string(i) + "\n";
  }
  const std::string text =
      "c\nR(k int, v int)\n" + r + "\nS(k int, w char)\n" + s;
  const kiiras want = hajtogat(text, futas(kBoKeret));
  for (unsigned munkasok : {2u, 3u}) {
    EXPECT_EQ(hajtogat(text, futas(std::size_t{1} << 20, munkasok)), want)
        << munkasok;
  }
}

TEST(FoldTest, SomeStoresInMemorySomeInFiles) {
  // A fold of five partitioned joins with results between them: in a store
  // budget of 2 MiB some stores stay in memory and some move to files, and
  // the output is what the fold writes with every join in memory.
  // Each relation's keys are 0..3999 in another order: each join keeps
  // 4000 rows.
  std::string text = "c\n";
  for (int r : {3, 7, 9, 11, 13, 17}) {
    text += "\nR" + std::to_string(r) + "(k int, v" + std::to_string(r) +
            " int)\n";
    for (int i = 0; i < 4000; ++i) {
      text += std::to_string(i * r % 4000) + "," + std::to_string(i) + "\n";
    }
  }
  std::atomic<int> files{0};
  tar_keret keret(std::size_t{2} << 20, [&files]() {
    ++files;
    return std::make_unique<memoria_tar>();
  });
  std::atomic<int> stores{0};
  futas f;
  f.keret = 100000;
  f.munkasok = 2;
  f.uj_tar = [&]() { return keret.uj(); };
  f.tarak = &stores;
  f.figyel = false;
  EXPECT_EQ(hajtogat(text, f).ki, hajtogat(text, futas(kBoKeret)).ki);
  EXPECT_GT(files, 0);
  EXPECT_LT(files, stores);
  EXPECT_EQ(keret.hasznalt(), 0u);
}

TEST(FoldTest, AFullStoreStopsTheRun) {
  std::string rows;
  for (int i = 0; i < 500; ++i) rows += std::to_string(i) + "\n";
  const std::string text = "c\nR(a int)\n" + rows + "\nS(a int)\n" + rows;
  futas f;
  f.keret = 1000;
  f.uj_tar = []() { return std::make_unique<memoria_tar>(100); };
  f.figyel = false;
  try {
    hajtogat(text, f);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOSPC);
  }
}

TEST(FoldTest, SketchesTheInputAndReportsItsFirstError) {
  const std::string text =
      "\ncmd\n\nR(a int)\r\n1\r\n2\n\nS(b int)\n\nT(c int)\n3";
  bemenet_vazlat be;
  hiba h;
  ASSERT_TRUE(bemenet_vazol(text, &be, &h));
  EXPECT_EQ(be.cmd, "cmd");
  ASSERT_EQ(be.v.size(), 3u);
  auto rows = [&](std::size_t r) {
    return text.substr(be.v[r].kezd, be.v[r].hossz());
  };
  EXPECT_EQ(rows(0), "1\r\n2\n");
  EXPECT_EQ(be.v[0].sorok, 2u);
  EXPECT_EQ(be.v[1].sorok, 0u);
  EXPECT_EQ(rows(2), "3");

  ASSERT_FALSE(bemenet_vazol("c\nR(a int)\n1\n1,2\n", &be, &h));
  EXPECT_EQ(h.sor, 4);
  EXPECT_EQ(h.uzenet, "2 ertek van 1 mezo helyett");
}

TEST(FoldTest, WideLeftRowsAreJoinedAFewAtATime) {
  // Left rows of 5000 values are split a few at a time, not sixteen: a
  // pipeline of two joins and one join alone, on one thread and on three,
  // write the model's output.
  std::string text = "c\nR(";
  for (int f = 0; f < 5000; ++f) {
    text += (f > 0 ? ", f" : "f") + std::to_string(f) + " int";
  }
  text += ")\n";
  for (int r = 0; r < 40; ++r) {
    for (int f = 0; f < 5000; ++f) {
      text += (f > 0 ? "," : "") + std::to_string((r + f) % 7);
    }
    text += "\n";
  }
  text += "\nS(f0 int, z int)\n0,1\n3,2\n3,3\n6,4\n";
  text += "\nT(z int, f1 int, w int)\n1,1,0\n3,4,1\n3,5,2\n4,0,3\n";
  const std::string want = modell::Output(text);
  for (unsigned munkasok : {1u, 3u}) {
    EXPECT_EQ(hajtogat(text, futas(kBoKeret, munkasok)).ki, want);
    futas each_join_alone(kBoKeret, munkasok);
    each_join_alone.lanc = 1;
    EXPECT_EQ(hajtogat(text, each_join_alone).ki, want);
  }
}

TEST(FoldTest, LinesLongerThanTheReadersBuffersAreReadWhole) {
  // Read a stretch at a time, a row longer than the buffers that rows are
  // read and copied through (1 and 8 MiB) is read whole: in a left
  // operand, in a right one, and in one that is partitioned. The rows
  // around it fill those buffers many times over.
  const std::string big(9 << 20, 'x');
  std::string many, keys;
  for (int i = 2; i < 300000; ++i) {
    many += std::to_string(i) + ",y\n";
    keys += std::to_string(i) + "\n";
  }
  const std::string text = "c\nR(a int, b char)\n" + many + "1," + big +
                           "\n\nS(a int)\n1\n" + keys +
                           "\nT(a int, b char)\n" + many + "1," + big + "\n";
  const kiiras want = hajtogat(text, futas(kBoKeret));
  // Compared line by line where the length fits: a search for the long
  // row would compare it at every "1," under a sanitizer's full checks.
  const std::string row = "1," + big;
  std::size_t rows = 0;
  for (std::size_t p = 0, e; (e = want.ki.find('\n', p)) != std::string::npos;
       p = e + 1) {
    if (e - p == row.size() && want.ki.compare(p, e - p, row) == 0) ++rows;
  }
  ASSERT_EQ(rows, 3u);  // in R, in T and in "result"
  // In 8 MiB, T (11 MiB) is partitioned: in parts, not in chunks of a row
  // or two, which would read the left rows once a chunk.
  for (std::size_t keret : {std::size_t{8} << 20, kBoKeret}) {
    futas f(keret, 2);
    f.ablak = 100;
    EXPECT_TRUE(hajtogat(text, f) == want) << keret;
  }
}

TEST(FoldTest, APieceOfManyHeadersIsSketchedInTurn) {
  // Each piece holds more headers and fields than a piece read on a thread
  // of its own may copy: it is read again in turn, with the same sketch and
  // warnings, slips in any piece included. On two to six threads, so that
  // some piece begins with a row, and would be taken as read.
  std::string text = "c\n";
  for (int r = 0; r < 100000; ++r) {
    text += "\nR" + std::to_string(r) + "(a int)\n";
    text += r % 30000 == 100 ? "X(a int)\n" : std::to_string(r) + "\n";
  }
  auto sketch = [&text](unsigned threads, bemenet_vazlat* be,
                        std::vector<std::pair<int, std::string>>* warned) {
    hiba h;
    return bemenet_vazol(
        text, be, &h, nullptr,
        [warned](int n, const std::string& u) { warned->emplace_back(n, u); },
        threads, 1);
  };
  bemenet_vazlat want;
  std::vector<std::pair<int, std::string>> want_warned;
  ASSERT_TRUE(sketch(1, &want, &want_warned));
  ASSERT_EQ(want_warned.size(), 4u);
  for (unsigned threads = 2; threads <= 6; ++threads) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    bemenet_vazlat be;
    std::vector<std::pair<int, std::string>> warned;
    ASSERT_TRUE(sketch(threads, &be, &warned));
    EXPECT_EQ(warned, want_warned);
    ASSERT_EQ(be.v.size(), want.v.size());
    for (std::size_t r = 0; r < be.v.size(); ++r) {
      const vazlat_relacio &a = be.v[r], &b = want.v[r];
      ASSERT_EQ(std::make_tuple(a.nev, a.fejlec_sor, a.kezd, a.veg, a.sorok),
                std::make_tuple(b.nev, b.fejlec_sor, b.kezd, b.veg, b.sorok))
          << r;
    }
  }
}

TEST(FoldTest, PiecesLetGoOfTheirTextOnceAsTheyReadIt) {
  // Two relations of one field, about 10 MB each, sketched on two
  // threads in two pieces. The second piece begins among R1's rows and is taken as
  // read, or just after the empty line before R2 and is read again in
  // turn. No byte is let go of twice; the second piece lets go of its
  // text from its own thread as it reads; taken as read, all of it is let
  // go of.
  const std::string kezdet = "c\n\nR1(a int)\n";
  const std::size_t n1 = 5000000;
  for (const bool elfogadott : {true, false}) {
    SCOPED_TRACE(elfogadott ? "taken as read" : "read again");
    // Read again: R2 is one row longer than R1, so that the second piece
    // begins at R2's header; taken: R2 is shorter.
    const std::size_t n2 = elfogadott ? n1 - 100000 : n1 + 1;
    std::string text = kezdet;
    for (std::size_t i = 0; i < n1; ++i) text += "1\n";
    text += "\nR2(a int)\n";
    for (std::size_t i = 0; i < n2; ++i) text += "2\n";
    const std::size_t r2 = kezdet.size() + 2 * n1 + 1;  // R2's header
    std::mutex m;
    std::vector<std::pair<std::size_t, std::size_t>> elengedve;
    bool szalrol = false;  // a stretch came from a thread of the sketch's
    const std::thread::id en = std::this_thread::get_id();
    bemenet_vazlat be;
    hiba h;
    ASSERT_TRUE(bemenet_vazol(
        text, &be, &h,
        [&](const char* p, std::size_t n) {
          std::lock_guard<std::mutex> l(m);
          const std::size_t tol = static_cast<std::size_t>(p - text.data());
          elengedve.emplace_back(tol, tol + n);
          szalrol = szalrol || std::this_thread::get_id() != en;
        },
        nullptr, 2, text.size() / 2));
    ASSERT_EQ(be.v.size(), 2u);
    EXPECT_EQ(be.v[1].sorok, n2);
    EXPECT_TRUE(szalrol);
    // Where the second piece begins: among R1's rows, or at the empty
    // line or the header before R2's rows.
    const std::size_t masodik = text.find('\n', text.size() / 2) + 1;
    if (elfogadott) {
      ASSERT_LT(masodik, r2 - 1);
    } else {
      ASSERT_GE(masodik, r2 - 1);
      ASSERT_LE(masodik, r2);
    }
    std::sort(elengedve.begin(), elengedve.end());
    for (std::size_t i = 0; i < elengedve.size(); ++i) {
      EXPECT_LT(elengedve[i].first, elengedve[i].second) << i;
      EXPECT_LE(elengedve[i].second, text.size()) << i;
      if (i > 0) {
        EXPECT_LE(elengedve[i - 1].second, elengedve[i].first) << i;
      }
    }
    if (elfogadott) {
      std::size_t kesz = masodik;  // let go of up to here, with no gap
      for (const auto& e : elengedve) {
        if (e.second <= masodik) continue;
        EXPECT_EQ(e.first, kesz);
        kesz = e.second;
      }
      EXPECT_EQ(kesz, text.size());
    }
  }
}

TEST(FoldTest, RowsAreSketchedAsTheirLinesSay) {
  // Rows are read sixteen or eight bytes at a time: lines of every length
  // across those edges, CR LF, a carriage return or a blank inside a
  // value, a line of one carriage return (empty), a last line without a
  // line feed, and now and then a row with a value too many or too few.
  // Each input is checked against a plain reading of its lines, which also
  // tells the relations whose every row is closed by a bare line feed.
  std::mt19937 rng(21);
  auto pick = [&rng](int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
  };
  static const char* const kValues[] = {"",    "1",          "22",
                                        "a\rb", "abcdefghij", "x y",
                                        "z\t"};
  for (int iter = 0; iter < 3000; ++iter) {
    std::string text = "c\n";
    std::vector<std::uint64_t> rows;  // per relation, as read plainly
    std::vector<char> lf;             // its rows end in a bare line feed
    bool row_last = false;            // the last line is a row
    int bad_line = 0, line = 1;
    std::string bad;
    for (int r = 0, n = 1 + pick(3); r < n; ++r) {
      const int fields = 1 + pick(3);
      text += pick(5) == 0 ? "\r\n" : "\n";
      text += "R(";
      for (int f = 0; f < fields; ++f) {
        text += (f > 0 ? ", f" : "f") + std::to_string(f) + " int";
      }
      text += ")\n";
      line += 2;
      rows.push_back(0);
      lf.push_back(1);
      row_last = false;
      for (int i = pick(12); i > 0; --i) {
        int values = fields;
        if (pick(30) == 0) values += pick(2) == 0 ? 1 : -1;
        if (values <= 0) continue;
        std::string row;
        for (int v = 0; v < values; ++v) {
          row += std::string(v > 0 ? "," : "") + kValues[pick(7)];
        }
        // Rows that warn: one like a header, one of blanks.
        if (fields == 1 && values == 1 && pick(8) == 0) {
          row = pick(2) == 0 ? "X(a int)" : " \t";
        }
        const bool crlf = pick(4) == 0;
        text += (row.empty() ? "1" : row) + (crlf ? "\r\n" : "\n");
        lf.back() = lf.back() && !crlf;
        row_last = true;
        ++line;
        if (values != fields && bad_line == 0) {
          bad_line = line;
          bad = std::to_string(values) + " ertek van " +
                std::to_string(fields) + " mezo helyett";
        }
        if (bad_line == 0) ++rows.back();
      }
    }
    if (pick(2) == 0) text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (row_last && text.back() != '\n') lf.back() = 0;
    // Read a stretch of a few lines at a time, as a file too large to
    // map, it is sketched the same.
    bemenet_vazlat darabokban;
    hiba dh;
    const bool dok = reszenkent_vazol(text, 1 + pick(30), &darabokban, &dh);
    bemenet_vazlat be;
    hiba h;
    std::vector<std::pair<int, std::string>> warned, warned_on_threads;
    auto warnings_to = [](std::vector<std::pair<int, std::string>>* w) {
      return [w](int n, const std::string& u) { w->emplace_back(n, u); };
    };
    ASSERT_EQ(dok, bemenet_vazol(text, &be, &h, nullptr, warnings_to(&warned)))
        << text;
    // Read in pieces of a few bytes, each on a thread of its own but the
    // first, it is sketched the same, with the same warnings.
    bemenet_vazlat szalakon;
    hiba th;
    const unsigned threads = 2 + static_cast<unsigned>(pick(3));
    ASSERT_EQ(dok, bemenet_vazol(text, &szalakon, &th, nullptr,
                                 warnings_to(&warned_on_threads), threads,
                                 1 + static_cast<std::size_t>(pick(40))))
        << text;
    EXPECT_EQ(warned_on_threads, warned) << text;
    EXPECT_EQ(szalakon.cmd, be.cmd);
    // After an error, the pieces read on threads are not all in.
    for (const bemenet_vazlat* other : {&darabokban, &szalakon}) {
      if (other == &szalakon && !dok) continue;
      ASSERT_EQ(other->v.size(), be.v.size()) << text;
      for (std::size_t r = 0; r < be.v.size(); ++r) {
        const vazlat_relacio &a = other->v[r], &b = be.v[r];
        EXPECT_EQ(std::make_tuple(a.nev, a.fejlec_sor, a.kezd, a.veg, a.sorok,
                                  a.szokozos, a.lf_vegu, a.legrovidebb,
                                  a.mezok.size()),
                  std::make_tuple(b.nev, b.fejlec_sor, b.kezd, b.veg, b.sorok,
                                  b.szokozos, b.lf_vegu, b.legrovidebb,
                                  b.mezok.size()))
            << r << "\n"
            << text;
      }
    }
    if (!dok) {
      for (const hiba* other : {&dh, &th}) {
        EXPECT_EQ(std::make_tuple(other->sor, other->uzenet, other->szoveg,
                                  other->oszlop),
                  std::make_tuple(h.sor, h.uzenet, h.szoveg, h.oszlop))
            << text;
      }
    }
    if (bad_line != 0) {
      ASSERT_FALSE(bemenet_vazol(text, &be, &h)) << text;
      EXPECT_EQ(h.sor, bad_line) << text;
      EXPECT_EQ(h.uzenet, bad) << text;
      continue;
    }
    ASSERT_TRUE(bemenet_vazol(text, &be, &h)) << h.uzenet << "\n" << text;
    ASSERT_EQ(be.v.size(), rows.size()) << text;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      EXPECT_EQ(be.v[r].sorok, rows[r]) << r << "\n" << text;
      EXPECT_EQ(be.v[r].lf_vegu, rows[r] > 0 && lf[r]) << r << "\n" << text;
      // Its shortest row line, with its line break.
      std::uint64_t shortest = UINT64_MAX;
      const std::string_view t(text.data() + be.v[r].kezd, be.v[r].hossz());
      for (std::size_t p = 0; p < t.size();) {
        const std::size_t lf_at = t.find('\n', p);
        const std::size_t next = lf_at == t.npos ? t.size() : lf_at + 1;
        shortest = std::min<std::uint64_t>(shortest, next - p);
        p = next;
      }
      EXPECT_EQ(be.v[r].legrovidebb, shortest) << r << "\n" << text;
    }
  }
}

}  // namespace
