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
