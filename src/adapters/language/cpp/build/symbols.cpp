#include "adapters/language/cpp/build/symbols.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "adapters/language/cpp/build/compile_internal.hpp"
#include "adapters/language/cpp/build/run_options.hpp"
#include "adapters/language/cpp/pure_library.hpp"
#include "util/ahead.hpp"
#include "util/fs.hpp"
#include "util/newlines.hpp"
#include "util/paths.hpp"

namespace quorvane::adapters::cpp::build {

namespace {

constexpr int NM_TIMEOUT_SEC = 30;

// The text compiled alone into `object`: true when it built. A quoted include is searched for where the
// file stands, as the user's build finds it.
struct ObjectBuild {
  bool ok = false;
  std::string error;
};

// Decisions may share a work directory: each object has a name of its own.
std::atomic<unsigned long> g_objects{0};

ObjectBuild compile_object(const std::string& text, const std::string& object, const UnitObjects& unit) {
  const std::string src = object.substr(0, object.size() - 2) + ".cpp";
  util::overwrite_file(src, text);
  ::unlink(object.c_str());
  std::vector<std::string> cmd = ccache_prefix();
  cmd.push_back(unit.cxx);
  cmd.insert(cmd.end(), unit.flags.begin(), unit.flags.end());
  const std::string dir = util::path_parent(unit.file);
  if (!dir.empty()) {
    cmd.push_back("-iquote");
    cmd.push_back(dir);
  }
  for (const char* w : {"-c", "-x", "c++"}) cmd.emplace_back(w);
  cmd.push_back(src);
  cmd.push_back("-o");
  cmd.push_back(object);
  runtime::RunOptions opts = timed(build_timeout());
  opts.env_overrides = detail::build_environment(unit.workdir);
  runtime::RunResult r;
  try {
    r = runtime::run(cmd, opts);
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
  if (!r.ok()) {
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

std::optional<std::set<std::string>> undefined_symbols(const std::string& object) {
  runtime::RunResult r;
  try {
    r = runtime::run({"nm", "-u", "--format=posix", object}, timed(NM_TIMEOUT_SEC));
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

std::optional<std::string> new_symbol_refusal(const UnitObjects& unit) {
  // The two compiles are independent: the original's goes on beside the rewrite's.
  const std::string stem = unit.workdir + "/quorvane-unit-" + std::to_string(::getpid()) + "-" +
                           std::to_string(g_objects.fetch_add(1));
  const std::string orig_obj = stem + "-orig.o";
  const std::string var_obj = stem + "-var.o";
  util::Ahead<ObjectBuild> ahead;
  ahead.start([&](std::stop_token) { return compile_object(unit.original, orig_obj, unit); });
  const ObjectBuild after = compile_object(unit.rewritten, var_obj, unit);
  const ObjectBuild before = ahead.started() ? ahead.get() : compile_object(unit.original, orig_obj, unit);
  // What cannot be read cannot be shown harmless.
  if (!before.ok)
    return "the original file does not compile on its own, so its symbols could not be read: " + before.error;
  if (!after.ok) return "the rewritten file does not compile on its own: " + after.error;
  const auto had = undefined_symbols(orig_obj);
  const auto has = undefined_symbols(var_obj);
  if (!had || !has) return "the rewrite's symbols could not be read with nm";
  for (const auto& name : *has) {
    if (had->count(name) != 0 || pure_library_symbol(name)) continue;
    return "the rewrite calls '" + demangle(name) +
           "', which the original does not and which is not on the list of pure library functions";
  }
  return std::nullopt;
}

}  // namespace quorvane::adapters::cpp::build
