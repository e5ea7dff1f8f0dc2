// A decision checked in one build, as a codebase unit that names its compiler and dialect is checked. For the
// table tests whose rows are about what the check catches, not about the builds it makes: those have tests of
// their own, and three builds a row would take the suite past its time on two cores.
#pragma once

#include <string>
#include <utility>

#include "engine/records.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::testutil {

// One decision's context and the working folder it names; one per decision.
struct OneBuild {
  explicit OneBuild(std::string cxx = "clang++", std::string dialect = "-std=gnu++17")
      : ctx{.workdir = dir.str(), .extra_cflags = {std::move(dialect)}, .cxx = std::move(cxx)} {}

  TempDir dir;
  engine::VerifyCtx ctx;
};

}  // namespace quorvane::testutil
