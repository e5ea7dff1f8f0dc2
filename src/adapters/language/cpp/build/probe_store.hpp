// Answers of toolchain probes kept under the cache root, so that a later process reads them instead of
// compiling and linking its probe programs again.
#pragma once

#include <optional>
#include <string>

namespace quorvane::adapters::cpp::build {

// What identifies the program `name` (looked up on the PATH) in a kept answer's key: its resolved path,
// size and modification time, and with `Version::read` its "--version" text too; "absent" when it is not
// found or cannot be started.
enum class Version { read, skip };
std::string program_stamp(const std::string& name, Version version);

// The answer kept for `key` (the probe's name and the stamps of what it runs); none when there is none or
// the cache root is unusable.
std::optional<std::string> kept_probe(const std::string& key);

// Keeps `answer` for `key`. A failed write only leaves the next process to probe again.
void keep_probe(const std::string& key, const std::string& answer);

}  // namespace quorvane::adapters::cpp::build
