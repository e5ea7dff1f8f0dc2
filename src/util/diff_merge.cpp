/*
 * Turns unified diffs into hunks, applies hunks by exact comparison, and merges two edits of one
 * base text. All three split their input with diff_lines_of, and parse_unified stores each line
 * with its line feed, so apply_exact can compare lines by plain equality, even at an end of file
 * without a line feed. A malformed hunk throws, whereas apply_exact and merge3 build a fresh
 * string and return none in place of a partial result.
 */
#include "util/diff_merge.hpp"

#include <algorithm>
#include <charconv>

#include "util/errors.hpp"
#include "util/udiff.hpp"

namespace quorvane::util {

namespace {

// "a,b" or "a" after the sign; the count defaults to 1.
bool parse_range(std::string_view r, std::size_t& start, std::size_t& count) {
  // "12,3" gives start 12 and count 3. Without a comma the npos length makes `first` the whole
  // text, so "12" gives start 12 and count 1.
  const std::size_t comma = r.find(',');
  std::string_view first = r.substr(0, comma);
  if (std::from_chars(first.data(), first.data() + first.size(), start).ec != std::errc{}) return false;
  count = 1;
  if (comma == std::string_view::npos) return true;
  std::string_view second = r.substr(comma + 1);
  return std::from_chars(second.data(), second.data() + second.size(), count).ec == std::errc{};
}

bool parse_header(std::string_view line, DiffHunk& h, std::size_t& old_count, std::size_t& new_count) {
  // "@@ -a,b +c,d @@ optional text"
  if (!line.starts_with("@@ -")) return false;
  // In "@@ -3,2 +3,4 @@", plus is 7 and close is 12, which cuts out "3,2" and "3,4". A missing "
  // +" passes its npos on to close, so one test catches either failure.
  const std::size_t plus = line.find(" +", 4);
  const std::size_t close = plus == std::string_view::npos ? plus : line.find(" @@", plus + 2);
  if (close == std::string_view::npos) return false;
  return parse_range(line.substr(4, plus - 4), h.old_start, old_count) &&
         parse_range(line.substr(plus + 2, close - plus - 2), h.new_start, new_count);
}

std::string_view strip_lf(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

bool same_lines(const std::vector<std::string_view>& a, std::size_t from, std::size_t to,
                const std::vector<std::string_view>& b, std::size_t bfrom, std::size_t bto) {
  // The lengths must be compared first: this form of std::equal takes no end for b and would read
  // past bto if a's range were longer.
  return to - from == bto - bfrom &&
         std::equal(a.begin() + static_cast<long>(from), a.begin() + static_cast<long>(to),
                    b.begin() + static_cast<long>(bfrom));
}

// Whether every line of b[bfrom, bto) occurs in a[from, to).
bool lines_within(const std::vector<std::string_view>& b, std::size_t bfrom, std::size_t bto,
                  const std::vector<std::string_view>& a, std::size_t from, std::size_t to) {
  for (std::size_t j = bfrom; j < bto; ++j)
    if (std::find(a.begin() + static_cast<long>(from), a.begin() + static_cast<long>(to), b[j]) ==
        a.begin() + static_cast<long>(to))
      return false;
  return true;
}

// For each line of `base`, the line of `other` the diff keeps it as, or npos.
std::vector<std::size_t> kept_as(const std::vector<std::string_view>& base,
                                 const std::vector<std::string_view>& other) {
  std::vector<std::size_t> out(base.size(), std::string_view::npos);
  // merge3 walks these positions forward, so it needs j to rise with i.
  for (const auto& [i, j] : matching_lines(base, other)) out[i] = j;
  return out;
}

}  // namespace

std::vector<FileDiff> parse_unified(std::string_view text) {
  std::vector<FileDiff> files;
  const std::vector<std::string_view> lines = diff_lines_of(text);
  // The loop has no step of its own; each branch must move i on or the loop would not end.
  for (std::size_t i = 0; i < lines.size();) {
    std::string_view line = strip_lf(lines[i]);
    // A removed line "-- x" also reads "--- x" in a diff, but inside a hunk the counting loop
    // below consumes it before this test can see it.
    if (line.starts_with("--- ") && i + 1 < lines.size() && strip_lf(lines[i + 1]).starts_with("+++ ")) {
      FileDiff f;
      f.old_name = std::string(line.substr(4));
      f.new_name = std::string(strip_lf(lines[i + 1]).substr(4));
      for (std::string* name : {&f.old_name, &f.new_name}) {
        if (!name->empty() && name->back() == '\r') name->pop_back();
        if (auto tab = name->find('\t'); tab != std::string::npos) name->resize(tab);  // a time stamp
      }
      files.push_back(std::move(f));
      i += 2;
      continue;
    }
    DiffHunk h;
    std::size_t old_count = 0, new_count = 0;
    if (files.empty() || !parse_header(line, h, old_count, new_count)) {
      ++i;  // text around the diffs (a commit message, "diff --git" lines) is no part of them
      continue;
    }
    h.header = std::string(line);
    if (!h.header.empty() && h.header.back() == '\r') h.header.pop_back();
    ++i;
    std::vector<std::string>* last = nullptr;  // where the last line went, for "\ No newline"
    std::vector<std::string>* last_other = nullptr;
    // The header's counts decide where the hunk ends, not the look of the lines. The last
    // condition lets a "\" marker in after the counts are met, as it follows the line it speaks
    // of.
    while (i < lines.size() &&
           (h.old_lines.size() < old_count || h.new_lines.size() < new_count || lines[i].starts_with("\\"))) {
      std::string_view l = lines[i++];
      if (l.starts_with("\\")) {
        // A context line sits on both sides, so its line feed is taken off both copies. The
        // ends_with test makes a repeated marker do nothing.
        for (auto* side : {last, last_other})
          if (side != nullptr && !side->empty() && side->back().ends_with('\n')) side->back().pop_back();
        continue;
      }
      const char mark = l[0];
      // A blank context line may have lost its leading space on the way (a mail client, an editor).
      std::string body(mark == '\n' || mark == '\r' ? l : l.substr(1));
      // The diff text itself may end without a line feed. Adding it here leaves the "\" marker as
      // the one sign that the file's line has none.
      if (body.empty() || body.back() != '\n') body += '\n';
      // Cleared for each line, so that a marker after a removed or added line changes that side
      // alone.
      last = last_other = nullptr;
      if (mark == ' ' || mark == '\n' || mark == '\r') {
        h.old_lines.push_back(body);
        h.new_lines.push_back(body);
        last = &h.old_lines;
        last_other = &h.new_lines;
      } else if (mark == '-') {
        h.old_lines.push_back(body);
        last = &h.old_lines;
      } else if (mark == '+') {
        h.new_lines.push_back(body);
        last = &h.new_lines;
      } else {
        throw ValueError("malformed hunk " + h.header + ": unexpected line");
      }
    }
    // Both sides are needed: with "-1,1 +1,2" and two context lines, the loop goes on for the new
    // side and ends with two old lines where one was announced.
    if (h.old_lines.size() != old_count || h.new_lines.size() != new_count)
      throw ValueError("malformed hunk " + h.header + ": its lines do not add up to its header");
    files.back().hunks.push_back(std::move(h));
  }
  return files;
}

std::optional<std::string> apply_exact(std::string_view text, const std::vector<DiffHunk>& hunks,
                                       bool reverse) {
  const std::vector<std::string_view> lines = diff_lines_of(text);
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  for (const DiffHunk& h : hunks) {
    const auto& from = reverse ? h.new_lines : h.old_lines;
    const auto& to = reverse ? h.old_lines : h.new_lines;
    const std::size_t start = reverse ? h.new_start : h.old_start;
    // Headers count from 1, so start 5 is index 4. An empty side names the line before it, so
    // "-5,0" inserts at index 5, after the fifth line.
    const std::size_t at = from.empty() ? start : (start == 0 ? 0 : start - 1);
    // A hunk that overlaps the previous one or comes out of order is refused, and the bound is
    // tested before lines[at + k] is read.
    if (at < cursor || at + from.size() > lines.size()) return std::nullopt;
    for (std::size_t k = 0; k < from.size(); ++k)
      if (lines[at + k] != from[k]) return std::nullopt;
    // Lines between hunks are copied unchanged; the cursor then jumps over the lines that were
    // replaced.
    for (; cursor < at; ++cursor) out.append(lines[cursor]);
    for (const std::string& l : to) out += l;
    cursor = at + from.size();
  }
  for (; cursor < lines.size(); ++cursor) out.append(lines[cursor]);
  return out;
}

std::optional<std::string> merge3(std::string_view base, std::string_view ours, std::string_view theirs) {
  const auto B = diff_lines_of(base), R = diff_lines_of(ours), T = diff_lines_of(theirs);
  const std::vector<std::size_t> in_r = kept_as(B, R), in_t = kept_as(B, T);
  constexpr std::size_t NONE = std::string_view::npos;
  std::string out;
  out.reserve(std::max(ours.size(), theirs.size()));
  std::size_t ib = 0, ir = 0, it = 0;
  auto take = [&](const std::vector<std::string_view>& side, std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) out.append(side[k]);
  };
  for (;;) {
    if (ib < B.size() && in_r[ib] == ir && in_t[ib] == it) {  // a line both kept where it was
      out.append(B[ib++]);
      ++ir, ++it;
      continue;
    }
    if (ib == B.size() && ir == R.size() && it == T.size()) break;
    // Finds the next base line that both sides keep. The stretch before it, [ib, jb) in base, [ir,
    // jr) in ours and [it, jt) in theirs, is settled as one unit; with no such line left, it runs
    // to the three ends.
    std::size_t jb = ib;
    while (jb < B.size() && (in_r[jb] == NONE || in_t[jb] == NONE)) ++jb;
    const std::size_t jr = jb < B.size() ? in_r[jb] : R.size(), jt = jb < B.size() ? in_t[jb] : T.size();
    // Ours left this stretch alone, so theirs holds whatever changed. With base a b c, ours a X c
    // and theirs a b c d, X comes from the next branch and d from this one, provided the diff
    // keeps a and c.
    if (same_lines(R, ir, jr, B, ib, jb)) {
      take(T, it, jt);
    } else if (same_lines(T, it, jt, B, ib, jb) || same_lines(R, ir, jr, T, it, jt)) {
      take(R, ir, jr);
    } else if (jb == ib) {  // both only inserted here
      // Neither insertion is empty here, since an empty one equals the empty base stretch and was
      // handled above.
      if (lines_within(T, it, jt, R, ir, jr)) {
        take(R, ir, jr);
      } else if (lines_within(R, ir, jr, T, it, jt)) {
        take(T, it, jt);
      } else {
        take(R, ir, jr);
        take(T, it, jt);
      }
    } else {
      return std::nullopt;
    }
    // The cursors now stand on a line both sides keep, or at the three ends, so the next pass
    // copies a line or stops.
    ib = jb, ir = jr, it = jt;
  }
  return out;
}

}  // namespace quorvane::util
