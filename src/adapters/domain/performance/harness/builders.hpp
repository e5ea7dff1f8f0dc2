// The C++ statements a harness program is made of for one function: input builders that fill each argument
// from the size N, printers of the result r for check mode, and the consumer that folds r into a sink.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "adapters/domain/performance/harness/types.hpp"

namespace quorvane::adapters::performance::harness {

// Above this many values a container result prints figures of consecutive blocks (a floating block's sum, an
// integer block's digest) instead of every value, so that a check at the benchmark size stays far below the
// sandbox's output cap.
inline constexpr std::size_t FLOAT_PRINT_LIMIT = 65536;
// The same for a container of integers.
inline constexpr std::size_t INT_PRINT_LIMIT = 4096;

// The name of the held-out family seed that the first building statement decodes from N (0 for a plain size).
inline constexpr const char* HELD_SEED = "quorvane_v";

// Where an integer or floating scalar stands among the parameters: alone, beside a container (so its family
// values lie around the container's size), or the length of a pointer buffer (always the size, so that it
// matches its buffer).
enum class ScalarRole { alone, beside_container, length };

// What a builder needs to give one argument its own held-out family values.
struct HeldArg {
  int index = 0;
  ScalarRole role = ScalarRole::alone;
  // For a string or container: its place among the function's string and container parameters, and their
  // count; a family input may leave one of them empty while the others are not.
  int container = 0;
  int containers = 1;
  // For an aggregate: how many parameters before it have its type, and how many have it; the first two of a
  // type touch on the protocol's touching inputs.
  int same_type_before = 0;
  int same_type = 1;
};

// The statement that splits N into the size and the held-out family seed; first in every building text.
std::string held_decode();

// Declares and fills the argument `name` for a spec of category int, float, string, vector, vector2d or
// aggregate: from N alone for a plain size, from the family seed for a held-out family input.
std::string builder(const TypeSpec& spec, const std::string& name, const HeldArg& held = {});

// Declares and fills `name`_buf, a buffer of `elem` holding as many elements as `length_name` says; `index`
// seeds its family values.
std::string ptr_builder(const std::string& elem, const std::string& name, const std::string& length_name,
                        int index = 0);

// Check mode's other representations of one argument (after its building statements): a string or container
// regrown or given spare capacity, and the object copied to the heap, as `name`_ref; a pointer buffer moved
// one element past an aligned start, as `name`_at.
std::string shape_object(const TypeSpec& spec, const std::string& name);
std::string shape_buffer(const std::string& elem, const std::string& name);
// Whether check mode calls the function on the other representations of its arguments too: on the sizes up
// to the harness protocol's SHAPES_MAX_SIZE.
std::string shaped_condition();

// Whether check mode calls the function under the other rounding modes too: never unless `floating` (either
// side of the pair computes with floating values), else on the sizes up to ROUNDING_MAX_SIZE.
std::string rounded_condition(bool floating);

// The value of aggregate member `idx` of category `cat` and type `sub`.
std::string agg_field_expr(const std::string& cat, const std::string& sub, int idx);

// Statements printing r in check mode: exact, round-trip text for floating values, containers whole,
// checksums for strings and integer maps; nothing for "void" (a function that returns nothing).
std::string serialize(const TypeSpec& spec);

// One argument whose state after the call check mode prints: its name in the call's arguments and its
// classification.
struct Observed {
  std::string name;
  TypeSpec spec;
  int position = -1;  // its place among the parameters
};

// The statement printing, after the call, one checksum per argument in `args` (one per member of an
// aggregate) on one line; empty when there is none.
std::string observe(const std::vector<Observed>& args);

// The statements printing, after the call, each parameter in `args` that the call wrote as a result is
// printed: a line with the protocol's PARAMETER_PREFIX and its position, then its value.
std::string print_written(const std::vector<Observed>& args);

// Whether what serialize prints of `spec` holds floating values.
bool prints_floating(const TypeSpec& spec);

// Bench mode's statements after its first call: the result and the `written` arguments summed as check mode
// prints them, then the protocol's RESULT_PREFIX line with the sum and the heap counts.
std::string bench_digest(const TypeSpec& ret, const std::vector<Observed>& written);

// The program's own global operator new and delete, which count the heap of bench mode's first call; none in
// a sanitizer's build.
std::string allocation_counter();

// The statement that decides, in check mode, whether the parameters that may name one object are given one:
// on some family inputs.
std::string alias_decision();

// An unsigned integer expression of r for the sinks of race and bench mode, whose sums wrap instead of
// overflowing; never converts a floating value to an integer.
std::string consume(const TypeSpec& spec);

}  // namespace quorvane::adapters::performance::harness
