// Engine::optimize_codebase: every unit of a compilation database, one transaction for the whole run.
#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <future>
#include <thread>

#include "adapters/language/cpp/analysis/analysis.hpp"
#include "adapters/language/cpp/build/compile.hpp"
#include "api/engine.hpp"
#include "api/engine_internal.hpp"
#include "api/registry_internal.hpp"
#include "api/tools.hpp"
#include "engine/verdict_diff.hpp"
#include "util/errors.hpp"
#include "util/interrupt.hpp"
#include "util/paths.hpp"

namespace quorvane::api {
namespace {

using adapters::cpp::compile_db::TU;

std::shared_ptr<engine::Target> unit_target(const TU& tu, const std::optional<std::string>& archive,
                                            const std::string& database_dir) {
  auto t = std::make_shared<engine::Target>();
  t->file = tu.file;
  t->database_dir = database_dir;
  t->symbol = detail::stem_of(tu.file);
  t->line = 0;
  t->language = "cpp";
  // The parse reads the unit for its own target too (__AVX2__ and the like); the builds take the target
  // options from the opt flags.
  std::vector<std::string> parse = tu.flags;
  for (const auto& f : tu.opt_flags)
    if (f.rfind("-m", 0) == 0) parse.push_back(f);
  t->build["parse_flags"] = std::move(parse);
  t->build["compile_flags"] = tu.flags;
  t->build["opt_flags"] = tu.opt_flags;
  // The checks build with the unit's own compiler, as the user's build does.
  t->build["cxx"] = {adapters::cpp::build::entry_driver(tu.compiler)};
  t->build["link_inputs"] = archive ? std::vector<std::string>{*archive} : std::vector<std::string>{};
  return t;
}

// The units the call works on, in the database's order: every unit, then the sources of other languages; with
// `changed`, only those git names as changed.
std::vector<TU> units_to_run(const adapters::cpp::compile_db::Database& db, const std::string& cc_path,
                             const CodebaseOptions& opts, detail::Seams& seams,
                             const runtime::ProcessRunner& runner) {
  // A source of another language gets the row of any file no adapter handles, never a place in an archive.
  std::vector<TU> listed = db.units;
  for (const auto& f : db.other_sources)
    listed.push_back(TU{.file = f, .directory = {}, .flags = {}, .opt_flags = {}});
  if (!opts.changed) return listed;
  std::vector<TU> units;
  const auto changed = seams.git(cc_path, *opts.changed, runner);
  for (const auto& tu : listed)
    if (changed.count(detail::resolved(tu.file))) units.push_back(tu);
  return units;
}

// The files an applying call may write: its C++ units; none without Apply::yes.
std::vector<std::string> files_written(const std::vector<TU>& units,
                                       const adapters::cpp::compile_db::Database& db, engine::Apply apply) {
  std::vector<std::string> written;
  if (apply == engine::Apply::yes)
    for (const auto& tu : units)
      if (std::find(db.other_sources.begin(), db.other_sources.end(), tu.file) == db.other_sources.end())
        written.push_back(tu.file);
  return written;
}

// Whether `path` is `root` or lies below it, by their text.
bool below(const std::string& path, const std::string& root) {
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         (root.back() == '/' || path[root.size()] == '/');
}

// Refuses (ValueError) an applying call whose database names a file of the project through a symbolic link
// that leads out of it: the database is outside input, and the write would land in another tree. A link
// that stays inside, and a file the database names outside the project outright, are written as named.
void refuse_links_out(const std::vector<std::string>& written, const std::string& cc_path) {
  if (written.empty()) return;
  std::error_code ec;
  std::string dir;
  if (auto db = adapters::cpp::compile_db::find(cc_path))
    dir = std::filesystem::path(*db).parent_path().string();
  if (dir.empty()) dir = util::current_dir();
  dir = util::normpath(util::absolute_lexical(dir, util::current_dir()));
  const std::string tree = engine::work_tree_of(dir);
  const std::string root = tree.empty() ? dir : tree;
  const std::filesystem::path real_root = std::filesystem::weakly_canonical(root, ec);
  if (ec) return;
  for (const std::string& file : written) {
    const std::string abs = util::normpath(util::absolute_lexical(file, util::current_dir()));
    if (!below(abs, root) && !below(abs, real_root.string())) continue;
    const std::filesystem::path real = std::filesystem::weakly_canonical(abs, ec);
    if (ec || below(real.string(), real_root.string())) continue;
    throw ValueError("--apply: " + file + " is beyond a symbolic link that leads out of " + root);
  }
}

// One run limit for the whole call; each unit's set keeps its own hot-function meter. A malformed setting
// is left to each unit's own resolution, which records it in the unit's row.
std::shared_ptr<runtime::Budget> shared_run_meter(const engine::Config& config) {
  try {
    return std::make_shared<runtime::Budget>(config.budget, config.budget_per_hotspot, config.llm_price_input,
                                             config.llm_price_output);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// What every unit's run shares with the others.
struct UnitRun {
  detail::Seams& seams;
  Engine& owner;
  std::shared_ptr<const runtime::ProcessRunner> runner;
  std::shared_ptr<const std::vector<TU>> archive_members;
  const std::vector<std::string>& other_sources;
  const runtime::Budget* run_meter;
  engine::Apply apply;
  const engine::LoopOptions& lo;
  std::string database_dir;
  const UnitStep& on_step;

  // One unit into its row. An ordinary error (an unknown suffix included) becomes the row's error; a failed
  // write and a stop end the run.
  CodebaseRow operator()(const TU& tu) const {
    CodebaseRow row;
    row.file = tu.file;
    // The unit's parses end with its decisions: the units after it never ask for its texts.
    const adapters::cpp::analysis::ParseScope parses;
    // The unit's thread reports its decisions' stages while they run, not only the unit's end.
    std::optional<engine::progress::ScopedSink> live;
    if (on_step) live.emplace([this, &tu](const engine::progress::Step& s) { on_step(tu.file, s); });
    try {
      engine::AdapterSet set = seams.resolver(tu.file, owner.config, run_meter);
      // Archives are built from every unit of the database: the filter picks targets, not link inputs.
      auto archive = seams.archiver(runner, archive_members, tu.file);
      auto target = unit_target(tu, archive, database_dir);
      const std::string before = detail::source_before(tu.file);
      const engine::FuncSpanFinder span = set.func_span;
      row.verdicts = seams.loop(std::move(set), owner.ledger, owner, target, apply, lo, row.skips);
      detail::place_verdicts(row, before, span, tu.flags);
      // A unit that does not compile is an error of the run, said as the compiler says it, not a skip.
      // One the parser cannot read but the project's compiler builds is skipped, saying so, and the run goes
      // on.
      if (const engine::Skip* broken = compile_error_skip(tu.file, row.skips)) {
        UnparsedUnit judged =
            judge_unparsed(tu.file, {{"parse_flags", tu.flags}}, tu.compiler, broken->reason);
        row.verdicts.clear();
        row.skips.clear();
        if (judged.parser_skip)
          row.skips.push_back(std::move(*judged.parser_skip));
        else
          row.error = std::move(judged.error);
      }
    } catch (const ApplyError&) {
      throw;
    } catch (const std::exception& e) {
      row.verdicts.clear();
      row.skips.clear();
      row.error = describe(e);
      row.unsupported = std::find(other_sources.begin(), other_sources.end(), tu.file) != other_sources.end();
    }
    return row;
  }
};

// The rows of `units` on up to `jobs` threads, handed to `on_done` and returned in the units' order. The
// first failure, in that order, stops the workers and is rethrown once they are joined.
std::vector<CodebaseRow> rows_in_parallel(const std::vector<TU>& units, int jobs, const UnitDone& on_done,
                                          const UnitRun& run_unit) {
  const int total = static_cast<int>(units.size());
  std::vector<CodebaseRow> rows;
  std::vector<std::promise<CodebaseRow>> promises(total);
  std::vector<std::future<CodebaseRow>> futures;
  for (auto& p : promises) futures.push_back(p.get_future());
  std::atomic<int> next{0};
  std::atomic<bool> cancel{false};
  auto worker = [&] {
    for (;;) {
      const int i = next.fetch_add(1);
      if (i >= total) return;
      if (cancel.load() || interrupt_requested()) {
        cancel.store(true);
        // Taken indices are contiguous, so the caller stops here at the latest.
        promises[i].set_exception(std::make_exception_ptr(Interrupted{}));
        return;
      }
      try {
        promises[i].set_value(run_unit(units[i]));
      } catch (...) {
        cancel.store(true);
        promises[i].set_exception(std::current_exception());
        return;
      }
    }
  };
  std::vector<std::thread> pool;
  const int n = std::min(jobs, total);
  for (int k = 0; k < n; ++k) pool.emplace_back(worker);
  auto drain = [&] {
    for (auto& t : pool)
      if (t.joinable()) t.join();
  };
  try {
    for (int i = 0; i < total; ++i) {
      CodebaseRow row = futures[i].get();
      if (on_done) on_done(i + 1, total, row);
      rows.push_back(std::move(row));
    }
  } catch (...) {
    cancel.store(true);
    drain();
    throw;
  }
  drain();
  return rows;
}

// The rows of `units` one after the other, a stop checked before each.
std::vector<CodebaseRow> rows_in_order(const std::vector<TU>& units, const UnitDone& on_done,
                                       const UnitRun& run_unit) {
  const int total = static_cast<int>(units.size());
  std::vector<CodebaseRow> rows;
  for (int i = 0; i < total; ++i) {
    if (interrupt_requested()) throw Interrupted{};
    CodebaseRow row = run_unit(units[i]);
    if (on_done) on_done(i + 1, total, row);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

std::vector<CodebaseRow> Engine::optimize_codebase(const std::string& cc_path, const CodebaseOptions& opts) {
  detail::Seams& seams = *seams_;
  // One runner for the whole call: the adapter sets of its units build their own from the same config.
  const auto runner = detail::runner_for(config);
  const adapters::cpp::compile_db::Database db = seams.loader(cc_path, *runner);
  for (const TU& tu : db.units)
    if (std::string line = detail::dropped_flags_line(tu); !line.empty()) note(line);
  // One copy shared by every unit's archive, however many units wait for theirs.
  const auto archive_members = std::make_shared<const std::vector<TU>>(db.units);
  const std::vector<TU> units = units_to_run(db, cc_path, opts, seams, *runner);
  const std::vector<std::string> written = files_written(units, db, opts.apply);
  refuse_links_out(written, cc_path);
  detail::check_before_work(&ledger, written);
  const std::shared_ptr<runtime::Budget> run_meter = shared_run_meter(config);

  std::optional<engine::ApplyTransaction> txn;
  if (opts.apply == engine::Apply::yes) txn.emplace(opts.backup);
  const engine::LoopOptions lo{.backup = opts.backup == engine::Backup::yes,
                               .force = opts.force == Force::yes,
                               .txn = txn ? &*txn : nullptr};
  const UnitRun run_unit{.seams = seams,
                         .owner = *this,
                         .runner = runner,
                         .archive_members = archive_members,
                         .other_sources = db.other_sources,
                         .run_meter = run_meter.get(),
                         .apply = opts.apply,
                         .lo = lo,
                         .database_dir = engine::database_dir_of(cc_path),
                         .on_step = opts.on_step};

  std::vector<CodebaseRow> rows;
  const int jobs = opts.jobs.value_or(1);
  under_transaction(txn, [&] {
    rows = jobs > 1 && units.size() > 1 ? rows_in_parallel(units, jobs, opts.on_done, run_unit)
                                        : rows_in_order(units, opts.on_done, run_unit);
  });
  return rows;
}

}  // namespace quorvane::api
