#include "adapters/language/cpp/analysis/parse.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "adapters/language/cpp/analysis/analysis_testing.hpp"
#include "adapters/language/cpp/analysis/parse_internal.hpp"
#include "adapters/language/cpp/build/compile.hpp"
#include "adapters/language/cpp/build/head_pch.hpp"
#include "adapters/language/cpp/build/probe_store.hpp"
#include "runtime/sandbox.hpp"
#include "util/newlines.hpp"
#include "util/strings.hpp"

namespace quorvane::adapters::cpp::analysis {

namespace {

constexpr std::size_t MAX_ERRORS = 5;
constexpr auto DISCOVERY_TIMEOUT = std::chrono::seconds(20);

// The dialect the harness builds in, so that a unit without its own "-std=" reads as it will be compiled; a
// unit's own flag comes later and wins.
ParseFlags base_flags() { return {std::string(build::STD), "-fPIC"}; }

const char* error_code_name(CXErrorCode code) {
  switch (code) {
    case CXError_Success:
      return "Success";
    case CXError_Failure:
      return "Failure";
    case CXError_Crashed:
      return "Crashed";
    case CXError_InvalidArguments:
      return "InvalidArguments";
    case CXError_ASTReadError:
      return "ASTReadError";
  }
  return "Failure";
}

bool is_directory(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The sum of libclang's resource usage kinds for the unit: what the memo counts against its byte limit.
std::size_t resource_bytes(CXTranslationUnit unit) {
  CXTUResourceUsage usage = clang_getCXTUResourceUsage(unit);
  std::size_t total = 0;
  for (unsigned i = 0; i < usage.numEntries; ++i) total += usage.entries[i].amount;
  clang_disposeCXTUResourceUsage(usage);
  return total;
}

// Every error diagnostic's text of the unit, in its order, repeats included.
std::vector<std::string> error_texts(const ParsedUnit& unit) {
  auto lk = unit.lock();
  std::vector<std::string> out;
  const unsigned n = clang_getNumDiagnostics(unit.tu());
  for (unsigned i = 0; i < n; ++i) {
    std::unique_ptr<void, void (*)(CXDiagnostic)> d(clang_getDiagnostic(unit.tu(), i),
                                                    clang_disposeDiagnostic);
    if (clang_getDiagnosticSeverity(d.get()) >= CXDiagnostic_Error)
      out.push_back(take(clang_getDiagnosticSpelling(d.get())));
  }
  return out;
}

std::string failed_parse_text(const std::exception& e) {
  if (const auto* pf = dynamic_cast<const ParseFailure*>(&e)) return "libclang parse failed: " + pf->kind();
  return std::string("libclang parse failed: ") + type_name_of(e);
}

// The parses under way, so that a second asker of the same text waits for the first one's unit.
struct InFlight {
  std::mutex mu;
  std::map<std::pair<std::string, ParseFlags>, std::shared_future<UnitPtr>> parses;
};

InFlight& in_flight() {
  static InFlight f;
  return f;
}

// The base flags with the compiler's include directories once it has told them; until then the base flags
// alone, and whether they are the known ones. The compiler is asked through `runner`.
std::pair<const ParseFlags*, bool> known_parse_args(const runtime::ProcessRunner& runner);

using UnitHandle = std::unique_ptr<CXTranslationUnitImpl, void (*)(CXTranslationUnit)>;
using IndexHandle = std::unique_ptr<void, void (*)(CXIndex)>;

struct Parsed {
  IndexHandle index{nullptr, clang_disposeIndex};
  UnitHandle unit{nullptr, clang_disposeTranslationUnit};
  CXErrorCode code = CXError_Failure;
};

Parsed parse_with(const std::string& source, const std::vector<const char*>& argv) {
  Parsed p;
  p.index.reset(clang_createIndex(0, 0));
  if (p.index == nullptr) throw ParseFailure("Failure");
  CXUnsavedFile unsaved{IN_FILE.data(), source.data(), static_cast<unsigned long>(source.size())};
  CXTranslationUnit raw_unit = nullptr;
  // The preprocessor's record keeps each macro's definition and where it is expanded: what a check of the
  // code the compiler reads needs beside the tokens.
  p.code =
      clang_parseTranslationUnit2(p.index.get(), IN_FILE.data(), argv.data(), static_cast<int>(argv.size()),
                                  &unsaved, 1, CXTranslationUnit_DetailedPreprocessingRecord, &raw_unit);
  p.unit.reset(raw_unit);
  return p;
}

bool has_error(CXTranslationUnit unit) {
  const unsigned n = clang_getNumDiagnostics(unit);
  for (unsigned i = 0; i < n; ++i) {
    std::unique_ptr<void, void (*)(CXDiagnostic)> d(clang_getDiagnostic(unit, i), clang_disposeDiagnostic);
    if (clang_getDiagnosticSeverity(d.get()) >= CXDiagnostic_Error) return true;
  }
  return false;
}

// Through the precompiled header of the source's system includes when there is one. A unit with an error
// is parsed again without it, so that errors read as they always did and a header that went stale or
// was dropped costs a parse, never a wrong answer.
Parsed parse_source(const std::string& source, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  argv.reserve(args.size() + 2);
  for (const auto& a : args) argv.push_back(a.c_str());
  const std::string head = build::include_head(source);
  if (!head.empty() && detail::head_args_allowed(args)) {
    if (std::optional<std::string> pch = detail::precompiled_head(head, args)) {
      std::vector<const char*> with = argv;
      with.push_back("-include-pch");
      with.push_back(pch->c_str());
      Parsed p = parse_with(source, with);
      if (p.code == CXError_Success && p.unit != nullptr && !has_error(p.unit.get())) {
        detail::count_parse_through_head();
        return p;
      }
      Parsed plain = parse_with(source, argv);
      // Fine without it: the header itself no longer loads, and is made again for the next parse.
      if (plain.code == CXError_Success && plain.unit != nullptr && !has_error(plain.unit.get()))
        detail::drop_precompiled_head(*pch);
      return plain;
    }
  }
  return parse_with(source, argv);
}

// The innermost ParseScope of the thread (0: none), and the source of their ids.
thread_local std::uint64_t current_scope = 0;
std::atomic<std::uint64_t> next_scope_id{0};

UnitPtr parse_now(const std::string& source, const ParseFlags& extra) {
  const auto [known, complete] = known_parse_args(runtime::sandbox_runner());
  std::vector<std::string> args = detail::search_order(*known, extra);
  // Owned here until ParsedUnit takes them, so a failed parse or allocation disposes of both.
  Parsed p = parse_source(source, args);
  if (p.code != CXError_Success || p.unit == nullptr)
    throw ParseFailure(error_code_name(p.code == CXError_Success ? CXError_Failure : p.code));
  std::size_t bytes = resource_bytes(p.unit.get());
  auto parsed = std::make_shared<const ParsedUnit>(p.index.get(), p.unit.get(), source, extra, bytes);
  p.unit.release();
  p.index.release();
  // Parsed without the include directories (the compiler did not answer in time): this caller's only.
  if (!complete) return parsed;
  return detail::unit_memo().put(source, extra, std::move(parsed), bytes, current_scope);
}

}  // namespace

ParseScope::ParseScope() : id_(next_scope_id.fetch_add(1) + 1), outer_(current_scope) { current_scope = id_; }

ParseScope::~ParseScope() {
  current_scope = outer_;
  detail::unit_memo().erase_owner(id_);
}

ParseFailure::ParseFailure(std::string kind)
    : Error("libclang returned no translation unit (" + kind + ")"), kind_(std::move(kind)) {}

ParsedUnit::ParsedUnit(CXIndex index, CXTranslationUnit tu, std::string source, ParseFlags extra,
                       std::size_t bytes)
    : index_(index), tu_(tu), source_(std::move(source)), extra_(std::move(extra)), bytes_(bytes) {}

ParsedUnit::~ParsedUnit() {
  if (tu_ != nullptr) clang_disposeTranslationUnit(tu_);
  if (index_ != nullptr) clang_disposeIndex(index_);
}

std::shared_ptr<const void> ParsedUnit::find_derived(DerivedKey key, const std::type_info& type) const {
  auto lk = lock();
  auto it = derived_.find(key);
  if (it == derived_.end()) return nullptr;
  if (*it->second.type != type)
    throw std::logic_error("a kept analysis result was asked for as another type");
  return it->second.value;
}

void ParsedUnit::keep_derived(DerivedKey key, const std::type_info& type, std::shared_ptr<const void> value,
                              std::size_t bytes) const {
  auto lk = lock();
  derived_.insert_or_assign(key, Kept{&type, std::move(value)});
  detail::unit_memo().charge(this, bytes);
}

namespace detail {

LruMemo<ParsedUnit>& unit_memo() {
  static LruMemo<ParsedUnit> memo(MemoLimits{}.entries, MemoLimits{}.bytes);
  return memo;
}

ParseFlags search_order(const ParseFlags& known, const ParseFlags& extra) {
  // The compiler's own directories are searched after the unit's -I and -isystem ones, as the compiler does:
  // a vendored header wins over an installed one of the same name.
  const std::size_t base = std::min(base_flags().size(), known.size());
  ParseFlags out(known.begin(), known.begin() + static_cast<std::ptrdiff_t>(base));
  out.insert(out.end(), extra.begin(), extra.end());
  out.insert(out.end(), known.begin() + static_cast<std::ptrdiff_t>(base), known.end());
  return out;
}

ParseFlags include_flags_from(std::string_view stderr_text) {
  ParseFlags out = base_flags();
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

std::optional<ParseFlags> try_discover_include_flags(const runtime::ProcessRunner& runner,
                                                     const std::string& program,
                                                     std::chrono::seconds timeout) {
  runtime::RunResult r;
  try {
    // Its CPU is bounded, its wall time only by a ceiling: a busy machine answers late, not wrongly.
    r = build::run_probe(runner, {program, "-E", "-x", "c++", "-v", "-"},
                         runtime::cpu_bounded(static_cast<int>(timeout.count())));
  } catch (const std::exception&) {
    return base_flags();  // not startable, or no descriptors or memory left to start it with
  }
  if (r.timed_out) return std::nullopt;
  // The runner replaces ill-formed UTF-8 with U+FFFD: such output is as unreadable as before it was decoded.
  if (r.stderr.find("\xEF\xBF\xBD") != std::string::npos) return base_flags();
  return include_flags_from(r.stderr);
}

}  // namespace detail

namespace {

std::mutex g_parse_args_mu;
std::optional<ParseFlags> g_parse_args;  // the include flags once a probe or a kept report gave them

std::pair<const ParseFlags*, bool> known_parse_args(const runtime::ProcessRunner& runner) {
  static const ParseFlags unknown = base_flags();
  std::lock_guard lock(g_parse_args_mu);
  std::optional<ParseFlags>& known = g_parse_args;
  if (known) return {&*known, true};
  // The report kept by an earlier process when there is one; a probe of this process's own otherwise.
  std::optional<std::string> report;
  try {
    report = build::include_search_report(runner, build::default_cxx());
  } catch (const std::exception&) {
  }
  if (report) return {&known.emplace(detail::include_flags_from(*report)), true};
  if (auto found = detail::try_discover_include_flags(runner, build::default_cxx(), DISCOVERY_TIMEOUT))
    return {&known.emplace(std::move(*found)), true};
  // A compiler that ran out of time is asked again by a later parse, not taken as one without directories;
  // meanwhile it rests, so parses go on with the base flags instead of waiting on it again.
  return {&unknown, false};
}

}  // namespace

// The probe isolates nothing, and the flags serve every parse of the process: the shared runner asks.
const ParseFlags& parse_args() { return detail::parse_args(runtime::sandbox_runner()); }

namespace detail {

const ParseFlags& parse_args(const runtime::ProcessRunner& runner) { return *known_parse_args(runner).first; }

void forget_parse_args() {
  std::lock_guard lock(g_parse_args_mu);
  g_parse_args.reset();
}

}  // namespace detail

UnitPtr tu(const std::string& source, const ParseFlags& extra) {
  if (auto hit = detail::unit_memo().get(source, extra)) return hit;
  // The harness generation and the checks beside it often ask for one text at once: one parse serves both.
  InFlight& flight = in_flight();
  std::promise<UnitPtr> mine;
  std::shared_future<UnitPtr> theirs;
  auto key = std::make_pair(source, extra);
  {
    std::lock_guard lk(flight.mu);
    auto [it, fresh] = flight.parses.try_emplace(key, mine.get_future().share());
    if (!fresh) theirs = it->second;
  }
  if (theirs.valid()) return theirs.get();
  auto done = [&] {
    std::lock_guard lk(flight.mu);
    flight.parses.erase(key);
  };
  try {
    // A parse that ended between the first look and the registration.
    UnitPtr unit = detail::unit_memo().get(source, extra);
    if (!unit) unit = parse_now(source, extra);
    mine.set_value(unit);
    done();
    return unit;
  } catch (...) {
    mine.set_exception(std::current_exception());
    done();
    throw;
  }
}

std::string parser_version() {
  // "Ubuntu clang version 14.0.6" or "clang version 14.0.6 (...)": the word after "version".
  const std::string full = take(clang_getClangVersion());
  const std::size_t at = full.find("version ");
  if (at == std::string::npos) return "libclang";
  const std::size_t from = at + 8;
  return "libclang " + full.substr(from, full.find(' ', from) - from);
}

std::vector<std::string> parse_errors(const std::string& source, const ParseFlags& extra) {
  UnitPtr unit;
  try {
    unit = tu(source, extra);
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
    std::unique_ptr<void, void (*)(CXDiagnostic)> d(clang_getDiagnostic(unit->tu(), i),
                                                    clang_disposeDiagnostic);
    if (clang_getDiagnosticSeverity(d.get()) >= CXDiagnostic_Error) {
      std::string text = take(clang_getDiagnosticSpelling(d.get()));
      if (seen.insert(text).second) out.push_back(std::move(text));
    }
    if (out.size() >= MAX_ERRORS) break;
  }
  return out;
}

std::optional<ErrorAt> first_error(const std::string& source, const ParseFlags& extra) {
  UnitPtr unit;
  try {
    unit = tu(source, extra);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto lk = unit->lock();
  const unsigned n = clang_getNumDiagnostics(unit->tu());
  for (unsigned i = 0; i < n; ++i) {
    std::unique_ptr<void, void (*)(CXDiagnostic)> d(clang_getDiagnostic(unit->tu(), i),
                                                    clang_disposeDiagnostic);
    if (clang_getDiagnosticSeverity(d.get()) < CXDiagnostic_Error) continue;
    ErrorAt at;
    at.text = take(clang_getDiagnosticSpelling(d.get()));
    const CXSourceLocation loc = clang_getDiagnosticLocation(d.get());
    CXFile f = nullptr;
    clang_getSpellingLocation(loc, &f, &at.line, &at.column, nullptr);
    if (f != nullptr && clang_Location_isFromMainFile(loc) == 0) at.file = take(clang_getFileName(f));
    return at;
  }
  return std::nullopt;
}

std::optional<std::string> added_parse_error(const std::string& baseline, const std::string& source,
                                             const ParseFlags& extra) {
  UnitPtr before;
  try {
    before = tu(baseline, extra);
  } catch (const std::exception&) {
    return std::nullopt;  // nothing to tell the rewrite's errors from
  }
  const std::vector<std::string> had = error_texts(*before);
  UnitPtr after;
  try {
    after = tu(source, extra);
  } catch (const std::exception& e) {
    return failed_parse_text(e);
  }
  const std::set<std::string> known(had.begin(), had.end());
  for (std::string& text : error_texts(*after))
    if (known.count(text) == 0) return std::move(text);
  return std::nullopt;
}

FunctionListPtr infile_funcs(const std::string& source, const ParseFlags& extra) {
  UnitPtr unit = tu(source, extra);
  auto lk = unit->lock();
  if (auto held = unit->funcs_view_.lock()) return held;
  if (!unit->funcs_) {
    std::vector<CXCursor> found;
    funcs(*unit, [&](CXCursor c) {
      found.push_back(c);
      return true;
    });
    unit->funcs_ = std::move(found);
    detail::unit_memo().charge(unit.get(),
                               sizeof(*unit->funcs_) + unit->funcs_->capacity() * sizeof(CXCursor));
  }
  auto list = std::make_shared<const FunctionList>(FunctionList{unit, *unit->funcs_});
  unit->funcs_view_ = list;
  return list;
}

namespace testing {

detail::MemoLimits set_unit_memo_limits(detail::MemoLimits limits) {
  detail::MemoLimits previous = detail::unit_memo().limits();
  detail::unit_memo().set_limits(limits);
  return previous;
}

void clear_unit_memo() { detail::unit_memo().clear(); }

std::size_t unit_memo_size() { return detail::unit_memo().size(); }

std::size_t unit_memo_bytes() { return detail::unit_memo().bytes(); }

}  // namespace testing

}  // namespace quorvane::adapters::cpp::analysis
