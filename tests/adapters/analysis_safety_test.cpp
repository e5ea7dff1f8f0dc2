#include <gtest/gtest.h>

#include "adapters/language/cpp/analysis/safety.hpp"

namespace an = quorvane::adapters::cpp::analysis;

namespace {

const std::string FIXTURES = std::string(QUORVANE_FIXTURES) + "/analysis";

std::string global_reason(const char* name) {
  return std::string("touches non-const file-scope global '") + name + "' (un-modeled side effect)";
}

}  // namespace

TEST(AnalysisSafety, SideEffectReasons) {
  const std::string src =
      "#include <cstdio>\n#include <algorithm>\n#include <vector>\n#include <iostream>\n#include <fstream>\n"
      "int counter = 0;\n"
      "const int limit = 10;\n"
      "constexpr int cap = 4;\n"
      "const char* message = \"hi\";\n"
      "const int table[2][2] = {{1, 2}, {3, 4}};\n"
      "typedef const int CRow[2];\n"
      "CRow crow[1] = {};\n"
      "int grid[2] = {0, 0};\n"
      "namespace ns { int named = 0; }\n"
      "namespace { int hidden = 0; }\n"
      "struct K { static int shared; };\n"
      "int K::shared = 0;\n"
      "int reads_global() { return counter; }\n"
      "void writes_named() { ns::named = 1; }\n"
      "int reads_hidden() { return hidden + 1; }\n"
      "int reads_consts() { return limit + cap; }\n"
      "const char* reads_ptr_to_const() { return message; }\n"
      "int reads_tables(int i) { return table[i][i] + crow[0][i] + grid[i]; }\n"
      "int local_static() { static int calls = 0; return ++calls; }\n"
      "int member_static() { return K::shared; }\n"
      "int plain(int p) { int q = p; return q + p; }\n"
      "int prints() { printf(\"%d\", counter); return 0; }\n"
      "void erases(std::vector<int>& v) { v.erase(std::remove(v.begin(), v.end(), 0), v.end()); }\n"
      "int named_cin(int cin) { return cin; }\n"
      "void streams() { std::cerr << 1; std::cout << 2; }\n"
      "int stream_names(int cerr, int cout) { return 0; }\n"
      "void mentions_ofstream() { using T = std::ofstream; }\n"
      "auto address() { return &printf; }\n"
      "int clean(int x) { return x * 2; }\n"
      "int clean(long y) { return counter + y; }\n"
      "struct M { int method() { return counter; } };\n";
  struct Case {
    const char* func;
    std::optional<std::string> want;
  } cases[] = {
      {"reads_global", global_reason("counter")},
      {"writes_named", global_reason("named")},
      {"reads_hidden", global_reason("hidden")},
      {"reads_consts", std::nullopt},
      {"reads_ptr_to_const", global_reason("message")},
      {"reads_tables", global_reason("grid")},  // the const table alone is no side effect
      {"local_static", std::nullopt},
      {"member_static", std::nullopt},
      {"plain", std::nullopt},
      {"prints", "performs I/O (printf)"},
      {"erases", "performs I/O (remove)"},
      {"named_cin", "performs I/O (cin)"},
      // The standard streams are namespace-scope variables: the walk meets them before the token rule.
      {"streams", global_reason("cerr")},
      {"stream_names", "performs I/O (cout)"},
      {"mentions_ofstream", "performs I/O (ofstream)"},
      {"address", "performs I/O (printf)"},
      {"clean", std::nullopt},
      {"method", std::nullopt},
      {"missing", std::nullopt},
  };
  ASSERT_TRUE(an::parse_errors(src).empty()) << an::parse_errors(src).at(0);
  for (const auto& c : cases) EXPECT_EQ(an::side_effect_reason(src, c.func), c.want) << c.func;
}

TEST(AnalysisSafety, SideEffectCheckPassesParseFailuresOn) {
  const an::ParseFlags bogus{"--target=bogus-none"};
  EXPECT_THROW(an::side_effect_reason("int f() { return 0; }", "f", bogus), an::ParseFailure);
  EXPECT_TRUE(an::template_candidates("template <class T> void f(T& t) { t += 1; }", bogus).empty());
}

TEST(AnalysisSafety, TemplateCandidates) {
  const std::string src =
      "#include \"helper.hpp\"\n"  // helper_sum uses += but lives in a header
      "#include <map>\n#include <unordered_map>\n#include <vector>\n"
      "template <class K> int uses_map(const std::map<K, int>& m) { return (int)m.size(); }\n"
      "template <class K> int uses_umap(const std::unordered_map<K, int>& m) { return (int)m.size(); }\n"
      "template <class T> T adds(T a) { a += 1; return a; }\n"
      "template <class T> void grows(std::vector<T>& v) { v.push_back(T{}); }\n"
      "template <class T> void declared_only(std::vector<T>& v);\n"
      "struct Box { template <class T> void put(std::vector<T>& v) { v.emplace_back(); } };\n"
      "template <class T> T adds(T a, T b) { a += b; return a; }\n"
      "int concrete(int a) { a += 1; return a; }\n";
  EXPECT_EQ(an::template_candidates(src, {"-I" + FIXTURES}),
            (std::vector<std::string>{"uses_map", "adds", "grows", "put", "adds"}));
}
