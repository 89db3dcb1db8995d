// The console's files as built into the library (generated source).
#pragma once

#include <cstddef>

namespace zavo::http::detail {

struct EmbeddedWebFile {
  const char* path;
  const char* contentType;
  const char* data;  // zero-terminated
  size_t size;       // without the terminator
};

extern const EmbeddedWebFile kEmbeddedWebFiles[];
extern const size_t kEmbeddedWebFileCount;

}  // namespace zavo::http::detail
