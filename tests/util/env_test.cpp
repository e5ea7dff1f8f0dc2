/*
 * Checks what env_get and child_environment answer while a ScopedEnvironment is alive and after it
 * ends. The scope takes a list of covered names and the pairs sent to it. Guards first give three
 * variables known values, so an answer from the process can be told from a sent one.
 */
#include "util/env.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/temp_dir.hpp"

namespace quorvane::util {
namespace {

using testutil::EnvGuard;

bool has(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

// The "=" in the prefix keeps a longer name that merely starts with this one from matching.
bool names(const std::vector<std::string>& env, const std::string& name) {
  return std::any_of(env.begin(), env.end(),
                     [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
}

TEST(Env, AScopeAnswersForWhatItCoversAndHidesTheRest) {
  EnvGuard key("QV_TEST_KEY", "own-key");
  EnvGuard dir("QV_TEST_DIR", "/own");
  EnvGuard other("QV_TEST_OTHER", "kept");
  EXPECT_EQ(env_get("QV_TEST_KEY"), "own-key");
  EXPECT_EQ(env_get("QV_TEST_UNSET"), std::nullopt);
  {
    // QV_TEST_OTHER is sent but not covered, so its sent value must show up nowhere below.
    ScopedEnvironment scope({"QV_TEST_KEY", "QV_TEST_DIR"}, {{"QV_TEST_DIR", ""}, {"QV_TEST_OTHER", "sent"}});
    EXPECT_TRUE(env_scoped());
    EXPECT_EQ(env_get("QV_TEST_KEY"), std::nullopt);  // covered, not sent: unset, never the process's own
    EXPECT_EQ(env_get("QV_TEST_DIR"), "");
    EXPECT_EQ(env_get("QV_TEST_OTHER"), std::nullopt);  // not covered: not read at all
    auto child = child_environment();
    EXPECT_FALSE(names(child, "QV_TEST_KEY"));
    EXPECT_TRUE(has(child, "QV_TEST_DIR="));
    EXPECT_TRUE(has(child, "QV_TEST_OTHER=kept"));  // what the program does not read, a child inherits as is
    EXPECT_FALSE(has(child, "QV_TEST_OTHER=sent"));
  }
  EXPECT_FALSE(env_scoped());
  EXPECT_EQ(env_get("QV_TEST_KEY"), "own-key");
  EXPECT_TRUE(has(child_environment(), "QV_TEST_KEY=own-key"));
}

}  // namespace
}  // namespace quorvane::util
