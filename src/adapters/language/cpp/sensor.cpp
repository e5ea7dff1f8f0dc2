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

engine::Evidence CppSensor::collect(const std::shared_ptr<engine::Target>& target,
                                    const std::set<std::string>& exclude) {
  std::string source = util::read_text(target->file);
  // Every question on this source carries the unit's own parse flags.
  const analysis::ParseFlags& flags = engine::build_list(*target, "parse_flags");

  std::vector<std::string> in_file = detect_all_functions(source, flags);
  std::set<std::string> candidates;
  std::vector<engine::Skip> skips, refused;
  if (is_model(config_.model)) {
    candidates.insert(in_file.begin(), in_file.end());
  } else {
    // Without a model, a site the rules refuse is not optimized at all: say why.
    for (const auto& entry : transforms::ALL()) {
      std::shared_ptr<transforms::Transform> t = entry->bind(std::nullopt, flags);
      for (std::string& f : t->candidates(source)) candidates.insert(std::move(f));
      for (engine::Skip& s : t->refusals(source)) refused.push_back(std::move(s));
    }
  }

  std::vector<std::string> funcs_all, test_funcs;
  for (const std::string& f : candidates) {  // std::set: ascending byte order
    std::optional<std::string> sig_reason = unverifiable_(source, f, flags);
    std::optional<std::string> reason =
        sig_reason && !sig_reason->empty() ? sig_reason : detect_side_effect_reason(source, f, flags);
    if (!reason) {
      funcs_all.push_back(f);
      continue;
    }
    skips.push_back(engine::Skip{.func = f, .reason = *reason, .stage = std::string(words::stage::HARNESS)});
    if (sig_reason && !exclude.count(f)) test_funcs.push_back(f);
  }
  // A function is reported once: one that goes on as a candidate keeps no refusal of another rule's site,
  // and a function skipped for its effects is not skipped again for a refused site.
  {
    std::set<std::string> reported(funcs_all.begin(), funcs_all.end());
    for (const engine::Skip& s : skips) reported.insert(s.func);
    for (engine::Skip& s : refused)
      if (reported.insert(s.func).second) skips.push_back(std::move(s));
  }
  std::vector<std::string> funcs;
  for (const std::string& f : funcs_all)
    if (!exclude.count(f)) funcs.push_back(f);

  std::string base = util::path_name(target->file);
  for (std::string& msg : detect_parse_errors(source, flags))
    skips.push_back(
        engine::Skip{.func = base, .reason = std::move(msg), .stage = std::string(words::stage::PARSE)});
  for (std::string& name : detect_template_candidates(source, flags))
    skips.push_back(engine::Skip{.func = std::move(name),
                                 .reason = std::string(TEMPLATE_REASON),
                                 .stage = std::string(words::stage::HARNESS)});

  engine::Evidence ev{.target = target, .source = source};
  if (funcs.empty()) {
    if (!test_funcs.empty() && config_.test_command && !config_.test_command->empty()) {
      const std::string& chosen = test_funcs.front();
      target->symbol = chosen;
      target->verify_mode = std::string(words::via::TESTS);
      util::Json extra = util::Json::object();
      extra["detector"] = "test-primary";
      extra["chosen"] = chosen;
      ev.profile = engine::Profile{.self_pct = 0.0, .calls = 0, .extra = std::move(extra)};
      ev.hotspot_rank = 1;
      for (engine::Skip& s : skips)
        if (s.func != chosen) ev.skips.push_back(std::move(s));
      return ev;
    }
    ev.skips = std::move(skips);
    return ev;
  }

  Timings times;
  std::string profiler;
  if (funcs_all.size() > 1) {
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
  }

  std::string chosen = funcs.front();
  for (const std::string& f : funcs)
    if (cost_of(times, f) > cost_of(times, chosen)) chosen = f;

  double peak = 0.0;
  for (const auto& [f, c] : times) peak = std::max(peak, c);
  double floor = config_.hotspot_floor_pct / 100.0;
  if (peak > 0 && cost_of(times, chosen) < floor * peak) {
    ev.skips = std::move(skips);
    return ev;
  }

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
  ev.profile = engine::Profile{.self_pct = self_pct, .calls = 0, .extra = std::move(extra)};
  target->symbol = chosen;
  if (std::optional<Span> span = detect_func_span(source, chosen, flags))
    ev.func_source = source.substr(span->first, span->second - span->first);
  ev.hotspot_rank = 1;
  ev.skips = std::move(skips);
  return ev;
}

}  // namespace quorvane::adapters::cpp
