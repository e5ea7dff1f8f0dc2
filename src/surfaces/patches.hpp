// The patch series: one numbered patch per accepted change and a ranked REPORT.md, for review and for
// applying the changes in order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/ports.hpp"
#include "engine/records.hpp"

namespace quorvane::surfaces::patches {

// One translation unit's verdicts, as a codebase run returns them.
struct FileVerdicts {
  std::string file{};
  std::vector<engine::Verdict> verdicts{};
};

// The function a transform rewrites, for the report's function column; empty when it names none. The default
// knows the hosted client's transform.
using FunctionOf = std::function<std::string(const engine::Transform&)>;

struct Emitted {
  int patch_count = 0;
  std::string report_path{};
};

// One accepted change ready for export.
struct Finding {
  std::string file;
  std::string symbol;
  std::string transform;
  double delta_pct;
  int rung;
  std::string via;
  std::string udiff;
  // The verdict's place among its file's accepted changes, in run order.
  std::size_t change = 0;
};

// The accepted changes of one file merged as an applying run merges them: each taken onto the file as the
// ones before left it, a change two of them made (an include both add) taken once.
class FileMerge {
 public:
  // From the file as it is now and its accepted verdicts in run order; the changes the run wrote into the
  // file are taken off first, to find the file as it was. Throws ValueError naming the file when a diff does
  // not fit.
  FileMerge(const std::string& file, const std::vector<const engine::Verdict*>& accepted);

  // The file's bytes before the run.
  const std::string& original() const { return original_; }
  // The number of changes.
  std::size_t size() const { return changes_.size(); }
  // `state` (bytes of the file, as earlier merges left it) with change `k` merged in; line ends as the
  // file has them. Throws ValueError naming the file when it overlaps a change already there.
  std::string merge_into(const std::string& state, std::size_t k) const;
  // The file with every change merged, in run order.
  std::string merged() const;
  // Whether a change was made against the file as an earlier one left it (a run that wrote its changes).
  bool chained() const { return chained_; }

 private:
  std::string file_;
  std::string original_;
  struct Change {
    std::string base, after;  // newlines normalised: the text the diff was made against, and its result
  };
  std::vector<Change> changes_;
  bool chained_ = false;
};

// One merge per file of `rows` that has an accepted change with a diff, in row order. Throws as FileMerge.
std::vector<std::pair<std::string, FileMerge>> merges_of(const std::vector<FileVerdicts>& rows);

// The findings of `rows` ranked by speedup, largest first, ties in collection order. Where a file's changes
// build on each other (each made against the file as the one before left it), the ranks that file's findings
// take are filled with them in run order.
std::vector<Finding> collect(const std::vector<FileVerdicts>& rows, const FunctionOf& function_of = {});

// "0001-<transform>-<base name with '.' as '_'>.patch".
std::string patch_name(int rank, const Finding& f);

// Writes the series of a codebase run into `out_dir` (created with its parents), after removing the numbered
// patches of an earlier series there. Patch k is the diff of one change made against the files as patches
// 1 to k-1 leave them, so the series applies in numeric order. Each file is written atomically and a link at
// its name is replaced, never followed. Throws on file-system errors (a directory at a file's name included);
// REPORT.md is written last. The diffs name files from `database_dir` as engine::file_diff does.
Emitted emit_patches(const std::vector<FileVerdicts>& rows, const std::string& out_dir,
                     const FunctionOf& function_of = {}, const std::string& database_dir = {});

// The same for one file's verdicts.
Emitted emit_patches(const std::vector<engine::Verdict>& verdicts, const std::string& out_dir,
                     const std::string& single_file, const FunctionOf& function_of = {});

}  // namespace quorvane::surfaces::patches
