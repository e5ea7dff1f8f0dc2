// File-system helpers shared by every writer that publishes by write-then-rename.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::util {

// "<path>.<pid>.<tid>.<suffix>": a sibling name unique per process and thread. Creates nothing.
std::string unique_tmp(std::string_view path, std::string_view suffix = "tmp");

// The calling thread's kernel thread id.
long current_tid() noexcept;

}  // namespace quorvane::util
