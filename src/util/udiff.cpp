#include "util/udiff.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace quorvane::util {

namespace {

// Lines keep their terminating LF; a last line without one is a line too.
std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t pos = s.find('\n', start);
    std::size_t end = pos == std::string_view::npos ? s.size() : pos + 1;
    out.push_back(s.substr(start, end - start));
    start = end;
  }
  return out;
}

enum class Op { Equal, Del, Add };

struct Edit {
  Op op;
  std::size_t a;  // index into before (Equal, Del)
  std::size_t b;  // index into after (Equal, Add)
};

// Myers' greedy diff of a[lo_a..hi_a) against b[lo_b..hi_b); false when the edit distance passes `max_d`.
bool myers(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b, std::size_t lo_a,
           std::size_t hi_a, std::size_t lo_b, std::size_t hi_b, std::size_t max_d, std::vector<Edit>& out) {
  const long n = static_cast<long>(hi_a - lo_a), m = static_cast<long>(hi_b - lo_b);
  const long max = n + m;
  const long offset = max + 1;
  std::vector<long> v(static_cast<std::size_t>(2 * max + 3), 0);
  std::vector<std::vector<long>> trace;
  auto A = [&](long i) { return a[lo_a + static_cast<std::size_t>(i)]; };
  auto B = [&](long j) { return b[lo_b + static_cast<std::size_t>(j)]; };
  long found_d = -1;
  for (long d = 0; d <= max; ++d) {
    if (static_cast<std::size_t>(d) > max_d) return false;
    // Only diagonals -d..d of this step are read on the way back: keeping that window, not all of v, makes the
    // trace grow with d squared instead of d times the file's length.
    trace.emplace_back(v.begin() + (offset - d), v.begin() + (offset + d + 1));
    for (long k = -d; k <= d; k += 2) {
      long x;
      if (k == -d || (k != d && v[static_cast<std::size_t>(k - 1 + offset)] < v[static_cast<std::size_t>(k + 1 + offset)]))
        x = v[static_cast<std::size_t>(k + 1 + offset)];
      else
        x = v[static_cast<std::size_t>(k - 1 + offset)] + 1;
      long y = x - k;
      while (x < n && y < m && A(x) == B(y)) ++x, ++y;
      v[static_cast<std::size_t>(k + offset)] = x;
      if (x >= n && y >= m) {
        found_d = d;
        break;
      }
    }
    if (found_d >= 0) break;
  }
  // Walk the trace back from (n, m) to collect the edits in reverse.
  std::vector<Edit> rev;
  long x = n, y = m;
  for (long d = found_d; d > 0; --d) {
    const auto& window = trace[static_cast<std::size_t>(d)];
    auto vd = [&](long k) { return window[static_cast<std::size_t>(k + d)]; };
    long k = x - y;
    long prev_k;
    if (k == -d || (k != d && vd(k - 1) < vd(k + 1)))
      prev_k = k + 1;
    else
      prev_k = k - 1;
    long prev_x = vd(prev_k);
    long prev_y = prev_x - prev_k;
    while (x > prev_x && y > prev_y) {
      --x, --y;
      rev.push_back({Op::Equal, lo_a + static_cast<std::size_t>(x), lo_b + static_cast<std::size_t>(y)});
    }
    if (x == prev_x) {
      --y;
      rev.push_back({Op::Add, 0, lo_b + static_cast<std::size_t>(y)});
    } else {
      --x;
      rev.push_back({Op::Del, lo_a + static_cast<std::size_t>(x), 0});
    }
  }
  while (x > 0 && y > 0) {
    --x, --y;
    rev.push_back({Op::Equal, lo_a + static_cast<std::size_t>(x), lo_b + static_cast<std::size_t>(y)});
  }
  out.insert(out.end(), rev.rbegin(), rev.rend());
  return true;
}

std::vector<Edit> diff_lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<Edit> edits;
  std::size_t pre = 0;
  while (pre < a.size() && pre < b.size() && a[pre] == b[pre]) ++pre;
  std::size_t suf = 0;
  while (suf < a.size() - pre && suf < b.size() - pre && a[a.size() - 1 - suf] == b[b.size() - 1 - suf]) ++suf;
  for (std::size_t i = 0; i < pre; ++i) edits.push_back({Op::Equal, i, i});
  std::size_t ha = a.size() - suf, hb = b.size() - suf;
  // Bounded effort: past this many edits the middle becomes one replaced block, still a correct diff.
  const std::size_t max_d = 4000;
  std::vector<Edit> mid;
  if (!myers(a, b, pre, ha, pre, hb, max_d, mid)) {
    mid.clear();
    for (std::size_t i = pre; i < ha; ++i) mid.push_back({Op::Del, i, 0});
    for (std::size_t j = pre; j < hb; ++j) mid.push_back({Op::Add, 0, j});
  }
  edits.insert(edits.end(), mid.begin(), mid.end());
  for (std::size_t i = 0; i < suf; ++i) edits.push_back({Op::Equal, ha + i, hb + i});
  return edits;
}

void emit_line(std::string& out, char mark, std::string_view line) {
  out += mark;
  out.append(line);
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

std::string range(std::size_t start, std::size_t count) {
  // An empty range names the line before it; a count of 1 is left out.
  if (count == 0) return std::to_string(start == 0 ? 0 : start - 1) + ",0";
  if (count == 1) return std::to_string(start);
  return std::to_string(start) + "," + std::to_string(count);
}

}  // namespace

std::string unified_diff(std::string_view before, std::string_view after, std::string_view from_name,
                         std::string_view to_name, int context) {
  if (before == after) return {};
  auto a = lines_of(before);
  auto b = lines_of(after);
  auto edits = diff_lines(a, b);
  const std::size_t ctx = static_cast<std::size_t>(std::max(context, 0));

  std::string out;
  out += "--- ";
  out.append(from_name);
  out += "\n+++ ";
  out.append(to_name);
  out += '\n';

  std::size_t i = 0;
  const std::size_t n = edits.size();
  while (i < n) {
    while (i < n && edits[i].op == Op::Equal) ++i;
    if (i == n) break;
    // Hunk: from ctx lines before this change up to where a run of more than 2*ctx equal lines follows.
    std::size_t start = i >= ctx ? i - ctx : 0;
    std::size_t end = i;
    for (;;) {
      while (end < n && edits[end].op != Op::Equal) ++end;
      std::size_t run = end;
      while (run < n && edits[run].op == Op::Equal) ++run;
      if (run < n && run - end <= 2 * ctx) {
        end = run;
        continue;
      }
      end = std::min(end + ctx, run);
      break;
    }
    // Line numbers of the hunk's first line on each side, and counts.
    std::size_t a_start = 0, b_start = 0, a_count = 0, b_count = 0;
    bool a_set = false, b_set = false;
    std::size_t a_pos = 0, b_pos = 0;  // lines consumed before `start`
    for (std::size_t k = 0; k < start; ++k) {
      if (edits[k].op != Op::Add) ++a_pos;
      if (edits[k].op != Op::Del) ++b_pos;
    }
    for (std::size_t k = start; k < end; ++k) {
      if (edits[k].op != Op::Add) {
        if (!a_set) a_start = edits[k].a + 1, a_set = true;
        ++a_count;
      }
      if (edits[k].op != Op::Del) {
        if (!b_set) b_start = edits[k].b + 1, b_set = true;
        ++b_count;
      }
    }
    if (!a_set) a_start = a_pos + 1;
    if (!b_set) b_start = b_pos + 1;
    out += "@@ -" + range(a_start, a_count) + " +" + range(b_start, b_count) + " @@\n";
    // Within each changed block, removed lines come before added lines.
    for (std::size_t k = start; k < end;) {
      if (edits[k].op == Op::Equal) {
        emit_line(out, ' ', a[edits[k].a]);
        ++k;
        continue;
      }
      std::size_t blk = k;
      while (blk < end && edits[blk].op != Op::Equal) ++blk;
      for (std::size_t q = k; q < blk; ++q)
        if (edits[q].op == Op::Del) emit_line(out, '-', a[edits[q].a]);
      for (std::size_t q = k; q < blk; ++q)
        if (edits[q].op == Op::Add) emit_line(out, '+', b[edits[q].b]);
      k = blk;
    }
    i = end;
  }
  return out;
}

}  // namespace quorvane::util
