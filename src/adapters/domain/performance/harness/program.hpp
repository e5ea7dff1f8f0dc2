// The frame of every harness program: the prelude, the template with its placeholders, the renaming of the
// source's own main and the one-pass fill.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quorvane::adapters::performance::harness {

// The code every harness program starts with: the text of prelude.hpp beside this file, embedded at build
// time.
extern const std::string_view PRELUDE;
// The program text with the placeholders <<PRELUDE>>, <<SOURCE_NAME>>, <<SOURCE>>, <<RESUME_LINE>>,
// <<BUILD>>, <<CALL>>, <<SERIALIZE>>, <<OBSERVE>> and <<CONSUME>>.
extern const std::string_view TEMPLATE;

// Whether the sanitizer builds may optimise around `program`'s source: it has the frame of TEMPLATE, whose
// region from the source to the end is compiled without optimisation under QUORVANE_SOURCE_AS_WRITTEN, and
// its source names nothing that would end the region early (an optimize pragma, a clang attribute pragma).
// Case is ignored; comments count.
bool keeps_source_as_written(std::string_view program);

// `source` with every "int main(" (any white space between the words) renamed, so that the harness's own
// main is the program's only one.
std::string neutralize_main(std::string_view source);

// TEMPLATE with every placeholder replaced by its text from `values` (keyed by the name between the angle
// brackets). One pass: inserted text is never scanned again, so a source that holds a placeholder keeps it.
std::string fill_template(const std::map<std::string, std::string, std::less<>>& values);

// The line number that the line after <<RESUME_LINE>>'s has in the program filled from `values` (which need
// not hold RESUME_LINE): the harness's code after the source takes back its own lines from there.
int resume_line(const std::map<std::string, std::string, std::less<>>& values);

// `text` as the inside of a C string literal: backslash, double quote and question mark escaped, control
// bytes as three octal digits; every other byte (UTF-8 included) as it is.
std::string c_string_body(std::string_view text);

}  // namespace quorvane::adapters::performance::harness
