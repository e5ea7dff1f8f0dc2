#include "surfaces/cli/hosted_run.hpp"

#include <algorithm>
#include <climits>
#include <iostream>

#include "surfaces/cli/actions.hpp"
#include "surfaces/cli/render.hpp"
#include "surfaces/cli/targets.hpp"
#include "surfaces/hosted_client.hpp"
#include "util/errors.hpp"

namespace quorvane::surfaces::cli {

namespace {

const std::string* given(const std::optional<std::string>& v) { return v && !v->empty() ? &*v : nullptr; }

}  // namespace

int run_hosted(const ParsedArgs& args, const engine::Config& cfg) {
  // Resolution errors (--all without a database) come first, with their own words.
  if (codebase_db(args))
    throw ValueError("--model hosted: single-file only for now (codebase mode stays local)");
  const std::string* path = given(args.path);
  if (path == nullptr) throw ValueError("no target: give a source <path>");

  // The apply group exists for optimize alone; for analyze it counts as not given.
  const bool optimize = args.cmd == "optimize";
  const bool apply = optimize && args.apply && !args.dry_run;
  const hosted::RunOptions opts{
      .apply = apply ? hosted::Apply::yes : hosted::Apply::no,
      .backup = optimize && args.backup ? hosted::Backup::yes : hosted::Backup::no,
      .options = {{"min_speedup_pct", cfg.min_speedup_pct},
                  {"metamorphic", cfg.metamorphic},
                  {"candidates", cfg.candidates}},
      .timeout_sec = static_cast<int>(std::clamp<long long>(cfg.llm_timeout_sec, 0, INT_MAX)),
  };
  const std::vector<engine::Verdict> verdicts = hosted::run(*path, cfg.hosted_url, cfg.quorvane_token, opts);

  if (optimize) {
    if (const std::string* out = given(args.export_)) return export_diffs(verdicts, *out);
    if (const std::string* dir = given(args.emit_patches)) emit_patch_series(verdicts, *dir, *path);
  }
  if (args.json) {
    render_json(std::cout, verdicts);
  } else {
    render_human(std::cout, verdicts, {.quiet = args.quiet, .show_diff = args.diff, .applying = apply});
  }
  if (const std::string* policy = given(args.fail_on)) {
    const bool any = std::any_of(verdicts.begin(), verdicts.end(), [](const auto& v) { return v.accepted; });
    return fail_on_exit(*policy, any ? Accepted::yes : Accepted::no);
  }
  return exit_code(verdicts);
}

}  // namespace quorvane::surfaces::cli
