# Fails when a file outside sdp/zavolib includes a library header that hosts
# may not include: anything but include/zavolib/<public header>. A module's
# tests (files under <module>/tests/, linking zavolib_internal) may include
# the library's internals by "<concern>/<name>"; the repository's own tests/
# tree (test hosts, testbed) may not.
#   cmake -DSOURCE_DIR=<repository> -P check_public_includes.cmake
cmake_minimum_required(VERSION 3.20)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
set(lib ${SOURCE_DIR}/sdp/zavolib)

file(GLOB public RELATIVE ${lib}/include/zavolib ${lib}/include/zavolib/*)
file(GLOB_RECURSE internal RELATIVE ${lib}/src ${lib}/src/*.h ${lib}/src/*.hpp)
if(NOT public OR NOT internal)
  message(FATAL_ERROR "no headers found under ${lib}")
endif()

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/*.c ${SOURCE_DIR}/*.cc ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.hpp ${SOURCE_DIR}/*.mm)
list(FILTER files EXCLUDE REGEX "^(sdp/zavolib/|build[^/]*/|\\.git/)|/node_modules/")

set(bad "")
set(scanned 0)
foreach(f IN LISTS files)
  file(STRINGS ${SOURCE_DIR}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]+[>\"]")
  math(EXPR scanned "${scanned} + 1")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*$" "\\1" path "${line}")
    if(path MATCHES "^zavolib/(.+)$")
      if(NOT CMAKE_MATCH_1 IN_LIST public)
        list(APPEND bad "${f}: ${path} is not a public header of the tunnel library")
      endif()
    elseif(path IN_LIST internal AND NOT f MATCHES "/tests/")
      list(APPEND bad "${f}: ${path} is internal to the tunnel library (only tests may link zavolib_internal)")
    endif()
  endforeach()
endforeach()

if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "tunnel library headers outside the public set:\n  ${text}")
endif()
message(STATUS "${scanned} files outside sdp/zavolib include only public tunnel-library headers")
