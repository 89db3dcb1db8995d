// Shared pieces of the IPC manager tests: a logger that records lines, an
// event recorder over a manager's three topics, an io_context on its own
// thread, and the verifier that admits this test build.
#pragma once

#include "zavo/platform/ipc.hpp"
#include "zavo/platform/mac_ipc_mgr.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ipctest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zavo::platform;

// Waits for `pred` to hold, checking again on every change the test can
// observe only by looking: bounded by `timeout`.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class RecordingLogger : public zavo::rt::ILogger {
 public:
  void vlog(zavo::rt::LogLevel level, const char*, int, const char* fmt, va_list ap) override {
    char text[4096];
    std::vsnprintf(text, sizeof text, fmt, ap);
    std::lock_guard lk(mu_);
    lines_.push_back({level, text});
    cv_.notify_all();
  }
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return countLocked(text, std::nullopt) > 0; });
  }
  std::size_t count(const std::string& text, std::optional<zavo::rt::LogLevel> level = std::nullopt) {
    std::lock_guard lk(mu_);
    return countLocked(text, level);
  }
  std::vector<std::string> texts() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& l : lines_) out.push_back(l.text);
    return out;
  }

 private:
  struct Line {
    zavo::rt::LogLevel level;
    std::string text;
  };
  std::size_t countLocked(const std::string& text, std::optional<zavo::rt::LogLevel> level) {
    std::size_t n = 0;
    for (auto& l : lines_) n += l.text == text && (!level || l.level == *level);
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
};

// The io_context the managers publish on, run by one thread.
class Loop {
 public:
  Loop() : work_(boost::asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
  ~Loop() {
    work_.reset();
    io.stop();
    thread_.join();
  }
  // Returns once everything posted before has run.
  void flush() {
    std::promise<void> p;
    boost::asio::post(io, [&] { p.set_value(); });
    p.get_future().wait();
  }
  std::thread::id threadId() const { return thread_.get_id(); }

  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Records every event of a manager as text ("new 1", "data 1 hi", "closed 1").
class Recorder {
 public:
  explicit Recorder(IIpc& ipc) {
    subs_.push_back(ipc.new_connection_topic().subscribe(
        [this](const IpcEventNewConnection& e) { add("new " + std::to_string(e.connectionId)); }));
    subs_.push_back(ipc.data_received_topic().subscribe([this](const IpcEventDataReceived& e) {
      add("data " + std::to_string(e.connectionId) + " " + std::string(e.data.data, e.data.size));
    }));
    subs_.push_back(ipc.connection_closed_topic().subscribe(
        [this](const IpcEventConnectionClosed& e) { add("closed " + std::to_string(e.connectionId)); }));
  }
  bool waitCount(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return events_.size() >= n; });
  }
  std::vector<std::string> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lk(mu_);
    return threads_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

 private:
  void add(std::string e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::thread::id> threads_;
  std::vector<zavo::rt::NotificationsSubscription> subs_;
};

// Admits programs of this test build's directory (where this test runs from)
// at both ends; the check itself is the product's.
class TestBuildVerifier : public ISignatureVerifier {
 public:
  zavo::xpc::PeerRequirement clientRequirement(const std::string&) const override { return requirement(); }
  zavo::xpc::PeerRequirement serviceRequirement(const std::string&) const override { return requirement(); }
  static zavo::xpc::PeerRequirement requirement() {
    zavo::xpc::PeerRequirement r;
    r.programDir = fs::canonical("/proc/self/exe").parent_path();
    r.programOwner = ::geteuid();
    return r;
  }
};

inline std::vector<char> bytes(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }

}  // namespace ipctest
