#include "adapters/language/cpp/cmake_ctest.hpp"

#include <fnmatch.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "adapters/language/cpp/cmake_ctest_internal.hpp"
#include "runtime/sandbox.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/newlines.hpp"
#include "util/paths.hpp"
#include "util/proc.hpp"
#include "util/shell.hpp"
#include "util/strings.hpp"

namespace quorvane::adapters::cpp {

namespace fs = std::filesystem;

namespace {

// One test of the ctest listing.
struct Listed {
  std::string name;
  std::vector<std::string> command;  // executable first; empty when the member is missing or not a text list
};

// The "command" member when it is a list of texts; anything else counts as no command.
std::vector<std::string> command_of(const util::Json& t) {
  std::vector<std::string> out;
  auto it = t.find("command");
  if (it == t.end() || !it->is_array()) return out;
  for (const auto& w : *it) {
    if (!w.is_string()) return {};
    out.push_back(w.get<std::string>());
  }
  return out;
}

// The tests of a `ctest --show-only=json-v1` document; throws ValueError when it has not that shape.
std::vector<Listed> read_listing(std::string_view text) {
  util::Json doc = util::parse_json(text);
  if (!doc.is_object()) throw ValueError("ctest listing is not a JSON object");
  std::vector<Listed> listed;
  auto tests = doc.find("tests");
  if (tests == doc.end()) return listed;
  if (!tests->is_array()) throw ValueError("ctest listing: \"tests\" is not a list");
  for (const auto& t : *tests) {
    if (!t.is_object()) throw ValueError("ctest listing: a test is not an object");
    auto name = t.find("name");
    if (name == t.end() || name->is_null()) continue;
    if (!name->is_string()) throw ValueError("ctest listing: a test name is not a text");
    std::string n = name->get<std::string>();
    if (n.empty()) continue;
    listed.push_back({std::move(n), command_of(t)});
  }
  return listed;
}

constexpr int LISTING_TIMEOUT_SEC = 60;
constexpr int NM_TIMEOUT_SEC = 30;

// Runs the listing child; none when it cannot start, times out or fails.
std::optional<std::string> list_tests(const runtime::ProcessRunner& runner, const std::string& ctest,
                                      const std::string& build_dir) {
  runtime::RunResult r;
  try {
    r = runner.run({ctest, "--test-dir", build_dir, "--show-only=json-v1"},
                   runtime::cpu_bounded(LISTING_TIMEOUT_SEC));
  } catch (const OSError&) {
    return std::nullopt;
  }
  if (!r.ok()) return std::nullopt;
  return std::move(r.stdout);
}

// Whether a file name matches an object name, which is a glob when it holds a glob character.
bool name_matches(const std::string& pattern, const std::string& name) {
  if (pattern.find_first_of("*?[") != std::string::npos)
    return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
  return pattern == name;
}

// The first path under `root`, at any depth, whose file name matches `name`.
std::optional<std::string> find_under(const std::string& root, const std::string& name) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (name_matches(name, it->path().filename().string())) return it->path().string();
  }
  return std::nullopt;
}

// The tests of `listed` selected by the unit's symbols, or none when nothing is to be narrowed.
std::optional<std::vector<const Listed*>> narrow(const runtime::ProcessRunner& runner,
                                                 const std::string& build_dir, const std::string& target_file,
                                                 const std::vector<Listed>& listed) {
  detail::SymbolSet syms = detail::tu_symbols(runner, build_dir, target_file);
  if (syms.empty()) return std::nullopt;
  std::vector<const Listed*> sel;
  for (const auto& t : listed) {
    const std::string exe = t.command.empty() ? std::string() : t.command.front();
    if (detail::exercises(runner, exe, syms)) sel.push_back(&t);
  }
  if (sel.empty() || sel.size() == listed.size()) return std::nullopt;
  return sel;
}

}  // namespace

namespace detail {

bool is_bench(std::string_view name) {
  const std::string low = util::ascii_lower(name);
  return low.find("bench") != std::string::npos || low.find("perf") != std::string::npos;
}

std::string regex_escape(std::string_view text) {
  static constexpr std::string_view special = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string shell_dir(std::string_view build_dir) {
  if (!build_dir.empty() && build_dir.front() == '-') return util::shell_quote("./" + std::string(build_dir));
  return util::shell_quote(build_dir);
}

SymbolSet nm_symbols(const runtime::ProcessRunner& runner, const std::string& path, std::string_view mode) {
  SymbolSet out;
  if (path.empty()) return out;
  auto nm = util::find_executable("nm");
  if (!nm) return out;
  runtime::RunResult r;
  try {
    // "--" so that a path starting with "-" is never read as an option.
    r = runner.run({*nm, "-P", "--", path}, runtime::cpu_bounded(NM_TIMEOUT_SEC));
  } catch (const OSError&) {
    return out;
  }
  if (r.timed_out) return out;
  const bool strong_text = mode == "strong_text";
  for (const auto& line : util::split_lines(r.stdout)) {
    auto fields = util::split_ws(line);
    if (fields.size() < 2) continue;
    if (strong_text && fields[1] != "T") continue;
    out.insert(std::move(fields[0]));
  }
  return out;
}

SymbolSet tu_symbols(const runtime::ProcessRunner& runner, const std::string& build_dir,
                     const std::string& target_file) {
  const std::string base = util::path_name(target_file);
  const std::string stem = util::path_stem(base);
  for (const std::string& name : {base + ".o", stem + ".o"}) {
    if (auto obj = find_under(build_dir, name)) return nm_symbols(runner, *obj, "strong_text");
  }
  return {};
}

bool exercises(const runtime::ProcessRunner& runner, const std::string& exe, const SymbolSet& tu_syms) {
  for (const auto& s : nm_symbols(runner, exe, "all"))
    if (tu_syms.count(s)) return true;
  return false;
}

}  // namespace detail

Discovered discover_ctest(const runtime::ProcessRunner& runner, const std::string& build_dir,
                          const std::optional<std::string>& target_file) {
  auto ctest = util::find_executable("ctest");
  if (!ctest || !util::find_executable("cmake")) return {};

  std::vector<Listed> listed;
  try {
    auto out = list_tests(runner, *ctest, build_dir);
    if (!out) return {};
    listed = read_listing(*out);
  } catch (const std::exception&) {  // Interrupted is no std::exception: it still reaches the caller
    return {};
  }
  if (listed.empty()) return {};

  Discovered d;
  for (const auto& t : listed) d.tests.push_back(t.name);
  const std::string qdir = detail::shell_dir(build_dir);
  const std::string rebuild = "cmake --build " + qdir;

  std::vector<const Listed*> pool;
  for (const auto& t : listed) pool.push_back(&t);
  if (target_file && !target_file->empty()) {
    if (auto sel = narrow(runner, build_dir, *target_file, listed)) {
      pool = std::move(*sel);
      d.targeted = true;
    }
  }

  const Listed* bench = nullptr;
  std::vector<std::string> corr;
  for (const Listed* t : pool) {
    if (detail::is_bench(t->name)) {
      if (!bench) bench = t;
    } else {
      corr.push_back(detail::regex_escape(t->name));
    }
  }

  // --no-tests=error: a command that selects no test must fail, not pass vacuously.
  const std::string ctest_part = " && ctest --test-dir " + qdir;
  const std::string tail = " --no-tests=error --output-on-failure";
  if (!corr.empty()) {
    d.test_command =
        rebuild + ctest_part + " -R " + util::shell_quote("^(" + util::join(corr, "|") + ")$") + tail;
  } else {
    d.test_command = rebuild + ctest_part + " -E " + util::shell_quote(bench->name) + tail;
  }

  if (bench) {
    d.bench_argv = bench->command;
    d.build_command = rebuild;
  }
  for (const Listed* t : pool) d.targeted_tests.push_back(t->name);
  return d;
}

}  // namespace quorvane::adapters::cpp
