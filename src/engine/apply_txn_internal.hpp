// What the apply transaction's source and its tests share: the line-break helpers.
#pragma once

#include <string>

#include "engine/apply_txn.hpp"

namespace quorvane::engine {

namespace detail {
// The line break a file's bytes mostly use: "\r\n", "\r" or "\n" (also for a file without any).
std::string newline_style(const std::string& bytes);
// `text` with every line break (LF, CR LF, CR) written as `style`; unchanged when `style` is "\n".
std::string with_newlines(const std::string& text, const std::string& style);
// The bytes to write for `new_text` over a file holding `cur`: a line equal to one the line diff keeps from
// `cur` keeps that line's own break; any other line break becomes the dominant style of `cur` (on an LF file,
// the break as `new_text` has it).
std::string keep_line_breaks(const std::string& cur, const std::string& new_text);
}  // namespace detail

}  // namespace quorvane::engine
