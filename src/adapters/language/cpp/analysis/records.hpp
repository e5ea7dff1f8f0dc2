// The plain records that the analyses return and the facade passes on; nothing here depends on libclang.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quorvane::adapters::cpp::analysis {

// Extra compiler flags of one parse, after the base ones.
using ParseFlags = std::vector<std::string>;

// Parameter type spellings in order and the return type spelling, each cleaned.
struct Signature {
  std::vector<std::string> params;
  std::string ret;
  bool operator==(const Signature&) const = default;
};

// One public data member of a simple aggregate.
struct Field {
  std::string name;
  std::string type;
  bool operator==(const Field&) const = default;
};

// The element type of a buffer parameter and the position of its length parameter.
struct PointerLength {
  std::string element;
  int length_pos = 0;
  bool operator==(const PointerLength&) const = default;
};

// One parameter passed by non-const lvalue reference.
struct WrittenParam {
  int pos = 0;       // zero-based position in the parameter list
  std::string type;  // the referred-to type, spelled as signature() spells it
  bool operator==(const WrittenParam&) const = default;
};

// Everything harness synthesis asks about one in-file function, read together from its definition.
struct FunctionFacts {
  std::string qualified_name;  // namespace-qualified, anonymous namespaces adding nothing
  Signature signature;
  std::vector<WrittenParam> written;             // the parameters it can write through
  std::vector<int> rvalue_refs;                  // positions of the parameters that are rvalue references
  std::map<int, PointerLength> pointer_lengths;  // read-only buffers with their length parameters
  // The fields of the simple aggregates among the parameter and result types, keyed by the type's spelling
  // in `signature`; a type that is no simple aggregate of the source has no entry.
  std::map<std::string, std::vector<Field>> aggregates;
  bool operator==(const FunctionFacts&) const = default;
};

}  // namespace quorvane::adapters::cpp::analysis
