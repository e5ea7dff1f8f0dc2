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

int run_hosted(const ParsedArgs& args, const engine::Config& cfg, const Output& io) {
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
  api::CodebaseRow row{.file = *path,
                       .verdicts = hosted::run(*path, cfg.hosted_url, cfg.quorvane_token, opts)};
  // The service names each verdict's function, though not its line.
  for (engine::Verdict& v : row.verdicts)
    if (v.candidate && v.candidate->transform)
      if (auto func = v.candidate->transform->target_func(); func && !func->empty()) {
        v.file = row.file;
        v.function = *func;
      }

  ParsedArgs shown = args;
  if (!optimize) {
    shown.export_.reset();
    shown.emit_patches.reset();
  }
  return finish_run(shown, {std::move(row)},
                    {.mode = RunMode::single_file, .applying = apply ? Applying::yes : Applying::no}, io);
}

}  // namespace quorvane::surfaces::cli
