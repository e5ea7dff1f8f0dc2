#include "surfaces/cli/actions.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string_view>
#include <vector>

#include "api/tools.hpp"
#include "surfaces/cli/actions_internal.hpp"
#include "surfaces/cli/render.hpp"
#include "surfaces/patches.hpp"
#include "util/atomic_file.hpp"
#include "util/file_read.hpp"
#include "util/fs.hpp"
#include "util/proc.hpp"
#include "util/utf8.hpp"

namespace quorvane::surfaces::cli {

namespace {

// Width the transform name is padded to, in code points; a longer name is shown whole.
constexpr std::size_t NAME_COLUMN = 28;

// When the tool's own report is copied to our streams.
enum class Report { on_failure, always };

// Runs `patch` with `args`, copying what it printed to our own streams so that a daemon client sees it too.
// True when it exited with 0 in time.
bool run_patch(const std::string& tool, const std::vector<std::string>& args,
               std::chrono::milliseconds timeout, Report report) {
  std::vector<std::string> argv{tool};
  argv.insert(argv.end(), args.begin(), args.end());
  // --batch keeps the tool from asking anything; with standard input on /dev/null and a deadline, nothing
  // can wait on a terminal (a daemon has none to answer).
  util::ProcResult r = util::run_process(argv, {.timeout = timeout});
  const bool ok = !r.timed_out && r.returncode == 0;
  if (report == Report::always || !ok) {
    std::cout << r.out << std::flush;
    std::cerr << r.err << std::flush;
  }
  if (r.timed_out) {
    std::cerr << "quorvane: error: `patch` did not finish within "
              << std::chrono::duration_cast<std::chrono::seconds>(timeout).count() << " s\n";
  }
  return ok;
}

void summary(const patches::Emitted& done, const std::string& out_dir) {
  // The slash follows the directory as typed, so one the user wrote comes out doubled.
  std::cerr << col("\u2192 wrote " + std::to_string(done.patch_count) +
                       " verified patch(es) + REPORT.md to " + out_dir + "/",
                   "32")
            << '\n'
            << std::flush;
}

// Whether the diff file at `path` holds at least one hunk; `patch` would otherwise report success on it.
bool holds_hunk(const std::string& path) {
  const std::string text = util::read_bytes(path);
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, 4, "@@ -") == 0) return true;
    const std::size_t lf = text.find('\n', at);
    if (lf == std::string::npos) break;
    at = lf + 1;
  }
  return false;
}

}  // namespace

namespace detail {

int apply_from(const std::string& path, std::chrono::milliseconds timeout) {
  if (!util::exists(path, util::FollowLinks::yes)) {
    std::cerr << "quorvane: error: no such file: " << path << '\n';
    return 2;
  }
  auto tool = util::find_executable("patch");
  if (!tool) {
    std::cerr << "quorvane: error: --apply-from needs the `patch` tool on PATH\n";
    return 2;
  }
  bool hunks = false;
  try {
    hunks = holds_hunk(path);
  } catch (const OSError& e) {
    std::cerr << "quorvane: error: " << e.what() << '\n';  // a directory or a device
    return 2;
  }
  if (!hunks) {
    std::cout << "  no diffs in " << path << '\n';
    return 1;
  }
  // A dry run first: a set that is already applied or does not fit leaves the tree as it was. Its report
  // is shown only when it refuses; on success the real run says the same again.
  std::vector<std::string> args{"-p1", "--batch", "--forward", "--backup", "--dry-run", "-i", path};
  if (!run_patch(*tool, args, timeout, Report::on_failure)) return 2;
  args.erase(args.begin() + 4);
  if (!run_patch(*tool, args, timeout, Report::always)) return 2;
  std::cout << "  applied diffs from " << path << '\n';
  return 0;
}

}  // namespace detail

int export_diffs(const std::vector<engine::Verdict>& verdicts, const std::string& path) {
  std::string text;
  int count = 0;
  for (const auto& v : verdicts) {
    if (!v.accepted || v.diff.empty()) continue;
    text += v.diff;
    ++count;
  }
  // A link planted at the name is replaced, not followed; a directory there is an error naming it.
  util::atomic_write(path, text, {.follow = util::FollowLinks::no});
  // On the error stream, as the patch series' summary: the report that follows keeps standard output.
  std::cerr << "  wrote " << count << " accepted diff(s) to " << path << '\n';
  return count > 0 ? 0 : 1;
}

int apply_from(const std::string& path) { return detail::apply_from(path, detail::PATCH_TIMEOUT); }

int list_transforms() {
  std::cout << col("available transforms", "1") << ":\n";
  for (const auto& rule : api::rule_catalogue())
    std::cout << "  " << util::pad_right(rule.name, NAME_COLUMN) << ' ' << rule.rationale << '\n';
  return 0;
}

void emit_patch_series(const std::vector<api::CodebaseRow>& rows, const std::string& out_dir) {
  std::vector<patches::FileVerdicts> files;
  files.reserve(rows.size());
  for (const auto& row : rows) files.push_back({row.file, row.verdicts});
  summary(patches::emit_patches(files, out_dir), out_dir);
}

int finish_run(const ParsedArgs& args, const std::vector<api::CodebaseRow>& rows, const Finish& how) {
  std::optional<int> exported;
  if (const std::string* out = given(args.export_)) {
    std::vector<engine::Verdict> all;
    for (const auto& row : rows) all.insert(all.end(), row.verdicts.begin(), row.verdicts.end());
    exported = export_diffs(all, *out);
  }
  if (const std::string* dir = given(args.emit_patches); dir != nullptr && !exported)
    emit_patch_series(rows, *dir);
  if (how.mode == RunMode::codebase) {
    if (args.json)
      render_codebase_json(std::cout, rows);
    else
      render_codebase(std::cout, rows, {.show_diff = args.diff});
  } else {
    for (const auto& row : rows) {
      if (args.json) {
        render_file_json(std::cout, row);
        continue;
      }
      // Only an empty report needs to know what the file had to examine.
      const bool none_shown = std::none_of(row.verdicts.begin(), row.verdicts.end(), [](const auto& v) {
        return v.accepted || !is_internal_reason(v.reason) || !v.detail.empty();
      });
      std::optional<std::size_t> examined;
      if (none_shown && !args.quiet && !row.unsupported)
        examined = api::free_function_count(row.file, how.build);
      const bool nothing = row.verdicts.empty() && row.skips.empty();
      render_file(std::cout, row,
                  {.quiet = args.quiet,
                   .show_diff = args.diff,
                   .applying = how.applying == Applying::yes,
                   .no_free_functions = nothing && examined == std::size_t{0},
                   .functions_examined = examined,
                   .functions_skipped = row.skips.size()});
    }
  }
  // An export ends with the report too, and keeps its own exit: 1 when nothing was there to export.
  if (exported) return *exported;
  if (const std::string* policy = given(args.fail_on)) return codebase_fail_on_exit(*policy, rows);
  return codebase_exit(rows);
}

}  // namespace quorvane::surfaces::cli
