// What the sanitizer rung's tests share: the scripted toolchains and runs, and the probes to make first.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/domain/performance/check_run.hpp"
#include "adapters/domain/performance/verify.hpp"
#include "adapters/domain/performance/verify_internal.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/build/compile.hpp"
#include "runtime/sandbox.hpp"

namespace quorvane::testutil::san {

inline bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

inline const adapters::cpp::build::Toolchain CLANG{"clang++", "-std=c++20"};

// A check's runs through `runner`, its builds under the default bound.
inline adapters::performance::RunSetup runs_through(std::shared_ptr<const runtime::ProcessRunner> runner) {
  return {std::move(runner), adapters::cpp::build::DEFAULT_BUILD_TIMEOUT_SEC};
}

// A check run that passes every input it is given: per input one result line, the line between the passes,
// the line that says they agree and the end marker.
inline runtime::RunResult passes_all(const runtime::RunOptions& o) {
  std::string out;
  for (const auto& line : adapters::performance::input_lines(o.input_text.value_or("")))
    out += line + "\n#again\n#same\n#end\n";
  return {out, "", 0, false};
}

// Both toolchains found, and every build made.
inline adapters::performance::detail::Builders every_build_passes() {
  return {
      .compile =
          [](const adapters::cpp::build::BuildRequest& q) {
            return adapters::cpp::build::Artifact{q.out_path, true, ""};
          },
      .sanitizer_toolchain = [] { return std::optional(CLANG); },
      .tsan_toolchain = [] { return std::optional(CLANG); },
  };
}

// A rewrite whose concurrent calls share a counter.
inline const std::string SHARED = "static int n;\nint f() { return ++n; }\n";

// The include directories and the default dialect are asked of the compiler once per process: of the real one
// first, so that a fake runner never answers those probes.
inline void read_includes_first() {
  adapters::cpp::analysis::parse_args();
  adapters::cpp::build::single_file_dialects(runtime::sandbox_runner());
}

}  // namespace quorvane::testutil::san
