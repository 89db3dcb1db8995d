// Helper program of the IPC tests: a service or a client in its own process.
//   serve <socket> <peerDir> <owner>             serve the test interface; ends at stdin EOF
//   call <socket> <peerDir> <owner> <method> [s] one call; prints "ok <value>" or "error <code> <message>"
//   connect-exit <socket>                        connect, send a call, exit at once
//   connect-wait <socket>                        connect, wait for stdin EOF
//   connect-read <socket>                        connect once, send a call, print "closed" or "answered" 
#include "zavo/xpc/connection.hpp"
#include "zavo/xpc/listener.hpp"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace zavo::xpc;

namespace {

PeerRequirement requirementFor(const char* dir, const char* owner) {
  PeerRequirement r;
  r.programDir = dir;
  r.programOwner = static_cast<uid_t>(std::stoul(owner));
  return r;
}

void waitForStdinEof() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

int rawConnect(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(2);
  }
  return fd;
}

std::mutex gMu;
std::vector<Reply> gNeverAnswered;

std::shared_ptr<Interface> serviceInterface(std::weak_ptr<Connection> weak) {
  auto i = std::make_shared<Interface>();
  i->method("echo", [](const Value& args, Reply reply) { reply(args); });
  i->method("fail", [](const Value&, Reply reply) { reply.error(Error::remote("test", 7, "failed on purpose")); });
  i->method("never", [](const Value&, Reply reply) {
    std::lock_guard lk(gMu);
    gNeverAnswered.push_back(std::move(reply));
  });
  i->method("drop", [](const Value&, Reply) {});
  i->method("exit", [](const Value&, Reply) { ::_exit(0); });
  i->method("pid", [](const Value&, Reply reply) { reply(Value(static_cast<long long>(::getpid()))); });
  i->method("callback", [weak](const Value& args, Reply reply) {
    auto conn = weak.lock();
    if (!conn) return reply.error(Error(ErrorCode::ConnectionInvalid, "gone"));
    conn->call("ping", args, [reply](Result r) {
      if (r) reply(Value(Dictionary{{"client said", r.value()}}));
      else reply.error(r.error());
    });
  });
  i->method("readfd", [](const Value& args, Reply reply) {
    const Value* f = args.find("fd");
    UniqueFd fd = f ? f->takeDupFd() : UniqueFd();
    if (!fd) return reply.error(Error::remote("test", 1, "no descriptor"));
    std::string content;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) content.append(buf, static_cast<std::size_t>(n));
    reply(Value(content));
  });
  i->method("makefd", [](const Value& args, Reply reply) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return reply.error(Error::remote("test", 2, "pipe"));
    const std::string* s = args.asString();
    const std::string text = s ? *s : "";
    [[maybe_unused]] auto w = ::write(p[1], text.data(), text.size());
    ::close(p[1]);
    reply(Value(Dictionary{{"fd", Value::adoptFd(UniqueFd(p[0]))}}));
  });
  return i;
}

int serve(const char* path, const char* dir, const char* owner) {
  auto listener = Listener::atPath(path, 0666, requirementFor(dir, owner));
  std::mutex mu;
  std::vector<std::shared_ptr<Connection>> conns;
  listener->setDelegate([&](const std::shared_ptr<Connection>& c) {
    c->setExportedInterface(serviceInterface(c));
    std::weak_ptr<Connection> weak = c;
    c->setMessageHandler([weak](FrameType type, Value payload) {
      if (auto conn = weak.lock())
        if (type == FrameType::Handshake) conn->sendMessage(FrameType::Acknowledgement, payload);
    });
    c->resume();
    std::lock_guard lk(mu);
    conns.push_back(c);
    return true;
  });
  listener->resume();
  std::cout << "ready" << std::endl;
  waitForStdinEof();
  listener->invalidate();
  {
    std::lock_guard lk(gMu);
    gNeverAnswered.clear();
  }
  std::lock_guard lk(mu);
  for (auto& c : conns) c->invalidate();
  return 0;
}

int call(const char* path, const char* dir, const char* owner, const char* method, const char* arg) {
  auto conn = Connection::toSocket(path, requirementFor(dir, owner));
  conn->resume();
  Result r = conn->callSync(method, arg ? Value(arg) : Value(), std::chrono::seconds(5));
  conn->invalidate();
  if (r) {
    std::cout << "ok " << r.value().describe() << std::endl;
    return 0;
  }
  std::cout << "error " << static_cast<int>(r.error().code) << " " << r.error().message << std::endl;
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 5) return serve(argv[2], argv[3], argv[4]);
  if (mode == "call" && (argc == 6 || argc == 7)) return call(argv[2], argv[3], argv[4], argv[5], argc == 7 ? argv[6] : nullptr);
  if (mode == "connect-exit" && argc == 3) {
    int fd = rawConnect(argv[2]);
    const auto f = encodeFrame(FrameType::Call, Value(Dictionary{{"id", 1}, {"method", "echo"}}));
    [[maybe_unused]] auto n = ::write(fd, f.bytes.data(), f.bytes.size());
    return 0;
  }
  if (mode == "connect-read" && argc == 3) {
    int fd = rawConnect(argv[2]);
    const auto f = encodeFrame(FrameType::Call, Value(Dictionary{{"id", 1}, {"method", "echo"}}));
    [[maybe_unused]] auto n = ::send(fd, f.bytes.data(), f.bytes.size(), MSG_NOSIGNAL);
    char buf[64];
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    std::cout << (got > 0 ? "answered" : "closed") << std::endl;
    return 0;
  }
  if (mode == "connect-wait" && argc == 3) {
    int fd = rawConnect(argv[2]);
    std::cout << "connected" << std::endl;
    waitForStdinEof();
    ::close(fd);
    return 0;
  }
  std::cerr << "usage: xpc_test_peer serve|call|connect-exit|connect-read|connect-wait ...\n";
  return 64;
}
