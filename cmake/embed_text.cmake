# Writes OUTPUT, a header that holds the bytes of INPUT as the raw string literal quorvane::embedded::NAME.
# Usage: cmake -DINPUT=file -DOUTPUT=header -DNAME=identifier -P embed_text.cmake
foreach(var INPUT OUTPUT NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_text.cmake: ${var} is not set")
  endif()
endforeach()

set(delim qv_embedded)
file(READ "${INPUT}" text)
# The literal would end early, and what follows would be compiled as code.
string(FIND "${text}" ")${delim}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter )${delim}\"")
endif()

get_filename_component(from "${INPUT}" NAME)
file(WRITE "${OUTPUT}"
  "// Generated from ${from} at build time: edit that file instead.\n"
  "#pragma once\n\n"
  "namespace quorvane::embedded {\n"
  "inline constexpr char ${NAME}[] = R\"${delim}(${text})${delim}\";\n"
  "}  // namespace quorvane::embedded\n")
