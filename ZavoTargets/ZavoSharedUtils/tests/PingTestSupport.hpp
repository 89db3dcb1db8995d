#pragma once
// Test support for the pinger: a main loop run on the test's thread, a pair
// of namespaces of the test network, and a way into one for the test's thread.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zavo/testbed/netns.hpp>

namespace zavo::testing {

// Tasks handed to the executor run only inside runUntil(), on the caller's thread.
class MainLoop : public std::enable_shared_from_this<MainLoop> {
 public:
  static std::shared_ptr<MainLoop> create() { return std::make_shared<MainLoop>(); }

  std::function<void(std::function<void()>)> executor() {
    auto self = shared_from_this();
    return [self](std::function<void()> task) { self->post(std::move(task)); };
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> g(m_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
  }

  // Runs tasks until `done` holds (true) or `timeout` passes (false).
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (done()) return true;
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> l(m_);
        if (!cv_.wait_until(l, deadline, [&] { return !tasks_.empty(); })) return done();
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  // Runs whatever is queued now (and what that queues), without waiting.
  void runPending() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> g(m_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

// Two namespaces of the test network, "client" and "target", joined by a veth
// pair (198.18.7.1/24 2001:db8:7::1/64 on the client, .2 and ::2 on the
// target). The client may open ICMP datagram sockets as any group.
class PingNetwork {
 public:
  PingNetwork() : client_("pc"), target_("pt"), veth_(client_, target_, 7) {
    ok_ = inClient({"sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647"});
  }
  bool ok() const { return ok_; }
  bool inClient(const std::vector<std::string>& argv) { return client_.run(argv).exitCode == 0; }
  bool inTarget(const std::vector<std::string>& argv) { return target_.run(argv).exitCode == 0; }
  const std::string& client() const { return client_.name(); }
  const std::string& target() const { return target_.name(); }
  const std::string& clientDevice() const { return veth_.a().dev; }
  const std::string& targetDevice() const { return veth_.b().dev; }

 private:
  testbed::Netns client_, target_;
  testbed::VethPair veth_;
  bool ok_ = false;
};

// Moves the calling thread into a named namespace until destroyed. Threads
// it starts meanwhile (and their sockets) stay in that namespace.
class EnterNetns {
 public:
  explicit EnterNetns(const std::string& name) {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = original_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~EnterNetns() {
    if (original_ >= 0) {
      if (::setns(original_, CLONE_NEWNET) != 0) std::abort();
      ::close(original_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int original_ = -1;
  bool ok_ = false;
};

}  // namespace zavo::testing
