// The correctness oracle's fixture: a file holding the original sum, the oracle's directories under a private
// TMPDIR, and the scripted builds and runs its tests share.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adapters/domain/performance/check_run.hpp"
#include "adapters/domain/performance/correctness_internal.hpp"
#include "adapters/domain/performance/harness/harness.hpp"
#include "adapters/domain/performance/inputs.hpp"
#include "adapters/domain/performance/verify_internal.hpp"
#include "adapters/language/cpp/build/compile.hpp"
#include "engine/config.hpp"
#include "engine/records.hpp"
#include "oracle_sources.hpp"
#include "runtime/sandbox.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::testutil::corr {

inline const char* const ORIG = ORACLE_ORIG;
inline const char* const VAR = ORACLE_VAR;

class CorrOracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.path() / "f.cpp";
    write_file(file_, ORIG);
    orig_.file = file_.string();
    orig_.symbol = "sum";
    cfg_.fuzz_inputs = 3;
    // The generator asks the compiler for its include directories once per process: ask the real one first,
    // so that a fake runner never answers that probe.
    ASSERT_TRUE(adapters::performance::harness::make_program(ORIG, "sum"));
    // So do the dialect probes of the single-file checks, one per compiler.
    adapters::cpp::build::single_file_builds(runtime::sandbox_runner());
  }
  engine::Variant variant(const std::string& src) { return engine::Variant{.source_after = src}; }

  TempDir dir_;
  // The oracle's own directories go here, apart from those of parallel tests.
  EnvGuard tmpdir_{"TMPDIR", dir_.str().c_str()};
  std::filesystem::path file_;
  engine::Target orig_;
  engine::Config cfg_;
};

// A scripted check run as the harness gives it: a passing result is printed for every input, then the line
// between its passes and the one that says they agree, and the marker line; a failed one stops before the
// first marker.
inline runtime::RunResult per_input(const runtime::RunResult& r, const runtime::RunOptions& o) {
  if (!r.ok() || r.stdout.empty()) return r;
  std::string out;
  for (std::size_t i = 0; i < adapters::performance::input_lines(o.input_text.value_or("")).size(); ++i)
    out += r.stdout + "#again\n#same\n#end\n";
  return {out, r.stderr, 0, false};
}

// Every build made and counted in `builds`; no sanitizer toolchain.
inline adapters::performance::detail::Builders counted_builds(int& builds) {
  return {
      .compile =
          [&builds](const adapters::cpp::build::BuildRequest& q) {
            ++builds;
            return adapters::cpp::build::Artifact{q.out_path, true, ""};
          },
      .sanitizer_toolchain = [] { return std::optional<adapters::cpp::build::Toolchain>(); },
      .tsan_toolchain = [] { return std::optional<adapters::cpp::build::Toolchain>(); },
  };
}

// Every build made, with a sanitizer toolchain and no race toolchain.
inline adapters::performance::detail::Builders sanitizing_builds() {
  return {
      .compile =
          [](const adapters::cpp::build::BuildRequest& q) {
            return adapters::cpp::build::Artifact{q.out_path, true, ""};
          },
      .sanitizer_toolchain =
          [] {
            return std::optional(adapters::cpp::build::Toolchain{"clang++", "-std=c++20"});
          },
      .tsan_toolchain = [] { return std::optional<adapters::cpp::build::Toolchain>(); },
  };
}

// Every program prints 7 on every input.
inline runtime::RunResult prints_seven(const std::vector<std::string>&, const runtime::RunOptions& o) {
  return per_input({"7\n", "", 0, false}, o);
}

// What the note of a single file's verdict says of the builds it was checked with.
inline std::string checked_in_both() {
  std::vector<std::string> names;
  for (const auto& b : adapters::cpp::build::single_file_builds(runtime::sandbox_runner()))
    names.push_back(b.name());
  std::string note = "checked with " + adapters::performance::detail::listed(names);
  const auto compilers = adapters::cpp::build::single_file_compilers();
  if (compilers.size() == 1) note += " (" + compilers.front() + " is the only C++ compiler found)";
  return note;
}

}  // namespace quorvane::testutil::corr
