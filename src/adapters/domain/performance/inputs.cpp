#include "adapters/domain/performance/inputs.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <set>

#include "adapters/language/cpp/transforms/tokens.hpp"
#include "runtime/bench_runner.hpp"
#include "runtime/harness_protocol.hpp"

namespace quorvane::adapters::performance {

namespace {

// The standard distributions differ between standard libraries; these mappings do not.
double uniform_real(std::mt19937_64& g) { return static_cast<double>(g() >> 11) * 0x1.0p-53; }

long long uniform_int(std::mt19937_64& g, long long lo, long long hi) {
  const std::uint64_t span = static_cast<std::uint64_t>(hi - lo) + 1;
  // Rejection keeps every value equally likely.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % span;
  std::uint64_t x = g();
  while (x >= limit) x = g();
  return lo + static_cast<long long>(x % span);
}

// The large sizes and the family inputs come from streams of their own, so that adding them leaves values()
// unchanged.
constexpr std::uint64_t LARGE_STREAM = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t FAMILY_STREAM = 0xD1B54A32D192ED03ULL;

constexpr std::uint64_t LITERAL_STREAM = 0x8CB92BA72F3D8DD7ULL;
constexpr std::uint64_t WIDE_STREAM = 0x94D049BB133111EBULL;
constexpr std::uint64_t LIMIT_STREAM = 0xBF58476D1CE4E5B9ULL;

// The value of an integer literal token (any base, digit separators, suffixes), or none for a floating one.
std::optional<std::uint64_t> integer_value(std::string_view tok) {
  std::string t;
  for (char c : tok)
    if (c != '\'') t += c;
  while (!t.empty() && std::string_view("uUlLzZ").find(t.back()) != std::string_view::npos) t.pop_back();
  int base = 10;
  std::size_t from = 0;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    from = 2;
  } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B')) {
    base = 2;
    from = 2;
  } else if (t.size() > 1 && t[0] == '0') {
    base = 8;
    from = 1;
  }
  std::uint64_t v = 0;
  const char* end = t.data() + t.size();
  auto [p, ec] = std::from_chars(t.data() + from, end, v, base);
  if (ec != std::errc() || p != end || from == t.size()) return std::nullopt;
  return v;
}

// The value of a plain character literal ('a', '\n', '\0', '\x41', '\101'), or none.
std::optional<std::uint64_t> char_value(std::string_view tok) {
  if (tok.size() < 3 || tok.front() != '\'' || tok.back() != '\'') return std::nullopt;
  const std::string_view body = tok.substr(1, tok.size() - 2);
  if (body.size() == 1) return static_cast<unsigned char>(body[0]);
  if (body.size() < 2 || body[0] != '\\') return std::nullopt;
  static constexpr std::string_view simple = "n\nt\tr\ra\ab\bf\fv\v0\0\\\\'\'\"\"?\?";
  if (body.size() == 2)
    for (std::size_t i = 0; i + 1 < simple.size(); i += 2)
      if (simple[i] == body[1]) return static_cast<unsigned char>(simple[i + 1]);
  std::uint64_t v = 0;
  const bool hex = body[1] == 'x';
  const std::string_view digits = body.substr(hex ? 2 : 1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 8);
  if (ec != std::errc() || p != digits.data() + digits.size() || v > 255) return std::nullopt;
  return v;
}

// The integer and character literals of `original` and `rewrite`, in order; `shifted` says whether the
// literal is the count of a left shift.
void each_literal(std::string_view original, std::string_view rewrite,
                  const std::function<void(std::uint64_t, bool)>& take) {
  for (std::string_view text : {original, rewrite}) {
    bool after_shift = false;
    for (const auto& tok : cpp::transforms::lex(text)) {
      std::optional<std::uint64_t> v;
      if (tok.kind == cpp::transforms::TokKind::number) v = integer_value(tok.text);
      if (tok.kind == cpp::transforms::TokKind::literal) v = char_value(tok.text);
      if (v) take(*v, after_shift);
      after_shift = tok.kind == cpp::transforms::TokKind::punct && (tok.text == "<<" || tok.text == "<<=");
    }
  }
}

}  // namespace

std::vector<std::string> HeldOutInputs::literal_lines(std::string_view original,
                                                      std::string_view rewrite) const {
  namespace hp = runtime::harness_protocol;
  // Each value, and whether its line builds its strings of that character alone.
  std::vector<std::pair<std::uint64_t, bool>> values;
  std::set<std::pair<std::uint64_t, bool>> seen;
  auto add = [&](std::uint64_t v) {
    auto put = [&](std::uint64_t x, bool alone) {
      if (values.size() < LITERAL_INPUTS && seen.insert({x, alone}).second) values.emplace_back(x, alone);
    };
    for (std::uint64_t x : {v, v - 1, v + 1, 0 - v}) put(x, false);
    // A character: also a text made of it alone, as of a delimiter.
    if (v < 256) put(v, true);
  };
  each_literal(original, rewrite, [&](std::uint64_t v, bool) { add(v); });
  std::mt19937_64 g(static_cast<std::uint64_t>(seed_) ^ LITERAL_STREAM);
  constexpr std::uint64_t flags =
      (std::uint64_t{1} << hp::HELD_EXTREME_BIT) | (std::uint64_t{1} << hp::HELD_LITERAL_BIT);
  std::vector<std::string> out;
  for (const auto& [v, alone] : values) {
    const long long n = uniform_int(g, 1, 8);
    // The seed's low bit: even builds the strings of the character alone.
    const long long family_seed = (uniform_int(g, 1, FAMILY_SEED_MAX >> 1) << 1) | (alone ? 0 : 1);
    const std::uint64_t line = flags | (static_cast<std::uint64_t>(family_seed) << hp::HELD_SIZE_BITS) |
                               static_cast<std::uint64_t>(n);
    out.push_back(std::to_string(line) + " " + std::to_string(v));
  }
  return out;
}

std::vector<std::string> HeldOutInputs::limit_lines(long long top, std::string_view original,
                                                    std::string_view rewrite) const {
  namespace hp = runtime::harness_protocol;
  std::mt19937_64 g(static_cast<std::uint64_t>(seed_) ^ LIMIT_STREAM);
  std::vector<std::string> out;
  std::set<long long> sizes;
  auto line = [&](long long n, int fill) {
    constexpr std::uint64_t flags =
        (std::uint64_t{1} << hp::HELD_LIMIT_BIT) | (std::uint64_t{1} << hp::HELD_EXTREME_BIT);
    const long long family_seed = uniform_int(g, 1, (FAMILY_SEED_MAX - 2) / 3) * 3 + fill;
    out.push_back(std::to_string(flags | (static_cast<std::uint64_t>(family_seed) << hp::HELD_SIZE_BITS) |
                                 static_cast<std::uint64_t>(n)));
  };
  top = std::clamp<long long>(top, 1, LIMIT_PROBE_TOP);
  sizes.insert(top);
  for (int fill : {2, 0, 1}) line(top, fill);
  std::vector<long long> literal;
  each_literal(original, rewrite, [&](std::uint64_t v, bool shifted) {
    std::vector<std::uint64_t> from = {v, v + 1};
    if (shifted && v < 63) from.insert(from.end(), {std::uint64_t{1} << v, (std::uint64_t{1} << v) + 1});
    for (std::uint64_t n : from)
      if (n > 300 && n <= static_cast<std::uint64_t>(top) && literal.size() < LITERAL_SIZES &&
          sizes.insert(static_cast<long long>(n)).second)
        literal.push_back(static_cast<long long>(n));
  });
  for (long long n : literal) line(n, 2);
  return out;
}

std::vector<long long> HeldOutInputs::wide_family_values() const {
  constexpr int bits = runtime::harness_protocol::HELD_SIZE_BITS;
  std::mt19937_64 g(static_cast<std::uint64_t>(seed_) ^ WIDE_STREAM);
  std::vector<long long> out;
  for (int i = 0; i < WIDE_FAMILY_INPUTS; ++i) {
    const long long n = uniform_int(g, 4097, EDGES.back());
    const long long family_seed = uniform_int(g, 1, FAMILY_SEED_MAX);
    out.push_back(static_cast<long long>(static_cast<std::uint64_t>(family_seed) << bits) | n);
  }
  return out;
}

HeldOutInputs::HeldOutInputs(const engine::Config& config)
    : config_(config), seed_(config.seed), fuzz_(config.fuzz_inputs < 0 ? 0 : config.fuzz_inputs) {}

std::vector<long long> HeldOutInputs::values() const {
  std::vector<long long> out(EDGES.begin(), EDGES.end());
  if (fuzz_ == 0) return out;
  out.reserve(out.size() + static_cast<std::size_t>(fuzz_));
  std::mt19937_64 g(static_cast<std::uint64_t>(seed_));
  for (long long i = 0; i < fuzz_; ++i) {
    if (uniform_real(g) < 0.85) {
      out.push_back(uniform_int(g, 0, 300));
    } else {
      out.push_back(uniform_int(g, 301, 8192));
    }
  }
  return out;
}

std::string HeldOutInputs::as_stdin() const {
  std::string out;
  for (long long v : values()) {
    out += std::to_string(v);
    out += '\n';
  }
  return out;
}

std::vector<long long> HeldOutInputs::large_values(long long top) const {
  std::mt19937_64 g(static_cast<std::uint64_t>(seed_) ^ LARGE_STREAM);
  std::vector<long long> out;
  for (int i = 0; i < 4; ++i) out.push_back(uniform_int(g, std::min<long long>(65537, top), top));
  out.push_back(top);
  return out;
}

std::vector<long long> HeldOutInputs::family_values() const {
  constexpr int bits = runtime::harness_protocol::HELD_SIZE_BITS;
  std::mt19937_64 g(static_cast<std::uint64_t>(seed_) ^ FAMILY_STREAM);
  const long long count = 10 + fuzz_ / 2;
  std::vector<long long> out;
  out.reserve(static_cast<std::size_t>(count + SMALL_INPUTS + EXTREME_INPUTS));
  for (long long i = 0; i < count; ++i) {
    // Mostly small sizes, where the family's shapes show; empty and single elements among them.
    const double band = uniform_real(g);
    long long n = 0;
    if (band < 0.10) {
      n = uniform_int(g, 0, 1);
    } else if (band < 0.65) {
      n = uniform_int(g, 2, 64);
    } else if (band < 0.95) {
      n = uniform_int(g, 65, 300);
    } else {
      n = uniform_int(g, 301, 4096);
    }
    const long long family_seed = uniform_int(g, 1, FAMILY_SEED_MAX);
    out.push_back(static_cast<long long>(static_cast<std::uint64_t>(family_seed) << bits) | n);
  }
  // Few elements, where a rewrite's special cases for short inputs lie. The first two touch, along an edge
  // and at a corner, on every check.
  for (int i = 0; i < SMALL_INPUTS; ++i) {
    const long long n = uniform_int(g, 0, 4);
    long long family_seed = uniform_int(g, 1, FAMILY_SEED_MAX);
    if (i < 2) {
      constexpr long long low = (1LL << runtime::harness_protocol::HELD_TOUCH_BITS) - 1;
      family_seed = (family_seed & ~low) |
                    static_cast<long long>(i == 0 ? runtime::harness_protocol::HELD_TOUCH_EDGE
                                                  : runtime::harness_protocol::HELD_TOUCH_CORNER);
    }
    out.push_back(static_cast<long long>(static_cast<std::uint64_t>(family_seed) << bits) | n);
  }
  // Last, so that an original that loops up to a lone integer's value costs nothing else but these: the
  // harness bounds them on its own, and an input the original can't finish there is dropped.
  constexpr std::uint64_t extreme = std::uint64_t{1} << runtime::harness_protocol::HELD_EXTREME_BIT;
  constexpr int slot_bits = runtime::harness_protocol::HELD_SLOT_BITS;
  static_assert(EXTREME_INPUTS == runtime::harness_protocol::HELD_EXTREME_SLOTS);
  for (int i = 0; i < EXTREME_INPUTS; ++i) {
    const long long n = uniform_int(g, 0, 16);
    // Numbered in the low bits, so that the harness gives each its own edge kind.
    const long long family_seed = uniform_int(g, 1, FAMILY_SEED_MAX >> slot_bits) << slot_bits | i;
    out.push_back(static_cast<long long>(extreme | (static_cast<std::uint64_t>(family_seed) << bits)) | n);
  }
  return out;
}

}  // namespace quorvane::adapters::performance
