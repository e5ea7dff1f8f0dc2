/*
 * Turns the operand relations recorded during a coverage run into a verdict: nothing, or words
 * naming the first changed decision the inputs did not drive both ways. Before the build, macro
 * hooks and a recorder are spliced into the program text; as the program ends, the recorder writes
 * its key and bit lines to a file. Afterwards the files are merged, sites that already went every
 * way are dropped, a symbolizer maps the rest to source frames, and the decision rule judges them.
 * The recorder uses literal bit numbers that must stay equal to the relation constants. Sites and
 * symbolizer answers are matched by position alone, so their order must be kept.
 */
#include "adapters/domain/performance/decisions.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <set>
#include <utility>

#include "adapters/domain/performance/coverage.hpp"
#include "util/file_read.hpp"
#include "util/newlines.hpp"
#include "util/paths.hpp"
#include "util/proc.hpp"
#include "util/utf8.hpp"

namespace quorvane::adapters::performance {

namespace {

namespace fs = std::filesystem;

// Appended to the coverage program: the trace-cmp callbacks, which record per site how the operands
// related, and a destructor that writes the records. Nothing in it is traced, and it names no type through a
// keyword a user's macro may have redefined.
constexpr std::string_view DECISION_RUNTIME = R"QD(
#line 1 "quorvane-decisions"
#include <link.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#define QUORVANE_UNTRACED __attribute__((no_sanitize("coverage")))
namespace quorvane_decisions {
constexpr std::uint64_t SLOTS = 1ull << 16;
struct Slot { std::uint64_t key; std::uint32_t bits; };
Slot table[SLOTS];
QUORVANE_UNTRACED inline void note(std::uint64_t key, std::uint32_t bits) {
  std::uint64_t h = (key * 0x9E3779B97F4A7C15ull) >> 48;
  for (std::uint64_t n = 0; n < SLOTS; ++n, h = (h + 1) & (SLOTS - 1)) {
    std::uint64_t k = __atomic_load_n(&table[h].key, __ATOMIC_RELAXED);
    if (k == 0) {
      std::uint64_t none = 0;
      k = __atomic_compare_exchange_n(&table[h].key, &none, key, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)
              ? key : none;
    }
    if (k == key) {
      if ((__atomic_load_n(&table[h].bits, __ATOMIC_RELAXED) & bits) != bits)
        __atomic_fetch_or(&table[h].bits, bits, __ATOMIC_RELAXED);
      return;
    }
  }
}
QUORVANE_UNTRACED inline std::uint32_t relate(std::uint64_t a, std::uint64_t b, std::uint32_t width) {
  if (a == b) return 1u;
  const std::uint32_t shift = 64 - width;
  const std::int64_t sa = static_cast<std::int64_t>(a << shift) >> shift;
  const std::int64_t sb = static_cast<std::int64_t>(b << shift) >> shift;
  return (sa < sb ? 2u : 4u) | (a < b ? 8u : 16u);
}
QUORVANE_UNTRACED inline std::uint32_t constant(std::uint64_t c, std::uint32_t width) {
  const std::uint64_t ones = width == 64 ? ~0ull : (1ull << width) - 1;
  return 64u | (c == 0 || c == ones ? 128u : 0u);
}
QUORVANE_UNTRACED inline std::uint64_t site(void* pc) { return reinterpret_cast<std::uintptr_t>(pc); }
__attribute__((noinline)) QUORVANE_UNTRACED bool flag(bool b) noexcept {
  note(site(__builtin_return_address(0)), (b ? 1u : 32u) | 512u);
  return b;
}

QUORVANE_UNTRACED decltype(dl_iterate_phdr(nullptr, nullptr)) base_of(dl_phdr_info* info, std::size_t,
                                                                      void* out) {
  *static_cast<std::uint64_t*>(out) = info->dlpi_addr;
  return 1;
}
__attribute__((destructor)) QUORVANE_UNTRACED void dump() {
  const char* dir = std::getenv("QUORVANE_DECISIONS");
  if (!dir) return;
  std::uint64_t base = 0;
  dl_iterate_phdr(base_of, &base);
  char path[4096];
  // Each process of the check its own file, whatever pid its sandbox gives it.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::snprintf(path, sizeof path, "%s/%llu-%llx-%llx.dec", dir, static_cast<unsigned long long>(getpid()),
                static_cast<unsigned long long>(now.tv_sec * 1000000000ll + now.tv_nsec),
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&table)));
  std::FILE* f = std::fopen(path, "w");
  if (!f) return;
  for (std::uint64_t i = 0; i < SLOTS; ++i) {
    const std::uint64_t key = table[i].key;
    if (key == 0) continue;
    const std::uint64_t low = key & ((1ull << 48) - 1);
    std::fprintf(f, "%llx %x\n", static_cast<unsigned long long>((key >> 48 << 48) | (low - base)),
                 static_cast<unsigned>(table[i].bits));
  }
  std::fclose(f);
}
}  // namespace quorvane_decisions
// The harness's bound ends a process without its destructors: it writes the record first.
extern "C" QUORVANE_UNTRACED void quorvane_decisions_dump(void) { quorvane_decisions::dump(); }
__attribute__((noinline)) QUORVANE_UNTRACED decltype(0) quorvane_order(decltype(0) r) noexcept {
  quorvane_decisions::note(quorvane_decisions::site(__builtin_return_address(0)),
                           r == 0 ? 1u : r < 0 ? 10u : 20u);
  return r;
}
extern "C" {
#define QUORVANE_CMP(N, T)                                                                             \
  QUORVANE_UNTRACED void __sanitizer_cov_trace_cmp##N(T a, T b) {                                    \
    quorvane_decisions::note(quorvane_decisions::site(__builtin_return_address(0)),                  \
                             quorvane_decisions::relate(a, b, N * 8));                                \
  }                                                                                                   \
  QUORVANE_UNTRACED void __sanitizer_cov_trace_const_cmp##N(T a, T b) {                              \
    quorvane_decisions::note(quorvane_decisions::site(__builtin_return_address(0)),                  \
                             quorvane_decisions::relate(a, b, N * 8) | quorvane_decisions::constant(a, N * 8)); \
  }
QUORVANE_CMP(1, std::uint8_t)
QUORVANE_CMP(2, std::uint16_t)
QUORVANE_CMP(4, std::uint32_t)
QUORVANE_CMP(8, std::uint64_t)
QUORVANE_UNTRACED void __sanitizer_cov_trace_switch(std::uint64_t value, std::uint64_t* cases) {
  const std::uint64_t at = quorvane_decisions::site(__builtin_return_address(0));
  for (std::uint64_t i = 0; i < cases[0] && i < 65535; ++i)
    quorvane_decisions::note(at + ((i + 1) << 48), (value == cases[2 + i] ? 1u : 32u) | 256u);
}
QUORVANE_UNTRACED void __sanitizer_cov_8bit_counters_init(char*, char*) {}
}
)QD";

// Masks the program address out of a key. The recorder adds a switch case's number, counted from
// 1, above bit 48, so the second case of a switch has 2 there; this width must match the
// recorder's shift.
constexpr std::uint64_t LOW48 = (std::uint64_t{1} << 48) - 1;

// Sites whose operands went every way prove any test made on them.
constexpr unsigned EVERY_WAY = relation::EQ | relation::SLT | relation::SGT | relation::ULT | relation::UGT;

// The cast is needed because isalnum is undefined for negative values, which a plain char holding
// a non-ASCII byte can have.
bool decision_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Selects the test both_ways applies: equality asks for an equal and an unequal pair, relational
// for pairs on both sides of the operands. none means that no operator was recognised.
enum class Kind { none, equality, relational };

// The comparison operator at `col` (1-based) of `line`, and how it decides; `equal_true` tells `==` (true
// when equal) from `!=`.
struct Operator {
  Kind kind = Kind::none;
  // The operator as written. Its length tells expression_at where the right operand begins, and
  // "==" against "!=" picks the wording in decision_gap. Empty when the kind was set without
  // reading an operator.
  std::string token;
};

// Looks only at the text starting exactly at the column and does not search for an operator
// nearby, so a column on a name gives none and leaves the caller to try a call instead.
Operator operator_at(std::string_view line, int col) {
  // A frame without a parsed position has column 0 and ends here, as does a column past the end of
  // the line.
  if (col < 1 || static_cast<std::size_t>(col) > line.size()) return {};
  const std::string_view at = line.substr(static_cast<std::size_t>(col - 1));
  // Longer tokens come first: with "<=" ahead of "<=>", or the single characters ahead of these, a
  // three-way comparison would be read as "<=" and "!=" as "!". The logical operators count as
  // equality because they test a value for truth, not for order.
  for (std::string_view t : {"<=>", "==", "!=", "<=", ">=", "&&", "||"})
    if (at.starts_with(t))
      return {t == "<=>" || t == "<=" || t == ">=" ? Kind::relational : Kind::equality, std::string(t)};
  // Shifts begin with the same character as an order test, so they must be ruled out before the
  // next check; "a << 2" gives none.
  if (at.starts_with("<<") || at.starts_with(">>") || at.starts_with("->")) return {};
  if (at.starts_with("<") || at.starts_with(">")) return {Kind::relational, std::string(at.substr(0, 1))};
  if (at.starts_with("!") || at.starts_with("?")) return {Kind::equality, std::string(at.substr(0, 1))};
  return {};
}

// Library functions whose comparisons on the rewrite's operands are the rewrite's decisions.
bool listed(std::string name) {
  // Operator names are handled apart, since cutting at '<' further down would leave only
  // "operator" of "operator<".
  if (name.starts_with("operator")) {
    const std::string op = without_blanks(name.substr(8));
    // Only the start is compared, so "operator==<char>" still matches. The same leniency would let
    // "operator<<" match "<", hence the explicit exclusion of shifts.
    for (std::string_view t : {"<=>", "==", "!=", "<=", ">=", "<", ">"})
      if (op.starts_with(t) && !op.starts_with("<<") && !op.starts_with(">>")) return true;
    return false;
  }
  // Template arguments go first, because a "::" inside them could otherwise be taken for the last
  // separator: "std::min<ns::T>" becomes "std::min" and then "min".
  name = name.substr(0, name.find('<'));
  // The last part of a qualified name or of a member access.
  if (const auto cut = name.find_last_of(":.>"); cut != std::string::npos) name = name.substr(cut + 1);
  // Matched as whole names, so "min" does not cover "min_element" and each variant needs its own
  // entry.
  static const std::set<std::string, std::less<>> names = {"min",
                                                           "max",
                                                           "clamp",
                                                           "minmax",
                                                           "at",
                                                           "compare",
                                                           "memcmp",
                                                           "strcmp",
                                                           "strncmp",
                                                           "equal",
                                                           "lexicographical_compare",
                                                           "min_element",
                                                           "max_element",
                                                           "minmax_element"};
  return names.count(name) > 0;
}

// The call whose name holds `at` (0-based) of `line`: the name chain (`std::min<long>`, `v.at`, `p->at`)
// around it and the call's parentheses.
std::string call_at(std::string_view line, std::size_t at) {
  // Example: in "x = p->at(i);" with the position on "at", the walk to the left passes the arrow
  // and "p" and stops at the blank, the walk to the right takes "at" and then the parentheses, and
  // the result is "p->at(i)".
  auto chain = [&](std::size_t i) { return decision_word_char(line[i]) || line[i] == ':' || line[i] == '.'; };
  std::size_t from = std::min(at, line.size());
  while (from > 0) {
    if (chain(from - 1)) {
      --from;
    } else if (from >= 2 && line[from - 1] == '>' && line[from - 2] == '-') {
      // The arrow is stepped over as a pair; a '-' or '>' on its own is an operator and ends the
      // name.
      from -= 2;
    } else {
      break;
    }
  }
  std::size_t end = at;
  while (end < line.size() && chain(end)) ++end;
  // Template arguments of the name.
  if (end < line.size() && line[end] == '<') {
    // Counts nesting so that in "min<vector<int>>(" the second '>' closes the list, not the first.
    int depth = 0;
    std::size_t i = end;
    for (; i < line.size(); ++i) {
      if (line[i] == '<') ++depth;
      if (line[i] == '>' && --depth == 0) break;
      // The '<' may have been an order test after all; a statement end or an opening brace stops
      // the search for a closing '>'.
      if (line[i] == ';' || line[i] == '{') break;
    }
    // The end moves only when the closing '>' was found; otherwise the name stays as it was before
    // the '<'.
    if (i < line.size() && line[i] == '>') end = i + 1;
  }
  std::size_t open = end;
  while (open < line.size() && line[open] == ' ') ++open;
  // Without a parenthesis the result is the bare name. A call that continues on the next line is
  // cut at the end of this one, because only a single line is seen.
  if (open < line.size() && line[open] == '(') {
    end = open;
    int depth = 0;
    for (; end < line.size(); ++end) {
      if (line[end] == '(') ++depth;
      if (line[end] == ')' && --depth == 0) {
        ++end;
        break;
      }
    }
  }
  return std::string(line.substr(from, end - from));
}

// The operand expression around the operator at `op` (0-based) of `line`, of `len` characters: out to the
// first unmatched bracket, or a separator at its own depth, on either side.
std::string expression_at(std::string_view line, std::size_t op, std::size_t len) {
  // Tells where an operand ends at its own bracket depth. Single '&' and '|' belong to the
  // operand, doubled ones separate, and so does an assignment.
  auto separator = [&](std::size_t i) {
    const char c = line[i];
    if (c == ';' || c == ',' || c == '{' || c == '}' || c == '?' || c == ':') return true;
    // Both halves of "&&" and "||" must be recognised: the scan to the right meets the first
    // character, the scan to the left meets the second.
    if ((c == '&' || c == '|') && i + 1 < line.size() && line[i + 1] == c) return true;
    if ((c == '&' || c == '|') && i > 0 && line[i - 1] == c) return true;
    if (c == '=') {
      const char before = i > 0 ? line[i - 1] : ' ', after = i + 1 < line.size() ? line[i + 1] : ' ';
      // The neighbours tell an assignment from a comparison: in "m = a == b" only the first '='
      // separates. A compound assignment such as "+=" separates too.
      return after != '=' && before != '=' && before != '!' && before != '<' && before != '>';
    }
    return false;
  };
  std::size_t from = op;
  // Walking left, a closing bracket enters a level and an opening one leaves it. In "if (f(a, b) <
  // n)" the comma is skipped at depth 1 and the parenthesis after "if" stops the walk at depth 0,
  // so the result is "f(a, b) < n".
  for (int depth = 0; from > 0; --from) {
    const char c = line[from - 1];
    if (c == ')' || c == ']') ++depth;
    if (c == '(' || c == '[') {
      if (depth == 0) break;
      --depth;
    }
    if (depth == 0 && separator(from - 1)) break;
  }
  // Starts behind the operator, so that a "&&" or "?" being quoted is not taken for its own
  // separator.
  std::size_t to = op + len;
  for (int depth = 0; to < line.size(); ++to) {
    const char c = line[to];
    if (c == '(' || c == '[') ++depth;
    if (c == ')' || c == ']') {
      if (depth == 0) break;
      --depth;
    }
    if (depth == 0 && separator(to)) break;
  }
  std::string_view e = line.substr(from, to - from);
  while (!e.empty() && std::isspace(static_cast<unsigned char>(e.front()))) e.remove_prefix(1);
  while (!e.empty() && std::isspace(static_cast<unsigned char>(e.back()))) e.remove_suffix(1);
  // In a statement without brackets the walk reaches the keyword at the start of the line, so
  // "return a < b;" has to lose it to give "a < b".
  for (std::string_view kw : {"return ", "if ", "while "})
    if (e.starts_with(kw)) e.remove_prefix(kw.size());
  return std::string(e);
}

// Whether relations `r` make a test of `kind` go both ways. An equality goes both ways with an equal and an
// unequal pair. An order test, whose direction and strictness the optimiser may have changed, with pairs on
// both sides of it, in each reading of the operands' signs that the test may use; a test of two variables,
// or against 0 or all ones, that came out as an equality (a loop's exit or guard) also with an equal and an
// unequal pair.
bool both_ways(unsigned r, Kind kind) {
  using namespace relation;
  // Traced comparisons show an unequal pair through the order bits, while switch cases and
  // overflow flags show it through NE, so either kind counts.
  const bool equality = (r & EQ) && (r & (SLT | SGT | ULT | UGT | NE));
  // Switch and flag sites carry no order bits, so the order test below could never be met for
  // them.
  if (kind == Kind::equality || (r & (SWITCH | FLAG))) return equality;
  // The record does not say whether the test was signed. For 8-bit operands 255 and 1 the signed
  // reading is less and the unsigned one greater, so both readings are tracked apart.
  const bool signed_sides = (r & SLT) && (r & SGT), unsigned_sides = (r & ULT) && (r & UGT);
  // Against 0 or all ones, an unsigned order test becomes an equality ("n > 0" as "n != 0") and only a
  // signed one stays an order test.
  const bool sides = (r & SIGNED_ONLY) ? signed_sides || equality : signed_sides && unsigned_sides;
  // Example: "x < 10" traced against the constant 10 with x = 3 and x = 10 records 20 | 1 | 64,
  // which has an equal pair but only one side, and fails. Adding x = 11 contributes 10 and
  // completes both sides. Between two variables, the equal and unequal pair would have been
  // enough.
  return sides || (!(r & CONST) && equality);
}

// The width an expression is quoted at.
constexpr std::size_t EXPRESSION_WIDTH = 80;

}  // namespace

// Makes expressions comparable whatever their formatting: "a  <b" and "a < b" both become "a<b".
// Blanks between words and inside string literals go as well.
std::string without_blanks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

// A match is refused only where word characters meet on both sides of its edge: "a<b" is not held
// by "xa<b", but "(a)<b" may follow a name. After a refused match the search goes on one character
// later, so a later whole occurrence still counts.
bool holds_expression(std::string_view text, std::string_view expr) {
  // An empty expression would be found everywhere, and a decision whose text could not be cut out
  // would then pass as the original's.
  if (expr.empty()) return false;
  for (auto at = text.find(expr); at != std::string_view::npos; at = text.find(expr, at + 1)) {
    const bool open = at == 0 || !decision_word_char(text[at - 1]) || !decision_word_char(expr.front());
    const std::size_t end = at + expr.size();
    const bool close =
        end == text.size() || !decision_word_char(text[end]) || !decision_word_char(expr.back());
    if (open && close) return true;
  }
  return false;
}

// Put ahead of the rewrite's source, after the harness's headers: the overflow-checked builtins and the
// library's byte comparisons, whose outcome no traced comparison shows, hand it to a recorder on the way.
// Outside constant evaluation only; a qualified call (std::memcmp) finds the recorder in std as well.
std::string decision_hooks() {
  // These are declarations only; the definitions come with the runtime appended at the end of the
  // program, so the signatures in both texts must agree.
  std::string out =
      "namespace quorvane_decisions { bool flag(bool) noexcept; }\n"
      "decltype(0) quorvane_order(decltype(0)) noexcept;\n"
      "namespace std { using ::quorvane_order; }\n";
  // Holds 21 names: for each of three operations the generic form and six typed ones, such as
  // __builtin_saddl_overflow.
  std::vector<std::string> builtins;
  for (const char* op : {"add", "sub", "mul"}) {
    builtins.push_back(std::string("__builtin_") + op + "_overflow");
    for (const char* sign : {"s", "u"})
      for (const char* width : {"", "l", "ll"})
        builtins.push_back(std::string("__builtin_") + sign + op + width + "_overflow");
  }
  // A macro is not expanded again inside its own expansion, so the inner name reaches the real
  // builtin. The constant-evaluated branch must skip the recorder, which is not constexpr and
  // would make a constant expression ill-formed.
  for (const auto& b : builtins)
    out += "#define " + b + "(a, b, r) (__builtin_is_constant_evaluated() ? " + b +
           "(a, b, r) : ::quorvane_decisions::flag(" + b + "(a, b, r)))\n";
  // "std::memcmp(a, b, n)" becomes "std::quorvane_order(memcmp(a, b, n))": the qualifier sticks to
  // the recorder, which is why std needs the using declaration. Being function-like, the macros
  // leave a name without parentheses alone, such as one whose address is taken.
  for (const char* f : {"memcmp", "strcmp", "strncmp", "bcmp", "wmemcmp", "wcscmp"})
    out += std::string("#define ") + f + "(...) quorvane_order(" + f + "(__VA_ARGS__))\n";
  return out;
}

// The hooks go in after the first character of the mark, so the source's line directive still
// follows them and the source keeps its own line numbers. Without the mark the hooks are left out,
// but the runtime is appended all the same.
std::string with_decision_runtime(const std::string& program) {
  std::string out = program;
  if (const auto at = out.find(SOURCE_MARK); at != std::string::npos) out.insert(at + 1, decision_hooks());
  return out + std::string(DECISION_RUNTIME);
}

std::optional<std::map<std::uint64_t, unsigned>> read_decisions(const std::string& dir) {
  std::optional<std::map<std::uint64_t, unsigned>> found;
  // With an error code a missing or unreadable folder does not throw, but gives an empty iteration
  // and so no records.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".dec") continue;
    // The result comes into being with the first record file, before it is read. An empty or
    // unreadable file therefore gives an empty map, which the caller treats differently from none.
    std::map<std::uint64_t, unsigned>& out = found ? *found : found.emplace();
    std::string text;
    try {
      text = util::read_text(e.path());
    } catch (const std::exception&) {
      continue;
    }
    for (const auto& line : util::split_lines(text)) {
      const auto space = line.find(' ');
      if (space == std::string::npos) continue;
      std::uint64_t key = 0;
      unsigned bits = 0;
      const char* p = line.data();
      // Both numbers are hexadecimal. A line on which either fails to parse is dropped, and the
      // rest of the file still counts.
      if (std::from_chars(p, p + space, key, 16).ec != std::errc() ||
          std::from_chars(p + space + 1, p + line.size(), bits, 16).ec != std::errc())
        continue;
      // Relations of one site add up over all processes: bits 1 from one run and a from another
      // give b. This works because the recorder subtracts the load address, so a site has the same
      // key in each process.
      out[key] |= bits;
    }
  }
  return found;
}

// Reads pairs of lines, a function name and then its location, until an empty line closes the
// site.
std::vector<std::vector<Frame>> parse_symbolized(std::string_view text) {
  std::vector<std::vector<Frame>> out;
  std::vector<Frame> frames;
  const std::vector<std::string> lines = util::split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // An entry is added even when no frame was collected, because judge_decisions matches entries
    // to addresses by index and a skipped one would shift all later sites.
    if (lines[i].empty()) {
      out.push_back(std::move(frames));
      frames.clear();
      continue;
    }
    // A function name with no location line after it is cut-off output and is not kept as a frame.
    if (i + 1 >= lines.size()) break;
    Frame f{.function = lines[i]};
    const std::string& where = lines[++i];
    // file:line:col, the file itself may hold colons.
    const auto c2 = where.rfind(':');
    // Searching from the right keeps colons in the path: "/a:b/x.cpp:12:7" gives "/a:b/x.cpp", 12
    // and 7. The check for 0 keeps c2 - 1 from wrapping round to a search of the whole string.
    const auto c1 = c2 == std::string::npos || c2 == 0 ? std::string::npos : where.rfind(':', c2 - 1);
    if (c1 != std::string::npos) {
      f.file = where.substr(0, c1);
      // Text that is not a number leaves the line at 0, and decision_gap passes over such a frame.
      std::from_chars(where.data() + c1 + 1, where.data() + c2, f.line);
      std::from_chars(where.data() + c2 + 1, where.data() + where.size(), f.col);
    }
    frames.push_back(std::move(f));
  }
  // Keeps the last site when the output does not end with an empty line.
  if (!frames.empty()) out.push_back(std::move(frames));
  return out;
}

// For each site, finds the innermost frame in the rewrite's source, works out which decision of
// that line was made and how it is written, and skips it when it went both ways or was kept from
// the original. What remains is a gap, and the earliest one is reported.
std::optional<std::string> decision_gap(const DecisionFacts& facts) {
  const std::string original = without_blanks(facts.original);
  // Caches header lines by path. An unreadable header is stored as no lines, so it is asked for
  // once and then gives empty text.
  std::map<std::string, std::vector<std::string>> headers;
  auto header_line = [&](const Frame& f) -> std::string {
    auto it = headers.find(f.file);
    if (it == headers.end()) {
      const std::optional<std::string> text = facts.header ? facts.header(f.file) : std::nullopt;
      it = headers.emplace(f.file, text ? util::split_lines(*text) : std::vector<std::string>{}).first;
    }
    const auto& ls = it->second;
    return f.line >= 1 && static_cast<std::size_t>(f.line) <= ls.size()
               ? ls[static_cast<std::size_t>(f.line - 1)]
               : "";
  };
  struct Gap {
    int line;
    int col;
    std::string words;
  };
  // Sites do not arrive in source order, so the gap with the smallest line and column is kept;
  // this makes the message independent of the code's layout in the binary.
  std::optional<Gap> first;
  for (const auto& [rel, frames] : facts.sites) {
    // Frames run from innermost outward. u == 0 means that the comparison lies directly in the
    // rewrite's code; otherwise frames[u - 1] is the function the rewrite called, and frames[0] is
    // where the comparison was made.
    std::size_t u = 0;
    while (u < frames.size() && util::path_name(frames[u].file) != facts.source_name) ++u;
    if (u == frames.size()) continue;
    const Frame& at = frames[u];
    // The binary search relies on the changed lines being sorted in ascending order.
    if (!std::binary_search(facts.changed.begin(), facts.changed.end(), at.line)) continue;
    if (at.line < 1 || static_cast<std::size_t>(at.line) > facts.rewrite_lines.size()) continue;
    const std::string_view text = facts.rewrite_lines[static_cast<std::size_t>(at.line - 1)];
    Operator op;
    std::string expr;
    const Operator here = operator_at(text, at.col);
    const std::size_t col0 = static_cast<std::size_t>(std::max(at.col, 1) - 1);
    // Comes before the operator is looked at, since these sites record only equal or not equal and
    // must not be judged as an order test because of the text at their column.
    if (u == 0 && (rel & (relation::SWITCH | relation::FLAG))) {
      // Each case of a switch the rewrite adds must be met; an overflow check must see both outcomes.
      op.kind = Kind::equality;
      expr = col0 < text.size() ? call_at(text, col0) : "";
    } else if (u == 0 && here.kind != Kind::none) {
      op = here;
      expr = expression_at(text, col0, here.token.size());
    } else if (u == 0) {
      // A listed call the optimiser folded into the rewrite's line.
      expr = col0 < text.size() ? call_at(text, col0) : "";
      const std::string name = expr.substr(0, expr.find('('));
      if (!listed(name)) continue;
      op.kind = Kind::relational;
    } else {
      // Library code: the rewrite's decision only inside a listed function it called.
      if (!listed(frames[u - 1].function)) continue;
      // The kind comes from the header line that holds the comparison, while the quoted expression
      // comes from the rewrite's line, the only text its reader can relate to.
      op = operator_at(header_line(frames[0]), frames[0].col);
      // When the header cannot be read, or has no operator at that column, the site is judged as
      // an order test.
      if (op.kind == Kind::none) op.kind = Kind::relational;
      const Operator own = operator_at(text, at.col);
      expr = own.kind != Kind::none ? expression_at(text, col0, own.token.size())
                                    : (col0 < text.size() ? call_at(text, col0) : "");
    }
    if (both_ways(rel, op.kind)) continue;
    const std::optional<bool> kept =
        facts.kept ? facts.kept->kept_at(static_cast<unsigned>(at.line), static_cast<unsigned>(at.col))
                   : std::nullopt;
    if (kept ? *kept : holds_expression(original, without_blanks(expr))) continue;
    const std::string quoted = "'" + util::shortened(expr, EXPRESSION_WIDTH) + "'";
    std::string words;
    if (u == 0 && (rel & relation::FLAG)) {
      // Reaching this point means one outcome is missing. If true was seen, false is the missing
      // one, and the other way round.
      words = "the inputs never make " + quoted + ((rel & relation::EQ) ? " false" : " true");
    } else if (u == 0 && (op.token == "==" || op.token == "!=") && !(rel & relation::SWITCH)) {
      // For "==" a missing equal pair means never true, for "!=" it means never false; with only
      // equal pairs both answers flip.
      const bool never_equal = !(rel & relation::EQ);
      words = "the inputs never make " + quoted + ((never_equal == (op.token == "==")) ? " true" : " false");
    } else {
      words = "the inputs never make " + quoted + " go both ways";
    }
    words += " at line " + std::to_string(at.line) + " of the rewrite: not proven";
    if (!first || std::tie(at.line, at.col) < std::tie(first->line, first->col))
      first = Gap{at.line, at.col, std::move(words)};
  }
  if (!first) return std::nullopt;
  return first->words;
}

namespace {

// Prefers the tool with the version in its name and falls back to the plain one; none when neither
// is found.
std::optional<std::string> symbolizer() {
  if (auto p = util::find_executable("llvm-symbolizer-14")) return p;
  return util::find_executable("llvm-symbolizer");
}

// The name the rewrite's lines are compiled under, from the program's line directive.
std::string source_name_of(std::string_view program) {
  // The name lies between the end of the mark and the closing quote at the end of that line; the
  // result is empty when either is absent.
  const auto at = program.find(SOURCE_MARK);
  if (at == std::string_view::npos) return {};
  const auto from = at + SOURCE_MARK.size();
  const auto end = program.find("\"\n", from);
  if (end == std::string_view::npos) return {};
  return util::path_name(program.substr(from, end - from));
}

constexpr int SYMBOLIZER_SEC = 60;

}  // namespace

// An empty result means nothing speaks against the rewrite, so each step that fails must return
// words instead; otherwise a run that could not be read would pass as proven.
std::optional<std::string> judge_decisions(const runtime::ProcessRunner& runner, const std::string& binary,
                                           const std::string& program, const std::string& dir,
                                           std::string_view original, const std::vector<int>& changed,
                                           const cpp::analysis::KeptDecisions* kept) {
  // A run that ended without writing its records (it left through _exit) shows nothing.
  const auto records = read_decisions(dir);
  if (!records) return "the coverage run of the rewrite wrote no record of its decisions: not proven";
  // The index in this list links a site's relations to its symbolized frames further down, so it
  // must not be reordered or filtered after the addresses are written.
  std::vector<std::pair<std::uint64_t, unsigned>> open;
  for (const auto& [key, rel] : *records)
    if ((rel & EVERY_WAY) != EVERY_WAY || (rel & (relation::SWITCH | relation::FLAG)))
      open.emplace_back(key, rel);
  // Ends before the symbolizer is looked up, so a run whose sites all went every way does not need
  // the tool.
  if (open.empty()) return std::nullopt;
  const auto tool = symbolizer();
  if (!tool) return "llvm-symbolizer-14 is needed to read the decisions of the rewrite: not proven";
  std::string addresses;
  char buf[32];
  for (const auto& [key, rel] : open) {
    // The return address of the callback's call: one byte back lies inside the call.
    const auto r = std::to_chars(buf, buf + sizeof buf, (key & LOW48) - 1, 16);
    // One address for each open site, repeats included: the cases of one switch share an address,
    // and leaving out the duplicates would break the match by position.
    addresses += "0x" + std::string(buf, r.ptr) + "\n";
  }
  runtime::RunOptions opts = runtime::cpu_bounded(SYMBOLIZER_SEC);
  opts.input_text = addresses;
  // Raises the output limit to at least 64 MiB, as each address can give many inlined frames; a
  // larger limit already set is kept.
  opts.max_output_bytes = std::max<std::size_t>(opts.max_output_bytes, 64u << 20);
  const runtime::RunResult s =
      runner.run({*tool, "--obj=" + binary, "--inlining", "--functions=short", "--output-style=LLVM"}, opts);
  if (!s.ok())
    return "the decisions of the rewrite could not be read (exit status " + std::to_string(s.returncode) +
           "): not proven";
  const auto symbolized = parse_symbolized(s.stdout);
  DecisionFacts facts;
  // Stops at the shorter list, so output that ends early leaves the last sites without frames and
  // out of the judgement.
  for (std::size_t i = 0; i < open.size() && i < symbolized.size(); ++i)
    facts.sites.emplace_back(open[i].second, symbolized[i]);
  facts.source_name = source_name_of(program);
  // Has to live until decision_gap returns, because rewrite_lines holds views into these strings.
  const auto program_lines = util::split_lines(program);
  std::vector<std::string_view> lines;
  if (const auto first = source_first_line(program))
    for (auto i = static_cast<std::size_t>(*first - 1); i < program_lines.size(); ++i)
      lines.emplace_back(program_lines[i]);
  facts.rewrite_lines = std::move(lines);
  facts.original = original;
  facts.kept = kept;
  facts.changed = changed;
  // Turns a read failure into none, so an unreadable header only loses the operator's text and
  // does not end the judgement.
  facts.header = [](const std::string& path) -> std::optional<std::string> {
    try {
      return util::read_text(path);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  return decision_gap(facts);
}

}  // namespace quorvane::adapters::performance
