/*
 * Turns a list into a vector by replacing the container name in its declaration and adding the
 * header. `no_handle_across_growth` walks the variable's uses up to the last growth call; `legal`
 * joins it with the test for a written name, while `refusals` uses it alone, so a skip names only
 * lists whose one obstacle is the alias.
 */
#include "adapters/language/cpp/transforms/list_to_vector.hpp"

#include <algorithm>

#include "adapters/language/cpp/detectors.hpp"
#include "adapters/language/cpp/transforms/tokens.hpp"

namespace quorvane::adapters::cpp::transforms {
namespace {

// `front` and `back` return references and `data` a pointer, so they count with the iterators: a
// vector that reallocates leaves them all dangling, where list nodes stay in place.
bool handle_member(std::string_view m) {
  static constexpr std::string_view HANDLES[] = {"begin",   "end",   "cbegin", "cend", "rbegin", "rend",
                                                 "crbegin", "crend", "front",  "back", "data"};
  return std::find(std::begin(HANDLES), std::end(HANDLES), m) != std::end(HANDLES);
}

bool growth_call(const std::vector<Token>& toks, std::size_t i) {
  return i + 2 < toks.size() && is_punct(toks[i + 1], ".") &&
         (is_ident(toks[i + 2], "push_back") || is_ident(toks[i + 2], "emplace_back"));
}

}  // namespace

bool no_handle_across_growth(const std::string& source, const ListSite& site,
                             const analysis::ParseFlags& flags) {
  if (!site.func || site.func->empty()) return false;
  std::optional<Span> span = detect_func_span(source, *site.func, flags);
  if (!span || site.type_start < span->first || site.type_start >= span->second) return false;
  std::vector<Token> toks = lex(source, span->first, span->second);
  std::vector<std::size_t> uses = plain_uses(toks, site.var);
  std::size_t last_growth = 0;
  bool grown = false;
  for (std::size_t i : uses)
    if (growth_call(toks, i)) last_growth = i, grown = true;
  // Without a growth call `last_growth` is still its initial 0 and marks no position, so the site
  // is refused.
  if (!grown) return false;
  bool declared = false;
  for (std::size_t i : uses) {
    // Uses after the last growth are not examined, which lets a list that is filled first and
    // iterated afterwards through.
    if (i >= last_growth) break;
    // The first use past the type is the declarator itself. In `std::list<int> v; v.size();
    // v.push_back(1);` the first `v` is skipped, `size` passes as no handle, and the walk stops at
    // `push_back`.
    if (!declared && toks[i].start > site.type_start) {
      declared = true;
      continue;
    }
    // A use ahead of the declaration must mean something else of the same name, and tokens cannot
    // tell the two apart.
    if (toks[i].start < site.type_start) return false;
    // Any use but a member call (a range-for, an argument, `&v`, a reference bound to it) may hold a handle.
    if (i + 2 >= toks.size() || !is_punct(toks[i + 1], ".") || toks[i + 2].kind != TokKind::ident)
      return false;
    if (handle_member(toks[i + 2].text)) return false;
  }
  return true;
}

engine::Contract ListToVector::contract() const {
  return engine::Contract{
      .precondition = {"the list is only grown at the back and iterated — no push_front, splice, middle "
                       "insert/erase, list-only reorder (sort/merge/reverse/unique/remove), or reliance on "
                       "node/iterator stability across insertions"},
      .postcondition = "output-equivalent"};
}

std::vector<ListSite> ListToVector::all_sites(const std::string& source) const {
  return detect_all_list(source, parse_flags());
}

bool ListToVector::legal(const std::string& source, const ListSite& site) const {
  return written(site) && no_handle_across_growth(source, site, parse_flags());
}

std::string ListToVector::illegal_because(const std::string& /*source*/, const ListSite& site) const {
  // Borrows the reason text from the skip, so both routes explain an alias in the same words.
  if (!written(site)) return alias_refusal(site.func.value_or("?"), "std::list").reason;
  return "an iterator, reference or pointer into the list '" + site.var + "' may outlive its growth in " +
         where();
}

std::vector<engine::Skip> ListToVector::refusals(const std::string& source) const {
  // The growth test is passed instead of `legal`, which demands a written name and would reject
  // every site that `alias_refusals` looks for.
  return alias_refusals(all_sites(source), "std::list",
                        [&](const ListSite& s) { return no_handle_across_growth(source, s, parse_flags()); });
}

RewriteResult ListToVector::rewrite(const std::string& source) const {
  std::optional<ListSite> s = site(source);
  if (!s) return std::nullopt;
  // The splice must come before `with_include`, since a line added higher up would shift the
  // declaration's offsets. `before` below is cut from the untouched source for the same reason.
  std::string text =
      with_include(splice(source, s->type_start, s->type_end, "std::vector"), "#include <vector>");
  std::string decl = "<" + s->elem + "> " + s->var + ";\n";
  std::string before = source.substr(s->type_start, s->type_end - s->type_start);
  return std::make_pair(std::move(text),
                        patch_header(s->func) + "-    " + before + decl + "+    std::vector" + decl);
}

}  // namespace quorvane::adapters::cpp::transforms
