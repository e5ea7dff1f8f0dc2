// A static archive of a project's other translation units, so that a harness of one unit links against the rest.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/language/cpp/build/compile.hpp"
#include "adapters/language/cpp/compile_db.hpp"

namespace quorvane::adapters::cpp::build {

// The cached archive of the objects of every unit of `tus` other than `target_file` that compiled; none when
// there is nothing to link or the archiver fails. Throws OSError when a cache folder cannot be made or the
// compiler or archiver cannot be started.
std::optional<std::string> project_archive(const std::vector<compile_db::TU>& tus, const std::string& target_file);

namespace detail {

// A unit's flags, then "-std=c++20" unless a dialect is given, then "-O2".
std::vector<std::string> obj_flags(const std::vector<std::string>& tu_flags);

// The cached object of `source_path` built with `flags`; none when the source cannot be read or does not compile.
// The entry is keyed on the source bytes, the flags and the compiler's identity, and is a miss once a header
// it read has changed.
std::optional<std::string> compile_object(const std::string& source_path, const std::vector<std::string>& flags);

// Renames the finished `tmp` to `final`; `final` once it is there, none (and `tmp` removed) otherwise.
std::optional<std::string> atomic_store(const std::string& tmp, const std::string& final);

}  // namespace detail

}  // namespace quorvane::adapters::cpp::build
