#include "adapters/language/cpp/regex_detect.hpp"

#include <mutex>
#include <utility>

#include "adapters/language/cpp/analysis/analysis.hpp"
#include "adapters/language/cpp/analysis/detect.hpp"
#include "util/errors.hpp"
#include "util/regex.hpp"
#include "util/strings.hpp"

namespace quorvane::adapters::cpp {

namespace {

// The fallback patterns read raw text: no comments, literals or scopes are known to them. Whatever they get
// wrong is caught by the transform's build and the gate.
const util::Regex& vec_pattern() {
  static const util::Regex re(R"(std::vector<\s*([^>]*?)\s*>\s+(\w+)\s*;)");
  return re;
}
const util::Regex& func_pattern() {
  static const util::Regex re(R"(([A-Za-z_]\w*)\s*\([^;{)]*\)\s*\{)");
  return re;
}
const util::Regex& bound_pattern() {
  static const util::Regex re(R"(for\s*\([^;]*;\s*\w+\s*<\s*([A-Za-z_]\w*))");
  return re;
}
// Anchored at the start that map_start() found, where it reads the groups in one pass.
const util::Regex& map_pattern() {
  static const util::Regex re(R"(\Gstd::map<\s*([^,]+?)\s*,\s*([^>]+?)\s*>\s+(\w+)\s*;)");
  return re;
}
// Matches at exactly the starts where map_pattern() does (a non-empty key up to the first comma, a non-empty
// mapped type up to the next '>', then the name), but without lazy groups, which the search retried from every
// "std::map<" of the text: a megabyte of them before one distant ">;" took minutes.
const util::Regex& map_start() {
  static const util::Regex re(R"(std::map<[^,]+,[^>]+>\s+\w+\s*;)");
  return re;
}

// True when `text` holds `lead` followed, in this order, by each of `then`. Every declaration match needs
// that much, and checking it first keeps a megabyte of unclosed template text from costing one lazy scan per
// occurrence of `lead`.
bool has_in_order(std::string_view text, std::string_view lead, std::string_view then) {
  auto pos = text.find(lead);
  if (pos == std::string_view::npos) return false;
  pos += lead.size();
  for (char c : then) {
    pos = text.find(c, pos);
    if (pos == std::string_view::npos) return false;
    ++pos;
  }
  return true;
}

std::mutex loader_mu;
detail::FacadeLoader& loader_slot() {
  static detail::FacadeLoader loader;
  return loader;
}

// Throws whatever the loader throws: a missing libclang shows here.
AnalysisFacade& load_facade() {
  detail::FacadeLoader loader;
  {
    std::lock_guard lk(loader_mu);
    loader = loader_slot();
  }
  return loader ? loader() : detail::load_real_facade();
}

// Runs one syntax-tree question; any failure of loading or of the analysis gives `fallback`. An interrupt is
// not a failure of the analysis and goes to the caller.
template <class R, class Call>
R guarded(Call&& call, R fallback) {
  try {
    return call(load_facade());
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception&) {
    return fallback;
  }
}

template <class Site>
std::vector<Site> as_list(std::optional<Site> site) {
  std::vector<Site> out;
  if (site) out.push_back(std::move(*site));
  return out;
}

bool has_name(const std::optional<std::string>& func) { return func.has_value() && !func->empty(); }

}  // namespace

namespace detail {

FacadeLoader set_facade_loader(FacadeLoader loader) {
  std::lock_guard lk(loader_mu);
  return std::exchange(loader_slot(), std::move(loader));
}

std::optional<std::string> enclosing_func(std::string_view head) {
  // A header match ends at a '{', so nothing after the last one can match: leaving that tail out keeps the
  // result and spares a scan that is quadratic on long brace-less text.
  auto last_brace = head.rfind('{');
  if (last_brace == std::string_view::npos) return std::nullopt;
  head = head.substr(0, last_brace + 1);
  std::optional<std::string> name;
  func_pattern().for_each(head, [&](const util::RegexMatch& m) {
    name = std::string(m.str(1));
    return true;
  });
  return name;
}

std::optional<GrowthSite> growth_regex(const std::string& source) {
  if (!has_in_order(source, "std::vector<", ">;")) return std::nullopt;
  auto decl = vec_pattern().search(source);
  if (!decl) return std::nullopt;
  std::string elem(decl->str(1));
  std::string var(decl->str(2));
  // A plain substring test: any mention of "<var>.reserve" counts, even in a comment or a longer name.
  if (source.find(var + ".reserve") != std::string::npos) return std::nullopt;
  // The name is word characters only, so it needs no escaping.
  util::Regex grow("\\b" + var + R"(\.(push_back|emplace_back)\s*\()", {.jit = false});
  if (!grow.search(source)) return std::nullopt;
  std::optional<std::string> bound;
  std::string_view after = std::string_view(source).substr(decl->end());
  if (auto b = bound_pattern().search(after)) bound = std::string(b->str(1));
  return GrowthSite{
      .func = enclosing_func(std::string_view(source).substr(0, decl->start())),
      .var = std::move(var),
      .bound = std::move(bound),
      .insert_at = decl->end(),
      .elem_type = std::move(elem),
  };
}

std::optional<MapSite> map_regex(const std::string& source) {
  if (!has_in_order(source, "std::map<", ",>;")) return std::nullopt;
  auto at = map_start().search(source);
  if (!at) return std::nullopt;
  auto m = map_pattern().search(source, at->start());
  if (!m) return std::nullopt;
  return MapSite{
      .func = enclosing_func(std::string_view(source).substr(0, m->start())),
      .var = std::string(m->str(3)),
      .key = std::string(util::strip(m->str(1))),
      .val = std::string(util::strip(m->str(2))),
      .type_start = m->start(),
      .type_end = m->start() + 8,
  };
}

}  // namespace detail

void set_parse_flags(const std::optional<ParseFlags>& flags) {
  ParseFlags list = flags.value_or(ParseFlags{});
  guarded<bool>(
      [&](AnalysisFacade& f) {
        f.set_parse_args(list);
        return true;
      },
      false);
}

std::optional<GrowthSite> detect_growth(const std::string& source) {
  auto site = guarded<std::optional<GrowthSite>>([&](AnalysisFacade& f) { return f.growth_ast(source); },
                                                 std::nullopt);
  return site ? site : detail::growth_regex(source);
}

std::vector<GrowthSite> detect_all_growth(const std::string& source) {
  auto sites = guarded<std::vector<GrowthSite>>([&](AnalysisFacade& f) { return f.all_growth(source); }, {});
  return sites.empty() ? as_list(detail::growth_regex(source)) : sites;
}

std::optional<GrowthSite> detect_growth_in(const std::string& source, const std::optional<std::string>& func) {
  auto site = guarded<std::optional<GrowthSite>>(
      [&](AnalysisFacade& f) -> std::optional<GrowthSite> {
        if (!has_name(func)) return std::nullopt;
        return f.growth_in_ast(source, *func);
      },
      std::nullopt);
  if (site) return site;
  auto fallback = detail::growth_regex(source);
  if (!func || !fallback) return fallback;
  return fallback->func == *func ? fallback : std::nullopt;
}

std::optional<MapSite> detect_map(const std::string& source) {
  auto site = guarded<std::optional<MapSite>>([&](AnalysisFacade& f) { return f.map_ast(source); }, std::nullopt);
  return site ? site : detail::map_regex(source);
}

std::vector<MapSite> detect_all_map(const std::string& source) {
  auto sites = guarded<std::vector<MapSite>>([&](AnalysisFacade& f) { return f.all_map(source); }, {});
  return sites.empty() ? as_list(detail::map_regex(source)) : sites;
}

std::optional<MapSite> detect_map_in(const std::string& source, const std::optional<std::string>& func) {
  auto site = guarded<std::optional<MapSite>>(
      [&](AnalysisFacade& f) -> std::optional<MapSite> {
        if (!has_name(func)) return std::nullopt;
        return f.map_in_ast(source, *func);
      },
      std::nullopt);
  if (site) return site;
  auto fallback = detail::map_regex(source);
  if (!func || !fallback) return fallback;
  return fallback->func == *func ? fallback : std::nullopt;
}

std::vector<GrowthSite> detect_all_string_growth(const std::string& source) {
  return guarded<std::vector<GrowthSite>>([&](AnalysisFacade& f) { return f.all_string_growth(source); }, {});
}

std::optional<GrowthSite> detect_string_growth_in(const std::string& source,
                                                  const std::optional<std::string>& func) {
  if (!has_name(func)) return std::nullopt;
  return guarded<std::optional<GrowthSite>>(
      [&](AnalysisFacade& f) { return f.string_growth_in_ast(source, *func); }, std::nullopt);
}

std::vector<GrowthSite> detect_all_umap_growth(const std::string& source) {
  return guarded<std::vector<GrowthSite>>([&](AnalysisFacade& f) { return f.all_umap_growth(source); }, {});
}

std::optional<GrowthSite> detect_umap_growth_in(const std::string& source, const std::string& func) {
  return guarded<std::optional<GrowthSite>>([&](AnalysisFacade& f) { return f.umap_growth_in_ast(source, func); },
                                            std::nullopt);
}

std::optional<ListSite> detect_list(const std::string& source) {
  return guarded<std::optional<ListSite>>([&](AnalysisFacade& f) { return f.list_ast(source); }, std::nullopt);
}

std::vector<ListSite> detect_all_list(const std::string& source) {
  return guarded<std::vector<ListSite>>([&](AnalysisFacade& f) { return f.all_list(source); }, {});
}

std::optional<ListSite> detect_list_in(const std::string& source, const std::optional<std::string>& func) {
  if (!has_name(func)) return std::nullopt;
  return guarded<std::optional<ListSite>>([&](AnalysisFacade& f) { return f.list_in_ast(source, *func); },
                                          std::nullopt);
}

std::optional<FuseSite> detect_fuse(const std::string& source) {
  return guarded<std::optional<FuseSite>>([&](AnalysisFacade& f) { return f.fuse_ast(source); }, std::nullopt);
}

std::vector<FuseSite> detect_all_fuse(const std::string& source) {
  return guarded<std::vector<FuseSite>>([&](AnalysisFacade& f) { return f.all_fuse(source); }, {});
}

std::optional<FuseSite> detect_fuse_in(const std::string& source, const std::optional<std::string>& func) {
  if (!has_name(func)) return std::nullopt;
  return guarded<std::optional<FuseSite>>([&](AnalysisFacade& f) { return f.fuse_in_ast(source, *func); },
                                          std::nullopt);
}

std::vector<ByValSite> detect_byval_params(const std::string& source) {
  return guarded<std::vector<ByValSite>>([&](AnalysisFacade& f) { return f.byval_params(source); }, {});
}

std::optional<ByValSite> detect_byval_in(const std::string& source, const std::string& func) {
  return guarded<std::optional<ByValSite>>([&](AnalysisFacade& f) { return f.byval_in_ast(source, func); },
                                           std::nullopt);
}

std::vector<std::string> detect_all_functions(const std::string& source) {
  return guarded<std::vector<std::string>>([&](AnalysisFacade& f) { return f.all_functions(source); }, {});
}

std::optional<Span> detect_func_span(const std::string& source, const std::string& func) {
  return guarded<std::optional<Span>>([&](AnalysisFacade& f) { return f.func_span(source, func); }, std::nullopt);
}

std::vector<std::string> detect_parse_errors(const std::string& source) {
  return guarded<std::vector<std::string>>([&](AnalysisFacade& f) { return f.parse_errors(source); }, {});
}

std::vector<std::string> detect_template_candidates(const std::string& source) {
  return guarded<std::vector<std::string>>([&](AnalysisFacade& f) { return f.template_candidates(source); }, {});
}

std::optional<std::string> detect_side_effect_reason(const std::string& source, const std::string& func) {
  return guarded<std::optional<std::string>>([&](AnalysisFacade& f) { return f.side_effect_reason(source, func); },
                                             std::nullopt);
}

namespace detail {

namespace {

// The parse, type and safety questions go through the analysis layer's own facade; the site detectors are
// the detection module's. Loading this one loads that facade first, so a missing libclang (or a loader that
// simulates one) fails every entry point alike.
class TreeFacade final : public AnalysisFacade {
 public:
  void set_parse_args(const ParseFlags& flags) override { analysis::facade()->set_parse_args(flags); }
  std::vector<std::string> parse_errors(const std::string& source) override {
    return analysis::facade()->parse_errors(source);
  }
  std::vector<std::string> template_candidates(const std::string& source) override {
    return analysis::facade()->template_candidates(source);
  }
  std::optional<std::string> side_effect_reason(const std::string& source, const std::string& func) override {
    return analysis::facade()->side_effect_reason(source, func);
  }
  std::vector<GrowthSite> all_growth(const std::string& s) override { return analysis::all_growth(s); }
  std::optional<GrowthSite> growth_ast(const std::string& s) override { return analysis::growth_ast(s); }
  std::optional<GrowthSite> growth_in_ast(const std::string& s, const std::string& f) override {
    return analysis::growth_in_ast(s, f);
  }
  std::vector<GrowthSite> all_string_growth(const std::string& s) override {
    return analysis::all_string_growth(s);
  }
  std::optional<GrowthSite> string_growth_in_ast(const std::string& s, const std::string& f) override {
    return analysis::string_growth_in_ast(s, f);
  }
  std::vector<GrowthSite> all_umap_growth(const std::string& s) override {
    return analysis::all_umap_growth(s);
  }
  std::optional<GrowthSite> umap_growth_in_ast(const std::string& s, const std::string& f) override {
    return analysis::umap_growth_in_ast(s, f);
  }
  std::vector<MapSite> all_map(const std::string& s) override { return analysis::all_map(s); }
  std::optional<MapSite> map_ast(const std::string& s) override { return analysis::map_ast(s); }
  std::optional<MapSite> map_in_ast(const std::string& s, const std::string& f) override {
    return analysis::map_in_ast(s, f);
  }
  std::vector<ListSite> all_list(const std::string& s) override { return analysis::all_list(s); }
  std::optional<ListSite> list_ast(const std::string& s) override { return analysis::list_ast(s); }
  std::optional<ListSite> list_in_ast(const std::string& s, const std::string& f) override {
    return analysis::list_in_ast(s, f);
  }
  std::vector<FuseSite> all_fuse(const std::string& s) override { return analysis::all_fuse(s); }
  std::optional<FuseSite> fuse_ast(const std::string& s) override { return analysis::fuse_ast(s); }
  std::optional<FuseSite> fuse_in_ast(const std::string& s, const std::string& f) override {
    return analysis::fuse_in_ast(s, f);
  }
  std::vector<ByValSite> byval_params(const std::string& s) override { return analysis::byval_params(s); }
  std::optional<ByValSite> byval_in_ast(const std::string& s, const std::string& f) override {
    return analysis::byval_in_ast(s, f);
  }
  std::vector<std::string> all_functions(const std::string& s) override {
    return analysis::all_functions(s);
  }
  std::optional<Span> func_span(const std::string& s, const std::string& f) override {
    return analysis::func_span(s, f);
  }
};

}  // namespace

AnalysisFacade& load_real_facade() {
  static TreeFacade tree;
  analysis::facade();
  return tree;
}

}  // namespace detail

}  // namespace quorvane::adapters::cpp
