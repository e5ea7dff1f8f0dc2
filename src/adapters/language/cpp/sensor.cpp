#include "adapters/language/cpp/sensor.hpp"

#include <algorithm>
#include <set>

#include "adapters/language/cpp/detectors.hpp"
#include "adapters/language/cpp/external_profile.hpp"
#include "adapters/language/cpp/transforms/catalogue.hpp"
#include "adapters/language/cpp/transforms/tokens.hpp"
#include "engine/words.hpp"
#include "util/digest.hpp"
#include "util/file_read.hpp"
#include "util/paths.hpp"

namespace quorvane::adapters::cpp {
namespace {

namespace words = engine::words;
constexpr std::string_view TEMPLATE_REASON = "template function — needs a concrete instantiation to verify";

bool is_model(const std::string& model) {
  return model == words::model::LOCAL || model == words::model::FRONTIER;
}

double cost_of(const Timings& times, const std::string& f) {
  auto it = times.find(f);
  return it == times.end() ? 0.0 : it->second;
}

util::Json json_of(const Timings& times) {
  util::Json out = util::Json::object();
  for (const auto& [k, v] : times) out[k] = v;
  return out;
}

// The functions worth a look: with a model every function of the file, else the sites the rules take, with
// the sites they refuse in `refused`.
std::set<std::string> candidates_of(const std::string& source, const analysis::ParseFlags& flags,
                                    bool every_function, std::vector<engine::Skip>& refused) {
  std::vector<std::string> in_file = detect_all_functions(source, flags);
  std::set<std::string> candidates;
  if (every_function) {
    candidates.insert(in_file.begin(), in_file.end());
  } else {
    // Without a model, a site the rules refuse is not optimized at all: say why.
    for (const auto& entry : transforms::ALL()) {
      std::shared_ptr<transforms::Transform> t = entry->bind(std::nullopt, flags);
      for (std::string& f : t->candidates(source)) candidates.insert(std::move(f));
      for (engine::Skip& s : t->refusals(source)) refused.push_back(std::move(s));
    }
  }
  return candidates;
}

// The candidates split by whether the verifier can check them.
struct CandidateSort {
  std::vector<std::string> funcs_all;   // checkable, the excluded ones included
  std::vector<std::string> funcs;       // checkable and not excluded
  std::vector<std::string> test_funcs;  // not checkable by signature, not excluded: left to the tests
  std::vector<engine::Skip> skips;
};

CandidateSort sort_candidates(const std::string& source, const analysis::ParseFlags& flags,
                              const std::set<std::string>& candidates, std::vector<engine::Skip> refused,
                              const std::set<std::string>& exclude, const UnverifiableReason& unverifiable) {
  CandidateSort out;
  for (const std::string& f : candidates) {  // std::set: ascending byte order
    std::optional<std::string> sig_reason = unverifiable(source, f, flags);
    std::optional<std::string> reason =
        sig_reason && !sig_reason->empty() ? sig_reason : detect_side_effect_reason(source, f, flags);
    if (!reason) {
      out.funcs_all.push_back(f);
      continue;
    }
    out.skips.push_back(
        engine::Skip{.func = f, .reason = *reason, .stage = std::string(words::stage::HARNESS)});
    if (sig_reason && !exclude.count(f)) out.test_funcs.push_back(f);
  }
  // A function is reported once: one that goes on as a candidate keeps no refusal of another rule's site,
  // and a function skipped for its effects is not skipped again for a refused site.
  std::set<std::string> reported(out.funcs_all.begin(), out.funcs_all.end());
  for (const engine::Skip& s : out.skips) reported.insert(s.func);
  for (engine::Skip& s : refused)
    if (reported.insert(s.func).second) out.skips.push_back(std::move(s));
  for (const std::string& f : out.funcs_all)
    if (!exclude.count(f)) out.funcs.push_back(f);
  return out;
}

// The skips of the unit as a whole: its parse errors and its templates.
void add_unit_skips(std::vector<engine::Skip>& skips, const std::string& file, const std::string& source,
                    const analysis::ParseFlags& flags) {
  std::string base = util::path_name(file);
  for (std::string& msg : detect_parse_errors(source, flags))
    skips.push_back(
        engine::Skip{.func = base, .reason = std::move(msg), .stage = std::string(words::stage::PARSE)});
  for (std::string& name : detect_template_candidates(source, flags))
    skips.push_back(engine::Skip{.func = std::move(name),
                                 .reason = std::string(TEMPLATE_REASON),
                                 .stage = std::string(words::stage::HARNESS)});
}

// No checkable candidate: the first one left to the tests when the project has a test command, else none.
// Each skipped function's line, where its definition is found.
void place_skips(std::vector<engine::Skip>& skips, const std::string& source,
                 const analysis::ParseFlags& flags) {
  for (engine::Skip& s : skips) {
    if (s.line > 0) continue;
    if (std::optional<Span> span = detect_func_span(source, s.func, flags))
      s.line = 1 + static_cast<int>(std::count(
                       source.begin(), source.begin() + static_cast<std::ptrdiff_t>(span->first), '\n'));
  }
}

engine::Evidence evidence_without_candidate(engine::Evidence ev, engine::Target& target,
                                            CandidateSort& sorted, const engine::Config& config) {
  if (!sorted.test_funcs.empty() && config.test_command && !config.test_command->empty()) {
    const std::string& chosen = sorted.test_funcs.front();
    target.symbol = chosen;
    target.verify_mode = std::string(words::via::TESTS);
    util::Json extra = util::Json::object();
    extra["detector"] = "test-primary";
    extra["chosen"] = chosen;
    ev.profile = engine::Profile{.self_pct = 0.0, .calls = 0, .extra = std::move(extra)};
    ev.hotspot_rank = 1;
    for (engine::Skip& s : sorted.skips)
      if (s.func != chosen) ev.skips.push_back(std::move(s));
    return ev;
  }
  ev.skips = std::move(sorted.skips);
  return ev;
}

// The costliest of `funcs`; the first of equals.
std::string hottest_of(const std::vector<std::string>& funcs, const Timings& times) {
  std::string chosen = funcs.front();
  for (const std::string& f : funcs)
    if (cost_of(times, f) > cost_of(times, chosen)) chosen = f;
  return chosen;
}

// Whether `chosen` costs less than `floor_pct` percent of the costliest function.
bool below_floor(const Timings& times, const std::string& chosen, double floor_pct) {
  double peak = 0.0;
  for (const auto& [f, c] : times) peak = std::max(peak, c);
  double floor = floor_pct / 100.0;
  return peak > 0 && cost_of(times, chosen) < floor * peak;
}

// The profile of `chosen`, said as the profiler that timed it (none: the one candidate).
engine::Profile profile_of(const Timings& times, const std::string& profiler, const std::string& chosen) {
  util::Json extra = util::Json::object();
  double self_pct = 0.0;
  if (profiler == "external") {
    self_pct = cost_of(times, chosen);
    extra["costs"] = json_of(times);
    extra["chosen"] = chosen;
    extra["profiler"] = profiler;
  } else if (profiler == "microbench-v0") {
    extra["times_ms"] = json_of(times);
    extra["chosen"] = chosen;
    extra["profiler"] = profiler;
  } else {
    self_pct = 79.0;
    extra["detector"] = "single-candidate";
  }
  return engine::Profile{.self_pct = self_pct, .calls = 0, .extra = std::move(extra)};
}

}  // namespace

Timings CppSensor::profile(const std::string& source, const std::vector<std::string>& funcs) {
  return profile_functions(*runner_, source, funcs, PROFILE_N,
                           build::build_timeout_of(config_.build_timeout_sec));
}

const Timings& CppSensor::profile_cached(const std::string& source, const std::vector<std::string>& funcs) {
  std::vector<std::string> sorted = funcs;
  std::sort(sorted.begin(), sorted.end());
  auto key = std::make_pair(util::sha256_hex(source), std::move(sorted));
  auto it = prof_cache_.find(key);
  if (it == prof_cache_.end()) it = prof_cache_.emplace(std::move(key), profile(source, funcs)).first;
  return it->second;
}

Timings CppSensor::time_candidates(const std::string& source, const std::vector<std::string>& funcs_all,
                                   std::string& profiler) {
  Timings times;
  if (funcs_all.size() <= 1) return times;
  std::shared_ptr<const ProfileMap> real;
  if (config_.profile && !config_.profile->empty()) real = load_profile(*config_.profile);
  bool named = real && std::any_of(funcs_all.begin(), funcs_all.end(),
                                   [&](const std::string& f) { return real->count(f) != 0; });
  if (named) {
    for (const std::string& f : funcs_all) times[f] = cost_of(*real, f);
    profiler = "external";
  } else {
    times = profile_cached(source, funcs_all);
    profiler = "microbench-v0";
  }
  return times;
}

engine::Evidence CppSensor::collect(const std::shared_ptr<engine::Target>& target,
                                    const std::set<std::string>& exclude) {
  std::string source = util::read_text(target->file);
  // Every question on this source carries the unit's own parse flags.
  const analysis::ParseFlags& flags = engine::build_list(*target, "parse_flags");

  std::vector<engine::Skip> refused;
  const std::set<std::string> candidates = candidates_of(source, flags, is_model(config_.model), refused);
  CandidateSort sorted =
      sort_candidates(source, flags, candidates, std::move(refused), exclude, unverifiable_);
  add_unit_skips(sorted.skips, target->file, source, flags);
  place_skips(sorted.skips, source, flags);

  engine::Evidence ev{.target = target, .source = source};
  // A unit that does not parse is not examined: no decision on it could build, and none is shown.
  const std::string base = util::path_name(target->file);
  if (std::any_of(sorted.skips.begin(), sorted.skips.end(),
                  [&](const engine::Skip& s) { return s.stage == words::stage::PARSE && s.func == base; })) {
    ev.skips = std::move(sorted.skips);
    return ev;
  }
  if (sorted.funcs.empty()) return evidence_without_candidate(std::move(ev), *target, sorted, config_);

  std::string profiler;
  const Timings times = time_candidates(source, sorted.funcs_all, profiler);
  const std::string chosen = hottest_of(sorted.funcs, times);
  if (below_floor(times, chosen, config_.hotspot_floor_pct)) {
    ev.skips = std::move(sorted.skips);
    return ev;
  }

  ev.profile = profile_of(times, profiler, chosen);
  target->symbol = chosen;
  if (std::optional<Span> span = detect_func_span(source, chosen, flags))
    ev.func_source = source.substr(span->first, span->second - span->first);
  ev.hotspot_rank = 1;
  ev.skips = std::move(sorted.skips);
  ev.choices = std::move(sorted.funcs);
  return ev;
}

}  // namespace quorvane::adapters::cpp
