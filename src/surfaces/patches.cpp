/*
 * Exports accepted verdicts as a numbered patch series with a ranked report. `collect` builds the
 * findings and ranks them, while `merges_of` builds one FileMerge per file that can rebuild the
 * file's text before the run. `emit_patches` then walks the findings in rank order, merges each
 * change into the running state of its file and takes the diff of that step. Both sides number a
 * file's changes by the same filter and row order, so `Finding::change` is a valid index into the
 * merge. Nothing in the output directory is touched until every diff has been computed.
 */
#include "surfaces/patches.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <numeric>

#include "engine/apply_txn_internal.hpp"
#include "engine/verdict_diff.hpp"
#include "surfaces/hosted_client.hpp"
#include "util/atomic_file.hpp"
#include "util/diff_merge.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/newlines.hpp"
#include "util/paths.hpp"

namespace quorvane::surfaces::patches {

namespace {

std::string default_function_of(const engine::Transform& t) { return t.target_func().value_or(""); }

// The diff a verdict's change is read from: the one with newlines normalised, else the one as written.
const std::string& change_diff(const engine::Verdict& v) { return v.udiff.empty() ? v.diff : v.udiff; }

// The one filter shared by `collect` and `merges_of`. If the two selected differently, a finding's
// `change` would point at another change, or its file would have no merge.
bool exportable(const engine::Verdict& v) { return v.accepted && !change_diff(v).empty(); }

// Newlines are normalised before parsing because FileMerge fits these hunks to text normalised in
// the same way. Hunks of all files in the diff are joined into one list.
std::vector<util::DiffHunk> hunks_of(const engine::Verdict& v) {
  std::vector<util::DiffHunk> hunks;
  for (auto& f : util::parse_unified(util::universal_newlines(change_diff(v))))
    for (auto& h : f.hunks) hunks.push_back(std::move(h));
  return hunks;
}

std::string transform_of(const engine::Verdict& v) {
  if (v.candidate && v.candidate->transform)
    if (auto name = v.candidate->transform->name(); name && !name->empty()) return *name;
  return "?";
}

// Missing parts get neutral values: transform "?", an empty symbol, speedup 0 and rung 0. An empty
// `function_of` falls back to the transform's own target.
Finding finding_of(const std::string& file, const engine::Verdict& v, const FunctionOf& function_of) {
  std::string symbol, transform = "?";
  if (v.candidate && v.candidate->transform) {
    const engine::Transform& t = *v.candidate->transform;
    symbol = function_of ? function_of(t) : default_function_of(t);
    if (auto name = t.name(); name && !name->empty()) transform = *name;
  }
  double delta = v.performance ? v.performance->vector.get_or("p50_delta_pct", 0.0) : 0.0;
  int rung = v.correctness ? v.correctness->rung : 0;
  return Finding{file, symbol, transform, delta, rung, v.via, change_diff(v)};
}

std::string report_text(const std::vector<Finding>& found, bool chained) {
  std::string out = "# QUORVANE \u2014 verified optimizations\n\n";
  if (found.empty()) return out + "No verified wins in this run.\n";
  out += std::to_string(found.size()) + " verified win(s), ranked by measured speedup" +
         (chained ? "; changes to one file that build on each other keep their run order" : "") +
         ". Each patch is made against the files as the patches before it leave them: apply in numeric order "
         "with `git apply -p1 <file>`.\n\n";
  out += "| # | speedup | transform | function | file | correctness |\n";
  out += "|---|--------:|-----------|----------|------|-------------|\n";
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Finding& f = found[i];
    std::string basis =
        f.via == "tests" ? "project tests" : "Rung " + std::to_string(f.rung) + " (sanitizers)";
    // The row number equals the patch number, since both come from the position in `found`. The
    // speedup carries its sign: 12.34 prints as +12.3%.
    out += fmt::format("| {} | {:+.1f}% | `{}` | `{}` | `{}` | {} |\n", i + 1, f.delta_pct, f.transform,
                       f.symbol, f.file, basis);
  }
  return out;
}

// Whether `name` has the form of a numbered patch: four digits, a dash, something, ".patch".
bool series_name(const std::string& name) {
  constexpr std::string_view SUFFIX = ".patch";
  // The shortest match has 12 characters, such as "0001-a.patch". The length is tested first, so
  // reading the fifth character stays within the name.
  if (name.size() < 5 + 1 + SUFFIX.size() || !name.ends_with(SUFFIX) || name[4] != '-') return false;
  return std::all_of(name.begin(), name.begin() + 4, [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the numbered patches of an earlier series, so that the directory holds one series. Files of any
// other name, and directories of any name, stay.
void remove_earlier_series(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // This looks at the entry itself, not at a link's target, so a link with a series name is
    // removed as a link and its target stays.
    const auto type = entry.symlink_status().type();
    if (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::symlink) continue;
    if (series_name(entry.path().filename().string())) std::filesystem::remove(entry.path());
  }
}

// Written in place of whatever stands at the name: a planted link is replaced, never followed.
void write_output(const std::filesystem::path& path, std::string_view text) {
  util::atomic_write(path, text, {.follow = util::FollowLinks::no});
}

}  // namespace

// Works in two passes: backwards to take the applied changes off, then forwards to record each
// change's text before and after. The verdicts are only read here; no pointer to them is kept.
FileMerge::FileMerge(const std::string& file, const std::vector<const engine::Verdict*>& accepted)
    : file_(file) {
  const std::string now = util::read_bytes(file);
  std::vector<std::vector<util::DiffHunk>> hunks;
  hunks.reserve(accepted.size());
  for (const engine::Verdict* v : accepted) hunks.push_back(hunks_of(*v));
  auto refuse = [&](std::size_t k, const std::string& why) {
    return ValueError(file + ": the change of " + transform_of(*accepted[k]) + " " + why);
  };
  // What the run wrote is in the file: taken off, last first, it gives the file as it was.
  std::string text = util::universal_newlines(now);
  // Later changes may sit on earlier ones, so the last must come off first. Changes that were not
  // applied are not in the file and are skipped.
  for (std::size_t k = accepted.size(); k-- > 0;) {
    if (!accepted[k]->applied) continue;
    auto before = util::apply_exact(text, hunks[k], true);
    if (!before) throw refuse(k, "is no longer in the file as the run wrote it");
    text = std::move(*before);
  }
  // With nothing taken off, the bytes are kept exactly. Otherwise the restored text, whose
  // newlines were normalised, gets its line breaks from the current file.
  original_ = text == util::universal_newlines(now) ? now : engine::detail::keep_line_breaks(now, text);
  for (std::size_t k = 0; k < accepted.size(); ++k) {
    auto after = util::apply_exact(text, hunks[k]);
    if (!after) throw refuse(k, "does not fit the file as the run found it");
    changes_.push_back({text, *after});
    // Only an applied change moves the text on. If the first of three was applied and the second
    // was not, the second and third both start from the result of the first. The last change has
    // no successor, so it cannot make the file chained.
    if (accepted[k]->applied) {
      chained_ = chained_ || k + 1 < accepted.size();
      text = std::move(*after);
    }
  }
}

// A three-way merge: `base` is the common ancestor, `state` holds the other changes and `after`
// holds this one. That lets a change go onto text it was not made against. `k` counts from 0, the
// number in the message from 1; a `k` past the end throws from at().
std::string FileMerge::merge_into(const std::string& state, std::size_t k) const {
  const Change& c = changes_.at(k);
  auto merged = util::merge3(c.base, util::universal_newlines(state), c.after);
  if (!merged) throw ValueError(file_ + ": change " + std::to_string(k + 1) + " overlaps another change");
  return engine::detail::keep_line_breaks(state, *merged);
}

std::string FileMerge::merged() const {
  std::string state = original_;
  for (std::size_t k = 0; k < changes_.size(); ++k) state = merge_into(state, k);
  return state;
}

// Findings are first gathered in run order, which fixes their `change` index, and only then ranked
// through a list of positions, so `found` itself keeps the run order needed further down.
std::vector<Finding> collect(const std::vector<FileVerdicts>& rows, const FunctionOf& function_of) {
  std::vector<Finding> found;
  std::map<std::string, bool> chained;  // per file: a change written into it is followed by another
  std::map<std::string, bool> written;
  std::map<std::string, std::size_t> changes;
  for (const auto& row : rows) {
    for (const auto& v : row.verdicts) {
      if (!exportable(v)) continue;
      // Tested before `written` is updated, so a change counts as following only those before it.
      // An entry in `chained` exists only for a chained file, which is why count() is enough
      // below.
      if (written[row.file]) chained[row.file] = true;
      written[row.file] = written[row.file] || v.applied;
      found.push_back(finding_of(row.file, v, function_of));
      found.back().change = changes[row.file]++;
    }
  }

  std::vector<std::size_t> order(found.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return found[a].delta_pct > found[b].delta_pct; });
  std::vector<Finding> ranked;
  ranked.reserve(found.size());
  for (std::size_t i : order) ranked.push_back(found[i]);
  // A chained file's ranks go to its findings in run order: each needs the one before it.
  std::map<std::string, std::vector<std::size_t>> ranks_of, members_of;
  for (std::size_t rank = 0; rank < order.size(); ++rank)
    if (chained.count(found[order[rank]].file) != 0) ranks_of[found[order[rank]].file].push_back(rank);
  for (std::size_t i = 0; i < found.size(); ++i)
    if (chained.count(found[i].file) != 0) members_of[found[i].file].push_back(i);
  // Example: chained file A has speedups 40, 10, 30 in run order and file B has 20. By speedup A
  // holds ranks 1, 2 and 4. They are refilled in run order, giving A 40, A 10, B 20, A 30.
  for (auto& [file, ranks] : ranks_of) {
    const auto& members = members_of[file];
    for (std::size_t k = 0; k < ranks.size(); ++k) ranked[ranks[k]] = found[members[k]];
  }
  return ranked;
}

// Rank 3 of transform "reserve" on src/a.cpp gives "0003-reserve-a_cpp.patch". `series_name` must
// recognise this form, or a later run would leave old patches behind.
std::string patch_name(int rank, const Finding& f) {
  std::string base = util::path_name(f.file);
  std::replace(base.begin(), base.end(), '.', '_');
  return fmt::format("{:04d}-{}-{}.patch", rank, f.transform, base);
}

std::vector<std::pair<std::string, FileMerge>> merges_of(const std::vector<FileVerdicts>& rows) {
  // A file two rows name (a unit listed twice) is one file to merge into.
  std::vector<std::pair<std::string, std::vector<const engine::Verdict*>>> files;
  for (const auto& row : rows)
    for (const auto& v : row.verdicts) {
      if (!exportable(v)) continue;
      // A linear search in a vector keeps the files in row order, which a map would sort by name.
      auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == row.file; });
      if (it == files.end()) it = files.insert(files.end(), {row.file, {}});
      it->second.push_back(&v);
    }
  std::vector<std::pair<std::string, FileMerge>> out;
  out.reserve(files.size());
  for (const auto& [file, accepted] : files) out.emplace_back(file, FileMerge(file, accepted));
  return out;
}

// Throws before the directory is created or cleaned if a change does not fit or overlaps another,
// so an earlier series there survives that failure.
Emitted emit_patches(const std::vector<FileVerdicts>& rows, const std::string& out_dir,
                     const FunctionOf& function_of, const std::string& database_dir) {
  std::vector<Finding> found = collect(rows, function_of);
  // Every patch is computed before the first is written: a change that does not fit writes no series.
  std::map<std::string, std::pair<const FileMerge*, std::string>> state;  // per file: its merge, its bytes
  const auto merges = merges_of(rows);
  bool chained = false;
  for (const auto& [file, merge] : merges) {
    // The state points into `merges`, which must therefore stay alive and unchanged until the loop
    // below is done.
    state.emplace(file, std::make_pair(&merge, merge.original()));
    chained = chained || merge.chained();
  }
  for (Finding& f : found) {
    // Bound by reference, so storing `next` moves the file on for its following finding. Each diff
    // thus starts where the previous patch of that file ended.
    auto& [merge, bytes] = state.at(f.file);
    std::string next = merge->merge_into(bytes, f.change);
    f.udiff = engine::file_diff(f.file, bytes, next, database_dir);
    bytes = std::move(next);
  }
  // A change the ones before it already made (the same rewrite twice) has nothing left to apply.
  std::erase_if(found, [](const Finding& f) { return f.udiff.empty(); });
  std::filesystem::create_directories(out_dir.empty() ? "." : out_dir);
  const std::filesystem::path dir(out_dir.empty() ? "." : out_dir);
  remove_earlier_series(dir);
  // Numbering starts after the empty diffs are dropped, so the series runs from 0001 without gaps
  // and matches the rows of the report.
  for (std::size_t i = 0; i < found.size(); ++i)
    write_output(dir / patch_name(static_cast<int>(i + 1), found[i]), found[i].udiff);
  std::string report = (std::filesystem::path(out_dir) / "REPORT.md").string();
  write_output(report, report_text(found, chained));
  return {static_cast<int>(found.size()), report};
}

// Wraps the verdicts as a single row; the database directory keeps its empty default.
Emitted emit_patches(const std::vector<engine::Verdict>& verdicts, const std::string& out_dir,
                     const std::string& single_file, const FunctionOf& function_of) {
  return emit_patches(std::vector<FileVerdicts>{{single_file, verdicts}}, out_dir, function_of);
}

}  // namespace quorvane::surfaces::patches
