#include "adapters/domain/performance/harness/harness.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "adapters/domain/performance/harness/builders.hpp"
#include "adapters/domain/performance/harness/program.hpp"
#include "adapters/domain/performance/harness/types.hpp"
#include "adapters/language/cpp/analysis/analysis.hpp"
#include "util/quote.hpp"
#include "util/regex.hpp"
#include "util/utf8.hpp"

namespace quorvane::adapters::performance::harness {

namespace an = cpp::analysis;

namespace {

// Everything both generate and unsupported_reason decide, from one question on the function.
struct Plan {
  std::optional<std::string> reason;
  std::string qualified_name;
  std::vector<TypeSpec> params;
  TypeSpec ret;
  // The parameters the function can write through, and each parameter's type as written, less const and
  // references: two of one type may be bound to one object.
  std::set<int> written;
  std::vector<std::string> types;
};

Plan plan(const std::string& source, const std::string& func, const an::ParseFlags& flags) {
  Plan p;
  // The harness brings its own main; the source's is renamed and nothing could call it.
  if (func == "main") {
    p.reason = "function 'main' can't be harnessed: the harness program has its own main";
    return p;
  }
  std::optional<an::FunctionFacts> facts = an::facade()->function_facts(source, func, flags);
  if (!facts) {
    p.reason = "signature not resolvable (custom/templated types?)";
    return p;
  }
  p.qualified_name = facts->qualified_name;
  const an::Signature& sig = facts->signature;
  std::set<int> written;
  for (const auto& w : facts->written) written.insert(w.pos);
  // The harness's arguments are lvalues, which cannot bind to an rvalue reference.
  const std::set<int> rvalues(facts->rvalue_refs.begin(), facts->rvalue_refs.end());
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    const int idx = static_cast<int>(i);
    const std::string& t = sig.params[i];
    if (rvalues.count(idx) != 0) {
      // Peeled in the signature, unless an alias spelled it.
      const bool spelled = t.size() >= 2 && t.compare(t.size() - 2, 2, "&&") == 0;
      p.reason = "parameter " + std::to_string(i) + " type " + util::quoted(spelled ? t : t + "&&") +
                 " is an rvalue reference, which the harness's reused arguments can't bind to";
      return p;
    }
    p.types.push_back(norm(t));
    if (auto it = facts->pointer_lengths.find(idx); it != facts->pointer_lengths.end()) {
      p.params.push_back(TypeSpec{"ptrbuf", it->second.element, {}, it->second.length_pos});
      continue;
    }
    auto c = classify_param(t, facts->aggregates);
    if (!c) {
      p.reason =
          "parameter " + std::to_string(i) + " type " + util::quoted(t) + " can't be synthesized as an input";
      return p;
    }
    p.params.push_back(std::move(*c));
  }
  p.written = written;
  // Nothing returned: what the call wrote through its parameters is its result.
  if (norm(sig.ret) == "void" && !written.empty()) {
    p.ret = TypeSpec{"void", ""};
    return p;
  }
  auto r = classify_ret(sig.ret, facts->aggregates);
  if (!r) {
    p.reason = "return type " + util::quoted(sig.ret) + " can't be checksummed";
    return p;
  }
  p.ret = std::move(*r);
  return p;
}

std::string arg_name(std::size_t i) { return "a" + std::to_string(i); }

bool sized(const TypeSpec& s) { return s.cat == "vector" || s.cat == "vector2d" || s.cat == "string"; }

// A floating type, a floating literal (decimal or hexadecimal), or a call of a <cmath> function, which
// converts an integer argument.
const util::Regex& floating_re() {
  static const util::Regex re(
      R"(\b(?:float|double|_Float\d+|__float128|__fp16|_Float16)\b)"
      R"(|(?<![\w.'])(?:\d[\d']*\.[\d']*|\.\d[\d']*|\d[\d']*(?=[eE][-+]?\d)))"
      R"(|\b0[xX][\da-fA-F']*\.?[\da-fA-F']*[pP][-+]?\d)"
      R"(|\b(?:sqrt|cbrt|pow|exp|exp2|expm1|log|log2|log10|log1p|logb|ilogb|sin|cos|tan|asin|acos|atan|atan2|)"
      R"(sinh|cosh|tanh|asinh|acosh|atanh|hypot|fma|fmod|remainder|remquo|floor|ceil|trunc|round|lround|)"
      R"(llround|rint|lrint|llrint|nearbyint|erf|erfc|tgamma|lgamma|frexp|ldexp|scalbn|modf|nextafter)"
      R"(|fdim|fmax|fmin|copysign|nan)[fl]?\s*\()");
  return re;
}

bool mentions_allocation(std::string_view source) {
  static const util::Regex re(R"(\boperator\s*(?:new|delete)\b)");
  return re.search(source).has_value();
}

// The program for `source` (the file `source_name`) calling the function as `p` reads it; `floating` says
// whether either side of the pair computes with floating values.
std::string fill(const Plan& p, const std::string& source, const std::string& source_name, bool floating) {
  std::vector<std::string> plain, buffers, args, check_args, shape, fresh;
  std::vector<Observed> observed, results, bench_results;
  std::set<int> lengths;
  bool container = false;
  int containers = 0;
  for (const TypeSpec& s : p.params) {
    if (s.cat == "ptrbuf") lengths.insert(s.len_idx);
    container = container || s.cat == "ptrbuf" || sized(s);
    containers += sized(s) ? 1 : 0;
  }
  int container_at = 0;
  for (std::size_t i = 0; i < p.params.size(); ++i) {
    const TypeSpec& s = p.params[i];
    const int idx = static_cast<int>(i);
    if (s.cat == "ptrbuf") {
      buffers.push_back(ptr_builder(s.sub, arg_name(i), arg_name(static_cast<std::size_t>(s.len_idx)), idx));
      args.push_back(arg_name(i) + "_buf.data()");
      shape.push_back(shape_buffer(s.sub, arg_name(i)));
      check_args.push_back(arg_name(i) + "_at");
      observed.push_back({arg_name(i) + "_buf", TypeSpec{"vector", s.sub}});
    } else {
      HeldArg held{idx,
                   lengths.count(idx) != 0 ? ScalarRole::length
                   : container             ? ScalarRole::beside_container
                                           : ScalarRole::alone,
                   sized(s) ? container_at++ : 0, containers};
      if (s.cat == "aggregate") {
        auto same = [&](const TypeSpec& o) { return o.cat == "aggregate" && o.sub == s.sub; };
        held.same_type_before =
            static_cast<int>(std::count_if(p.params.begin(), p.params.begin() + static_cast<long>(i), same));
        held.same_type = static_cast<int>(std::count_if(p.params.begin(), p.params.end(), same));
      }
      plain.push_back(builder(s, arg_name(i), held));
      const bool writes = p.written.count(idx) != 0;
      // Race mode's threads and bench mode's calls each write a copy of their own, made outside the timing.
      if (writes) fresh.push_back("auto " + arg_name(i) + "_w = " + arg_name(i) + "; ");
      args.push_back(writes ? arg_name(i) + "_w" : arg_name(i));
      const bool placed = sized(s) || s.cat == "aggregate";
      if (placed) shape.push_back(shape_object(s, arg_name(i)));
      const std::string passed = placed ? arg_name(i) + "_ref" : arg_name(i);
      check_args.push_back(passed);
      // The signature reads with its references peeled: every argument is checked, and one passed by value
      // always gives the same sum.
      observed.push_back({passed, s});
      if (writes) results.push_back({passed, s, idx});
      if (writes) bench_results.push_back({arg_name(i) + "_w", s, idx});
    }
  }
  // A parameter of the type of an earlier one that the function writes through may name the same object: on
  // some family inputs it is given that one.
  bool aliased = false;
  for (std::size_t j = 0; j < p.params.size(); ++j) {
    if (p.params[j].cat == "ptrbuf") continue;
    for (int i : p.written) {
      const auto w = static_cast<std::size_t>(i);
      if (w >= j || p.params[w].cat == "ptrbuf" || p.types[w] != p.types[j]) continue;
      check_args[j] = "(quorvane_alias ? " + check_args[w] + " : " + check_args[j] + ")";
      aliased = true;
      break;
    }
  }
  // Buffers read their length argument, so they come after every other argument's statements; the size and
  // the family seed are split before all of them.
  std::string build = p.params.empty() ? std::string() : held_decode();
  for (const auto* group : {&plain, &buffers}) {
    for (const auto& text : *group) {
      if (!build.empty()) build += "\n";
      build += text;
    }
  }
  // Rooted, so that a function named like a local of the harness (r, N, mode) is still the one called.
  auto call_with = [&](const std::vector<std::string>& list) {
    std::string call = "::" + p.qualified_name + "(";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) call += ", ";
      call += list[i];
    }
    return call + ")";
  };
  std::string shapes;
  for (const auto& text : shape) shapes += (shapes.empty() ? "" : "\n") + text;
  if (aliased) shapes += (shapes.empty() ? "" : "\n") + alias_decision();
  std::string copies;
  for (const auto& text : fresh) copies += text;
  // A function that returns nothing gives 0, so that its call still initializes r.
  auto result_of = [&](const std::string& call) { return p.ret.cat == "void" ? "(" + call + ", 0)" : call; };
  std::map<std::string, std::string, std::less<>> values = {
      {"PRELUDE", std::string(PRELUDE)},
      {"SOURCE_NAME", c_string_body(source_name.empty() ? DEFAULT_SOURCE_NAME : source_name)},
      // A byte-order mark is only one at the start of a file; after the prelude it would be a stray
      // character.
      {"SOURCE", neutralize_main(source.starts_with("\xEF\xBB\xBF") ? source.substr(3) : source)},
      {"BUILD", build},
      {"CALL", result_of(call_with(args))},
      {"FRESH", copies},
      {"CHECK_CALL", result_of(call_with(check_args))},
      {"SHAPED", shape.empty() ? "false" : shaped_condition()},
      {"SHAPE", shapes},
      {"ROUNDED", rounded_condition(floating)},
      {"SERIALIZE", serialize(p.ret)},
      {"OBSERVE", print_written(results) + observe(observed)},
      {"CONSUME", consume(p.ret)},
      {"DIGEST", bench_digest(p.ret, bench_results)},
      // A source with an allocation function of its own keeps it; its heap goes uncounted.
      {"COUNTER", mentions_allocation(source) ? "" : allocation_counter()}};
  values["RESUME_LINE"] = std::to_string(resume_line(values));
  return fill_template(values);
}

}  // namespace

bool computes_floating(std::string_view source) { return floating_re().search(source).has_value(); }

std::optional<std::string> generate(const std::string& source, const std::string& func,
                                    const an::ParseFlags& flags, const std::string& source_name,
                                    std::string_view other) {
  return make_program_as(source, source, func, flags, source_name, other);
}

std::optional<std::string> make_program_as(const std::string& like, const std::string& source,
                                           const std::string& func, const an::ParseFlags& flags,
                                           const std::string& source_name, std::string_view other) {
  Plan p = plan(like, func, flags);
  if (p.reason) return std::nullopt;
  return fill(p, source, source_name, computes_floating(source) || computes_floating(other));
}

std::optional<std::string> make_program(const std::string& source, const std::string& func,
                                        const an::ParseFlags& flags, const std::string& source_name,
                                        std::string_view other) {
  return generate(source, func, flags, source_name, other);
}

bool supported(const std::string& source, const std::string& func, const an::ParseFlags& flags) {
  return generate(source, func, flags).has_value();
}

std::optional<std::string> unsupported_reason(const std::string& source, const std::string& func,
                                              const an::ParseFlags& flags) {
  return plan(source, func, flags).reason;
}

}  // namespace quorvane::adapters::performance::harness
