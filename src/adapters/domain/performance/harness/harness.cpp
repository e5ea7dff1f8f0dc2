#include "adapters/domain/performance/harness/harness.hpp"

#include <cctype>
#include <set>
#include <string_view>
#include <vector>

#include "adapters/domain/performance/harness/builders.hpp"
#include "adapters/domain/performance/harness/program.hpp"
#include "adapters/domain/performance/harness/types.hpp"
#include "adapters/language/cpp/analysis/analysis.hpp"
#include "util/quote.hpp"

namespace quorvane::adapters::performance::harness {

namespace an = cpp::analysis;

namespace {

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The positions of the parameters of `func` declared as rvalue references, read from the definition's own
// text: the signature arrives with references peeled, and the harness's arguments are lvalues, which cannot
// bind to one. Empty when the parameter list cannot be found or does not have `count` entries.
std::set<int> rvalue_params(const std::string& source, const std::string& func, std::size_t count,
                            const an::ParseFlags& flags) {
  auto span = an::facade()->func_span(source, func, flags);
  if (!span || span->second > source.size() || span->first >= span->second) return {};
  const std::string_view head(source.data() + span->first, span->second - span->first);
  std::size_t open = std::string_view::npos;
  for (std::size_t at = head.find(func); at != std::string_view::npos; at = head.find(func, at + 1)) {
    if (at > 0 && ident_char(head[at - 1])) continue;
    std::size_t k = at + func.size();
    while (k < head.size() && std::isspace(static_cast<unsigned char>(head[k])) != 0) ++k;
    if (k < head.size() && head[k] == '(') {
      open = k;
      break;
    }
  }
  if (open == std::string_view::npos) return {};
  std::set<int> out;
  int index = 0, depth = 0;
  bool in_default = false, rvalue = false, any = false;
  for (std::size_t k = open + 1; k < head.size(); ++k) {
    const char c = head[k];
    if (depth == 0 && (c == ',' || c == ')')) {
      if (rvalue) out.insert(index);
      if (any || c == ',') ++index;
      if (c == ')') break;
      in_default = rvalue = any = false;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c)) == 0) any = true;
    if (c == '(' || c == '[' || c == '{' || (c == '<' && !in_default)) ++depth;
    if (c == ')' || c == ']' || c == '}' || (c == '>' && !in_default)) --depth;
    if (depth == 0 && c == '=') in_default = true;
    if (!in_default && c == '&' && k + 1 < head.size() && head[k + 1] == '&') rvalue = true;
  }
  if (static_cast<std::size_t>(index) != count) return {};
  return out;
}

// Everything both generate and unsupported_reason decide, from one question on the function.
struct Plan {
  std::optional<std::string> reason;
  std::string qualified_name;
  std::vector<TypeSpec> params;
  TypeSpec ret;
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
  const std::set<int> rvalues = rvalue_params(source, func, sig.params.size(), flags);
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    const int idx = static_cast<int>(i);
    const std::string& t = sig.params[i];
    if (rvalues.count(idx) != 0) {
      p.reason = "parameter " + std::to_string(i) + " type " + util::quoted(t + "&&") +
                 " is an rvalue reference, which the harness's reused arguments can't bind to";
      return p;
    }
    // Only the result is printed, and race mode's threads would all write the one shared argument.
    if (written.count(idx) != 0) {
      p.reason = "parameter " + std::to_string(i) + " type " + util::quoted(t) +
                 " is written through, its output is not compared";
      return p;
    }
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
  auto r = classify_ret(sig.ret, facts->aggregates);
  if (!r) {
    p.reason = "return type " + util::quoted(sig.ret) + " can't be checksummed";
    return p;
  }
  p.ret = std::move(*r);
  return p;
}

std::string arg_name(std::size_t i) { return "a" + std::to_string(i); }

}  // namespace

std::optional<std::string> generate(const std::string& source, const std::string& func,
                                    const an::ParseFlags& flags) {
  Plan p = plan(source, func, flags);
  if (p.reason) return std::nullopt;
  std::vector<std::string> plain, buffers, args;
  std::set<int> lengths;
  bool container = false;
  for (const TypeSpec& s : p.params) {
    if (s.cat == "ptrbuf") lengths.insert(s.len_idx);
    container =
        container || s.cat == "ptrbuf" || s.cat == "vector" || s.cat == "vector2d" || s.cat == "string";
  }
  for (std::size_t i = 0; i < p.params.size(); ++i) {
    const TypeSpec& s = p.params[i];
    const int idx = static_cast<int>(i);
    if (s.cat == "ptrbuf") {
      buffers.push_back(ptr_builder(s.sub, arg_name(i), arg_name(static_cast<std::size_t>(s.len_idx)), idx));
      args.push_back(arg_name(i) + "_buf.data()");
    } else {
      HeldArg held{idx, lengths.count(idx) != 0 ? ScalarRole::length
                        : container             ? ScalarRole::beside_container
                                                : ScalarRole::alone};
      plain.push_back(builder(s, arg_name(i), held));
      args.push_back(arg_name(i));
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
  std::string call = "::" + p.qualified_name + "(";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) call += ", ";
    call += args[i];
  }
  call += ")";
  return fill_template({{"PRELUDE", std::string(PRELUDE)},
                        {"SOURCE", neutralize_main(source)},
                        {"BUILD", build},
                        {"CALL", call},
                        {"SERIALIZE", serialize(p.ret)},
                        {"CONSUME", consume(p.ret)}});
}

std::optional<std::string> make_program(const std::string& source, const std::string& func,
                                        const an::ParseFlags& flags) {
  return generate(source, func, flags);
}

bool supported(const std::string& source, const std::string& func, const an::ParseFlags& flags) {
  return generate(source, func, flags).has_value();
}

std::optional<std::string> unsupported_reason(const std::string& source, const std::string& func,
                                              const an::ParseFlags& flags) {
  return plan(source, func, flags).reason;
}

}  // namespace quorvane::adapters::performance::harness
