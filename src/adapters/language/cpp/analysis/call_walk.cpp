#include "adapters/language/cpp/analysis/call_walk.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "adapters/language/cpp/analysis/parse.hpp"

namespace quorvane::adapters::cpp::analysis {

bool is_function_like(CXCursorKind k) {
  switch (k) {
    case CXCursor_FunctionDecl:
    case CXCursor_CXXMethod:
    case CXCursor_Constructor:
    case CXCursor_Destructor:
    case CXCursor_ConversionFunction:
    case CXCursor_FunctionTemplate:
      return true;
    default:
      return false;
  }
}

namespace {

constexpr int NO_CYCLE = 1 << 30;

class CallWalk {
 public:
  CallWalk(CallRules& rules, CallMemo& memo) : rules_(rules), memo_(memo) {}

  std::optional<CallFinding> of(CXCursor def, int depth) {
    if (auto it = memo_.find(def); it != memo_.end()) return it->second;
    if (auto it = active_.find(def); it != active_.end()) {
      low_ = std::min(low_, it->second);  // a recursive call: that body is being walked already
      return std::nullopt;
    }
    if (open_set_.count(def) != 0) {
      // Walked already in this walk, and found clean provided that something still being walked is: lean
      // on the walk's root, so that nothing below is remembered before the whole walk is.
      low_ = 0;
      return std::nullopt;
    }
    const int outer_low = low_;
    const bool outer_cut = cut_;
    const std::size_t mark = open_.size();
    low_ = NO_CYCLE;
    cut_ = false;
    active_.emplace(def, depth);
    std::optional<CallFinding> found = walk_body(def, depth);
    active_.erase(def);
    if (found) {
      // The clean answers below leaned on this one, which is not clean.
      close_open(mark, false);
      if (!cut_) memo_.emplace(def, found);  // the depth limit's finding is not the definition's own
    } else if (low_ >= depth && !cut_) {
      // Nothing below leaned on a caller still being walked: this answer and those that leaned on it are
      // final.
      close_open(mark, true);
      memo_.emplace(def, std::nullopt);
    } else {
      open_.push_back(def);
      open_set_.insert(def);
    }
    low_ = std::min(outer_low, low_ < depth ? low_ : NO_CYCLE);
    cut_ = outer_cut || cut_;
    return found;
  }

 private:
  std::optional<CallFinding> walk_body(CXCursor def, int depth) {
    std::optional<CallFinding> found;
    std::vector<Callee> next;
    walk(def, [&](CXCursor c) {
      next.clear();
      if (std::optional<std::string> what = rules_.look(c, next)) {
        found = CallFinding{.via = {}, .what = std::move(*what)};
        return false;
      }
      for (const Callee& callee : next)
        if ((found = follow(callee, depth))) return false;
      return true;
    });
    if (!found)
      if (std::optional<std::string> what = rules_.after(def)) found = CallFinding{.via = {}, .what = *what};
    return found;
  }

  std::optional<CallFinding> follow(const Callee& callee, int depth) {
    if (depth >= MAX_CALL_DEPTH) {
      cut_ = true;
      return CallFinding{.via = {},
                         .what = std::string(callee.verb) + " '" + spelling(callee.named) +
                                 "' through more than " + std::to_string(MAX_CALL_DEPTH) +
                                 " nested functions of the file, whose effects are not followed"};
    }
    std::optional<CallFinding> inner = of(callee.def, depth + 1);
    if (inner)
      inner->via.insert(inner->via.begin(),
                        CallStep{.verb = std::string(callee.verb), .name = spelling(callee.named)});
    return inner;
  }

  // Settles the clean answers found since `mark`: remembered when `keep`, else dropped.
  void close_open(std::size_t mark, bool keep) {
    for (std::size_t i = mark; i < open_.size(); ++i) {
      if (keep) memo_.emplace(open_[i], std::nullopt);
      open_set_.erase(open_[i]);
    }
    open_.resize(mark);
  }

  CallRules& rules_;
  CallMemo& memo_;
  std::unordered_map<CXCursor, int, CursorHash, CursorEq> active_;  // definitions being walked, by depth
  // Definitions walked and found clean on the condition that one still being walked is, in walk order.
  std::vector<CXCursor> open_;
  std::unordered_set<CXCursor, CursorHash, CursorEq> open_set_;
  int low_ = NO_CYCLE;  // the smallest depth of a definition being walked that the current walk leaned on
  bool cut_ = false;    // the current walk met the depth limit
};

}  // namespace

std::optional<CallFinding> walk_calls(CXCursor fn, CallRules& rules, CallMemo& memo) {
  return CallWalk(rules, memo).of(fn, 0);
}

}  // namespace quorvane::adapters::cpp::analysis
