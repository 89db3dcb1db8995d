// The process's main queue runs on a thread of its own for the whole test
// program, as the application's main thread would run it.
#include <gtest/gtest.h>

#include <zavo/dispatch/queue.hpp>

#include <thread>

namespace {

class MainQueueEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    thread_ = std::thread([] { zavo::dispatch::Queue::runMain(); });
  }
  void TearDown() override {
    zavo::dispatch::Queue::stopMain();
    thread_.join();
  }

 private:
  std::thread thread_;
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new MainQueueEnvironment);

}  // namespace
