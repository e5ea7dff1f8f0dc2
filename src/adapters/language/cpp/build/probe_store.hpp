// Answers of toolchain probes kept under the cache root, so that a later process reads them instead of
// compiling and linking its probe programs again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/sandbox.hpp"

namespace quorvane::adapters::cpp::build {

// What identifies the program `name` (looked up on the PATH) in a kept answer's key: its resolved path,
// size and modification time, and with `Version::read` its "--version" text too; "absent" when it is not
// found or cannot be started. The version is asked through `runner`.
enum class Version { read, skip };
std::string program_stamp(const runtime::ProcessRunner& runner, const std::string& name, Version version);

// The answer kept for `key` (the probe's name and the stamps of what it runs); none when there is none or
// the cache root is unusable.
std::optional<std::string> kept_probe(const std::string& key);

// What a program's stamp holds in place of its "--version" text when that ran out of time: nothing is kept
// or read under a key that holds it.
inline constexpr std::string_view UNKNOWN_STAMP = "unknown: --version ran out of time";

// Keeps `answer` for `key`, and `met` (the limits its probe finished within), when given, in a file of its
// own beside it, so that the answer's file keeps the form older readers know. A failed write only leaves the
// next process to probe again.
void keep_probe(const std::string& key, const std::string& answer, const std::string& met = {});

// The limits recorded with the answer kept for `key`; none when none were.
std::optional<std::string> kept_probe_limits(const std::string& key);

// The "--version" text of the program at `resolved` (its canonical path) kept by an earlier process while
// the file is the same one (size, modification and change times, inode); none when none is kept, or the
// entry is not whole or not written for this file.
std::optional<std::string> kept_version(const std::string& resolved);
// Keeps `text` as that answer, written whole or not at all.
void keep_version(const std::string& resolved, const std::string& text);

// Runs the probe `cmd` under `opts` through `runner`, unless its program ran out of time lately in this
// process: then it gives the time-out result at once. A program that runs out of time is unknown, not failed,
// and is asked again, but not by every caller: it rests for as long as that ask waited, twice as long after
// each further time-out (up to eight times the last wait), and any answer ends the rest. A wait under a
// second rests nothing. So a compiler that hangs costs a process a bounded share of its time instead of a
// wait at every build and parse.
runtime::RunResult run_probe(const runtime::ProcessRunner& runner, const std::vector<std::string>& cmd,
                             const runtime::RunOptions& opts);

}  // namespace quorvane::adapters::cpp::build
