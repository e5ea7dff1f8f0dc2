// The optimization loop: round by round, sense the next hot function of one file, gate rewrites of it (a
// cached winner replayed, or else a fresh candidate pool), keep one verdict per round and write sound
// accepts.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/config.hpp"
#include "engine/gate.hpp"
#include "engine/ports.hpp"
#include "engine/records.hpp"
#include "util/json_text.hpp"

namespace quorvane::engine {

class ApplyTransaction;
class Baselines;
class RewriteCache;

// Byte offsets [first, second) of a function definition in a source text.
using FuncSpan = std::pair<std::size_t, std::size_t>;

// The language's function-span detector: the first definition named `func` in `source` parsed with
// `parse_flags` (the target's), or none. Never throws for want of a span.
using FuncSpanFinder = std::function<std::optional<FuncSpan>(
    const std::string& source, const std::string& func, const std::vector<std::string>& parse_flags)>;

// A verbatim whole-function rewrite as the rewrite cache replays it; a contract of none means the rewrite
// could not give one (the replay then uses a default contract).
struct ReplayRewrite {
  std::shared_ptr<Transform> transform{};
  std::optional<Contract> contract{};
};

// Builds the verbatim rewrite of function `func` to `code` (white space at both ends is the transform's to
// strip), reading sources with `parse_flags` (the target's).
using VerbatimRewriteFactory = std::function<ReplayRewrite(const std::string& func, const std::string& code,
                                                           const std::vector<std::string>& parse_flags)>;

// Everything the loop needs for one source file, filled by the registry. The last two serve only the rewrite
// cache: without either, the cache is neither replayed nor filled.
struct AdapterSet {
  std::shared_ptr<Sensor> sensor{};
  std::shared_ptr<Proposer> proposer{};
  std::shared_ptr<Mutator> mutator{};
  std::shared_ptr<InvariantGate> gate{};
  std::shared_ptr<const HeldOutInputs> inputs{};
  std::shared_ptr<HotspotBudget> budget{};
  std::shared_ptr<Proposer> floor_proposer{};
  FuncSpanFinder func_span{};
  VerbatimRewriteFactory verbatim_rewrite{};
};

// Whether a run writes its sound accepts into the source, or only reports them.
enum class Apply { no, yes };

// How one run writes: `backup` is for whoever opens the transaction; `force` writes accepts that are not
// sound.
struct LoopOptions {
  bool backup = false;
  bool force = false;
  ApplyTransaction* txn = nullptr;  // none: nothing is written even when applying
};

// The correctness rung from which an accepted verdict may be written without `force`.
inline constexpr int SOUND_RUNG = 3;

// Optimizes one source file. Used by one thread at a time; the stores it is given guard themselves.
class Orchestrator {
 public:
  // `ledger` must outlive the orchestrator, as must `cache` and `baselines` when given.
  Orchestrator(AdapterSet adapters, Ledger& ledger, int max_rounds = 8,
               std::shared_ptr<const Config> config = {}, RewriteCache* cache = nullptr,
               Baselines* baselines = nullptr);

  // One verdict per round that produced any, in round order. Nothing is caught: a failure of a collaborator
  // (ApplyError for a file changed behind the run's back, Interrupted) ends the run, and the caller rolls
  // back.
  std::vector<Verdict> run(const std::shared_ptr<Target>& target, Apply apply, const LoopOptions& opts = {});

  // The skips the sensor reported in the first round of the latest run.
  std::vector<Skip> last_skips;

 private:
  // A skip in last_skips for each of `choices` not in `visited`, saying `why`, at its line in `source`.
  void say_unexamined(const std::vector<std::string>& choices, const std::set<std::string>& visited,
                      const std::string& source, const Target& target, const std::string& why);
  struct Best {
    Verdict verdict;
    Variant variant;
  };
  struct RoundResult {
    std::optional<Best> best;
    std::vector<Verdict> attempts;
  };

  std::string model() const;
  int min_rung() const;
  bool cache_enabled() const;
  int n_candidates() const;

  std::optional<util::Json> cache_lookup(const Evidence& ev, const std::string& sym) const;
  // `replay_rejected` is set when the gate rejected the replayed rewrite (whose entry is then dropped).
  RoundResult from_cache(const util::Json& entry, const Evidence& ev, const std::shared_ptr<Target>& current,
                         const std::string& sym, Apply apply, bool& replay_rejected);
  void cache_store(const Evidence& ev, const std::string& sym, const Best& best);

  RoundResult best_of_n(const Evidence& ev, const Priors& priors, const std::shared_ptr<Target>& current,
                        int n, std::set<std::string>& tried_here);
  std::optional<Best> evaluate(const Candidate& cand, const Evidence& ev,
                               const std::shared_ptr<Target>& current, std::set<std::string>& seen,
                               std::vector<Verdict>& attempts);
  void repair(Verdict verdict, const Candidate& cand, const Evidence& ev, const Priors& priors,
              const std::function<std::optional<Verdict>(const Candidate&)>& consider);

  // Writes the episode's ledger row; while a round may write its change, an accepted one waits in held_
  // until the write is done, so that a change the write-back lost is never on record as accepted.
  void record(const Episode& ep);
  // Writes the held rows; the one whose change `failed` carries is recorded as not applied, with `error`.
  void release_held(const Verdict* failed = nullptr, const std::string& error = {});

  AdapterSet a_;
  Ledger& ledger_;
  int max_rounds_;
  std::shared_ptr<const Config> config_;
  RewriteCache* cache_;
  Baselines* baselines_;
  bool holding_ = false;
  std::vector<Episode> held_;
};

}  // namespace quorvane::engine
