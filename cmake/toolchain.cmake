# Faster rebuilds: ccache as the compiler launcher and mold as the linker when the machine has them.
find_program(QUORVANE_CCACHE ccache)
if(QUORVANE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QUORVANE_CCACHE})
endif()

find_program(QUORVANE_MOLD mold)
if(QUORVANE_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

if(QUORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
