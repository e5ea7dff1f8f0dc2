// Reading whole files.
#pragma once

#include <filesystem>
#include <string>

namespace quorvane::util {

// Reads a whole regular file (or the null device) as bytes; throws OSError when it cannot be opened or read,
// or is something else (a FIFO, another device, a directory), which could block or never end.
std::string read_bytes(const std::filesystem::path& p);

// Reads a whole file strictly as UTF-8 (ValueError otherwise) with universal newlines.
std::string read_text(const std::filesystem::path& p);

}  // namespace quorvane::util
