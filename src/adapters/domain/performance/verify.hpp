// The pair build both harness-path oracles share: the programs before and after a rewrite, built once per
// decision and remembered in the decision's VerifyCtx.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "adapters/language/cpp/build/compile.hpp"
#include "engine/records.hpp"

namespace quorvane::adapters::performance {

// What the checks of one oracle run with: every build, probe and program goes through `runner`, each compile
// and link step within `build_timeout_sec` of CPU.
struct RunSetup {
  std::shared_ptr<const runtime::ProcessRunner> runner;
  int build_timeout_sec = cpp::build::DEFAULT_BUILD_TIMEOUT_SEC;
};

// The base flags of every pair build, in order, after the dialect; the context's compile flags and then its
// opt flags follow. No target or floating-point option: the user's build has only those it names, so a
// proof holds for the compiler's default target unless the unit chose another.
inline constexpr std::array<std::string_view, 2> OPT = {"-O2", "-pthread"};

// The compiler driver every plain build of a check for `ctx` uses: the context's (the unit's own), else the
// build subsystem's default.
std::string check_cxx(const engine::VerifyCtx* ctx);

// The dialect flag every build and parse of a check for `ctx` uses: the last "-std=" of its compile flags
// (the unit's own), else the raised default GNU dialect of its check_cxx (probed through `runner`).
std::string check_dialect(const runtime::ProcessRunner& runner, const engine::VerifyCtx* ctx);

// The target flags every build of a check for `ctx` uses, plain and sanitized alike: the unit's own target
// and floating-point options (the "-m" words of its opt flags, its "-ffast-math", "-ffp-contract=" and the
// like), none for a single file.
std::vector<std::string> target_flags(const engine::VerifyCtx* ctx);

// The artifacts of `prog_a` and `prog_b`, in that order, built into `wd`/`name_a` and `wd`/`name_b`. With a
// context, a program text already in its cache is not built again, and both results (failed builds too) are
// stored there, except a build that ran out of time, which says nothing of the program and is made again
// when asked again; without one nothing is remembered. Errors of the build itself propagate, storing
// nothing. The builds follow `setup`.
std::pair<cpp::build::Artifact, cpp::build::Artifact> get_or_build_pair(
    const RunSetup& setup, engine::VerifyCtx* ctx, const std::string& wd, const std::string& prog_a,
    const std::string& name_a, const std::string& prog_b, const std::string& name_b);

// The flags of a pair build for `ctx`: the dialect, OPT, then the context's flags (nullptr: none).
std::vector<std::string> pair_flags(const runtime::ProcessRunner& runner, const engine::VerifyCtx* ctx);

// What a build that ran out of time met, naming the build: "the " + `what` + " used its 120 s of compiler
// CPU", where `what` is "build of the rewrite", "ASan/UBSan build of the original" and the like.
std::string timed_out_words(const cpp::build::Artifact& a, std::string_view what);

}  // namespace quorvane::adapters::performance
