// The conditions and comparisons of two sources as the compiler reads them, so that the decisions a rewrite
// kept of the original are told from those it adds: not by their text, which a rename changes, but by a form
// in which a parameter stands for its position, a local for its type, its initializer and its place among
// the locals alike, any other name for the entity it names and a constant for its value. Parentheses and
// alternative tokens leave no trace in it; another operand or operator gives another form.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/language/cpp/analysis/records.hpp"

namespace quorvane::adapters::cpp::analysis {

// One decision of a source: a comparison, a logical operation, a call, or a condition of a branch.
struct DecisionForm {
  unsigned line = 0, col = 0;          // where its extent begins (1-based, byte columns)
  unsigned end_line = 0, end_col = 0;  // where it ends, one past its last character
  unsigned op_line = 0, op_col = 0;    // its operator token, or a call's name; 0 where there is none
  bool expanded = false;               // it comes out of a macro: no form is read of it
  std::string form;
};

// Every decision in the function bodies of `source`; empty when it does not parse.
std::vector<DecisionForm> decision_forms(const std::string& source, const ParseFlags& flags = {});

// The decisions of the original and of its rewrite, both parsed at the first question.
class KeptDecisions {
 public:
  KeptDecisions(std::string original, std::string rewrite, ParseFlags flags);
  // For the rewrite's decision whose operator (or call) stands at `line`:`col`, else the one whose extent
  // begins there: whether the original has one of the same form. None where the compiler's reading places
  // no decision of the rewrite there, or the decisions placed there disagree.
  std::optional<bool> kept_at(unsigned line, unsigned col) const;
  // The same for the rewrite's decision that spans exactly from `line`:`col` to `end_line`:`end_col`.
  std::optional<bool> kept_over(unsigned line, unsigned col, unsigned end_line, unsigned end_col) const;

 private:
  void read() const;
  template <class Match>
  std::optional<bool> answer(Match&& match) const;
  std::string original_text_, rewrite_text_;
  ParseFlags flags_;
  mutable std::once_flag read_;
  mutable std::set<std::string> original_;
  mutable std::vector<DecisionForm> rewrite_;
};

}  // namespace quorvane::adapters::cpp::analysis
