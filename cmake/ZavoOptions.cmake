option(ZAVO_WERROR "Treat warnings as errors" OFF)
set(ZAVO_SANITIZE "" CACHE STRING "Sanitizers: empty, 'address' (ASan+UBSan) or 'thread' (TSan)")
option(ZAVO_FUZZ "Build fuzz targets with libFuzzer (needs clang)" OFF)
option(ZAVO_BUILD_BENCH "Build benchmarks" ON)

find_program(ZAVO_CCACHE ccache)
if(ZAVO_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${ZAVO_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ZAVO_CCACHE})
endif()

add_compile_options(-Wall -Wextra)
if(ZAVO_WERROR)
  add_compile_options(-Werror)
endif()

if(ZAVO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ZAVO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZAVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZAVO_SANITIZE must be empty, 'address' or 'thread'")
endif()

# With libFuzzer every library is instrumented for coverage too, not only the
# fuzz programs; otherwise the fuzzer sees almost none of the code it drives.
if(ZAVO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
