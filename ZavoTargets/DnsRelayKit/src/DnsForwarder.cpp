#include "DnsRelayKit/DnsForwarder.hpp"

#include <cassert>

#include <spdlog/async_logger.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include "DnsRelayKit/ForwardContinuationBox.hpp"

namespace zavo {

namespace {

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string validUtf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(in, i, len);
    i += len;
  }
  return out;
}

std::string renderBindings(const std::vector<DnsServerBinding>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ", ";
    out += list[i].description();
  }
  return out + "]";
}

spdlog::level::level_enum frameworkLevel(int32_t level) {
  switch (level) {
    case 1: return spdlog::level::debug;
    case 2: return spdlog::level::info;
    case 3: return spdlog::level::warn;
    case 4: return spdlog::level::err;
    default: return spdlog::level::trace;
  }
}

// The logger the bridge writes to: the last forwarder made sets it.
struct BridgeSlot {
  std::mutex mutex;
  std::shared_ptr<spdlog::logger> logger;
};
BridgeSlot& bridgeSlot() {
  static BridgeSlot s;
  return s;
}

void emit(spdlog::logger& logger, spdlog::level::level_enum level, const std::string& text, spdlog::source_loc where) {
  if (!logger.should_log(level)) return;
  if (level < spdlog::level::err) {
    logger.log(where, level, text);
    return;
  }
  // Errors are written and flushed now, also past an asynchronous queue.
  if (dynamic_cast<spdlog::async_logger*>(&logger) != nullptr) {
    const spdlog::details::log_msg msg(where, logger.name(), level, text);
    for (const auto& sink : logger.sinks()) {
      if (!sink->should_log(level)) continue;
      sink->log(msg);
      sink->flush();
    }
  } else {
    logger.log(where, level, text);
    logger.flush();
  }
}

}  // namespace

// ---------------------------------------------------------------- records

std::string DnsServerBinding::description() const {
  return "(dnsServer: " + dnsServer + ", bindInterface: " + (bindInterface.empty() ? "<unspecified>" : bindInterface) +
         ")";
}

DnsForwarderConfiguration::DnsForwarderConfiguration(std::vector<DnsServerBinding> defaultBindings_,
                                                     std::vector<DnsServerBinding> matchBindings_,
                                                     std::vector<std::string> matchDomainSuffixes_,
                                                     uint32_t timeoutMs_, uint32_t retryCount_,
                                                     bool useAllServersOnRetry_,
                                                     bool retryWildcardBindOnAddressUnavailable_,
                                                     bool provideRetryPolicy_)
    : defaultBindings(std::move(defaultBindings_)),
      matchBindings(std::move(matchBindings_)),
      matchDomainSuffixes(std::move(matchDomainSuffixes_)),
      timeoutMs(timeoutMs_),
      retryCount(retryCount_),
      useAllServersOnRetry(useAllServersOnRetry_),
      retryWildcardBindOnAddressUnavailable(retryWildcardBindOnAddressUnavailable_),
      provideRetryPolicy(provideRetryPolicy_) {}

DnsForwarderConfiguration::DnsForwarderConfiguration(std::vector<std::string> defaultServers_,
                                                     std::vector<std::string> matchServers_,
                                                     std::vector<std::string> matchDomainSuffixes_,
                                                     uint32_t timeoutMs_, uint32_t retryCount_,
                                                     bool useAllServersOnRetry_,
                                                     bool retryWildcardBindOnAddressUnavailable_,
                                                     bool provideRetryPolicy_)
    : DnsForwarderConfiguration(std::vector<DnsServerBinding>{}, std::vector<DnsServerBinding>{},
                                std::move(matchDomainSuffixes_), timeoutMs_, retryCount_, useAllServersOnRetry_,
                                retryWildcardBindOnAddressUnavailable_, provideRetryPolicy_) {
  setDefaultServers(defaultServers_);
  setMatchServers(matchServers_);
}

namespace {
std::vector<std::string> serversOf(const std::vector<DnsServerBinding>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& b : list) out.push_back(b.dnsServer);
  return out;
}
std::vector<DnsServerBinding> bindingsOf(const std::vector<std::string>& servers) {
  std::vector<DnsServerBinding> out;
  out.reserve(servers.size());
  for (const auto& s : servers) out.emplace_back(s, std::string());
  return out;
}
}  // namespace

std::vector<std::string> DnsForwarderConfiguration::defaultServers() const { return serversOf(defaultBindings); }
void DnsForwarderConfiguration::setDefaultServers(const std::vector<std::string>& servers) {
  defaultBindings = bindingsOf(servers);
}
std::vector<std::string> DnsForwarderConfiguration::matchServers() const { return serversOf(matchBindings); }
void DnsForwarderConfiguration::setMatchServers(const std::vector<std::string>& servers) {
  matchBindings = bindingsOf(servers);
}

std::string DnsForwarderError::errorDescription() const {
  switch (kind_) {
    case Kind::networkError: return "Network error (" + std::to_string(code_) + "): " + message_;
    case Kind::notRunning: return "DNS forwarder is not running";
    case Kind::timeout: return "DNS query timed out";
    case Kind::noServersConfigured: return "No DNS servers configured";
  }
  return {};
}

// ---------------------------------------------------------------- cancellation

struct DnsForwardCancellation::State {
  std::mutex mutex;
  bool cancelled = false;
  std::function<void()> handler;
};

DnsForwardCancellation::DnsForwardCancellation() : state_(std::make_shared<State>()) {}

void DnsForwardCancellation::cancel() const {
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    handler = std::move(state_->handler);
    state_->handler = nullptr;
  }
  if (handler) handler();
}

bool DnsForwardCancellation::isCancelled() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->cancelled;
}

void DnsForwardCancellation::onCancel(std::function<void()> handler) const {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->cancelled) {
      state_->handler = std::move(handler);
      return;
    }
  }
  handler();
}

// ---------------------------------------------------------------- forwarder

struct DnsForwarder::Core {
  mutable std::mutex lock;
  dns_relay::DnsForwarderHandle handle;
  // The thread inside a control operation: a completion run by stop() that
  // calls back in would deadlock on the lock.
  mutable std::atomic<std::thread::id> owner{};

  explicit Core(size_t engines) : handle(engines) {}

  template <class Fn>
  bool withLock(const char* what, Fn&& fn) const {
    if (owner.load() == std::this_thread::get_id()) {
      assert(!"a forward's completion called back into the DNS forwarder");
      if (auto l = bridgeLogger()) l->error("[DnsForwarder] {} called back in from a completion: ignored", what);
      return false;
    }
    std::lock_guard<std::mutex> guard(lock);
    owner.store(std::this_thread::get_id());
    fn();
    owner.store(std::thread::id());
    return true;
  }

  static std::shared_ptr<spdlog::logger> bridgeLogger() {
    std::lock_guard<std::mutex> lock(bridgeSlot().mutex);
    return bridgeSlot().logger;
  }
};

namespace {

DnsForwardOutcome outcomeOf(const dns_relay::DnsForwardResult* r) {
  if (r == nullptr) return DnsForwarderError::networkError(-1, "null forward result");
  switch (r->errorCode) {
    case dns_relay::kForwardCancelled: return DnsForwardCancelled{};
    case dns_relay::kForwardTimedOut: return DnsForwarderError::timeout();
    case dns_relay::kForwardNoServers: return DnsForwarderError::noServersConfigured();
    case 0: break;
    default: return DnsForwarderError::networkError(r->errorCode, validUtf8(r->errorMessage));
  }
  if (r->data.empty()) return DnsForwarderError::networkError(0, validUtf8(r->errorMessage));
  return DnsForwardResponse{r->data, validUtf8(r->serverUsed)};
}

// The engine's completion; `context` is a share of the box taken for it.
void forwardCompletion(void* context, const dns_relay::DnsForwardResult* result) {
  if (context == nullptr) return;
  auto* share = static_cast<std::shared_ptr<ForwardContinuationBox>*>(context);
  std::shared_ptr<ForwardContinuationBox> box = std::move(*share);
  delete share;
  box->complete(outcomeOf(result));
}

}  // namespace

void DnsForwarder::dnsRelayLogCallback(int32_t level, const char* function, int32_t line, const char* message,
                                       void* /*context*/) {
  std::shared_ptr<spdlog::logger> logger = Core::bridgeLogger();
  if (!logger) return;
  const auto target = frameworkLevel(level);
  if (!logger->should_log(target)) return;
  std::string text = "[dns-relay:";
  text += function != nullptr ? function : "unknown";
  text += ":" + std::to_string(line) + "] ";
  if (message != nullptr) text += message;
  emit(*logger, target, text, spdlog::source_loc{__FILE__, __LINE__, __func__});
}

DnsForwarder::DnsForwarder(std::shared_ptr<spdlog::logger> logger, size_t engines) : logger_(std::move(logger)) {
  {
    std::lock_guard<std::mutex> lock(bridgeSlot().mutex);
    bridgeSlot().logger = logger_;
  }
  syncLogThreshold();
  dns_relay_set_log_callback(&DnsForwarder::dnsRelayLogCallback, nullptr);
  core_ = std::make_shared<Core>(engines);
  logger_->info("[DnsForwarder] Created");
}

DnsForwarder::~DnsForwarder() {
  dns_relay_clear_log_callback();
  logger_->info("[DnsForwarder] Destroyed");
  {
    std::lock_guard<std::mutex> lock(bridgeSlot().mutex);
    if (bridgeSlot().logger == logger_) bridgeSlot().logger.reset();
  }
  core_.reset();
}

void DnsForwarder::syncLogThreshold() const { dns_relay_set_log_threshold(static_cast<int32_t>(logger_->level())); }

bool DnsForwarder::isRunning() const {
  bool running = false;
  core_->withLock("isRunning", [&] { running = core_->handle.isRunning(); });
  return running;
}

void DnsForwarder::start() {
  syncLogThreshold();
  if (!core_->withLock("start", [&] { core_->handle.start(); })) return;
  logger_->info("[DnsForwarder] Started");
}

void DnsForwarder::stop() {
  if (!core_->withLock("stop", [&] { core_->handle.stop(); })) return;
  logger_->info("[DnsForwarder] Stopped");
}

void DnsForwarder::configure(const DnsForwarderConfiguration& configuration) {
  syncLogThreshold();
  const bool done = core_->withLock("configure", [&] {
    dns_relay::DnsForwarderConfig config;
    for (const auto& b : configuration.defaultBindings) config.defaultBindings.push_back({b.dnsServer, b.bindInterface});
    for (const auto& b : configuration.matchBindings) config.matchBindings.push_back({b.dnsServer, b.bindInterface});
    config.matchDomainSuffixes = configuration.matchDomainSuffixes;
    config.timeoutMs = configuration.timeoutMs;
    config.retryCount = configuration.retryCount;
    config.useAllServersOnRetry = configuration.useAllServersOnRetry;
    config.retryWildcardBindOnAddressUnavailable = configuration.retryWildcardBindOnAddressUnavailable;
    config.provideRetryPolicy = configuration.provideRetryPolicy;
    core_->handle.configure(config);
  });
  if (!done) return;
  if (logger_->should_log(spdlog::level::info))
    logger_->info("[DnsForwarder] Configured with " + renderBindings(configuration.defaultBindings) + " default, " +
                  renderBindings(configuration.matchBindings) + " match bindings");
}

DnsForwardCancellation DnsForwarder::forwardUDP(std::span<const uint8_t> query, DnsForwardCompletion completion,
                                                DnsForwardCancellation cancellation) {
  return submitForward(query.data(), query.size(), std::move(completion), std::move(cancellation), false);
}
DnsForwardCancellation DnsForwarder::forwardTCP(std::span<const uint8_t> query, DnsForwardCompletion completion,
                                                DnsForwardCancellation cancellation) {
  return submitForward(query.data(), query.size(), std::move(completion), std::move(cancellation), true);
}
DnsForwardCancellation DnsForwarder::forwardUDP(const uint8_t* data, size_t length, DnsForwardCompletion completion,
                                                DnsForwardCancellation cancellation) {
  return submitForward(data, length, std::move(completion), std::move(cancellation), false);
}
DnsForwardCancellation DnsForwarder::forwardTCP(const uint8_t* data, size_t length, DnsForwardCompletion completion,
                                                DnsForwardCancellation cancellation) {
  return submitForward(data, length, std::move(completion), std::move(cancellation), true);
}

DnsForwardCancellation DnsForwarder::submitForward(const uint8_t* data, size_t length, DnsForwardCompletion completion,
                                                   DnsForwardCancellation cancellation, bool tcp) {
  if (cancellation.isCancelled()) {
    completion(DnsForwardCancelled{});
    return cancellation;
  }
  std::weak_ptr<Core> weakCore = core_;
  auto box = std::make_shared<ForwardContinuationBox>([weakCore](uint64_t id) {
    auto core = weakCore.lock();
    if (!core) return;
    core->withLock("cancel", [&] { core->handle.cancelForward(id); });
  });
  cancellation.onCancel([weakBox = std::weak_ptr<ForwardContinuationBox>(box)] {
    if (auto b = weakBox.lock()) b->requestCancel();
  });
  box->install(std::move(completion));
  if (box->isDone()) return cancellation;
  if (length == 0) {
    box->complete(DnsForwarderError::networkError(-4, "Invalid query: empty payload"));
    return cancellation;
  }
  if (box->isDone()) return cancellation;
  if (data == nullptr) {
    box->complete(DnsForwarderError::networkError(-4, "Invalid query buffer"));
    return cancellation;
  }
  auto* share = new std::shared_ptr<ForwardContinuationBox>(box);
  const dns_relay::DnsForwarderHandle handle = core_->handle;
  const uint64_t id = tcp ? handle.forwardTCPAsync(data, length, share, &forwardCompletion)
                          : handle.forwardUDPAsync(data, length, share, &forwardCompletion);
  if (id != 0) box->setToken(id);
  return cancellation;
}

dns_relay::DnsForwarderHandle DnsForwarder::handleForTesting() const { return core_->handle; }

}  // namespace zavo
