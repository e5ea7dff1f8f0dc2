// Parsing C++ text from memory with libclang: include discovery, per-thread flags, the process-wide memos of
// translation units and in-file function lists, error diagnostics and the walks over the syntax tree.
#pragma once

#include <clang-c/Index.h>

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/language/cpp/analysis/clang_util.hpp"
#include "util/errors.hpp"

namespace quorvane::adapters::cpp::analysis {

// The name under which every source text is parsed; a node located in this file belongs to the source.
inline constexpr std::string_view IN_FILE = "in.cpp";

using Flags = std::vector<std::string>;

// libclang returned no translation unit; kind() names libclang's error code ("Failure", "Crashed", ...).
class ParseFailure : public Error {
 public:
  explicit ParseFailure(std::string kind);
  const std::string& kind() const noexcept { return kind_; }
  const char* type_name() const noexcept override { return "ParseFailure"; }

 private:
  std::string kind_;
};

// One parsed source: owns the translation unit and the index it was parsed with (disposed in that order).
// libclang's units are not safe under concurrent use, so every analysis holds lock() while it reads one.
class ParsedUnit {
 public:
  ParsedUnit(CXIndex index, CXTranslationUnit tu, std::string source, Flags extra);
  ~ParsedUnit();
  ParsedUnit(const ParsedUnit&) = delete;
  ParsedUnit& operator=(const ParsedUnit&) = delete;

  CXTranslationUnit tu() const noexcept { return tu_; }
  CXCursor root() const { return clang_getTranslationUnitCursor(tu_); }
  // The exact text that was parsed; offsets into it are bytes.
  const std::string& source() const noexcept { return source_; }
  const Flags& extra() const noexcept { return extra_; }
  std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(mu_); }

 private:
  CXIndex index_;
  CXTranslationUnit tu_;
  std::string source_;
  Flags extra_;
  mutable std::recursive_mutex mu_;
};

using UnitPtr = std::shared_ptr<const ParsedUnit>;

// The in-file function definitions of one unit, in walk order; holds the unit alive for its cursors.
struct FunctionList {
  UnitPtr unit;
  std::vector<CXCursor> funcs;
  std::unique_lock<std::recursive_mutex> lock() const { return unit->lock(); }
};

using FunctionListPtr = std::shared_ptr<const FunctionList>;

// Stores the calling thread's extra parse flags (empty when absent or empty), replacing earlier ones.
void set_parse_args(const std::optional<Flags>& flags);

// The calling thread's extra parse flags; empty if it never stored any.
const Flags& extra();

// "-std=c++17", "-fPIC", then "-isystem" pairs of the machine's clang++; computed once per process.
const Flags& parse_args();

// The unit of `source` parsed with parse_args() then `extra`; memoised by (source, extra). Throws ParseFailure.
UnitPtr tu(const std::string& source, const Flags& extra = {});

// At most 5 distinct error texts of the unit (extra, or the thread's flags when extra is empty); a failed
// parse gives the single entry "libclang parse failed: <kind>". Never throws for a failed parse.
std::vector<std::string> parse_errors(const std::string& source, const Flags& extra = {});

// Calls f on `node` and then on every descendant in pre-order, unpruned. f returns void, bool (false stops)
// or Walk (Skip passes over the node's subtree).
template <class F>
void walk(CXCursor node, F&& f) {
  switch (detail::as_walk(f, node)) {
    case Walk::Recurse: visit_descendants(node, f); break;
    case Walk::Skip:
    case Walk::Stop: break;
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
    if (in && clang_getCursorKind(c) == CXCursor_FunctionDecl && clang_isCursorDefinition(c) != 0) return f(c);
    return true;
  });
}

// In-file struct and class definitions, pre-order (nested and local records included, templates not).
template <class F>
void infile_records(const ParsedUnit& unit, F&& f) {
  detail::walk_infile(unit, [&](CXCursor c, bool) {
    CXCursorKind k = clang_getCursorKind(c);
    if ((k == CXCursor_StructDecl || k == CXCursor_ClassDecl) && clang_isCursorDefinition(c) != 0) return f(c);
    return true;
  });
}

// Everything funcs(tu(source, extra)) produces, memoised by (source, extra). Throws ParseFailure.
FunctionListPtr infile_funcs(const std::string& source, const Flags& extra = {});

namespace detail {

// A bounded least-recently-used memo keyed by (source, flags), safe under concurrent use.
template <class V>
class LruMemo {
 public:
  explicit LruMemo(std::size_t capacity) : capacity_(capacity) {}

  std::shared_ptr<const V> get(const std::string& source, const Flags& extra) {
    std::lock_guard lk(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->extra == extra && it->source == source) {
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().value;
      }
    }
    return nullptr;
  }

  // Stores a value; when the key is already held (a concurrent miss), keeps and returns the held one.
  std::shared_ptr<const V> put(const std::string& source, const Flags& extra, std::shared_ptr<const V> value) {
    std::lock_guard lk(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->extra == extra && it->source == source) {
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().value;
      }
    }
    entries_.push_front({source, extra, std::move(value)});
    if (entries_.size() > capacity_) entries_.pop_back();
    return entries_.front().value;
  }

  std::size_t size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::string source;
    Flags extra;
    std::shared_ptr<const V> value;
  };
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // most recently used first
};

// Runs `program` -E -x c++ -v - (stdin /dev/null) and reads its include list; the two base flags alone on
// any failure (not found, time-out, unreadable output).
Flags discover_include_flags(const std::string& program, std::chrono::milliseconds timeout);

// The include flags that a compiler's verbose standard error lists, after the two base flags.
Flags include_flags_from(std::string_view stderr_text);

}  // namespace detail

}  // namespace quorvane::adapters::cpp::analysis
