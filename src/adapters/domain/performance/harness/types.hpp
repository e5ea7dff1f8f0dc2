// Which C++ types the harness can build as inputs and print as results: each type text becomes a TypeSpec
// (category and detail) that the builders and printers write their text from, or none.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/language/cpp/analysis/records.hpp"

namespace quorvane::adapters::performance::harness {

// One member of an aggregate, or the key ("first") and value ("second") of a map; always an integer or a
// floating scalar.
struct FieldSpec {
  std::string name;
  std::string cat;
  std::string sub;
  bool operator==(const FieldSpec&) const = default;
};

// The classification of one type. `cat` is one of "int", "float", "string", "vector", "vector2d",
// "aggregate", "map", "ptrbuf"; `sub` the scalar, element or struct type text (empty for "string" and "map");
// `fields` the members of an aggregate or the key and value of a map; `len_idx` the length parameter of a
// "ptrbuf".
struct TypeSpec {
  std::string cat;
  std::string sub;
  std::vector<FieldSpec> fields = {};
  int len_idx = 0;
  bool operator==(const TypeSpec&) const = default;
};

// Drops every "const" and "&" and collapses white space; "*" and "volatile" stay.
std::string norm(std::string_view t);

// Drops allocator arguments over a plain element type, until none is left.
std::string strip_alloc(std::string_view t);

// Integer and floating scalars, strings, one- and two-dimensional vectors of scalars.
std::optional<TypeSpec> classify(std::string_view t);

// The fields of the simple aggregates a function's types name, keyed by type spelling.
using Aggregates = std::map<std::string, std::vector<cpp::analysis::Field>>;

// What classify accepts, plus simple aggregates of scalars among `aggregates`.
std::optional<TypeSpec> classify_param(std::string_view t, const Aggregates& aggregates);

// What classify_param accepts, plus maps from scalars to scalars.
std::optional<TypeSpec> classify_ret(std::string_view ret, const Aggregates& aggregates);

// Whether `t` is one of the integer texts, or one of the floating texts.
bool is_int_type(std::string_view t);
bool is_float_type(std::string_view t);

}  // namespace quorvane::adapters::performance::harness
