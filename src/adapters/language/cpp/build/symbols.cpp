#include "adapters/language/cpp/build/symbols.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>

#include "adapters/language/cpp/build/call_graph.hpp"
#include "adapters/language/cpp/build/compile_internal.hpp"
#include "adapters/language/cpp/build/head_pch.hpp"
#include "adapters/language/cpp/build/run_options.hpp"
#include "adapters/language/cpp/pure_library.hpp"
#include "util/ahead.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"
#include "util/newlines.hpp"
#include "util/paths.hpp"
#include "util/temp_dir.hpp"

namespace quorvane::adapters::cpp::build {

namespace {

constexpr int NM_TIMEOUT_SEC = 30;

// The text compiled alone into `object`: true when it built. A quoted include is searched for where the
// file stands, as the user's build finds it.
struct ObjectBuild {
  bool ok = false;
  std::string error;
  bool no_space = false;  // TMPDIR was full: the error is not the code's
};

// Decisions may share a work directory: each object has a name of its own.
std::atomic<unsigned long> g_objects{0};

ObjectBuild compile_object(const runtime::ProcessRunner& runner, const std::string& text,
                           const std::string& object, const UnitObjects& unit) {
  const std::string src = object.substr(0, object.size() - 2) + ".cpp";
  util::overwrite_file(src, text);
  ::unlink(object.c_str());
  std::vector<std::string> flags = unit.flags;
  const std::string dir = util::path_parent(unit.file);
  if (!dir.empty()) {
    flags.push_back("-iquote");
    flags.push_back(dir);
  }
  for (const char* w : {"-x", "c++"}) flags.emplace_back(w);
  runtime::RunOptions opts = timed(unit.timeout_sec);
  opts.env_overrides = detail::build_environment(unit.workdir);
  auto command = [&](const std::vector<std::string>& head) {
    std::vector<std::string> cmd = ccache_prefix();
    cmd.push_back(unit.cxx);
    cmd.insert(cmd.end(), head.begin(), head.end());
    cmd.insert(cmd.end(), flags.begin(), flags.end());
    cmd.push_back("-c");
    cmd.push_back(src);
    cmd.push_back("-o");
    cmd.push_back(object);
    return cmd;
  };
  runtime::RunResult r;
  try {
    const std::vector<std::string> head = head_include(runner, unit.cxx, flags, text, opts);
    r = runner.run(command(head), opts);
    // Failed through the precompiled header: again without it, so that the error reads as it always did.
    if (!r.ok() && !head.empty() && !r.timed_out) r = runner.run(command({}), opts);
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
  if (!r.ok()) {
    if (auto full = util::no_space_in_temp(r.stderr)) return {false, *full, true};
    std::vector<std::string> lines = util::split_lines(r.stderr);
    return {false, lines.empty() ? std::string("the compiler failed") : lines.front()};
  }
  return {true, {}};
}

}  // namespace

std::string demangle(const std::string& name) {
  if (!name.starts_with("_Z")) return name;
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : name;
}

bool pure_library_symbol(std::string_view name) {
  return pure_library_symbol_name(demangle(std::string(name)));
}

namespace {

// Addresses the linker itself defines, which hold no code (g++ names the offset table from a function
// cloned per target).
bool linker_defined(std::string_view name) {
  static constexpr std::string_view NAMES[] = {"_GLOBAL_OFFSET_TABLE_", "_DYNAMIC",
                                               "_PROCEDURE_LINKAGE_TABLE_", "__ehdr_start"};
  return std::find(std::begin(NAMES), std::end(NAMES), name) != std::end(NAMES);
}

}  // namespace

std::optional<std::set<std::string>> undefined_symbols(const runtime::ProcessRunner& runner,
                                                       const std::string& object) {
  runtime::RunResult r;
  try {
    r = runner.run({"nm", "-u", "--format=posix", object}, timed(NM_TIMEOUT_SEC));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!r.ok()) return std::nullopt;
  std::set<std::string> out;
  for (std::string_view line : util::split_lines(r.stdout)) {
    std::string_view name = line.substr(0, line.find(' '));
    name = name.substr(0, name.find('@'));
    if (!name.empty()) out.emplace(name);
  }
  return out;
}

namespace {

// What was decided for the same texts, flags, compiler and place: a warm decision compiles nothing again.
constexpr std::size_t MEMO_SIZE = 32;
std::mutex g_memo_mu;
std::list<std::pair<std::string, std::optional<std::string>>> g_memo;  // most recently used first

std::string memo_key(const UnitObjects& unit) {
  std::string k = unit.cxx + '\0' + unit.file + '\0' + unit.func + '\0';
  for (const std::string& f : unit.flags) k += f + '\0';
  k += '\0';
  for (const std::string& f : unit.parse_flags) k += f + '\0';
  return util::sha1_hex(k + unit.original) + util::sha1_hex(unit.rewritten);
}

std::optional<std::string> decide(const runtime::ProcessRunner& runner, const UnitObjects& unit,
                                  bool& definite) {
  // The two compiles are independent: the original's goes on beside the rewrite's.
  const std::string stem = unit.workdir + "/quorvane-unit-" + std::to_string(::getpid()) + "-" +
                           std::to_string(g_objects.fetch_add(1));
  const std::string orig_obj = stem + "-orig.o";
  const std::string var_obj = stem + "-var.o";
  util::Ahead<ObjectBuild> ahead;
  ahead.start([&](std::stop_token) { return compile_object(runner, unit.original, orig_obj, unit); });
  const ObjectBuild after = compile_object(runner, unit.rewritten, var_obj, unit);
  const ObjectBuild before =
      ahead.started() ? ahead.get() : compile_object(runner, unit.original, orig_obj, unit);
  for (const ObjectBuild* b : {&before, &after})
    if (b->no_space) return b->error;
  // What cannot be read cannot be shown harmless.
  if (!before.ok)
    return "the original file does not compile on its own, so its symbols could not be read: " + before.error;
  if (!after.ok) return "the rewritten file does not compile on its own: " + after.error;
  const auto had = undefined_symbols(runner, orig_obj);
  const auto has = undefined_symbols(runner, var_obj);
  if (!had || !has) return "the rewrite's symbols could not be read with nm";
  for (const auto& name : *has) {
    if (had->count(name) != 0 || pure_library_symbol(name) || linker_defined(name)) continue;
    definite = true;
    return "the rewrite calls '" + demangle(name) +
           "', which the original does not and which is not on the list of pure library functions";
  }
  definite = true;
  return call_graph_refusal(runner, unit, definite);
}

}  // namespace

std::optional<std::string> new_symbol_refusal(const runtime::ProcessRunner& runner, const UnitObjects& unit) {
  const std::string key = memo_key(unit);
  {
    std::lock_guard lock(g_memo_mu);
    for (auto it = g_memo.begin(); it != g_memo.end(); ++it) {
      if (it->first != key) continue;
      g_memo.splice(g_memo.begin(), g_memo, it);
      return g_memo.front().second;
    }
  }
  bool definite = false;
  std::optional<std::string> why = decide(runner, unit, definite);
  if (!definite) return why;  // a failed compile or nm may pass next time
  std::lock_guard lock(g_memo_mu);
  g_memo.emplace_front(key, why);
  if (g_memo.size() > MEMO_SIZE) g_memo.pop_back();
  return why;
}

}  // namespace quorvane::adapters::cpp::build
