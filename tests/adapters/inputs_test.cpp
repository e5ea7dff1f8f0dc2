#include "adapters/domain/performance/inputs.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/bench_runner.hpp"
#include "runtime/harness_protocol.hpp"

namespace perf = quorvane::adapters::performance;
using quorvane::engine::Config;

namespace {

Config config(long long seed, long long fuzz) {
  Config c;
  c.seed = seed;
  c.fuzz_inputs = fuzz;
  return c;
}

const std::vector<long long> EDGE_LIST(perf::EDGES.begin(), perf::EDGES.end());

}  // namespace

TEST(HeldOutInputs, NoRandomSizes) {
  for (long long fuzz : {0LL, -5LL}) {
    perf::HeldOutInputs in(config(7, fuzz));
    EXPECT_EQ(in.values(), EDGE_LIST);
    EXPECT_EQ(in.as_stdin(), "0\n1\n2\n3\n5\n8\n16\n64\n1000\n65536\n");
    EXPECT_EQ(in.as_stdin().size(), 29u);
  }
}

TEST(HeldOutInputs, DefaultsGiveEdgesThenTwoBands) {
  perf::HeldOutInputs in{Config{}};
  auto v = in.values();
  ASSERT_EQ(v.size(), 1010u);
  EXPECT_TRUE(std::equal(EDGE_LIST.begin(), EDGE_LIST.end(), v.begin()));
  std::size_t small = 0;
  for (std::size_t i = 10; i < v.size(); ++i) {
    ASSERT_GE(v[i], 0);
    ASSERT_LE(v[i], 8192);
    if (v[i] <= 300) ++small;
  }
  EXPECT_GT(small, 780u);
  EXPECT_LT(small, 920u);
  EXPECT_EQ(std::count(v.begin(), v.end(), 65536), 1);
  std::string text = in.as_stdin();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1010);
  EXPECT_EQ(text.back(), '\n');
}

TEST(HeldOutInputs, SeededAndRepeatable) {
  perf::HeldOutInputs a(config(42, 50)), b(config(42, 50)), c(config(43, 50)), neg(config(-1, 50));
  EXPECT_EQ(a.values(), b.values());
  EXPECT_EQ(a.values(), a.values());
  EXPECT_NE(a.values(), c.values());
  EXPECT_NE(a.values(), neg.values());
  auto vc = c.values();
  EXPECT_TRUE(std::equal(EDGE_LIST.begin(), EDGE_LIST.end(), vc.begin()));
  EXPECT_EQ(perf::HeldOutInputs(config(0, 20)).values(), perf::HeldOutInputs(config(0, 20)).values());
}

TEST(HeldOutInputs, LargeSizesEndWithTheBenchSize) {
  const long long top = quorvane::runtime::DEFAULT_BENCH_N;
  perf::HeldOutInputs a(config(3, 10)), b(config(3, 10)), c(config(4, 10));
  auto la = a.large_values();
  ASSERT_EQ(la.size(), 5u);
  EXPECT_EQ(la.back(), top);
  for (long long v : la) {
    EXPECT_GE(v, 65537);
    EXPECT_LE(v, top);
  }
  EXPECT_EQ(la, b.large_values());
  EXPECT_NE(la, c.large_values());
  // Held apart from the ordinary sizes, which stay at or below the largest edge.
  for (long long v : a.values()) EXPECT_LE(v, 65536);
}

TEST(HeldOutInputs, FoundThroughThePort) {
  perf::HeldOutInputs in(config(0, 0));
  const quorvane::engine::HeldOutInputs* base = &in;
  EXPECT_NE(dynamic_cast<const perf::HeldOutInputs*>(base), nullptr);
}

TEST(HeldOutInputs, FamilyInputsAreSeededAndCarryASeedAboveTheSize) {
  constexpr int bits = quorvane::runtime::harness_protocol::HELD_SIZE_BITS;
  perf::HeldOutInputs a(config(5, 1000)), b(config(5, 1000)), c(config(6, 1000));
  const auto fa = a.family_values();
  EXPECT_EQ(fa, b.family_values());
  EXPECT_NE(fa, c.family_values());
  // At most doubles the count of the documented inputs.
  ASSERT_EQ(fa.size(), 510u + perf::SMALL_INPUTS + perf::EXTREME_INPUTS);
  EXPECT_LE(fa.size(), a.values().size() + a.large_values().size());
  constexpr long long extreme = 1LL << quorvane::runtime::harness_protocol::HELD_EXTREME_BIT;
  std::size_t empty_or_one = 0;
  for (std::size_t i = 0; i < fa.size(); ++i) {
    // The extreme ones come last, small, with the flag bit above the seed; the seed stays below it.
    const bool last = i + perf::EXTREME_INPUTS >= fa.size();
    EXPECT_EQ((fa[i] & extreme) != 0, last) << i;
    const long long v = fa[i] & ~extreme;
    const long long seed = v >> bits, size = v & ((1LL << bits) - 1);
    ASSERT_GE(seed, 1);
    ASSERT_LE(seed, perf::FAMILY_SEED_MAX);
    ASSERT_LE(size, last ? 16 : 4096);
    // Each extreme one is numbered in its seed's low bits, to take an edge kind of its own.
    if (last) {
      constexpr int slot = quorvane::runtime::harness_protocol::HELD_SLOT_BITS;
      EXPECT_EQ(seed & ((1LL << slot) - 1), static_cast<long long>(i + perf::EXTREME_INPUTS - fa.size()))
          << i;
    }
    if (size <= 1) ++empty_or_one;
  }
  EXPECT_GT(empty_or_one, 20u);
  // A count of zero random sizes still gets a few family inputs; one seed gives one set of every list.
  EXPECT_EQ(perf::HeldOutInputs(config(5, 0)).family_values().size(),
            10u + perf::SMALL_INPUTS + perf::EXTREME_INPUTS);
  EXPECT_EQ(a.values(), b.values());
  EXPECT_EQ(a.large_values(), b.large_values());
}

// The literals of both sources, and their neighbours, become bounded literal lines: "<line> <value>".
TEST(HeldOutInputs, LiteralLinesCarryEveryIntegerAndCharacterLiteral) {
  namespace hp = quorvane::runtime::harness_protocol;
  const perf::HeldOutInputs in(config(5, 10));
  auto values = [&](const std::string& a, const std::string& b) {
    std::vector<std::string> out;
    for (const auto& line : in.literal_lines(a, b)) {
      const auto blank = line.find(' ');
      const unsigned long long n = std::stoull(line.substr(0, blank));
      EXPECT_NE(n & (1ULL << hp::HELD_LITERAL_BIT), 0u) << line;
      EXPECT_NE(n & (1ULL << hp::HELD_EXTREME_BIT), 0u) << line;
      EXPECT_LE(n & ((1ULL << hp::HELD_SIZE_BITS) - 1), 8u) << line;
      out.push_back(line.substr(blank + 1));
    }
    return out;
  };
  struct Case {
    std::string original, rewrite;
    std::vector<std::string> want;  // present, in this order
  } cases[] = {
      {"int f(int x) { return x; }",
       "int f(int x) { return x == 1073741824 ? 0 : x; }",
       {"1073741824", "1073741823", "1073741825", "18446744072635809792"}},
      {"int f(char c) { return c == 'a'; }", "", {"97", "96", "98"}},
      {"long f() { return 0x10 + 0b11 + 010 + 1'000ul; }", "", {"16", "3", "8", "1000"}},
      {"int f(char c) { return c == '\\n' || c == '\\0' || c == '\\x41'; }", "", {"10", "0", "65"}},
      // Floating literals and the text of strings and comments are no integers.
      {"double f() { return 1.5 + 1e3; } // 77\nconst char* s = \"99\";", "", {}},
  };
  for (const auto& c : cases) {
    const auto got = values(c.original, c.rewrite);
    auto at = got.begin();
    for (const auto& w : c.want) {
      at = std::find(at, got.end(), w);
      EXPECT_NE(at, got.end()) << c.original << ": " << w;
    }
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << c.original << ": " << got.front();
    }
  }
  std::string many;
  for (int i = 0; i < 200; ++i) many += "int v" + std::to_string(i) + " = " + std::to_string(i * 100) + ";\n";
  EXPECT_EQ(in.literal_lines(many, "").size(), static_cast<std::size_t>(perf::LITERAL_INPUTS));
  EXPECT_EQ(in.literal_lines(many, ""), in.literal_lines(many, ""));
}

namespace {

// One limit line read back: its size, its seed and which flags it holds.
struct LimitLine {
  unsigned long long size = 0, seed = 0;
  bool limit = false, extreme = false;
};

LimitLine read_limit(const std::string& line) {
  namespace hp = quorvane::runtime::harness_protocol;
  const unsigned long long n = std::stoull(line);
  return {n & ((1ULL << hp::HELD_SIZE_BITS) - 1), (n >> hp::HELD_SIZE_BITS) & perf::FAMILY_SEED_MAX,
          (n >> hp::HELD_LIMIT_BIT & 1) != 0, (n >> hp::HELD_EXTREME_BIT & 1) != 0};
}

}  // namespace

// The limit lines: the probed size with each of the three fills (the seed modulo 3), then
// the literal sizes of both sources that the probed size leaves room for; every line bounded.
TEST(HeldOutInputs, LimitLinesReachTheProbedSizeWithEachFillAndTheLiteralSizes) {
  const perf::HeldOutInputs in(config(5, 10));
  struct Case {
    long long top;
    std::string original, rewrite;
    std::vector<unsigned long long> sizes;  // in order, each line's
  } cases[] = {
      {8000000, "", "", {8000000, 8000000, 8000000}},
      // Past the largest probe size: clamped to it.
      {perf::LIMIT_PROBE_TOP * 4, "", "", {16000000, 16000000, 16000000}},
      // A literal L and L + 1; a shift count's power of two and one past it; none at or below 300, none past
      // the probed size.
      {16000000,
       "long f(const std::vector<int>& v) { return std::min(v.size(), (std::size_t)2097152) + 299; }",
       "long f(const std::vector<int>& v) { return v.size() == (1u << 22) ? 0 : 99999999; }",
       {16000000, 16000000, 16000000, 2097152, 2097153, 4194304, 4194305}},
      // A size the ladder already holds is not repeated; one past the probed size is left out.
      {16000000, "int f() { return 16000000; }", "", {16000000, 16000000, 16000000}},
  };
  for (const auto& c : cases) {
    std::vector<unsigned long long> got;
    std::vector<int> fills;
    for (const auto& line : in.limit_lines(c.top, c.original, c.rewrite)) {
      const LimitLine l = read_limit(line);
      EXPECT_TRUE(l.limit && l.extreme) << line;
      EXPECT_GE(l.seed, 1u) << line;
      got.push_back(l.size);
      fills.push_back(static_cast<int>(l.seed % 3));
    }
    EXPECT_EQ(got, c.sizes) << c.original << c.rewrite;
    // Plain values, then the maximum, then the minimum, at the probed size; plain values at the literal
    // ones.
    constexpr int ladder[] = {2, 0, 1};
    for (std::size_t i = 0; i < fills.size(); ++i) EXPECT_EQ(fills[i], i < 3 ? ladder[i] : 2) << i;
  }
  std::string many;
  for (int i = 0; i < 40; ++i)
    many += "int v" + std::to_string(i) + " = " + std::to_string(1000 + i * 7) + ";\n";
  EXPECT_EQ(in.limit_lines(1 << 20, many, "").size(), 3u + perf::LITERAL_SIZES);
  EXPECT_EQ(in.limit_lines(1 << 20, many, ""), in.limit_lines(1 << 20, many, ""));
}

// The wide family inputs: seeded, a seed above the size bits, sizes past 4096 up to the largest edge size.
TEST(HeldOutInputs, WideFamilyInputsLieAbove4096) {
  constexpr int bits = quorvane::runtime::harness_protocol::HELD_SIZE_BITS;
  const perf::HeldOutInputs a(config(5, 10)), b(config(5, 10)), other(config(6, 10));
  const auto wide = a.wide_family_values();
  ASSERT_EQ(wide.size(), static_cast<std::size_t>(perf::WIDE_FAMILY_INPUTS));
  for (long long v : wide) {
    const long long size = v & ((1LL << bits) - 1), seed = v >> bits;
    EXPECT_GT(size, 4096);
    EXPECT_LE(size, perf::EDGES.back());
    EXPECT_GE(seed, 1);
    EXPECT_LE(seed, perf::FAMILY_SEED_MAX);
  }
  EXPECT_EQ(wide, b.wide_family_values());
  EXPECT_NE(wide, other.wide_family_values());
}

// A character literal gets a line of its own whose even seed builds texts of that character alone (a text
// made only of its delimiter); every other literal line has an odd seed.
TEST(HeldOutInputs, ACharacterLiteralAlsoBuildsATextOfItAlone) {
  namespace hp = quorvane::runtime::harness_protocol;
  const perf::HeldOutInputs in(config(5, 10));
  std::vector<std::pair<std::string, bool>> got;  // value, even seed
  for (const auto& line :
       in.literal_lines("int f(char c) { return c == ','; }", "long g() { return 70000; }")) {
    const unsigned long long n = std::stoull(line.substr(0, line.find(' ')));
    got.emplace_back(line.substr(line.find(' ') + 1), ((n >> hp::HELD_SIZE_BITS) & 1) == 0);
  }
  const std::vector<std::pair<std::string, bool>> want = {
      {"44", false},    {"43", false},    {"45", false},    {"18446744073709551572", false}, {"44", true},
      {"70000", false}, {"69999", false}, {"70001", false}, {"18446744073709481616", false}};
  EXPECT_EQ(got, want);
}
