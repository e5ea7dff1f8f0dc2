#include "adapters/domain/performance/check_run.hpp"

#include <utility>

#include "adapters/domain/performance/sanitizers.hpp"
#include "adapters/domain/performance/sanitizers_internal.hpp"
#include "runtime/harness_protocol.hpp"
#include "runtime/sandbox.hpp"

namespace quorvane::adapters::performance {

namespace {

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
      done.push_back({splits == 1 ? std::move(first) : std::move(current), same});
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

CheckRun run_check(const std::string& binary, const std::vector<std::string>& lines, Sanitized sanitized,
                   OnFailure on_failure, int timeout_sec, std::stop_token stop, const RunPlace& place) {
  CheckRun out;
  out.inputs.resize(lines.size());
  std::size_t start = 0;
  int failed = 0, timed_out = 0;
  while (start < lines.size()) {
    std::string input;
    for (std::size_t i = start; i < lines.size(); ++i) input += lines[i] + "\n";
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
        runtime::run({binary, std::string(runtime::harness_protocol::MODE_CHECK)}, opts);
    if (r.stopped) {
      out.stopped = true;
      break;
    }
    if ((out.ceiling = runtime::wall_ceiling_words(r, opts))) break;
    std::vector<Done> done = results(r.stdout);
    const std::size_t left = lines.size() - start;
    // Markers past the inputs given were printed by the function itself; they prove nothing more.
    const std::size_t n = std::min(done.size(), left);
    bool stop_here = false;
    for (std::size_t k = 0; k < n; ++k) {
      InputResult& in = out.inputs[start + k];
      if (stop_here) {
        in = {};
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
    if (stop_here) break;
    if (n == left) {
      if (!r.ok()) out.at_exit = describe(r, sanitized);
      break;
    }
    out.inputs[start + n] = {true, false, "", describe(r, sanitized), r.stderr};
    ++failed;
    if (r.timed_out) ++timed_out;
    start += n + 1;
    if (on_failure == OnFailure::stop || failed >= MAX_FAILED_INPUTS || timed_out >= MAX_TIMED_OUT_RUNS)
      break;
  }
  return out;
}

}  // namespace quorvane::adapters::performance
