// The mutator's diffs applied with `patch -p1` to LF and CR LF copies reproduce the rewritten file, also when
// the last line has no line feed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "adapters/language/cpp/mutator.hpp"
#include "support/fakes.hpp"
#include "support/temp_dir.hpp"
#include "util/proc.hpp"
#include "util/strings.hpp"

namespace q = quorvane::adapters::cpp;
namespace engine = quorvane::engine;
namespace util = quorvane::util;
using quorvane::fakes::FakeTransform;
using quorvane::testutil::CwdScope;
using quorvane::testutil::read_file;
using quorvane::testutil::TempDir;
using quorvane::testutil::write_file;

namespace {

// Expects LF text: a line that already ended in CR LF would get a second CR.
std::string crlf(const std::string& s) { return util::replace_all(s, "\n", "\r\n"); }

TEST(MutatorPatch, AppliesToLfAndCrLfCopies) {
  if (!util::find_executable("patch")) GTEST_SKIP() << "patch is not installed";
  struct Case {
    const char* what;
    std::string before, after;  // LF texts
  };
  std::string body;
  for (int i = 1; i <= 12; ++i) body += "int v" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  const Case cases[] = {
      {"two hunks", body, util::replace_all(util::replace_all(body, "v2 =", "w2 ="), "v11 =", "w11 =")},
      {"an insertion at the top", body, "#include <vector>\n" + body},
      {"a change to a last line without a line feed", "int a;\nint b;", "int a;\nint c;"},
      {"a line feed added at the end", "int a;\nint b;", "int a;\nint b;\n"},
      {"the line feed at the end removed", "int a;\nint b;\n", "int a;\nint c;"},
  };
  for (const Case& c : cases) {
    // The transform gets the LF text in both rounds, so in the CR LF round the mutator itself has
    // to put the carriage returns into the patch.
    for (bool cr : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (cr ? " (CR LF)" : " (LF)"));
      TempDir dir;
      // Declared after dir so that it is destroyed first: the working directory is left before the
      // directory is removed.
      CwdScope in(dir.path());
      std::filesystem::create_directories("src");
      write_file("src/x.cpp", cr ? crlf(c.before) : c.before);
      auto target = std::make_shared<engine::Target>();
      target->file = "src/x.cpp";
      engine::Variant v = q::CppMutator(engine::Config{}).apply(target, FakeTransform("t", c.after));
      // -p1 strips the a/ and b/ prefixes, leaving src/x.cpp relative to the working directory.
      // --batch keeps patch from asking questions, as its standard input is the diff.
      util::ProcResult r = util::run_process({"patch", "-p1", "--batch", "--no-backup-if-mismatch"},
                                             {.input = v.patch, .timeout = std::chrono::seconds(30)});
      // Ends the whole test at the first patch that does not apply, and prints the diff with it.
      ASSERT_EQ(r.returncode, 0) << r.out << r.err << v.patch;
      EXPECT_EQ(read_file("src/x.cpp"), cr ? crlf(c.after) : c.after);
    }
  }
}

}  // namespace
