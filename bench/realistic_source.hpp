// The source the parse and sensor benchmarks share, so that their figures compare.
#pragma once

#include <string>

namespace quorvane::bench {

// The blocks are mod0 to mod99. The sensor benchmarks ask for evens3 and evens42 by name, so a
// count of 42 or less would leave the second one undefined.
inline constexpr int BLOCKS = 100;

// The benchmarks' shared source, shaped like real hot code: std containers, namespaces, records, buffer
// loops, templates.
inline const std::string& realistic_source() {
  // Built on the first call and kept for the life of the process, so later calls return a
  // reference to the same text and pay nothing for the string building.
  static const std::string src = [] {
    std::string s =
        "#include <algorithm>\n#include <cstddef>\n#include <cstdio>\n#include <map>\n#include <string>\n"
        "#include <unordered_map>\n#include <vector>\n\n";
    for (int i = 0; i < BLOCKS; ++i) {
      // The block number goes into the function names as well as the namespace, so a bare name
      // such as evens3 means one function in the whole text.
      std::string n = std::to_string(i);
      s += "namespace mod" + n + " {\n";
      s += "struct Rec" + n + " {\n  int id;\n  double weight;\n  std::string label;\n};\n\n";
      s += "double dot" + n +
           "(const double* a, const double* b, std::size_t n) {\n  double acc = 0;\n"
           "  for (std::size_t i = 0; i < n; ++i) acc += a[i] * b[i];\n  return acc;\n}\n\n";
      // Starts from an empty vector and grows it by push_back with no reserve.
      s += "std::vector<int> evens" + n +
           "(const std::vector<int>& in) {\n  std::vector<int> out;\n"
           "  for (std::size_t i = 0; i < in.size(); ++i) {\n    if (in[i] % 2 == 0) out.push_back(in[i]);\n"
           "  }\n  return out;\n}\n\n";
      s += "int count" + n +
           "(const std::map<std::string, int>& m, const std::string& key) {\n"
           "  if (m.count(key)) return m.at(key);\n  return 0;\n}\n\n";
      s += "std::string join" + n +
           "(const std::vector<std::string>& parts) {\n  std::string out;\n"
           "  for (const auto& p : parts) {\n    out += p;\n    out += ',';\n  }\n  return out;\n}\n\n";
      s += "template <class T>\nT total" + n +
           "(const std::vector<T>& v) {\n  T s{};\n"
           "  for (const T& x : v) s += x;\n  return s;\n}\n";
      s += "}  // namespace mod" + n + "\n\n";
    }
    return s;
  }();
  return src;
}

}  // namespace quorvane::bench
