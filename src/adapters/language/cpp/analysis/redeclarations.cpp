/*
 * Finds another declaration of a function by walking the parsed unit's namespace scopes and
 * comparing USRs, the strings libclang gives alike to all declarations of one entity, and reports
 * the first match as file and line.
 */
#include "adapters/language/cpp/analysis/redeclarations.hpp"

#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/types_internal.hpp"

namespace quorvane::adapters::cpp::analysis {

std::optional<std::string> other_declaration(const std::string& source, const std::string& func,
                                             const ParseFlags& flags) {
  return detail::read_function<std::optional<std::string>>(
      source, func, flags, std::nullopt,
      [](CXCursor fn, const FunctionList& list) -> std::optional<std::string> {
        const std::string usr = take(clang_getCursorUSR(fn));
        // Two empty USRs would compare equal, so going on could match an unrelated function.
        if (usr.empty()) return std::nullopt;
        std::optional<std::string> found;
        // Declarations stand at namespace scope: bodies and classes are not entered.
        visit_descendants(list.unit->root(), [&](CXCursor c) -> Walk {
          const CXCursorKind k = clang_getCursorKind(c);
          // An extern "C" block can surface as an unexposed declaration, so that kind is entered
          // too.
          if (k == CXCursor_Namespace || k == CXCursor_LinkageSpec || k == CXCursor_UnexposedDecl)
            return Walk::Recurse;
          // The definition shares the USR, so it has to be excluded by cursor; an overload with
          // other parameters has a different USR.
          if (k == CXCursor_FunctionDecl && clang_equalCursors(c, fn) == 0 &&
              take(clang_getCursorUSR(c)) == usr) {
            unsigned line = 0;
            CXFile f = nullptr;
            // For a declaration that a macro produces, the expansion location is where the macro
            // is used, not where it is defined.
            clang_getExpansionLocation(clang_getCursorLocation(c), &f, &line, nullptr, nullptr);
            found =
                (f != nullptr ? take(clang_getFileName(f)) : std::string("?")) + ":" + std::to_string(line);
            return Walk::Stop;
          }
          return Walk::Skip;
        });
        return found;
      });
}

}  // namespace quorvane::adapters::cpp::analysis
