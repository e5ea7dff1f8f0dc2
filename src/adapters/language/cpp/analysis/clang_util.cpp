#include "adapters/language/cpp/analysis/clang_util.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace quorvane::adapters::cpp::analysis {

namespace {

// Translation phase 2: a backslash, blanks and a line break are no characters at all.
std::string without_splices(std::string s) {
  for (std::size_t i = s.find('\\'); i != std::string::npos; i = s.find('\\', i)) {
    std::size_t j = s.find_first_not_of(" \t\v\f", i + 1);
    if (j != std::string::npos && s[j] == '\r') ++j;
    if (j != std::string::npos && s[j] == '\n')
      s.erase(i, j + 1 - i);
    else
      ++i;
  }
  return s;
}

void append_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// An identifier's universal character names as the characters they name.
std::string without_ucns(const std::string& s) {
  if (s.find('\\') == std::string::npos) return s;
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::size_t digits = i + 1 < s.size() ? (s[i + 1] == 'u' ? 4 : s[i + 1] == 'U' ? 8 : 0) : 0;
    if (s[i] == '\\' && digits != 0 && i + 2 + digits <= s.size()) {
      const std::string hex = s.substr(i + 2, digits);
      if (hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
        append_utf8(out, std::stoul(hex, nullptr, 16));
        i += 1 + digits;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The punctuators that digraphs, trigraphs and the alternative tokens spell.
constexpr std::array<std::pair<std::string_view, std::string_view>, 26> SECOND_SPELLINGS = {{
    {"<:", "["},      {":>", "]"},      {"<%", "{"},    {"%>", "}"},    {"%:", "#"},      {"%:%:", "##"},
    {"?\?=", "#"},    {"?\?(", "["},    {"?\?)", "]"},  {"?\?<", "{"},  {"?\?>", "}"},    {"?\?!", "|"},
    {"?\?'", "^"},    {"?\?-", "~"},    {"?\?/", "\\"}, {"and", "&&"},  {"or", "||"},     {"not", "!"},
    {"bitand", "&"},  {"bitor", "|"},   {"xor", "^"},   {"compl", "~"}, {"and_eq", "&="}, {"or_eq", "|="},
    {"xor_eq", "^="}, {"not_eq", "!="},
}};

// Owns a token list so that it is disposed on every path.
class TokenList {
 public:
  explicit TokenList(CXCursor c) : tu_(clang_Cursor_getTranslationUnit(c)) {
    if (tu_ != nullptr) clang_tokenize(tu_, clang_getCursorExtent(c), &toks_, &n_);
  }
  ~TokenList() {
    if (toks_ != nullptr) clang_disposeTokens(tu_, toks_, n_);
  }
  TokenList(const TokenList&) = delete;
  TokenList& operator=(const TokenList&) = delete;

  unsigned size() const { return n_; }
  std::string spelling(unsigned i) const { return take(clang_getTokenSpelling(tu_, toks_[i])); }
  CXTokenKind kind(unsigned i) const { return clang_getTokenKind(toks_[i]); }
  CXSourceRange extent(unsigned i) const { return clang_getTokenExtent(tu_, toks_[i]); }

 private:
  CXTranslationUnit tu_ = nullptr;
  CXToken* toks_ = nullptr;
  unsigned n_ = 0;
};

unsigned offset_of(CXSourceLocation loc) {
  unsigned off = 0;
  clang_getExpansionLocation(loc, nullptr, nullptr, nullptr, &off);
  return off;
}

}  // namespace

std::string take(CXString s) {
  const char* p = clang_getCString(s);
  std::string out = p != nullptr ? p : "";
  clang_disposeString(s);
  return out;
}

std::string spelling(CXCursor c) { return take(clang_getCursorSpelling(c)); }

std::string spelling(CXType t) { return take(clang_getTypeSpelling(t)); }

CXFile location_file(CXCursor c) {
  CXFile f = nullptr;
  clang_getExpansionLocation(clang_getCursorLocation(c), &f, nullptr, nullptr, nullptr);
  return f;
}

std::optional<std::string> file_name(CXCursor c) {
  CXFile f = location_file(c);
  if (f == nullptr) return std::nullopt;
  return take(clang_getFileName(f));
}

CXCursor first_child(CXCursor c) {
  CXCursor out = clang_getNullCursor();
  visit_descendants(c, [&](CXCursor k) {
    out = k;
    return Walk::Stop;
  });
  return out;
}

std::vector<CXCursor> children(CXCursor c) {
  std::vector<CXCursor> out;
  visit_descendants(c, [&](CXCursor k) {
    out.push_back(k);
    return Walk::Skip;
  });
  return out;
}

std::vector<Token> tokens(CXCursor c) {
  TokenList list(c);
  std::vector<Token> out;
  out.reserve(list.size());
  for (unsigned i = 0; i < list.size(); ++i) {
    CXSourceRange r = list.extent(i);
    out.push_back({list.spelling(i), offset_of(clang_getRangeStart(r)), offset_of(clang_getRangeEnd(r))});
  }
  return out;
}

void compiler_reading(CXTokenKind& kind, std::string& spelling) {
  spelling = without_splices(std::move(spelling));
  if (kind == CXToken_Punctuation || kind == CXToken_Keyword) {
    for (std::size_t i = 0; i < spelling.size(); ++i)  // "??(" within "<??(": trigraphs first
      if (spelling.compare(i, 2, "??") == 0 && i + 2 < spelling.size())
        for (const auto& [second, first] : SECOND_SPELLINGS)
          if (second.size() == 3 && second[0] == '?' && second[2] == spelling[i + 2]) {
            spelling.replace(i, 3, first);
            break;
          }
    for (const auto& [second, first] : SECOND_SPELLINGS)
      if (spelling == second) {
        spelling = std::string(first);
        kind = CXToken_Punctuation;
        break;
      }
  } else if (kind == CXToken_Identifier) {
    spelling = without_ucns(spelling);
  }
}

std::vector<std::string> token_spellings(CXCursor c) {
  // Read like kinded_tokens, without the offsets: this is the hot one.
  TokenList list(c);
  std::vector<std::string> out;
  out.reserve(list.size());
  for (unsigned i = 0; i < list.size(); ++i) {
    CXTokenKind kind = list.kind(i);
    std::string spelling = list.spelling(i);
    compiler_reading(kind, spelling);
    out.push_back(std::move(spelling));
  }
  return out;
}

std::vector<KindedToken> kinded_tokens(CXCursor c) {
  TokenList list(c);
  std::vector<KindedToken> out;
  out.reserve(list.size());
  for (unsigned i = 0; i < list.size(); ++i) {
    KindedToken t{list.kind(i), list.spelling(i), offset_of(clang_getRangeStart(list.extent(i)))};
    compiler_reading(t.kind, t.spelling);
    out.push_back(std::move(t));
  }
  return out;
}

bool is_const_storage(CXType t, References refs) {
  for (int depth = 0; depth < 32; ++depth) {
    t = clang_getCanonicalType(t);
    if (clang_isConstQualifiedType(t) != 0) return true;
    switch (t.kind) {
      case CXType_ConstantArray:
      case CXType_IncompleteArray:
      case CXType_VariableArray:
      case CXType_DependentSizedArray:
        t = clang_getArrayElementType(t);
        break;
      case CXType_LValueReference:
      case CXType_RValueReference:
        if (refs == References::keep) return false;
        t = clang_getPointeeType(t);
        break;
      default:
        return false;
    }
  }
  return false;
}

}  // namespace quorvane::adapters::cpp::analysis

namespace quorvane::adapters::cpp::analysis {

namespace {

// A mutable field, or a field or base of the record `t` of which `test(type, depth + 1)` holds.
bool any_member(CXType t, int depth, bool (*test)(CXType, int)) {
  struct Seen {
    int depth;
    bool (*test)(CXType, int);
    bool found = false;
  } seen{depth, test};
  clang_Type_visitFields(
      t,
      [](CXCursor f, CXClientData d) {
        auto* s = static_cast<Seen*>(d);
        s->found = clang_CXXField_isMutable(f) != 0 || s->test(clang_getCursorType(f), s->depth + 1);
        return s->found ? CXVisit_Break : CXVisit_Continue;
      },
      &seen);
  if (seen.found) return true;
  for (CXCursor k : children(clang_getTypeDeclaration(t)))
    if (clang_getCursorKind(k) == CXCursor_CXXBaseSpecifier && test(clang_getCursorType(k), depth + 1))
      return true;
  return false;
}

}  // namespace

bool holds_pointer(CXType t, int depth) {
  t = clang_getCanonicalType(t);
  if (depth > 8) return true;
  switch (t.kind) {
    case CXType_Pointer:
    case CXType_BlockPointer:
    case CXType_MemberPointer:
    case CXType_LValueReference:
    case CXType_RValueReference:
      return true;
    case CXType_ConstantArray:
    case CXType_IncompleteArray:
    case CXType_VariableArray:
      return holds_pointer(clang_getArrayElementType(t), depth + 1);
    case CXType_Record: {
      return clang_isPODType(t) == 0 || any_member(t, depth, &holds_pointer);
    }
    default:
      return false;
  }
}

namespace {
bool const_text_pointer(CXType t) {
  if (t.kind != CXType_Pointer) return false;
  CXType p = clang_getCanonicalType(clang_getPointeeType(t));
  if (clang_isConstQualifiedType(p) == 0) return false;
  switch (p.kind) {
    case CXType_Char_S:
    case CXType_Char_U:
    case CXType_SChar:
    case CXType_UChar:
    case CXType_WChar:
    case CXType_Char16:
    case CXType_Char32:
      return true;
    default:
      return false;
  }
}
}  // namespace

bool holds_indirection(CXType t) {
  t = clang_getCanonicalType(t);
  for (int depth = 0; depth < 8; ++depth) {
    if (t.kind != CXType_ConstantArray && t.kind != CXType_IncompleteArray && t.kind != CXType_VariableArray)
      break;
    t = clang_getCanonicalType(clang_getArrayElementType(t));
  }
  // A closure is code kept with the object, whatever it captures.
  if (t.kind == CXType_Record && spelling(t).find("(lambda at ") != std::string::npos) return true;
  return !const_text_pointer(t) && holds_pointer(t);
}

bool reaches_writable(CXType t, int depth) {
  t = clang_getCanonicalType(t);
  if (depth > 8) return true;
  switch (t.kind) {
    case CXType_Pointer:
    case CXType_LValueReference:
    case CXType_RValueReference: {
      CXType p = clang_getCanonicalType(clang_getPointeeType(t));
      if (p.kind == CXType_FunctionProto || p.kind == CXType_FunctionNoProto) return false;
      return clang_isConstQualifiedType(p) == 0 || reaches_writable(p, depth + 1);
    }
    case CXType_BlockPointer:
    case CXType_MemberPointer:
      return true;
    case CXType_ConstantArray:
    case CXType_IncompleteArray:
    case CXType_VariableArray:
      return reaches_writable(clang_getArrayElementType(t), depth + 1);
    case CXType_Record: {
      CXCursor decl = clang_getTypeDeclaration(t);
      if (clang_Location_isInSystemHeader(clang_getCursorLocation(decl)) != 0) {
        std::string name = spelling(t);
        for (std::string_view shallow :
             {"std::unique_ptr<", "std::shared_ptr<", "std::weak_ptr<", "std::function<", "std::span<",
              "std::reference_wrapper<", "std::move_only_function<"})
          if (name.rfind(shallow, 0) == 0) return true;
        return false;
      }
      return any_member(t, depth, &reaches_writable);
    }
    default:
      return false;
  }
}

}  // namespace quorvane::adapters::cpp::analysis
