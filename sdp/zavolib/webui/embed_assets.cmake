# Writes a C++ source holding the console's files as constant, zero-terminated
# data (the size does not count the terminator).
# Usage: cmake -DMANIFEST=<file> -DOUT=<file.cpp> -P embed_assets.cmake
# Each manifest line: <served path>|<source file>|<content type>
file(STRINGS "${MANIFEST}" entries)
set(arrays "")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 served)
  list(GET parts 1 source)
  list(GET parts 2 type)
  file(READ "${source}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "const char kData${index}[] = {\n${bytes}'\\0'};\n")
  string(APPEND table "    {\"${served}\", \"${type}\", kData${index}, ${size}u},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(content "// Generated at build time from sdp/zavolib/webui; do not edit.
#include \"intunnel/web_ui_data.hpp\"

namespace zavo::http::detail {
namespace {
${arrays}}  // namespace

const EmbeddedWebFile kEmbeddedWebFiles[] = {
${table}};
const size_t kEmbeddedWebFileCount = sizeof(kEmbeddedWebFiles) / sizeof(kEmbeddedWebFiles[0]);

}  // namespace zavo::http::detail
")
# Rewrite only when the text changed, so an unchanged console rebuilds nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
