/*
 * Turns verdicts, skipped functions and ledger counts into terminal text or indented JSON, and
 * reduces a scan to a process exit code. The helpers of the unnamed namespace append whole lines
 * to one string, which the public functions then write to the stream. Both the single-file and the
 * codebase views tally skips the same way, so their breakdowns read alike. Colour comes from one
 * process-wide switch read when a piece of text is styled, so a change to it affects only text
 * built afterwards; the JSON writers do not consult it.
 */
#include "surfaces/cli/render.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "engine/ports.hpp"
#include "engine/words.hpp"
#include "surfaces/cli/render_internal.hpp"
#include "util/json_text.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace quorvane::surfaces::cli {

namespace {

using api::CodebaseRow;
using engine::Verdict;

// The local static is initialised once, on first use, so the terminal and the environment are
// examined a single time per process. Even when set_color is the first caller, that detection runs
// first and its answer is then overwritten.
std::atomic<bool>& color_switch() {
  static std::atomic<bool> on{
      help::decide_color(isatty(STDOUT_FILENO) ? help::Terminal::yes : help::Terminal::no,
                         help::color_env_from_process()) == help::Color::on};
  return on;
}

// The length of the line break at `i`, or 0 when there is none.
std::size_t break_at(std::string_view s, std::size_t i) {
  // Plain char may be signed, in which case a byte such as 0xe2 would compare as a negative number
  // and the tests below would never match.
  const auto c = static_cast<unsigned char>(s[i]);
  // A carriage return with its line feed is one break of two bytes, so "a\r\nb" splits into two
  // lines and not three.
  if (c == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) return 1;
  // The two-byte UTF-8 form of U+0085 (next line). The bounds test comes first so that a sequence
  // cut off at the end of the text is not read past.
  if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const auto c2 = static_cast<unsigned char>(s[i + 2]);
    // The last byte tells U+2028 (line separator) from U+2029 (paragraph separator); other
    // characters with the same first two bytes, such as the dash U+2014, are no break.
    if (c2 == 0xa8 || c2 == 0xa9) return 3;
  }
  return 0;
}

// Removes all line feeds at the end, not just one, so "a\n\n" loses its blank last line too. The
// result is a view into the caller's text.
std::string_view drop_trailing_lf(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// The candidate, its transform and the transform's name may each be missing; any of these gaps
// gives "?".
std::string transform_name(const Verdict& v) {
  if (v.candidate && v.candidate->transform) {
    if (auto n = v.candidate->transform->name()) return *n;
  }
  return "?";
}

std::string target_func(const Verdict& v) {
  if (v.candidate && v.candidate->transform) {
    if (auto f = v.candidate->transform->target_func()) return *f;
  }
  return "None";
}

// A positive value means less time after the rewrite, a negative one more, which is how speed and
// performance_words read it.
std::optional<double> p50_delta(const Verdict& v) {
  if (!v.performance) return std::nullopt;
  return v.performance->vector.get("p50_delta_pct");
}

// Callers put a "\n" in front of `text` when they want a blank line before it.
void line(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

// The order of the tests decides which cause is named when several hold: time-out, failed build,
// differing output, uncovered lines, and last the sanitizer's own word.
std::string correctness_detail(const engine::Witness& w) {
  // A time-out is not a failed build: its words name the limit met.
  if (engine::words::sanitizer::out_of_time(w.sanitizer)) return w.build_error;
  if (!w.build_ok) return w.build_error.empty() ? "build failed" : "build failed \u2014 " + w.build_error;
  if (w.first_divergence && !w.first_divergence->empty())
    return "output differs \u2014 " + *w.first_divergence;
  if (w.sanitizer == engine::words::sanitizer::UNCOVERED)
    return "the inputs tried never ran the rewrite's new lines";
  return w.sanitizer;
}

// What the rung proved, in words: 1 the same results on the generated inputs, 2 a property held as well, 3
// the sanitizers found nothing as well; below, what stopped the proof.
std::string correctness_words(const engine::CorrectnessVerdict& c) {
  const std::string of = " (rung " + std::to_string(c.rung) + " of 3)";
  const engine::Witness& w = c.witness;
  const bool clean = w.sanitizer == engine::words::sanitizer::CLEAN;
  std::string said;
  // At rung 0 or below nothing was proved, so the text gives the cause instead of the claim that
  // the next line begins.
  if (c.rung <= 0) return "not proven \u2014 " + correctness_detail(w) + of;
  said = "same results as the original on every input tried";
  // A clean rung 2 reads "same results as the original on every input tried, its property held
  // (rung 2 of 3)"; rung 3 names the sanitizers instead.
  if (c.rung == 2 && clean) said += ", its property held";
  if (c.rung >= 3 && clean) said += ", clean under the sanitizers";
  // Skipped sanitizers also count as not clean, so this case has to come before the general one,
  // which would print the raw detail in brackets.
  if (w.sanitizer == engine::words::sanitizer::SKIPPED_FAST)
    said += ", sanitizers skipped (--fast)";
  else if (!clean)
    said += " (" + correctness_detail(w) + ")";
  return said + of;
}

bool ran_fast(const Verdict& v) {
  return v.correctness && v.correctness->witness.sanitizer == engine::words::sanitizer::SKIPPED_FAST;
}

// "hot.cpp:16 tick_prices: " before the transform's name; nothing when the verdict names no function.
std::string place_of(const Verdict& v) {
  if (v.function.empty()) return {};
  std::string at = v.file;
  if (v.line > 0) at += ":" + std::to_string(v.line);
  return (at.empty() ? "" : at + " ") + v.function + ": ";
}

// Measured means timed: a performance result without a positive median (an unproven pair that never ran
// both sides) has nothing to show as a time.
bool measured(const engine::PerfVerdict& p) {
  const std::optional<double> p50 = p.vector.get("p50");
  return p50 && std::isfinite(*p50) && *p50 > 0 && (p.samples > 0 || p.vector.get("p50_before"));
}

// "p50 6.37 ms, was 48.9 ms: 87.0 % less time", or "not measured" with the oracle's reason.
std::string performance_words(const engine::PerfVerdict& p) {
  // Past this test p50 is known to be present, finite and positive, which is what lets the next
  // line dereference it unchecked.
  if (!measured(p)) return "not measured" + (p.reason.empty() ? std::string() : " \u2014 " + p.reason);
  std::string text = "p50 " + detail::duration_text(*p.vector.get("p50"));
  const std::optional<double> before = p.vector.get("p50_before");
  if (!before || !std::isfinite(*before) || *before <= 0) return text;
  text += ", was " + detail::duration_text(*before);
  // The percentage is taken from the result as stored, not worked out here from the two times. For
  // the example above, (48.9 - 6.37) / 48.9 gives the 87.0.
  const std::optional<double> d = p.vector.get("p50_delta_pct");
  // A NaN compares false both ways and would otherwise fall through to "no change".
  if (!d || !std::isfinite(*d)) return text;
  if (*d > 0) return text + ": " + col(detail::pct_text(*d) + " % less time", "32");
  if (*d < 0) return text + ": " + col(detail::pct_text(-*d) + " % more time", "31");
  return text + ": no change";
}

// The check's note: which builds it ran in is information, not a warning, and gets a plain line of its own.
void note_lines(std::string& out, const std::string& note) {
  // The note is a list of parts separated by "; ". Each part goes to one of two strings, keeping
  // its order there, so "checked in A; B" prints B as a warning first and "checked in A" plainly
  // after it.
  std::string warned, info;
  for (std::size_t from = 0; from < note.size();) {
    std::size_t cut = note.find("; ", from);
    if (cut == std::string::npos) cut = note.size();
    const std::string part = note.substr(from, cut - from);
    const bool said = part.starts_with("checked in ") || part.starts_with("checked with ") ||
                      part.starts_with("sanitizer builds with ");
    std::string& to = said ? info : warned;
    if (!part.empty()) to += (to.empty() ? "" : "; ") + part;
    // Steps over the separator. After the last part `cut` is the note's size, so `from` lands
    // beyond it and the loop ends.
    from = cut + 2;
  }
  if (!warned.empty()) line(out, "    " + col("\u26a0 " + warned, "33"));
  if (!info.empty()) line(out, "    " + info);
}

void human_verdict(std::string& out, const Verdict& v, const HumanOptions& opts) {
  std::string head = "\n  " + place_of(v) + transform_name(v) + "  \u2192  ";
  // The bracketed reason belongs to the REJECT arm alone, since + binds tighter than the
  // conditional; an accepted verdict prints no reason here.
  head += v.accepted ? col("ACCEPT", "32") : col("REJECT", "31") + " (" + v.reason + ")";
  if (v.cached) head += col(" (cached)", "36");
  line(out, head);
  // Quiet output is the headline and the diff, whatever `show_diff` says. Returning here also
  // keeps the diff from being printed again at the end.
  if (opts.quiet) {
    if (!v.diff.empty()) line(out, "\n" + indent(diff(v.diff)));
    return;
  }
  if (v.candidate) line(out, "    rationale: " + v.candidate->rationale);
  if (!v.detail.empty()) line(out, "    refused: " + v.detail);
  // Only for a rejection: an accepted verdict shows the same text as a warning below its
  // correctness line, so it does not appear twice.
  if (!v.accepted && !v.tests_detail.empty()) line(out, "    project tests: " + v.tests_detail);
  if (v.correctness) {
    const auto& c = *v.correctness;
    line(out, "    correctness: " + correctness_words(c));
    note_lines(out, c.witness.note);
    if (v.tests_confirmed)
      line(out, "    " + col("\u2713 re-confirmed by the project\u2019s own tests", "32"));
    else if (v.accepted && !v.tests_detail.empty())
      line(out, "    " + col("\u26a0 not confirmed by the project\u2019s tests: " + v.tests_detail, "33"));
    if (c.witness.sanitizer == engine::words::sanitizer::SKIPPED_FAST && v.accepted)
      line(out,
           "    " +
               col("\u26a0 UNSOUND (--fast): sanitizer skipped \u2014 diff-tested only, not memory-safety "
                   "verified",
                   "33"));
  }
  if (v.performance) {
    const auto& p = *v.performance;
    line(out, "    performance: " + performance_words(p) +
                  (p.pareto_pass ? "; no other measure got worse" : "; not better on every measure"));
  }
  if (!v.baseline.empty()) line(out, "    " + col("\u26a0 " + v.baseline, "33"));
  if (!v.model_note.empty()) line(out, "    " + col("\u26a0 " + v.model_note, "33"));
  if (v.accepted) {
    // Three outcomes, tested in this order: written, asked for but held back, and not asked for.
    // The held-back case names the reason and the option that overrides it.
    if (v.applied) {
      line(out, "    " + col("\u2713 applied to source", "32"));
    } else if (opts.applying) {
      // Only a --fast result is unwritten for being unsound; any other accepted change fell short of the
      // rung.
      std::string why = ran_fast(v) ? ": unsound (--fast) \u2014 re-run with --force"
                                    : ": below the sound rung (Rung " +
                                          std::to_string(v.correctness ? v.correctness->rung : 0) +
                                          ") \u2014 re-run with --force";
      line(out, "    " + col("\u26a0 not applied", "33") + why);
    } else {
      line(out, "    (dry run \u2014 re-run with --apply to write this change)");
    }
  }
  if (opts.show_diff && !v.diff.empty()) line(out, "\n" + indent(diff(v.diff)));
  // An accepted change always differs from the source; only a path unfit for diff headers leaves it empty.
  if (opts.show_diff && v.accepted && v.diff.empty()) line(out, "    " + col(NO_DIFF_NOTE, "33"));
}

void write_json(std::ostream& out, const util::Json& doc) {
  std::string text = util::json_indent2(doc);
  text += '\n';
  out << text;
}

// The skips of a report and how often each reason came up, in order of first appearance.
struct SkipTally {
  int total = 0;
  // A vector and not a map, because the order of first appearance is what settles ties when the
  // breakdown is sorted. The search is linear in the number of distinct reasons.
  std::vector<std::pair<std::string, int>> reasons;

  // The total and the matching count rise together, so `total` stays the sum of the numbers in
  // `reasons`.
  void count(const std::string& reason) {
    ++total;
    for (auto& [r, n] : reasons)
      if (r == reason) {
        ++n;
        return;
      }
    reasons.emplace_back(reason, 1);
  }
};

// One SKIP line per skipped function, each counted in `tally`.
void skip_lines(std::string& out, const std::vector<engine::Skip>& skips, SkipTally& tally,
                const std::string& file) {
  for (const auto& s : skips) {
    tally.count(s.reason);
    // The place needs both a line above 0 and a file name; lacking either, the entry starts
    // directly with the function.
    const std::string at = s.line > 0 && !file.empty() ? file + ":" + std::to_string(s.line) + " " : "";
    line(out,
         "    " + col("SKIP", "33") + "    " + at + "[" + s.func + "]  (" + s.stage + ": " + s.reason + ")");
  }
}

// The reasons, most frequent first; nothing when nothing was skipped.
void skip_breakdown(std::string& out, SkipTally& tally) {
  if (tally.reasons.empty()) return;
  line(out, "  " + col("skipped breakdown", "2") + ":");
  // Sorts the caller's tally in place, hence the non-const reference. The sort is stable: counts
  // 1, 4, 1 come out as 4 and then the two ones in the order they were first met.
  std::stable_sort(tally.reasons.begin(), tally.reasons.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [reason, n] : tally.reasons) line(out, fmt::format("    {:>3} \u00d7 {}", n, reason));
}

bool is_skip_verdict(const Verdict& v) { return !v.accepted && v.reason.starts_with("skipped"); }

// Each row takes the first case that fits: unsupported, error, nothing found, or its verdicts
// followed by its skips. The first three leave the counters alone, and the totals are printed
// after the last row.
std::string codebase_text(const std::vector<CodebaseRow>& rows, const CodebaseOptions& opts) {
  std::string out;
  const std::string base = opts.base ? *opts.base : util::current_dir();
  // `n_cand` counts the ACCEPT and REJECT lines only. Skips have their own tally, and a bare
  // internal reason is counted nowhere.
  int n_files = 0, n_cand = 0, n_acc = 0, n_applied = 0;
  SkipTally skips;

  line(out, "\n  codebase scan \u2014 " + std::to_string(rows.size()) + " translation unit(s)");
  for (const auto& row : rows) {
    const std::string rel = util::relpath(row.file, base);
    if (row.unsupported) {
      // Not a failure: the run says what it left alone, in plain words.
      line(out, "\n  " + rel);
      line(out, "    " + not_handled_words(row.file));
      continue;
    }
    if (row.error) {
      line(out, "\n  " + rel);
      // A compiler's diagnostic ("x.cpp:2:13: error: …") already says it is an error.
      const std::string words = detail::without_kind(*row.error);
      // The class name is stripped first, then the words are searched for a compiler's own ":
      // error: ", so that the label "error:" is not printed twice.
      line(out, "    " + (words.find(": error: ") != std::string::npos ? words
                                                                       : col("error", "31") + ": " + words));
      continue;
    }
    if (row.verdicts.empty() && row.skips.empty()) {
      line(out, "\n  " + rel);
      line(out, "    " + col("no opportunity found", "2"));
      continue;
    }
    // A file counts here as soon as it has a verdict, even if that verdict is a skip; a row
    // holding nothing but skipped functions does not.
    if (!row.verdicts.empty()) ++n_files;
    line(out, "\n  " + rel);
    for (const auto& v : row.verdicts) {
      const std::string name = transform_name(v);
      const std::string fn = target_func(v);
      if (v.accepted) {
        ++n_cand;
        ++n_acc;
        if (v.applied) ++n_applied;
        std::string r = "    " + (v.applied ? col("\u2713 applied", "32") : col("ACCEPT", "32")) + "  " +
                        name + " [" + fn + "]";
        auto d = p50_delta(v);
        // A missing or zero change is left out, as speed would only answer "n/a" for it.
        if (d && *d != 0) r += "  (" + speed(d) + ")";
        if (v.tests_confirmed) r += col("  \u2713 tests", "32");
        if (v.cached) r += col("  (cached)", "36");
        line(out, r);
        if (opts.show_diff && !v.diff.empty()) {
          line(out, "");
          line(out, indent(diff(v.diff), "      "));
          line(out, "");
        }
      } else if (is_skip_verdict(v)) {
        // Skips are recognised before internal reasons, so a verdict that fits both is still
        // listed and counted.
        skips.count(v.reason);
        line(out, "    " + col("SKIP", "33") + "    " + name + " [" + fn + "]  (" + v.reason + ")");
      } else if (is_internal_reason(v.reason) && v.detail.empty()) {
        continue;
      } else {
        ++n_cand;
        const std::string why = v.detail.empty() ? v.reason : v.reason + ": " + v.detail;
        line(out, "    " + col("REJECT", "31") + "  " + name + " [" + fn + "]  (" + why + ")");
      }
    }
    // The same tally takes the skipped verdicts above and the skipped functions here, so the
    // breakdown at the end covers both kinds over all rows.
    skip_lines(out, row.skips, skips, rel);
  }

  line(out, "\n  " + std::string(60, '-'));
  std::string totals = "  " + std::to_string(n_acc) + " accepted / " + std::to_string(n_cand) +
                       " candidate(s) across " + std::to_string(n_files) +
                       " file(s) with opportunities \u00b7 " + std::to_string(skips.total) + " skipped";
  if (n_applied > 0) totals += " \u00b7 " + std::to_string(n_applied) + " applied";
  line(out, totals);
  skip_breakdown(out, skips);
  return out;
}

// The verdicts as the file holds their functions, top to bottom; those without a line keep their order after.
std::vector<Verdict> in_file_order(std::vector<Verdict> verdicts) {
  std::stable_sort(verdicts.begin(), verdicts.end(), [](const Verdict& a, const Verdict& b) {
    const int la = a.line > 0 ? a.line : INT_MAX, lb = b.line > 0 ? b.line : INT_MAX;
    return la < lb;
  });
  return verdicts;
}

// `file` names the file in the line for a file without free functions.
std::string human_text(const std::vector<Verdict>& given, const HumanOptions& opts, std::string_view file) {
  std::string text;
  bool any_shown = false;
  for (const auto& v : in_file_order(given)) {
    // A refusal that names its check is shown; the loop's bare bookkeeping is not.
    if (!v.accepted && is_internal_reason(v.reason) && v.detail.empty()) continue;
    // Set before the quiet test, so it records that a verdict worth showing exists and not that it
    // was printed.
    any_shown = true;
    if (opts.quiet && !v.accepted) continue;
    human_verdict(text, v, opts);
  }
  if (!any_shown && !opts.quiet) {
    // The lack of free functions is the more exact explanation and wins over the count of
    // functions examined.
    if (opts.no_free_functions)
      line(text, "  no free functions in " + std::string(file) +
                     ": member functions and templates are not examined");
    else if (opts.functions_examined)
      line(text, "  no verified opportunity found: " + std::to_string(*opts.functions_examined) +
                     " function(s) examined, " + std::to_string(opts.functions_skipped) + " skipped.");
    else
      line(text, "  no verified opportunity found.");
  }
  return text;
}

bool any_verdicts(const std::vector<CodebaseRow>& rows) {
  return std::any_of(rows.begin(), rows.end(), [](const CodebaseRow& r) { return !r.verdicts.empty(); });
}

// A unit of a language no adapter handles is listed with its error, but did not fail.
bool any_error(const std::vector<CodebaseRow>& rows) {
  return std::any_of(rows.begin(), rows.end(),
                     [](const CodebaseRow& r) { return r.error.has_value() && !r.unsupported; });
}

}  // namespace

namespace detail {

// The pieces are views into `text`, which must outlive them. A break at the very end adds no empty
// last line, while one in the middle does: "a\n\nb" gives "a", "", "b". Empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = break_at(text, i)) {
      lines.push_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      // Stepping by single bytes is enough: the lead bytes that break_at looks for never occur
      // inside another character in valid UTF-8.
      ++i;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string without_kind(std::string_view error) {
  // "OSError: cannot read x" names a class, which says nothing to the reader the message does not.
  const std::size_t colon = error.find(": ");
  // The shortest name accepted is one letter and "Error", six characters; a plain "Error: x" has
  // its colon at 5 and stays whole. The limit also guarantees that the word has a first character
  // to test.
  if (colon == std::string_view::npos || colon < 6) return std::string(error);
  const std::string_view word = error.substr(0, colon);
  // The word must be letters only, with a capital first. "OSError" passes, while a path or a
  // diagnostic's "x.cpp:2:13" fails and the message is kept as it is.
  const bool kind = word.ends_with("Error") && std::isupper(static_cast<unsigned char>(word[0])) &&
                    std::all_of(word.begin(), word.end(),
                                [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
  return std::string(kind ? error.substr(colon + 2) : error);
}

std::string duration_text(double ms) {
  if (std::isnan(ms)) return "nan";
  if (std::isinf(ms)) return ms > 0 ? "inf" : "-inf";
  static constexpr std::array<std::string_view, 4> UNITS{"ns", "\u00b5s", "ms", "s"};
  if (ms == 0) return "0 ms";
  // The sign is set aside so that the unit and the decimals follow from the magnitude alone.
  const char* sign = ms < 0 ? "-" : "";
  double x = std::fabs(ms) * 1e6;  // in nanoseconds
  std::size_t unit = 0;
  // The limit is 999.5 because such a value would be rounded to 1000: 0.9996 ms is 999.6 µs, moves
  // up once more and prints as "1.00 ms". Seconds are the last unit, so longer times stay there,
  // as in "5000 s".
  while (unit + 1 < UNITS.size() && x >= 999.5) {
    x /= 1000;
    ++unit;
  }
  // Three significant digits; rounding up to 1000 has already moved to the next unit above.
  const int decimals = x >= 99.95 ? 0 : x >= 9.995 ? 1 : 2;
  // 48.9 ms starts as 48900000 ns, is divided twice and prints with one decimal as "48.9 ms". The
  // limits sit at the rounding points too: 9.996 would become "10.00" with two decimals and so
  // gets one, "10.0".
  return fmt::format("{}{:.{}f} {}", sign, x, decimals, UNITS[unit]);
}

std::string pct_text(double pct) {
  // One decimal, and more where one would round a change short of all onto 100.
  std::string text;
  for (int decimals = 1; decimals <= 6; ++decimals) {
    text = fmt::format("{:.{}f}", pct, decimals);
    // The rounded text is read back, since it is the printed number that must stay below 100:
    // 99.97 first gives "100.0", then "99.97". Values of 100 or more stop at one decimal, and
    // after six decimals the text is kept even if it still shows 100.
    if (std::fabs(pct) >= 100 || std::fabs(std::strtod(text.c_str(), nullptr)) < 100) break;
  }
  return text;
}

}  // namespace detail

// An exact match against the list. The renderers hide such a verdict only if its detail is empty
// as well, a condition they test themselves.
bool is_internal_reason(std::string_view reason) noexcept {
  return std::find(INTERNAL_REASONS.begin(), INTERNAL_REASONS.end(), reason) != INTERNAL_REASONS.end();
}

std::string not_handled_words(std::string_view file) {
  const std::string suffix = util::path_suffix(file);
  // The suffix is lowercased for the comparison only; any other language is named by its suffix as
  // written.
  const std::string language = util::ascii_lower(suffix) == ".c" ? std::string("C") : suffix;
  return "not handled: " + language + " units are not examined";
}

// Compares the suffix as it is, without the lowercasing that not_handled_words does.
bool is_c_source(std::string_view file) { return util::path_suffix(file) == ".c"; }

// Replaces the detected setting for the whole process, whichever thread renders next.
void set_color(help::Color color) noexcept { color_switch().store(color == help::Color::on); }

help::Color color() noexcept { return color_switch().load() ? help::Color::on : help::Color::off; }

std::string col(std::string_view text, std::string_view code) {
  // Relaxed order is enough, because the flag announces no other data that a reader would need to
  // see.
  return help::sgr(color_switch().load(std::memory_order_relaxed) ? help::Color::on : help::Color::off, code,
                   text);
}

std::string speed(std::optional<double> d) {
  if (!d || *d == 0) return "n/a";
  if (*d > 0) return col(detail::pct_text(*d) + "% faster", "32");
  // The word carries the direction, so the sign is dropped: -12.5 reads "12.5% slower".
  return col(detail::pct_text(std::fabs(*d)) + "% slower", "31");
}

// Blank lines receive the pad as well. Every kind of break comes out as a single line feed, and
// the result has none at its end, which lets callers pass it to `line`.
std::string indent(std::string_view text, std::string_view pad) {
  std::string out;
  bool first = true;
  for (auto l : detail::split_lines(drop_trailing_lf(text))) {
    if (!first) out += '\n';
    first = false;
    out += pad;
    out += l;
  }
  return out;
}

// Styles line by line, so no colour runs across a line feed and the result can still be split and
// indented. The file headers are matched first, as the tests for a single + or - would claim them
// too.
std::string diff(std::string_view text) {
  std::string out;
  bool first = true;
  for (auto l : detail::split_lines(drop_trailing_lf(text))) {
    if (!first) out += '\n';
    first = false;
    if (l.starts_with("+++") || l.starts_with("---"))
      out += col(l, "1");
    else if (l.starts_with("+"))
      out += col(l, "32");
    else if (l.starts_with("-"))
      out += col(l, "31");
    else if (l.starts_with("@@"))
      out += col(l, "36");
    else
      out += l;
  }
  return out;
}

void render_human(std::ostream& out, const std::vector<Verdict>& verdicts, const HumanOptions& opts) {
  out << human_text(verdicts, opts, {});
}

void render_file(std::ostream& out, const CodebaseRow& row, const HumanOptions& opts) {
  if (row.unsupported) {
    if (!opts.quiet) out << "  " << not_handled_words(row.file) << "\n";
    return;
  }
  std::string text = human_text(row.verdicts, opts, row.file);
  if (!opts.quiet && !row.skips.empty()) {
    SkipTally tally;
    // human_text has already printed these verdicts, so they are only counted here, which makes
    // the breakdown cover them together with the skipped functions.
    for (const auto& v : row.verdicts)
      if (is_skip_verdict(v)) tally.count(v.reason);
    line(text, "");
    skip_lines(text, row.skips, tally, row.file);
    skip_breakdown(text, tally);
  }
  out << text;
}

void render_file_json(std::ostream& out, const CodebaseRow& row) {
  util::Json doc = util::Json::array();
  // Verdicts come in the same order as in the human view, with the skipped functions after them.
  for (const auto& v : in_file_order(row.verdicts)) doc.push_back(engine::to_json(v));
  // A skipped function reads as a verdict that the gate could not verify, so that a reader of the verdict
  // members needs nothing new; "stage" and "detail" say where and why.
  for (const auto& s : row.skips) {
    Verdict skipped{.reason = std::string(engine::words::reason::SKIPPED_UNVERIFIABLE),
                    .detail = s.reason,
                    .file = row.file,
                    .function = s.func};
    // Going through the same conversion as a real verdict gives the entry the same members;
    // "stage" is then added on top.
    util::Json j = engine::to_json(skipped);
    j["stage"] = s.stage;
    doc.push_back(std::move(j));
  }
  write_json(out, doc);
}

// Any policy other than "any" gives 0, even with an accepted change.
int fail_on_exit(std::string_view policy, Accepted accepted) {
  return policy == "any" && accepted == Accepted::yes ? 1 : 0;
}

void render_codebase(std::ostream& out, const std::vector<CodebaseRow>& rows, const CodebaseOptions& opts) {
  out << codebase_text(rows, opts);
}

void render_codebase_json(std::ostream& out, const std::vector<CodebaseRow>& rows) {
  util::Json doc = util::Json::array();
  for (const auto& row : rows) {
    util::Json verdicts = util::Json::array();
    for (const auto& v : row.verdicts) verdicts.push_back(engine::to_json(v));
    util::Json skips = util::Json::array();
    for (const auto& s : row.skips) skips.push_back(engine::to_json(s));
    util::Json obj = util::Json::object();
    obj["file"] = row.file;
    // The key is present in every object, null when there was no error, so a reader need not test
    // for it. An unsupported unit keeps its error here, although it does not count as a failure.
    obj["error"] = row.error ? util::Json(*row.error) : util::Json(nullptr);
    obj["verdicts"] = std::move(verdicts);
    obj["skips"] = std::move(skips);
    doc.push_back(std::move(obj));
  }
  write_json(out, doc);
}

Accepted any_accepted(const std::vector<CodebaseRow>& rows) {
  for (const auto& r : rows)
    for (const auto& v : r.verdicts)
      if (v.accepted) return Accepted::yes;
  return Accepted::no;
}

std::string report_text(const nlohmann::ordered_json& report) {
  // A count missing from the report reads as 0, so an incomplete report still prints all three
  // rows.
  auto count = [&](const char* key) { return report.contains(key) ? report[key].get<long long>() : 0LL; };
  std::string out;
  line(out, "  decisions in the ledger");
  line(out, fmt::format("    {:<10}{:>6}", "accepted", count("accepted")));
  line(out,
       fmt::format("    {:<10}{:>6}  (the gate turned the rewrite down)", "rejected", count("rejected")));
  line(out,
       fmt::format("    {:<10}{:>6}  (could not be verified, or left out)", "skipped", count("skipped")));
  std::vector<std::pair<std::string, long long>> by;
  if (report.contains("accepted_transforms"))
    for (const auto& t : report["accepted_transforms"]) {
      const std::string name = t.get<std::string>();
      // The report holds one entry per accepted change, so repeats are what is counted: a, b, a
      // gives a 2 and b 1. Names with equal counts keep the order of first appearance through the
      // stable sort below.
      auto it = std::find_if(by.begin(), by.end(), [&](const auto& p) { return p.first == name; });
      if (it == by.end())
        by.emplace_back(name, 1);
      else
        ++it->second;
    }
  if (by.empty()) return out;
  std::stable_sort(by.begin(), by.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::size_t width = 0;
  for (const auto& [name, n] : by) width = std::max(width, name.size());
  line(out, "");
  line(out, "  accepted by transform");
  // The nested braces take their width from the argument after the name: the longest name plus a
  // gap of two, so the counts line up.
  for (const auto& [name, n] : by) line(out, fmt::format("    {:<{}}{:>6}", name, width + 2, n));
  return out;
}

int codebase_exit(const std::vector<CodebaseRow>& rows) {
  // An accepted change outranks everything, so a scan with one accepted and one failed unit still
  // exits 0. Otherwise 2 means a unit failed, 3 that there were verdicts but none accepted, and 1
  // that there were no verdicts at all.
  if (any_accepted(rows) == Accepted::yes) return 0;
  if (any_error(rows)) return 2;  // a broken run is not a clean one
  return any_verdicts(rows) ? 3 : 1;
}

int codebase_fail_on_exit(std::string_view policy, const std::vector<CodebaseRow>& rows) {
  const Accepted accepted = any_accepted(rows);
  // A failed unit decides only when nothing was accepted. With an acceptance the policy has the
  // last word: 1 under "any", else 0, even if another unit failed.
  if (accepted == Accepted::no && any_error(rows)) return 2;
  return fail_on_exit(policy, accepted);
}

}  // namespace quorvane::surfaces::cli
