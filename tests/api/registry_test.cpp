/*
 * Checks how a source path and a Config become a set of adapters. The suffix selects the language,
 * the model selects the proposer and its floor, and other settings control the budget, the
 * metamorphic adapter and the sandbox policy. The tests go through the public resolve as well as
 * the internal wire and runner_for, and also cover the inputs that must be refused.
 */
#include "api/registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "adapters/proposer/frontier.hpp"
#include "adapters/proposer/rules.hpp"
#include "api/registry_internal.hpp"
#include "runtime/sandbox.hpp"
#include "runtime/sandbox_internal.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"

namespace quorvane::api {
namespace {

using namespace quorvane::engine;

// The suffix runs from the last dot of the last path component, and a leading dot starts none:
// ".cc" and "src.cpp/Makefile" both give ''. Known suffixes match in either case, but the error
// repeats the spelling given, as with '.TXT'. A trailing slash is ignored, so "h.h/" counts as a
// header.
TEST(Registry, SuffixTable) {
  struct Case {
    const char* file;
    const char* error;  // null: "cpp"
  };
  const Case cases[] = {
      {"X.CPP", nullptr},
      {"x.Hpp", nullptr},
      {"a.b.cc", nullptr},
      {"dir/u.cxx", nullptr},
      {"h.h/", nullptr},
      {"unit.cpp.bak", "no language adapter registered for '.bak'"},
      {".cc", "no language adapter registered for ''"},
      {"file.", "no language adapter registered for ''"},
      {"src.cpp/Makefile", "no language adapter registered for ''"},
      {"X.C", "no language adapter registered for '.C'"},
      {"x.c++", "no language adapter registered for '.c++'"},
      {"x.cp", "no language adapter registered for '.cp'"},
      {"notes.TXT", "no language adapter registered for '.TXT'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    if (!c.error) {
      EXPECT_EQ(language_of(c.file), "cpp");
      continue;
    }
    try {
      language_of(c.file);
      // Reached only when nothing was thrown; an exception of another type escapes the handler and
      // fails the test too.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// "offline" behaves as "rules": a rule proposer with no floor. The other names, even the unknown
// "anything", give a frontier proposer with the rule proposer as its floor.
TEST(Registry, ProposerFloorAndBudgetPerModel) {
  for (const char* model : {"rules", "offline", "local", "frontier", "anything"}) {
    SCOPED_TRACE(model);
    Config cfg;
    cfg.model = model;
    const bool rules = std::string(model) == "rules" || std::string(model) == "offline";
    AdapterSet a = resolve("u.cpp", cfg);
    // Resolved twice from the same Config so that the pointer comparisons below can show that
    // budget, proposer and gate are not shared between calls.
    AdapterSet b = resolve("u.cpp", cfg);
    ASSERT_TRUE(a.sensor && a.mutator && a.gate && a.inputs && a.budget && a.func_span && a.verbatim_rewrite);
    if (rules) {
      EXPECT_TRUE(std::dynamic_pointer_cast<adapters::proposer::RuleProposer>(a.proposer));
      EXPECT_FALSE(a.floor_proposer);
    } else {
      EXPECT_TRUE(std::dynamic_pointer_cast<adapters::proposer::FrontierProposer>(a.proposer));
      EXPECT_TRUE(std::dynamic_pointer_cast<adapters::proposer::RuleProposer>(a.floor_proposer));
    }
    EXPECT_NE(a.budget, b.budget);
    EXPECT_NE(a.proposer, b.proposer);
    EXPECT_NE(a.gate, b.gate);
  }
}

TEST(Registry, MalformedBudgetPropagates) {
  Config cfg;
  cfg.budget = "not a budget";
  EXPECT_THROW(resolve("u.cpp", cfg), ValueError);
}

TEST(Registry, MetamorphicOnlyWhenAsked) {
  Config cfg;
  cfg.model = "rules";
  EXPECT_FALSE(detail::wire("u.cpp", cfg).metamorphic);
  cfg.metamorphic = true;
  EXPECT_TRUE(detail::wire("u.cpp", cfg).metamorphic);
}

// A source over the bound is refused before it is parsed, in words that name its size and the bound; one at
// the bound, and a path that does not exist (left to whoever reads it), pass.
TEST(Registry, ASourceOverSixteenMebibytesIsRefusedBeforeParsing) {
  testutil::TempDir dir;
  struct Case {
    // Wide enough for the last case: 3ull << 30 is 3221225472, above the signed 32-bit maximum of
    // 2147483647, so a size narrowed to int would turn negative and slip under the bound.
    std::uintmax_t size;
    bool refused;
  } cases[] = {{0, false}, {MAX_SOURCE_BYTES, false}, {MAX_SOURCE_BYTES + 1, true}, {3ull << 30, true}};
  const std::string file = (dir.path() / "big.cpp").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Creates the file on the first pass and empties it on later ones, since resize_file needs an
    // existing file.
    testutil::write_file(file, "");
    std::filesystem::resize_file(file, c.size);  // sparse: nothing is written
    Config cfg;
    cfg.model = "rules";
    if (!c.refused) {
      // Accepted sizes go only through the size check; refused ones go through resolve, which
      // shows that resolve applies the check itself.
      EXPECT_NO_THROW(check_source_size(file));
      continue;
    }
    try {
      resolve(file, cfg);
      ADD_FAILURE() << "not refused";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + file + "' is " + std::to_string(c.size) +
                                           " bytes, more than the 16 MiB a source may have");
    }
  }
  EXPECT_NO_THROW(check_source_size((dir.path() / "missing.cpp").string()));
}

// Each configuration gets a runner of its own policy: two engines in one process (the daemon) share none.
TEST(Registry, EachConfigGetsARunnerOfItsOwnPolicy) {
  Config off;
  off.sandbox = false;
  off.sandbox_mem_mb = 512;
  Config on;
  // Zero does not mean a limit of zero: the policy is expected to carry DEFAULT_MEM_MB. Sandboxing
  // is left at its default, which must be on.
  on.sandbox_mem_mb = 0;
  const auto a = detail::runner_for(off);
  const auto b = detail::runner_for(on);
  // The cast to a reference throws std::bad_cast if the runner is of another type, and the policy
  // is returned as a copy.
  auto policy = [](const auto& r) { return dynamic_cast<const runtime::SandboxRunner&>(*r).policy(); };
  EXPECT_EQ(policy(a).isolation, runtime::IsolationPolicy::disabled);
  EXPECT_EQ(policy(a).mem_mb, 512);
  EXPECT_EQ(policy(b).isolation, runtime::IsolationPolicy::enabled);
  EXPECT_EQ(policy(b).mem_mb, runtime::DEFAULT_MEM_MB);
}

}  // namespace
}  // namespace quorvane::api
