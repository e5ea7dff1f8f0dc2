// The table runner of the reply-admission tests: each model reply, the function it rewrites, and the refusal
// it gets in a given source (empty: admitted).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "adapters/language/cpp/transforms/verbatim.hpp"

namespace quorvane::testutil {

struct Reply {
  const char* what;
  const char* func;
  std::string code;
  std::string refusal;  // empty: accepted
};

inline void run_replies(const std::string& source, const Reply* begin, const Reply* end) {
  for (const Reply* r = begin; r != end; ++r) {
    SCOPED_TRACE(r->what);
    adapters::cpp::transforms::VerbatimRewrite vr(r->func, r->code);
    EXPECT_EQ(vr.refusal(source).value_or(""), r->refusal);
    EXPECT_EQ(vr.rewrite(source).has_value(), r->refusal.empty());
  }
}

}  // namespace quorvane::testutil
