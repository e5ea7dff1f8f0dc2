// Type analysis of in-file functions and records: qualified names, signatures, clean type spellings and the
// fields of simple aggregates, as harness synthesis needs them.
#pragma once

#include <clang-c/Index.h>

#include <optional>
#include <string>
#include <vector>

#include "adapters/language/cpp/analysis/parse.hpp"
#include "adapters/language/cpp/analysis/records.hpp"

namespace quorvane::adapters::cpp::analysis {

// The namespace-qualified name of the first in-file definition named `func` (anonymous namespaces add
// nothing); `func` unchanged when there is none. A failed parse throws.
std::string qualified_name(const std::string& source, const std::string& func, const ParseFlags& flags = {});

// The signature of the first in-file definition named `func`; absent when there is none. A failed parse
// throws.
std::optional<Signature> signature(const std::string& source, const std::string& func,
                                   const ParseFlags& flags = {});

// A harness-friendly spelling: one reference level peeled, vectors rebuilt without their allocator, strings
// as "std::string", otherwise the canonical spelling. Falls back to the type's own spelling.
std::string clean_type(CXType ct);

// The public fields of the first in-file struct or class named like `type_name` (qualifiers, references,
// pointers and namespaces dropped); absent when there is none, when it has a base, a constructor, a virtual
// method or a non-public field, when it has no field, or when the source cannot be parsed.
std::optional<std::vector<Field>> aggregate_fields(const std::string& source, const std::string& type_name,
                                                   const ParseFlags& extra = {});

}  // namespace quorvane::adapters::cpp::analysis
