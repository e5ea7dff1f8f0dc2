#include "adapters/language/cpp/analysis/clang_util.hpp"

namespace quorvane::adapters::cpp::analysis {

namespace {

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

std::vector<std::string> token_spellings(CXCursor c) {
  TokenList list(c);
  std::vector<std::string> out;
  out.reserve(list.size());
  for (unsigned i = 0; i < list.size(); ++i) out.push_back(list.spelling(i));
  return out;
}

std::vector<KindedToken> kinded_tokens(CXCursor c) {
  TokenList list(c);
  std::vector<KindedToken> out;
  out.reserve(list.size());
  for (unsigned i = 0; i < list.size(); ++i)
    out.push_back({list.kind(i), list.spelling(i), offset_of(clang_getRangeStart(list.extent(i)))});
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
