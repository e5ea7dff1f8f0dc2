/*
 * Looks up the detector for a kind of site in a compile-time table, runs it over the functions of
 * the parsed source and keeps the resulting list with the parsed unit. Control runs through
 * sites(), which rejects an unknown kind, gets the function list, takes its lock and asks the unit
 * for the list kept under that kind, with collect_sites() as the way to build it. The typed
 * functions at the end narrow that result to one vector, then pick its first site or the first one
 * in a named function. A kind's row in the table and the site type its typed function asks for
 * must agree.
 */
#include "adapters/language/cpp/analysis/detect.hpp"

#include <iterator>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "adapters/language/cpp/analysis/detect_byval.hpp"
#include "adapters/language/cpp/analysis/detect_fuse.hpp"
#include "adapters/language/cpp/analysis/detect_growth.hpp"
#include "adapters/language/cpp/analysis/detect_internal.hpp"
#include "adapters/language/cpp/analysis/detect_list.hpp"
#include "adapters/language/cpp/analysis/detect_map.hpp"
#include "adapters/language/cpp/analysis/detect_string_growth.hpp"
#include "adapters/language/cpp/analysis/detect_umap_growth.hpp"
#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/parse_internal.hpp"
#include "util/errors.hpp"

namespace quorvane::adapters::cpp::analysis {

namespace {

// One detector: the kind of site it finds and its per-function detector, which returns an optional site
// (at most one per function) or a list of them.
template <class R>
struct Row {
  SiteKind kind;
  R (*in_fn)(CXCursor, const std::string&);
};

// Deduces R from the function pointer, so rows with different return types can be listed side by
// side. That is also why the table is a tuple and not an array.
template <class R>
constexpr Row<R> row(SiteKind kind, R (*in_fn)(CXCursor, const std::string&)) {
  return {kind, in_fn};
}

// Every detector. A new one is its own file pair and one row here.
const auto DETECTORS = std::make_tuple(                         //
    row(SiteKind::growth, detail::growth_in_fn),                //
    row(SiteKind::string_growth, detail::string_growth_in_fn),  //
    row(SiteKind::umap_growth, detail::umap_growth_in_fn),      //
    row(SiteKind::map, detail::map_in_fn),                      //
    row(SiteKind::list, detail::list_in_fn),                    //
    row(SiteKind::fuse, detail::fuse_in_fn),                    //
    row(SiteKind::byval, detail::byval_in_fn));

// Tells the two result shapes apart at compile time: a detector returning std::optional falls to
// this primary template, one returning a vector to the specialization.
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// Runs one detector over the in-file functions of a locked list.
template <class R>
auto collect(const FunctionList& list, const Row<R>& detector) {
  // Both std::optional and std::vector have a value_type, so this names the site type for either
  // shape.
  std::vector<typename R::value_type> out;
  const std::string& source = list.unit->source();
  for (CXCursor fn : list.funcs) {
    // The choice has to be made at compile time, because the branch for one shape would not
    // compile for the other: a vector does not convert to bool in the `else if`.
    if constexpr (is_vector<R>::value) {
      auto found = detector.in_fn(fn, source);
      out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    } else if (auto site = detector.in_fn(fn, source)) {
      out.push_back(std::move(*site));
    }
  }
  return out;
}

// Calls f with the detector of `kind`; false when there is none.
template <class F>
bool with_detector(SiteKind kind, F&& f) {
  bool found = false;
  auto call_if_kind = [&](const auto& detector) {
    // Testing `found` first means the earliest row of a kind wins and f runs at most once, even if
    // two rows had the same kind.
    if (!found && detector.kind == kind) {
      found = true;
      f(detector);
    }
  };
  // The fold visits the rows in table order. f is instantiated for each row type although it runs
  // for one at most, so a callback must compile with all of them.
  std::apply([&](const auto&... detector) { (call_if_kind(detector), ...); }, DETECTORS);
  return found;
}

ValueError no_detector(SiteKind kind) {
  return ValueError("no detector for site kind " + std::to_string(static_cast<int>(kind)));
}

// The site_bytes overloads count only the heap memory a site owns; the size of the site object
// itself is covered by the vector's capacity in kept_bytes(). A new owning field in a site type
// needs a term here, or the kept size comes out too low.
std::size_t site_bytes(const GrowthSite& s) {
  return detail::heap_bytes(s.func) + detail::heap_bytes(s.var) + detail::heap_bytes(s.bound) +
         detail::heap_bytes(s.elem_type);
}
std::size_t site_bytes(const MapSite& s) {
  return detail::heap_bytes(s.func) + detail::heap_bytes(s.var) + detail::heap_bytes(s.key) +
         detail::heap_bytes(s.val);
}
std::size_t site_bytes(const ListSite& s) {
  return detail::heap_bytes(s.func) + detail::heap_bytes(s.var) + detail::heap_bytes(s.elem);
}
std::size_t site_bytes(const FuseSite& s) {
  // The spans are counted by capacity and not by size, since the whole allocation is held.
  return detail::heap_bytes(s.func) + detail::heap_bytes(s.var) + detail::heap_bytes(s.key) +
         s.accesses.capacity() * sizeof(Span) + detail::heap_bytes(s.indent);
}
std::size_t site_bytes(const ByValSite& s) {
  return detail::heap_bytes(s.func) + detail::heap_bytes(s.new_text) + detail::heap_bytes(s.old_text);
}

// std::get throws std::bad_variant_access when the list of `kind` holds another type than Site. It
// cannot tell apart the three growth kinds, which share GrowthSite, so a wrong kind among those
// would pass unnoticed.
template <class Site>
std::vector<Site> sites_of(SiteKind kind, const std::string& source, const ParseFlags& flags) {
  return std::get<std::vector<Site>>(sites(kind, source, flags));
}

// Takes the list by value so that its front element can be moved out instead of copied.
template <class Site>
std::optional<Site> first(std::vector<Site> found) {
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

// Overloads have the same name, so the earliest site in list order answers for all of them. The
// explicit std::move is needed because `s` is a reference, which a plain return would copy.
template <class Site>
std::optional<Site> named(std::vector<Site> found, const std::string& func) {
  for (auto& s : found)
    if (s.func == func) return std::move(s);
  return std::nullopt;
}

}  // namespace

namespace detail {

// The optional separates two outcomes: it stays empty when no row has the kind, which throws,
// while a source without sites still fills it with an empty list.
Sites collect_sites(SiteKind kind, const FunctionList& list) {
  std::optional<Sites> out;
  with_detector(kind, [&](const auto& detector) { out.emplace(collect(list, detector)); });
  if (!out) throw no_detector(kind);
  return std::move(*out);
}

std::size_t kept_bytes(const Sites& sites) {
  return std::visit(
      [](const auto& list) {
        // sizeof does not evaluate its operand, so list.front() is harmless on an empty list.
        // Unused slots count too: capacity 4 with 3 sites adds four site sizes.
        std::size_t n = sizeof(Sites) + list.capacity() * sizeof(list.front());
        for (const auto& s : list) n += site_bytes(s);
        return n;
      },
      sites);
}

}  // namespace detail

// The detectors read nothing but the unit, so each unit keeps every kind's list once it is found.
Sites sites(SiteKind kind, const std::string& source, const ParseFlags& flags) {
  // Runs with a callback that does nothing, just to learn whether the kind exists, so an unknown
  // kind throws before any parsing is done.
  if (!with_detector(kind, [](const auto&) {})) throw no_detector(kind);
  FunctionListPtr list = infile_funcs(source, flags);
  // Held to the end of the function: the detector's run and the copy made by the return both
  // happen under it, as locals are destroyed only after the return value is built.
  auto lk = list->lock();
  // The kind is the index of the key, so the lists of different kinds stay apart within one unit.
  auto kept = list->unit->derived<Sites>(
      DerivedKey{.of = Derived::sites, .index = static_cast<int>(kind)},
      [&] { return detail::collect_sites(kind, *list); },
      [](const Sites& s) { return detail::kept_bytes(s); });
  // Returns a copy, which lets first() and named() move sites out of their list without emptying
  // the one the unit keeps.
  return *kept;
}

std::vector<GrowthSite> all_growth(const std::string& source, const ParseFlags& flags) {
  return sites_of<GrowthSite>(SiteKind::growth, source, flags);
}
// Asks for the whole list even though one site is wanted, so the kept list also serves later
// questions about the same unit.
std::optional<GrowthSite> growth_ast(const std::string& source, const ParseFlags& flags) {
  return first(all_growth(source, flags));
}
std::optional<GrowthSite> growth_in_ast(const std::string& source, const std::string& func,
                                        const ParseFlags& flags) {
  return named(all_growth(source, flags), func);
}

std::vector<GrowthSite> all_string_growth(const std::string& source, const ParseFlags& flags) {
  return sites_of<GrowthSite>(SiteKind::string_growth, source, flags);
}
std::optional<GrowthSite> string_growth_in_ast(const std::string& source, const std::string& func,
                                               const ParseFlags& flags) {
  return named(all_string_growth(source, flags), func);
}

std::vector<GrowthSite> all_umap_growth(const std::string& source, const ParseFlags& flags) {
  return sites_of<GrowthSite>(SiteKind::umap_growth, source, flags);
}
std::optional<GrowthSite> umap_growth_in_ast(const std::string& source, const std::string& func,
                                             const ParseFlags& flags) {
  return named(all_umap_growth(source, flags), func);
}

std::vector<MapSite> all_map(const std::string& source, const ParseFlags& flags) {
  return sites_of<MapSite>(SiteKind::map, source, flags);
}
std::optional<MapSite> map_ast(const std::string& source, const ParseFlags& flags) {
  return first(all_map(source, flags));
}
std::optional<MapSite> map_in_ast(const std::string& source, const std::string& func,
                                  const ParseFlags& flags) {
  return named(all_map(source, flags), func);
}

std::vector<ListSite> all_list(const std::string& source, const ParseFlags& flags) {
  return sites_of<ListSite>(SiteKind::list, source, flags);
}
std::optional<ListSite> list_ast(const std::string& source, const ParseFlags& flags) {
  return first(all_list(source, flags));
}
std::optional<ListSite> list_in_ast(const std::string& source, const std::string& func,
                                    const ParseFlags& flags) {
  return named(all_list(source, flags), func);
}

std::vector<FuseSite> all_fuse(const std::string& source, const ParseFlags& flags) {
  return sites_of<FuseSite>(SiteKind::fuse, source, flags);
}
std::optional<FuseSite> fuse_ast(const std::string& source, const ParseFlags& flags) {
  return first(all_fuse(source, flags));
}
std::optional<FuseSite> fuse_in_ast(const std::string& source, const std::string& func,
                                    const ParseFlags& flags) {
  return named(all_fuse(source, flags), func);
}

// Unlike the other lists, this one can hold several sites for one function, in parameter order.
std::vector<ByValSite> byval_params(const std::string& source, const ParseFlags& flags) {
  return sites_of<ByValSite>(SiteKind::byval, source, flags);
}
// For a function with several by-value records, this gives only the first parameter that has a
// site.
std::optional<ByValSite> byval_in_ast(const std::string& source, const std::string& func,
                                      const ParseFlags& flags) {
  return named(byval_params(source, flags), func);
}

}  // namespace quorvane::adapters::cpp::analysis
