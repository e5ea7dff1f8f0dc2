// What the rewritten function reaches as the compiler compiled it: a library template calls the user's
// operator< without the reply naming it, and that operator passes the same rules as a function the reply
// calls by name.
#include <gtest/gtest.h>

#include <string>

#include "adapters/language/cpp/build/call_graph.hpp"
#include "runtime/sandbox.hpp"
#include "support/temp_dir.hpp"
#include "util/proc.hpp"

namespace build = quorvane::adapters::cpp::build;

namespace {

// Both versions of a row go through here with the same `less` and `linkage`, so they differ only
// in the body of `top`. `compares` and `Pt` come before `less` because the operators and `Guard`
// use them. `linkage` carries its own trailing space, and `body` must end in a newline.
std::string file_with(const std::string& less, const std::string& body, const std::string& linkage = "") {
  return "#include <algorithm>\n#include <cstdlib>\n#include <vector>\n\nlong compares = 0;\n\n"
         "struct Pt {\n  int x;\n};\n\n" +
         less + "\n\n" + linkage + "int top(const std::vector<Pt>& v) {\n" + body + "}\n";
}

// Compares the int fields directly, so it never reaches `operator<`. The strict `<` keeps the
// first of equal maxima, as std::max_element does: for x = 3, 7, 7 both pick index 1.
const std::string LOOP =
    "  if (v.empty()) return 0;\n  std::size_t best = 0;\n"
    "  for (std::size_t i = 1; i < v.size(); ++i)\n    if (v[best].x < v[i].x) best = i;\n"
    "  return v[best].x;\n";
// With no comparator given, max_element compares elements with `<`, so `Pt`'s operator runs
// although this text never names it.
const std::string LIBRARY = "  if (v.empty()) return 0;\n  return std::max_element(v.begin(), v.end())->x;\n";

const std::string COUNTING =
    "bool operator<(const Pt& a, const Pt& b) {\n  ++compares;\n  return a.x < b.x;\n}";
const std::string READING = "bool operator<(const Pt& a, const Pt& b) { return a.x < b.x; }";
// The operator here only reads, which leaves the destructor as the one thing that writes
// `compares`.
const std::string GUARDED = READING + "\n\nstruct Guard {\n  ~Guard() { ++compares; }\n};";
// `g` is declared first, so its destructor runs at whichever return is taken, with no call written
// in the body.
const std::string GUARD_LOOP = "  Guard g;\n" + LOOP;
// `std::rand() % 1` is 0 for every value, so the ordering equals that of `READING` and only the
// call itself can cause a refusal.
const std::string RANDOM = "bool operator<(const Pt& a, const Pt& b) { return a.x < b.x + std::rand() % 1; }";

class CallGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quorvane::util::find_executable("clang++")) GTEST_SKIP() << "clang++ is not on the PATH";
  }

  // `before` and `after` are bodies of `top`; an empty optional means the rewrite was accepted.
  std::optional<std::string> refusal(const std::string& less, const std::string& before,
                                     const std::string& after, const std::string& linkage = "") {
    bool definite = true;
    return build::call_graph_refusal(quorvane::runtime::sandbox_runner(),
                                     build::UnitObjects{.original = file_with(less, before, linkage),
                                                        .rewritten = file_with(less, after, linkage),
                                                        .file = dir_.str() + "/f.cpp",
                                                        .flags = {"-std=c++17"},
                                                        .workdir = dir_.str(),
                                                        .func = "top",
                                                        .parse_flags = {"-std=c++17"}},
                                     definite);
  }

  quorvane::testutil::TempDir dir_;
};

TEST_F(CallGraph, WhatALibraryTemplateCallsPassesTheSameRules) {
  // The last row's `after` is a temporary string. Brace initialization of the aggregate extends
  // its life to that of `rows`; a constructor taking references would leave it dangling.
  struct Row {
    const char* what;
    const std::string& less;
    const std::string& before;
    const std::string& after;
    std::string refusal;  // empty: accepted
  } rows[] = {
      {"max_element over an operator< that counts in a global", COUNTING, LOOP, LIBRARY,
       "side effect: 'operator<', which the rewrite reaches through 'std::max_element', touches non-const "
       "file-scope global 'compares' (a change outside the function that the check cannot see)"},
      {"max_element over an operator< that calls off the list", RANDOM, LOOP, LIBRARY,
       "'operator<', which the rewrite reaches through 'std::max_element', calls 'std::rand', which the "
       "original does not and which is not on the list of pure library functions"},
      {"a destructor the compiler calls at the end of the scope", GUARDED, LOOP, GUARD_LOOP,
       "side effect: 'Guard::~Guard', which the rewrite reaches, touches non-const file-scope global "
       "'compares' (a change outside the function that the check cannot see)"},
      {"max_element over an operator< that only reads", READING, LOOP, LIBRARY, ""},
      {"the original reaches the counting operator itself", COUNTING, LIBRARY, LIBRARY + "  // same\n", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // An accepted rewrite becomes "", so one comparison covers both outcomes and pins the full
    // wording of a refusal.
    EXPECT_EQ(refusal(r.less, r.before, r.after).value_or(""), r.refusal);
    // A function the file never calls itself is compiled too, when it is static or inline.
    for (const char* linkage : {"static ", "inline "})
      EXPECT_EQ(refusal(r.less, r.before, r.after, linkage).value_or(""), r.refusal) << linkage;
  }
}

TEST_F(CallGraph, ARewriteClangCannotCompileIsRefused) {
  // `Pt` has only `x`, so reading `.y` is a compile error in the rewritten text alone.
  const std::optional<std::string> why = refusal(READING, LOOP, "  return v.front().y;\n");
  ASSERT_TRUE(why.has_value());
  // Only the start of the message is compared; whatever follows the colon is left open.
  EXPECT_EQ(why->rfind("the rewritten file does not compile with clang++ to read its calls: ", 0), 0u)
      << *why;
}

}  // namespace
