#pragma once
// Test fixture: a fresh temporary installation root for the lifetime of the
// object, published through ZAVO_ROOT and removed afterwards.
#include <filesystem>
#include <optional>
#include <string>

namespace zavo::paths {

class ScopedTestRoot {
 public:
  ScopedTestRoot();
  ~ScopedTestRoot();
  ScopedTestRoot(const ScopedTestRoot&) = delete;
  ScopedTestRoot& operator=(const ScopedTestRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

}  // namespace zavo::paths
