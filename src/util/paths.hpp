// Lexical path helpers: they look at the text of paths only, never at the file system.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::util {

// Final component's extension with its dot ("a.tar.gz" -> ".gz", ".bashrc" -> "", "a." -> "").
std::string path_suffix(std::string_view path);

// Final component without its suffix ("src/a.cpp" -> "a", ".bashrc" -> ".bashrc").
std::string path_stem(std::string_view path);

// Final component ("src/a.cpp" -> "a.cpp", "src/" -> "src").
std::string path_name(std::string_view path);

// Everything before the final component ("src/a.cpp" -> "src", "a.cpp" -> ".", "/a" -> "/").
std::string path_parent(std::string_view path);

// Repeated separators and "." segments dropped; ".." and links kept as they are; a trailing separator
// dropped;
// "" and "." become ".". Used where "a/./b" and "a//b" must name one key without resolving anything.
std::string normalize_keep_dotdot(std::string_view path);

// Repeated separators and "." segments dropped and ".." folded lexically against the segment before it (none
// above the root; kept at the front of a relative path); a leading "//" kept, as POSIX leaves its meaning
// open.
// "" becomes ".".
std::string normpath(std::string_view path);

// `path` made absolute against `base` (itself absolute) and normalised lexically (see normpath).
std::string absolute_lexical(std::string_view path, std::string_view base);

// `path` relative to `start`, both made absolute against the current directory and normalised;
// ".." segments when `path` lies outside `start`.
std::string relpath(std::string_view path, std::string_view start);

// The process's current directory; throws OSError when it cannot be read.
std::string current_dir();

}  // namespace quorvane::util
