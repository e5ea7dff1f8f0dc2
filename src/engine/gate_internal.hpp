// Helpers of the gate that its tests reach; not part of the interface.
#pragma once

#include <string>

namespace quorvane::engine::detail {

// The whole file at `path` as UTF-8 text, or the empty text when it cannot be opened, read or decoded.
std::string read_or_empty(const std::string& path);

}  // namespace quorvane::engine::detail
