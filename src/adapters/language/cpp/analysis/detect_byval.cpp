/*
 * Builds, for each by-value record parameter of a function, the text of the same parameter as a
 * const reference. The parameter's type decides whether it qualifies, while the replacement is cut
 * from the source text, so the type stays spelled as written.
 */
#include "adapters/language/cpp/analysis/detect_byval.hpp"

#include "adapters/language/cpp/analysis/detect_helpers.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"
#include "util/strings.hpp"

namespace quorvane::adapters::cpp::analysis::detail {

std::vector<ByValSite> byval_in_fn(CXCursor fn, const std::string& source) {
  std::vector<ByValSite> out;
  int n = clang_Cursor_getNumArguments(fn);
  for (int i = 0; i < n; ++i) {
    CXCursor p = clang_Cursor_getArgument(fn, static_cast<unsigned>(i));
    CXType t = clang_getCursorType(p);
    if (t.kind == CXType_LValueReference || t.kind == CXType_RValueReference || t.kind == CXType_Pointer)
      continue;
    // The canonical type sees through aliases: an alias of a class is accepted, an alias of a
    // reference or pointer is not.
    if (clang_getCanonicalType(t).kind != CXType_Record) continue;
    std::size_t start = extent_start(p), end = extent_end(p), name_off = location(p);
    std::string name = spelling(p);
    // An unnamed parameter is skipped, and the offsets must be in order and within the source for
    // the substr calls below.
    if (name.empty() || name_off <= start || end > source.size() || name_off > end) continue;
    std::string old_text = source.substr(start, end - start);
    // The new text ends at the name, so a default argument would be lost.
    if (old_text.find('=') != std::string::npos) continue;
    std::string type_text(util::rstrip(std::string_view(source).substr(start, name_off - start)));
    if (type_text.empty()) continue;
    // Already const only when `const` is a whole word: `const_buffer b` still needs one.
    bool has_const =
        starts_with(type_text, "const") && (type_text.size() == 5 || !is_ident_char(type_text[5]));
    // `Order o` becomes `const Order& o`, and `const Order o` gives the same text without a second
    // `const`.
    std::string new_text = (has_const ? "" : "const ") + type_text + "& " + name;
    if (new_text == old_text) continue;
    out.push_back(ByValSite{.func = spelling(fn),
                            .start = start,
                            .end = end,
                            .new_text = std::move(new_text),
                            .old_text = std::move(old_text)});
  }
  return out;
}

}  // namespace quorvane::adapters::cpp::analysis::detail
