// The one list of library facilities that a rewrite may use although the original does not: each computes
// from its arguments and the memory they reach, and reads or changes no process state (no locale, clock,
// random state, environment, errno read, kernel object, signal disposition, timer or floating-point
// environment). Both the check of the rewrite's code and the check of its object's symbols judge by it.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::adapters::cpp {

enum class Purity {
  no,
  yes,
  // Pure only when every parameter is an integer (std::to_string of a double reads the locale).
  for_integers,
};

// By a qualified name as a declaration has it: namespaces and classes joined by "::", without template
// arguments, parameters or inline namespaces ("std::vector::push_back", "std::sort", "memcpy",
// "operator new"). A member is judged by its class when the class is listed whole. Exact names only.
Purity library_purity(std::string_view qualified);

// A symbol the linker names, demangled or plain ("std::__cxx11::basic_string<char, ...>::_M_create(...)",
// "memcpy"), read as a qualified name and judged by library_purity; the C runtime's and the language
// runtime's own entry points (unwinding, exception objects, guards) are listed for it too.
bool pure_library_symbol_name(std::string_view demangled);

// The qualified name a demangled symbol stands for: parameters, template arguments, ABI tags and inline
// namespaces removed ("std::basic_string::_M_create").
std::string qualified_symbol(std::string_view demangled);

}  // namespace quorvane::adapters::cpp
