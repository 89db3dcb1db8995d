#pragma once
// Test support: a private session bus (dbus-run-session) with the fake
// notification server on it, and the lines the server prints.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <zavo/xpc/testing/test_support.hpp>

namespace zavo::desktop::testing {

class FakeNotificationServer {
 public:
  static constexpr const char* kRunSession = "/usr/bin/dbus-run-session";
  static bool available() { return ::access(kRunSession, X_OK) == 0; }

  // ownName false: a bus without a notification service.
  explicit FakeNotificationServer(bool ownName = true) {
    std::vector<std::string> argv{kRunSession, "--",
                                  (std::filesystem::path(ZAVO_BINARY_DIR) / "bin" / "fake_notification_server").string()};
    if (!ownName) argv.push_back("--no-name");
    child_ = std::make_unique<xpctest::Child>(argv);
    in_ = ::open(("/proc/" + std::to_string(child_->pid()) + "/fd/0").c_str(), O_WRONLY | O_CLOEXEC);
    auto first = child_->readLine();
    if (first && first->rfind("address ", 0) == 0) address_ = first->substr(8);
    auto second = child_->readLine();
    ready_ = second && *second == "ready";
  }
  // The server ends at the end of its input; dbus-run-session then stops its
  // bus. Killing dbus-run-session instead would leave the bus daemon behind.
  ~FakeNotificationServer() {
    if (in_ >= 0) ::close(in_);
    child_->closeStdin();
    child_->wait(std::chrono::seconds(10));
  }
  bool ready() const { return ready_ && address_.has_value(); }
  const std::string& address() const { return *address_; }
  std::optional<std::string> nextLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return child_->readLine(timeout);
  }
  void command(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(in_, text.data(), text.size());
  }

 private:
  std::unique_ptr<xpctest::Child> child_;
  int in_ = -1;
  std::optional<std::string> address_;
  bool ready_ = false;
};

}  // namespace zavo::desktop::testing
