#include "adapters/language/cpp/build/toolchain.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "adapters/language/cpp/build/compile.hpp"
#include "adapters/language/cpp/build/probe_store.hpp"
#include "adapters/language/cpp/build/run_options.hpp"
#include "adapters/language/cpp/build/toolchain_testing.hpp"
#include "runtime/sandbox.hpp"
#include "util/errors.hpp"
#include "util/fs.hpp"
#include "util/temp_dir.hpp"

namespace quorvane::adapters::cpp::build {

namespace {

constexpr int PROBE_TIMEOUT_SEC = 60;

constexpr const char* PROBE_PROGRAM =
    "#include <thread>\nint main(){ std::thread t([]{}); t.join(); return 0; }";

// One probe's answer; absent until a probe has returned.
struct Memo {
  std::mutex mu;
  std::optional<std::optional<Toolchain>> value;
};

Memo g_asan, g_tsan, g_msan;

const std::vector<std::string> ASAN_FLAGS = {"-fsanitize=address,undefined"};
const std::vector<std::string> TSAN_FLAGS = {"-fsanitize=thread", "-pthread"};
const std::vector<std::string> MSAN_FLAGS = {"-fsanitize=memory"};

// In the order they are tried.
std::vector<Toolchain> candidates() {
  return {{default_cxx(), "-std=c++20"}, {"g++", "-std=c++2a"}, {"g++", "-std=c++17"}};
}

// What a probe found: the first candidate that compiles and links the probe program (none when none does),
// and whether a candidate before it ran out of time, which makes the answer unknown: that candidate may well
// work on a machine less busy.
struct Probed {
  std::optional<Toolchain> found;
  bool unknown = false;
};

// Throws OSError when a compiler cannot be started.
Probed probe_sanitizer(const runtime::ProcessRunner& runner, const std::vector<std::string>& san_flags) {
  Probed out;
  for (const auto& tc : candidates()) {
    util::ScopedTempDir dir("quorvane-san-probe-");
    std::string src = dir.path() + "/p.cpp";
    util::overwrite_file(src, PROBE_PROGRAM);
    std::vector<std::string> cmd = {tc.cxx, tc.std_flag};
    cmd.insert(cmd.end(), san_flags.begin(), san_flags.end());
    cmd.insert(cmd.end(), {"-pthread", src, "-o", dir.path() + "/p"});
    runtime::RunOptions opts = timed(PROBE_TIMEOUT_SEC);
    opts.env_overrides = {"TMPDIR=" + dir.path()};  // what a killed compiler leaves goes with the directory
    auto r = run_probe(runner, cmd, opts);
    if (r.ok()) {
      out.found = tc;
      return out;
    }
    out.unknown = out.unknown || r.timed_out;
  }
  return out;
}

// The key of a kept answer: the sanitizer flags and what identifies every candidate compiler.
// None when a compiler's identity is unknown (its "--version" ran out of time).
std::optional<std::string> kept_key(const runtime::ProcessRunner& runner,
                                    const std::vector<std::string>& san_flags) {
  std::string key = "sanitizer-toolchain";
  for (const auto& f : san_flags) key += '\0' + f;
  for (const std::string& cxx : {default_cxx(), std::string("g++")})
    key += std::string("\0", 1) + cxx + '\0' + program_stamp(runner, cxx, Version::read);
  if (key.find(UNKNOWN_STAMP) != std::string::npos) return std::nullopt;
  return key;
}

std::optional<std::optional<Toolchain>> remembered(Memo& memo) {
  std::lock_guard lock(memo.mu);
  return memo.value;
}

// The toolchain kept on disk for `key`; none when none is.
std::optional<Toolchain> kept_toolchain(const std::optional<std::string>& key) {
  auto kept = key ? kept_probe(*key) : std::nullopt;
  if (!kept || kept->find('\n') == std::string::npos) return std::nullopt;
  return Toolchain{kept->substr(0, kept->find('\n')), kept->substr(kept->find('\n') + 1)};
}

std::optional<Toolchain> memoized(const runtime::ProcessRunner& runner, Memo& memo,
                                  const std::vector<std::string>& san_flags) {
  if (auto known = remembered(memo)) return *known;
  // Only a toolchain found is kept on disk: a sanitizer runtime installed later must still be found.
  const auto key = kept_key(runner, san_flags);
  if (auto kept = kept_toolchain(key)) {
    std::lock_guard lock(memo.mu);
    if (!memo.value) memo.value = kept;
    return *memo.value;
  }
  // Not serialised: overlapping first calls may both probe; the first answer stored is the one kept.
  Probed probed = probe_sanitizer(runner, san_flags);
  // After a candidate that ran out of time, what came later is this call's answer only: neither kept nor
  // remembered, so the next call probes again.
  if (probed.unknown) return probed.found;
  if (probed.found && key)
    keep_probe(*key, probed.found->cxx + "\n" + probed.found->std_flag, limits_met(timed(PROBE_TIMEOUT_SEC)));
  std::lock_guard lock(memo.mu);
  if (!memo.value) memo.value = probed.found;
  return *memo.value;
}

std::optional<Toolchain> predicted(const runtime::ProcessRunner& runner, Memo& memo,
                                   const std::vector<std::string>& san_flags) {
  if (auto known = remembered(memo)) return *known;
  if (auto kept = kept_toolchain(kept_key(runner, san_flags))) return kept;
  return candidates().front();
}

}  // namespace

namespace testing {

void reset_toolchains() {
  for (Memo* m : {&g_asan, &g_tsan, &g_msan}) {
    std::lock_guard lock(m->mu);
    m->value.reset();
  }
}

}  // namespace testing

std::optional<Toolchain> sanitizer_toolchain(const runtime::ProcessRunner& runner) {
  return memoized(runner, g_asan, ASAN_FLAGS);
}
std::optional<Toolchain> tsan_toolchain(const runtime::ProcessRunner& runner) {
  return memoized(runner, g_tsan, TSAN_FLAGS);
}
std::optional<Toolchain> msan_toolchain(const runtime::ProcessRunner& runner) {
  return memoized(runner, g_msan, MSAN_FLAGS);
}

std::optional<Toolchain> predicted_sanitizer_toolchain(const runtime::ProcessRunner& runner) {
  return predicted(runner, g_asan, ASAN_FLAGS);
}
std::optional<Toolchain> predicted_tsan_toolchain(const runtime::ProcessRunner& runner) {
  return predicted(runner, g_tsan, TSAN_FLAGS);
}

}  // namespace quorvane::adapters::cpp::build
