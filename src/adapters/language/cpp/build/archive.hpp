// A static archive of a project's other translation units, so that a harness of one unit links against the
// rest.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/language/cpp/build/compile.hpp"
#include "adapters/language/cpp/compile_db.hpp"

namespace quorvane::adapters::cpp::build {

// The cached archive of the objects of every unit of `tus` other than `target_file` that compiled; none when
// there is nothing to link or the archiver fails. The compiler and archiver run through `runner`. Throws
// OSError when a cache folder cannot be made or the compiler or archiver cannot be started.
std::optional<std::string> project_archive(const runtime::ProcessRunner& runner,
                                           const std::vector<compile_db::TU>& tus,
                                           const std::string& target_file);

// A link input that stands for project_archive(*runner, tus, target_file) and makes it only when a link
// needs it.
std::string deferred_project_archive(std::shared_ptr<const runtime::ProcessRunner> runner,
                                     std::shared_ptr<const std::vector<compile_db::TU>> tus,
                                     std::string target_file);

}  // namespace quorvane::adapters::cpp::build
