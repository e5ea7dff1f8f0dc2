#include <string_view>

#include "adapters/language/cpp/analysis/reply_rules.hpp"

namespace quorvane::adapters::cpp::analysis::reply {

namespace {

// The attributes written on the definition, by kind and spelling.
std::string attribute_words(CXCursor fn) {
  std::string out;
  for (CXCursor k : children(fn))
    if (clang_isAttribute(kind_of(k)) != 0)
      out += " [[" + spelling(k) + "#" + std::to_string(kind_of(k)) + "]]";
  return out;
}

}  // namespace

// What other units of the user's build see of the function: its linkage (another one, or inline, constexpr
// included, fails them at link time), its canonical type, whose spelling holds what it may throw (a caller
// compiled against the old declaration calls another function, or catches what now terminates), its
// attributes and its mangled name.
void interface_findings(const Definition& d, Findings& out) {
  const CXCursor fn = d.fn;
  add(out, start_of(fn), "the rewrite changes the linkage of '" + d.func + "'",
      std::to_string(clang_getCursorLinkage(fn)) + " " + std::to_string(clang_Cursor_getStorageClass(fn)) +
          " " + std::to_string(clang_Cursor_isFunctionInlined(fn)));
  const std::string type = spelling(clang_getCanonicalType(clang_getCursorType(fn)));
  const std::string attributes = attribute_words(fn);
  const std::string mangled = take(clang_Cursor_getMangling(fn));
  std::string shown = type;
  for (CXCursor k : children(fn))
    if (clang_isAttribute(kind_of(k)) != 0) shown += " [[" + spelling(k) + "]]";
  out.push_back({.at = start_of(fn),
                 .key = type + attributes + "\n" + mangled,
                 .message = "the rewrite changes the signature of '" + d.func + "': ",
                 .pair = "signature",
                 .shown = shown});
}

}  // namespace quorvane::adapters::cpp::analysis::reply
