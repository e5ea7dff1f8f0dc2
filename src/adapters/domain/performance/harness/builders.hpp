// The C++ statements a harness program is made of for one function: input builders that fill each argument
// from the size N, printers of the result r for check mode, and the consumer that folds r into a sink.
#pragma once

#include <cstddef>
#include <string>

#include "adapters/domain/performance/harness/types.hpp"

namespace quorvane::adapters::performance::harness {

// Above this many values a floating result prints sums of consecutive blocks instead of every value, so that
// a check at the benchmark size stays far below the sandbox's output cap.
inline constexpr std::size_t FLOAT_PRINT_LIMIT = 65536;

// Declares and fills the argument `name` for a spec of category int, float, string, vector, vector2d or
// aggregate.
std::string builder(const TypeSpec& spec, const std::string& name);

// Declares and fills `name`_buf, a buffer of `elem` holding as many elements as `length_name` says.
std::string ptr_builder(const std::string& elem, const std::string& name, const std::string& length_name);

// The value of aggregate member `idx` of category `cat` and type `sub`.
std::string agg_field_expr(const std::string& cat, const std::string& sub, int idx);

// Statements printing r in check mode: exact, round-trip text for floating values, checksums for integer
// data.
std::string serialize(const TypeSpec& spec);

// An integer expression of r for the sinks of race and bench mode; never converts a floating value to an
// integer.
std::string consume(const TypeSpec& spec);

}  // namespace quorvane::adapters::performance::harness
