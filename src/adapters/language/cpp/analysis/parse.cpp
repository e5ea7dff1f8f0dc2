#include "adapters/language/cpp/analysis/parse.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "adapters/language/cpp/build/compile.hpp"
#include "util/proc.hpp"
#include "util/newlines.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"


namespace quorvane::adapters::cpp::analysis {

namespace {

constexpr std::size_t MEMO_ENTRIES = 16;
constexpr std::size_t MAX_ERRORS = 5;
constexpr auto DISCOVERY_TIMEOUT = std::chrono::seconds(20);

thread_local Flags t_extra;

detail::LruMemo<ParsedUnit>& unit_memo() {
  static detail::LruMemo<ParsedUnit> memo(MEMO_ENTRIES);
  return memo;
}

detail::LruMemo<FunctionList>& funcs_memo() {
  static detail::LruMemo<FunctionList> memo(MEMO_ENTRIES);
  return memo;
}

Flags base_flags() { return {"-std=c++17", "-fPIC"}; }

const char* error_code_name(CXErrorCode code) {
  switch (code) {
    case CXError_Success: return "Success";
    case CXError_Failure: return "Failure";
    case CXError_Crashed: return "Crashed";
    case CXError_InvalidArguments: return "InvalidArguments";
    case CXError_ASTReadError: return "ASTReadError";
  }
  return "Failure";
}

bool is_directory(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

ParseFailure::ParseFailure(std::string kind)
    : Error("libclang returned no translation unit (" + kind + ")"), kind_(std::move(kind)) {}

ParsedUnit::ParsedUnit(CXIndex index, CXTranslationUnit tu, std::string source, Flags extra)
    : index_(index), tu_(tu), source_(std::move(source)), extra_(std::move(extra)) {}

ParsedUnit::~ParsedUnit() {
  if (tu_ != nullptr) clang_disposeTranslationUnit(tu_);
  if (index_ != nullptr) clang_disposeIndex(index_);
}

void set_parse_args(const std::optional<Flags>& flags) { t_extra = flags ? *flags : Flags{}; }

const Flags& extra() { return t_extra; }

namespace detail {

Flags include_flags_from(std::string_view stderr_text) {
  Flags out = base_flags();
  bool grab = false;
  for (const std::string& line : util::split_lines(stderr_text)) {
    if (line.find("search starts here:") != std::string::npos) {
      grab = true;
    } else if (line.find("End of search list.") != std::string::npos) {
      break;
    } else if (grab) {
      std::string_view d = util::strip(line);
      if (auto cut = d.find(" (framework"); cut != std::string_view::npos) d = util::strip(d.substr(0, cut));
      std::string dir(d);
      if (!dir.empty() && is_directory(dir)) {
        out.push_back("-isystem");
        out.push_back(dir);
      }
    }
  }
  return out;
}

Flags discover_include_flags(const std::string& program, std::chrono::milliseconds timeout) {
  // Started directly rather than through the sandbox: the parser sits below it and needs only this one run.
  util::ProcResult r;
  try {
    r = util::run_process({program, "-E", "-x", "c++", "-v", "-"}, {.timeout = timeout});
  } catch (const std::exception&) {
    return base_flags();  // not startable, or no descriptors or memory left to start it with
  }
  if (r.timed_out || !util::is_valid_utf8(r.err)) return base_flags();
  return include_flags_from(util::universal_newlines(r.err));
}

}  // namespace detail

const Flags& parse_args() {
  static std::once_flag once;
  static Flags flags;
  std::call_once(once, [] {
    flags = detail::discover_include_flags(std::string(build::CXX), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          DISCOVERY_TIMEOUT));
  });
  return flags;
}

UnitPtr tu(const std::string& source, const Flags& extra) {
  if (auto hit = unit_memo().get(source, extra)) return hit;

  const Flags& base = parse_args();
  std::vector<const char*> argv;
  argv.reserve(base.size() + extra.size());
  for (const auto& a : base) argv.push_back(a.c_str());
  for (const auto& a : extra) argv.push_back(a.c_str());

  // Owned here until ParsedUnit takes them, so a failed parse or allocation disposes of both.
  std::unique_ptr<void, void (*)(CXIndex)> index(clang_createIndex(0, 0), clang_disposeIndex);
  if (index == nullptr) throw ParseFailure("Failure");
  CXUnsavedFile unsaved{IN_FILE.data(), source.data(), static_cast<unsigned long>(source.size())};
  CXTranslationUnit raw_unit = nullptr;
  CXErrorCode code = clang_parseTranslationUnit2(index.get(), IN_FILE.data(), argv.data(),
                                                 static_cast<int>(argv.size()), &unsaved, 1, CXTranslationUnit_None,
                                                 &raw_unit);
  std::unique_ptr<CXTranslationUnitImpl, void (*)(CXTranslationUnit)> unit(raw_unit, clang_disposeTranslationUnit);
  if (code != CXError_Success || unit == nullptr)
    throw ParseFailure(error_code_name(code == CXError_Success ? CXError_Failure : code));
  auto parsed = std::make_shared<const ParsedUnit>(index.get(), unit.get(), source, extra);
  unit.release();
  index.release();
  return unit_memo().put(source, extra, std::move(parsed));
}

std::vector<std::string> parse_errors(const std::string& source, const Flags& extra_flags) {
  const Flags& flags = extra_flags.empty() ? extra() : extra_flags;
  UnitPtr unit;
  try {
    unit = tu(source, flags);
  } catch (const ParseFailure& e) {
    return {"libclang parse failed: " + e.kind()};
  } catch (const std::exception& e) {
    return {std::string("libclang parse failed: ") + type_name_of(e)};
  }
  auto lk = unit->lock();
  std::vector<std::string> out;
  std::set<std::string> seen;
  unsigned n = clang_getNumDiagnostics(unit->tu());
  for (unsigned i = 0; i < n; ++i) {
    std::unique_ptr<void, void (*)(CXDiagnostic)> d(clang_getDiagnostic(unit->tu(), i), clang_disposeDiagnostic);
    if (clang_getDiagnosticSeverity(d.get()) >= CXDiagnostic_Error) {
      std::string text = take(clang_getDiagnosticSpelling(d.get()));
      if (seen.insert(text).second) out.push_back(std::move(text));
    }
    if (out.size() >= MAX_ERRORS) break;
  }
  return out;
}

FunctionListPtr infile_funcs(const std::string& source, const Flags& extra) {
  if (auto hit = funcs_memo().get(source, extra)) return hit;
  UnitPtr unit = tu(source, extra);
  auto list = std::make_shared<FunctionList>();
  list->unit = unit;
  {
    auto lk = unit->lock();
    funcs(*unit, [&](CXCursor c) {
      list->funcs.push_back(c);
      return true;
    });
  }
  return funcs_memo().put(source, extra, std::move(list));
}

}  // namespace quorvane::adapters::cpp::analysis
