#include "adapters/domain/performance/compare.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "adapters/domain/performance/compare_internal.hpp"
#include "runtime/harness_protocol.hpp"
#include "util/quote.hpp"
#include "util/utf8.hpp"

namespace quorvane::adapters::performance {

namespace {

constexpr std::array<bool, 128> ascii_space() {
  std::array<bool, 128> t{};
  for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[c] = true;
  for (unsigned c = 0x1C; c <= 0x1F; ++c) t[c] = true;
  return t;
}
constexpr std::array<bool, 128> ASCII_SPACE = ascii_space();

// Byte length of the white-space character at s[i], or 0 when there is none.
inline std::size_t space_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return ASCII_SPACE[b] ? 1 : 0;
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (b == 0xC2) return (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;
  if (b == 0xE1) return (at(1) == 0x9A && at(2) == 0x80) ? 3 : 0;
  if (b == 0xE2) {
    unsigned c1 = at(1), c2 = at(2);
    if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c1 == 0x81 && c2 == 0x9F) return 3;
    return 0;
  }
  if (b == 0xE3) return (at(1) == 0x80 && at(2) == 0x80) ? 3 : 0;
  return 0;
}

// Walks the tokens of one text.
class Tokens {
 public:
  explicit Tokens(std::string_view s) : s_(s) {}

  // The next token, or false at the end.
  bool next(std::string_view& tok) {
    std::size_t n = s_.size();
    while (pos_ < n) {
      auto b = static_cast<unsigned char>(s_[pos_]);
      if (b < 0x80) {
        if (!ASCII_SPACE[b]) break;
        ++pos_;
        continue;
      }
      std::size_t w = space_at(s_, pos_);
      if (w == 0) break;
      pos_ += w;
    }
    if (pos_ >= n) return false;
    std::size_t start = pos_;
    while (pos_ < n) {
      auto b = static_cast<unsigned char>(s_[pos_]);
      // Most bytes are digits or letters: test the table only for ASCII, the sequences only past it.
      if (b < 0x80) {
        if (ASCII_SPACE[b]) break;
        ++pos_;
      } else {
        if (space_at(s_, pos_) != 0) break;
        ++pos_;
      }
    }
    tok = s_.substr(start, pos_ - start);
    return true;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Scans a run of digits with single underscores between digits from `i`; returns the count of digits, or -1
// for a misplaced underscore.
int digits(std::string_view t, std::size_t& i, bool& underscores) {
  int count = 0;
  while (i < t.size()) {
    if (is_digit(t[i])) {
      ++count;
      ++i;
    } else if (t[i] == '_' && count > 0 && i + 1 < t.size() && is_digit(t[i + 1])) {
      underscores = true;
      ++i;
    } else {
      break;
    }
  }
  return count;
}

// Line breaks of first_diff: byte length of the break at s[i], or 0.
inline std::size_t break_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
  if (b == '\n' || b == '\v' || b == '\f' || b == 0x1C || b == 0x1D || b == 0x1E) return 1;
  if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    auto c = static_cast<unsigned char>(s[i + 2]);
    if (c == 0xA8 || c == 0xA9) return 3;
  }
  return 0;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w = break_at(s, i);
    if (w == 0) {
      ++i;
      continue;
    }
    out.push_back(s.substr(start, i - start));
    i += w;
    start = i;
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

}  // namespace

namespace detail {

Number read_number(std::string_view tok) {
  Number n;
  // Fast path: from_chars reads the common forms; what it leaves (a '+', underscores, a magnitude out of
  // range) goes through the full grammar below. Of its own extras only "nan(...)" and hexadecimal need
  // refusing, and a hexadecimal token never reads whole.
  if (!tok.empty() && tok.back() != ')') {
    double v = 0;
    auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    if (ec == std::errc() && p == tok.data() + tok.size()) {
      n.ok = true;
      n.value = v;
      // Anything besides digits and a sign is a point, an exponent or a word: the token looks floating.
      // Printed floating values carry their point early, so scan from the front.
      n.floating = tok.find_first_not_of("-0123456789") != std::string_view::npos;
      return n;
    }
  }
  std::size_t i = 0;
  bool neg = false;
  if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) {
    neg = tok[i] == '-';
    ++i;
  }
  std::string_view rest = tok.substr(i);
  if (iequals(rest, "inf") || iequals(rest, "infinity")) {
    n = {true, true, neg ? -HUGE_VAL : HUGE_VAL};
    return n;
  }
  if (iequals(rest, "nan")) {
    n = {true, true, std::nan("")};
    return n;
  }
  bool underscores = false;
  int count = digits(tok, i, underscores);
  bool floating = false;
  if (count < 0) return n;
  if (i < tok.size() && tok[i] == '.') {
    floating = true;
    ++i;
    // A fraction starts with a digit; an underscore right after the point is not between two digits.
    if (i < tok.size() && tok[i] == '_') return n;
    int frac = digits(tok, i, underscores);
    if (frac < 0) return n;
    count += frac;
  }
  if (count == 0) return n;
  if (i < tok.size() && (tok[i] == 'e' || tok[i] == 'E')) {
    floating = true;
    ++i;
    if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) ++i;
    if (i < tok.size() && tok[i] == '_') return n;
    if (digits(tok, i, underscores) <= 0) return n;
  }
  if (i != tok.size()) return n;

  // from_chars takes no '+' and no underscores: read a cleaned copy when the token has either.
  std::string clean;
  std::string_view text = tok;
  if (underscores || tok.front() == '+') {
    clean.reserve(tok.size());
    for (char c : tok)
      if (c != '_' && c != '+') clean += c;
    // An exponent sign '+' was dropped too, which reads the same.
    text = clean;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // strtod rounds an overflow to an infinity and an underflow to zero or a subnormal of the right sign.
    std::string z(text);
    v = std::strtod(z.c_str(), nullptr);
  } else if (ec != std::errc() || p != text.data() + text.size()) {
    return n;
  }
  n = {true, floating, v};
  return n;
}

}  // namespace detail

namespace {

// Whether two tokens count as the same under `tol` (above zero), as outputs_match reads them.
bool tokens_match(std::string_view x, std::string_view y, double tol) {
  if (x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size()) == 0) return true;
  detail::Number nx = detail::read_number(x);
  if (!nx.ok || !nx.floating) return false;
  detail::Number ny = detail::read_number(y);
  if (!ny.ok || !ny.floating) return false;
  double vx = nx.value, vy = ny.value;
  if (std::isnan(vx) || std::isnan(vy)) return std::isnan(vx) && std::isnan(vy);
  if (std::isinf(vx) || std::isinf(vy)) return vx == vy;
  double scale = std::max({std::fabs(vx), std::fabs(vy), 1e-12});
  return std::fabs(vx - vy) / scale <= tol;
}

}  // namespace

bool outputs_match(std::string_view a, std::string_view b, double tol) {
  if (tol <= 0) return a == b;
  Tokens ta(a), tb(b);
  std::string_view x, y;
  for (;;) {
    bool hx = ta.next(x);
    bool hy = tb.next(y);
    if (hx != hy) return false;
    if (!hx) return true;
    if (!tokens_match(x, y, tol)) return false;
  }
}

namespace {

// The fields after `prefix` and a blank on a line, or none when the line is not one of them.
std::optional<std::vector<std::string_view>> fields_after(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix) || line.size() <= prefix.size() || line[prefix.size()] != ' ')
    return std::nullopt;
  std::vector<std::string_view> out;
  Tokens t(line.substr(prefix.size()));
  std::string_view tok;
  while (t.next(tok)) out.push_back(tok);
  return out;
}

// What a differing line of the harness's own stands for, in words; none for a result line.
std::optional<std::string> named(std::string_view x, std::string_view y) {
  namespace hp = runtime::harness_protocol;
  if (auto fx = fields_after(x, hp::STATE_PREFIX), fy = fields_after(y, hp::STATE_PREFIX); fx && fy) {
    for (const auto& part : hp::STATE_PARTS) {
      auto value = [&](const std::vector<std::string_view>& f) -> std::string_view {
        for (std::string_view e : f)
          if (e.size() > part.key.size() && e.starts_with(part.key) && e[part.key.size()] == '=') return e;
        return {};
      };
      if (value(*fx) != value(*fy))
        return "the rewrite left " + std::string(part.words) + " changed for the caller";
    }
  }
  if (auto fx = fields_after(x, hp::SHAPES_PREFIX), fy = fields_after(y, hp::SHAPES_PREFIX); fx && fy) {
    for (std::size_t k = 0; k < std::size(hp::SHAPES); ++k) {
      const std::string_view vx = k < fx->size() ? (*fx)[k] : "", vy = k < fy->size() ? (*fy)[k] : "";
      if (vx != vy)
        return "the rewrite gives another result than the original for " + std::string(hp::SHAPES[k].words);
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> tokens_of(std::string_view line) {
  std::vector<std::string_view> out;
  Tokens t(line);
  std::string_view tok;
  while (t.next(tok)) out.push_back(tok);
  return out;
}

// The count in a token "[n]" or "~n", or none.
std::optional<std::size_t> count_in(std::string_view tok, char open, std::string_view close) {
  if (tok.size() < 2 + close.size() || tok.front() != open || !tok.ends_with(close)) return std::nullopt;
  std::size_t n = 0;
  const char* end = tok.data() + tok.size() - close.size();
  auto [p, ec] = std::from_chars(tok.data() + 1, end, n);
  if (ec != std::errc() || p != end) return std::nullopt;
  return n;
}

// Walks one value of a printed line (a scalar, or "[n]" and n values) from token `i`, to find where token
// `k` stands: its index path ("[3][1]"), the length of one, or a block of values. False when the line is
// not printed that way.
class Place {
 public:
  Place(const std::vector<std::string_view>& t, std::size_t k) : t_(t), k_(k) {}

  std::optional<std::string> find() {
    std::size_t i = 0;
    if (!value(i, "", true) || !found_ || i != t_.size()) return std::nullopt;
    return where_;
  }

 private:
  bool value(std::size_t& i, const std::string& path, bool top) {
    if (i >= t_.size()) return false;
    const auto n = count_in(t_[i], '[', "]");
    if (!n) {
      hit(i, path);
      ++i;
      return true;
    }
    hit(i, path.empty() ? "the length" : "the length of " + path);
    ++i;
    if (top && i < t_.size()) {
      if (const auto blk = count_in(t_[i], '~', "")) return blocks(i, *blk);
    }
    for (std::size_t j = 0; j < *n; ++j)
      if (!value(i, path + "[" + std::to_string(j) + "]", false)) return false;
    return true;
  }

  // Past the limit: the block length, an optional digest of the inner lengths, then one figure per block.
  bool blocks(std::size_t& i, std::size_t blk) {
    hit(i, "the block length");
    ++i;
    if (i < t_.size() && t_[i].starts_with("^")) {
      hit(i, "the lengths within");
      ++i;
    }
    for (std::size_t j = 0; i < t_.size(); ++i, ++j)
      hit(i, "values " + std::to_string(j * blk) + " to " + std::to_string((j + 1) * blk - 1));
    return true;
  }

  void hit(std::size_t i, const std::string& where) {
    if (i != k_) return;
    found_ = true;
    where_ = where;
  }

  const std::vector<std::string_view>& t_;
  std::size_t k_;
  bool found_ = false;
  std::string where_;
};

// Lines and values are shown up to this many bytes, so that a long result line reads at a glance.
constexpr std::size_t SHOWN_WIDTH = 64;

std::string shown(std::string_view text) { return util::quoted(util::shortened(text, SHOWN_WIDTH)); }

// The first differing value of two lines, with its place: "line 3 at [3][1]: '5' != '7'"; the lines
// themselves when they hold one value each or differ only past the shorter one's end.
std::string line_diff(std::size_t n, std::string_view x, std::string_view y, double tol) {
  const std::string head = "line " + std::to_string(n);
  const std::vector<std::string_view> tx = tokens_of(x), ty = tokens_of(y);
  const std::size_t paired = std::min(tx.size(), ty.size());
  std::size_t k = 0;
  while (k < paired && (tol > 0 ? tokens_match(tx[k], ty[k], tol) : tx[k] == ty[k])) ++k;
  // Lines that differ from their first value on read best whole, unless it is a container's length.
  if (k == paired || (k == 0 && !count_in(tx[0], '[', "]")))
    return head + ": " + shown(x) + " != " + shown(y);
  const auto where = Place(tx, k).find();
  // A line of the harness's own is named by its word.
  const std::string word = tx[0].starts_with("#") ? " (" + std::string(tx[0]) + ")" : "";
  const std::string place = where ? " at " + *where : word + ", value " + std::to_string(k + 1);
  return head + place + ": " + shown(tx[k]) + " != " + shown(ty[k]);
}

}  // namespace

std::string first_diff(std::string_view a, std::string_view b, double tol) {
  std::vector<std::string_view> la = lines(a), lb = lines(b);
  std::size_t n = std::min(la.size(), lb.size());
  // Under a tolerance the line named is the first that differs beyond it; when the difference lies only in
  // how the tokens are split into lines, the first that differs at all.
  namespace hp = runtime::harness_protocol;
  for (int exact = tol > 0 ? 0 : 1; exact < 2; ++exact) {
    // The rounding mode of the pass the lines belong to: each input's plain passes come first, so a line
    // that differs under one differed under none before it.
    std::string_view mode, param;
    for (std::size_t i = 0; i < n; ++i) {
      if (auto f = fields_after(la[i], hp::ROUNDING_PREFIX); f && !f->empty()) mode = f->front();
      // The lines after "#param N" up to the arguments' checksums print what the call left in parameter N.
      if (la[i].starts_with(hp::ARGUMENTS_PREFIX) || la[i].starts_with(hp::STATE_PREFIX)) param = {};
      if (auto f = fields_after(la[i], hp::PARAMETER_PREFIX); f && !f->empty() && la[i] == lb[i]) {
        param = f->front();
        continue;
      }
      if (la[i] == hp::INPUT_END_LINE || la[i].starts_with(hp::SHAPES_PREFIX) ||
          la[i] == hp::SECOND_PASS_SAME || la[i] == hp::SECOND_PASS_DIFFERS)
        mode = {};
      if (la[i] == lb[i] || (exact == 0 && outputs_match(la[i], lb[i], tol))) continue;
      const std::string under = mode.empty() ? "" : " (only under " + std::string(mode) + ")";
      if (auto words = named(la[i], lb[i])) return *words + under;
      const std::string written =
          param.empty() ? "" : "parameter " + std::string(param) + " as the call left it, ";
      return written + line_diff(i + 1, la[i], lb[i], exact == 0 ? tol : 0) + under;
    }
  }
  return "outputs differ in length";
}

}  // namespace quorvane::adapters::performance
