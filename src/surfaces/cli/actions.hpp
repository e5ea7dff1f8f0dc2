// What the command line does with the output of a run rather than the run itself: the diff export, applying
// an exported diff set, the transform listing and the patch series with its summary line.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "api/codebase.hpp"
#include "engine/records.hpp"
#include "surfaces/cli/output.hpp"
#include "surfaces/cli/parser.hpp"

namespace quorvane::surfaces::cli {

// Writes one diff per file with accepted changes to `path` (atomically; a link at `path` is replaced, not
// followed): the file as it was against the file with every accepted change merged, as an applying run
// merges them. Prints the summary line with the number of accepted diffs. 0 when at least one was written,
// else 1. File errors pass through, a directory at `path` included; a change that does not fit is a
// ValueError naming its file, and nothing is written. A codebase run names its files from `database_dir`
// outside a git work tree, as its diffs do.
int export_diffs(const std::vector<api::CodebaseRow>& rows, const std::string& path,
                 const std::string& database_dir = {}, const Output& io = {});

// Applies the diff set at `path` all or nothing: `patch` applies it to copies of the files it names (never
// prompting), and only when every file and hunk fits are the changed files written back, through the apply
// transaction. A name that leaves the current folder, or passes a symbolic link, refuses the whole set
// before anything runs. A refusal names each file and hunk that did not fit. With `backup`, a file written
// keeps its earlier content in "<file>.bak" (as --apply does), and a refused set leaves the rejected hunks in
// "<file>.rej". 0 applied, 1 when the file holds no hunk ("no diffs in <path>"), 2 not applied or not
// readable.
int apply_from(const std::string& path, bool backup = false, const Output& io = {});

// Prints the rule catalogue; 0.
int list_transforms(const Output& io = {});

// Writes the ranked patch series of a run's rows into `out_dir` and prints the summary line to standard
// error; names files as export_diffs does.
void emit_patch_series(const std::vector<api::CodebaseRow>& rows, const std::string& out_dir,
                       const std::string& database_dir = {}, const Output& io = {});

enum class Applying { no, yes };

// Which report a run's rows get: a single file's (one row; its JSON is the list of verdicts) or a codebase's.
enum class RunMode { single_file, codebase };

struct Finish {
  RunMode mode = RunMode::single_file;
  Applying applying = Applying::no;
  // The single file's build flags, for telling "nothing to examine" from "nothing found".
  std::map<std::string, std::vector<std::string>> build{};
  // A codebase run's database folder, which its export and series name files from, as its diffs do.
  std::string database_dir{};
};

// What follows every run, local or hosted, single file or codebase: the export (its code ends the command),
// else the patch series, the report and the exit code (--fail-on remapped).
int finish_run(const ParsedArgs& args, const std::vector<api::CodebaseRow>& rows, const Finish& how,
               const Output& io = {});

}  // namespace quorvane::surfaces::cli
