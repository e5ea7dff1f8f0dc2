#include "surfaces/cli/actions.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <string_view>
#include <vector>

#include "api/tools.hpp"
#include "engine/apply_txn.hpp"
#include "engine/verdict_diff.hpp"
#include "runtime/sandbox.hpp"
#include "surfaces/cli/actions_internal.hpp"
#include "surfaces/cli/render.hpp"
#include "surfaces/patches.hpp"
#include "util/atomic_file.hpp"
#include "util/diff_merge.hpp"
#include "util/file_read.hpp"
#include "util/fs.hpp"
#include "util/paths.hpp"
#include "util/proc.hpp"
#include "util/strings.hpp"
#include "util/temp_dir.hpp"
#include "util/utf8.hpp"

namespace quorvane::surfaces::cli {

namespace {

// Width the transform name is padded to, in code points; a longer name is shown whole.
constexpr std::size_t NAME_COLUMN = 28;

// Runs `patch` with `args` in `dir`, copying what it printed to our own streams so that a daemon client sees
// it too. True when it exited with 0 in time.
bool run_patch(const std::string& tool, const std::vector<std::string>& args, const std::string& dir,
               std::chrono::milliseconds timeout, std::string& said, const Output& io) {
  std::vector<std::string> argv{tool};
  argv.insert(argv.end(), args.begin(), args.end());
  // --batch keeps the tool from asking anything; with standard input on /dev/null and a deadline, nothing
  // can wait on a terminal (a daemon has none to answer).
  runtime::RunOptions opts;
  opts.cwd = dir;
  opts.timeout_sec =
      static_cast<int>(std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(timeout).count()));
  opts.raw_output = true;
  const runtime::RunResult r = runtime::sandbox_runner().run(argv, opts);
  const bool ok = r.ok();
  io.out << r.stdout << std::flush;
  io.err << r.stderr << std::flush;
  said = r.stdout + r.stderr;
  if (r.timed_out) {
    io.err << "quorvane: error: `patch` did not finish within "
           << std::chrono::duration_cast<std::chrono::seconds>(timeout).count() << " s\n";
  }
  return ok;
}

// One file a diff set names: its name in the set (leading component stripped) and where it lies here.
struct SetFile {
  std::string name;
  std::string path;
  std::string root;  // the folder the name is read from
};

// The name a diff set gives after its leading component ("a/", "b/"), normalised; empty when there is none.
std::string stripped(const std::string& written) {
  const std::size_t slash = written.find('/');
  return slash == std::string::npos ? std::string() : util::normpath(written.substr(slash + 1));
}

// The files the set names, each once, or an error text. A name must stay inside the folder it is taken
// from: the set is outside input, and an absolute name, a ".." or a symbolic link on the way (a checkout
// may hold one to any folder) would reach any file the user may write.
std::vector<SetFile> set_files(const std::string& text, std::string& error) {
  const std::string cwd = util::current_dir();
  const std::string top = engine::work_tree_of(cwd);
  std::vector<SetFile> out;
  for (const auto& f : util::parse_unified(text)) {
    const std::string& written = f.new_name == "/dev/null" ? f.old_name : f.new_name;
    const std::string norm = stripped(written);
    std::string path = norm, base = cwd;
    if (!top.empty() && util::exists(top + "/" + norm, util::FollowLinks::no)) {
      path = top + "/" + norm;
      base = top;
    }
    for (const std::string* name : {&f.old_name, &f.new_name}) {
      if (*name == "/dev/null") continue;
      const std::string each = stripped(*name);
      if (each.empty() || each.front() == '/' || each == ".." || each.starts_with("../")) {
        error = "--apply-from: " + *name + " names a file outside the current folder";
        return {};
      }
      if (auto why = util::leaves_root(base, each)) {
        error = "--apply-from: " + each + " " + *why;
        return {};
      }
    }
    if (std::any_of(out.begin(), out.end(), [&](const SetFile& s) { return s.name == norm; })) continue;
    if (!util::exists(path, util::FollowLinks::no)) {
      error = "--apply-from: no such file to patch: " + norm;
      return {};
    }
    out.push_back({norm, path, base});
  }
  return out;
}

// Our own lines for what `patch` refused in the copies: each file and hunk, by the tool's own numbering.
void name_refusals(const std::string& said, const std::string& set, const Output& io) {
  std::string file;
  bool named = false;
  std::size_t at = 0;
  while (at < said.size()) {
    std::size_t lf = said.find('\n', at);
    std::string_view line(said.data() + at, (lf == std::string::npos ? said.size() : lf) - at);
    at = lf == std::string::npos ? said.size() : lf + 1;
    for (std::string_view lead : {"patching file ", "checking file "})
      if (line.starts_with(lead)) file = std::string(line.substr(lead.size()));
    if (line.starts_with("Hunk #") && line.find(" FAILED") != std::string_view::npos) {
      std::string_view hunk = line.substr(0, line.find(" FAILED"));
      io.err << "quorvane: error: --apply-from: " << file << ": " << util::ascii_lower(hunk)
             << " does not fit\n";
      named = true;
    } else if (line.starts_with("Reversed (or previously applied) patch detected")) {
      io.err << "quorvane: error: --apply-from: " << file << ": its diff is already applied\n";
      named = true;
    }
  }
  if (!named) io.err << "quorvane: error: --apply-from: the diffs of " << set << " do not apply\n";
  io.err << "quorvane: error: --apply-from: no file was changed\n";
}

void summary(const patches::Emitted& done, const std::string& out_dir, const Output& io) {
  // The slash follows the directory as typed, so one the user wrote comes out doubled.
  io.err << col("\u2192 wrote " + std::to_string(done.patch_count) + " verified patch(es) + REPORT.md to " +
                    out_dir + "/",
                "32")
         << '\n'
         << std::flush;
}

// Whether the diff set holds at least one hunk; `patch` would otherwise report success on it.
bool holds_hunk(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, 4, "@@ -") == 0) return true;
    const std::size_t lf = text.find('\n', at);
    if (lf == std::string::npos) break;
    at = lf + 1;
  }
  return false;
}

std::vector<patches::FileVerdicts> file_verdicts(const std::vector<api::CodebaseRow>& rows) {
  std::vector<patches::FileVerdicts> files;
  files.reserve(rows.size());
  for (const auto& row : rows) files.push_back({row.file, row.verdicts});
  return files;
}

}  // namespace

namespace detail {

int apply_from(const std::string& path, std::chrono::milliseconds timeout, bool backup, const Output& io) {
  if (!util::exists(path, util::FollowLinks::yes)) {
    io.err << "quorvane: error: no such file: " << path << '\n';
    return 2;
  }
  auto tool = util::find_executable("patch");
  if (!tool) {
    io.err << "quorvane: error: --apply-from needs the `patch` tool on PATH\n";
    return 2;
  }
  std::string text;
  try {
    text = util::read_bytes(path);
  } catch (const OSError& e) {
    io.err << "quorvane: error: " << e.what() << '\n';  // a directory or a device
    return 2;
  }
  if (!holds_hunk(text)) {
    io.out << "  no diffs in " << path << '\n';
    return 1;
  }
  std::string error;
  std::vector<SetFile> files;
  try {
    files = set_files(text, error);
  } catch (const ValueError& e) {
    error = "--apply-from: " + path + ": " + e.what();
  }
  if (!error.empty()) {
    io.err << "quorvane: error: " << error << '\n';
    return 2;
  }
  // The set goes onto copies first: the tree changes only when every file and hunk fits, and then through
  // the transaction, so a write that fails half-way puts back what it wrote.
  util::ScopedTempDir copies("quorvane-apply-");
  std::map<std::string, std::string> before;
  for (const SetFile& f : files) {
    before[f.name] = util::read_bytes(f.path);
    const std::string copy = copies.path() + "/" + f.name;
    std::filesystem::create_directories(util::path_parent(copy));
    util::atomic_write(copy, before[f.name]);
  }
  const std::string set = util::absolute_lexical(path, util::current_dir());
  std::string said;
  std::vector<std::string> args{"-p1", "--batch", "--forward", "--no-backup-if-mismatch", "-i", set};
  // Without --backup the rejects are dropped, so that the tool's words do not promise a .rej file.
  if (!backup) args.insert(args.end(), {"-r", "-"});
  if (!run_patch(*tool, args, copies.path(), timeout, said, io)) {
    name_refusals(said, path, io);
    if (backup)  // the rejected hunks, beside the files they were meant for
      for (const SetFile& f : files)
        if (util::exists(copies.path() + "/" + f.name + ".rej", util::FollowLinks::no))
          util::atomic_write(f.path + ".rej", util::read_bytes(copies.path() + "/" + f.name + ".rej"),
                             {.follow = util::FollowLinks::no});
    return 2;
  }
  engine::ApplyTransaction txn(backup ? engine::Backup::yes : engine::Backup::no);
  try {
    for (const SetFile& f : files) {
      const std::string after = util::read_bytes(copies.path() + "/" + f.name);
      if (after == before[f.name]) continue;
      // Once more just before the write: a link put on the way while `patch` ran is refused as well.
      if (auto why = util::leaves_root(f.root, f.name)) throw ApplyError(f.name + " " + *why);
      txn.write(f.path, after, before[f.name]);
    }
  } catch (const std::exception& e) {
    io.err << "quorvane: error: --apply-from: " << e.what() << '\n';
    for (const auto& fail : txn.rollback().failed)
      io.err << "quorvane: error: could not restore " << fail.path << ": " << fail.error << '\n';
    return 2;
  }
  txn.commit();
  io.out << "  applied diffs from " << path << '\n';
  return 0;
}

}  // namespace detail

int export_diffs(const std::vector<api::CodebaseRow>& rows, const std::string& path,
                 const std::string& database_dir, const Output& io) {
  std::string text;
  int count = 0;
  for (const auto& [file, merge] : patches::merges_of(file_verdicts(rows))) {
    text += engine::file_diff(file, merge.original(), merge.merged(), database_dir);
    count += static_cast<int>(merge.size());
  }
  // A link planted at the name is replaced, not followed; a directory there is an error naming it.
  util::atomic_write(path, text, {.follow = util::FollowLinks::no});
  // On the error stream, as the patch series' summary: the report that follows keeps standard output.
  io.err << "  wrote " << count << " accepted diff(s) to " << path << '\n';
  return count > 0 ? 0 : 1;
}

int apply_from(const std::string& path, bool backup, const Output& io) {
  return detail::apply_from(path, detail::PATCH_TIMEOUT, backup, io);
}

int list_transforms(const Output& io) {
  io.out << col("available transforms", "1") << ":\n";
  for (const auto& rule : api::rule_catalogue())
    io.out << "  " << util::pad_right(rule.name, NAME_COLUMN) << ' ' << rule.rationale << '\n';
  return 0;
}

void emit_patch_series(const std::vector<api::CodebaseRow>& rows, const std::string& out_dir,
                       const std::string& database_dir, const Output& io) {
  summary(patches::emit_patches(file_verdicts(rows), out_dir, {}, database_dir), out_dir, io);
}

int finish_run(const ParsedArgs& args, const std::vector<api::CodebaseRow>& rows, const Finish& how,
               const Output& io) {
  if (how.mode == RunMode::codebase) {
    if (args.json)
      render_codebase_json(io.out, rows);
    else
      render_codebase(io.out, rows, {.show_diff = args.diff});
  } else {
    for (const auto& row : rows) {
      if (args.json) {
        render_file_json(io.out, row);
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
      render_file(io.out, row,
                  {.quiet = args.quiet,
                   .show_diff = args.diff,
                   .applying = how.applying == Applying::yes,
                   .no_free_functions = nothing && examined == std::size_t{0},
                   .functions_examined = examined,
                   .functions_skipped = row.skips.size()});
    }
  }
  // After the report: the verdicts of a finished run are shown even when the export or the series cannot be
  // written. An export keeps its own exit (1 when nothing was there to export) and leaves out the series.
  io.out << std::flush;
  if (const std::string* out = given(args.export_)) return export_diffs(rows, *out, how.database_dir, io);
  if (const std::string* dir = given(args.emit_patches)) emit_patch_series(rows, *dir, how.database_dir, io);
  if (const std::string* policy = given(args.fail_on)) return codebase_fail_on_exit(*policy, rows);
  return codebase_exit(rows);
}

}  // namespace quorvane::surfaces::cli
