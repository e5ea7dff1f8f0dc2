/*
 * Turns the text of a C++ type into a category and detail by comparing spellings, without parsing
 * the type. Each entry point widens the one before: classify_ret falls back on classify_param,
 * which falls back on classify. All of them work on text cleaned by norm, and an empty result
 * means the type is not supported. The regexes are built once, on first use, and nothing else is
 * kept between calls.
 */
#include "adapters/domain/performance/harness/types.hpp"

#include <algorithm>
#include <array>

#include "util/regex.hpp"
#include "util/strings.hpp"

namespace quorvane::adapters::performance::harness {

namespace {

// Spellings are matched whole, so "short int", which is not listed, is no integer here. An entry
// added here is accepted at once as a scalar, vector element, aggregate field and map key or
// value.
constexpr std::array<std::string_view, 21> INT = {
    "bool",           "char",          "signed char",       "unsigned char", "short",
    "unsigned short", "int",           "unsigned",          "unsigned int",  "long",
    "long int",       "unsigned long", "unsigned long int", "long long",     "unsigned long long",
    "size_t",         "std::size_t",   "int64_t",           "std::int64_t",  "uint64_t",
    "std::uint64_t"};

constexpr std::array<std::string_view, 3> FLOAT = {"float", "double", "long double"};

constexpr std::array<std::string_view, 4> STRING = {
    "std::string", "std::basic_string<char>", "std::__cxx11::basic_string<char>",
    "std::basic_string<char, std::char_traits<char>, std::allocator<char> >"};

template <std::size_t K>
bool in(const std::array<std::string_view, K>& table, std::string_view t) {
  return std::find(table.begin(), table.end(), t) != table.end();
}

// Matches an allocator only when its argument holds no angle brackets, so a match cannot end
// inside a nested type.
const util::Regex& alloc_re() {
  static const util::Regex re(R"(,\s*std::allocator<[^<>]*>)");
  return re;
}

// Anchored at both ends, so the lazy group runs to the last bracket:
// "std::vector<std::vector<int>>" yields "std::vector<int>".
const util::Regex& vector_re() {
  static const util::Regex re(R"(\Astd::vector<\s*(.+?)\s*>\z)");
  return re;
}

// Open at the end, so a comparator or hash after the value is ignored: "std::map<int, double,
// std::less<int>>" yields "int" and "double".
const util::Regex& map_re() {
  static const util::Regex re(R"(\Astd::(?:unordered_)?map<\s*(.+?)\s*,\s*(.+?)\s*[,>])");
  return re;
}

bool scalar(const std::optional<TypeSpec>& c) { return c && (c->cat == "int" || c->cat == "float"); }

}  // namespace

bool is_int_type(std::string_view t) { return in(INT, t); }
bool is_float_type(std::string_view t) { return in(FLOAT, t); }

std::string norm(std::string_view t) {
  std::string s = util::replace_all(t, "const", "");
  s = util::replace_all(s, "&", "");
  // Splitting comes last because the removals leave blanks behind: "const int &" becomes "int".
  return util::join(util::split_ws(s), " ");
}

std::string strip_alloc(std::string_view t) {
  std::string cur(t);
  for (;;) {
    std::string next = alloc_re().without_matches(cur);
    if (next == cur) return cur;
    cur = std::move(next);
  }
}

std::optional<TypeSpec> classify(std::string_view t) {
  std::string n = norm(t);
  std::string stripped = strip_alloc(n);
  if (in(INT, stripped)) return TypeSpec{"int", stripped};
  if (in(FLOAT, stripped)) return TypeSpec{"float", stripped};
  // The unstripped text is tried too, because stripping shortens the longest spelling in STRING to
  // one the table lacks.
  if (in(STRING, n) || in(STRING, stripped)) return TypeSpec{"string", ""};
  if (auto m = vector_re().search(stripped)) {
    std::string el = norm(m->str(1));
    if (in(INT, el) || in(FLOAT, el)) return TypeSpec{"vector", el};
    if (auto inner = vector_re().search(el)) {
      std::string in_el = norm(inner->str(1));
      if (in(INT, in_el) || in(FLOAT, in_el)) return TypeSpec{"vector2d", in_el};
    }
  }
  return std::nullopt;
}

std::optional<TypeSpec> classify_param(std::string_view t, const Aggregates& aggregates) {
  if (auto c = classify(t)) return c;
  std::string n = norm(t);
  if (n.find('*') != std::string::npos) return std::nullopt;
  // Looked up by the caller's spelling, not the normalised one.
  auto fields = aggregates.find(std::string(t));
  if (fields == aggregates.end() || fields->second.empty()) return std::nullopt;
  // The parser spells a member of an unnamed namespace with a qualifier that is no C++; in the same unit the
  // name without it means the same type.
  TypeSpec spec{"aggregate", util::replace_all(n, "(anonymous namespace)::", "")};
  for (const auto& f : fields->second) {
    auto fc = classify(f.type);
    // One field that is not scalar rejects the whole aggregate.
    if (!scalar(fc)) return std::nullopt;
    spec.fields.push_back({f.name, fc->cat, fc->sub});
  }
  return spec;
}

std::optional<TypeSpec> classify_ret(std::string_view ret, const Aggregates& aggregates) {
  if (auto c = classify_param(ret, aggregates)) return c;
  std::string n = norm(ret);
  // The map pattern ignores what follows the value, so a pointer to a map must be turned away
  // first.
  if (n.find('*') != std::string::npos) return std::nullopt;
  auto m = map_re().search(n);
  if (!m) return std::nullopt;
  auto k = classify(m->str(1));
  auto v = classify(m->str(2));
  if (!scalar(k) || !scalar(v)) return std::nullopt;
  // The printer needs to know whether key or value is floating: those print every entry, not a checksum.
  return TypeSpec{"map", "", {{"first", k->cat, k->sub}, {"second", v->cat, v->sub}}};
}

}  // namespace quorvane::adapters::performance::harness
