// Helpers of the renderers that the tests reach directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::surfaces::cli::detail {

// The lines of `text` split at every line break (LF, CR, CR LF, VT, FF, U+001C..U+001E, U+0085, U+2028,
// U+2029), the breaks dropped; a final break opens no empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// A unit's failure text as the terminal shows it: without the leading kind word ("OSError: ") that the JSON
// and the ledger keep.
std::string without_kind(std::string_view error);

// A time given in milliseconds as people write it: three significant digits in the unit that fits (ns, µs,
// ms, s), never an exponent ("6.37 ms", "90.0 ns", "1.20 s"); "nan" and "inf" for the non-finite.
std::string duration_text(double ms);

// A percentage with one decimal, or with as many more (up to six) as keep a change short of 100 % from
// reading 100 % ("99.998").
std::string pct_text(double pct);

}  // namespace quorvane::surfaces::cli::detail
