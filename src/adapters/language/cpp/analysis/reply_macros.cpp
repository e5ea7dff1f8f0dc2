// The reply rule on macros: the names the compiler reads where the definition expands one.
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/reply_rules.hpp"

namespace quorvane::adapters::cpp::analysis::reply {

namespace {

// Reserved names that a macro of the standard headers may expand to without telling one build from another:
// the variadic parameters, the null pointer constant, offsetof and the pure floating-point constants.
constexpr std::array<std::string_view, 15> PURE_EXPANSIONS = {
    "__builtin_offsetof",  "__VA_ARGS__",         "__VA_OPT__",     "__null",
    "__builtin_inf",       "__builtin_inff",      "__builtin_infl", "__builtin_huge_val",
    "__builtin_huge_valf", "__builtin_huge_vall", "__builtin_nan",  "__builtin_nanf",
    "__builtin_nanl",      "__builtin_nans",      "__builtin_nansf"};

// A compiler's predefined macro that describes the target's types (limits, widths, sizes, byte order): the
// same for every build for one machine. The compiler's name and version, the optimisation level and the
// dialect are not among them.
bool describes_target_types(std::string_view s) {
  if (s.size() < 5 || s.substr(0, 2) != "__" || s.substr(s.size() - 2) != "__") return false;
  for (std::string_view p : {"__SIZEOF_", "__ORDER_"})
    if (s.rfind(p, 0) == 0) return true;
  if (s == "__CHAR_BIT__" || s == "__BYTE_ORDER__") return true;
  for (std::string_view q :
       {"_MAX__", "_MIN__", "_WIDTH__", "_TYPE__", "_EPSILON__", "_DIG__", "_MAX_EXP__", "_MIN_EXP__",
        "_MAX_10_EXP__", "_MIN_10_EXP__", "_DENORM_MIN__", "_C_SUFFIX__", "_HAS_DENORM__", "_HAS_INFINITY__",
        "_HAS_QUIET_NAN__", "_NORM_MAX__", "_RADIX__"})
    if (s.size() > q.size() && s.compare(s.size() - q.size(), q.size(), q) == 0) return true;
  return false;
}

// One definition of a macro: its parameters and the words of its replacement list, the names that pasting
// fixed tokens forms included.
struct MacroDef {
  std::vector<std::string> params;
  std::vector<std::string> words;
  // It pastes a parameter into a name (beyond an integer literal's suffix): the name formed is made of the
  // caller's tokens and stands nowhere in the text.
  bool pastes_argument = false;
};

bool integer_suffix(std::string_view s) {
  return !s.empty() && s.find_first_not_of("uUlLzZ") == std::string_view::npos;
}

MacroDef read_macro(CXCursor def) {
  MacroDef out;
  std::vector<KindedToken> toks = kinded_tokens(def);
  std::size_t i = 1;  // after the name
  if (clang_Cursor_isMacroFunctionLike(def) != 0 && i < toks.size() && is_punct(toks[i], "(")) {
    for (++i; i < toks.size() && !is_punct(toks[i], ")"); ++i)
      if (is_word(toks[i])) out.params.push_back(toks[i].spelling);
    ++i;
  }
  auto param = [&](const KindedToken& t) {
    return t.spelling == "__VA_ARGS__" ||
           std::find(out.params.begin(), out.params.end(), t.spelling) != out.params.end();
  };
  for (std::size_t j = i; j < toks.size(); ++j) {
    if (is_word(toks[j])) out.words.push_back(toks[j].spelling);
    if (!(j + 2 < toks.size() && is_punct(toks[j + 1], "##")) || (j > i && is_punct(toks[j - 1], "##")))
      continue;
    // A run `a ## b ## c` from its first operand.
    std::vector<const KindedToken*> run{&toks[j]};
    for (std::size_t k = j + 1; k + 1 < toks.size() && is_punct(toks[k], "##"); k += 2)
      run.push_back(&toks[k + 1]);
    bool operands = std::none_of(run.begin(), run.end(),
                                 [](const KindedToken* t) { return t->kind == CXToken_Punctuation; });
    if (!operands) continue;  // `, ## __VA_ARGS__` drops a comma
    bool argument = std::any_of(run.begin(), run.end(), [&](const KindedToken* t) { return param(*t); });
    bool suffix = run.size() == 2 && param(*run[0]) && !param(*run[1]) && integer_suffix(run[1]->spelling);
    if (argument && !suffix) {
      out.pastes_argument = true;
    } else if (!argument) {
      std::string name;
      for (const KindedToken* t : run) name += t->spelling;
      out.words.push_back(std::move(name));
    }
  }
  return out;
}

// The names the compiler reads where the definition expands a macro: the replacement lists of the macros
// expanded in it, followed through the macros those name. The token check sees only the macro's own name.
class MacroReader {
 public:
  MacroReader(CXCursor root, unsigned from, unsigned to, Findings& out) : out_(out) {
    CXFile main = clang_getFile(clang_Cursor_getTranslationUnit(root), IN_FILE.data());
    visit_descendants(root, [&](CXCursor c) {
      CXCursorKind k = clang_getCursorKind(c);
      if (k == CXCursor_MacroDefinition) {
        defs_[spelling(c)].push_back(c);
      } else if (k == CXCursor_MacroExpansion) {
        unsigned at = 0;
        CXFile f = nullptr;
        clang_getExpansionLocation(clang_getCursorLocation(c), &f, nullptr, nullptr, &at);
        if (f != nullptr && main != nullptr && clang_File_isEqual(f, main) != 0 && at >= from && at < to)
          used_.emplace_back(at, spelling(c));
      }
      return Walk::Skip;  // preprocessing entities stand at the top level only
    });
  }

  void run() {
    for (const auto& [at, name] : used_) {
      std::unordered_set<std::string> seen{name};
      expand(at, name, name, seen, 0);
    }
  }

 private:
  void expand(unsigned at, const std::string& macro, const std::string& name,
              std::unordered_set<std::string>& seen, int depth) {
    auto it = defs_.find(name);
    if (it == defs_.end() || depth > 32) return;
    for (CXCursor c : it->second) {
      const MacroDef def = read_macro(c);
      attributes(at, macro, c);
      if (def.pastes_argument) {
        const std::string m = "the rewrite pastes tokens into a name through the macro '" + name + "'";
        out_.push_back({.at = at, .key = m, .message = m, .pair = {}, .shown = {}});
      }
      for (const std::string& w : def.words) {
        if (std::find(def.params.begin(), def.params.end(), w) != def.params.end()) continue;
        if (!seen.insert(w).second) continue;
        word(at, macro, w, seen, depth);
      }
    }
  }

  // The attributes a macro's replacement list writes are the reply's where it expands the macro.
  void attributes(unsigned at, const std::string& macro, CXCursor def) {
    const std::vector<KindedToken> toks = kinded_tokens(def);
    std::vector<bool> seen(toks.size(), false);
    Findings found;
    for (std::size_t i = 1; i < toks.size(); ++i) attribute_specifier(toks, i, seen, found);
    for (Finding& f : found)
      out_.push_back({.at = at,
                      .key = std::move(f.key),
                      .message = f.message + " through the macro '" + macro + "'",
                      .pair = {},
                      .shown = {}});
  }

  void word(unsigned at, const std::string& macro, const std::string& w,
            std::unordered_set<std::string>& seen, int depth) {
    const std::string through = " through the macro '" + macro + "'";
    auto push = [&](const std::string& key, const std::string& message) {
      out_.push_back({.at = at, .key = key, .message = message, .pair = {}, .shown = {}});
    };
    if (w == "assert") {
      push("the rewrite adds an assert: its expansion depends on NDEBUG",
           "the rewrite adds an assert" + through + ": its expansion depends on NDEBUG");
      return;
    }
    if (harness_name(w)) {
      push("the rewrite uses the harness's name '" + w + "'",
           "the rewrite uses the harness's name '" + w + "'" + through);
      return;
    }
    if (w == "asm") {
      push("inline assembly", "inline assembly" + through);
      return;
    }
    if (w == "requires") {
      push("the rewrite adds a requires-expression", "the rewrite adds a requires-expression" + through);
      return;
    }
    if (w == "volatile" || w == "extern") {
      const std::string plain =
          w == "volatile" ? "the rewrite uses volatile" : "the rewrite adds an extern declaration";
      push(plain, plain + through);
      return;
    }
    auto def = defs_.find(w);
    if (reserved(w) && !pure_reserved(w) && !listed(PURE_EXPANSIONS, w)) {
      // A header's reserved macro is read through its own definition; the compiler's own macros and names
      // that are no macro at all (__LINE__, __builtin_FILE, __atomic_*) are what the compiler says they are.
      bool header_macro =
          def != defs_.end() && std::any_of(def->second.begin(), def->second.end(),
                                            [](CXCursor c) { return location_file(c) != nullptr; });
      if (!header_macro && !(def != defs_.end() && describes_target_types(w))) {
        push("the rewrite uses the reserved identifier '" + w + "'",
             "the rewrite uses the reserved identifier '" + w + "'" + through);
        return;
      }
    }
    if (def != defs_.end()) expand(at, macro, w, seen, depth + 1);
  }

  Findings& out_;
  std::unordered_map<std::string, std::vector<CXCursor>> defs_;
  std::vector<std::pair<unsigned, std::string>> used_;
};

}  // namespace

void macro_findings(const Definition& d, Findings& out) {
  MacroReader(d.root, start_of(d.fn), end_of(d.fn), out).run();
}

}  // namespace quorvane::adapters::cpp::analysis::reply
