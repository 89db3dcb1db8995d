#include "dns_relay/dns_forwarder.hpp"

#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "dns_relay/bridge_logger.hpp"
#include "dns_relay/log.hpp"

namespace dns_relay {

using zavo::rt::LogLevel;

namespace {

// A longer schedule than this is no plan anyone meant; it would only cost
// memory per query.
constexpr uint32_t kMaxRetryCount = 100;

std::optional<boost::asio::ip::address> parseAddress(const std::string& text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return a;
}

void refuse(void* context, DnsForwardCompletionFn completion, int32_t code, const char* text) {
  DnsForwardResult r;
  r.errorCode = code;
  r.errorMessage = text;
  if (completion != nullptr) completion(context, &r);
}

}  // namespace

// ---------------------------------------------------------------- configuration

DnsRelayConfig toRelayConfig(const DnsForwarderConfig& c) {
  DnsRelayConfig r;
  r.match_domain_suffixes = c.matchDomainSuffixes;
  auto convert = [&](const DnsServerBinding& b) {
    DnsServerConfig s{b.dnsServer, b.bindInterface};
    if (s.bind_interface.empty() && c.retryWildcardBindOnAddressUnavailable) {
      const auto dns = parseAddress(b.dnsServer);
      s.bind_interface = dns && dns->is_v6() ? "::" : "0.0.0.0";
    }
    return s;
  };
  for (const auto& b : c.matchBindings) r.match_servers.push_back(convert(b));
  for (const auto& b : c.defaultBindings) r.default_servers.push_back(convert(b));
  if (c.provideRetryPolicy && c.retryCount != 0) {
    DnsRetryController::DnsRetryControllerConfig rc;
    rc.use_all_servers_on_retry = c.useAllServersOnRetry;
    const uint32_t retries = std::min(c.retryCount, kMaxRetryCount);
    rc.attempt_timeouts.assign(static_cast<size_t>(retries) + 1, std::chrono::milliseconds(c.timeoutMs));
    r.retry_config = std::move(rc);
  }
  r.bind_unavailable_policy =
      c.retryWildcardBindOnAddressUnavailable ? BindUnavailablePolicy::retry_with_wildcard : BindUnavailablePolicy::fail;
  return r;
}

bool hasUsableBinding(const DnsForwarderConfig& c) {
  auto usable = [&](const DnsServerBinding& b) {
    const auto dns = parseAddress(b.dnsServer);
    if (!dns) return false;
    if (b.bindInterface.empty()) return c.retryWildcardBindOnAddressUnavailable;
    const auto bind = parseAddress(b.bindInterface);
    return bind && bind->is_v4() == dns->is_v4();
  };
  for (const auto& b : c.defaultBindings)
    if (usable(b)) return true;
  for (const auto& b : c.matchBindings)
    if (usable(b)) return true;
  return false;
}

uint64_t completionTimeoutFor(const DnsForwarderConfig& c) {
  if (!c.provideRetryPolicy) return 10500;
  if (c.timeoutMs == 0) return 6000;
  return static_cast<uint64_t>(c.timeoutMs) * (static_cast<uint64_t>(c.retryCount) + 1) + 500;
}

// ---------------------------------------------------------------- one engine

class DnsForwarderImpl {
 public:
  struct ForwardCompletion {
    ForwardCompletion(boost::asio::io_context& io, void* ctx, DnsForwardCompletionFn fn, uint64_t forwardId)
        : context(ctx), callback(fn), timer(io), id(forwardId) {}
    std::atomic<bool> completed{false};
    void* context;
    DnsForwardCompletionFn callback;
    boost::asio::steady_timer timer;  // touched on the engine thread only (or after it was joined)
    uint64_t id;
    bool tcp = false;
    std::vector<uint8_t> query;  // until the processor took its own copy
  };

  DnsForwarderImpl(uint64_t index, uint64_t stride) : index_(index), stride_(stride) {
    guard_.emplace(boost::asio::make_work_guard(io_));
    makeProcessor();
  }

  ~DnsForwarderImpl() { stop(); }

  DnsForwarderImpl(const DnsForwarderImpl&) = delete;
  DnsForwarderImpl& operator=(const DnsForwarderImpl&) = delete;

  void start() {
    if (callingBackIn("start")) return;
    std::lock_guard<std::mutex> control(control_);
    ControlScope scope(controlOwner_);
    if (running_.load()) return;
    if (thread_.joinable()) {
      // The last stop ran on the engine thread and left the join to us.
      if (onEngineThread()) {
        DNS_RELAY_LOG(logger_, LogLevel::error, "Start on the engine thread right after a stop there: refused");
        return;
      }
      finishStop();
    }
    if (!processor_) makeProcessor();
    io_.restart();
    running_.store(true);
    thread_ = std::thread([this] {
      engineThread_.store(std::this_thread::get_id());
      io_.run();
    });
  }

  void stop() {
    if (callingBackIn("stop")) return;
    std::lock_guard<std::mutex> control(control_);
    ControlScope scope(controlOwner_);
    std::vector<std::shared_ptr<ForwardCompletion>> collected;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_.store(false);
      collected.reserve(pending_.size());
      for (auto& entry : pending_)
        if (auto c = entry.second.lock()) collected.push_back(std::move(c));
      pending_.clear();
    }
    DnsForwardResult stopped;
    stopped.errorCode = kForwardNotRunning;
    stopped.errorMessage = kTextStopped;
    for (auto& c : collected) deliverOnce(*c, stopped);
    guard_.reset();
    io_.stop();
    if (onEngineThread()) {
      // Called from a completion on the engine thread: joining here would
      // join the thread from itself. The loop ends after this handler; the
      // next start, stop or the engine's end joins it.
      for (auto& c : collected) c->timer.cancel();
      if (processor_) processor_->shutdown();
      DNS_RELAY_LOG(logger_, LogLevel::warning, "Stop on the engine thread: the thread ends after this handler");
      return;
    }
    collected_ = std::move(collected);
    finishStop();
  }

  bool isRunning() const { return running_.load(); }

  void configure(DnsRelayConfig relayConfig, bool hasServers, uint64_t timeoutMs) {
    hasServers_.store(hasServers);
    completionTimeoutMs_.store(timeoutMs);
    boost::asio::post(io_, [this, cfg = std::move(relayConfig)]() mutable {
      lastConfig_ = std::move(cfg);
      processor_->apply_config(*lastConfig_);
    });
  }

  uint64_t forward(const uint8_t* query, size_t length, void* context, DnsForwardCompletionFn completion, bool tcp) {
    if (!running_.load()) {
      refuse(context, completion, kForwardNotRunning, kTextNotRunning);
      return 0;
    }
    if (!hasServers_.load()) {
      refuse(context, completion, kForwardNoServers, kTextNoServers);
      return 0;
    }
    const uint64_t id = nextSeq_.fetch_add(1) * stride_ + index_;
    auto c = std::make_shared<ForwardCompletion>(io_, context, completion, id);
    c->tcp = tcp;
    c->query.assign(query, query + length);
    bool entered = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (running_.load()) {
        pending_.emplace(id, c);
        entered = true;
      }
    }
    if (!entered) {
      refuse(context, completion, kForwardNotRunning, kTextStopped);
      return 0;
    }
    boost::asio::post(io_, [this, c] { runForward(c); });
    return id;
  }

  void cancel(uint64_t id) {
    if (id == 0) return;
    std::shared_ptr<ForwardCompletion> c;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return;
      c = it->second.lock();
      pending_.erase(it);
    }
    if (!c) return;
    boost::asio::post(io_, [c] {
      DnsForwardResult r;
      r.errorCode = kForwardCancelled;
      r.errorMessage = kTextCancelled;
      deliverOnce(*c, r);
      c->timer.cancel();
    });
  }

  bool onEngineThread() const { return engineThread_.load() == std::this_thread::get_id(); }
  uint64_t completionTimeoutMs() const { return completionTimeoutMs_.load(); }

  void setUpstreamPort(uint16_t port) {
    boost::asio::post(io_, [this, port] {
      upstreamPort_ = port;
      processor_->set_upstream_port(port);
    });
  }
  void setIntakeHook(std::function<void()> hook) {
    boost::asio::post(io_, [this, h = std::move(hook)]() mutable { intakeHook_ = std::move(h); });
  }

 private:
  // Marks the thread inside a control operation, so a completion it runs
  // that calls back in is refused instead of deadlocking.
  struct ControlScope {
    explicit ControlScope(std::atomic<std::thread::id>& o) : owner(o) { owner.store(std::this_thread::get_id()); }
    ~ControlScope() { owner.store(std::thread::id()); }
    std::atomic<std::thread::id>& owner;
  };

  bool callingBackIn(const char* what) {
    if (controlOwner_.load() != std::this_thread::get_id()) return false;
    DNS_RELAY_LOG(logger_, LogLevel::error, "{} called from a completion inside a control operation: ignored", what);
    return true;
  }

  static bool deliverOnce(ForwardCompletion& c, const DnsForwardResult& r) {
    if (c.completed.exchange(true)) return false;
    c.callback(c.context, &r);
    return true;
  }

  // The first outcome wins; a finished forward takes its own entry out.
  void finish(const std::shared_ptr<ForwardCompletion>& c, const DnsForwardResult& r) {
    if (c->completed.exchange(true)) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.erase(c->id);
    }
    c->callback(c->context, &r);
  }

  void runForward(const std::shared_ptr<ForwardCompletion>& c) {
    if (c->completed.load()) return;
    c->timer.expires_after(std::chrono::milliseconds(completionTimeoutMs_.load()));
    c->timer.async_wait([this, c](const boost::system::error_code& ec) {
      if (ec) return;
      DnsForwardResult r;
      r.errorCode = kForwardTimedOut;
      r.errorMessage = kTextTimedOut;
      finish(c, r);
    });
    try {
      if (intakeHook_) intakeHook_();
      // Delivered from a handler queued behind the ones that still hold the
      // request's context, so the context has left tracking by then: a caller
      // that sends its next query with the same id right after this answer
      // is never counted as a duplicate.
      auto respond = [this, c](std::span<const uint8_t> answer) {
        if (c->completed.load()) return;
        boost::asio::post(io_, [this, c, data = std::vector<uint8_t>(answer.begin(), answer.end())]() mutable {
          DnsForwardResult r;
          r.data = std::move(data);
          finish(c, r);
          c->timer.cancel();
        });
      };
      const std::span<const uint8_t> q(c->query);
      if (c->tcp)
        processor_->process_tcp_query(q, std::move(respond));
      else
        processor_->process_udp_query(q, std::move(respond));
      std::vector<uint8_t>().swap(c->query);
    } catch (const std::exception& e) {
      DnsForwardResult r;
      r.errorCode = kForwardProcessingError;
      r.errorMessage = e.what();
      finish(c, r);
      c->timer.cancel();
    } catch (...) {
      DnsForwardResult r;
      r.errorCode = kForwardProcessingError;
      r.errorMessage = kTextUnknownException;
      finish(c, r);
      c->timer.cancel();
    }
  }

  // The rest of a stop, off the engine thread: join, retire the processor for
  // good, let the handlers of its closed contexts and the queued work run
  // while it still exists, and get the loop ready for the next start. Queued
  // configurations land in lastConfig_, which the next processor starts from.
  void finishStop() {
    if (thread_.joinable()) thread_.join();
    engineThread_.store(std::thread::id());
    for (auto& c : collected_) c->timer.cancel();
    collected_.clear();
    if (processor_) processor_->shutdown();
    io_.restart();
    io_.poll();
    io_.restart();
    processor_.reset();
    guard_.emplace(boost::asio::make_work_guard(io_));
  }

  void makeProcessor() {
    processor_ = std::make_unique<DnsQueryProcessor>(io_, logger_, ResolvedIpsCallback(), LogLevel::debug);
    processor_->set_upstream_port(upstreamPort_);
    if (lastConfig_) processor_->apply_config(*lastConfig_);
  }

  boost::asio::io_context io_{1};  // one thread runs it: handlers it posts itself skip the lock
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  BridgeLogger logger_;
  std::unique_ptr<DnsQueryProcessor> processor_;
  std::thread thread_;
  std::atomic<std::thread::id> engineThread_{};
  std::atomic<bool> running_{false};
  std::atomic<bool> hasServers_{false};
  std::atomic<uint64_t> completionTimeoutMs_{kInitialCompletionTimeoutMs};
  std::atomic<uint64_t> nextSeq_{1};
  const uint64_t index_;
  const uint64_t stride_;
  std::mutex mutex_;  // the pending table and the second running check
  std::unordered_map<uint64_t, std::weak_ptr<ForwardCompletion>> pending_;
  std::mutex control_;  // start and stop
  std::atomic<std::thread::id> controlOwner_{};
  std::vector<std::shared_ptr<ForwardCompletion>> collected_;
  // Engine-thread state (or the stopping thread's, once the engine was joined).
  std::optional<DnsRelayConfig> lastConfig_;
  uint16_t upstreamPort_ = DnsQueryProcessor::kDnsPort;
  std::function<void()> intakeHook_;
};

// ---------------------------------------------------------------- handle

struct DnsForwarderHandle::Engines {
  std::vector<std::unique_ptr<DnsForwarderImpl>> list;
  bool onEngineThread() const {
    for (const auto& e : list)
      if (e->onEngineThread()) return true;
    return false;
  }
};

DnsForwarderHandle::DnsForwarderHandle() : DnsForwarderHandle(1) {}

DnsForwarderHandle::DnsForwarderHandle(size_t count) {
  if (count == 0) count = 1;
  auto* engines = new Engines;
  for (size_t i = 0; i < count; ++i) engines->list.push_back(std::make_unique<DnsForwarderImpl>(i, count));
  // The last share may go from a completion on an engine thread: that thread
  // cannot join itself, so another one ends the engines.
  engines_ = std::shared_ptr<Engines>(engines, [](Engines* e) {
    if (e->onEngineThread())
      std::thread([e] { delete e; }).detach();
    else
      delete e;
  });
}

void DnsForwarderHandle::start() {
  if (!engines_) return;
  for (auto& e : engines_->list) e->start();
}

void DnsForwarderHandle::stop() {
  if (!engines_) return;
  for (auto& e : engines_->list) e->stop();
}

bool DnsForwarderHandle::isRunning() const { return engines_ && engines_->list.front()->isRunning(); }

void DnsForwarderHandle::configure(const DnsForwarderConfig& config) {
  if (!engines_) return;
  const DnsRelayConfig relay = toRelayConfig(config);
  const bool usable = hasUsableBinding(config);
  const uint64_t timeout = completionTimeoutFor(config);
  for (auto& e : engines_->list) e->configure(relay, usable, timeout);
}

uint64_t DnsForwarderHandle::forwardUDPAsync(const uint8_t* query, size_t length, void* context,
                                             DnsForwardCompletionFn completion) const {
  return forward(query, length, context, completion, false);
}

uint64_t DnsForwarderHandle::forwardTCPAsync(const uint8_t* query, size_t length, void* context,
                                             DnsForwardCompletionFn completion) const {
  return forward(query, length, context, completion, true);
}

uint64_t DnsForwarderHandle::forward(const uint8_t* query, size_t length, void* context,
                                     DnsForwardCompletionFn completion, bool tcp) const {
  if (query == nullptr || length == 0) {
    refuse(context, completion, kForwardInvalidQuery, kTextEmptyQuery);
    return 0;
  }
  if (length < 12) {
    refuse(context, completion, kForwardInvalidQuery, kTextShortQuery);
    return 0;
  }
  if (tcp && length >= 65536) {
    refuse(context, completion, kForwardInvalidQuery, kTextTcpTooLong);
    return 0;
  }
  if (!engines_) {
    refuse(context, completion, kForwardNotRunning, kTextNotRunning);
    return 0;
  }
  const auto& list = engines_->list;
  const size_t dnsId = static_cast<size_t>(query[0]) << 8 | query[1];
  return list[dnsId % list.size()]->forward(query, length, context, completion, tcp);
}

void DnsForwarderHandle::cancelForward(uint64_t id) const {
  if (!engines_ || id == 0) return;
  const auto& list = engines_->list;
  list[id % list.size()]->cancel(id);
}

size_t DnsForwarderHandle::engineCount() const { return engines_ ? engines_->list.size() : 0; }

uint64_t DnsForwarderHandle::completionTimeoutMs() const {
  return engines_ ? engines_->list.front()->completionTimeoutMs() : kInitialCompletionTimeoutMs;
}

bool DnsForwarderHandle::onEngineThread() const { return engines_ && engines_->onEngineThread(); }

void DnsForwarderHandle::setUpstreamPortForTesting(uint16_t port) {
  if (!engines_) return;
  for (auto& e : engines_->list) e->setUpstreamPort(port);
}

void DnsForwarderHandle::setIntakeHookForTesting(std::function<void()> hook) {
  if (!engines_) return;
  for (auto& e : engines_->list) e->setIntakeHook(hook);
}

}  // namespace dns_relay
