#include "adapters/domain/performance/check_run.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <future>
#include <thread>
#include <utility>

#include "adapters/domain/performance/san_report.hpp"
#include "runtime/harness_protocol.hpp"
#include "runtime/sandbox.hpp"

namespace quorvane::adapters::performance {

namespace {

// The number a check line starts with (a negative one read as its two's complement) and its length.
struct LineNumber {
  std::uint64_t value = 0;
  std::size_t length = 0;
};
std::optional<LineNumber> line_number(std::string_view line) {
  const char* b = line.data();
  const char* e = b + line.size();
  LineNumber n;
  std::from_chars_result r{};
  if (b != e && *b == '-') {
    long long signed_v = 0;
    r = std::from_chars(b, e, signed_v);
    n.value = static_cast<std::uint64_t>(signed_v);
  } else {
    r = std::from_chars(b, e, n.value);
  }
  if (r.ec != std::errc{}) return std::nullopt;
  n.length = static_cast<std::size_t>(r.ptr - b);
  return n;
}

// Why a run stopped short of an input's marker (or failed after the last one).
std::string describe(const runtime::RunResult& r, Sanitized sanitized) {
  if (sanitized == Sanitized::yes) {
    const std::string blob = r.stdout + r.stderr;
    // The runtime's own report of the cap would read as a finding.
    if (r.limit_reached) return "stopped at " + *r.limit_reached;
    if (detail::san_tripped(blob)) return detail::san_summary(blob);
    if (r.returncode == runtime::harness_protocol::BOUND_EXIT_STATUS) return std::string(OVER_BOUND);
    if (r.timed_out) return std::string(san_label::TIMEOUT);
    return std::string(san_label::EXIT_PREFIX) + std::to_string(r.returncode);
  }
  // A bound met on the way to the time-out is what stopped it.
  if (r.limit_reached) return "stopped at " + *r.limit_reached;
  if (r.timed_out) return "timed out";
  if (r.output_capped) return "printed too much";
  if (r.returncode == runtime::harness_protocol::BOUND_EXIT_STATUS) return std::string(OVER_BOUND);
  if (r.returncode != 0) return "exited with " + std::to_string(r.returncode);
  return "printed nothing";
}

// One complete result: the first pass's lines, and whether the second pass printed the same.
struct Done {
  std::string output;
  bool same = true;
  bool bound = false;  // the input met its CPU bound in a child of the run, which went on after it
};

// The complete results in `out`, in order: what came before each marker line, up to the line between the
// two passes, with the line of the other representations that follows the second pass. The passes agree when
// there is exactly one such line (the function printed none itself) and the input's last line says so; what
// the function printed itself on the second pass is not kept.
std::vector<Done> results(const std::string& out) {
  namespace hp = runtime::harness_protocol;
  std::vector<Done> done;
  std::string current, first;
  std::string_view last;
  int splits = 0;
  std::size_t i = 0;
  while (i < out.size()) {
    std::size_t nl = out.find('\n', i);
    if (nl == std::string::npos) nl = out.size();
    const std::string_view line(out.data() + i, nl - i);
    if (line == hp::INPUT_END_LINE) {
      const bool same = splits == 1 && last == hp::SECOND_PASS_SAME;
      done.push_back({splits == 1 ? std::move(first) : std::move(current), same, last == hp::BOUND_LINE});
      current.clear();
      first.clear();
      last = {};
      splits = 0;
      i = nl + 1;
      continue;
    }
    last = line;
    if (line == hp::SECOND_PASS_LINE) {
      if (++splits == 1) first = std::exchange(current, {});
    } else if (splits == 1 && line.starts_with(hp::SHAPES_PREFIX) && line.size() > hp::SHAPES_PREFIX.size() &&
               line[hp::SHAPES_PREFIX.size()] == ' ') {
      // The other representations' line, printed after the second pass: part of the result.
      first.append(line);
      first += '\n';
    } else {
      current.append(line);
      current += '\n';
    }
    i = nl + 1;
  }
  return done;
}

}  // namespace

std::optional<std::size_t> CheckRun::first_failure() const {
  for (std::size_t i = 0; i < inputs.size(); ++i)
    if (!inputs[i].ok) return i;
  return std::nullopt;
}

int CheckRun::failures() const {
  int n = 0;
  for (const auto& r : inputs) n += r.ok ? 0 : 1;
  return n;
}

std::vector<std::size_t> CheckRun::passed() const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < inputs.size(); ++i)
    if (inputs[i].ok) out.push_back(i);
  return out;
}

int CheckRun::not_tried() const {
  int n = 0;
  for (const auto& r : inputs) n += r.ran ? 0 : 1;
  return n;
}

std::string CheckRun::joined(const std::vector<std::size_t>& indices) const {
  std::string out;
  for (std::size_t i : indices) out += inputs[i].output;
  return out;
}

std::vector<std::string> input_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t nl = text.find('\n', i);
    if (nl == std::string::npos) nl = text.size();
    out.emplace_back(text, i, nl - i);
    i = nl + 1;
  }
  return out;
}

std::vector<std::string> pick(const std::vector<std::string>& lines,
                              const std::vector<std::size_t>& indices) {
  std::vector<std::string> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) out.push_back(lines[i]);
  return out;
}

namespace {

// Runs restarted after a failed input that may run at once: the inputs after a failure are mostly the
// extreme ones at the end, each of which an original that loops up to its value runs to the bound.
constexpr unsigned MAX_PARALLEL_RESTARTS = 4;

// What one stretch of the check did: its inputs' results are written into the whole check's. The stretches
// of one check share `runs_timed_out`, so that a program that hangs everywhere costs MAX_TIMED_OUT_RUNS runs
// in all.
struct Stretch {
  std::atomic<int>* runs_timed_out = nullptr;
  std::optional<std::string> at_exit;
  std::optional<std::string> ceiling;
  bool stopped = false;
  // The inputs whose failure was a run's time-out, in order.
  std::vector<std::size_t> timed_out;
};

// The check of lines [begin, end) into `inputs`: one run from `begin`, restarted after each input it dies
// on. With OnFailure::stop it ends at the first failure; with `first_failure_only` at the first failure
// too, which it returns, leaving the rest to the caller.
std::optional<std::size_t> run_stretch(const runtime::ProcessRunner& runner, const std::string& binary,
                                       const std::vector<std::string>& lines, std::size_t begin,
                                       std::size_t end, Sanitized sanitized, OnFailure on_failure,
                                       bool first_failure_only, int timeout_sec, const std::stop_token& stop,
                                       const RunPlace& place, std::vector<InputResult>& inputs,
                                       Stretch& out) {
  std::size_t start = begin;
  int failed = 0;
  while (start < end && *out.runs_timed_out < MAX_TIMED_OUT_RUNS) {
    std::string input;
    for (std::size_t i = start; i < end; ++i) input += lines[i] + "\n";
    // A busy machine slows a run without making it use more CPU.
    runtime::RunOptions opts = runtime::cpu_bounded(timeout_sec);
    opts.input_text = std::move(input);
    opts.isolate = true;
    // The shadow memory needs a huge address range: the sanitizer's own RSS limit holds the cap.
    opts.memory_bound = sanitized == Sanitized::yes ? runtime::MemoryBound::sanitizer_options
                                                    : runtime::MemoryBound::address_space;
    opts.stop = stop;
    opts.cwd = place.cwd;
    opts.env_overrides = place.env;
    const runtime::RunResult r =
        runner.run({binary, std::string(runtime::harness_protocol::MODE_CHECK)}, opts);
    if (r.stopped) {
      out.stopped = true;
      return std::nullopt;
    }
    if ((out.ceiling = runtime::wall_ceiling_words(r, opts))) return std::nullopt;
    std::vector<Done> done = results(r.stdout);
    const std::size_t left = end - start;
    // Markers past the inputs given were printed by the function itself; they prove nothing more.
    const std::size_t n = std::min(done.size(), left);
    bool stop_here = false;
    for (std::size_t k = 0; k < n; ++k) {
      InputResult& in = inputs[start + k];
      if (stop_here) {
        in = {};
        continue;
      }
      if (done[k].bound) {
        // What a restart after the bound would have recorded, without the restart.
        in = {true, false, "", std::string(OVER_BOUND), ""};
        ++failed;
        stop_here = on_failure == OnFailure::stop || failed >= MAX_FAILED_INPUTS;
        continue;
      }
      if (done[k].same) {
        in = {true, true, std::move(done[k].output), "", ""};
        continue;
      }
      // Hidden state: the same input, rebuilt, gave another result in the same process.
      in = {true, false, "", std::string(SECOND_CALL_DIFFERS), ""};
      in.unstable = true;
      ++failed;
      stop_here = on_failure == OnFailure::stop || failed >= MAX_FAILED_INPUTS;
    }
    if (stop_here) return std::nullopt;
    if (n == left) {
      if (!r.ok()) out.at_exit = describe(r, sanitized);
      return std::nullopt;
    }
    inputs[start + n] = {true, false, "", describe(r, sanitized), r.stderr};
    inputs[start + n].timed_out = r.timed_out;
    ++failed;
    int timeouts = out.runs_timed_out->load();
    if (r.timed_out) {
      out.timed_out.push_back(start + n);
      timeouts = ++*out.runs_timed_out;
    }
    start += n + 1;
    if (first_failure_only) return start - 1;
    if (on_failure == OnFailure::stop || failed >= MAX_FAILED_INPUTS || timeouts >= MAX_TIMED_OUT_RUNS)
      return std::nullopt;
  }
  return std::nullopt;
}

// What a single run restarted in order would have left untried: every input after the MAX_FAILED_INPUTS-th
// failure or the MAX_TIMED_OUT_RUNS-th time-out. The stretches ran at once, so this keeps the check's result
// what it is in order, whatever ran first.
void cut_as_in_order(std::vector<InputResult>& inputs, std::vector<std::size_t> timed_out) {
  std::sort(timed_out.begin(), timed_out.end());
  int failed = 0, timeouts = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].ok || !inputs[i].ran) continue;
    ++failed;
    if (std::binary_search(timed_out.begin(), timed_out.end(), i)) ++timeouts;
    if (failed >= MAX_FAILED_INPUTS || timeouts >= MAX_TIMED_OUT_RUNS) {
      for (std::size_t k = i + 1; k < inputs.size(); ++k) inputs[k] = {};
      return;
    }
  }
}

}  // namespace

CheckRun run_check(const runtime::ProcessRunner& runner, const std::string& binary,
                   const std::vector<std::string>& lines, Sanitized sanitized, OnFailure on_failure,
                   int timeout_sec, std::stop_token stop, const RunPlace& place) {
  CheckRun out;
  out.inputs.resize(lines.size());
  std::atomic<int> runs_timed_out = 0;
  Stretch first{.runs_timed_out = &runs_timed_out};
  const std::optional<std::size_t> failed_at =
      run_stretch(runner, binary, lines, 0, lines.size(), sanitized, on_failure,
                  on_failure == OnFailure::go_on, timeout_sec, stop, place, out.inputs, first);
  out.at_exit = first.at_exit;
  out.ceiling = first.ceiling;
  out.stopped = first.stopped;
  if (!failed_at || *failed_at + 1 >= lines.size() || runs_timed_out >= MAX_TIMED_OUT_RUNS) {
    drop_as_in_order(lines, out.inputs);
    return out;
  }

  // The rest after the first failure, in stretches that run at once, each restarted after its own failures.
  const std::size_t rest_begin = *failed_at + 1, rest = lines.size() - rest_begin;
  // After a time-out they go on in order: another would cost a whole CPU limit each.
  const std::size_t parts = runs_timed_out > 0
                                ? 1
                                : std::min<std::size_t>({rest, MAX_PARALLEL_RESTARTS,
                                                         std::max(1u, std::thread::hardware_concurrency())});
  std::vector<Stretch> stretches(parts, Stretch{.runs_timed_out = &runs_timed_out});
  std::vector<std::future<void>> running;
  for (std::size_t p = 0; p < parts; ++p) {
    const std::size_t b = rest_begin + rest * p / parts, e = rest_begin + rest * (p + 1) / parts;
    running.push_back(std::async(std::launch::async, [&, b, e, p] {
      run_stretch(runner, binary, lines, b, e, sanitized, on_failure, false, timeout_sec, stop, place,
                  out.inputs, stretches[p]);
    }));
  }
  for (auto& r : running) r.get();
  std::vector<std::size_t> timed_out = first.timed_out;
  for (Stretch& s : stretches) {
    // The last stretch's exit is the check's; an earlier one's failing exit is a failure of the inputs it
    // ran, as it would have been in one run that went on.
    if (s.at_exit && !out.at_exit) out.at_exit = s.at_exit;
    if (s.ceiling && !out.ceiling) out.ceiling = s.ceiling;
    out.stopped = out.stopped || s.stopped;
    timed_out.insert(timed_out.end(), s.timed_out.begin(), s.timed_out.end());
  }
  drop_as_in_order(lines, out.inputs);
  cut_as_in_order(out.inputs, std::move(timed_out));
  return out;
}

bool may_meet_bound(std::string_view line) {
  const std::optional<LineNumber> n = line_number(line);
  return n && ((n->value >> runtime::harness_protocol::HELD_EXTREME_BIT) & 1U) != 0;
}

void drop_as_in_order(const std::vector<std::string>& lines, std::vector<InputResult>& inputs) {
  constexpr int bits = runtime::harness_protocol::HELD_SIZE_BITS;
  struct Met {
    std::uint64_t family;
    std::string_view rest;
    std::uint64_t size;
  };
  std::vector<Met> met;
  for (std::size_t i = 0; i < inputs.size() && i < lines.size(); ++i) {
    if (!inputs[i].ran || !may_meet_bound(lines[i])) continue;
    const LineNumber n = *line_number(lines[i]);
    const std::uint64_t family = n.value >> bits, size = n.value & ((std::uint64_t{1} << bits) - 1);
    const std::string_view rest = std::string_view(lines[i]).substr(n.length);
    const bool within = std::any_of(met.begin(), met.end(), [&](const Met& m) {
      return m.family == family && m.rest == rest && size >= m.size;
    });
    if (within)
      inputs[i] = {true, false, "", std::string(OVER_BOUND), ""};
    else if (inputs[i].failure == OVER_BOUND)
      met.push_back({family, rest, size});
  }
}

CheckRun run_check_beside(const runtime::ProcessRunner& runner, const std::string& binary,
                          std::vector<std::string>& lines,
                          const std::function<std::optional<std::vector<std::string>>()>& known_failures,
                          int timeout_sec) {
  // Only an extreme input costs the bound: the others need not wait to be known.
  std::vector<std::size_t> now;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!may_meet_bound(lines[i])) now.push_back(i);
  const CheckRun first =
      run_check(runner, binary, pick(lines, now), Sanitized::no, OnFailure::go_on, timeout_sec);
  std::vector<std::optional<std::size_t>> in_first(lines.size());
  for (std::size_t k = 0; k < now.size(); ++k) in_first[now[k]] = k;

  const std::optional<std::vector<std::string>> known = known_failures();
  std::vector<std::size_t> left;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!known || std::find(known->begin(), known->end(), lines[i]) == known->end()) left.push_back(i);
  if (left.empty())
    for (std::size_t i = 0; i < lines.size(); ++i) left.push_back(i);

  CheckRun out;
  out.inputs.resize(left.size());
  out.at_exit = first.at_exit;
  out.ceiling = first.ceiling;
  out.stopped = first.stopped;
  // What the first run did not reach (cut after repeated failures counted among inputs now left out) runs
  // again with the extreme ones, so that the cut below is the one of these lines alone.
  std::vector<std::size_t> later;
  for (std::size_t j = 0; j < left.size(); ++j) {
    const auto k = in_first[left[j]];
    if (k && first.inputs[*k].ran)
      out.inputs[j] = first.inputs[*k];
    else
      later.push_back(j);
  }
  if (!out.ceiling && !out.stopped && !later.empty()) {
    std::vector<std::string> rest;
    for (std::size_t j : later) rest.push_back(lines[left[j]]);
    CheckRun second = run_check(runner, binary, rest, Sanitized::no, OnFailure::go_on, timeout_sec);
    for (std::size_t k = 0; k < later.size(); ++k) out.inputs[later[k]] = std::move(second.inputs[k]);
    if (!out.at_exit) out.at_exit = second.at_exit;
    out.ceiling = second.ceiling;
    out.stopped = second.stopped;
  }
  std::vector<std::size_t> timed_out;
  for (std::size_t j = 0; j < out.inputs.size(); ++j)
    if (out.inputs[j].timed_out) timed_out.push_back(j);
  cut_as_in_order(out.inputs, std::move(timed_out));
  lines = pick(lines, left);
  return out;
}

}  // namespace quorvane::adapters::performance
