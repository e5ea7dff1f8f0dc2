#include "adapters/domain/performance/coverage.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "adapters/domain/performance/check_run.hpp"
#include "adapters/domain/performance/decisions.hpp"
#include "adapters/domain/performance/verify.hpp"
#include "adapters/domain/performance/verify_internal.hpp"
#include "engine/words.hpp"
#include "runtime/sandbox.hpp"
#include "util/digest.hpp"
#include "util/newlines.hpp"
#include "util/paths.hpp"
#include "util/proc.hpp"
#include "util/udiff.hpp"

namespace quorvane::adapters::performance {

namespace {

namespace fs = std::filesystem;
namespace sanitizer = engine::words::sanitizer;

// The lines of `s` split at line feeds, without them.
std::vector<std::string_view> cov_lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Whether a piece of a line holds code: anything besides blanks, braces, semicolons and a comment.
bool holds_code(std::string_view piece) {
  if (auto c = piece.find("//"); c != std::string_view::npos) piece = piece.substr(0, c);
  const auto b = piece.find_first_not_of(" \t\r\f\v{};");
  if (b == std::string_view::npos) return false;
  const std::string_view rest = piece.substr(b);
  return !rest.starts_with("/*") && !rest.starts_with("*");
}

// One segment of the export: from (line, col) on, `count` applies, unless it has none or is a gap.
struct Segment {
  long long line = 0, col = 0, count = 0;
  bool has_count = false, gap = false;
  bool counts() const { return has_count && !gap; }
};

std::vector<Segment> segments_of(const util::Json& file) {
  std::vector<Segment> out;
  const auto it = file.find("segments");
  if (it == file.end() || !it->is_array()) return out;
  for (const auto& s : *it) {
    if (!s.is_array() || s.size() < 6) continue;
    out.push_back({s[0].get<long long>(), s[1].get<long long>(), s[2].get<long long>(), s[3].get<bool>(),
                   s[5].get<bool>()});
  }
  std::stable_sort(out.begin(), out.end(), [](const Segment& a, const Segment& b) {
    return std::tie(a.line, a.col) < std::tie(b.line, b.col);
  });
  return out;
}

// Where a branch's condition lies: first line and column, last line and the column past it.
using BranchSpan = std::tuple<long long, long long, long long, long long>;

// A branch's condition and its counts, summed over the instantiations that list it, as (taken, not taken).
struct Branch {
  BranchSpan span;
  long long taken = 0, not_taken = 0;
};

// The branches of the export by their first line.
std::multimap<long long, Branch> branches_of(const util::Json& file) {
  std::map<BranchSpan, std::pair<long long, long long>> summed;
  const auto it = file.find("branches");
  if (it != file.end() && it->is_array()) {
    for (const auto& b : *it) {
      if (!b.is_array() || b.size() < 6) continue;
      auto& c = summed[{b[0].get<long long>(), b[1].get<long long>(), b[2].get<long long>(),
                        b[3].get<long long>()}];
      c.first += b[4].get<long long>();
      c.second += b[5].get<long long>();
    }
  }
  std::multimap<long long, Branch> out;
  for (const auto& [where, counts] : summed)
    out.emplace(std::get<0>(where), Branch{where, counts.first, counts.second});
  return out;
}

// The text of the condition at `span` in `lines` (program lines, 1-based), without blanks; empty when the
// span lies outside them.
std::string condition_text(const std::vector<std::string_view>& lines, const BranchSpan& span) {
  const auto [l0, c0, l1, c1] = span;
  if (l0 < 1 || l1 < l0 || l1 > static_cast<long long>(lines.size())) return {};
  std::string text;
  for (long long l = l0; l <= l1; ++l) {
    const std::string_view line = lines[static_cast<std::size_t>(l - 1)];
    const std::size_t from = l == l0 ? static_cast<std::size_t>(std::max<long long>(c0 - 1, 0)) : 0;
    const std::size_t to = l == l1 ? static_cast<std::size_t>(std::max<long long>(c1 - 1, 0)) : line.size();
    if (from < to && from < line.size()) text += line.substr(from, std::min(to, line.size()) - from);
    text += '\n';
  }
  return without_blanks(text);
}

// Whether some code on `line` (its text `text`) lies in a region that never ran.
bool unreached(const std::vector<Segment>& segs, long long line, std::string_view text) {
  auto it = std::lower_bound(segs.begin(), segs.end(), line,
                             [](const Segment& s, long long l) { return s.line < l; });
  const Segment* active = it == segs.begin() ? nullptr : &*std::prev(it);
  std::size_t col = 1;
  auto piece_unrun = [&](std::size_t to) {
    const std::size_t from = std::min(col - 1, text.size());
    const std::size_t end = std::min(to - 1, text.size());
    return active && active->counts() && active->count == 0 && end > from &&
           holds_code(text.substr(from, end - from));
  };
  for (; it != segs.end() && it->line == line; ++it) {
    const std::size_t to = static_cast<std::size_t>(std::max<long long>(it->col, 1));
    if (piece_unrun(to)) return true;
    active = &*it;
    col = to;
  }
  return piece_unrun(text.size() + 1);
}

std::string not_proven(std::string what) { return what + ": not proven"; }

CoverageOutcome uncovered(std::string what) {
  return {std::string(sanitizer::UNCOVERED), not_proven(std::move(what))};
}

// The first line of a tool's complaint, for the words of a refusal.
std::string first_line_of(const runtime::RunResult& r) {
  const std::string text = r.stderr.empty() ? r.stdout : r.stderr;
  const auto lines = util::split_lines(text);
  return lines.empty() ? "exit status " + std::to_string(r.returncode) : lines.front();
}

std::optional<std::string> coverage_tool(std::string_view name) {
  if (auto p = util::find_executable(std::string(name) + "-14")) return p;
  return util::find_executable(name);
}

// The tools' own bound: they read our files, not the rewrite's code.
constexpr int COVERAGE_TOOL_SEC = 60;

}  // namespace

namespace {

// Whether the branch condition over `span` (of the program, whose source begins at line `first`) is one the
// original has: by the compiler's reading of both, else by the original's text.
bool kept_condition(const CoverageFacts& facts, int first, const BranchSpan& span,
                    const std::vector<std::string_view>& program_lines) {
  const auto [l0, c0, l1, c1] = span;
  if (facts.kept && l0 >= first && l1 >= l0 && c0 > 0 && c1 > 0) {
    const auto line = [&](long long l) { return static_cast<unsigned>(l - first + 1); };
    if (const auto kept =
            facts.kept->kept_over(line(l0), static_cast<unsigned>(c0), line(l1), static_cast<unsigned>(c1)))
      return *kept;
  }
  return holds_expression(without_blanks(facts.original), condition_text(program_lines, span));
}

}  // namespace

std::vector<int> changed_lines(std::string_view before, std::string_view after) {
  const std::string a = util::universal_newlines(before), b = util::universal_newlines(after);
  const auto la = cov_lines(a), lb = cov_lines(b);
  std::vector<bool> kept(lb.size(), false);
  for (const auto& [i, j] : util::matching_lines(la, lb)) kept[j] = true;
  std::vector<int> out;
  for (std::size_t j = 0; j < lb.size(); ++j)
    if (!kept[j]) out.push_back(static_cast<int>(j) + 1);
  return out;
}

std::optional<int> source_first_line(std::string_view program) {
  const auto at = program.find(SOURCE_MARK);
  if (at == std::string_view::npos) return std::nullopt;
  // The mark's line feeds up to the directive's line, then the directive's own.
  const auto head = program.substr(0, at + 1);
  return static_cast<int>(std::count(head.begin(), head.end(), '\n')) + 3;
}

std::optional<std::string> coverage_gap(const CoverageFacts& facts) {
  const auto first = source_first_line(facts.program);
  if (!first || !facts.exported) return not_proven("the coverage build of the rewrite has no source lines");
  const auto program_lines = cov_lines(facts.program);
  std::vector<const util::Json*> files;
  const util::Json& ex = *facts.exported;
  if (ex.is_object() && ex.contains("data") && ex["data"].is_array()) {
    for (const auto& d : ex["data"]) {
      if (!d.is_object() || !d.contains("files") || !d["files"].is_array()) continue;
      for (const auto& f : d["files"]) {
        if (!f.is_object() || !f.contains("filename") || !f["filename"].is_string()) continue;
        const std::string name = util::path_name(f["filename"].get<std::string>());
        if (std::find(facts.file_names.begin(), facts.file_names.end(), name) != facts.file_names.end())
          files.push_back(&f);
      }
    }
  }
  if (files.empty()) return not_proven("the coverage run of the rewrite counted none of its lines");
  struct Counts {
    std::vector<Segment> segments;
    std::multimap<long long, Branch> branches;
  };
  // A branch the original has is the original's: its inputs have the same blind spot.
  std::vector<Counts> counts;
  for (const util::Json* f : files) counts.push_back({segments_of(*f), branches_of(*f)});
  for (int line : facts.changed) {
    const long long at = static_cast<long long>(*first) + line - 1;
    if (at < 1 || at > static_cast<long long>(program_lines.size())) continue;
    const std::string_view text = program_lines[static_cast<std::size_t>(at - 1)];
    const std::string where = " at line " + std::to_string(line) + " of the rewrite";
    // The branch names the trigger; code it guards on the same line would only repeat it.
    for (const Counts& c : counts) {
      const auto [lo, hi] = c.branches.equal_range(at);
      for (auto it = lo; it != hi; ++it) {
        const auto& [span, taken, not_taken] = it->second;
        if ((taken == 0) != (not_taken == 0) && kept_condition(facts, *first, span, program_lines)) continue;
        // Both zero: a condition the compiler folded, or one never reached, which the regions show.
        if (taken == 0 && not_taken > 0) return not_proven("the inputs never take the branch" + where);
        if (not_taken == 0 && taken > 0) return not_proven("the inputs always take the branch" + where);
      }
    }
    for (const Counts& c : counts)
      if (unreached(c.segments, at, text)) return not_proven("the inputs never reach the code" + where);
  }
  return std::nullopt;
}

namespace {

// The profiles are files the check's processes write: under a file-size limit (ulimit -f) they come out cut
// short and read as corrupt, so a failure names the limit. "" without one.
std::string file_limit_note() {
  const auto limit = util::ulimit_words(RLIMIT_FSIZE);
  return limit ? "; under " + *limit : "";
}

}  // namespace

namespace {

// The judgement of `run` on `lines` alone, its profiles made afresh.
CoverageOutcome judge_on(const runtime::ProcessRunner& runner, const CoverageRun& run,
                         const std::vector<std::string>& lines) {
  const std::string dir = run.wd + "/" + std::string(COVERAGE_NAME) + ".profiles";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) return uncovered("the coverage profiles' folder could not be made (" + ec.message() + ")");
  // One pool merged online by every process of the check (it restarts after a failed input), whatever pid
  // the sandbox gives them.
  const RunPlace place{
      .cwd = dir,
      .env = {"LLVM_PROFILE_FILE=" + dir + "/%m.profraw", std::string(DECISIONS_ENV) + "=" + dir}};
  const CheckRun checked = run_check(runner, run.binary, lines, Sanitized::no, OnFailure::go_on,
                                     runtime::DEFAULT_TIMEOUT_SEC, run.stop, place);
  if (checked.stopped) return uncovered("the coverage run of the rewrite was stopped");
  if (checked.ceiling)
    return {std::string(sanitizer::RUN_TIMED_OUT),
            "the coverage run of the rewrite used " + *checked.ceiling};
  std::vector<std::string> raws;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".profraw") raws.push_back(e.path().string());
  std::sort(raws.begin(), raws.end());
  if (raws.empty()) return uncovered("the coverage run of the rewrite wrote no profile" + file_limit_note());
  const auto profdata = coverage_tool("llvm-profdata");
  const auto cov = coverage_tool("llvm-cov");
  if (!profdata || !cov) return uncovered("llvm-profdata-14 and llvm-cov-14 are needed to read the coverage");
  const std::string merged = dir + "/var.profdata";
  std::vector<std::string> merge = {*profdata, "merge", "-sparse", "-o", merged};
  merge.insert(merge.end(), raws.begin(), raws.end());
  const runtime::RunOptions opts = runtime::cpu_bounded(COVERAGE_TOOL_SEC);
  const runtime::RunResult m = runner.run(merge, opts);
  if (!m.ok())
    return uncovered("the coverage profile could not be merged (" + first_line_of(m) + file_limit_note() +
                     ")");
  const runtime::RunResult x =
      runner.run({*cov, "export", "-format=text", "-skip-functions", "-skip-expansions",
                  "-ignore-filename-regex=^/usr/", "-instr-profile=" + merged, run.binary},
                 opts);
  if (!x.ok()) return uncovered("the coverage could not be read (" + first_line_of(x) + ")");
  util::Json exported;
  try {
    exported = util::parse_json(x.stdout);
  } catch (const std::exception& e) {
    return uncovered(std::string("the coverage could not be read (") + e.what() + ")");
  }
  // Read only when a condition or comparison is in question, and then once for both rules.
  const cpp::analysis::KeptDecisions kept(run.original, run.rewrite, run.parse_flags);
  const cpp::analysis::KeptDecisions* reading = run.rewrite.empty() ? nullptr : &kept;
  const auto gap = coverage_gap({.exported = &exported,
                                 .program = run.program,
                                 .file_names = run.file_names,
                                 .changed = run.changed,
                                 .original = run.original,
                                 .kept = reading});
  if (gap) return {std::string(sanitizer::UNCOVERED), *gap};
  // What no branch shows: the comparisons the rewrite adds, each of which must have gone both ways.
  if (auto undecided =
          judge_decisions(runner, run.binary, run.program, dir, run.original, run.changed, reading))
    return {std::string(sanitizer::UNCOVERED), *undecided};
  return {};
}

}  // namespace

CoverageOutcome judge_coverage(const runtime::ProcessRunner& runner, const CoverageRun& run) {
  // More inputs only run more of the code: what the inputs that cannot meet the bound cover, all of them
  // cover. The extreme ones, slow in this build and mostly run to their bound, run only when those leave a
  // gap, and then every input runs again, as one judgement.
  std::vector<std::string> quick;
  std::copy_if(run.lines.begin(), run.lines.end(), std::back_inserter(quick),
               [](const std::string& l) { return !may_meet_bound(l); });
  if (!quick.empty() && quick.size() < run.lines.size()) {
    CoverageOutcome first = judge_on(runner, run, quick);
    if (first.marker.empty() || run.stop.stop_requested()) return first;
  }
  return judge_on(runner, run, run.lines);
}

cpp::build::Artifact build_for_coverage(const RunSetup& setup, const engine::VerifyCtx* ctx,
                                        const std::string& wd, const std::string& program) {
  // Source-based coverage is clang's: a machine building with g++ cannot show the new lines ran.
  if (cpp::build::default_cxx().find("clang") == std::string::npos)
    return cpp::build::Artifact{wd + "/" + std::string(COVERAGE_NAME), false,
                                "error: the coverage build needs clang++, which is not on the PATH"};
  std::vector<std::string> flags = pair_flags(*setup.runner, ctx);
  flags.insert(flags.end(), COVERAGE_FLAGS.begin(), COVERAGE_FLAGS.end());
  flags.insert(flags.end(), DECISION_FLAGS.begin(), DECISION_FLAGS.end());
  return detail::builders(setup.runner)
      .compile({.source_code = program,
                .out_path = wd + "/" + std::string(COVERAGE_NAME),
                .flags = std::move(flags),
                .workdir = wd,
                .link_inputs = ctx ? ctx->link_inputs : std::vector<std::string>{},
                .timeout_sec = setup.build_timeout_sec});
}

std::vector<std::string> coverage_file_names(const std::string& program) {
  // Compiled from the ccache's kept copy, named by its text, or from the work directory.
  return {util::sha1_hex(program) + ".cpp", std::string(COVERAGE_NAME) + ".cpp"};
}

}  // namespace quorvane::adapters::performance
