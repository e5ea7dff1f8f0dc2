#include "adapters/language/cpp/pattern_fallback.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "util/regex.hpp"
#include "util/strings.hpp"

namespace quorvane::adapters::cpp {

namespace {

// The fallback patterns read raw text: no comments, literals or scopes are known to them. Whatever they get
// wrong is caught by the transform's build and the gate.
const util::Regex& vec_pattern() {
  static const util::Regex re(R"(std::vector<\s*([^>]*?)\s*>\s+(\w+)\s*;)");
  return re;
}
const util::Regex& bound_pattern() {
  static const util::Regex re(R"(for\s*\([^;]*;\s*\w+\s*<\s*([A-Za-z_]\w*))");
  return re;
}
// Anchored at the start that map_start() found, where it reads the groups in one pass.
const util::Regex& map_pattern() {
  static const util::Regex re(R"(\Gstd::map<\s*([^,]+?)\s*,\s*([^>]+?)\s*>\s+(\w+)\s*;)");
  return re;
}
// Matches at exactly the starts where map_pattern() does (a non-empty key up to the first comma, a non-empty
// mapped type up to the next '>', then the name), but without lazy groups, which the search retried from
// every "std::map<" of the text: a megabyte of them before one distant ">;" took minutes.
const util::Regex& map_start() {
  static const util::Regex re(R"(std::map<[^,]+,[^>]+>\s+\w+\s*;)");
  return re;
}

// True when `text` holds `lead` followed, in this order, by each of `then`. Every declaration match needs
// that much, and checking it first keeps a megabyte of unclosed template text from costing one lazy scan per
// occurrence of `lead`.
bool has_in_order(std::string_view text, std::string_view lead, std::string_view then) {
  auto pos = text.find(lead);
  if (pos == std::string_view::npos) return false;
  pos += lead.size();
  for (char c : then) {
    pos = text.find(c, pos);
    if (pos == std::string_view::npos) return false;
    ++pos;
  }
  return true;
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool one_of(std::string_view w, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Words that take a parenthesised operand before a block but never name a function.
bool keyword(std::string_view w) {
  return one_of(w, {"if",
                    "for",
                    "while",
                    "switch",
                    "catch",
                    "return",
                    "sizeof",
                    "alignof",
                    "alignas",
                    "decltype",
                    "noexcept",
                    "static_assert",
                    "typeid",
                    "throw",
                    "new",
                    "delete",
                    "do",
                    "else",
                    "case",
                    "co_await",
                    "co_return",
                    "co_yield",
                    "requires",
                    "constexpr",
                    "consteval",
                    "operator",
                    "asm",
                    "__asm__",
                    "__attribute__",
                    "__declspec",
                    "_Pragma",
                    "defined",
                    "explicit"});
}

// `TEST`, `TEST_F`, `BENCHMARK`: upper-case names are macros by convention, not functions. A single letter
// (`S::S()`) is more often a short class name.
bool macro_like(std::string_view w) {
  return w.size() > 1 && std::none_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Reads function headers backwards from a '{': a name, its balanced parameter list, then only qualifiers
// (`const`, `noexcept`, `override`, ...) and a constructor's initializer list before the body. Parentheses
// and braces are matched once, so each '{' costs only the text of its own header.
class HeaderScan {
 public:
  explicit HeaderScan(std::string_view text)
      : t_(text), open_paren_(text.size(), NONE), open_brace_(text.size(), NONE) {
    std::vector<std::size_t> parens, braces;
    for (std::size_t i = 0; i < t_.size(); ++i) {
      char c = t_[i];
      if (c == '(') parens.push_back(i);
      if (c == '{') braces.push_back(i);
      if (c == ')' && !parens.empty()) open_paren_[i] = parens.back(), parens.pop_back();
      if (c == '}' && !braces.empty()) open_brace_[i] = braces.back(), braces.pop_back();
    }
  }

  // The name of the function whose body opens at `brace`, or none.
  std::optional<std::string_view> header_before(std::size_t brace) const {
    std::size_t i = skip_qualifiers(ws_before(brace));
    std::size_t after_inits = initializers_before(i);
    if (after_inits != NONE) i = after_inits;
    if (i == 0 || t_[i - 1] != ')' || open_paren_[i - 1] == NONE) return std::nullopt;
    std::size_t open = open_paren_[i - 1];
    std::string_view params = t_.substr(open + 1, i - 1 - open - 1);
    if (params.find_first_of(";{}") != std::string_view::npos) return std::nullopt;
    std::string_view name = word_before(ws_before(open));
    if (name.empty() || keyword(name) || macro_like(name)) return std::nullopt;
    if (name.front() >= '0' && name.front() <= '9') return std::nullopt;
    return name;
  }

 private:
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

  std::size_t ws_before(std::size_t i) const {
    while (i > 0 && (t_[i - 1] == ' ' || t_[i - 1] == '\t' || t_[i - 1] == '\n' || t_[i - 1] == '\r')) --i;
    return i;
  }

  // The identifier that ends at `i` (empty when none does).
  std::string_view word_before(std::size_t i) const {
    std::size_t s = i;
    while (s > 0 && word_char(t_[s - 1])) --s;
    return t_.substr(s, i - s);
  }

  // Steps back over `const`, `volatile`, `&`, `&&`, `override`, `final` and `noexcept(...)`.
  std::size_t skip_qualifiers(std::size_t i) const {
    for (;;) {
      std::string_view w = word_before(i);
      if (one_of(w, {"const", "volatile", "override", "final", "noexcept", "mutable"})) {
        i = ws_before(i - w.size());
      } else if (i > 0 && t_[i - 1] == '&') {
        i = ws_before(i - 1);
      } else if (i > 0 && t_[i - 1] == ')' && open_paren_[i - 1] != NONE &&
                 word_before(ws_before(open_paren_[i - 1])) == "noexcept") {
        i = ws_before(ws_before(open_paren_[i - 1]) - 8);
      } else {
        return i;
      }
    }
  }

  // Where the parameter list ends when `i` ends a constructor's initializer list (`: a_(1), b_{2}`); NONE
  // otherwise.
  std::size_t initializers_before(std::size_t i) const {
    for (;;) {
      if (i == 0) return NONE;
      std::size_t open = t_[i - 1] == ')' ? open_paren_[i - 1] : t_[i - 1] == '}' ? open_brace_[i - 1] : NONE;
      if (open == NONE) return NONE;
      std::string_view member = word_before(ws_before(open));
      if (member.empty()) return NONE;
      std::size_t k = ws_before(ws_before(open) - member.size());
      if (k == 0) return NONE;
      if (t_[k - 1] == ',') {
        i = ws_before(k - 1);
        continue;
      }
      if (t_[k - 1] == ':' && (k < 2 || t_[k - 2] != ':')) return ws_before(k - 1);
      return NONE;
    }
  }

  std::string_view t_;
  std::vector<std::size_t> open_paren_, open_brace_;
};

}  // namespace

std::optional<std::string> enclosing_func(std::string_view head) {
  // A header ends at a '{', so nothing after the last one can be one: leaving that tail out spares a scan of
  // long brace-less text.
  auto last_brace = head.rfind('{');
  if (last_brace == std::string_view::npos) return std::nullopt;
  head = head.substr(0, last_brace + 1);
  HeaderScan scan(head);
  for (std::size_t b = last_brace + 1; b-- > 0;) {
    if (head[b] != '{') continue;
    if (auto name = scan.header_before(b)) return std::string(*name);
  }
  return std::nullopt;
}

std::optional<GrowthSite> growth_regex(const std::string& source) {
  if (!has_in_order(source, "std::vector<", ">;")) return std::nullopt;
  auto decl = vec_pattern().search(source);
  if (!decl) return std::nullopt;
  std::string elem(decl->str(1));
  std::string var(decl->str(2));
  // A plain substring test: any mention of "<var>.reserve" counts, even in a comment or a longer name.
  if (source.find(var + ".reserve") != std::string::npos) return std::nullopt;
  // The name is word characters only, so it needs no escaping.
  util::Regex grow("\\b" + var + R"(\.(push_back|emplace_back)\s*\()", {.jit = false});
  if (!grow.search(source)) return std::nullopt;
  std::optional<std::string> bound;
  std::string_view after = std::string_view(source).substr(decl->end());
  if (auto b = bound_pattern().search(after)) bound = std::string(b->str(1));
  return GrowthSite{
      .func = enclosing_func(std::string_view(source).substr(0, decl->start())),
      .var = std::move(var),
      .bound = std::move(bound),
      .insert_at = decl->end(),
      .elem_type = std::move(elem),
  };
}

std::optional<MapSite> map_regex(const std::string& source) {
  if (!has_in_order(source, "std::map<", ",>;")) return std::nullopt;
  auto at = map_start().search(source);
  if (!at) return std::nullopt;
  auto m = map_pattern().search(source, at->start());
  if (!m) return std::nullopt;
  return MapSite{
      .func = enclosing_func(std::string_view(source).substr(0, m->start())),
      .var = std::string(m->str(3)),
      .key = std::string(util::strip(m->str(1))),
      .val = std::string(util::strip(m->str(2))),
      .type_start = m->start(),
      .type_end = m->start() + 8,
  };
}

}  // namespace quorvane::adapters::cpp
