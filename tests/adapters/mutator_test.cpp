// The C++ mutator: the variant's text and diff, CR LF files, and every refusal.
#include "adapters/language/cpp/mutator.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/fakes.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"

namespace q = quorvane::adapters::cpp;
namespace engine = quorvane::engine;
using quorvane::fakes::FakeTransform;
using quorvane::testutil::CwdScope;
using quorvane::testutil::TempDir;
using quorvane::testutil::write_file;

namespace {

// Rewrites into exactly the text it was given.
class Echo final : public engine::Transform {
 public:
  Echo() : Transform(std::string("echo")) {}
  // Returns a value, so the transform itself reports success; it is up to the mutator to notice
  // that the text is unchanged.
  std::optional<std::pair<std::string, std::string>> rewrite(const std::string& s) const override {
    return std::make_pair(s, std::string());
  }
};

// Both ends are included: lines(1, 3) gives "l1\nl2\nl3\n". A from above to gives an empty string.
std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "l" + std::to_string(i) + "\n";
  return s;
}

std::shared_ptr<engine::Target> target_for(std::string file) {
  auto t = std::make_shared<engine::Target>();
  t->file = std::move(file);
  return t;
}

TEST(CppMutator, OneChangeInTheMiddleIsOneHunkWithTwoLinesOfContext) {
  TempDir dir;
  CwdScope in(dir.path());
  std::filesystem::create_directories("src");
  write_file("src/a.cpp", lines(1, 10));
  std::string after = lines(1, 4) + "changed\n" + lines(6, 10);
  auto target = target_for((dir.path() / "src/a.cpp").string());  // absolute, inside the working directory
  q::CppMutator m(engine::Config{});
  engine::Variant v = m.apply(target, FakeTransform("t", after));
  // Compares shared pointers, so the variant must hold the very target passed in and not a copy.
  EXPECT_EQ(v.target, target);
  EXPECT_EQ(v.source_after, after);
  EXPECT_EQ(v.patch,
            "--- a/src/a.cpp\n+++ b/src/a.cpp\n@@ -3,5 +3,5 @@\n l3\n l4\n-l5\n+changed\n l6\n l7\n");
}

TEST(CppMutator, CrLfFileGivesAnLfTextAndACrLfDiff) {
  TempDir dir;
  CwdScope in(dir.path());
  write_file("a.cpp", "int a;\r\nint b;\r\nint c;\r\n");
  q::CppMutator m(engine::Config{});
  engine::Variant v = m.apply(target_for("a.cpp"), FakeTransform("t", "int a;\nint B;\nint c;\n"));
  EXPECT_EQ(v.source_after, "int a;\nint B;\nint c;\n");
  // Context, removed and added lines keep the file's CR before the LF, while the header and hunk
  // lines end in a plain LF.
  EXPECT_EQ(v.patch,
            "--- a/a.cpp\n+++ b/a.cpp\n@@ -1,3 +1,3 @@\n int a;\r\n-int b;\r\n+int B;\r\n int c;\r\n");
}

TEST(CppMutator, Refusals) {
  TempDir dir;
  CwdScope in(dir.path());
  write_file("a.cpp", "int a;\n");
  // The byte 0xff cannot occur in valid UTF-8.
  write_file("bad.cpp", std::string("int \xff;\n"));
  q::CppMutator m(engine::Config{});
  struct Case {
    const char* what;
    std::string file;
    std::shared_ptr<engine::Transform> transform;
    std::string message;  // empty: any
    std::string detail;   // the refusal's check; empty: not a refusal of the rewrite
  };
  const Case cases[] = {
      {"no rewrite", "a.cpp", std::make_shared<FakeTransform>("reserve_string"),
       "mutator: reserve_string could not rewrite a.cpp", "splice failed"},
      {"no name", "a.cpp", std::make_shared<FakeTransform>(std::nullopt),
       "mutator: ? could not rewrite a.cpp", "splice failed"},
      {"a rewrite equal to the text read", "a.cpp", std::make_shared<Echo>(),
       "mutator: echo could not rewrite a.cpp", "splice failed: the rewrite changes nothing"},
      {"not UTF-8", "bad.cpp", std::make_shared<FakeTransform>("t", "x"), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      m.apply(target_for(c.file), *c.transform);
      // Reached only when apply did not throw. It records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "no error";
    } catch (const quorvane::ValueError& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
      // Separates a refused rewrite from other value errors. For bad.cpp the cast must give null,
      // so its expected detail is empty.
      const auto* refused = dynamic_cast<const engine::MutationRefused*>(&e);
      EXPECT_EQ(refused ? refused->detail() : std::string(), c.detail);
    }
  }
  // Kept out of the table because a file that cannot be read raises another error type, which the
  // handler above does not catch.
  EXPECT_THROW(m.apply(target_for("missing.cpp"), FakeTransform("t", "x")), quorvane::OSError);
}

TEST(CppMutator, PathWithAControlCharacterKeepsItsVariantWithoutADiff) {
  // A line break in the path would write diff header lines of its own: the rewrite stands, the diff does not.
  TempDir dir;
  CwdScope in(dir.path());
  // The part after the line break looks like a "+++ b/" header. Its slash also makes everything
  // before it, line break included, a directory name.
  const std::string file = "a.cpp\n+++ b/evil";
  write_file(file, "int a;\n");
  engine::Variant v = q::CppMutator(engine::Config{}).apply(target_for(file), FakeTransform("t", "int b;\n"));
  EXPECT_EQ(v.source_after, "int b;\n");
  // An empty patch with a filled source_after means the variant exists but has no diff to apply.
  EXPECT_EQ(v.patch, "");
}

TEST(CppMutator, FileOutsideTheWorkingDirectoryIsNamedWithoutDotDot) {
  TempDir dir;
  TempDir elsewhere;
  CwdScope in(dir.path());
  const std::string file = (elsewhere.path() / "b.cpp").string();
  write_file(file, "x\n");
  engine::Variant v = q::CppMutator(engine::Config{}).apply(target_for(file), FakeTransform("t", "y\n"));
  // substr(1) drops the leading slash, so /tmp/d/b.cpp is expected as a/tmp/d/b.cpp. Only the
  // first header line is compared, as a prefix.
  EXPECT_EQ(v.patch.rfind("--- a/" + file.substr(1) + "\n", 0), 0u) << v.patch;
}

// Adds an include above everything, as a transform does in a file without one.
class IncludeOnTop final : public engine::Transform {
 public:
  IncludeOnTop() : Transform(std::string("include_on_top")) {}
  std::optional<std::pair<std::string, std::string>> rewrite(const std::string& s) const override {
    // Makes the test below depend on the mutator: if the mark were still in the text handed over,
    // this would decline and apply would throw.
    if (s.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // the mark is no part of the text to rewrite
    return std::make_pair("#include <vector>\n" + s, std::string());
  }
};

TEST(CppMutator, AByteOrderMarkStaysTheFirstBytesOfTheFile) {
  TempDir dir;
  CwdScope in(dir.path());
  // The i after \xBF is no hexadecimal digit, so the escape ends there and the text starts with
  // exactly three mark bytes.
  write_file("a.cpp", "\xEF\xBB\xBFint a;\n");
  engine::Variant v = q::CppMutator(engine::Config{}).apply(target_for("a.cpp"), IncludeOnTop());
  EXPECT_EQ(v.source_after, "\xEF\xBB\xBF#include <vector>\nint a;\n");
  // The mark moves to the new first line, so "int a;" differs from the old line that carried it
  // and is shown as removed and added again. One old line becomes two, hence -1 +1,2, where a
  // count of 1 is left out.
  EXPECT_EQ(v.patch,
            "--- a/a.cpp\n+++ b/a.cpp\n@@ -1 +1,2 @@\n-\xEF\xBB\xBFint a;\n+\xEF\xBB\xBF#include "
            "<vector>\n+int a;\n");
}

}  // namespace
