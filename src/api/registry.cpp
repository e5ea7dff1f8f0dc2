/*
 * Turns a file name and a config into the full set of adapters one run works with. The suffix and
 * the size are checked before anything is built, so a refused file costs no setup. The set's parts
 * are then tied together by one budget, which the proposers book to, and one process runner, which
 * the sensor and the oracles share. The gate is built over the finished oracles, so those have to
 * exist first.
 */
#include "api/registry.hpp"

#include <filesystem>
#include <map>
#include <memory>

#include "adapters/domain/performance/correctness.hpp"
#include "adapters/domain/performance/harness/harness.hpp"
#include "adapters/domain/performance/inputs.hpp"
#include "adapters/domain/performance/metamorphic.hpp"
#include "adapters/domain/performance/performance.hpp"
#include "adapters/domain/performance/reuse.hpp"
#include "adapters/language/cpp/detectors.hpp"
#include "adapters/language/cpp/mutator.hpp"
#include "adapters/language/cpp/sensor.hpp"
#include "adapters/language/cpp/transforms/verbatim.hpp"
#include "adapters/proposer/frontier.hpp"
#include "adapters/proposer/rules.hpp"
#include "api/registry_internal.hpp"
#include "engine/gate.hpp"
#include "runtime/budget.hpp"
#include "util/errors.hpp"
#include "util/quote.hpp"
#include "util/strings.hpp"

namespace quorvane::api {
namespace {

const std::map<std::string, std::string>& ext_language() {
  // Keys are lower case because the lookup folds the suffix before it searches; an upper-case key
  // would never match.
  static const std::map<std::string, std::string> table{
      {".cpp", "cpp"}, {".cc", "cpp"}, {".cxx", "cpp"}, {".hpp", "cpp"}, {".h", "cpp"}};
  return table;
}

}  // namespace

namespace detail {

std::string suffix_of(const std::string& file) {
  // Final component: trailing separators and "." components do not count.
  std::string rest = file;
  std::string name;
  // Each pass strips trailing slashes and takes the last component, going one level up while that
  // is ".". For "src/hot.cpp/./" the first pass finds "." and leaves "src/hot.cpp", the second
  // finds "hot.cpp". A path of nothing but slashes or "." ends with an empty name.
  while (!rest.empty()) {
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    auto slash = rest.rfind('/');
    name = slash == std::string::npos ? rest : rest.substr(slash + 1);
    if (name != ".") break;
    rest = slash == std::string::npos ? std::string{} : rest.substr(0, slash);
    name.clear();
  }
  auto dot = name.rfind('.');
  // "a.b.cc" gives ".cc", while ".cpp" (a hidden file) and "hot." have no suffix.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

std::shared_ptr<const runtime::ProcessRunner> runner_for(const engine::Config& config) {
  return std::make_shared<const runtime::SandboxRunner>(
      runtime::run_policy(config.sandbox, config.sandbox_mem_mb));
}

Wiring wire(const std::string& file, const engine::Config& config, const runtime::Budget* run_share,
            std::shared_ptr<runtime::ModelErrorLog> errors) {
  const std::string lang = language_of(file);
  // Every entry of the suffix table says "cpp", and an unknown suffix has already thrown in
  // language_of. A language added to the table alone stops here until it is wired below.
  if (lang != "cpp") throw NotImplementedError("language " + util::quoted(lang) + " not yet implemented");
  check_source_size(file);

  const bool rules = rules_only(config.model);
  // A shared budget takes its run meter from the caller, so many sets count against one limit.
  // Without it the set gets its own meter, with limits and prices from the config.
  auto budget = run_share
                    ? run_share->sharing_run()
                    : std::make_shared<runtime::Budget>(config.budget, config.budget_per_hotspot,
                                                        config.llm_price_input, config.llm_price_output);
  const auto runner = runner_for(config);
  std::shared_ptr<engine::Metamorphic> meta;
  // Stays null when the config turns it off; the gate and the returned Wiring then both carry the
  // null.
  if (config.metamorphic) meta = std::make_shared<adapters::performance::MetamorphicOracle>(config, runner);

  auto correctness = std::make_shared<adapters::performance::PerfCorrectnessOracle>(config, runner);
  auto performance = std::make_shared<adapters::performance::PerformanceOracleImpl>(config, runner);
  auto reuse = std::make_shared<adapters::performance::TestReuseOracle>(config, runner);
  // The gate gets its own copy of the config, so it does not depend on how long the caller's
  // lives.
  auto gate = std::make_shared<engine::InvariantGate>(
      correctness, performance, std::make_shared<const engine::Config>(config), reuse, meta);

  std::shared_ptr<engine::Proposer> floor;
  // Left null in rules mode, where the main proposer is already a RuleProposer. Beside a model it
  // books to the same budget as the main proposer.
  if (!rules) floor = std::make_shared<adapters::proposer::RuleProposer>(config, budget);

  Wiring w;
  w.set.sensor = std::make_shared<adapters::cpp::CppSensor>(
      config, adapters::performance::harness::unsupported_reason, runner);
  if (rules)
    w.set.proposer = std::make_shared<adapters::proposer::RuleProposer>(config, budget);
  else
    w.set.proposer = std::make_shared<adapters::proposer::FrontierProposer>(config, budget, runtime::chat,
                                                                            std::move(errors), file);
  w.set.mutator = std::make_shared<adapters::cpp::CppMutator>(config);
  w.set.gate = gate;
  w.set.inputs = std::make_shared<adapters::performance::HeldOutInputs>(config);
  w.set.budget = budget;
  w.set.floor_proposer = floor;
  // Captures nothing, so the set can outlive this call; source, function and flags all arrive as
  // arguments.
  w.set.func_span = [](const std::string& source, const std::string& func,
                       const std::vector<std::string>& parse_flags) -> std::optional<engine::FuncSpan> {
    auto span = adapters::cpp::detect_func_span(source, func, parse_flags);
    if (!span) return std::nullopt;
    return engine::FuncSpan{span->first, span->second};
  };
  w.set.verbatim_rewrite = [](const std::string& func, const std::string& code,
                              const std::vector<std::string>& parse_flags) {
    auto t = std::make_shared<adapters::cpp::transforms::VerbatimRewrite>(func, code, parse_flags);
    engine::ReplayRewrite r;
    // The contract is taken from the very transform that is handed over, so the two cannot
    // describe different rewrites.
    r.contract = t->contract();
    r.transform = t;
    return r;
  };
  w.metamorphic = meta;
  return w;
}

}  // namespace detail

// The match is exact and case-sensitive: "Rules" counts as the name of a model.
bool rules_only(const std::string& model) { return model == "rules" || model == "offline"; }

std::string language_of(const std::string& file) {
  const std::string suffix = detail::suffix_of(file);
  auto it = ext_language().find(util::ascii_lower(suffix));
  if (it == ext_language().end())
    throw ValueError("no language adapter registered for " + util::quoted(suffix));
  return it->second;
}

void check_source_size(const std::string& file) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  // The error is tested first because file_size returns the largest possible value on failure,
  // which would make a missing file look too big. A file of exactly 16777216 bytes passes; one
  // more byte is refused, and the message shows the limit as 16 MiB.
  if (ec || size <= MAX_SOURCE_BYTES) return;
  throw ValueError(util::quoted(file) + " is " + std::to_string(size) + " bytes, more than the " +
                   std::to_string(MAX_SOURCE_BYTES >> 20) + " MiB a source may have");
}

engine::AdapterSet resolve(const std::string& file, const engine::Config& config) {
  // No shared budget and no error log are passed, so the set meters itself.
  return detail::wire(file, config).set;
}

}  // namespace quorvane::api
