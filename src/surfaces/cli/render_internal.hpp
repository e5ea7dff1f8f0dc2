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

// A p50 in milliseconds as the human report shows it: shortest round-trip form ("12.0", "5e-05"), "nan" and
// "inf" for the non-finite, "None" when missing.
std::string p50_text(std::optional<double> v);

}  // namespace quorvane::surfaces::cli::detail
