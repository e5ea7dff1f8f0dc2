// The micro-profiler's driver text and the reading of its output.
#include "adapters/language/cpp/micro_profiler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "adapters/language/cpp/micro_profiler_internal.hpp"

namespace detail = quorvane::adapters::cpp::detail;
using quorvane::adapters::cpp::Timings;

namespace {

const char* const BLOCK_F =
    "  { auto t0 = std::chrono::steady_clock::now(); volatile long s = 0;\n"
    "     auto v = f(200000UL); s += (long)v.size();\n"
    "     auto t1 = std::chrono::steady_clock::now(); (void)s;\n"
    "     std::printf(\"f %.6f\\n\", std::chrono::duration<double, std::milli>(t1 - t0).count()); }\n";

TEST(ProfilerDriver, HoldsTheSourceAndOneBlockPerName) {
  const std::string head = "#include <cstdio>\n#include <chrono>\n";
  // The source's last line is ended when it lacks a line feed; otherwise an empty line separates it.
  EXPECT_EQ(detail::profile_driver("int x;", {"f"}, 200000),
            head + "int x;\nint main(){\n" + BLOCK_F + "  return 0;\n}\n");
  EXPECT_EQ(detail::profile_driver("int x;\n", {"f", "f"}, 200000),
            head + "int x;\n\nint main(){\n" + BLOCK_F + BLOCK_F + "  return 0;\n}\n");
  EXPECT_EQ(detail::profile_driver("", {}, 7), head + "\nint main(){\n  return 0;\n}\n");
  // A file's byte-order mark would land after the includes, where it is a stray character.
  EXPECT_EQ(detail::profile_driver("\xEF\xBB\xBFint x;", {"f"}, 200000),
            detail::profile_driver("int x;", {"f"}, 200000));
  const std::string d = detail::profile_driver("", {"ns::g"}, 0);
  EXPECT_NE(d.find("     auto v = ns::g(0UL); s += (long)v.size();\n"), std::string::npos);
  EXPECT_NE(d.find("std::printf(\"ns::g %.6f\\n\""), std::string::npos);
}

TEST(ProfilerOutput, TwoWordLinesWithARealBecomeTimings) {
  struct Case {
    const char* out;
    Timings want;
  } cases[] = {
      {"fast 0.012000\nslow 41.500000\n", {{"fast", 0.012}, {"slow", 41.5}}},
      {"f 1.0\nf 2.0\n", {{"f", 2.0}}},                   // the later measurement wins
      {"f 0.000000\ng -3\n", {{"f", 0.0}, {"g", -3.0}}},  // stored as read
      {"operator new 1.5\n", {}},                         // a name with a space prints three words
      {"debug 12\n", {{"debug", 12.0}}},                  // the user's own two-word lines count too
      {"f 1.0x\ng 0x1p3\nh nan(1)\nk\n\n  \n", {}},
      {"  f\t1e-3  \n", {{"f", 0.001}}},
      {"f inf\n", {{"f", INFINITY}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::parse_timings(c.out), c.want) << c.out;
}

}  // namespace
