#pragma once
// A local HTTP listener that lets a browser open the client's in-tunnel pages
// (the diagnostics console under /ui/ and the JSON pages it reads): each GET
// it receives is sent to the client over the block transport of one session
// and the client's status, headers and body are passed back unchanged.
//
// It listens on 127.0.0.1 only: the pages describe the client's device and
// settings, so only this machine may read them.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <zavo/servicesim/simulator.hpp>

namespace zavo::servicesim {

// What the bridge makes of one request head (up to the blank line): the
// target to forward (refusal 0), or the status to answer with and why.
struct BridgeRequest {
  int refusal = 0;
  std::string target;
  std::string why;
};
BridgeRequest parseBridgeRequest(const std::string& head);

class ConsoleBridge {
 public:
  // port 0: a free port. session 0: the newest open session at each request.
  explicit ConsoleBridge(Simulator& sim, uint16_t port = 0, uint64_t session = 0);
  ~ConsoleBridge();
  ConsoleBridge(const ConsoleBridge&) = delete;
  ConsoleBridge& operator=(const ConsoleBridge&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>"
  std::string url(const std::string& path) const;

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void acceptLoop();
  void serve(int fd);
  void reap(bool all);

  Simulator& sim_;
  uint64_t session_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace zavo::servicesim
