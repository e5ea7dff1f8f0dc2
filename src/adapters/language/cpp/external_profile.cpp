/*
 * Turns the text of a profile into costs summed per leaf function name and keeps recent results in
 * a process-wide list behind a mutex. On a miss, load_profile reads and normalises the file and
 * hands it to parse_profile, which tries JSON if the text opens with a brace or bracket and
 * otherwise goes line by line. Names pass through leaf in every format, so differently qualified
 * spellings meet under one key. An unreadable file gives an empty map, which is memoized like any
 * other.
 */
#include "adapters/language/cpp/external_profile.hpp"

#include <cstdlib>
#include <list>
#include <mutex>
#include <utility>

#include "adapters/language/cpp/external_profile_internal.hpp"
#include "adapters/language/cpp/external_profile_testing.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/json_text.hpp"
#include "util/newlines.hpp"
#include "util/numbers.hpp"
#include "util/regex.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace quorvane::adapters::cpp {

namespace {

using util::Regex;

// Digits are spelled [0-9]: under Unicode classes \d would also take digits that no number reader accepts.
const Regex& perf_line() {
  static const Regex re(R"(^\s*([0-9]+\.[0-9]+)%.*\[[.k]\]\s+(.+?)\s*$)");
  return re;
}
const Regex& gprof_line() {
  // The second group may begin with leftover number columns, which leaf drops later. "33.34 0.02
  // 0.02 7208 0.00 0.00 open" captures 33.34 and "0.00 0.00 open", and leaf makes that "open".
  static const Regex re(R"(^\s*([0-9]+\.[0-9]+)\s+[0-9.]+\s+[0-9.]+\s+.*?\s+(\S.*?)\s*$)");
  return re;
}
const Regex& plain_line() {
  static const Regex re(R"(^\s*(\S.*?)\s+([0-9]+(?:\.[0-9]+)?)\s*$)");
  return re;
}
const Regex& bare_symbol() {
  static const Regex re(R"(^[\w:<>~*&(), ]+\z)");
  return re;
}
const Regex& template_args() {
  // Greedy, so nested arguments go in one piece: "a<b<c>>::run" becomes "a::run", where a lazy
  // match would leave a ">" behind.
  static const Regex re("<.*>");
  return re;
}
const Regex& trailing_identifier() {
  static const Regex re(R"([A-Za-z_]\w*$)");
  return re;
}

constexpr std::string_view HEADER_PREFIXES[] = {"#",    "%",           "time",       "index",
                                                "Flat", "granularity", "Each sample"};

bool is_header(std::string_view line) {
  std::string_view t = util::lstrip(line);
  for (auto p : HEADER_PREFIXES)
    if (t.substr(0, p.size()) == p) return true;
  return false;
}

// A new key starts at 0.0, so names that share a leaf add up: a::f at 2 and b::f at 3 give f at 5.
void add(ProfileMap& out, const std::string& name, double cost) { out[name] += cost; }

// A JSON member's value as a cost, or none when it counts as no number.
std::optional<double> json_cost(const util::Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return detail::read_float(v.get_ref<const std::string&>());
  return std::nullopt;
}

// The object form; none when the text is no JSON object, so that it is read as lines instead.
std::optional<ProfileMap> parse_json_object(std::string_view text) {
  util::Json doc;
  try {
    doc = util::parse_json(text);
  } catch (const ValueError&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  ProfileMap out;
  for (const auto& [key, value] : doc.items()) {
    if (auto cost = json_cost(value)) add(out, detail::leaf(key), *cost);
  }
  return out;
}

void parse_line(ProfileMap& out, std::string_view line) {
  if (util::strip(line).empty() || is_header(line)) return;
  // The plain form comes after these two because it takes nearly any text that ends in a number.
  auto m = perf_line().search(line);
  if (!m) m = gprof_line().search(line);
  if (m) {
    std::string name = detail::leaf(m->str(2));
    if (!name.empty()) add(out, name, detail::read_float(m->str(1)).value_or(0.0));
    return;
  }
  if (auto p = plain_line().search(line)) {
    std::string name = detail::leaf(p->str(1));
    if (!name.empty()) add(out, name, detail::read_float(p->str(2)).value_or(0.0));
    return;
  }
  std::string_view t = util::strip(line);
  if (bare_symbol().search(t)) {
    std::string name = detail::leaf(t);
    // A name without a number counts as one sample, so a symbol listed on three lines gets 3.0.
    if (!name.empty()) add(out, name, 1.0);
  }
}

// The process-wide memo: most recently used first.
struct Memo {
  std::mutex mu;
  // Splicing moves an entry to the front without copying it. The shared pointer keeps a map alive
  // for its callers after the entry is dropped.
  std::list<std::pair<std::string, std::shared_ptr<const ProfileMap>>> entries;
};
constexpr std::size_t MEMO_SIZE = 8;

Memo& memo() {
  static Memo m;
  return m;
}

}  // namespace

namespace detail {

std::optional<double> read_float(std::string_view text) {
  std::string_view t = util::strip(text);
  std::string_view body = t;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  const std::string low = util::ascii_lower(body);
  // These words hold no digits, so they must be taken before the shape check refuses them. The
  // text passed on still has its sign.
  if (low == "inf" || low == "infinity" || low == "nan") return util::parse_double(t);
  // The shape is checked here: the number reader would also take "nan(...)" and forms without digits.
  std::size_t i = 0, digits = 0;
  auto run = [&] {
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  };
  run();
  if (i < body.size() && body[i] == '.') {
    ++i;
    run();
  }
  // One digit on either side of the point is enough: ".5" and "5." pass, "." does not.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t before = digits;
    run();
    // The exponent needs a digit of its own: "1e" leaves the count at 1 and is refused, "1e5"
    // raises it to 2.
    if (digits == before) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  if (auto v = util::parse_double(t)) return v;
  // Well-formed but out of range, which the number reader refuses: infinity or zero, as a float reader gives.
  return std::strtod(std::string(t).c_str(), nullptr);
}

std::string leaf(std::string_view symbol) {
  std::string s(util::strip(symbol));
  if (auto paren = s.find('('); paren != std::string::npos) s.resize(paren);
  // Template arguments go before the search for "::", which could otherwise hit one inside them:
  // "f<a::B>(int)" is cut to "f<a::B>" and then to "f", not to "B>".
  std::string kept = template_args().without_matches(s);
  if (auto colons = kept.rfind("::"); colons != std::string::npos) kept.erase(0, colons + 2);
  // Also drops a return type, as in "int foo". A name such as "operator+=" ends in no identifier
  // and is returned whole.
  if (auto m = trailing_identifier().search(kept)) return std::string(m->str());
  return std::string(util::strip(kept));
}

ProfileMap parse_profile(std::string_view text) {
  std::string_view t = util::strip(text);
  if (t.empty()) return {};
  if (t.front() == '{' || t.front() == '[') {
    if (auto obj = parse_json_object(t)) return std::move(*obj);
  }
  ProfileMap out;
  for (const auto& line : util::split_lines(t)) parse_line(out, line);
  return out;
}

}  // namespace detail

namespace testing {

void reset_profile_memo() {
  std::lock_guard lock(memo().mu);
  memo().entries.clear();
}

}  // namespace testing

std::shared_ptr<const ProfileMap> load_profile(const std::string& path) {
  Memo& m = memo();
  {
    std::lock_guard lock(m.mu);
    for (auto it = m.entries.begin(); it != m.entries.end(); ++it) {
      if (it->first == path) {
        m.entries.splice(m.entries.begin(), m.entries, it);
        return it->second;
      }
    }
  }
  // Read and parse outside the lock; two first readers of one path may both parse, either result is kept.
  std::shared_ptr<const ProfileMap> result;
  try {
    std::string text = util::universal_newlines(util::replace_invalid_utf8(util::read_bytes(path)));
    result = std::make_shared<const ProfileMap>(detail::parse_profile(text));
  } catch (const OSError&) {
    result = std::make_shared<const ProfileMap>();
  }
  // Another thread may have stored this path while the lock was free. Looking again keeps one
  // entry per path and gives both callers the same map.
  std::lock_guard lock(m.mu);
  for (auto it = m.entries.begin(); it != m.entries.end(); ++it) {
    if (it->first == path) {
      m.entries.splice(m.entries.begin(), m.entries, it);
      return it->second;
    }
  }
  m.entries.emplace_front(path, result);
  if (m.entries.size() > MEMO_SIZE) m.entries.pop_back();
  return result;
}

}  // namespace quorvane::adapters::cpp
