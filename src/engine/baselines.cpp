/*
 * Keeps per-function median times in JSON files and compares later measurements with them. Both
 * check, by way of lookup, and record go through load, which yields a map and whether the file may
 * be rewritten. The record method then merges one entry into that map and hands the whole of it to
 * save. Nothing is cached between calls, so an edit to a file on disk takes effect at the next
 * call. One mutex covers record from load to save, and a second one covers the warning state that
 * load may touch meanwhile.
 */
#include "engine/baselines.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <system_error>

#include "engine/ports.hpp"
#include "util/atomic_file.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/numbers.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace quorvane::engine {

namespace fs = std::filesystem;
using util::Json;

namespace {

std::string language_of(const Target& t) { return t.language.empty() ? "unknown" : t.language; }

// The project-tests path measures in seconds; floors hold milliseconds.
bool decided_by_tests(const Target& t) { return t.verify_mode == words::via::TESTS; }

// A missing member and one of another type look the same to the caller, so a hand-edited entry
// with "p50" as a string has no usable floor and raises no exception.
std::optional<double> number(const Json& obj, const char* member) {
  auto it = obj.find(member);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Only a JSON boolean counts: the number 1 or the string "true" reads as false.
bool is_true(const Json& obj, const char* member) {
  auto it = obj.find(member);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Rebuilds objects by inserting members in name order, recursively; arrays keep their order
// because it carries meaning. The map holds pointers into `j`, which outlives it.
Json sorted(const Json& j) {
  if (j.is_object()) {
    std::map<std::string, const Json*> byname;
    for (auto it = j.begin(); it != j.end(); ++it) byname.emplace(it.key(), &it.value());
    Json out = Json::object();
    for (const auto& [k, v] : byname) out[k] = sorted(*v);
    return out;
  }
  if (j.is_array()) {
    Json out = Json::array();
    for (const Json& el : j) out.push_back(sorted(el));
    return out;
  }
  return j;
}

std::string utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

// The first `n` code points of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t i = 0, seen = 0;
  for (; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a code point and are not counted. The loop stops at the
    // first byte of code point n + 1, so the cut never splits a character: with n = 1, a two-byte
    // letter followed by "x" gives i = 2.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) break;
      ++seen;
    }
  }
  return s.substr(0, i);
}

// "<file>::<symbol>".
std::string floor_key(const std::string& file, const std::string& symbol) { return file + "::" + symbol; }

// The floors file's text: indented by two, members sorted at every level, ASCII only, one final newline.
std::string floors_text(const Json& data) { return util::json_indent2(sorted(data)) + "\n"; }

}  // namespace

Baselines::Baselines(std::optional<fs::path> path) {
  if (path && !path->empty()) dir_ = std::move(path);
}

std::optional<fs::path> Baselines::file(const std::string& language) const {
  if (!dir_) return std::nullopt;
  return *dir_ / ((language.empty() ? std::string("unknown") : language) + ".json");
}

void Baselines::set_warning_sink(WarningSink sink) {
  std::lock_guard<std::mutex> g(warn_lock_);
  warn_ = std::move(sink);
}

void Baselines::damaged(const std::string& language, const fs::path& file, const std::string& why) const {
  WarningSink sink;
  {
    // The sink is copied under the lock and called after its release, so a sink that calls
    // set_warning_sink does not deadlock. Testing warn_ first matters too: without a sink the file
    // is not marked as warned, and one set later still hears of it.
    std::lock_guard<std::mutex> g(warn_lock_);
    // Once per file: every hot function reads the floors again.
    if (!warn_ || !warned_.insert(file.string()).second) return;
    sink = warn_;
  }
  sink(file.string() + " " + why + "; regression floors are off for " + language +
       " until it is fixed or removed");
}

Baselines::Loaded Baselines::load(const std::string& language) const {
  Loaded out;
  std::optional<fs::path> p = file(language);
  if (!p) return out;
  std::string bytes;
  try {
    bytes = util::read_bytes(*p);
  } catch (const OSError& e) {
    // No file yet is the normal first run: the result stays empty and writable, so record can
    // create it.
    if (e.errno_value() == ENOENT || e.errno_value() == ENOTDIR) return out;
    out.writable = false;
    damaged(language, *p, std::string("cannot be read (") + std::strerror(e.errno_value()) + ")");
    return out;
  }
  if (util::strip(bytes).empty()) return out;  // holds nothing that a write could lose
  // Unreadable as text, cut short, or not a map of floors: not ours to replace, and said.
  Json j;
  bool valid = util::is_valid_utf8(bytes);
  if (valid) {
    try {
      j = util::parse_json(bytes);
    } catch (const ValueError&) {
      valid = false;
    }
  }
  // Valid JSON whose top level is an array or a plain value is turned away here as well, since the
  // callers look up keys in an object.
  if (!valid || !j.is_object()) {
    out.writable = false;
    damaged(language, *p, "is not valid JSON");
    return out;
  }
  out.map = std::move(j);
  return out;
}

void Baselines::save(const std::string& language, const Json& data) const {
  std::optional<fs::path> p = file(language);
  if (!p) return;
  std::error_code ec;
  fs::create_directories(p->parent_path(), ec);
  if (ec) throw OSError("cannot create " + p->parent_path().string() + ": " + ec.message(), ec.value());
  util::atomic_write(*p, floors_text(data));
}

std::optional<Json> Baselines::lookup(const Target& target) const {
  if (!dir_) return std::nullopt;
  Loaded l = load(language_of(target));
  auto it = l.map.find(floor_key(target.file, target.symbol));
  if (it == l.map.end()) return std::nullopt;
  return *it;
}

Json Baselines::all(const std::string& language) const {
  if (!dir_) return Json::object();
  return load(language).map;
}

std::string Baselines::check(const Target& target, const Objectives& vector) const {
  if (decided_by_tests(target)) return "";
  std::optional<Json> entry = lookup(target);
  if (!entry || !entry->is_object() || !is_true(*entry, "applied") || vector.empty()) return "";
  std::optional<double> floor = number(*entry, "p50");
  std::optional<double> now = vector.get("p50_before");
  if (!floor || !now || !(*floor > 0) || !std::isfinite(*now)) return "";
  // With a floor of 100 ms the limit is 102 ms: 101.5 gives no note, while 103 is reported as 3.0%
  // slower.
  if (*now <= *floor * (1 + NOISE_FLOOR)) return "";
  double slower = (*now - *floor) / *floor * 100.0;
  std::string when;
  if (auto it = entry->find("recorded"); it != entry->end())
    when = first_chars(it->is_string() ? it->get<std::string>() : util::json_line(*it), 10);
  std::string note = "regressed vs baseline: proven at " + util::format_c("%.6g", *floor) + " ms";
  if (!when.empty()) note += " on " + when;
  note += ", now " + util::format_c("%.6g", *now) + " ms (" + util::format_c("%.1f", slower) + "% slower)";
  return note;
}

bool Baselines::record(const Target& target, const Verdict& verdict, Applied applied_now) {
  const bool applied = applied_now == Applied::yes;
  if (!dir_ || !verdict.accepted) return false;
  if (verdict.via == "tests" || decided_by_tests(target)) return false;
  Objectives empty;
  const Objectives& vec = verdict.performance ? verdict.performance->vector : empty;
  std::optional<double> p50 = vec.get("p50");
  // A floor must be positive because check divides by it. Written as !(x > 0), the test also
  // rejects NaN.
  if (!p50 || !(*p50 > 0) || !std::isfinite(*p50)) return false;

  const std::string language = language_of(target);
  const std::string key = floor_key(target.file, target.symbol);
  std::string transform;
  if (verdict.candidate && verdict.candidate->transform)
    transform = verdict.candidate->transform->name().value_or("");
  Json rung = verdict.correctness ? Json(verdict.correctness->rung) : Json(nullptr);

  // Held from load to save: two threads recording different functions would otherwise start from
  // the same map, and the later save would drop the other's entry.
  std::lock_guard<std::mutex> g(lock_);
  Loaded l = load(language);
  if (!l.writable) return false;  // someone's floors we cannot read are not ours to replace
  Json& map = l.map;
  auto prev = map.find(key);
  bool has_prev = prev != map.end();
  bool was_applied = has_prev && prev->is_object() && is_true(*prev, "applied");
  if (has_prev && prev->is_object()) {
    std::optional<double> stored = number(*prev, "p50");
    // A tie keeps the stored entry. With 5 ms stored, a new 5 or 6 can at most turn on "applied",
    // leaving the time and date alone; a new 4 goes on to replace the entry.
    if (stored && *stored <= *p50) {
      if (applied && !was_applied) {
        (*prev)["applied"] = true;
        save(language, map);
        return true;
      }
      return false;
    }
  }
  Json entry = Json::object();
  entry["file"] = target.file;
  entry["symbol"] = target.symbol;
  entry["language"] = language;
  entry["transform"] = transform;
  entry["rung"] = rung;
  entry["p50"] = *p50;
  std::optional<double> before = vec.get("p50_before");
  entry["origin_p50"] = before ? Json(*before) : Json(nullptr);
  // The flag survives replacement: an applied 5 ms floor beaten by an unapplied 4 ms verdict
  // becomes an applied 4 ms floor, which check then compares against.
  entry["applied"] = applied || was_applied;
  entry["recorded"] = utc_now();
  map[key] = std::move(entry);
  save(language, map);
  return true;
}

}  // namespace quorvane::engine
