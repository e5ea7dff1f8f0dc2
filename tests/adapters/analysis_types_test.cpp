/*
 * Checks what is read from a source about a function's types: its qualified name, its cleaned
 * parameter and result types, and the fields of the simple records they name. The function_facts
 * answer joins the signature with a map of fields whose keys are type texts from that signature.
 * Failure differs by question: qualified_name, signature and function_facts throw when the unit
 * cannot be parsed, while aggregate_fields gives no value.
 */
#include <gtest/gtest.h>

#include "adapters/language/cpp/analysis/facts.hpp"
#include "adapters/language/cpp/analysis/types.hpp"
#include "adapters/language/cpp/analysis/types_internal.hpp"

namespace an = quorvane::adapters::cpp::analysis;
using an::Field;
using an::Signature;

namespace {

const std::string NAMES =
    "int top() { return 0; }\n"
    "namespace a { namespace b { int deep() { return 1; } } }\n"
    "namespace { int anon() { return 2; } }\n"
    "namespace a { namespace { int anon_in_a() { return 3; } } }\n"
    "namespace a { int proto(int); int proto(int x) { return x; } }\n"
    "int declared(int);\n"
    "struct S { int method() { return 4; } };\n";

}  // namespace

TEST(AnalysisTypes, QualifiedNames) {
  // Namespaces without a name add nothing to the path, so anon_in_a becomes a::anon_in_a. The name
  // missing comes back as it was given and method comes back without its S, so the result alone
  // does not tell whether a function was found.
  struct Case {
    const char* func;
    const char* want;
  } cases[] = {
      {"top", "top"},        {"deep", "a::b::deep"},   {"anon", "anon"},     {"anon_in_a", "a::anon_in_a"},
      {"proto", "a::proto"}, {"declared", "declared"}, {"method", "method"}, {"missing", "missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(an::qualified_name(NAMES, c.func), c.want) << c.func;
}

TEST(AnalysisTypes, SignaturesCleanTheirTypes) {
  const std::string src =
      "#include <cstddef>\n#include <string>\n#include <vector>\n"
      "using Count = int;\n"
      "using Ints = std::vector<int>;\n"
      "void take(const std::vector<int>& v, std::vector<std::size_t> w, int&& r, const std::string& s, Count "
      "c,\n"
      "          const int k, const double* p, Ints t, std::vector<std::string> names) {}\n"
      "int none() { return 0; }\n"
      "namespace n { long over(int a) { return a; } }\n"
      "namespace n { long over(double a, double b) { return a + b; } }\n";
  auto sig = an::signature(src, "take");
  ASSERT_TRUE(sig);
  // The checks below index up to 8, so a wrong count has to stop the test here.
  ASSERT_EQ(sig->params.size(), 9u);
  EXPECT_EQ(sig->params[0], "std::vector<int>");
  // size_t is resolved to its underlying type inside the template argument; the expected text
  // holds on platforms where that is unsigned long.
  EXPECT_EQ(sig->params[1], "std::vector<unsigned long>");
  EXPECT_EQ(sig->params[2], "int");
  EXPECT_EQ(sig->params[3], "std::string");
  EXPECT_EQ(sig->params[4], "int");
  // The const of a by-value parameter is kept, unlike the const of the vector reference at index
  // 0.
  EXPECT_EQ(sig->params[5], "const int");
  EXPECT_EQ(sig->params[6], "const double *");
  // A typedef of a vector is not rebuilt: it comes back canonical (this libclang leaves out default
  // arguments).
  EXPECT_EQ(sig->params[7], "std::vector<int>");
  // rfind with position 0 tests for a prefix; the rest of the long library spelling is left open.
  EXPECT_EQ(sig->params[8].rfind("std::vector<std::basic_string<char", 0), 0u) << sig->params[8];
  EXPECT_EQ(sig->ret, "void");

  EXPECT_EQ(an::signature(src, "none"), (Signature{{}, "int"}));
  // The overload taking two doubles comes second in the source, so the first definition answers.
  EXPECT_EQ(an::signature(src, "over"), (Signature{{"int"}, "long"}));
  EXPECT_EQ(an::qualified_name(src, "over"), "n::over");
  // An unknown name gives an empty value here, where qualified_name hands the name back.
  EXPECT_FALSE(an::signature(src, "missing"));
}

TEST(AnalysisTypes, AggregateFields) {
  const std::string src =
      "namespace ns { struct P { int x; double y; }; }\n"
      "class Hidden { int a; };\n"
      "struct Base { int b; };\n"
      "struct Derived : Base { int c; };\n"
      "struct Ctor { Ctor() = default; int d; };\n"
      "struct Virt { virtual int f() { return 0; } int e; };\n"
      "struct Empty { };\n"
      "struct Mixed { static int counter; int get() const { return g; } int g; ~Mixed() {} };\n"
      "struct PrivLater { int pub; private: int priv; };\n"
      "class Labelled { public: int h; };\n"
      "struct Fwd;\n"
      "struct Holder { struct Inner { long v; } in; };\n";
  EXPECT_EQ(an::aggregate_fields(src, "const ns::P &"), (std::vector<Field>{{"x", "int"}, {"y", "double"}}));
  // The static counter is not part of an object and is left out; the method and the destructor do
  // not rule Mixed out.
  EXPECT_EQ(an::aggregate_fields(src, "Mixed"), (std::vector<Field>{{"g", "int"}}));
  EXPECT_EQ(an::aggregate_fields(src, "Labelled*"), (std::vector<Field>{{"h", "int"}}));
  EXPECT_EQ(an::aggregate_fields(src, "Holder::Inner"), (std::vector<Field>{{"v", "long"}}));
  // What rules them out, in order: members private by default, a base, a declared constructor, a
  // virtual function, no fields, a private member after a public one, no definition, and no such
  // record. The last entry has no name left once const and & are removed.
  for (const char* absent :
       {"Hidden", "Derived", "Ctor", "Virt", "Empty", "PrivLater", "Fwd", "Nope", "const &"})
    EXPECT_FALSE(an::aggregate_fields(src, absent)) << absent;
}

TEST(AnalysisTypes, FunctionFactsHoldTheAggregatesItsTypesName) {
  const std::string src =
      "#include <string>\n"
      "namespace ns { struct P { int x; double y; }; }\n"
      "struct Virt { virtual int f() { return 0; } int e; };\n"
      "struct string { int fake; };\n"
      "ns::P take(const ns::P& p, Virt v, ns::P* q, std::string s, int n) { return p; }\n"
      "int plain(int a) { return a; }\n";
  auto facts = an::function_facts(src, "take", {});
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->signature, (Signature{{"const ns::P", "Virt", "ns::P *", "std::string", "int"}, "ns::P"}));
  // Only records of the source that are simple aggregates have fields; a header's string never takes the
  // fields of an in-file record of the same bare name.
  const std::vector<Field> p{{"x", "int"}, {"y", "double"}};
  // The map goes by spelling, so const ns::P and ns::P are two keys with equal fields. Neither
  // Virt, which has a virtual function, nor the pointer ns::P * gets an entry.
  EXPECT_EQ(facts->aggregates, (std::map<std::string, std::vector<Field>>{{"const ns::P", p}, {"ns::P", p}}));
  EXPECT_TRUE(an::function_facts(src, "plain", {})->aggregates.empty());
  EXPECT_EQ(an::function_facts(src, "missing", {}), std::nullopt);
  // Two records of one bare name: each type takes its own record's fields, whichever comes first.
  const std::string two =
      "namespace a { struct P { int x; }; }\n"
      "namespace b { struct P { double y; int z; }; }\n"
      "int use(b::P q, const a::P& p) { return q.z + p.x; }\n";
  EXPECT_EQ(an::function_facts(two, "use", {})->aggregates,
            (std::map<std::string, std::vector<Field>>{{"b::P", {{"y", "double"}, {"z", "int"}}},
                                                       {"const a::P", {{"x", "int"}}}}));
  // The flags travel with the question: a unit that cannot be parsed with them throws.
  EXPECT_THROW(an::function_facts(src, "take", {"--target=bogus-none"}), an::ParseFailure);
}

TEST(AnalysisTypes, AggregateFieldsOfAnUnparsableSourceAreAbsent) {
  EXPECT_FALSE(an::aggregate_fields("struct P { int x; };", "P", {"--target=bogus-none"}));
  const an::ParseFlags bogus{"--target=bogus-none"};
  EXPECT_THROW(an::qualified_name("int f() { return 0; }", "f", bogus), an::ParseFailure);
  EXPECT_THROW(an::signature("int f() { return 0; }", "f", bogus), an::ParseFailure);
  // Flags given to an earlier question do not carry over to the next.
  EXPECT_EQ(an::signature("int f() { return 0; }", "f"), (Signature{{}, "int"}));
}

TEST(AnalysisTypes, BareTypeNames) {
  EXPECT_EQ(an::detail::bare_type_name("const ns::P &"), "P");
  // The star goes but volatile stays, since const is the one qualifier that is taken off.
  EXPECT_EQ(an::detail::bare_type_name("volatile Q*"), "volatile Q");
  EXPECT_EQ(an::detail::bare_type_name("constant"), "ant");  // plain text removal, also inside words
  EXPECT_EQ(an::detail::bare_type_name(" const & "), "");
}
