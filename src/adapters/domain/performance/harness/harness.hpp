// Harness generation: whether one function of a C++ source can be put under the differential test, and its
// self-contained check, race and bench program when it can.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "adapters/language/cpp/analysis/records.hpp"

namespace quorvane::adapters::performance::harness {

// The name the source is compiled under when the caller gives none.
inline constexpr const char* DEFAULT_SOURCE_NAME = "source.cpp";

// The harness program for `func` of `source` parsed with `flags` (the target's parse flags), or none when it
// cannot be harnessed. The source is compiled under `source_name` (the file's path as its build names it;
// DEFAULT_SOURCE_NAME when empty) from its line 1, so that it reads the compile context of the user's build.
// Identical arguments give identical bytes (the text is a build-cache key). A failed parse throws. `other` is
// the other side of the pair, before or after a rewrite: where either computes with floating values
// (computes_floating), check mode calls the function under the other rounding modes too, so that both
// programs make the same calls.
std::optional<std::string> generate(const std::string& source, const std::string& func,
                                    const cpp::analysis::ParseFlags& flags = {},
                                    const std::string& source_name = {}, std::string_view other = {});

// The same as generate: the entry the oracles call for the source before and after a rewrite.
std::optional<std::string> make_program(const std::string& source, const std::string& func,
                                        const cpp::analysis::ParseFlags& flags = {},
                                        const std::string& source_name = {}, std::string_view other = {});

// The program for `source` with the function read as in `like` (its name, signature and inputs), without
// parsing `source`; none when `like` cannot be harnessed. It is make_program(source, ...) exactly when the
// function reads alike in both: a guess to start builds on, to be compared with that before it is trusted.
std::optional<std::string> make_program_as(const std::string& like, const std::string& source,
                                           const std::string& func,
                                           const cpp::analysis::ParseFlags& flags = {},
                                           const std::string& source_name = {}, std::string_view other = {});

// Whether `source` computes with floating values anywhere: a floating type or literal, or a call of a <cmath>
// function (which converts an integer argument). Comments count too: a guess that only costs time.
bool computes_floating(std::string_view source);

// Whether generate gives a program.
bool supported(const std::string& source, const std::string& func,
               const cpp::analysis::ParseFlags& flags = {});

// None when the function can be harnessed, else a one-line reason; none exactly when generate gives a text.
std::optional<std::string> unsupported_reason(const std::string& source, const std::string& func,
                                              const cpp::analysis::ParseFlags& flags = {});

}  // namespace quorvane::adapters::performance::harness
