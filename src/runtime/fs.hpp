// Temporary names for write-then-rename, as the runtime layer's callers reach them.
#pragma once

#include "util/fs.hpp"

namespace quorvane::runtime {

using util::unique_tmp;

}  // namespace quorvane::runtime
