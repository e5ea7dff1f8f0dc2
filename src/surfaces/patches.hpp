// The patch series: one numbered patch per accepted change and a ranked REPORT.md, for review and for
// applying the changes in order.
#pragma once

#include <functional>
#include <optional>
#include <string>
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
};

// The findings of `rows` ranked by speedup, largest first, ties in collection order; the ranks that one
// file's findings take are then filled with that file's findings in run order, because each diff of a file is
// taken against the file as the one before left it.
std::vector<Finding> collect(const std::vector<FileVerdicts>& rows, const FunctionOf& function_of = {});

// "0001-<transform>-<base name with '.' as '_'>.patch".
std::string patch_name(int rank, const Finding& f);

// Writes the series of a codebase run into `out_dir` (created with its parents), after removing the numbered
// patches of an earlier series there. Each file is written atomically and a link at its name is replaced,
// never followed. Throws on file-system errors (a directory at a file's name included); REPORT.md is written
// last.
Emitted emit_patches(const std::vector<FileVerdicts>& rows, const std::string& out_dir,
                     const FunctionOf& function_of = {});

// The same for one file's verdicts.
Emitted emit_patches(const std::vector<engine::Verdict>& verdicts, const std::string& out_dir,
                     const std::string& single_file, const FunctionOf& function_of = {});

}  // namespace quorvane::surfaces::patches
