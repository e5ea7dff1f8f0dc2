#include "adapters/language/cpp/build/compile.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "adapters/language/cpp/build/cache_dirs.hpp"
#include "adapters/language/cpp/build/compile_internal.hpp"
#include "adapters/language/cpp/build/compile_testing.hpp"
#include "adapters/language/cpp/build/dep_cache.hpp"
#include "adapters/language/cpp/build/head_pch.hpp"
#include "adapters/language/cpp/build/link_inputs.hpp"
#include "adapters/language/cpp/build/probe_store.hpp"
#include "adapters/language/cpp/build/run_options.hpp"
#include "runtime/sandbox.hpp"
#include "util/atomic_file.hpp"
#include "util/digest.hpp"
#include "util/env.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/fs.hpp"
#include "util/newlines.hpp"
#include "util/paths.hpp"
#include "util/proc.hpp"
#include "util/strings.hpp"
#include "util/temp_dir.hpp"

namespace quorvane::adapters::cpp::build {

namespace fs = std::filesystem;

namespace {

constexpr int LINKER_PROBE_TIMEOUT_SEC = 30;
constexpr std::size_t LINKER_MEMO_SIZE = 8;

std::vector<std::string> concat(std::initializer_list<const std::vector<std::string>*> parts) {
  std::vector<std::string> out;
  for (const auto* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

// ---- memos
// --------------------------------------------------------------------------------------------------

std::mutex g_ccache_mu;
std::optional<std::vector<std::string>> g_ccache;

std::mutex g_linker_mu;
std::list<std::pair<std::string, std::vector<std::string>>> g_linker;  // most recently used first
// The probes under way, by driver: a first caller probes, the callers that overlap it wait for its answer.
std::map<std::string, std::shared_future<std::vector<std::string>>> g_linker_probing;

// The memoized answer for `cxx`, refreshed as the most recently used; none when there is none. The caller
// holds g_linker_mu.
std::optional<std::vector<std::string>> linker_memo(const std::string& cxx) {
  for (auto it = g_linker.begin(); it != g_linker.end(); ++it) {
    if (it->first == cxx) {
      g_linker.splice(g_linker.begin(), g_linker, it);
      return it->second;
    }
  }
  return std::nullopt;
}

// The memoized answer for `cxx`, without probing.
std::optional<std::vector<std::string>> known_linker(const std::string& cxx) {
  std::lock_guard lock(g_linker_mu);
  return linker_memo(cxx);
}

// Stores `found` as the fast linker of `cxx` unless an overlapping first call stored one meanwhile; returns
// the stored answer.
std::vector<std::string> remember_linker(const std::string& cxx, std::vector<std::string> found) {
  std::lock_guard lock(g_linker_mu);
  for (auto it = g_linker.begin(); it != g_linker.end(); ++it) {
    if (it->first == cxx) return it->second;  // an overlapping first call stored it meanwhile
  }
  g_linker.emplace_front(cxx, found);
  if (g_linker.size() > LINKER_MEMO_SIZE) g_linker.pop_back();
  return found;
}

std::mutex g_identity_mu;
// Each compiler's identity, or the one run under way that concurrent first callers wait for.
std::map<std::string, std::shared_future<std::string>> g_identity;
std::map<std::string, std::vector<std::string>> g_builtin_dirs;
std::map<std::string, std::optional<std::string>> g_dialect;

}  // namespace

// ---- probes
// -------------------------------------------------------------------------------------------------

std::vector<std::string> ccache_prefix() {
  std::lock_guard lock(g_ccache_mu);
  if (!g_ccache)
    g_ccache =
        util::find_executable("ccache") ? std::vector<std::string>{"ccache"} : std::vector<std::string>{};
  return *g_ccache;
}

namespace {

// The fast linker of `cxx` from the answer kept on disk, else from a probe, and remembered.
std::vector<std::string> probe_linker(const runtime::ProcessRunner& runner, const std::string& cxx) {
  // Kept on disk for later processes, keyed by the driver and the linkers it could find.
  std::string key = "fast-linker\0" + cxx + '\0' + program_stamp(runner, cxx, Version::read);
  for (const char* ld : {"ld.mold", "ld.lld", "ld.gold"})
    key += '\0' + program_stamp(runner, ld, Version::skip);
  std::vector<std::string> found;
  bool timed_out = false;
  const bool keyed = key.find(UNKNOWN_STAMP) == std::string::npos;
  if (auto kept = keyed ? kept_probe(key) : std::nullopt) {
    if (!kept->empty()) found = {*kept};
    return remember_linker(cxx, std::move(found));
  }
  std::string met;
  for (const char* linker : {"mold", "lld", "gold"}) {
    util::ScopedTempDir dir("quorvane-ld-");
    std::string src = dir.path() + "/p.cpp";
    util::overwrite_file(src, "int main(){return 0;}");
    std::string flag = std::string("-fuse-ld=") + linker;
    runtime::RunOptions opts = timed(LINKER_PROBE_TIMEOUT_SEC);
    opts.env_overrides = {"TMPDIR=" + dir.path()};  // what a killed compiler leaves goes with the directory
    auto r = run_probe(runner, {cxx, flag, src, "-o", dir.path() + "/p"}, opts);
    timed_out = timed_out || r.timed_out;
    if (r.ok()) {
      found = {flag};
      met = limits_met(opts);
      break;
    }
  }
  // A candidate that ran out of time is unknown, not unsupported: what came after it is this build's choice
  // only, neither kept nor remembered, so the next build asks again.
  if (timed_out) return found;
  if (keyed) keep_probe(key, found.empty() ? std::string() : found.front(), met);
  return remember_linker(cxx, std::move(found));
}

}  // namespace

// One probe per driver at a time: overlapping first callers wait for its answer, or its error.
std::vector<std::string> fast_linker(const runtime::ProcessRunner& runner, const std::string& cxx) {
  std::promise<std::vector<std::string>> mine;
  std::shared_future<std::vector<std::string>> theirs;
  {
    std::lock_guard lock(g_linker_mu);
    if (auto known = linker_memo(cxx)) return *known;
    if (auto it = g_linker_probing.find(cxx); it != g_linker_probing.end())
      theirs = it->second;
    else
      g_linker_probing.emplace(cxx, mine.get_future().share());
  }
  if (theirs.valid()) return theirs.get();  // its failure is this caller's too
  auto done = [&cxx] {
    std::lock_guard lock(g_linker_mu);
    g_linker_probing.erase(cxx);
  };
  try {
    std::vector<std::string> found = probe_linker(runner, cxx);
    done();
    mine.set_value(found);
    return found;
  } catch (...) {
    done();
    mine.set_exception(std::current_exception());
    throw;
  }
}

std::string compiler_identity(const runtime::ProcessRunner& runner, const std::string& cxx) {
  std::promise<std::string> mine;
  std::shared_future<std::string> theirs;
  {
    std::lock_guard lock(g_identity_mu);
    auto [it, first] = g_identity.try_emplace(cxx);
    if (first)
      it->second = mine.get_future().share();
    else
      theirs = it->second;
  }
  if (theirs.valid()) return theirs.get();
  try {
    std::string resolved = cxx;
    if (auto path = util::find_executable(cxx)) {
      std::error_code ec;
      fs::path canon = fs::canonical(*path, ec);
      resolved = ec ? *path : canon.string();
    }
    // An earlier process's answer while the driver's file is the same: every process asks for it first. Only
    // what the driver itself answered is kept or read: a stand-in runner's answer must key nothing real.
    const bool real = dynamic_cast<const runtime::SandboxRunner*>(&runner) != nullptr;
    if (auto kept = real ? kept_version(resolved) : std::nullopt) {
      std::string identity = resolved + '\0' + "0" + '\0' + *kept;
      mine.set_value(identity);
      return identity;
    }
    auto r = run_probe(runner, {cxx, "--version"}, timed(LINKER_PROBE_TIMEOUT_SEC));
    if (r.timed_out) {
      // Unknown, not remembered: the next caller asks again, and no answer is kept under it.
      std::string identity = resolved + '\0' + std::string(UNKNOWN_STAMP);
      {
        std::lock_guard lock(g_identity_mu);
        g_identity.erase(cxx);
      }
      mine.set_value(identity);
      return identity;
    }
    std::string identity = resolved + '\0' + std::to_string(r.returncode) + '\0' + r.stdout;
    // Only an answer is kept: a driver that fails is asked again.
    if (real && r.returncode == 0) keep_version(resolved, r.stdout);
    mine.set_value(identity);
    return identity;
  } catch (...) {
    // Not remembered: a compiler that could not be started is asked again by the next caller.
    {
      std::lock_guard lock(g_identity_mu);
      g_identity.erase(cxx);
    }
    mine.set_exception(std::current_exception());
    throw;
  }
}

namespace {

std::map<std::string, std::optional<std::string>> g_search_report;
// One search probe per driver at a time: the builds of a decision ask at once, and each would run it.
std::map<std::string, std::shared_ptr<std::mutex>> g_search_probing;

// What the kept search report of `report` must still match: each listed directory and its parent with
// their modification times, so that a library version installed or removed since is probed again.
std::string search_dirs_stamp(std::string_view report) {
  std::string stamp;
  for (const auto& d : detail::parse_search_list(report)) {
    for (const fs::path& p : {fs::path(d), fs::path(d).parent_path()}) {
      struct stat st {};
      stamp += p.string() + '\0';
      stamp += ::stat(p.c_str(), &st) == 0
                   ? std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec)
                   : std::string("-");
      stamp += '\0';
    }
  }
  return stamp;
}

// The include-path variables, read as the compiler will see them: a served request's environment, not the
// daemon's own.
std::string include_path_vars() {
  std::string out;
  for (const char* var : {"CPATH", "CPLUS_INCLUDE_PATH", "C_INCLUDE_PATH"})
    out += std::string("\0", 1) + var + '=' + util::env_get(var).value_or("");
  return out;
}

// The key of a kept probe of `cxx`; none when the driver cannot be identified. The include search also
// follows the include-path variables of the environment.
std::optional<std::string> probe_key(const runtime::ProcessRunner& runner, std::string_view probe,
                                     const std::string& cxx) {
  std::string stamp = program_stamp(runner, cxx, Version::read);
  if (stamp == "absent" || stamp.find(UNKNOWN_STAMP) != std::string::npos) return std::nullopt;
  return std::string(probe) + '\0' + cxx + '\0' + stamp + include_path_vars();
}

}  // namespace

std::optional<std::string> include_search_report(const runtime::ProcessRunner& runner,
                                                 const std::string& cxx) {
  // Remembered per driver and include-path variables: a daemon's requests may differ in them.
  const std::string memo = cxx + include_path_vars();
  std::shared_ptr<std::mutex> probing;
  {
    std::lock_guard lock(g_identity_mu);
    auto it = g_search_report.find(memo);
    if (it != g_search_report.end()) return it->second;
    auto& slot = g_search_probing[memo];
    if (!slot) slot = std::make_shared<std::mutex>();
    probing = slot;
  }
  // An overlapping first caller's answer, once it has one; an unknown one leaves the next to probe again.
  std::lock_guard one_at_a_time(*probing);
  {
    std::lock_guard lock(g_identity_mu);
    auto it = g_search_report.find(memo);
    if (it != g_search_report.end()) return it->second;
  }
  const auto key = probe_key(runner, "include-search", cxx);
  std::optional<std::string> found;
  // Kept as the report's length, a line feed, the report, then the stamp of its directories.
  if (auto kept = key ? kept_probe(*key) : std::nullopt) {
    const auto cut = kept->find('\n');
    std::size_t size = 0;
    const bool sized = cut != std::string::npos &&
                       std::from_chars(kept->data(), kept->data() + cut, size).ptr == kept->data() + cut;
    if (sized && size <= kept->size() - cut - 1) {
      std::string report = kept->substr(cut + 1, size);
      if (kept->substr(cut + 1 + size) == search_dirs_stamp(report)) found = std::move(report);
    }
  }
  if (!found) {
    runtime::RunOptions opts = timed(LINKER_PROBE_TIMEOUT_SEC);
    opts.input_text = "";
    auto r = run_probe(runner, {cxx, "-E", "-x", "c++", "-v", "-"}, opts);
    // Unknown, not "no report": neither remembered nor kept, so the next caller asks again.
    if (r.timed_out) return std::nullopt;
    // The runner replaces ill-formed UTF-8 with U+FFFD: such a report is unreadable.
    if (r.ok() && r.stderr.find("\xEF\xBF\xBD") == std::string::npos) found = r.stderr;
    if (found && key)
      keep_probe(*key, std::to_string(found->size()) + '\n' + *found + search_dirs_stamp(*found),
                 limits_met(opts));
  }
  std::lock_guard lock(g_identity_mu);
  return g_search_report.emplace(memo, std::move(found)).first->second;
}

std::vector<std::string> builtin_include_dirs(const runtime::ProcessRunner& runner, const std::string& cxx) {
  const std::string memo = cxx + include_path_vars();
  {
    std::lock_guard lock(g_identity_mu);
    auto it = g_builtin_dirs.find(memo);
    if (it != g_builtin_dirs.end()) return it->second;
  }
  std::vector<std::string> dirs;
  if (auto report = include_search_report(runner, cxx)) {
    for (const auto& d : detail::parse_search_list(*report)) {
      dirs.push_back(d);
      // The depfile may name a header through either spelling.
      std::error_code ec;
      fs::path canon = fs::weakly_canonical(d, ec);
      if (!ec && canon.string() != d) dirs.push_back(canon.string());
    }
  }
  std::lock_guard lock(g_identity_mu);
  return g_builtin_dirs.emplace(memo, std::move(dirs)).first->second;
}

std::optional<std::string> default_dialect(const runtime::ProcessRunner& runner, const std::string& cxx) {
  {
    std::lock_guard lock(g_identity_mu);
    auto it = g_dialect.find(cxx);
    if (it != g_dialect.end()) return it->second;
  }
  std::optional<std::string> found;
  const auto key = probe_key(runner, "default-dialect", cxx);
  // Only a dialect found is kept: a driver that failed to answer once is asked again by the next process.
  if (auto kept = key ? kept_probe(*key) : std::nullopt; kept && kept->rfind("-std=", 0) == 0) found = *kept;
  if (!found) {
    runtime::RunOptions opts = timed(LINKER_PROBE_TIMEOUT_SEC);
    opts.input_text = "";
    try {
      auto r = run_probe(runner, {cxx, "-x", "c++", "-E", "-dM", "-"}, opts);
      if (r.timed_out) return std::nullopt;  // unknown: not remembered, asked again next time
      if (r.ok()) found = detail::dialect_from_macros(r.stdout);
    } catch (const OSError&) {
    }
    if (found && key) keep_probe(*key, *found, limits_met(opts));
  }
  std::lock_guard lock(g_identity_mu);
  return g_dialect.emplace(cxx, std::move(found)).first->second;
}

bool fp_model_flag(std::string_view flag) {
  static constexpr std::string_view NAMES[] = {"fast-math",
                                               "fp-contract=",
                                               "fp-model=",
                                               "unsafe-math-optimizations",
                                               "finite-math-only",
                                               "associative-math",
                                               "reciprocal-math",
                                               "signed-zeros",
                                               "trapping-math",
                                               "rounding-math",
                                               "math-errno",
                                               "excess-precision=",
                                               "float-store",
                                               "cx-limited-range",
                                               "denormal-fp-math=",
                                               "honor-nans",
                                               "honor-infinities",
                                               "approx-func",
                                               "fp-exception-behavior="};
  if (!flag.starts_with("-f")) return false;
  flag.remove_prefix(2);
  if (flag.starts_with("no-")) flag.remove_prefix(3);
  for (std::string_view n : NAMES)
    if (n.ends_with('=') ? flag.starts_with(n) : flag == n) return true;
  return false;
}

std::optional<int> dialect_year(std::string_view std_flag) {
  constexpr std::string_view LEAD = "-std=";
  if (std_flag.substr(0, LEAD.size()) != LEAD) return std::nullopt;
  std::string_view v = std_flag.substr(LEAD.size());
  for (std::string_view family : {"gnu++", "c++"})
    if (v.substr(0, family.size()) == family) {
      v.remove_prefix(family.size());
      static constexpr std::pair<std::string_view, int> YEARS[] = {
          {"98", 98}, {"03", 98}, {"0x", 11}, {"11", 11}, {"1y", 14}, {"14", 14}, {"1z", 17},
          {"17", 17}, {"2a", 20}, {"20", 20}, {"2b", 23}, {"23", 23}, {"2c", 26}, {"26", 26}};
      for (const auto& [spelled, year] : YEARS)
        if (v == spelled) return year;
      return std::nullopt;
    }
  return std::nullopt;
}

std::string raised_gnu_dialect(const runtime::ProcessRunner& runner, const std::string& cxx) {
  int year = 17;
  if (auto d = default_dialect(runner, cxx))
    if (auto y = dialect_year(*d); y && *y != 98 && *y > year) year = *y;
  const std::string spelled = year == 23 ? "2b" : year == 26 ? "2c" : std::to_string(year);
  return "-std=gnu++" + spelled;
}

std::vector<std::string> single_file_dialects(const runtime::ProcessRunner& runner) {
  return {raised_gnu_dialect(runner, default_cxx()), "-std=c++20"};
}

std::vector<std::string> single_file_compilers() {
  std::vector<std::string> out{default_cxx()};
  for (const char* other : {"clang++", "g++"})
    if (out.front() != other && util::find_executable(other)) out.emplace_back(other);
  return out;
}

std::vector<CheckBuild> single_file_builds(const runtime::ProcessRunner& runner) {
  std::vector<CheckBuild> out;
  for (const auto& cxx : single_file_compilers()) out.push_back({cxx, raised_gnu_dialect(runner, cxx)});
  out.push_back({out.front().cxx, "-std=c++20"});
  return out;
}

namespace {

// What a driver's name is made of: an optional target prefix ("x86_64-linux-gnu-"), the driver, and an
// optional version ("-12", "-14.0").
struct DriverName {
  std::string prefix, driver, version;
};

std::optional<DriverName> driver_name(std::string_view name) {
  static constexpr std::string_view DRIVERS[] = {"clang++", "clang", "g++", "gcc", "c++", "cc"};
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  for (std::string_view d : DRIVERS) {
    for (std::size_t at = name.find(d); at != std::string_view::npos; at = name.find(d, at + 1)) {
      const std::string_view prefix = name.substr(0, at), rest = name.substr(at + d.size());
      // The prefix is words each ended by '-'; the version '-' then digits and dots.
      bool ok = prefix.empty() || prefix.back() == '-';
      for (char c : prefix) ok = ok && (word(c) || c == '-');
      if (!rest.empty()) {
        ok = ok && rest.size() > 1 && rest.front() == '-';
        for (char c : rest.substr(1)) ok = ok && ((c >= '0' && c <= '9') || c == '.');
      }
      if (ok) return DriverName{std::string(prefix), std::string(d), std::string(rest)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string entry_driver(const std::string& entry_compiler) {
  const auto parsed = driver_name(fs::path(entry_compiler).filename().string());
  if (!parsed) return default_cxx();
  const bool clang = parsed->driver.starts_with("clang");
  // A C driver compiles a C++ source as C++ but links without the C++ library: its C++ driver builds alike.
  std::string driver = parsed->driver == "clang" ? "clang++"
                       : parsed->driver == "gcc" ? "g++"
                       : parsed->driver == "cc"  ? "c++"
                                                 : parsed->driver;
  for (const std::string& name :
       {parsed->prefix + driver + parsed->version, driver + parsed->version, driver})
    if (util::find_executable(name)) return name;
  const std::string family = clang ? "clang++" : "g++";
  return util::find_executable(family) ? family : default_cxx();
}

std::optional<std::string> entry_default_dialect(const runtime::ProcessRunner& runner,
                                                 const std::string& entry_compiler) {
  if (auto d = default_dialect(runner, entry_driver(entry_compiler))) return d;
  return default_dialect(runner, default_cxx());
}

const std::string& default_cxx() {
  static const std::string chosen = [] {
    const std::string asked(CXX);
    if (util::find_executable(asked) || !util::find_executable("g++")) return asked;
    std::fprintf(stderr, "quorvane: warning: %s is not on the PATH; building with g++ instead\n",
                 asked.c_str());
    std::fflush(stderr);
    return std::string("g++");
  }();
  return chosen;
}

// ---- the build
// ----------------------------------------------------------------------------------------------

namespace detail {

std::vector<std::string> parse_search_list(std::string_view report) {
  constexpr std::string_view START = "#include <...> search starts here:";
  constexpr std::string_view END = "End of search list.";
  constexpr std::string_view FRAMEWORK = " (framework directory)";
  std::vector<std::string> dirs;
  bool inside = false;
  for (std::string_view line : util::split_lines(report)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!inside) {
      inside = line == START;
      continue;
    }
    if (line == END) break;
    std::string_view dir = util::strip(line);
    if (dir.size() > FRAMEWORK.size() && dir.substr(dir.size() - FRAMEWORK.size()) == FRAMEWORK)
      dir.remove_suffix(FRAMEWORK.size());
    if (!dir.empty() && dir.front() == '/') dirs.push_back(util::normpath(dir));
  }
  return dirs;
}

std::optional<std::string> dialect_from_macros(std::string_view macros) {
  constexpr std::string_view CPLUSPLUS = "#define __cplusplus ";
  std::optional<long> value;
  bool strict = false;
  for (std::string_view line : util::split_lines(macros)) {
    if (line.substr(0, CPLUSPLUS.size()) == CPLUSPLUS) {
      std::string digits;
      for (char c : line.substr(CPLUSPLUS.size()))
        if (c >= '0' && c <= '9') digits += c;
      if (!digits.empty() && digits.size() <= 8) value = std::stol(digits);
    } else if (line.substr(0, 24) == "#define __STRICT_ANSI__ " || line == "#define __STRICT_ANSI__") {
      strict = true;
    }
  }
  if (!value) return std::nullopt;
  // The year as the "-std=" option spells it; a value past the last known standard is the next one.
  const char* year = *value > 202002L ? "2b" : *value > 201703L ? "20" : *value > 201402L ? "17" : "14";
  return std::string("-std=") + (strict ? "c++" : "gnu++") + year;
}

std::vector<std::string> build_environment(const std::string& workdir) {
  std::vector<std::string> env;
  // ccache's own default lies under the home directory, outside what the cache root's removal clears.
  if (!util::env_get("CCACHE_DIR")) env.push_back("CCACHE_DIR=" + build::cache_dir("quorvane-ccache"));
  // A compiler killed at its limit leaves its temporaries (cc*.s, *.o.tmp) where it wrote them: in the
  // caller's work directory they go when the caller removes it.
  if (!workdir.empty()) env.push_back("TMPDIR=" + workdir);
  return env;
}

Artifact failed_step(const std::string& out_path, const runtime::RunResult& r,
                     const runtime::RunOptions& opts) {
  // A compiler stopped by the file-size limit says only that it crashed: the limit is named first.
  if (r.returncode == -SIGXFSZ || r.stderr.find("File size limit exceeded") != std::string::npos) {
    if (auto limit = util::ulimit_words(RLIMIT_FSIZE))
      return Artifact{out_path, false,
                      "error: the build met the file-size limit (" + *limit + ")\n" + r.stderr};
  }
  if (!r.timed_out) return Artifact{out_path, false, r.stderr};
  return Artifact{out_path, false, "the build used " + limit_met(r, opts), true};
}

void write_once(const std::string& path, std::string_view data) {
  if (util::exists(path)) return;
  util::publish_new(path, data);
}

std::string exe_key(const runtime::ProcessRunner& runner, const std::string& cxx,
                    const std::vector<std::string>& flags, const std::vector<std::string>& link_inputs,
                    const std::string& source_code) {
  std::string text = cxx;
  text += '\0';
  text += compiler_identity(runner, cxx);
  for (const auto& f : flags) {
    text += '\0';
    text += f;
  }
  for (const auto& l : link_inputs) {
    text += '\0';
    text += l;
  }
  text += '\0';
  text += source_code;
  return util::sha1_hex(text);
}

void exe_place(const std::string& cached, const std::string& out_path) {
  std::error_code ec;
  if (util::exists(out_path)) fs::remove(out_path, ec);
  if (!ec && ::link(cached.c_str(), out_path.c_str()) == 0) return;
  // Another file system, or links not allowed: a copy, published by rename so that it replaces what is there.
  util::publish_copy(cached, out_path);
}

std::string program_source(const std::string& source_code, const std::string& out_path,
                           const std::string& workdir, bool through_ccache) {
  // The same text always compiles from the same path, so ccache recognises it across runs.
  if (through_ccache) return build::cache_dir("quorvane-ccsrc") + "/" + util::sha1_hex(source_code) + ".cpp";
  return workdir + "/" + util::path_name(out_path) + ".cpp";
}

Artifact build_program(const runtime::ProcessRunner& runner, const std::string& source_code,
                       const std::string& out_path, const std::vector<std::string>& flags,
                       const std::vector<std::string>& head, const std::string& workdir,
                       const std::string& cxx, const std::vector<std::string>& link_inputs, int timeout_sec) {
  runtime::RunOptions opts = timed(timeout_sec);
  opts.env_overrides = build_environment(workdir);
  const std::vector<std::string> cc = ccache_prefix();
  const std::vector<std::string> driver = {cxx};
  const std::string depfile = out_path + ".d";
  // -MD, not -MMD: headers found through -isystem directories count as system headers and would go
  // unrecorded.
  const std::vector<std::string> deps = {"-MD", "-MF", depfile};
  ::unlink(depfile.c_str());  // only this build's dependency list may describe its output
  // A hit may have left a hard link to a cache entry here, and some linkers (mold) write an existing output
  // in place: every build starts from a fresh name.
  ::unlink(out_path.c_str());
  if (!cc.empty()) {
    // The link needs the fast-linker answer: a first probe of the driver runs while the compile does.
    const std::optional<std::vector<std::string>> known = known_linker(cxx);
    std::future<std::vector<std::string>> linker;
    if (!known) linker = std::async(std::launch::async, [&runner, &cxx] { return fast_linker(runner, cxx); });
    const std::string kept = program_source(source_code, out_path, workdir, true);
    write_once(kept, source_code);
    std::string object = out_path + ".o";
    ::unlink(object.c_str());
    const std::vector<std::string> compile_tail = {"-c", kept, "-o", object};
    auto compiled = runner.run(concat({&cc, &driver, &head, &flags, &deps, &compile_tail}), opts);
    // A build that fails through the precompiled header is done again without it, so that its errors read
    // as they always did and a header gone stale costs a build, never another program.
    if (!compiled.ok() && !head.empty() && !compiled.timed_out) {
      compiled = runner.run(concat({&cc, &driver, &flags, &deps, &compile_tail}), opts);
      if (compiled.ok()) drop_head(head);  // it built without: the header no longer loads
    }
    if (!compiled.ok()) return failed_step(out_path, compiled, opts);
    const std::vector<std::string> fl = known ? *known : linker.get();
    const std::vector<std::string> obj = {object};
    const std::vector<std::string> out_tail = {"-o", out_path};
    auto linked = runner.run(concat({&driver, &flags, &fl, &obj, &link_inputs, &out_tail}), opts);
    if (!linked.ok()) return failed_step(out_path, linked, opts);
    return Artifact{out_path, true, linked.stderr};
  }
  const std::string src = program_source(source_code, out_path, workdir, false);
  util::overwrite_file(src, source_code);
  const std::vector<std::string> fl = fast_linker(runner, cxx);
  const std::vector<std::string> srcv = {src};
  const std::vector<std::string> out_tail = {"-o", out_path};
  auto built = runner.run(concat({&driver, &head, &flags, &fl, &deps, &srcv, &link_inputs, &out_tail}), opts);
  if (!built.ok() && !head.empty() && !built.timed_out) {
    built = runner.run(concat({&driver, &flags, &fl, &deps, &srcv, &link_inputs, &out_tail}), opts);
    if (built.ok()) drop_head(head);
  }
  if (!built.ok()) return failed_step(out_path, built, opts);
  return Artifact{out_path, true, built.stderr};
}

}  // namespace detail

namespace testing {

void reset_ccache() {
  std::lock_guard lock(g_ccache_mu);
  g_ccache.reset();
}

void reset_fast_linker() {
  std::lock_guard lock(g_linker_mu);
  g_linker.clear();
}

void set_fast_linker(const std::string& cxx, std::vector<std::string> flags) {
  std::lock_guard lock(g_linker_mu);
  g_linker.remove_if([&](const auto& e) { return e.first == cxx; });
  g_linker.emplace_front(cxx, std::move(flags));
  if (g_linker.size() > LINKER_MEMO_SIZE) g_linker.pop_back();
}

void reset_compiler_identity() {
  std::lock_guard lock(g_identity_mu);
  g_identity.clear();
  g_builtin_dirs.clear();
  g_search_report.clear();
  g_dialect.clear();
  reset_probe_rests();
}

}  // namespace testing

Artifact compile_program(const runtime::ProcessRunner& runner, const std::string& source_code,
                         const std::string& out_path, const BuildOptions& opts) {
  const std::vector<std::string> link_inputs = resolve_link_inputs(opts.link_inputs);
  std::string key = detail::exe_key(runner, opts.cxx, opts.flags, link_inputs, source_code);
  DepCache cache(build::cache_dir("quorvane-exe"), "",
                 [&runner, &opts] { return builtin_include_dirs(runner, opts.cxx); });
  if (auto hit = cache.lookup(key)) {
    detail::exe_place(*hit, out_path);
    return Artifact{out_path, true, ""};
  }
  runtime::RunOptions head_opts = timed(opts.timeout_sec);
  head_opts.env_overrides = detail::build_environment(opts.workdir);
  // Made before the build starts: the cache keeps no build that read a file written while it ran.
  const std::vector<std::string> head = head_include(runner, opts.cxx, opts.flags, source_code, head_opts);
  auto start = fs::file_time_type::clock::now();
  Artifact art = detail::build_program(runner, source_code, out_path, opts.flags, head, opts.workdir,
                                       opts.cxx, link_inputs, opts.timeout_sec);
  if (art.build_ok && util::exists(out_path))
    cache.store(key, out_path, out_path + ".d", start, Publish::copy,
                detail::program_source(source_code, out_path, opts.workdir, !ccache_prefix().empty()));
  return art;
}

Artifact compile_program(const runtime::ProcessRunner& runner, const BuildRequest& req) {
  return compile_program(runner, req.source_code, req.out_path,
                         {.flags = req.flags,
                          .workdir = req.workdir,
                          .cxx = req.cxx,
                          .link_inputs = req.link_inputs,
                          .timeout_sec = req.timeout_sec});
}

std::pair<Artifact, Artifact> compile_pair(const runtime::ProcessRunner& runner, const BuildRequest& a,
                                           const BuildRequest& b) {
  auto fa = std::async(std::launch::async, [&runner, &a] { return compile_program(runner, a); });
  std::future<Artifact> fb;
  try {
    fb = std::async(std::launch::async, [&runner, &b] { return compile_program(runner, b); });
  } catch (...) {
    fa.wait();
    throw;
  }
  fa.wait();
  fb.wait();
  Artifact ra = fa.get();
  Artifact rb = fb.get();
  return {std::move(ra), std::move(rb)};
}

}  // namespace quorvane::adapters::cpp::build
