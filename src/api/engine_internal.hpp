// The Engine's seams and private helpers, for its sources and tests.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "adapters/language/cpp/compile_db.hpp"
#include "api/engine.hpp"
#include "runtime/budget.hpp"
#include "runtime/sandbox.hpp"

namespace quorvane::api::detail {

// The shared body of one loop: runs `adapters` on `target` with `ledger` and the Engine's stores, setting
// `skips` to the loop's first-round skips.
using LoopRunner = std::function<std::vector<engine::Verdict>(
    engine::AdapterSet adapters, engine::Ledger& ledger, Engine& engine,
    const std::shared_ptr<engine::Target>& target, engine::Apply apply, const engine::LoopOptions& opts,
    std::vector<engine::Skip>& skips)>;

struct Seams {
  // `run_share`: the call's one run meter in codebase mode, else null.
  std::function<engine::AdapterSet(const std::string& file, const engine::Config& config,
                                   const runtime::Budget* run_share)>
      resolver;
  LoopRunner loop;
  // The loader and the archiver run their probes and builds through the call's runner.
  std::function<adapters::cpp::compile_db::Database(const std::string& cc_path,
                                                    const runtime::ProcessRunner& runner)>
      loader;
  std::function<std::optional<std::string>(
      const std::shared_ptr<const runtime::ProcessRunner>& runner,
      const std::shared_ptr<const std::vector<adapters::cpp::compile_db::TU>>&, const std::string&)>
      archiver;
  std::function<std::set<std::string>(const std::string& cc_path, const std::string& ref,
                                      const runtime::ProcessRunner& runner)>
      git;
  // Called before the commit of an applying call, after the loop's last own check.
  std::function<void()> before_commit;

  // The real parts; model proposers note their failed exchanges in `errors`.
  static Seams real(std::shared_ptr<runtime::ModelErrorLog> errors = nullptr);
  static Seams& of(Engine& e) { return *e.seams_; }
};

// `build` with "-iquote" and the file's absolute, lexically normal directory appended to "parse_flags" and
// "compile_flags" unless that directory is already there as "-I" or "-iquote"; both keys always present.
BuildMap own_include(const std::string& file, const BuildMap& build);

// The line a run prints for the flags of `tu` that were dropped as not known to be safe (ending in a
// newline); empty when none were.
std::string dropped_flags_line(const adapters::cpp::compile_db::TU& tu);

// The database at `cc_path` with the build compiler's default dialect named in each unit that names none, so
// that the parse, the objects and the harness all read the unit as the project's build did; its callers say
// each unit's dropped_flags_line. The compilers are asked through `runner`.
adapters::cpp::compile_db::Database load_units(std::string_view cc_path,
                                               const runtime::ProcessRunner& runner);

// The file's name without its directory and without its last suffix as language_of takes it.
std::string stem_of(const std::string& file);

// Absolute, normal, resolved through symbolic links as far as the path exists.
std::string resolved(const std::string& path);

// Refuses (ValueError, naming the file) before any work a run whose rows `ledger` (when given) could not
// take, or that could not write one of `written`, the files --apply may change.
void check_before_work(engine::JsonlLedger* ledger, const std::vector<std::string>& written);

// The source of `file` as the loop is about to read it, or "" when it cannot be read (the loop says why).
std::string source_before(const std::string& file);

// Names each verdict's place (the file, the candidate's function and the line its definition starts on in
// `source`), and drops the skips of functions that have a verdict: a function reports one outcome.
void place_verdicts(CodebaseRow& row, const std::string& source, const engine::FuncSpanFinder& span,
                    const std::vector<std::string>& parse_flags);

// The loop run by the real seam.
std::vector<engine::Verdict> run_loop(engine::AdapterSet adapters, engine::Ledger& ledger, Engine& engine,
                                      const std::shared_ptr<engine::Target>& target, engine::Apply apply,
                                      const engine::LoopOptions& opts, std::vector<engine::Skip>& skips);

}  // namespace quorvane::api::detail
