#include "zavo/netext/manager.hpp"

#include "zavo/netext/wire.hpp"

#include <zavo/dispatch/queue.hpp>
#include <zavo/paths/paths.hpp>
#include <zavo/xpc/connection.hpp>

#include <map>
#include <mutex>
#include <spdlog/spdlog.h>

namespace zavo::netext {

using namespace std::chrono_literals;

namespace {
constexpr auto kCallTimeout = 30s;

std::mutex gEndpointMu;
std::optional<DaemonEndpoint> gEndpoint;

DaemonEndpoint currentEndpoint() {
  std::lock_guard lk(gEndpointMu);
  return gEndpoint.value_or(DaemonEndpoint::system());
}
}  // namespace

DaemonEndpoint DaemonEndpoint::system() {
  return DaemonEndpoint{paths::systemServiceSocket(kServiceName), xpc::PeerRequirement::productProgram().withUids({0})};
}

void setDaemonEndpoint(DaemonEndpoint endpoint) {
  std::lock_guard lk(gEndpointMu);
  gEndpoint = std::move(endpoint);
}

namespace detail {

struct SessionCore {
  explicit SessionCore(std::string i) : id(std::move(i)) {}
  const std::string id;
  combine::CurrentValueSubject<NEVPNStatus> subject{NEVPNStatus::invalid};
  std::mutex mu;
  std::optional<NEError> lastError;
  bool known = false;  // a status arrived from the daemon

  // Runs on the client's queue only, so statuses are applied in the order
  // the daemon sent them.
  void apply(NEVPNStatus s, std::optional<NEError> err) {
    {
      std::lock_guard lk(mu);
      lastError = std::move(err);
      known = true;
    }
    if (subject.value() != s) subject.send(s);
  }
};

// One connection per process for announcements: it subscribes, routes
// statusChanged to the sessions that follow a configuration, and subscribes
// again after the daemon comes back.
class DaemonClient : public std::enable_shared_from_this<DaemonClient> {
 public:
  static std::shared_ptr<DaemonClient> shared() {
    static std::shared_ptr<DaemonClient> c = [] {
      auto p = std::shared_ptr<DaemonClient>(new DaemonClient());
      return p;
    }();
    return c;
  }

  void track(const std::shared_ptr<SessionCore>& core) {
    bool needSubscribe = false;
    {
      std::lock_guard lk(mu_);
      sessions_[core->id].push_back(core);
      if (!conn_) {
        makeConnection();
        needSubscribe = true;
      }
    }
    if (needSubscribe) subscribe();
    refresh(core);
  }

  // Asks the status of one session; the answer is applied on the queue.
  void refresh(const std::shared_ptr<SessionCore>& core) {
    std::shared_ptr<xpc::Connection> c;
    {
      std::lock_guard lk(mu_);
      c = conn_;
    }
    if (!c) return;
    std::weak_ptr<SessionCore> weak = core;
    c->call(std::string(method::status), xpc::Value(xpc::Dictionary{{"id", core->id}}), [weak](xpc::Result r) {
      auto s = weak.lock();
      if (!s || !r.ok()) return;
      applyStatus(*s, r.value());
    });
  }

  static void applyStatus(SessionCore& s, const xpc::Value& v) {
    const auto* st = v.find("status");
    if (!st || !st->asInt()) return;
    auto status = statusFromNumber(*st->asInt());
    if (!status) return;
    std::optional<NEError> err;
    if (const auto* e = v.find("lastError")) err = NEError::fromValue(*e);
    s.apply(*status, err);
  }

 private:
  DaemonClient() : queue_(dispatch::Queue::serial("com.zavonetworks.netext.client")) {}

  void makeConnection() {
    // mu_ held.
    const auto ep = currentEndpoint();
    conn_ = xpc::Connection::toSocket(ep.socket, ep.requirement);
    auto q = queue_;
    conn_->setExecutor([q](std::function<void()> t) { q->async(std::move(t)); });
    auto iface = std::make_shared<xpc::Interface>();
    std::weak_ptr<DaemonClient> weak = weak_from_this();
    iface->method(std::string(method::statusChanged), [weak](const xpc::Value& args, xpc::Reply) {
      if (auto self = weak.lock()) self->onStatusChanged(args);
    });
    conn_->setExportedInterface(iface);
    conn_->setInterruptionHandler([weak] {
      if (auto self = weak.lock()) self->scheduleResubscribe(200ms);
    });
    conn_->setInvalidationHandler([weak] {
      // Unreachable at first use or refused: try again later with a new connection.
      if (auto self = weak.lock()) {
        {
          std::lock_guard lk(self->mu_);
          self->conn_.reset();
        }
        self->scheduleResubscribe(500ms);
      }
    });
    conn_->resume();
  }

  void subscribe() {
    std::shared_ptr<xpc::Connection> c;
    {
      std::lock_guard lk(mu_);
      if (!conn_) makeConnection();
      c = conn_;
    }
    std::weak_ptr<DaemonClient> weak = weak_from_this();
    c->call(std::string(method::subscribe), xpc::Value(xpc::Dictionary{}), [weak](xpc::Result r) {
      auto self = weak.lock();
      if (!self) return;
      if (!r.ok()) {
        if (r.error().code == xpc::ErrorCode::ConnectionInterrupted) self->scheduleResubscribe(250ms);
        return;
      }
      {
        std::lock_guard lk(self->mu_);
        self->backoff_ = 0ms;
      }
      for (auto& core : self->liveSessions()) self->refresh(core);
    });
  }

  void scheduleResubscribe(std::chrono::milliseconds base) {
    std::lock_guard lk(mu_);
    if (resubscribePending_) return;
    resubscribePending_ = true;
    backoff_ = backoff_ == 0ms ? base : std::min<std::chrono::milliseconds>(backoff_ * 2, 2000ms);
    std::weak_ptr<DaemonClient> weak = weak_from_this();
    timer_ = queue_->scheduleAfter(backoff_, [weak] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lk(self->mu_);
        self->resubscribePending_ = false;
      }
      self->subscribe();
    });
  }

  std::vector<std::shared_ptr<SessionCore>> liveSessions() {
    std::lock_guard lk(mu_);
    std::vector<std::shared_ptr<SessionCore>> out;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      auto& list = it->second;
      std::erase_if(list, [](const std::weak_ptr<SessionCore>& w) { return w.expired(); });
      for (auto& w : list)
        if (auto s = w.lock()) out.push_back(s);
      it = list.empty() ? sessions_.erase(it) : std::next(it);
    }
    return out;
  }

  void onStatusChanged(const xpc::Value& args) {
    const std::string id = args.getString("id");
    for (auto& core : liveSessions())
      if (core->id == id) applyStatus(*core, args);
  }

  std::shared_ptr<dispatch::Queue> queue_;
  std::mutex mu_;
  std::shared_ptr<xpc::Connection> conn_;
  std::map<std::string, std::vector<std::weak_ptr<SessionCore>>> sessions_;
  bool resubscribePending_ = false;
  std::chrono::milliseconds backoff_{0};
  dispatch::Timer timer_;
};

NEResult<xpc::Value> callDaemon(std::string_view m, xpc::Value args) {
  const auto ep = currentEndpoint();
  auto c = xpc::Connection::toSocket(ep.socket, ep.requirement);
  c->resume();
  auto r = c->callSync(std::string(m), std::move(args), kCallTimeout);
  c->invalidate();
  NEResult<xpc::Value> out;
  if (r.ok()) out.value = r.value();
  else out.error = fromXpcError(r.error());
  return out;
}

}  // namespace detail

// ------------------------------------------------------------------ session

NETunnelProviderSession::NETunnelProviderSession(std::string configurationId)
    : id_(std::move(configurationId)), core_(std::make_shared<detail::SessionCore>(id_)) {}

NETunnelProviderSession::~NETunnelProviderSession() = default;

void NETunnelProviderSession::ensureTracked() const {
  static std::mutex mu;
  std::lock_guard lk(mu);
  if (tracked_) return;
  tracked_ = true;
  detail::DaemonClient::shared()->track(core_);
}

NEVPNStatus NETunnelProviderSession::status() const {
  ensureTracked();
  {
    std::lock_guard lk(core_->mu);
    if (core_->known) return core_->subject.value();
  }
  // Not announced yet: ask directly.
  auto r = detail::callDaemon(method::status, xpc::Value(xpc::Dictionary{{"id", id_}}));
  if (!r.ok()) return core_->subject.value();
  const auto* st = r.value->find("status");
  if (!st || !st->asInt()) return NEVPNStatus::invalid;
  return statusFromNumber(*st->asInt()).value_or(NEVPNStatus::invalid);
}

std::optional<NEError> NETunnelProviderSession::lastDisconnectError() const {
  auto r = detail::callDaemon(method::status, xpc::Value(xpc::Dictionary{{"id", id_}}));
  if (!r.ok()) return std::nullopt;
  if (const auto* e = r.value->find("lastError")) return NEError::fromValue(*e);
  return std::nullopt;
}

combine::Publisher<NEVPNStatus> NETunnelProviderSession::statusPublisher() const {
  ensureTracked();
  return core_->subject;
}

std::optional<NEError> NETunnelProviderSession::startTunnel(const std::optional<plist::Dictionary>& options) {
  xpc::Dictionary args{{"id", id_}};
  args["options"] = options ? plistToWire(plist::Value(*options)) : xpc::Value();
  return detail::callDaemon(method::start, xpc::Value(std::move(args))).error;
}

std::optional<NEError> NETunnelProviderSession::stopTunnel() {
  return detail::callDaemon(method::stop, xpc::Value(xpc::Dictionary{{"id", id_}})).error;
}

NEResult<std::optional<Bytes>> NETunnelProviderSession::sendProviderMessage(const Bytes& data) {
  auto r = detail::callDaemon(method::providerMessage, xpc::Value(xpc::Dictionary{{"id", id_}, {"data", data}}));
  NEResult<std::optional<Bytes>> out;
  if (!r.ok()) {
    out.error = r.error;
    return out;
  }
  const auto* d = r.value->find("data");
  out.value = (d && d->asData()) ? std::optional<Bytes>(*d->asData()) : std::nullopt;
  return out;
}

// ------------------------------------------------------------------ manager

NETunnelProviderManager::NETunnelProviderManager() = default;
NETunnelProviderManager::NETunnelProviderManager(TunnelConfiguration configuration) : config_(std::move(configuration)) {}

NEResult<std::vector<std::shared_ptr<NETunnelProviderManager>>> NETunnelProviderManager::loadAllFromPreferences() {
  NEResult<std::vector<std::shared_ptr<NETunnelProviderManager>>> out;
  auto r = detail::callDaemon(method::loadAll, xpc::Value(xpc::Dictionary{}));
  if (!r.ok()) {
    out.error = r.error;
    return out;
  }
  out.value.emplace();
  const auto* list = r.value->find("configurations");
  if (!list || !list->asArray()) return out;
  for (const auto& item : *list->asArray()) {
    auto p = plistFromWire(item);
    if (!p) continue;
    try {
      out.value->push_back(std::make_shared<NETunnelProviderManager>(TunnelConfiguration::fromPlist(*p)));
    } catch (const ConfigurationError& e) {
      spdlog::warn("loadAllFromPreferences: skipping an unreadable configuration: {}", e.what());
    }
  }
  return out;
}

std::optional<NEError> NETunnelProviderManager::saveToPreferences() {
  auto r = detail::callDaemon(method::save, xpc::Value(xpc::Dictionary{{"configuration", plistToWire(config_.toPlist())}}));
  if (!r.ok()) return r.error;
  if (const auto* c = r.value->find("configuration"))
    if (auto p = plistFromWire(*c)) {
      try {
        config_ = TunnelConfiguration::fromPlist(*p);
      } catch (const ConfigurationError&) {
      }
    }
  return std::nullopt;
}

std::optional<NEError> NETunnelProviderManager::removeFromPreferences() {
  return detail::callDaemon(method::remove, xpc::Value(xpc::Dictionary{{"id", config_.identifier}})).error;
}

std::optional<NEError> NETunnelProviderManager::loadFromPreferences() {
  auto all = loadAllFromPreferences();
  if (!all.ok()) return all.error;
  for (const auto& m : *all.value)
    if (m->identifier() == config_.identifier) {
      config_ = m->configuration();
      return std::nullopt;
    }
  return NEError::vpn(NEVPNError::configurationStale, "the configuration is no longer saved");
}

NETunnelProviderSession& NETunnelProviderManager::connection() {
  if (!session_ || session_->configurationId() != config_.identifier)
    session_ = std::make_unique<NETunnelProviderSession>(config_.identifier);
  return *session_;
}

// ---------------------------------------------------------------- DNS proxy

NEDNSProxyManager& NEDNSProxyManager::shared() {
  static NEDNSProxyManager m;
  return m;
}

std::optional<NEError> NEDNSProxyManager::loadFromPreferences() {
  auto r = detail::callDaemon(method::loadDNSProxy, xpc::Value(xpc::Dictionary{}));
  if (!r.ok()) return r.error;
  config_ = DNSProxyConfiguration{};
  if (const auto* c = r.value->find("configuration"); c && !c->isNull())
    if (auto p = plistFromWire(*c)) {
      try {
        config_ = DNSProxyConfiguration::fromPlist(*p);
      } catch (const ConfigurationError& e) {
        return NEError::vpn(NEVPNError::configurationInvalid, e.what());
      }
    }
  return std::nullopt;
}

std::optional<NEError> NEDNSProxyManager::saveToPreferences() {
  return detail::callDaemon(method::saveDNSProxy, xpc::Value(xpc::Dictionary{{"configuration", plistToWire(config_.toPlist())}}))
      .error;
}

std::optional<NEError> NEDNSProxyManager::removeFromPreferences() {
  auto e = detail::callDaemon(method::removeDNSProxy, xpc::Value(xpc::Dictionary{})).error;
  if (!e) config_ = DNSProxyConfiguration{};
  return e;
}

NEResult<bool> NEDNSProxyManager::isRunning() {
  auto r = detail::callDaemon(method::dnsProxyStatus, xpc::Value(xpc::Dictionary{}));
  NEResult<bool> out;
  if (!r.ok()) out.error = r.error;
  else out.value = r.value->find("running") && r.value->find("running")->asBool().value_or(false);
  return out;
}

}  // namespace zavo::netext
