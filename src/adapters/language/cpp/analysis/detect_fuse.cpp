/*
 * Finds an `if` that tests a key with count() and looks the same key up again in its body, and
 * records the spans a rewrite has to replace. Matching is done on token spellings at fixed
 * positions, so only simple shapes are recognised: one token for the container and one for the
 * key. The condition is checked first, then the body is scanned for look-ups, and a site results
 * only if there is at least one.
 */
#include "adapters/language/cpp/analysis/detect_fuse.hpp"

#include <algorithm>

#include "adapters/language/cpp/analysis/detect_helpers.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"
#include "util/strings.hpp"

namespace quorvane::adapters::cpp::analysis::detail {

namespace {

// The empty check matters because all_of is true for an empty range, and a key made only of minus
// signs is stripped down to nothing.
bool is_decimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<FuseSite> fuse_in_fn(CXCursor fn, const std::string& source) {
  std::optional<FuseSite> site;
  walk(fn, [&](CXCursor node) {
    if (kind(node) != CXCursor_IfStmt) return true;
    auto kids = children(node);
    if (kids.size() < 2) return true;
    auto ct = tokens(kids[0]);
    // `m.count(k)` is six tokens, with the container at 0 and the key at 4. In `a.m.count(k)`
    // token 2 is `m`, so it does not match.
    if (ct.size() < 6 || ct[1].spelling != "." || ct[2].spelling != "count" || ct[3].spelling != "(" ||
        ct[5].spelling != ")")
      return true;
    const std::string& var = ct[0].spelling;
    const std::string& key = ct[4].spelling;
    std::string_view unsigned_key = key;
    while (!unsigned_key.empty() && unsigned_key.front() == '-') unsigned_key.remove_prefix(1);
    if (!is_identifier(key) && !is_decimal(unsigned_key)) return true;
    // Only comparisons that mean "present": the rewrite tests `find(...) != end()`, so `== 0`, `> 1` and the
    // like would invert or change the condition.
    if (ct.size() != 6) {
      // Eight tokens leave room for one operator and one operand, as in `m.count(k) > 0` with `>`
      // at 6 and `0` at 7. Longer conditions are passed over.
      if (ct.size() != 8) return true;
      const std::string& op = ct[6].spelling;
      const std::string& lit = ct[7].spelling;
      bool present = (op == ">" && lit == "0") || (op == "!=" && lit == "0") || (op == ">=" && lit == "1") ||
                     (op == "==" && lit == "1");
      if (!present) return true;
    }
    auto tt = tokens(kids[1]);
    std::vector<Span> accesses;
    std::size_t n = tt.size();
    // A match moves past all its tokens, six for `m.at(k)` and four for `m[k]`, so the spans come
    // out in source order and never overlap.
    for (std::size_t i = 0; i < n;) {
      if (i + 5 < n && tt[i].spelling == var && tt[i + 1].spelling == "." && tt[i + 2].spelling == "at" &&
          tt[i + 3].spelling == "(" && tt[i + 4].spelling == key && tt[i + 5].spelling == ")") {
        accesses.emplace_back(tt[i].start, tt[i + 5].end);
        i += 6;
      } else if (i + 3 < n && tt[i].spelling == var && tt[i + 1].spelling == "[" &&
                 tt[i + 2].spelling == key && tt[i + 3].spelling == "]") {
        accesses.emplace_back(tt[i].start, tt[i + 3].end);
        i += 4;
      } else {
        ++i;
      }
    }
    if (accesses.empty()) return true;
    std::size_t if_start = std::min<std::size_t>(extent_start(node), source.size());
    // The search starts just before the `if`, and the test for 0 keeps the subtraction from
    // wrapping. With `{`, a newline and two spaces before it, if_start is 4, nl is 1 and the line
    // starts at 2.
    auto nl = source.rfind('\n', if_start == 0 ? 0 : if_start - 1);
    std::size_t line_start = (nl == std::string::npos || nl >= if_start) ? 0 : nl + 1;
    // Kept as the indent only if it is blank; when code such as `} else` precedes the `if` on its
    // line, the indent is left empty.
    std::string lead = source.substr(line_start, if_start - line_start);
    site = FuseSite{.func = spelling(fn),
                    .var = var,
                    .key = key,
                    .if_start = if_start,
                    .cond_start = ct.front().start,
                    .cond_end = ct.back().end,
                    .accesses = std::move(accesses),
                    .indent = util::strip(lead).empty() ? lead : std::string()};
    return false;
  });
  return site;
}

}  // namespace quorvane::adapters::cpp::analysis::detail
