#include "adapters/language/cpp/build/head_pch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "adapters/language/cpp/build/cache_dirs.hpp"
#include "adapters/language/cpp/build/compile.hpp"
#include "adapters/language/cpp/build/compile_internal.hpp"
#include "adapters/language/cpp/build/probe_store.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"

namespace quorvane::adapters::cpp::build {

namespace {

// The modification times of the compiler's own include directories: a library upgrade that replaces their
// headers changes them, and so the header's key.
std::string dirs_stamp(const runtime::ProcessRunner& runner, const std::string& cxx) {
  std::string stamp;
  for (const std::string& d : builtin_include_dirs(runner, cxx)) {
    struct stat st {};
    stamp += d + '\0';
    if (::stat(d.c_str(), &st) == 0)
      stamp += std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec);
    stamp += '\0';
  }
  return stamp;
}

// Precompiled headers kept in the cache folder, about ten megabytes each; the least recently made go first.
constexpr std::size_t HEADS_KEPT = 16;

// Removes the oldest headers beyond HEADS_KEPT. A build that loads one of them meanwhile fails and is done
// again without it.
void trim_heads(const std::string& dir) {
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> made;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".hpp.pch") && !name.ends_with(".hpp.gch")) continue;
    std::error_code tec;
    const auto t = e.last_write_time(tec);
    if (!tec) made.emplace_back(t, e.path());
  }
  if (made.size() <= HEADS_KEPT) return;
  std::sort(made.begin(), made.end());
  for (std::size_t i = 0; i + HEADS_KEPT < made.size(); ++i) {
    std::filesystem::remove(made[i].second, ec);
    std::filesystem::path header = made[i].second;
    header.replace_extension();  // "<key>.hpp"
    std::filesystem::remove(header, ec);
  }
}

std::mutex g_heads_mu;
// The headers made or being made by this process: whether each could be made.
std::map<std::string, std::shared_future<bool>> g_heads;

bool make_header(const runtime::ProcessRunner& runner, const std::string& cxx,
                 const std::vector<std::string>& pflags, const std::string& header, const std::string& pch,
                 std::string_view head, const runtime::RunOptions& opts) {
  if (util::exists(pch)) return true;  // made by an earlier process
  detail::write_once(header, head);
  const std::string part = util::unique_tmp(pch);
  std::vector<std::string> cmd = {cxx};
  cmd.insert(cmd.end(), pflags.begin(), pflags.end());
  for (const char* a : {"-x", "c++-header"}) cmd.emplace_back(a);
  cmd.insert(cmd.end(), {header, "-o", part});
  const runtime::RunResult r = runner.run(cmd, opts);
  // A header that warns is not kept: its warnings would not show again in the builds that load it.
  const bool ok =
      r.ok() && r.stderr.empty() && util::exists(part) && std::rename(part.c_str(), pch.c_str()) == 0;
  if (!ok) {
    std::remove(part.c_str());
    return false;
  }
  trim_heads(std::filesystem::path(pch).parent_path().string());
  return true;
}

}  // namespace

bool head_flag_kind(std::string_view a) {
  for (std::string_view p : {"-std=", "-O", "-m", "-D", "-U", "-W", "-g"})
    if (a.starts_with(p)) return true;
  if (a == "-w" || a == "-pthread" || a == "-pedantic") return true;
  if (!a.starts_with("-f")) return false;
  // Not what instruments for profiles or coverage (whose mapping of the headers' code a precompiled header
  // may not carry the same), nor what loads or writes other files.
  for (std::string_view bad : {"profile", "coverage", "instrument", "module", "pch", "plugin", "load",
                               "include", "prefix-map", "dump", "save", "-fsyntax"})
    if (a.find(bad) != std::string_view::npos) return false;
  return true;
}

namespace {

// A comment or #line line before the includes, which adds nothing to them; not one ending in a backslash
// (or its trigraph), which splices the next line into it.
bool passed_over(std::string_view line) {
  if (!line.starts_with("//") && !line.starts_with("#line ")) return false;
  return !line.ends_with('\\') && !line.ends_with("?\?/");
}

}  // namespace

bool system_include_line(std::string_view line) {
  constexpr std::string_view OPEN = "#include <";
  if (line.size() <= OPEN.size() + 1 || !line.starts_with(OPEN) || line.back() != '>') return false;
  for (char c : line.substr(OPEN.size(), line.size() - OPEN.size() - 1)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '/' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string include_head(std::string_view source) {
  std::size_t pos = 0;
  std::size_t end = 0;
  std::size_t from = std::string_view::npos;
  while (pos < source.size()) {
    const std::size_t nl = source.find('\n', pos);
    if (nl == std::string_view::npos) break;
    const std::string_view line = source.substr(pos, nl - pos);
    pos = nl + 1;
    if (system_include_line(line)) {
      if (from == std::string_view::npos) from = pos - line.size() - 1;
      end = pos;
    } else if (line.empty() || (from == std::string_view::npos && passed_over(line))) {
      continue;
    } else {
      break;
    }
  }
  if (from == std::string_view::npos) return "";
  return std::string(source.substr(from, end - from));
}

std::optional<std::vector<std::string>> head_flags(const std::vector<std::string>& flags) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    const std::string& a = flags[i];
    if (a == "-iquote") {
      ++i;
      continue;
    }
    if (std::string_view(a).starts_with("-iquote")) continue;
    // The header is built as one of C++ of its own.
    if (a == "-x" && i + 1 < flags.size() && flags[i + 1] == "c++") {
      ++i;
      continue;
    }
    if (a == "-D" || a == "-U") {
      if (i + 1 >= flags.size()) return std::nullopt;
      out.push_back(a);
      out.push_back(flags[++i]);
      continue;
    }
    if (!head_flag_kind(a)) return std::nullopt;
    out.push_back(a);
  }
  return out;
}

std::vector<std::string> head_include(const runtime::ProcessRunner& runner, const std::string& cxx,
                                      const std::vector<std::string>& flags, std::string_view source,
                                      const runtime::RunOptions& opts) {
  const std::string head = include_head(source);
  if (head.empty()) return {};
  const std::optional<std::vector<std::string>> pflags = head_flags(flags);
  if (!pflags) return {};
  std::string header;
  std::string pch;
  try {
    const std::string identity = compiler_identity(runner, cxx);
    if (identity.find(UNKNOWN_STAMP) != std::string::npos) return {};
    util::Sha256 h;
    h.update(cxx).update(std::string_view("\0", 1)).update(identity).update(dirs_stamp(runner, cxx));
    for (const std::string& f : *pflags) h.update(std::string_view("\0", 1)).update(f);
    h.update(std::string_view("\0", 1)).update(head);
    const std::string key = h.hex();
    header = cache_dir("quorvane-pch") + "/" + key + ".hpp";
    // Each compiler looks beside the header for its own kind of precompiled file.
    pch = header + (identity.find("clang") != std::string::npos ? ".pch" : ".gch");
    std::promise<bool> mine;
    std::shared_future<bool> theirs;
    {
      std::lock_guard lk(g_heads_mu);
      auto [it, fresh] = g_heads.try_emplace(key, mine.get_future().share());
      if (!fresh) theirs = it->second;
    }
    bool made = false;
    if (theirs.valid()) {
      made = theirs.get();
    } else {
      try {
        made = make_header(runner, cxx, *pflags, header, pch, head, opts);
      } catch (const std::exception&) {
        made = false;
      } catch (...) {
        // Interrupted: those waiting build without it, and a later build may make it.
        mine.set_value(false);
        std::lock_guard lk(g_heads_mu);
        g_heads.erase(key);
        throw;
      }
      mine.set_value(made);
    }
    if (!made) return {};
    if (!util::exists(pch)) {
      // Trimmed by another process since: the next build makes it again.
      std::lock_guard lk(g_heads_mu);
      g_heads.erase(key);
      return {};
    }
  } catch (const std::exception&) {
    return {};  // no identity, no cache folder: the program builds as it always did
  }
  return {"-include", header};
}

void drop_head(const std::vector<std::string>& include) {
  if (include.size() != 2) return;
  const std::string& header = include[1];
  {
    std::lock_guard lk(g_heads_mu);
    g_heads.erase(std::filesystem::path(header).stem().string());
  }
  for (const char* kind : {".pch", ".gch"}) std::remove((header + kind).c_str());
}

}  // namespace quorvane::adapters::cpp::build
