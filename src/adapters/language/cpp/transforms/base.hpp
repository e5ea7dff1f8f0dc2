// The catalogue base of every C++ rewrite: a transform finds its own site in a source text, rewrites the
// whole text and states its contract. Objects are immutable after construction; `bind` scopes a copy to one
// function and to the parse flags of its unit.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/language/cpp/analysis/records.hpp"
#include "engine/ports.hpp"
#include "engine/records.hpp"

namespace quorvane::adapters::cpp::transforms {

// The whole rewritten source and the display patch (a short note for people, never applied).
using RewriteResult = std::optional<std::pair<std::string, std::string>>;

class Transform : public engine::Transform {
 public:
  // A copy of the same concrete class scoped to `func` (none, or an empty name, leaves the copy unscoped)
  // that reads every source with `flags`, the parse flags of the target's unit. The object itself never
  // changes.
  std::shared_ptr<Transform> bind(std::optional<std::string> func, analysis::ParseFlags flags = {}) const;

  // A fresh contract on every call; the caller may change its lists.
  virtual engine::Contract contract() const = 0;
  // The transform's structural pattern is present (inside `target_func` when scoped) and can be rewritten.
  virtual bool matches(const std::string& source) const = 0;
  // The functions of `source` this transform can act on, whatever the scope; a new list on every call.
  virtual std::vector<std::string> candidates(const std::string& source) const;
  // Inherited from the port: the rewritten source and a display patch, or none when there is no site.
  RewriteResult rewrite(const std::string& source) const override = 0;
  // The loop's legality test: `matches` on the evidence's source.
  bool check_precondition(const engine::Evidence& ev) const override;
  // Why `matches` fails on the evidence's source; none when it holds.
  std::optional<std::string> precondition_refusal(const engine::Evidence& ev) const override;
  // Sites of `source` the transform finds but will not rewrite, each with its reason, as skips of the
  // functions that hold them; none by default.
  virtual std::vector<engine::Skip> refusals(const std::string& source) const;

  // The one-line description `--list-transforms` prints; none when the class declares none.
  virtual std::optional<std::string_view> rationale() const { return std::nullopt; }
  // The function this object is scoped to; none when unscoped.
  std::optional<std::string> target_func() const override { return target_func_; }

 protected:
  explicit Transform(std::string_view name) : engine::Transform(std::string(name)) {}
  Transform(const Transform&) = default;
  Transform& operator=(const Transform&) = default;

  // Scopes this object itself; only constructors call it (every later scoping goes through `bind`).
  void set_target_func(std::optional<std::string> func) { target_func_ = std::move(func); }
  // Gives this object its unit's parse flags; only constructors call it, as for the scope.
  void use_parse_flags(analysis::ParseFlags flags) { parse_flags_ = std::move(flags); }

  // The scope when it names a function; none for an absent or empty name.
  std::optional<std::string> scope() const;
  // The parse flags every question of this object carries; none unless bound with some.
  const analysis::ParseFlags& parse_flags() const { return parse_flags_; }

  // A copy of the concrete object; TransformOf supplies it.
  virtual std::shared_ptr<Transform> clone() const = 0;

  // Why `matches(source)` is false, in words; asked only when it is.
  virtual std::string mismatch(const std::string& source) const;
  // "no site of <name> in 'f'" (or "in the file" when unscoped).
  std::string no_site() const;

 private:
  std::optional<std::string> target_func_{};
  analysis::ParseFlags parse_flags_{};
};

// Supplies `clone` for a concrete transform `Derived` deriving (through `Base`) from Transform.
template <class Derived, class Base = Transform>
class TransformOf : public Base {
 protected:
  explicit TransformOf(std::string_view name) : Base(name) {}
  std::shared_ptr<Transform> clone() const override {
    return std::make_shared<Derived>(static_cast<const Derived&>(*this));
  }
};

// The function a site lies in, when it names one: an absent or empty name counts as none.
inline std::optional<std::string> site_func(const std::optional<std::string>& func) {
  return func && !func->empty() ? func : std::nullopt;
}
inline std::optional<std::string> site_func(const std::string& func) { return func; }

// The scaffold of a rule over one kind of site record: the site to rewrite, the candidate functions and the
// match test, from the kind's two detector questions and the rule's own legality test. A rule keeps only
// those three and its rewrite.
template <class Site>
class SiteTransform : public Transform {
 public:
  // The functions whose sites are legal, in the detectors' order.
  std::vector<std::string> candidates(const std::string& source) const override {
    std::vector<std::string> out;
    for (const Site& s : all_sites(source))
      if (std::optional<std::string> f = site_func(s.func); f && legal(source, s))
        out.push_back(std::move(*f));
    return out;
  }
  bool matches(const std::string& source) const override { return site(source).has_value(); }

 protected:
  using Transform::Transform;

  // Every site of `source`, in source order.
  virtual std::vector<Site> all_sites(const std::string& source) const = 0;
  // The first site inside the function `func`; by default the first of all_sites there.
  virtual std::optional<Site> site_in(const std::string& source, const std::string& func) const {
    for (Site& s : all_sites(source))
      if (site_func(s.func) == func) return std::move(s);
    return std::nullopt;
  }
  // The rule may rewrite this site.
  virtual bool legal(const std::string& source, const Site& site) const = 0;
  // Why `legal` refuses this site, in words; asked only when it does.
  virtual std::string illegal_because(const std::string& /*source*/, const Site& /*site*/) const {
    return "the site in " + where() + " fails the rule's safety test";
  }
  // "'f'" for a scoped transform, "the file" otherwise.
  std::string where() const {
    std::optional<std::string> f = scope();
    return f ? "'" + *f + "'" : std::string("the file");
  }

  // The first site of the scope, legal or not; none when there is none.
  std::optional<Site> first_site(const std::string& source) const {
    if (std::optional<std::string> f = scope()) return site_in(source, *f);
    std::vector<Site> all = all_sites(source);
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
  }
  std::string mismatch(const std::string& source) const override {
    std::optional<Site> s = first_site(source);
    if (!s) return no_site();
    return illegal_because(source, *s);
  }

  // The site to rewrite: the first of the scoped function, or of the file when unscoped; none when that one
  // is not legal.
  virtual std::optional<Site> site(const std::string& source) const {
    std::optional<Site> s = first_site(source);
    if (!s || !legal(source, *s)) return std::nullopt;
    return s;
  }
};

// The refusal of a site in `func` whose `container` ("std::map") the declaration names only through an alias
// or a typedef: a rule rewrite changes only a name written in the declaration itself.
engine::Skip alias_refusal(std::string func, std::string_view container);

// A container site (MapSite, ListSite) whose declaration writes the container's name: an alias or a typedef
// leaves its span empty.
template <class Site>
bool written(const Site& s) {
  return s.type_end > s.type_start;
}

// The refusals of the sites among `sites` that only an alias names and that `legal` would otherwise accept.
template <class Site, class Legal>
std::vector<engine::Skip> alias_refusals(const std::vector<Site>& sites, std::string_view container,
                                         Legal&& legal) {
  std::vector<engine::Skip> out;
  for (const Site& s : sites)
    if (s.func && !s.func->empty() && !written(s) && legal(s))
      out.push_back(alias_refusal(*s.func, container));
  return out;
}

// The first line of every display patch: "@@ <func>() @@\n" ("?" for a site without a function name).
std::string patch_header(const std::optional<std::string>& func);

}  // namespace quorvane::adapters::cpp::transforms
