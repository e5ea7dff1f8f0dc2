/*
 * Takes one source file from its path to a row of verdicts and skips, and supplies helpers that a
 * codebase run uses too. Both single-file calls end in one routine, which checks that writing is
 * possible, resolves the adapters, builds a target and runs the loop inside an optional
 * transaction. The resolver, loop and other outside steps are reached through a shared table of
 * functions. The source text is read before the loop and used after it, so verdict lines refer to
 * the file as it stood before any rewrite.
 */
#include "api/engine.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>

#include "adapters/domain/performance/swap.hpp"
#include "adapters/language/cpp/build/archive.hpp"
#include "adapters/language/cpp/build/compile.hpp"
#include "api/engine_internal.hpp"
#include "api/git_filter.hpp"
#include "api/registry.hpp"
#include "api/registry_internal.hpp"
#include "engine/workspace.hpp"
#include "runtime/sandbox.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/interrupt.hpp"
#include "util/quote.hpp"

namespace quorvane::api {

namespace fs = std::filesystem;

namespace detail {

// Works on a copy and fills both flag lists even when `build` lacks them, so a caller that passes
// no flags still gets the file's own directory. From /work, "src/a.cpp" gives "/work/src".
BuildMap own_include(const std::string& file, const BuildMap& build) {
  std::string dir = fs::absolute(fs::path(file)).lexically_normal().parent_path().string();
  if (dir.empty()) dir = ".";
  BuildMap out = build;
  for (const char* key : {"parse_flags", "compile_flags"}) {
    std::vector<std::string> list;
    if (auto it = build.find(key); it != build.end()) list = it->second;
    out[key] = adapters::cpp::compile_db::with_own_include(std::move(list), dir);
  }
  return out;
}

std::string dropped_flags_line(const adapters::cpp::compile_db::TU& tu) {
  if (tu.dropped.empty()) return {};
  std::string line = "quorvane: warning: compile_commands.json: flags of " + util::quoted(tu.file) +
                     " dropped as not known to be safe:";
  for (const auto& w : tu.dropped) line += " " + util::quoted(w);
  return line + "\n";
}

adapters::cpp::compile_db::Database load_units(std::string_view cc_path,
                                               const runtime::ProcessRunner& runner) {
  auto db = adapters::cpp::compile_db::load_database(cc_path);
  adapters::cpp::compile_db::fill_dialect(db.units, [&runner](const std::string& compiler) {
    return adapters::cpp::build::entry_default_dialect(runner, compiler);
  });
  return db;
}

// Removes only the last suffix: "a/b.tar.gz" gives "b.tar". A leading or trailing dot starts no
// suffix, so ".profile" and "name." stay whole, and "dir/" falls back to "dir".
std::string stem_of(const std::string& file) {
  std::string name = fs::path(file).filename().string();
  if (name.empty() || name == ".") name = fs::path(file).parent_path().filename().string();
  std::string suffix;
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && dot + 1 != name.size()) return name.substr(0, dot);
  return name;
}

// Follows links as far as the path exists, so two spellings of one file compare equal. If that
// fails, the absolute path is only tidied as text and links stay in it.
std::string resolved(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path), ec);
  if (ec) return fs::absolute(path).lexically_normal().string();
  return p.string();
}

std::vector<engine::Verdict> run_loop(engine::AdapterSet adapters, engine::Ledger& ledger, Engine& engine,
                                      const std::shared_ptr<engine::Target>& target, engine::Apply apply,
                                      const engine::LoopOptions& opts, std::vector<engine::Skip>& skips) {
  // The orchestrator lives for this one call and gets its own copy of the configuration, while the
  // cache and baselines are the Engine's and carry over from one target to the next.
  engine::Orchestrator orch(std::move(adapters), ledger, 8,
                            std::make_shared<const engine::Config>(engine.config), &engine.cache,
                            &engine.baselines);
  auto verdicts = orch.run(target, apply, opts);
  skips = orch.last_skips;
  return verdicts;
}

// Fails before any costly work starts. A null ledger skips the first check and an empty list the
// second; the first file that cannot be written ends the call.
void check_before_work(engine::JsonlLedger* ledger, const std::vector<std::string>& written) {
  if (ledger != nullptr) {
    try {
      ledger->check_appendable();
    } catch (const OSError& e) {
      throw ValueError(e.what());
    }
  }
  for (const std::string& file : written)
    if (auto why = engine::ApplyTransaction::cannot_write(file)) throw ValueError("--apply: " + *why);
}

std::string source_before(const std::string& file) {
  try {
    return util::read_text(file);
  } catch (const std::exception&) {
    // An unreadable file is no error here: the empty text makes place_verdicts leave the line
    // numbers alone.
    return {};
  }
}

void place_verdicts(CodebaseRow& row, const std::string& source, const engine::FuncSpanFinder& span,
                    const std::vector<std::string>& parse_flags) {
  // Functions with a verdict the user will see; their skips are removed at the end, once every
  // verdict has been looked at.
  std::set<std::string> decided;
  for (engine::Verdict& v : row.verdicts) {
    if (!v.candidate || !v.candidate->transform) continue;
    std::optional<std::string> func = v.candidate->transform->target_func();
    if (!func || func->empty()) continue;
    v.file = row.file;
    v.function = *func;
    // A refusal the report hides leaves the function's skip as its only word.
    const bool hidden = !v.accepted && v.detail.empty() &&
                        (v.reason == engine::words::reason::PRECONDITION_FAILED ||
                         v.reason == engine::words::reason::MUTATION_FAILED);
    if (!hidden) decided.insert(*func);
    // The file and function are already set by now, so a missing text or finder costs the verdict
    // only its line.
    if (source.empty() || !span) continue;
    if (std::optional<engine::FuncSpan> at = span(source, *func, parse_flags);
        at && at->first <= source.size())
      v.line = 1 + static_cast<int>(std::count(source.begin(), source.begin() + at->first, '\n'));
  }
  std::erase_if(row.skips, [&](const engine::Skip& s) { return decided.count(s.func) > 0; });
}

Seams Seams::real(std::shared_ptr<runtime::ModelErrorLog> errors) {
  Seams s;
  // The log is captured by value, so the resolver shares ownership of it and can outlive the
  // caller's pointer.
  s.resolver = [errors](const std::string& file, const engine::Config& config,
                        const runtime::Budget* run_share) {
    return detail::wire(file, config, run_share, errors).set;
  };
  s.loop = run_loop;
  s.loader = [](const std::string& cc, const runtime::ProcessRunner& runner) {
    return load_units(cc, runner);
  };
  s.archiver = [](const std::shared_ptr<const runtime::ProcessRunner>& runner,
                  const std::shared_ptr<const std::vector<adapters::cpp::compile_db::TU>>& tus,
                  const std::string& file) {
    // Made when a candidate of the unit first reaches a link: units without one never pay for it.
    return std::optional<std::string>(adapters::cpp::build::deferred_project_archive(runner, tus, file));
  };
  s.git = [](const std::string& cc, const std::string& ref, const runtime::ProcessRunner& runner) {
    return git_changed(cc, ref, runner);
  };
  return s;
}

}  // namespace detail

Engine::Engine() : Engine(engine::Config{}) {}

// Members are initialised in the order of their declaration, and `model_errors_` is declared
// before `seams_`; swapping them in the class would pass an unbuilt pointer here.
Engine::Engine(engine::Config cfg)
    : config(std::move(cfg)),
      ledger(engine::workspace::ledger_path()),
      cache(engine::workspace::cache_path()),
      baselines(engine::workspace::baselines_path()),
      seams_(std::make_shared<detail::Seams>(detail::Seams::real(model_errors_))) {
  // A run killed while a variant stood in a source file left the original saved in the workspace.
  if (auto ws = engine::workspace::find()) swap_recovery_ = adapters::performance::recover_swaps(*ws);
  // Runs even when no workspace was found. Its results are added to those above, so it has to come
  // after the assignment, which would overwrite them.
  engine::workspace::SwapRecovery more = adapters::performance::recover_user_swaps();
  swap_recovery_.restored += more.restored;
  swap_recovery_.kept.insert(swap_recovery_.kept.end(), more.kept.begin(), more.kept.end());
}

Engine::~Engine() = default;

CodebaseRow Engine::analyze(const std::string& file, const BuildMap& build) {
  return run(file, engine::Apply::no, false, build, engine::Backup::no, Force::no);
}

CodebaseRow Engine::optimize(const std::string& file, engine::Apply apply, const OptimizeOptions& opts) {
  return run(file, apply, true, opts.build, opts.backup, opts.force);
}

void Engine::note(const std::string& text) const {
  if (note_sink_)
    note_sink_(text);
  else
    std::cerr << text << std::flush;
}

void Engine::roll_back(engine::ApplyTransaction& txn) {
  // Cleared first, so that a rollback that throws leaves no result instead of one from an earlier
  // run.
  last_rollback_.reset();
  last_rollback_ = txn.rollback();
}

CodebaseRow Engine::run(const std::string& file, engine::Apply apply, bool persist, const BuildMap& build,
                        engine::Backup backup, Force force) {
  detail::check_before_work(persist ? &ledger : nullptr, apply == engine::Apply::yes
                                                             ? std::vector<std::string>{file}
                                                             : std::vector<std::string>{});
  const std::string lang = language_of(file);
  engine::AdapterSet adapters = seams_->resolver(file, config, nullptr);
  BuildMap map = build;
  if (lang == "cpp") map = detail::own_include(file, map);
  auto target = std::make_shared<engine::Target>();
  target->file = file;
  target->symbol = detail::stem_of(file);
  target->line = 0;
  target->language = lang;
  target->build = std::move(map);

  // A run that must not persist still needs a ledger to hand to the loop, so its rows go to a
  // throwaway one. It is declared here to outlive the loop that refers to it.
  std::optional<engine::JsonlLedger> sink;
  if (!persist) sink.emplace("/dev/null");
  engine::Ledger& chosen =
      persist ? static_cast<engine::Ledger&>(ledger) : static_cast<engine::Ledger&>(*sink);

  // Stays empty unless the call applies, and then the loop gets a null pointer. The options point
  // into this object, so it must outlive them.
  std::optional<engine::ApplyTransaction> txn;
  if (apply == engine::Apply::yes) txn.emplace(backup);
  engine::LoopOptions lo{
      .backup = backup == engine::Backup::yes, .force = force == Force::yes, .txn = txn ? &*txn : nullptr};
  CodebaseRow row{.file = file};
  const std::string before = detail::source_before(file);
  // Copied now because the adapter set is moved into the loop below.
  const engine::FuncSpanFinder span = adapters.func_span;
  under_transaction(txn, [&] {
    row.verdicts = seams_->loop(std::move(adapters), chosen, *this, target, apply, lo, row.skips);
  });
  // Uses the target's flags, not the caller's, so the finder parses with the file's own include
  // directory as well.
  detail::place_verdicts(row, before, span, engine::build_list(*target, "parse_flags"));
  return row;
}

void Engine::under_transaction(std::optional<engine::ApplyTransaction>& txn,
                               const std::function<void()>& body) {
  try {
    body();
    if (txn) {
      // Runs before the last stop check, so a stop raised during this hook still leads to a
      // rollback.
      if (seams_->before_commit) seams_->before_commit();
      // A stop that arrived after the body's last check is never committed.
      if (interrupt_requested()) throw Interrupted{};
    }
  } catch (...) {
    if (txn) roll_back(*txn);
    throw;
  }
  // Stands outside the try block: an error thrown by the commit itself reaches the caller without
  // a rollback from here.
  if (txn) txn->commit();
}

nlohmann::ordered_json Engine::report() {
  // The counts below rely on skipped transforms being listed among the rejected ones too: with 5
  // rejected and 2 of them skipped, the report says 3 rejected and 2 skipped.
  engine::Priors p = ledger.read_all();
  nlohmann::ordered_json out;
  out["accepted"] = p.accepted_transforms.size();
  // A skip is no rejection: the gate could not decide, and said nothing against the rewrite.
  out["rejected"] = p.rejected_transforms.size() - p.skipped_transforms.size();
  out["skipped"] = p.skipped_transforms.size();
  out["accepted_transforms"] = p.accepted_transforms;
  return out;
}

}  // namespace quorvane::api
