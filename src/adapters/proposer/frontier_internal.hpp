// The reply scanner of the model-backed proposer, shared with its tests and benchmark.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::adapters::proposer::detail {

// The code of a model reply: the content of the leftmost fenced block (three backticks, an optional cpp, c++,
// cxx or c label in any case, white space ending in a line feed, then everything up to the next three
// backticks), else the whole reply; white space at both ends removed. None when that leaves nothing.
std::optional<std::string> extract_code(std::string_view reply);

}  // namespace quorvane::adapters::proposer::detail
