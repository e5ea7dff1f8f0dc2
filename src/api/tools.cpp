/*
 * Puts the C++ adapters' answers into plain strings and small structs, so that callers need none
 * of the adapter types. The functions that look at one source file all get its text and flags from
 * the same helper, so the reported error, the function count and the compiler's check agree on how
 * the file is read. For a refused unit the parser's error is worked out first, and a real compiler
 * then decides whether the unit or the parser is at fault. Where errors are absorbed, Interrupted
 * is let through first, so a stop request is not mistaken for a failed probe.
 */
#include "api/tools.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "adapters/language/cpp/analysis/analysis.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/build/compile.hpp"
#include "adapters/language/cpp/build/toolchain.hpp"
#include "adapters/language/cpp/cmake_ctest.hpp"
#include "adapters/language/cpp/compile_db.hpp"
#include "adapters/language/cpp/detectors.hpp"
#include "adapters/language/cpp/transforms/catalogue.hpp"
#include "api/engine_internal.hpp"
#include "engine/words.hpp"
#include "runtime/sandbox.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/paths.hpp"
#include "util/proc.hpp"

namespace quorvane::api {

namespace cpp = adapters::cpp;

std::vector<RuleInfo> rule_catalogue() {
  std::vector<RuleInfo> out;
  // A transform without a name or rationale still gets its entry, with an empty string in that
  // place.
  for (const auto& t : cpp::transforms::ALL())
    out.push_back({t->name().value_or(""), std::string(t->rationale().value_or(""))});
  return out;
}

bool has_libclang() {
  try {
    auto f = cpp::analysis::facade();
    // The probe text has to define a function: a library that loads but finds nothing in it counts
    // as absent.
    return !f->all_functions("int quorvane_probe() { return 0; }\n", {}).empty();
  } catch (const Interrupted&) {
    throw;
  } catch (...) {
    return false;
  }
}

std::optional<std::string> sanitizer_toolchain() {
  auto tc = cpp::build::sanitizer_toolchain(runtime::sandbox_runner());
  if (!tc) return std::nullopt;
  return tc->cxx + " " + tc->std_flag;
}

std::vector<std::string> ccache_prefix() { return cpp::build::ccache_prefix(); }

std::vector<std::string> fast_linker(const std::string& cxx) {
  return cpp::build::fast_linker(runtime::sandbox_runner(), cxx);
}

std::optional<std::string> find_compile_db(std::string_view path) { return cpp::compile_db::find(path); }

std::vector<DbUnit> load_compile_db(std::string_view path, std::ostream& notes) {
  std::vector<DbUnit> out;
  // The loop's range is a member of the returned temporary, which keeps the whole database alive
  // until the loop ends. The units belong to nobody else, so their fields can be moved out.
  for (auto& tu : detail::load_units(path, runtime::sandbox_runner()).units) {
    // Has to come before the moves below, which empty the unit this line is made from. The flush
    // shows the note at once, even on a buffered stream.
    if (std::string line = detail::dropped_flags_line(tu); !line.empty()) notes << line << std::flush;
    out.push_back({std::move(tu.file), std::move(tu.flags), std::move(tu.compiler)});
  }
  return out;
}

Discovery discover_ctest(const std::string& build_dir, const std::optional<std::string>& target_file) {
  auto d = cpp::discover_ctest(runtime::sandbox_runner(), build_dir, target_file);
  return {.test_command = std::move(d.test_command),
          .bench_command = std::move(d.bench_command),
          .bench_argv = std::move(d.bench_argv),
          .build_command = std::move(d.build_command)};
}

namespace {

// The file's text and the parse flags a single-file run gives it; none when it cannot be read.
std::optional<std::pair<std::string, std::vector<std::string>>> single_file_parse(
    const std::string& file, const std::map<std::string, std::vector<std::string>>& build) {
  std::string source;
  try {
    source = util::read_text(file);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // at() cannot throw here, because own_include puts "parse_flags" in its result even when the
  // build map lacks it.
  return std::make_pair(std::move(source), detail::own_include(file, build).at("parse_flags"));
}

}  // namespace

std::optional<std::string> first_compile_error(const std::string& file,
                                               const std::map<std::string, std::vector<std::string>>& build) {
  const auto unit = single_file_parse(file, build);
  if (!unit) return std::nullopt;
  const auto at = cpp::analysis::first_error(unit->first, unit->second);
  if (!at) return std::nullopt;
  // An error that carries no file of its own is reported against the file asked about; one inside
  // a header keeps the header's name.
  return (at->file.empty() ? file : at->file) + ":" + std::to_string(at->line) + ":" +
         std::to_string(at->column) + ": error: " + at->text;
}

namespace {

// The database's compiler when it is one of a known name, resolved on PATH (never a path the database
// wrote), else the one the builds use.
std::string checking_compiler(const std::string& named) {
  // For "/opt/bin/x86_64-linux-gnu-g++-12" the directory goes first. The "-12" is then cut for the
  // name test only, leaving "x86_64-linux-gnu-g++", which ends in "-g++" and is known. The search
  // on PATH uses the full "x86_64-linux-gnu-g++-12", so the version asked for is kept.
  const std::string base = util::path_name(named);
  std::string_view name = base;
  // A version suffix ("g++-12") and a target prefix ("x86_64-linux-gnu-g++") are the known forms.
  if (const std::size_t dash = name.rfind('-');
      dash != std::string_view::npos && dash + 1 < name.size() &&
      name.substr(dash + 1).find_first_not_of("0123456789.") == std::string_view::npos)
    name = name.substr(0, dash);
  bool known = false;
  // Equality is tested first, so a name that only ends with the compiler's is longer than it and
  // the index before the match is in range. The dash requirement turns down a name such as
  // "myg++".
  for (std::string_view c : {"c++", "g++", "clang++"})
    if (name == c || (name.ends_with(c) && name[name.size() - c.size() - 1] == '-')) known = true;
  // A target prefix may be any text, so the whole name is also held to these characters before it
  // is looked up.
  const bool plain =
      base.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.+-") ==
      std::string::npos;
  if (known && plain)
    if (std::optional<std::string> found = util::find_executable(base)) return *found;
  return cpp::build::default_cxx();
}

}  // namespace

UnparsedUnit judge_unparsed(const std::string& file,
                            const std::map<std::string, std::vector<std::string>>& build,
                            const std::string& compiler, const std::string& reason) {
  UnparsedUnit out;
  // When the parse reports no error, the line has no position: "hot.cpp: error: " and the reason
  // given.
  out.error = first_compile_error(file, build).value_or(util::path_name(file) + ": error: " + reason);
  const auto unit = single_file_parse(file, build);
  // An unreadable file gives the compiler nothing to check, so only the error is returned.
  if (!unit) return out;
  const std::string cxx = checking_compiler(compiler);
  // "-x c++" applies to the inputs after it, so the source path has to be added last.
  std::vector<std::string> argv{cxx, "-fsyntax-only", "-x", "c++"};
  argv.insert(argv.end(), unit->second.begin(), unit->second.end());
  // Absolute, as the isolated run starts in a folder of its own.
  const std::filesystem::path whole = std::filesystem::absolute(file);
  argv.push_back(whole.string());
  runtime::RunResult r;
  try {
    runtime::RunOptions opts = runtime::cpu_bounded(120);
    opts.isolate = true;
    opts.cwd = whole.parent_path().string();
    r = runtime::sandbox_runner().run(argv, opts);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception&) {
    return out;  // not asked: the error stands as the parser read it
  }
  // Only a zero exit within the time limit puts the blame on the parser. A timeout proves nothing,
  // so the unit's error stands.
  if (r.timed_out || r.returncode != 0) return out;
  // The file name goes where a function's name would stand, which is how compile_error_skip
  // recognises this skip. The error stays set beside it, so callers have to test parser_skip
  // first.
  out.parser_skip = engine::Skip{.func = util::path_name(file),
                                 .reason = "the program's parser (" + cpp::analysis::parser_version() +
                                           ") cannot read this unit, which " + util::path_name(cxx) +
                                           " compiles; it was left out (" + out.error + ")",
                                 .stage = std::string(engine::words::stage::PARSE)};
  return out;
}

const engine::Skip* compile_error_skip(const std::string& file, const std::vector<engine::Skip>& skips) {
  const std::string name = util::path_name(file);
  // Both tests are needed, as other skips share the stage. The pointer returned leads into the
  // caller's vector and holds only while that vector is unchanged.
  const auto it = std::find_if(skips.begin(), skips.end(), [&](const engine::Skip& s) {
    return s.stage == engine::words::stage::PARSE && s.func == name;
  });
  return it == skips.end() ? nullptr : &*it;
}

std::optional<std::size_t> free_function_count(const std::string& file,
                                               const std::map<std::string, std::vector<std::string>>& build) {
  const auto unit = single_file_parse(file, build);
  if (!unit) return std::nullopt;
  // Zero is a real answer, for a file that defines no free function, and differs from none, for a
  // file that could not be read.
  return cpp::detect_all_functions(unit->first, unit->second).size();
}

void warm_up() {
  // The result is thrown away. The snippet includes a standard header so that the parser has to
  // find the system's include directories now.
  cpp::detect_all_growth(
      "#include <vector>\nstd::vector<int> f(int n) {\n  std::vector<int> v;\n"
      "  for (int i = 0; i < n; ++i) v.push_back(i);\n  return v;\n}\n");
  cpp::build::sanitizer_toolchain(runtime::sandbox_runner());
}

}  // namespace quorvane::api
