// A membership test `m.count(k)` whose then-branch looks the same key up again with at() or [].
#pragma once

#include <clang-c/Index.h>

#include <optional>
#include <string>
#include <vector>

#include "adapters/language/cpp/sites.hpp"

namespace quorvane::adapters::cpp::analysis::detail {

// The FuseSite of the in-file definition `fn` of the unit that `source` was parsed into.
std::optional<FuseSite> fuse_in_fn(CXCursor fn, const std::string& source);

}  // namespace quorvane::adapters::cpp::analysis::detail
