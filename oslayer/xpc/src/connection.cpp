#include "zavo/xpc/connection.hpp"

#include "boottime.hpp"
#include "reaper.hpp"
#include "zavo/paths/paths.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <future>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

namespace zavo::xpc {

const char* toString(ErrorCode code) {
  switch (code) {
    case ErrorCode::ConnectionInvalid: return "connection invalid";
    case ErrorCode::ConnectionInterrupted: return "connection interrupted";
    case ErrorCode::ReplyTimedOut: return "reply timed out";
    case ErrorCode::PeerNotAllowed: return "peer not allowed";
    case ErrorCode::NoSuchMethod: return "no such method";
    case ErrorCode::MalformedMessage: return "malformed message";
    case ErrorCode::NoReply: return "no reply";
    case ErrorCode::Remote: return "remote error";
  }
  return "unknown error";
}

std::string Error::describe() const {
  std::string s = fmt::format("{} ({})", toString(code), static_cast<int>(code));
  if (code == ErrorCode::Remote) s += fmt::format(" {}/{}", domain, domainCode);
  if (!message.empty()) s += ": " + message;
  return s;
}

// ------------------------------------------------------------------ link

struct Connection::Link {
  UniqueFd sock;
  UniqueFd wake;   // eventfd: written to stop the reader
  UniqueFd timer;  // timerfd on CLOCK_BOOTTIME: earliest call deadline
  std::mutex sendMu;
  std::atomic<bool> closed{false};

  void close() {
    if (closed.exchange(true)) return;
    ::shutdown(sock.get(), SHUT_RDWR);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake.get(), &one, sizeof one);
  }
};

std::shared_ptr<Connection::Link> Connection::makeLink(int fd, std::chrono::milliseconds sendTimeout) {
  auto l = std::make_shared<Link>();
  l->sock.reset(fd);
  l->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  l->timer.reset(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!l->wake || !l->timer) return nullptr;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(sendTimeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((sendTimeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return l;
}

// ------------------------------------------------------------------ reply

struct Reply::State {
  std::weak_ptr<Connection> conn;
  std::weak_ptr<Connection::Link> link;
  std::uint64_t id = 0;
  bool oneway = false;
  std::atomic<bool> done{false};

  void answer(FrameType type, Value payload) {
    auto c = conn.lock();
    auto l = link.lock();
    if (!c || !l) return;
    c->sendFrame(l, type, payload, nullptr);
  }
  static Value errorPayload(std::uint64_t id, const Error& e) {
    return Value(Dictionary{{"id", id},
                            {"code", static_cast<int>(e.code)},
                            {"message", e.message},
                            {"domain", e.domain},
                            {"domainCode", static_cast<long long>(e.domainCode)}});
  }
  ~State() {
    if (!oneway && !done.exchange(true))
      answer(FrameType::Error, errorPayload(id, Error{ErrorCode::NoReply, "the method did not reply"}));
  }
};

void Reply::operator()(Value result) const {
  if (!state_ || state_->oneway || state_->done.exchange(true)) return;
  state_->answer(FrameType::Reply, Value(Dictionary{{"id", state_->id}, {"result", std::move(result)}}));
}

void Reply::error(Error e) const {
  if (!state_ || state_->oneway || state_->done.exchange(true)) return;
  state_->answer(FrameType::Error, State::errorPayload(state_->id, e));
}

bool Reply::expectsReply() const { return state_ && !state_->oneway; }

// ------------------------------------------------------------- connection

Connection::Connection(std::filesystem::path path, PeerRequirement requirement, bool client)
    : path_(std::move(path)), client_(client), requirement_(std::move(requirement)) {
  ownQueue_ = std::make_unique<SerialQueue>("xpc-conn");
  executor_ = ownQueue_->executor();
}

std::shared_ptr<Connection> Connection::toService(std::string_view name, ServiceScope scope, std::optional<uid_t> user) {
  if (scope == ServiceScope::System)
    return toSocket(paths::systemServiceSocket(name), PeerRequirement::productProgram().withUids({0}));
  const uid_t uid = user.value_or(::getuid());
  return toSocket(paths::userServiceSocket(name, uid), PeerRequirement::productProgram().withUids({uid}));
}

std::shared_ptr<Connection> Connection::toSocket(std::filesystem::path path, PeerRequirement requirement) {
  return std::shared_ptr<Connection>(new Connection(std::move(path), std::move(requirement), true));
}

std::shared_ptr<Connection> Connection::accepted(std::filesystem::path path, int fd, PeerInfo peer) {
  auto c = std::shared_ptr<Connection>(new Connection(std::move(path), PeerRequirement{}, false));
  c->link_ = makeLink(fd, c->sendTimeout_);
  if (!c->link_) {
    ::close(fd);
    return nullptr;
  }
  c->peer_ = std::move(peer);
  return c;
}

std::shared_ptr<Connection> Connection::overConnectedSocket(UniqueFd fd, std::optional<PeerRequirement> requirement,
                                                            std::string label, Error* error) {
  PeerInfo peer;
  if (requirement) {
    PeerCheck check = checkPeer(fd.get(), *requirement);
    if (!check.ok()) {
      const std::string line = describeRefusal(check);
      spdlog::error("xpc: {}: {}", label, line);
      if (error) *error = Error{ErrorCode::PeerNotAllowed, line};
      return nullptr;
    }
    peer = check.peer;
  } else {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
      peer.pid = cred.pid;
      peer.uid = cred.uid;
      peer.gid = cred.gid;
    }
  }
  auto c = accepted(std::move(label), fd.release(), std::move(peer));
  if (!c && error) *error = Error{ErrorCode::ConnectionInvalid, "out of descriptors"};
  return c;
}

Connection::~Connection() {
  invalidateInternal("released");
  std::thread t;
  takeReader(t);
  joinOrDetach(t);
}

void Connection::setExecutor(Executor executor) {
  std::lock_guard lk(mu_);
  if (executor) executor_ = std::move(executor);
}
void Connection::setPeerRequirement(PeerRequirement requirement) {
  std::lock_guard lk(mu_);
  requirement_ = std::move(requirement);
}
void Connection::setExportedInterface(std::shared_ptr<const Interface> exported) {
  std::lock_guard lk(mu_);
  if (state_ != State::Invalid) exported_ = std::move(exported);
}
void Connection::setInvalidationHandler(std::function<void()> handler) {
  std::lock_guard lk(mu_);
  if (state_ != State::Invalid) invalidationHandler_ = std::move(handler);
}
void Connection::setInterruptionHandler(std::function<void()> handler) {
  std::lock_guard lk(mu_);
  if (state_ != State::Invalid) interruptionHandler_ = std::move(handler);
}
void Connection::setMessageHandler(MessageHandler handler) {
  std::lock_guard lk(mu_);
  if (state_ != State::Invalid) messageHandler_ = std::move(handler);
}
void Connection::setSendTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lk(mu_);
  sendTimeout_ = timeout;
}

bool Connection::isValid() const {
  std::lock_guard lk(mu_);
  return state_ != State::Invalid;
}

std::optional<PeerInfo> Connection::peer() const {
  std::lock_guard lk(mu_);
  return peer_;
}

PeerCheck Connection::verifyPeer(const PeerRequirement& requirement) const {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lk(mu_);
    link = link_;
  }
  if (!link || link->closed) {
    PeerCheck c;
    c.reason = "the connection has no peer";
    return c;
  }
  return checkPeer(link->sock.get(), requirement);
}

void Connection::post(std::function<void()> task) {
  // Called with mu_ held, so that callbacks keep the order of the events
  // and none follows the invalidation handler.
  if (executor_) executor_(std::move(task));
}

void Connection::resume() {
  std::unique_lock lk(mu_);
  if (state_ != State::Created) return;
  if (client_) {
    const auto req = requirement_;
    const auto timeout = sendTimeout_;
    lk.unlock();
    PeerInfo peer;
    Error err;
    auto link = connectLink(req, timeout, &peer, &err);
    if (!link) {
      invalidateInternal(err.message.empty() ? "cannot connect" : err.message);
      return;
    }
    lk.lock();
    if (state_ != State::Created) {
      link->close();
      return;
    }
    link_ = link;
    peer_ = peer;
  }
  state_ = State::Active;
  startReader(link_);
  auto held = std::move(held_);
  held_.clear();
  for (auto& h : held) sendHeld(lk, std::move(h));
}

void Connection::invalidate() { invalidateInternal(""); }

void Connection::invalidateInternal(const std::string& why) {
  std::shared_ptr<Link> link;
  std::thread old;
  {
    std::lock_guard lk(mu_);
    if (state_ == State::Invalid) return;
    state_ = State::Invalid;
    // Logged before the handlers are posted: once the invalidation handler
    // has run, this thread logs nothing more, so an owner that ends the
    // process right after it never races the logger's teardown.
    if (!why.empty() && why != "released") spdlog::debug("xpc: connection on {} invalidated: {}", path_.string(), why);
    link = std::move(link_);
    link_.reset();
    const Error e{ErrorCode::ConnectionInvalid, why.empty() ? "connection invalidated" : "connection invalidated: " + why};
    failPending(e);
    for (auto& h : held_)
      if (h.handler) post([hd = std::move(h.handler), e] { hd(e); });
    held_.clear();
    if (invalidationHandler_) post(std::move(invalidationHandler_));
    invalidationHandler_ = nullptr;
    interruptionHandler_ = nullptr;
    messageHandler_ = nullptr;
    exported_.reset();
    // The reader cannot join itself; it is then joined by whoever releases
    // the connection last (or lets itself go, if that is the reader).
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) old = std::move(reader_);
  }
  if (link) link->close();
  joinOrDetach(old);
}

void Connection::takeReader(std::thread& out) {
  std::lock_guard lk(mu_);
  out = std::move(reader_);
}

void Connection::joinOrDetach(std::thread& t) {
  if (!t.joinable()) return;
  // The reader may be the thread that ends its own connection; it holds a
  // reference until it returns, so it finishes safely and is joined later.
  if (t.get_id() == std::this_thread::get_id()) detail::reapLater(std::move(t));
  else t.join();
}

void Connection::failPending(const Error& e) {
  for (auto& [id, p] : pending_)
    if (p.handler) post([h = std::move(p.handler), e] { h(e); });
  pending_.clear();
}

std::shared_ptr<Connection::Link> Connection::connectLink(const PeerRequirement& requirement,
                                                          std::chrono::milliseconds sendTimeout, PeerInfo* peer,
                                                          Error* err) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path_.string();
  if (p.size() >= sizeof addr.sun_path) {
    *err = Error{ErrorCode::ConnectionInvalid, "socket path too long: " + p};
    return nullptr;
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *err = Error{ErrorCode::ConnectionInvalid, fmt::format("cannot reach {}: {}", p, std::strerror(errno))};
    return nullptr;
  }
  PeerCheck check = checkPeer(fd.get(), requirement);
  if (!check.ok()) {
    const std::string line = describeRefusal(check);
    spdlog::error("xpc: {}: {}", p, line);
    *err = Error{ErrorCode::PeerNotAllowed, line};
    return nullptr;
  }
  *peer = check.peer;
  auto link = makeLink(fd.release(), sendTimeout);
  if (!link) *err = Error{ErrorCode::ConnectionInvalid, "out of descriptors"};
  return link;
}

std::shared_ptr<Connection::Link> Connection::ensureLink(std::unique_lock<std::mutex>& lk, Error* err) {
  if (state_ == State::Active && link_) return link_;
  if (state_ == State::Interrupted && client_) {
    const auto req = requirement_;
    const auto timeout = sendTimeout_;
    std::thread old = std::move(reader_);
    lk.unlock();
    joinOrDetach(old);
    PeerInfo peer;
    Error e;
    auto link = connectLink(req, timeout, &peer, &e);
    if (!link && e.code == ErrorCode::PeerNotAllowed) {
      invalidateInternal(e.message);
      lk.lock();
      *err = Error{ErrorCode::ConnectionInvalid, e.message};
      return nullptr;
    }
    lk.lock();
    if (!link) {
      *err = Error{ErrorCode::ConnectionInterrupted, e.message};
      return nullptr;
    }
    if (state_ != State::Interrupted) {
      link->close();
      if (state_ == State::Active && link_) return link_;
      *err = Error{ErrorCode::ConnectionInvalid, "connection invalidated"};
      return nullptr;
    }
    link_ = link;
    peer_ = peer;
    state_ = State::Active;
    startReader(link);
    return link;
  }
  *err = Error{ErrorCode::ConnectionInvalid, "connection invalidated"};
  return nullptr;
}

void Connection::startReader(std::shared_ptr<Link> link) {
  // Called with mu_ held. A reader left over from an earlier link holds its
  // own reference and ends by itself.
  if (reader_.joinable()) detail::reapLater(std::move(reader_));
  reader_ = std::thread([self = shared_from_this(), link = std::move(link)] { self->readerMain(link); });
}

bool Connection::sendHeld(std::unique_lock<std::mutex>& lk, Held h) {
  if (state_ == State::Invalid) {
    if (h.handler) post([hd = std::move(h.handler)] { hd(Error{ErrorCode::ConnectionInvalid, "connection invalidated"}); });
    return false;
  }
  if (state_ == State::Created) {
    held_.push_back(std::move(h));
    return true;
  }
  Error err;
  auto link = ensureLink(lk, &err);
  if (!link) {
    if (h.handler) post([hd = std::move(h.handler), err] { hd(err); });
    return false;
  }
  std::uint64_t id = 0;
  Value payload;
  if (h.type == FrameType::Call) {
    id = nextId_++;
    Pending p;
    p.handler = std::move(h.handler);
    p.method = h.method;
    if (h.timeout) {
      p.timeoutMs = h.timeout->count();
      p.deadlineNs = boottimeNowNs() + static_cast<std::uint64_t>(std::max<long long>(0, h.timeout->count())) * 1'000'000ull;
    }
    const bool timed = p.deadlineNs != 0;
    pending_.emplace(id, std::move(p));
    if (timed) armTimer();
    payload = Value(Dictionary{{"id", id}, {"method", std::move(h.method)}, {"args", std::move(h.args)}});
  } else if (h.type == FrameType::OneWay) {
    payload = Value(Dictionary{{"method", std::move(h.method)}, {"args", std::move(h.args)}});
  } else {
    payload = std::move(h.args);
  }
  lk.unlock();
  Error se;
  const bool ok = sendFrame(link, h.type, payload, &se);
  lk.lock();
  if (!ok) {
    if (h.type == FrameType::Call) {
      auto it = pending_.find(id);
      if (it != pending_.end()) {
        if (it->second.handler) post([hd = std::move(it->second.handler), se] { hd(se); });
        pending_.erase(it);
      }
    }
    // A stream that failed mid-frame cannot be used again.
    if (se.code != ErrorCode::MalformedMessage) link->close();
  }
  return ok;
}

void Connection::call(std::string method, Value args, ReplyHandler handler, std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lk(mu_);
  sendHeld(lk, Held{FrameType::Call, std::move(method), std::move(args), std::move(handler), timeout});
}

void Connection::send(std::string method, Value args) {
  std::unique_lock lk(mu_);
  sendHeld(lk, Held{FrameType::OneWay, std::move(method), std::move(args), nullptr, std::nullopt});
}

bool Connection::sendMessage(FrameType type, Value payload) {
  if (!isRawFrameType(type)) return false;
  std::unique_lock lk(mu_);
  return sendHeld(lk, Held{type, {}, std::move(payload), nullptr, std::nullopt});
}

Result Connection::callSync(std::string method, Value args, std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  call(std::move(method), std::move(args), [promise](Result r) { promise->set_value(std::move(r)); }, timeout);
  // The call's own timer answers at `timeout`; the margin covers delivery.
  if (future.wait_for(timeout + std::chrono::seconds(2)) != std::future_status::ready)
    return Error{ErrorCode::ReplyTimedOut, "no reply delivered"};
  return future.get();
}

bool Connection::sendFrame(const std::shared_ptr<Link>& link, FrameType type, const Value& payload, Error* err) {
  EncodedFrame f;
  try {
    f = encodeFrame(type, payload);
  } catch (const FrameError& e) {
    if (err) *err = Error{ErrorCode::MalformedMessage, e.what()};
    return false;
  }
  std::lock_guard g(link->sendMu);
  std::size_t off = 0;
  bool first = true;
  while (off < f.bytes.size()) {
    iovec iov{f.bytes.data() + off, f.bytes.size() - off};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control;
    if (first && !f.fds.empty()) {
      const std::size_t bytes = f.fds.size() * sizeof(int);
      control.assign(CMSG_SPACE(bytes), 0);
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(bytes);
      std::memcpy(CMSG_DATA(c), f.fds.data(), bytes);
    }
    const ssize_t n = ::sendmsg(link->sock.get(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (err)
        *err = Error{client_ ? ErrorCode::ConnectionInterrupted : ErrorCode::ConnectionInvalid,
                     fmt::format("send failed: {}", std::strerror(errno == EAGAIN ? ETIMEDOUT : errno))};
      return false;
    }
    first = false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void Connection::armTimer() {
  if (!link_) return;
  std::uint64_t earliest = 0;
  for (const auto& [id, p] : pending_)
    if (p.deadlineNs && (!earliest || p.deadlineNs < earliest)) earliest = p.deadlineNs;
  itimerspec its{};
  if (earliest) {
    its.it_value.tv_sec = static_cast<time_t>(earliest / 1'000'000'000ull);
    its.it_value.tv_nsec = static_cast<long>(earliest % 1'000'000'000ull);
    if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0) its.it_value.tv_nsec = 1;
  }
  ::timerfd_settime(link_->timer.get(), TFD_TIMER_ABSTIME, &its, nullptr);
}

void Connection::fireTimeouts(const std::shared_ptr<Link>& link) {
  std::lock_guard lk(mu_);
  if (link_ != link) return;
  const std::uint64_t now = boottimeNowNs();
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.deadlineNs && it->second.deadlineNs <= now) {
      Error e{ErrorCode::ReplyTimedOut,
              fmt::format("no reply to {} within {} ms", it->second.method, it->second.timeoutMs)};
      if (it->second.handler) post([h = std::move(it->second.handler), e] { h(e); });
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  armTimer();
}

void Connection::readerMain(const std::shared_ptr<Link>& link) {
  FrameDecoder decoder;
  std::vector<std::uint8_t> buf(64 * 1024);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFrameFds)];
  std::string why = "peer closed the connection";
  bool fatal = false;
  for (;;) {
    pollfd fds[3] = {{link->sock.get(), POLLIN, 0}, {link->wake.get(), POLLIN, 0}, {link->timer.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      why = fmt::format("poll failed: {}", std::strerror(errno));
      break;
    }
    if (fds[1].revents) {
      why = "closed";
      break;
    }
    if (fds[2].revents & POLLIN) {
      std::uint64_t expirations = 0;
      [[maybe_unused]] auto r = ::read(link->timer.get(), &expirations, sizeof expirations);
      fireTimeouts(link);
    }
    if (!fds[0].revents) continue;
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(link->sock.get(), &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      why = fmt::format("receive failed: {}", std::strerror(errno));
      break;
    }
    std::vector<UniqueFd> got;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        got.emplace_back(fd);
      }
    }
    if (msg.msg_flags & MSG_CTRUNC) {
      why = "descriptors were lost in transit";
      fatal = true;
      break;
    }
    if (n == 0 && got.empty()) break;
    try {
      decoder.addFds(std::move(got));
      decoder.feed(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      while (auto frame = decoder.next()) handleFrame(link, std::move(*frame));
    } catch (const FrameError& e) {
      spdlog::warn("xpc: dropping connection on {}: {}", path_.string(), e.what());
      why = e.what();
      fatal = true;
      break;
    }
    if (n == 0) break;
  }
  linkLost(link, why, fatal);
}

void Connection::handleFrame(const std::shared_ptr<Link>& link, Frame frame) {
  const Value& p = frame.payload;
  switch (frame.type) {
    case FrameType::Call:
    case FrameType::OneWay: {
      const bool oneway = frame.type == FrameType::OneWay;
      const Value* idv = p.find("id");
      const auto id = idv ? idv->asUint() : std::nullopt;
      const std::string* method = p.find("method") ? p.find("method")->asString() : nullptr;
      if ((!oneway && !id) || !method) {
        spdlog::warn("xpc: ignoring a malformed call on {}", path_.string());
        return;
      }
      Reply reply;
      reply.state_ = std::make_shared<Reply::State>();
      reply.state_->conn = weak_from_this();
      reply.state_->link = link;
      reply.state_->id = id.value_or(0);
      reply.state_->oneway = oneway;
      const Value* a = p.find("args");
      Value args = a ? *a : Value();
      std::unique_lock lk(mu_);
      if (state_ == State::Invalid || link_ != link) return;
      auto exported = exported_;
      const Interface::Method* m = exported ? exported->find(*method) : nullptr;
      if (!m) {
        lk.unlock();
        reply.error(Error{ErrorCode::NoSuchMethod, "no method " + *method});
        return;
      }
      post([exported, m, args = std::move(args), reply = std::move(reply)] { (*m)(args, reply); });
      return;
    }
    case FrameType::Reply:
    case FrameType::Error: {
      const Value* idv = p.find("id");
      const auto id = idv ? idv->asUint() : std::nullopt;
      if (!id) return;
      std::lock_guard lk(mu_);
      if (link_ != link) return;
      auto it = pending_.find(*id);
      if (it == pending_.end()) return;  // timed out or answered already
      auto handler = std::move(it->second.handler);
      const bool timed = it->second.deadlineNs != 0;
      pending_.erase(it);
      if (timed) armTimer();
      if (!handler) return;
      if (frame.type == FrameType::Reply) {
        const Value* r = p.find("result");
        post([handler = std::move(handler), v = r ? *r : Value()] { handler(Result(v)); });
      } else {
        Error e;
        const auto code = p.find("code") ? p.find("code")->asInt() : std::nullopt;
        e.code = static_cast<ErrorCode>(code.value_or(static_cast<int>(ErrorCode::Remote)));
        e.message = p.getString("message");
        e.domain = p.getString("domain");
        if (const Value* dc = p.find("domainCode")) e.domainCode = dc->asInt().value_or(0);
        post([handler = std::move(handler), e = std::move(e)] { handler(Result(e)); });
      }
      return;
    }
    case FrameType::Handshake:
    case FrameType::Acknowledgement:
    case FrameType::Message: {
      std::lock_guard lk(mu_);
      if (state_ == State::Invalid || link_ != link || !messageHandler_) return;
      post([h = messageHandler_, type = frame.type, payload = std::move(frame.payload)] { h(type, payload); });
      return;
    }
  }
}

void Connection::linkLost(const std::shared_ptr<Link>& link, const std::string& why, bool fatal) {
  {
    std::lock_guard lk(mu_);
    if (state_ == State::Invalid || link_ != link) return;
    if (client_ && !fatal) {
      state_ = State::Interrupted;
      link_.reset();
      peer_.reset();
      failPending(Error{ErrorCode::ConnectionInterrupted, "connection interrupted: " + why});
      if (interruptionHandler_) post(interruptionHandler_);
      link->close();
      return;
    }
  }
  invalidateInternal(why);
}

}  // namespace zavo::xpc
