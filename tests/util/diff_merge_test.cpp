// Reading unified diffs back, applying them exactly and merging two changes of one text.
#include "util/diff_merge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/errors.hpp"
#include "util/udiff.hpp"

namespace quorvane::util {
namespace {

// Each pair is turned into a diff, parsed and applied both ways, so writer, parser and applier
// must agree on line ends and empty texts.
TEST(DiffMerge, ParsedHunksApplyBackExactlyAndInReverse) {
  struct Case {
    const char* name;
    std::string before, after;
  } cases[] = {
      {"one line", "a\nb\nc\n", "a\nB\nc\n"},
      {"insert at the top", "a\nb\n", "x\na\nb\n"},
      {"append", "a\n", "a\nb\n"},
      {"to empty", "a\nb\n", ""},
      {"from empty", "", "a\n"},
      {"no final line feed", "a\nb", "a\nB"},
      {"gains a final line feed", "a\nb", "a\nb\n"},
      {"CR LF lines", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n"},
      {"two hunks", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "one\n2\n3\n4\n5\n6\n7\n8\n9\nten\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto files = parse_unified("intro text\n" + unified_diff(c.before, c.after, "a/f", "b/f", 1));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].old_name, "a/f");
    EXPECT_EQ(apply_exact(c.before, files[0].hunks), c.after);
    EXPECT_EQ(apply_exact(c.after, files[0].hunks, true), c.before);
  }
  // Lines not where the header says: no fit.
  const auto moved = parse_unified(unified_diff("a\nb\n", "a\nB\n", "a/f", "b/f", 1));
  // The old lines are all there, but one line lower than the header says, and they are not
  // searched for.
  EXPECT_EQ(apply_exact("x\na\nb\n", moved[0].hunks), std::nullopt);
  EXPECT_EQ(apply_exact("a\nc\n", moved[0].hunks), std::nullopt);
  // The header promises two lines on each side and only one follows.
  EXPECT_THROW(parse_unified("--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n"), ValueError);
}

TEST(DiffMerge, MergesTwoChangesOfOneBase) {
  const std::string base = "#include <map>\n#include <vector>\n\nint f();\n\nint g();\n\nint h();\n";
  // Changes the first match in a copy of base. The text must occur there, since replace throws
  // when given npos as position.
  auto with = [&](std::string from, std::string to) {
    std::string t = base;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // This adds 25 characters ahead of the functions, so the cases below add 25 to positions found
  // in base. The replacements there are 8 characters for 8 and shift nothing further.
  const std::string inc = with("#include <vector>\n", "#include <unordered_map>\n#include <vector>\n");
  struct Case {
    const char* name;
    std::string ours, theirs;
    // Empty when the two changes cannot be reconciled.
    std::optional<std::string> merged;
  } cases[] = {
      {"apart", with("int f();", "int F();"), with("int h();", "int H();"),
       with("int f();", "int F();").replace(base.find("int h();"), 8, "int H();")},
      {"the same change twice", inc, inc, inc},
      {"one side unchanged", base, inc, inc},
      {"the same include beside different changes",
       with("#include <vector>\n", "#include <unordered_map>\n#include <vector>\n")
           .replace(base.find("int f();") + 25, 8, "int F();"),
       with("#include <vector>\n", "#include <unordered_map>\n#include <vector>\n")
           .replace(base.find("int h();") + 25, 8, "int H();"),
       with("#include <vector>\n", "#include <unordered_map>\n#include <vector>\n")
           .replace(base.find("int f();") + 25, 8, "int F();")
           .replace(base.find("int h();") + 25, 8, "int H();")},
      {"two includes at one place, ours first", inc,
       with("#include <vector>\n", "#include <list>\n#include <vector>\n"),
       with("#include <vector>\n", "#include <unordered_map>\n#include <list>\n#include <vector>\n")},
      {"one line changed two ways", with("int f();", "int F();"), with("int f();", "long f();"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Insertions at the same place are both kept, ours before theirs, and one made by both sides
    // appears once. Different edits of the same line give no result rather than a guess.
    EXPECT_EQ(merge3(base, c.ours, c.theirs), c.merged);
  }
}

}  // namespace
}  // namespace quorvane::util
