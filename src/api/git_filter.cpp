/*
 * Works in two stages: a first git call finds the root of the work tree, then a diff and a listing
 * of untracked files run from that root, and both feed one set of resolved absolute paths. The
 * root has to be known first, since the names git prints are joined to it. Every git call goes
 * through one helper that turns a failed start or a cut-off run into no answer, so such a failure
 * shrinks the set instead of throwing.
 */
#include "api/git_filter.hpp"

#include <filesystem>
#include <vector>

#include "adapters/language/cpp/compile_db.hpp"
#include "api/engine_internal.hpp"
#include "util/errors.hpp"

namespace quorvane::api {
namespace {

namespace fs = std::filesystem;

// git's answer, its names' bytes as git wrote them; none when it could not run or did not finish.
std::optional<runtime::RunResult> git(const runtime::ProcessRunner& runner,
                                      const std::vector<std::string>& args, int timeout_sec) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  runtime::RunOptions opts;
  opts.timeout_sec = timeout_sec;
  opts.raw_output = true;
  try {
    auto r = runner.run(argv, opts);
    // A cut-off list would look like a complete one, so it is dropped whole. The exit status is
    // left to the caller to judge.
    if (r.timed_out || r.output_capped || r.stopped) return std::nullopt;
    return r;
  } catch (const std::exception&) {
    return std::nullopt;  // git missing or not startable
  }
}

std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::set<std::string> git_changed(const std::string& cc_path, const std::string& ref,
                                  const runtime::ProcessRunner& runner) {
  if (!ref.empty() && ref.front() == '-') throw ValueError("not a git ref: '" + ref + "'");
  std::string start = cc_path;
  if (auto db = adapters::cpp::compile_db::find(cc_path)) start = fs::path(*db).parent_path().string();
  // A database path without a directory part has an empty parent, which "-C" could not use as the
  // place to start from.
  if (start.empty()) start = ".";

  std::string top;
  if (auto r = git(runner, {"-C", start, "rev-parse", "--show-toplevel"}, 15)) top = trimmed(r->stdout);
  std::set<std::string> out;
  if (top.empty()) return out;

  // Names are NUL-separated, so git prints them unquoted whatever bytes they hold.
  auto names = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"-C", top};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> lines;
    auto r = git(runner, argv, 30);
    // A ref git does not know ends here with no names, while the untracked listing still adds its
    // own.
    if (!r || r->returncode != 0) return lines;
    std::size_t pos = 0;
    while (pos < r->stdout.size()) {
      auto nul = r->stdout.find('\0', pos);
      // A last name without its NUL runs to the end of the output. For "a\0b\0" the first pass
      // takes "a" and moves to 2, the second takes "b" and moves to 4, which ends the loop.
      if (nul == std::string::npos) nul = r->stdout.size();
      if (nul > pos) lines.push_back(r->stdout.substr(pos, nul - pos));
      pos = nul + 1;
    }
    return lines;
  };
  auto add = [&](const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
      std::string name = trimmed(line);
      if (name.empty()) continue;
      out.insert(detail::resolved((fs::path(top) / name).string()));
    }
  };
  // The closing "--" makes git read the ref as a revision even when a file has the same name.
  add(names({"diff", "--name-only", "-z", "--end-of-options", ref.empty() ? "HEAD" : ref, "--"}));
  // ls-files lists from its current directory down and prints names relative to it, so it covers
  // the whole tree only because it runs at the root.
  add(names({"ls-files", "--others", "--exclude-standard", "-z"}));
  return out;
}

}  // namespace quorvane::api
