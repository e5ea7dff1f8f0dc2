# Writes OUTPUT: one shell command per line, each entry of the compile database INPUT as a syntax-only
# compile (no object written), run in its own directory.
# Usage: cmake -DINPUT=compile_commands.json -DOUTPUT=commands.txt -P syntax_commands.cmake
foreach(var INPUT OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "syntax_commands.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" db)
string(JSON count LENGTH "${db}")
set(lines "")
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON dir GET "${db}" ${i} directory)
    string(JSON cmd GET "${db}" ${i} command)
    string(APPEND lines "cd '${dir}' && ${cmd} -fsyntax-only\n")
  endforeach()
endif()
file(WRITE "${OUTPUT}" "${lines}")
