// One walk over a function and the definitions of the user's code it leads into, for the questions that
// follow calls (side effects, shared state): what each node shows is the question's, the order, the memo,
// the depth limit and the handling of recursion are the walk's.
#pragma once

#include <clang-c/Index.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvane::adapters::cpp::analysis {

// How deep a walk follows calls before it gives up.
inline constexpr int MAX_CALL_DEPTH = 32;

// Functions, methods, constructors, destructors, conversions and function templates.
bool is_function_like(CXCursorKind k);

// One call on the way from the function asked about to what was found: "calls 'spend'".
struct CallStep {
  std::string verb;
  std::string name;
};

// What a walk found, and the calls that lead from the function asked about to where it was found.
struct CallFinding {
  std::vector<CallStep> via;
  std::string what;
};

// A definition that a node leads into, the cursor whose name the step shows, and the step's verb.
struct Callee {
  CXCursor def;
  CXCursor named;
  std::string_view verb;
};

// What one question looks for.
class CallRules {
 public:
  virtual ~CallRules() = default;
  // What the node shows by itself; when nothing, the definitions it leads into may be appended to `next`,
  // in the order they are followed.
  virtual std::optional<std::string> look(CXCursor node, std::vector<Callee>& next) = 0;
  // What a whole definition shows beyond its nodes, asked after them.
  virtual std::optional<std::string> after(CXCursor /*def*/) { return std::nullopt; }
};

struct CursorHash {
  std::size_t operator()(CXCursor c) const { return clang_hashCursor(c); }
};
struct CursorEq {
  bool operator()(CXCursor a, CXCursor b) const { return clang_equalCursors(a, b) != 0; }
};

// Final answers of one question, by definition: a finding, or none for a definition whose whole reach was
// walked. It may be kept for later walks of the same question over the same unit.
using CallMemo = std::unordered_map<CXCursor, std::optional<CallFinding>, CursorHash, CursorEq>;

// The first thing `rules` find in `fn` or, depth first in source order, in what it leads into. A recursive
// call adds nothing; a definition is walked once per walk; a step deeper than MAX_CALL_DEPTH is a finding
// of its own ("calls 'f' through more than 32 nested functions of the file, whose effects are not
// followed"), never remembered.
std::optional<CallFinding> walk_calls(CXCursor fn, CallRules& rules, CallMemo& memo);

}  // namespace quorvane::adapters::cpp::analysis
