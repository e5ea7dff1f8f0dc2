// The loop's fixture: fake adapters over a real file in a fresh current directory. The sensor reads the file,
// the proposer hands out planned candidates, and the oracles decide by markers in the rewritten text.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/baselines.hpp"
#include "engine/cache.hpp"
#include "engine/gate.hpp"
#include "engine/orchestrator.hpp"
#include "support/fakes.hpp"
#include "support/temp_dir.hpp"
#include "util/file_read.hpp"

namespace quorvane::engine::looptest {

inline bool has(const std::string& text, const std::string& marker) {
  return text.find(marker) != std::string::npos;
}

// The text after `marker` up to the next "*/".
inline std::string marker_arg(const std::string& text, const std::string& marker) {
  std::size_t at = text.find(marker);
  // An absent marker gives an empty string, which std::stod would refuse with an exception, so the
  // oracles below test with has() first.
  if (at == std::string::npos) return {};
  at += marker.size();
  return text.substr(at, text.find("*/", at) - at);
}

// Reads the target's file and picks, in order, the first listed function present and not excluded.
class FileSensor : public Sensor {
 public:
  // Logs the exclude set and the text read on each call, even when no function is left to pick, so
  // excludes and sources stay in step with the calls.
  Evidence collect(const std::shared_ptr<Target>& target, const std::set<std::string>& exclude) override {
    excludes.push_back(exclude);
    Evidence ev{.target = target, .source = util::read_text(target->file)};
    // Indexed before calls goes up: the first collect takes skips[0], and a call past the end of
    // the list leaves the evidence without skips.
    if (calls < skips.size()) ev.skips = skips[calls];
    ++calls;
    if (list_choices)
      for (const std::string& fn : order)
        if (!exclude.count(fn) && fakes::fake_func_span(ev.source, fn)) ev.choices.push_back(fn);
    for (const std::string& fn : order) {
      if (exclude.count(fn)) continue;
      auto span = fakes::fake_func_span(ev.source, fn);
      if (!span) continue;
      // The pick travels through the shared target: PlanProposer reads this symbol from ev.target
      // to find its queue.
      target->symbol = fn;
      auto mode = verify_modes.find(fn);
      // Set anew at each pick, so a mode listed for one function does not stick to the target when
      // the next one is chosen.
      target->verify_mode = mode == verify_modes.end() ? std::string(words::via::HARNESS) : mode->second;
      // As the real sensor: no cache key for a function handed to the project's tests.
      if (target->verify_mode != words::via::TESTS)
        ev.func_source = ev.source.substr(span->first, span->second - span->first);
      sources.push_back(ev.source);
      // Runs after the text was read, so a hook that edits the file leaves this evidence holding
      // the older text.
      if (after_collect) after_collect();
      return ev;
    }
    // Nothing fits: func_source stays unset and the target keeps the symbol of an earlier pick.
    sources.push_back(ev.source);
    if (after_collect) after_collect();
    return ev;
  }

  std::vector<std::string> order;
  std::map<std::string, std::string> verify_modes;
  std::vector<std::vector<Skip>> skips;  // per call
  bool list_choices = false;             // the evidence lists what the order still offers, as the real sensor
  std::vector<std::set<std::string>> excludes;
  std::vector<std::string> sources;
  std::size_t calls = 0;
  std::function<void()> after_collect;
};

// Hands out candidates per function, then none.
class PlanProposer : public Proposer {
 public:
  std::optional<Candidate> propose(const Evidence& ev, const Priors&) override {
    ++calls;
    // Has to be a reference, or pop_front would shorten a copy and the same candidate would come
    // back forever. An unplanned function gets a new empty queue here and so yields none.
    auto& q = plan[ev.target->symbol];
    if (q.empty()) return std::nullopt;
    // A planned nullopt is used up like a candidate: that call yields none, and the entries behind
    // it are still there for later calls.
    auto c = q.front();
    q.pop_front();
    return c;
  }
  std::map<std::string, std::deque<std::optional<Candidate>>> plan;
  int calls = 0;
};

// A catalogue-like transform that replaces the first `from` with `to`; throws `fault` when set.
class Substitute : public Transform {
 public:
  Substitute(std::string name, std::string from, std::string to)
      : Transform(std::move(name)), from_(std::move(from)), to_(std::move(to)) {}
  std::optional<std::pair<std::string, std::string>> rewrite(const std::string& source) const override {
    // Comes before the search, so the fault is thrown even if `from_` is not in the source.
    if (fault) fault();
    // Searches the whole source, not one function. In the text from functions(9), "x + 1;" occurs
    // in f1 alone, so that pattern aims at f1.
    std::size_t at = source.find(from_);
    if (at == std::string::npos) return std::nullopt;
    std::string out = source;
    out.replace(at, from_.size(), to_);
    return std::make_pair(out, std::string("substituted"));
  }
  std::function<void()> fault;

 private:
  std::string from_, to_;
};

inline Candidate rule(const std::string& name, const std::string& from, const std::string& to) {
  return fakes::make_candidate(std::make_shared<Substitute>(name, from, to));
}

// A model draw: the whole function `func` rewritten to return `body`.
inline Candidate llm(const std::string& func, const std::string& body) {
  return fakes::make_candidate(
      std::make_shared<fakes::FakeVerbatimRewrite>(func, "int " + func + "(int x) {\n  " + body + "\n}"));
}

// Decides by markers in the rewritten text: "/*nobuild:E*/", "/*origbroken*/", "/*differs*/", "/*rung1*/".
class MarkerCorrectness : public CorrectnessOracle {
 public:
  CorrectnessVerdict equivalent(const Target& orig, const Variant& var, const HeldOutInputs*,
                                VerifyCtx*) override {
    ++calls;
    // Called after the count and before the markers are read, so a hook that throws still leaves
    // its call counted.
    if (hook) hook(orig, var);
    const std::string& s = var.source_after;
    if (has(s, "/*nobuild:"))
      return {.rung = 0,
              .passed = false,
              .witness = {.build_ok = false,
                          .build_error = marker_arg(s, "/*nobuild:"),
                          .sanitizer = std::string(words::sanitizer::VAR_BUILD_FAILED)}};
    if (has(s, "/*origbroken*/"))
      return {.rung = 0,
              .passed = false,
              .witness = {.build_ok = false,
                          .build_error = "error: orig",
                          .sanitizer = std::string(words::sanitizer::ORIG_BUILD_FAILED)}};
    if (has(s, "/*differs*/")) return {.rung = 0, .passed = false, .witness = {.first_divergence = "n=3"}};
    if (has(s, "/*rung1*/")) return {.rung = 1, .passed = true};
    return {.rung = 3, .passed = true};
  }
  std::function<void(const Target&, const Variant&)> hook;
  int calls = 0;
};

// "/*slow*/" fails the Pareto rule; "/*g=N*/" sets the gain (default 10).
class MarkerPerformance : public PerformanceOracle {
 public:
  PerfVerdict compare(const Target&, const Variant& var, VerifyCtx*) override {
    ++calls;
    if (hook) hook();
    const std::string& s = var.source_after;
    // A p50 of 2.2 against 2.0 before is 10 percent slower, hence the delta of -10. This test
    // comes first, so a gain marker in the same text has no effect.
    if (has(s, "/*slow*/"))
      return {.vector = {{"p50", 2.2}, {"p50_before", 2.0}, {"p50_delta_pct", -10.0}}, .pareto_pass = false};
    double gain = has(s, "/*g=") ? std::stod(marker_arg(s, "/*g=")) : 10.0;
    return {.vector = {{"p50", 1.0}, {"p50_before", 2.0}, {"p50_delta_pct", gain}},
            .pareto_pass = true,
            .samples = 5};
  }
  std::function<void()> hook;
  int calls = 0;
};

// functions(2) gives the include line, then f1 returning x + 1 and f2 returning x + 2. The
// semicolon after the number keeps a search for "x + 1;" from matching "x + 10;".
inline std::string functions(int n) {
  std::string out = "#include <vector>\n";
  for (int i = 1; i <= n; ++i)
    out += "int f" + std::to_string(i) + "(int x) {\n  return x + " + std::to_string(i) + ";\n}\n";
  return out;
}

// Members are public so that table rows can adjust them through a fixture reference.
class LoopTest : public ::testing::Test {
 public:
  // The old directory must be saved before the change, and write() must come after it, because
  // "hot.cpp" is a relative path.
  void SetUp() override {
    root_ = tmp_.path();
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);
    write(functions(9));
    config->model = words::model::RULES;
    config->min_rung = 3;
    proposer = plan;
  }
  // Leaves the temporary directory before tmp_ is destroyed, since some platforms refuse to remove
  // a process's current directory.
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  static void write(const std::string& text) { testutil::write_file("hot.cpp", text); }
  static std::string file_text() { return util::read_text("hot.cpp"); }
  static std::string span_of(const std::string& source, const std::string& func) {
    auto s = fakes::fake_func_span(source, func);
    return s ? source.substr(s->first, s->second - s->first) : std::string();
  }

  // Built afresh for each run, so members changed between two runs take effect in the second. The
  // gate gets a default Config when config is null, while run() hands the null itself to the
  // Orchestrator.
  AdapterSet adapters() {
    return AdapterSet{.sensor = sensor,
                      .proposer = proposer,
                      .mutator = mutator,
                      .gate = std::make_shared<InvariantGate>(
                          correctness, performance, config ? config : std::make_shared<Config>(), reuse),
                      .inputs = nullptr,
                      .budget = budget,
                      .floor_proposer = floor,
                      .func_span = func_span,
                      .verbatim_rewrite = verbatim};
  }
  std::vector<Verdict> run(Apply apply, LoopOptions opts = {}, int max_rounds = 8) {
    Orchestrator o(adapters(), *ledger, max_rounds, config, cache.get(), baselines.get());
    auto out = o.run(target, apply, opts);
    // The Orchestrator lives only inside this call, so its skips are copied out for the test to
    // inspect.
    last_skips = o.last_skips;
    return out;
  }
  void use_cache() { cache = std::make_unique<RewriteCache>((root_ / "cache" / "rewrites.jsonl").string()); }

  testutil::TempDir tmp_{"quorvane-loop-test-"};
  std::filesystem::path root_, old_cwd_;
  // The symbol "hot" is a placeholder that functions() never defines; FileSensor overwrites it at
  // its first pick.
  std::shared_ptr<Target> target =
      std::make_shared<Target>(Target{.file = "hot.cpp", .symbol = "hot", .language = "cpp"});
  std::shared_ptr<Config> config = std::make_shared<Config>();
  std::shared_ptr<FileSensor> sensor = std::make_shared<FileSensor>();
  std::shared_ptr<PlanProposer> plan = std::make_shared<PlanProposer>();
  // Kept apart from plan so that a test can put another proposer into the loop; SetUp points it at
  // plan.
  std::shared_ptr<Proposer> proposer;
  std::shared_ptr<Proposer> floor;
  std::shared_ptr<fakes::FakeMutator> mutator = std::make_shared<fakes::FakeMutator>();
  std::shared_ptr<MarkerCorrectness> correctness = std::make_shared<MarkerCorrectness>();
  std::shared_ptr<MarkerPerformance> performance = std::make_shared<MarkerPerformance>();
  std::shared_ptr<fakes::FakeTestReuse> reuse;
  std::shared_ptr<fakes::FakeBudget> budget;
  VerbatimRewriteFactory verbatim = fakes::fake_verbatim_rewrite;
  FuncSpanFinder func_span = fakes::fake_func_span;
  std::shared_ptr<fakes::RecordingLedger> ledger = std::make_shared<fakes::RecordingLedger>();
  // Null until use_cache() is called, and the loop then runs without a cache.
  std::unique_ptr<RewriteCache> cache;
  std::unique_ptr<Baselines> baselines;
  std::vector<Skip> last_skips;
};

}  // namespace quorvane::engine::looptest
