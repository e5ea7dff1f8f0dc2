// Reading unified diffs back, applying them exactly, and merging two changes of one text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::util {

// One hunk of a unified diff. Lines keep their line feeds (and any carriage return before it); a line that
// "\ No newline at end of file" follows has none.
struct DiffHunk {
  std::size_t old_start = 0;  // as written in the header: for an empty side, the line before it
  std::size_t new_start = 0;
  std::vector<std::string> old_lines;
  std::vector<std::string> new_lines;
  std::string header;  // the "@@ -a,b +c,d @@" line, without its line feed
};

// The hunks under one "--- " / "+++ " pair of headers, names as written (prefixes kept).
struct FileDiff {
  std::string old_name;
  std::string new_name;
  std::vector<DiffHunk> hunks;
};

// The file diffs of `text` in order. Throws ValueError on a hunk whose lines do not add up to its header.
std::vector<FileDiff> parse_unified(std::string_view text);

// `text` with every hunk applied exactly where its header says (reversed: the new side taken for the old),
// or none when any hunk's lines are not found there.
std::optional<std::string> apply_exact(std::string_view text, const std::vector<DiffHunk>& hunks,
                                       bool reverse = false);

// The three-way merge of two changes of `base`: what `ours` and `theirs` each changed, taken together. A
// change both made is taken once; where both only inserted at one place, and neither insertion holds the
// other, ours comes first. None when they changed the same lines differently.
std::optional<std::string> merge3(std::string_view base, std::string_view ours, std::string_view theirs);

}  // namespace quorvane::util
