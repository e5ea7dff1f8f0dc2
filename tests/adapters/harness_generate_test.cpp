/*
 * Checks the generator that wraps a C++ source and one of its functions into a standalone harness
 * program, mostly by searching the generated text without compiling it. Supported signatures come
 * from the GOLDEN table, whose rows are compared with stored files and reused by later tests;
 * unsupported ones must give a reason and no program. Other tests cover how calls treat written
 * parameters and floating-point code, and the text steps underneath: renaming a user main, filling
 * the template and escaping file names. The last group ties the program to the runner's protocol
 * and to the line numbers that compiler messages show.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "adapters/domain/performance/harness/harness.hpp"
#include "adapters/domain/performance/harness/program.hpp"
#include "adapters/language/cpp/analysis/analysis.hpp"
#include "runtime/harness_protocol.hpp"
#include "support/temp_dir.hpp"

namespace h = quorvane::adapters::performance::harness;
namespace an = quorvane::adapters::cpp::analysis;
namespace fs = std::filesystem;

namespace {

const fs::path GOLDEN_DIR = fs::path(QUORVANE_FIXTURES) / "harness";

// One source and function per result or input category; the golden text is what the case generates after the
// prelude.
struct GoldenCase {
  // Names the row's golden file, without the extension, and is the key by which the test of calls
  // finds its row.
  const char* name;
  // Written without its namespace: the namespaced row says "f", and the generator has to find
  // a::b::f by itself.
  const char* func;
  const char* source;
};

// Two rows are addressed by position: ptrbuf as index 13 and placeholders_in_source as the last
// one. A new row therefore goes between ptrbuf and the last row, or the tests that use those
// positions read the wrong case.
const GoldenCase GOLDEN[] = {
    {"int_scalar", "twice", "long twice(long n) { return 2 * n; }\n"},
    {"float_scalar", "half", "double half(double x) { return x / 2; }\n"},
    {"long_double_scalar", "grow", "long double grow(float x) { return x * 3.0L; }\n"},
    {"string", "count_a",
     "#include <string>\n#include <cstddef>\n"
     "std::size_t count_a(const std::string& s) { std::size_t c = 0; for (char ch : s) c += ch == 'a'; "
     "return c; }\n"},
    {"vector_int", "sum",
     "#include <vector>\nlong sum(const std::vector<int>& v) { long s = 0; for (int x : v) s += x; return s; "
     "}\n"},
    {"vector_double", "scale",
     "#include <vector>\nstd::vector<double> scale(const std::vector<double>& v) { auto o = v; for (auto& x "
     ": o) x *= 3; "
     "return o; }\n"},
    {"vector_float", "halves",
     "#include <vector>\nstd::vector<float> halves(std::vector<float> v) { for (auto& x : v) x /= 2; return "
     "v; }\n"},
    {"vector2d_int", "flip",
     "#include <vector>\nstd::vector<std::vector<int>> flip(const std::vector<std::vector<int>>& m) { return "
     "m; }\n"},
    {"vector2d_double", "same",
     "#include <vector>\nstd::vector<std::vector<double>> same(const std::vector<std::vector<double>>& m) { "
     "return m; }\n"},
    {"aggregate", "step",
     "struct P { unsigned long n; int k; double w; };\nP step(P p) { p.k += 1; p.w *= 2; return p; }\n"},
    {"aggregate_float_first", "mid",
     "struct Q { float x; long y; };\nQ mid(const Q& q) { return {q.x / 2, q.y}; }\n"},
    {"map_int", "hist",
     "#include <map>\n#include <vector>\nstd::map<int, int> hist(const std::vector<int>& v) { std::map<int, "
     "int> m; "
     "for (int x : v) ++m[x % 7]; return m; }\n"},
    {"map_double", "avg",
     "#include <unordered_map>\n#include <vector>\nstd::unordered_map<int, double> avg(const "
     "std::vector<double>& v) "
     "{ std::unordered_map<int, double> m; for (double x : v) m[(int)x % 5] += x; return m; }\n"},
    {"ptrbuf", "dot",
     "#include <cstddef>\ndouble dot(const double* p, std::size_t n) { double s = 0; for (std::size_t i = 0; "
     "i < n; "
     "++i) s += p[i]; return s; }\n"},
    {"ptrbuf_shared_length", "mix",
     "#include <cstddef>\nlong mix(std::size_t n, const char* a, const unsigned char* b) { long s = 0; for "
     "(std::size_t i = 0; i < n; ++i) s += a[i] - b[i]; return s; }\n"},
    {"no_params", "answer", "int answer() { return 42; }\n"},
    {"namespaced", "f", "namespace a { namespace b { int f(int x) { return x + 1; } } }\n"},
    {"placeholders_in_source", "g",
     "// <<PRELUDE>> <<SOURCE>> <<BUILD>> <<CALL>> <<SERIALIZE>> <<CONSUME>>\n"
     "static const char* text = \"<<CALL>>\";\nint g(int n) { return n + (text[0] == '<'); }\n"
     "int main() { return g(1); }\n"},
};

}  // namespace

namespace {

// What a case generates, without the prelude that every program opens with (its own test checks it to the
// byte) and with the number of the line that resumes the harness's numbering, which moves with the prelude's
// length, checked here and written as its placeholder.
std::string case_text(const std::string& program, const std::string& name) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(program.rfind(h::PRELUDE, 0), 0u) << name;
  // The prelude has to be cut before the search below, because it opens with a #line directive of
  // the same "quorvane-harness" name, which would otherwise be found first.
  std::string out = "<<PRELUDE>>" + program.substr(h::PRELUDE.size());
  const std::string open = "\n#line ", close = " \"quorvane-harness\"\n";
  const std::size_t end = out.find(close);
  const std::size_t at = end == std::string::npos ? end : out.rfind(open, end);
  if (at == std::string::npos) {
    ADD_FAILURE() << name << ": no line resumes the harness's numbering";
    return out;
  }
  const std::string number = out.substr(at + open.size(), end - at - open.size());
  // The line after the directive is that line of the program.
  const std::size_t in_program = h::PRELUDE.size() - std::string_view("<<PRELUDE>>").size() + at;
  const auto lines_before = std::count(program.begin(), program.begin() + in_program + 1, '\n');
  EXPECT_EQ(number, std::to_string(lines_before + 2)) << name;
  return out.replace(at + open.size(), number.size(), "<<RESUME_LINE>>");
}

}  // namespace

TEST(HarnessGenerate, GoldenTexts) {
  // The variable's presence alone counts, even with an empty value. Each file is then rewritten
  // just before it is read back, so an updating run accepts the new text and the changes have to
  // be judged by comparing the files.
  const bool update = std::getenv("QUORVANE_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : GOLDEN) {
    auto text = h::generate(c.source, c.func);
    // Fatal, because the text is dereferenced below; the message gives the generator's own reason
    // for refusing.
    ASSERT_TRUE(text.has_value()) << c.name << ": " << h::unsupported_reason(c.source, c.func).value_or("?");
    fs::path p = GOLDEN_DIR / (std::string(c.name) + ".txt");
    const std::string own = case_text(*text, c.name);
    if (update) quorvane::testutil::write_file(p, own);
    EXPECT_EQ(own, quorvane::testutil::read_file(p)) << c.name;
    // A build-cache key: the same arguments always give the same bytes, under either name.
    EXPECT_EQ(h::make_program(c.source, c.func), text) << c.name;
    EXPECT_TRUE(h::supported(c.source, c.func)) << c.name;
    EXPECT_EQ(h::unsupported_reason(c.source, c.func), std::nullopt) << c.name;
  }
}

TEST(HarnessGenerate, PlaceholdersInTheSourceStayAsWritten) {
  const auto& c = GOLDEN[std::size(GOLDEN) - 1];
  std::string text = *h::generate(c.source, c.func);
  EXPECT_NE(text.find("// <<PRELUDE>> <<SOURCE>> <<BUILD>> <<CALL>> <<SERIALIZE>> <<CONSUME>>\n"),
            std::string::npos);
  // A marker inside a string literal of the source is kept as well; scanning the text again after
  // the source went in would turn it into the call.
  EXPECT_NE(text.find("\"<<CALL>>\""), std::string::npos);
  // The harness brings its own main, so the one in the source is renamed to avoid a second
  // definition. Its body stays as it was.
  EXPECT_NE(text.find("int _quorvane_user_main() { return g(1); }"), std::string::npos);
  EXPECT_NE(text.find("auto r = ::g(a0);"), std::string::npos);
}

TEST(HarnessGenerate, ALeadingByteOrderMarkStaysOutOfTheProgram) {
  // A file saved as "UTF-8 with signature": the mark would land after the prelude, where compilers refuse it.
  const std::string plain = "long twice(long n) { return 2 * n; }\n";
  auto with_mark = h::generate("\xEF\xBB\xBF" + plain, "twice");
  ASSERT_TRUE(with_mark.has_value());
  EXPECT_EQ(with_mark->find("\xEF\xBB\xBF"), std::string::npos);
  // The whole text must match, so a file saved with or without the mark gives the same build-cache
  // key.
  EXPECT_EQ(*with_mark, *h::generate(plain, "twice"));
}

// The leading :: starts the lookup at the global namespace, so a local name in the harness can't
// hide the function. Arguments keep the order of the signature even where their declarations do
// not.
TEST(HarnessGenerate, CallsAreRootedAndBuffersComeLast) {
  struct Case {
    const char* name;
    const char* call;
  } cases[] = {{"namespaced", "::a::b::f(a0)"},
               {"no_params", "::answer()"},
               {"ptrbuf", "::dot(a0_buf.data(), a1)"},
               {"ptrbuf_shared_length", "::mix(a0, a1_buf.data(), a2_buf.data())"}};
  for (const auto& c : cases) {
    const GoldenCase* g = nullptr;
    for (const auto& x : GOLDEN)
      if (std::string(x.name) == c.name) g = &x;
    ASSERT_NE(g, nullptr);
    std::string text = *h::generate(g->source, g->func);
    EXPECT_NE(text.find(std::string("auto r = ") + c.call + ";"), std::string::npos) << c.name;
  }
  std::string dot = *h::generate(GOLDEN[13].source, GOLDEN[13].func);
  // In dot(p, n) the buffer is the first parameter, but its size comes from the second, so a1 has
  // to be declared before a0_buf.
  EXPECT_LT(dot.find("unsigned long a1 ="), dot.find("a0_buf((size_t)a1)"));
}

// The body matters as well as the signature. The f that takes a pointer and a length has the same
// parameter types as dot in GOLDEN, but dot reads p[i] for i below n while f only reads *p, and f
// is refused. In the row with the default argument (1 && 2), the && there must not be mistaken for
// a reference, so parameter 0 is the one named.
TEST(HarnessGenerate, Reasons) {
  struct Case {
    const char* source;
    const char* func;
    const char* want;
  } cases[] = {
      {"int main() { return 0; }\n", "main",
       "function 'main' can't be harnessed: the harness program has its own main"},
      {"#include <cstddef>\ndouble f(const double* p, std::size_t n) { return n ? *p : 0; }\n", "f",
       "parameter 0 type 'const double *' can't be synthesized as an input"},
      {"void g(int x) { (void)x; }\n", "g", "return type 'void' can't be checksummed"},
      {"void h(int* p) { *p = 1; }\n", "h", "parameter 0 type 'int *' can't be synthesized as an input"},
      {"int k(int x) { return x; }\n", "missing", "signature not resolvable (custom/templated types?)"},
      {"struct S { int m() { return 0; } };\n", "m", "signature not resolvable (custom/templated types?)"},
      {"template <class T> T t(T x) { return x; }\n", "t",
       "signature not resolvable (custom/templated types?)"},
      {"#include <vector>\nlong f(int a, std::vector<int>&& v) { return a + (long)v.size(); }\n", "f",
       "parameter 1 type 'std::vector<int>&&' is an rvalue reference, which the harness's reused arguments "
       "can't bind to"},
      {"int f(int&& x, int y = (1 && 2)) { return x + y; }\n", "f",
       "parameter 0 type 'int&&' is an rvalue reference, which the harness's reused arguments can't bind to"},
      {"using Moved = int&&;\nint f(int a, Moved x) { return a + x; }\n", "f",
       "parameter 1 type 'int &&' is an rvalue reference, which the harness's reused arguments can't bind "
       "to"},
      // An rvalue reference inside a parameter's type is no rvalue reference parameter.
      {"#include <functional>\nint f(int a, std::function<int(int&&)> g) { return a; }\n", "f",
       "parameter 1 type 'std::function<int (int &&)>' can't be synthesized as an input"},
  };
  for (const auto& c : cases) {
    // The three entry points must agree on each refusal: a reason, no program and no support. A
    // source accepted by mistake shows up as "none".
    EXPECT_EQ(h::unsupported_reason(c.source, c.func).value_or("none"), c.want) << c.source;
    EXPECT_EQ(h::generate(c.source, c.func), std::nullopt) << c.source;
    EXPECT_FALSE(h::supported(c.source, c.func)) << c.source;
  }
}

// What makes check mode call under the other rounding modes: any floating type, literal or <cmath> call.
TEST(HarnessGenerate, WhatComputesWithFloatingValues) {
  // The near misses matter most. In 0x1e5 the e is a hex digit, while 0x1p-2 is a floating
  // literal; a[1].x and v1.size() have a dot near a digit without being numbers; doubled merely
  // begins with a type's name. powl counts although nothing declares it.
  struct Case {
    const char* source;
    bool floating;
  } cases[] = {
      {"int f(int x) { return x / 3; }", false},
      {"int f(int x) { return (int)(x * (1.0 / 3.0)); }", true},
      {"int f(int x) { return x * .5; }", true},
      {"int f(int x) { return x * 2.; }", true},
      {"long f(long x) { return x * 1e3; }", true},
      {"int f(int x) { return x * 0x1p-2; }", true},
      {"float f(int x) { return x; }", true},
      {"#include <cmath>\nint f(int n) { return (int)std::sqrt(n); }", true},
      {"int f(int n) { return (int)powl(n, 2); }", true},
      {"int f(int x) { return x + 0x1e5 + 1'000; }", false},
      {"int f(int a[2]) { return a[1].x + v1.size(); }", false},
      {"int f(int doubled) { return doubled << 1; }", false},
  };
  for (const auto& c : cases) EXPECT_EQ(h::computes_floating(c.source), c.floating) << c.source;
  // Either side decides for both programs of a pair.
  const std::string before = "int third(int x) { return x / 3; }\n";
  // Shows why the rounding mode matters. For x = 3 the product is 1 when rounding to nearest, but
  // just under 1 when rounding down, which the cast cuts to 0. The integer division gives 1 in
  // both modes.
  const std::string after = "int third(int x) { return (int)(x * (1.0 / 3.0)); }\n";
  const auto plain = h::generate(before, "third");
  // The last argument is the other source of the pair. It turns on the rounding calls for a
  // function that has no floating value of its own, so both programs do the same work; without it
  // the guard is a constant false.
  const auto paired = h::generate(before, "third", {}, {}, after);
  ASSERT_TRUE(plain && paired);
  EXPECT_NE(plain->find("if (false) quorvane_rounds"), std::string::npos);
  EXPECT_NE(paired->find("if (N <= 4096UL) quorvane_rounds"), std::string::npos);
}

// A parameter the function writes through is printed after the call like a result; one of its type may be
// given the same object; race and bench calls each write a copy of their own.
TEST(HarnessGenerate, WrittenThroughParametersAreCompared) {
  // Parameters are numbered from 0, so the written b of f(int a, int& b) is "#param 1" and the
  // untouched a has no section. For void functions the call is followed by ", 0", because auto r
  // can't hold void. The alias switch needs a second parameter of the same type, so it appears for
  // add but not for fill.
  struct Case {
    const char* source;
    std::vector<std::string> want, not_want;
  } cases[] = {
      {"#include <vector>\nint f(std::vector<int>& v) { v.push_back(1); return 0; }\n",
       {"quorvane_held::out(\"#param 0\\n\");", "{ const auto& r = a0_ref;",
        "auto a0_w = a0; auto r = ::f(a0_w)"},
       {"quorvane_alias"}},
      {"int f(int a, int& b) { b = a; return a; }\n",
       {"#param 1\\n", "{ const auto& r = a1;", "::f(a0, a1_w)"},
       {"#param 0", "quorvane_alias"}},
      {"#include <vector>\nvoid add(std::vector<int>& dst, const std::vector<int>& src) { for (int x : src) "
       "dst.push_back(x); }\n",
       {"auto r = (::add(a0_ref, (quorvane_alias ? a0_ref : a1_ref)), 0);", "(void)r;",
        "const bool quorvane_alias = quorvane_held::alias_input(quorvane_v);",
        "auto r = (::add(a0_w, a1), 0);"},
       {"#param 1"}},
      // Of another type: never one object.
      {"#include <vector>\nvoid fill(std::vector<int>& dst, const std::vector<long>& src) { for (long x : "
       "src) dst.push_back((int)x); }\n",
       {"#param 0"},
       {"quorvane_alias"}},
  };
  for (const auto& c : cases) {
    // The rows carry no function name, so it is picked from the source text: "add" or "fill" if
    // that name occurs before a parenthesis, otherwise "f".
    const std::string func = std::string(c.source).find("add(") != std::string::npos    ? "add"
                             : std::string(c.source).find("fill(") != std::string::npos ? "fill"
                                                                                        : "f";
    const auto text = h::generate(c.source, func);
    ASSERT_TRUE(text.has_value()) << h::unsupported_reason(c.source, func).value_or("?");
    for (const auto& w : c.want) EXPECT_NE(text->find(w), std::string::npos) << c.source << "\n" << w;
    for (const auto& w : c.not_want) EXPECT_EQ(text->find(w), std::string::npos) << c.source << "\n" << w;
  }
}

TEST(HarnessGenerate, WrittenParams) {
  const std::string src =
      "#include <vector>\ntypedef const int CInt;\n"
      "int f(int a, int& b, const int& c, CInt& d, std::vector<double>& e, int&& g, int* p) { return a; }\n";
  // Only b and e are lvalue references to non-const types. d is const through its typedef, which
  // the spelling of the parameter does not show; the by-value a, the rvalue reference g and the
  // pointer p are not listed either. The type is given without its reference.
  std::vector<an::WrittenParam> want{{1, "int"}, {4, "std::vector<double>"}};
  EXPECT_EQ(an::facade()->function_facts(src, "f", {})->written, want);
  // An unknown function gives no facts at all, which differs from a function that writes through
  // nothing.
  EXPECT_EQ(an::facade()->function_facts(src, "nothing", {}), std::nullopt);
}

// The renaming works on text, so a main( inside a comment changes too. Blanks and line breaks
// between int, main and the parenthesis are collapsed. The int must be a whole word directly
// before main: "int32_t main" and "print main" stay, as does an auto main.
TEST(HarnessProgram, NeutralizeMain) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"int main(int argc, char** argv) {}", "int _quorvane_user_main(int argc, char** argv) {}"},
      {"static int main (void)", "static int _quorvane_user_main(void)"},
      {"unsigned int main ()", "unsigned int _quorvane_user_main()"},
      {"int\nmain(", "int _quorvane_user_main("},
      {"int32_t main()", "int32_t main()"},
      {"auto main() -> int", "auto main() -> int"},
      {"// int main( here\nint main(){}", "// int _quorvane_user_main( here\nint _quorvane_user_main(){}"},
      {"print main(", "print main("},
  };
  for (const auto& c : cases) EXPECT_EQ(h::neutralize_main(c.in), c.out) << c.in;
}

// The program speaks the words the benchmark runner reads: its text spells the runner's print formats as C
// string literals and tells the modes apart by their first letters.
TEST(HarnessProgram, SpeaksTheRunnersProtocol) {
  namespace hp = quorvane::runtime::harness_protocol;
  // The template is C++ source text, so a newline in a format appears there as a backslash and an
  // n. That is the only character translated; a format with a quote or a backslash would need more
  // here.
  auto literal = [](std::string_view format) {
    std::string out = "\"";
    for (char c : format) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out + "\"";
  };
  std::string_view t = h::TEMPLATE;
  EXPECT_NE(h::PRELUDE.find(literal(hp::TIME_LINE_FORMAT)), std::string::npos);  // its clocks' printer
  EXPECT_NE(t.find(literal(hp::PEAK_MEMORY_LINE_FORMAT)), std::string::npos);
  EXPECT_NE(t.find(literal(hp::MODE_BENCH)), std::string::npos);
  // puts adds the line break itself. Output to a pipe is normally held back in a buffer, so the
  // flush is what lets a reader see this line at once.
  EXPECT_NE(t.find("std::puts(" + literal(hp::INPUT_END_LINE) + "); std::fflush(stdout);"),
            std::string::npos);
  // Only the first letter is compared, so the check and race words must begin with different
  // letters.
  EXPECT_NE(t.find(std::string("mode[0] == '") + hp::MODE_CHECK[0] + "'"), std::string::npos);
  EXPECT_NE(t.find(std::string("mode[0] == '") + hp::MODE_RACE[0] + "'"), std::string::npos);
  // The prelude's own words.
  const std::string_view prelude = h::PRELUDE;
  EXPECT_NE(prelude.find("\"" + std::string(hp::RESULT_PREFIX) + " %llx %s %s %d\\n\""), std::string::npos);
  EXPECT_NE(prelude.find("\"" + std::string(hp::ROUNDING_PREFIX) + " %s\\n\""), std::string::npos);
}

TEST(HarnessProgram, FillIsOnePass) {
  // Most values are themselves markers, which shows up any second pass: PRELUDE's "<<SOURCE>>"
  // would become "<<BUILD>>" and then "B". In one pass each inserted marker survives, and only the
  // markers of the template are replaced.
  std::string text = h::fill_template({{"PRELUDE", "<<SOURCE>>"},
                                       {"SOURCE_NAME", "<<OBSERVE>>"},
                                       {"SOURCE", "<<BUILD>>"},
                                       {"RESUME_LINE", "5"},
                                       {"BUILD", "B"},
                                       {"CALL", "<<CONSUME>>"},
                                       {"SERIALIZE", "S"},
                                       {"OBSERVE", "O"},
                                       {"CONSUME", "C"},
                                       {"COUNTER", ""}});
  EXPECT_EQ(text.rfind("<<SOURCE>>QUORVANE_SOURCE_BEGIN\n#line 1 \"<<OBSERVE>>\"\n<<BUILD>>\n\n"
                       "#line 5 \"quorvane-harness\"\n\nint main",
                       0),
            0u);
  EXPECT_NE(text.find("auto r = <<CONSUME>>;"), std::string::npos);
  EXPECT_NE(text.find("sinks[t] += C;"), std::string::npos);
}

// The program carries the prelude's file to the byte, and the file opens with the directive that numbers the
// program's lines as the harness's own: a line put above it would shift every line that a message names.
TEST(HarnessProgram, ThePreludeIsItsFileToTheByte) {
  EXPECT_EQ(h::PRELUDE, quorvane::testutil::read_file(QUORVANE_HARNESS_PRELUDE));
  EXPECT_EQ(h::PRELUDE.rfind("#line 2 \"quorvane-harness\"\n", 0), 0u);
}

TEST(HarnessProgram, FileNamesBecomeCStringLiterals) {
  struct Row {
    std::string name, literal;
  } rows[] = {
      {"src/a.cpp", "src/a.cpp"},
      {"a \"b\".cpp", "a \\\"b\\\".cpp"},
      {"C:\\x\\y.cpp", "C:\\\\x\\\\y.cpp"},
      // A trigraph of an older dialect, a line break and a control byte before a digit.
      {"a?\?=b\n\x01"
       "2.cpp",
       "a\\?\\?=b\\012\\0012.cpp"},
      {"caf\xC3\xA9.cpp", "caf\xC3\xA9.cpp"},
  };
  for (const auto& r : rows) EXPECT_EQ(h::c_string_body(r.name), r.literal) << r.name;
}

// The source is compiled from its line 1 under the file's name; the harness's code after it takes back its
// own name and the line it has in the program.
TEST(HarnessProgram, TheSourceKeepsItsFilesNameAndLines) {
  const std::string src = "int twice(int n) {\n  return 2 * n;\n}\n";
  // The empty name covers a source without a file, which is reported as source.cpp.
  for (const std::string& name : {std::string("/p/q.cpp"), std::string()}) {
    const std::string text = *h::generate(src, "twice", {}, name);
    const std::string open = "QUORVANE_SOURCE_BEGIN\n#line 1 \"" + (name.empty() ? "source.cpp" : name) +
                             "\"\n" + src + "\n\n#line ";
    const std::size_t at = text.find(open);
    ASSERT_NE(at, std::string::npos) << name;
    // The counted text ends right after "#line ", so its newlines are the lines above the
    // directive and one more gives the directive's own line. The number written there must be one
    // higher again, since it names the following line.
    const std::size_t line_of_directive =
        static_cast<std::size_t>(
            std::count(text.begin(), text.begin() + static_cast<long>(at + open.size()), '\n')) +
        1;
    EXPECT_EQ(text.substr(at + open.size())
                  .rfind(std::to_string(line_of_directive + 1) + " \"quorvane-harness\"\n", 0),
              0u)
        << name;
    EXPECT_TRUE(h::keeps_source_as_written(text)) << name;
  }
  // A word of the path that would end the unoptimised region in the source does not in the name.
  EXPECT_TRUE(h::keeps_source_as_written(*h::generate(src, "twice", {}, "/optimize/quorvane_source.cpp")));
  // The counterpart of the check above: the same word inside the source is enough to give false,
  // even in a comment.
  EXPECT_FALSE(h::keeps_source_as_written(*h::generate("// optimize\n" + src, "twice", {}, "/p/q.cpp")));
}
