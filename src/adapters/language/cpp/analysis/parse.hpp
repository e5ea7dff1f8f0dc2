// Parsing C++ text from memory with libclang: include discovery, the process-wide memo of
// translation units (each with its in-file function list and the results it keeps of the analyses that read
// nothing else), error diagnostics and the walks over the syntax tree.
#pragma once

#include <clang-c/Index.h>

#include <compare>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "adapters/language/cpp/analysis/clang_util.hpp"
#include "adapters/language/cpp/analysis/records.hpp"
#include "util/errors.hpp"

namespace quorvane::adapters::cpp::analysis {

// The name under which every source text is parsed; a node located in this file belongs to the source.
inline constexpr std::string_view IN_FILE = "in.cpp";

// libclang returned no translation unit; kind() names libclang's error code ("Failure", "Crashed", ...).
class ParseFailure : public Error {
 public:
  explicit ParseFailure(std::string kind);
  const std::string& kind() const noexcept { return kind_; }
  const char* type_name() const noexcept override { return "ParseFailure"; }

 private:
  std::string kind_;
};

struct FunctionList;

// The analyses whose results depend on nothing but the unit (its text and flags), so that the unit can keep
// them for every later question.
enum class Derived { sites, inventory, template_candidates, side_effects };

// One kept result: the analysis, and which of its results (the site kind for sites, else 0).
struct DerivedKey {
  Derived of = Derived::sites;
  int index = 0;
  friend auto operator<=>(const DerivedKey&, const DerivedKey&) = default;
};

// One parsed source: owns the translation unit and the index it was parsed with (disposed in that order).
// libclang's units are not safe under concurrent use, so every analysis holds lock() while it reads one.
class ParsedUnit {
 public:
  // Takes both handles; `bytes` is the unit's resource usage as the memo counts it.
  ParsedUnit(CXIndex index, CXTranslationUnit tu, std::string source, ParseFlags extra,
             std::size_t bytes = 0);
  ~ParsedUnit();
  ParsedUnit(const ParsedUnit&) = delete;
  ParsedUnit& operator=(const ParsedUnit&) = delete;

  CXTranslationUnit tu() const noexcept { return tu_; }
  CXCursor root() const { return clang_getTranslationUnitCursor(tu_); }
  // The exact text that was parsed; offsets into it are bytes.
  const std::string& source() const noexcept { return source_; }
  const ParseFlags& extra() const noexcept { return extra_; }
  // libclang's resource usage of the unit when it was parsed, summed over its kinds, in bytes.
  std::size_t memory_bytes() const noexcept { return bytes_; }
  std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(mu_); }

  // The result kept under `key`, or compute()'s, computed once under lock() and kept while the unit lives;
  // bytes_of(result) is added to the unit's size in the memo that holds it, so that the memo's byte limit
  // counts what its units keep. A key always holds one type T; a compute() that throws keeps nothing.
  template <class T, class Compute, class Bytes>
  std::shared_ptr<const T> derived(DerivedKey key, Compute&& compute, Bytes&& bytes_of) const {
    auto lk = lock();
    if (auto held = find_derived(key, typeid(T))) return std::static_pointer_cast<const T>(held);
    auto value = std::make_shared<const T>(compute());
    keep_derived(key, typeid(T), value, bytes_of(*value));
    return value;
  }

 private:
  friend std::shared_ptr<const FunctionList> infile_funcs(const std::string&, const ParseFlags&);

  struct Kept {
    const std::type_info* type = nullptr;
    std::shared_ptr<const void> value;
  };

  // Null when nothing is kept under `key`; throws std::logic_error when `type` is not the kept one's.
  std::shared_ptr<const void> find_derived(DerivedKey key, const std::type_info& type) const;
  void keep_derived(DerivedKey key, const std::type_info& type, std::shared_ptr<const void> value,
                    std::size_t bytes) const;

  CXIndex index_;
  CXTranslationUnit tu_;
  std::string source_;
  ParseFlags extra_;
  std::size_t bytes_;
  mutable std::recursive_mutex mu_;
  // The in-file function list, walked once; weak, so that the unit never holds itself alive through it.
  mutable std::optional<std::vector<CXCursor>> funcs_;
  mutable std::weak_ptr<const FunctionList> funcs_view_;
  mutable std::map<DerivedKey, Kept> derived_;
};

using UnitPtr = std::shared_ptr<const ParsedUnit>;

// The in-file function definitions of one unit, in walk order; holds the unit alive for its cursors.
struct FunctionList {
  UnitPtr unit;
  std::vector<CXCursor> funcs;
  std::unique_lock<std::recursive_mutex> lock() const { return unit->lock(); }
};

using FunctionListPtr = std::shared_ptr<const FunctionList>;

// "-std=c++20", "-fPIC", then "-isystem" pairs of the machine's clang++; kept for the process once the
// compiler has told them. Until then (it ran out of time) the two base flags, and the next call asks again.
const ParseFlags& parse_args();

// The unit of `source` parsed with parse_args() then `extra`; memoised by (source, extra), and callers that
// ask for one text at once wait for one parse. Throws ParseFailure.
UnitPtr tu(const std::string& source, const ParseFlags& extra = {});

// At most 5 distinct error texts of the unit parsed with `extra`; a failed parse gives the single entry
// "libclang parse failed: <kind>". Never throws for a failed parse.
std::vector<std::string> parse_errors(const std::string& source, const ParseFlags& extra = {});

// Where the unit's first error stands: `file` is empty for the parsed source itself, else the header's path.
struct ErrorAt {
  std::string file{};
  unsigned line = 0;
  unsigned column = 0;
  std::string text{};
};

// The first error (or fatal error) of the unit of `source` parsed with `extra`, as the compiler reports it;
// none when it parses cleanly or the parse itself failed. Never throws for a failed parse.
std::optional<ErrorAt> first_error(const std::string& source, const ParseFlags& extra = {});

// The parser library and its version, as people name it: "libclang 14.0.6".
std::string parser_version();

// The first error the unit of `source` parsed with `extra` reports whose text the unit of `baseline`, parsed
// the same way, does not report (so a header the flags cannot reach, which breaks both alike, counts
// nothing); "libclang parse failed: <kind>" when only `source` fails to parse; none otherwise. Never throws
// for a failed parse.
std::optional<std::string> added_parse_error(const std::string& baseline, const std::string& source,
                                             const ParseFlags& extra = {});

// Calls f on `node` and then on every descendant in pre-order, unpruned. f returns void, bool (false stops)
// or Walk (Skip passes over the node's subtree).
template <class F>
void walk(CXCursor node, F&& f) {
  switch (detail::as_walk(f, node)) {
    case Walk::Recurse:
      visit_descendants(node, f);
      break;
    case Walk::Skip:
    case Walk::Stop:
      break;
  }
}

namespace detail {
// Pruned walk from the root: subtrees located in another file are skipped at their root; f sees every other
// node with its file (null for built-in nodes) and whether that file is the source.
template <class F>
void walk_infile(const ParsedUnit& unit, F&& f) {
  CXFile last = nullptr;
  bool last_in = false;
  visit_descendants(unit.root(), [&](CXCursor c) -> Walk {
    CXFile lf = location_file(c);
    bool in = false;
    if (lf != nullptr) {
      if (lf != last) {
        last = lf;
        last_in = take(clang_getFileName(lf)) == IN_FILE;
      }
      if (!last_in) return Walk::Skip;
      in = true;
    }
    return f(c, in) ? Walk::Recurse : Walk::Stop;
  });
}
}  // namespace detail

// In-file function definitions (CXCursor_FunctionDecl only: no methods, no templates), pre-order.
// f returns bool: false stops the walk.
template <class F>
void funcs(const ParsedUnit& unit, F&& f) {
  detail::walk_infile(unit, [&](CXCursor c, bool in) {
    if (in && clang_getCursorKind(c) == CXCursor_FunctionDecl && clang_isCursorDefinition(c) != 0)
      return f(c);
    return true;
  });
}

// In-file struct and class definitions, pre-order (nested and local records included, templates not).
template <class F>
void infile_records(const ParsedUnit& unit, F&& f) {
  detail::walk_infile(unit, [&](CXCursor c, bool) {
    CXCursorKind k = clang_getCursorKind(c);
    if ((k == CXCursor_StructDecl || k == CXCursor_ClassDecl) && clang_isCursorDefinition(c) != 0)
      return f(c);
    return true;
  });
}

// Everything funcs(tu(source, extra)) produces, walked once per memoised unit; the same list object while
// anyone holds it. Throws ParseFailure.
FunctionListPtr infile_funcs(const std::string& source, const ParseFlags& extra = {});

}  // namespace quorvane::adapters::cpp::analysis
