// The driver program and its output reader, shared with their tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adapters/language/cpp/micro_profiler.hpp"

namespace quorvane::adapters::cpp::detail {

// The driver program: the two includes, the source, then a main with one timing block per name.
std::string profile_driver(std::string_view source, const std::vector<std::string>& funcs, unsigned long n);

// The "name milliseconds" lines of a driver's output: lines of exactly two words whose second reads as a
// real; a later line for a name replaces the earlier one.
Timings parse_timings(std::string_view out);

}  // namespace quorvane::adapters::cpp::detail
