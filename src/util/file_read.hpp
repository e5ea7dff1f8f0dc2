// Reading whole files.
#pragma once

#include <filesystem>
#include <string>

namespace quorvane::util {

// Reads a whole file as bytes; throws OSError when it cannot be opened or read.
std::string read_bytes(const std::filesystem::path& p);

// Reads a whole file strictly as UTF-8 (ValueError otherwise) with universal newlines.
std::string read_text(const std::filesystem::path& p);

}  // namespace quorvane::util
