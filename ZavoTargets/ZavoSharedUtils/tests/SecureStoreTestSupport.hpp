#pragma once
// Fixture shared by the secure-store tests in one process and across
// processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <zavo/paths/test_root.hpp>

#include "ZavoSharedUtils/ZVSecureStore.hpp"

namespace zavo::secure_store_testing {

namespace fs = std::filesystem;
using Phase = ZVSecureStore::ChangePhase;

inline std::string readText(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Records the change messages a store sends for some keys.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<Phase, std::string>> events;
  std::vector<combine::AnyCancellable> subs;
  void watch(ZVSecureStore& store, std::initializer_list<std::string> keys) {
    for (const auto& k : keys)
      subs.push_back(store.addObserver(k, [this](Phase p, const std::string& key) {
        std::lock_guard lk(mu);
        events.emplace_back(p, key);
      }));
  }
  std::vector<std::pair<Phase, std::string>> take() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }
};

class SecureStoreTest : public ::testing::Test {
 protected:
  paths::ScopedTestRoot root;
};

}  // namespace zavo::secure_store_testing
