#include "util/udiff.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvane::util {

namespace {

enum class Op { Equal, Del, Add };

struct Edit {
  Op op;
  std::size_t a;  // index into before (Equal, Del)
  std::size_t b;  // index into after (Equal, Add)
};

// The line diff on interned lines: equal lines share one id, so every comparison is one integer compare.
// Unique lines common to both sides anchor the alignment (their longest increasing run, as patience sorting
// finds it); what lies between anchors, when no unique line is left to anchor on, goes to Myers' diff in its
// linear-space form (bisecting on the middle snake). Time stays near-linear for scattered edits, space linear
// always, and there is no give-up point.
class LineDiff {
 public:
  LineDiff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    std::unordered_map<std::string_view, std::uint32_t> ids;
    ids.reserve(a.size() + b.size());
    auto intern = [&](const std::vector<std::string_view>& lines, std::vector<std::uint32_t>& out) {
      out.reserve(lines.size());
      for (std::string_view l : lines)
        out.push_back(ids.emplace(l, static_cast<std::uint32_t>(ids.size())).first->second);
    };
    intern(a, a_);
    intern(b, b_);
    count_a_.assign(ids.size(), 0);
    count_b_.assign(ids.size(), 0);
    pos_b_.assign(ids.size(), 0);
  }

  // Index pairs of the lines kept, increasing on both sides.
  std::vector<std::pair<std::size_t, std::size_t>> run() {
    matches_.clear();
    solve(0, a_.size(), 0, b_.size());
    return std::move(matches_);
  }

 private:
  void keep(std::size_t i, std::size_t j) { matches_.emplace_back(i, j); }

  void solve(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
    while (alo < ahi && blo < bhi && a_[alo] == b_[blo]) keep(alo++, blo++);
    std::size_t sa = ahi, sb = bhi;
    while (sa > alo && sb > blo && a_[sa - 1] == b_[sb - 1]) --sa, --sb;
    const std::size_t suffix = ahi - sa;
    if (alo < sa && blo < sb) middle(alo, sa, blo, sb);
    for (std::size_t k = 0; k < suffix; ++k) keep(sa + k, sb + k);
  }

  // Both sides non-empty, first and last lines differing.
  void middle(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
    for (std::size_t i = alo; i < ahi; ++i) ++count_a_[a_[i]];
    for (std::size_t j = blo; j < bhi; ++j) {
      ++count_b_[b_[j]];
      pos_b_[b_[j]] = j;
    }
    std::vector<std::pair<std::size_t, std::size_t>> unique;
    bool shared = false;
    for (std::size_t i = alo; i < ahi; ++i) {
      std::uint32_t id = a_[i];
      if (count_b_[id] == 0) continue;
      shared = true;
      if (count_a_[id] == 1 && count_b_[id] == 1) unique.emplace_back(i, pos_b_[id]);
    }
    for (std::size_t i = alo; i < ahi; ++i) count_a_[a_[i]] = 0;
    for (std::size_t j = blo; j < bhi; ++j) count_b_[b_[j]] = 0;
    if (!shared) return;  // nothing in common: all of one side goes, all of the other comes
    if (unique.empty()) {
      bisect(alo, ahi, blo, bhi);
      return;
    }
    std::size_t i = alo, j = blo;
    for (const auto& [ai, bj] : longest_increasing(unique)) {
      solve(i, ai, j, bj);
      keep(ai, bj);
      i = ai + 1;
      j = bj + 1;
    }
    solve(i, ahi, j, bhi);
  }

  // The longest subsequence of `pairs` (increasing in .first) that also increases in .second.
  static std::vector<std::pair<std::size_t, std::size_t>> longest_increasing(
      const std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
    std::vector<std::size_t> tails;  // tails[l]: index in pairs of the smallest end of a run of length l + 1
    std::vector<std::size_t> prev(pairs.size(), SIZE_MAX);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      auto at = std::lower_bound(tails.begin(), tails.end(), pairs[k].second,
                                 [&](std::size_t t, std::size_t v) { return pairs[t].second < v; });
      if (at != tails.begin()) prev[k] = *(at - 1);
      if (at == tails.end())
        tails.push_back(k);
      else
        *at = k;
    }
    std::vector<std::pair<std::size_t, std::size_t>> out(tails.size());
    std::size_t k = tails.empty() ? SIZE_MAX : tails.back();
    for (std::size_t l = out.size(); l-- > 0; k = prev[k]) out[l] = pairs[k];
    return out;
  }

  // Myers' middle snake: walks forward from the start and backward from the end, d edits at a time, until the
  // two meet; the meeting point splits the problem into two halves of about half the edits each.
  void bisect(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
    const long n = static_cast<long>(ahi - alo), m = static_cast<long>(bhi - blo);
    const long max_d = (n + m + 1) / 2;
    const long off = max_d;
    const long len = 2 * max_d + 2;
    std::vector<long> v1(static_cast<std::size_t>(len), -1), v2(static_cast<std::size_t>(len), -1);
    v1[static_cast<std::size_t>(off + 1)] = 0;
    v2[static_cast<std::size_t>(off + 1)] = 0;
    const long delta = n - m;
    const bool front = (delta & 1) != 0;  // odd: the forward walk detects the overlap
    long k1start = 0, k1end = 0, k2start = 0, k2end = 0;
    auto A = [&](long x) { return a_[alo + static_cast<std::size_t>(x)]; };
    auto B = [&](long y) { return b_[blo + static_cast<std::size_t>(y)]; };
    auto at = [](std::vector<long>& v, long k) -> long& { return v[static_cast<std::size_t>(k)]; };
    for (long d = 0; d < max_d; ++d) {
      for (long k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
        const long k1o = off + k1;
        long x1 = (k1 == -d || (k1 != d && at(v1, k1o - 1) < at(v1, k1o + 1))) ? at(v1, k1o + 1)
                                                                               : at(v1, k1o - 1) + 1;
        long y1 = x1 - k1;
        while (x1 < n && y1 < m && A(x1) == B(y1)) ++x1, ++y1;
        at(v1, k1o) = x1;
        if (x1 > n) {
          k1end += 2;  // ran off the right edge
        } else if (y1 > m) {
          k1start += 2;  // ran off the bottom edge
        } else if (front) {
          const long k2o = off + delta - k1;
          if (k2o >= 0 && k2o < len && at(v2, k2o) != -1 && x1 >= n - at(v2, k2o)) {
            split(alo, ahi, blo, bhi, x1, y1);
            return;
          }
        }
      }
      for (long k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
        const long k2o = off + k2;
        long x2 = (k2 == -d || (k2 != d && at(v2, k2o - 1) < at(v2, k2o + 1))) ? at(v2, k2o + 1)
                                                                               : at(v2, k2o - 1) + 1;
        long y2 = x2 - k2;
        while (x2 < n && y2 < m && A(n - x2 - 1) == B(m - y2 - 1)) ++x2, ++y2;
        at(v2, k2o) = x2;
        if (x2 > n) {
          k2end += 2;
        } else if (y2 > m) {
          k2start += 2;
        } else if (!front) {
          const long k1o = off + delta - k2;
          if (k1o >= 0 && k1o < len && at(v1, k1o) != -1) {
            const long x1 = at(v1, k1o);
            const long y1 = off + x1 - k1o;
            if (x1 >= n - x2) {
              split(alo, ahi, blo, bhi, x1, y1);
              return;
            }
          }
        }
      }
    }
    // Only reached when the sides share no line, which middle() has ruled out; nothing is kept either way.
  }

  void split(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi, long x, long y) {
    const std::size_t am = alo + static_cast<std::size_t>(x), bm = blo + static_cast<std::size_t>(y);
    solve(alo, am, blo, bm);
    solve(am, ahi, bm, bhi);
  }

  std::vector<std::uint32_t> a_, b_;
  std::vector<std::uint32_t> count_a_, count_b_;  // per id, zero outside middle()
  std::vector<std::size_t> pos_b_;
  std::vector<std::pair<std::size_t, std::size_t>> matches_;
};

std::vector<Edit> diff_lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<Edit> edits;
  edits.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0;
  auto gap = [&](std::size_t to_a, std::size_t to_b) {
    for (; i < to_a; ++i) edits.push_back({Op::Del, i, 0});
    for (; j < to_b; ++j) edits.push_back({Op::Add, 0, j});
  };
  for (const auto& [ai, bj] : LineDiff(a, b).run()) {
    gap(ai, bj);
    edits.push_back({Op::Equal, i++, j++});
  }
  gap(a.size(), b.size());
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

std::vector<std::string_view> diff_lines_of(std::string_view s) {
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

std::vector<std::pair<std::size_t, std::size_t>> matching_lines(const std::vector<std::string_view>& a,
                                                                const std::vector<std::string_view>& b) {
  return LineDiff(a, b).run();
}

std::string unified_diff(std::string_view before, std::string_view after, std::string_view from_name,
                         std::string_view to_name, int context) {
  if (before == after) return {};
  auto a = diff_lines_of(before);
  auto b = diff_lines_of(after);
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
  std::size_t cursor = 0, a_pos = 0, b_pos = 0;  // lines of each side before edits[cursor]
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
    for (; cursor < start; ++cursor) {  // hunks start in increasing order: count each edit once
      if (edits[cursor].op != Op::Add) ++a_pos;
      if (edits[cursor].op != Op::Del) ++b_pos;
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

bool diff_safe_path(std::string_view path) {
  return std::none_of(path.begin(), path.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace quorvane::util
