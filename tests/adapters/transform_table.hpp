// The table runner of the transform tests: each case's source, and the rewritten text or no match.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "adapters/language/cpp/transforms/base.hpp"

namespace quorvane::testutil {

struct TransformCase {
  const char* what;
  std::string source;
  std::optional<std::string> expected;  // none: no match
};

// `detected`: the detector reports a site, so a refusal is the transform's own guard.
template <class Detected>
void run_transform_table(const adapters::cpp::transforms::Transform& tr, const TransformCase* begin,
                         const TransformCase* end, Detected detected) {
  for (const TransformCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->what);
    EXPECT_TRUE(detected(c->source));
    auto r = tr.rewrite(c->source);
    EXPECT_EQ(tr.matches(c->source), c->expected.has_value());
    ASSERT_EQ(r.has_value(), c->expected.has_value());
    if (r) {
      EXPECT_EQ(r->first, *c->expected);
    }
  }
}

}  // namespace quorvane::testutil
