// The Engine: every surface's one door to the optimizer. It prints nothing; what the user must learn comes
// back as data (verdicts, rows, the last rollback's failures) or as the exception that ended a call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/codebase.hpp"
#include "engine/apply_txn.hpp"
#include "engine/baselines.hpp"
#include "engine/cache.hpp"
#include "engine/config.hpp"
#include "engine/ledger.hpp"
#include "engine/orchestrator.hpp"
#include "engine/progress.hpp"
#include "engine/workspace.hpp"
#include "runtime/llm.hpp"

namespace quorvane::api {

namespace detail {
struct Seams;
}

using BuildMap = std::map<std::string, std::vector<std::string>>;

// Whether a run writes accepted rewrites that did not reach the sound rung.
enum class Force { no, yes };

struct OptimizeOptions {
  BuildMap build{};
  engine::Backup backup = engine::Backup::no;
  Force force = Force::no;
};

// Called once per finished unit, in unit order, on the calling thread: number (from 1), total, and the row.
using UnitDone = std::function<void(int i, int total, const CodebaseRow& row)>;
// Each decision's progress in a unit, as it happens, from the thread that runs the unit.
using UnitStep = std::function<void(const std::string& file, const engine::progress::Step& step)>;

struct CodebaseOptions {
  engine::Apply apply = engine::Apply::no;
  engine::Backup backup = engine::Backup::no;
  Force force = Force::no;
  std::optional<std::string> changed{};  // a git ref, or "" for the working tree against HEAD
  std::optional<int> jobs{};             // worker threads; absent, 0, 1 or negative: one after the other
  UnitDone on_done{};
  UnitStep on_step{};
};

class Engine {
 public:
  // Without a configuration: the code defaults only, no configuration file is read. The stores are opened on
  // the workspace found from the current directory.
  Engine();
  explicit Engine(engine::Config config);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // analyze, optimize and optimize_codebase set the process-wide sandbox policy from `config` as they start,
  // before any child runs; calls whose configurations differ must therefore not overlap.

  // The full loop with verification; no source write, no row in the project ledger. The row has the file as
  // given, the verdicts and the first round's skips; an error ends the call instead of filling the row.
  CodebaseRow analyze(const std::string& file, const BuildMap& build = {});
  // The loop with the project ledger; with Apply::yes accepted rewrites are written through one transaction,
  // committed on a normal end, rolled back on any escaping error or a stop (the same exception is rethrown).
  CodebaseRow optimize(const std::string& file, engine::Apply apply, const OptimizeOptions& opts = {});
  // Counts of the project ledger: "accepted", "rejected" (skips apart), "skipped", "accepted_transforms".
  nlohmann::ordered_json report();
  // One row per C++ unit of a compilation database, in unit order.
  std::vector<CodebaseRow> optimize_codebase(const std::string& cc_path, const CodebaseOptions& opts = {});

  // What the latest rollback of this Engine did; its `failed` entries are files the user must restore.
  const std::optional<engine::RollbackResult>& last_rollback() const noexcept { return last_rollback_; }
  // What the start did with originals that a killed run left saved in the workspace; its `kept` entries are
  // files the user must look at.
  const engine::workspace::SwapRecovery& swap_recovery() const noexcept { return swap_recovery_; }
  // The failed model exchanges of this Engine's runs, each endpoint and kind once; a sink set on it hears
  // each as it is first met.
  runtime::ModelErrorLog& model_errors() noexcept { return *model_errors_; }

  // Where the engine's notes go, each one insertion: a unit's flags dropped as not known to be safe. Standard
  // error unless set.
  void set_note_sink(std::function<void(const std::string& text)> sink) { note_sink_ = std::move(sink); }

  engine::Config config;
  engine::JsonlLedger ledger;
  engine::RewriteCache cache;
  engine::Baselines baselines;

 private:
  friend struct detail::Seams;
  CodebaseRow run(const std::string& file, engine::Apply apply, bool persist, const BuildMap& build,
                  engine::Backup backup, Force force);
  // Runs `body`; with a transaction, commits it after a normal end and rolls it back on any escaping error or
  // on a stop that arrived after the body's last check (the same exception is rethrown).
  void under_transaction(std::optional<engine::ApplyTransaction>& txn, const std::function<void()>& body);
  // Rolls back and keeps the result; a throwing rollback replaces the exception in flight.
  void roll_back(engine::ApplyTransaction& txn);
  void note(const std::string& text) const;

  std::shared_ptr<runtime::ModelErrorLog> model_errors_ = std::make_shared<runtime::ModelErrorLog>();
  std::shared_ptr<detail::Seams> seams_;
  std::optional<engine::RollbackResult> last_rollback_{};
  engine::workspace::SwapRecovery swap_recovery_{};
  std::function<void(const std::string&)> note_sink_{};
};

}  // namespace quorvane::api
