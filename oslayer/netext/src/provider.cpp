#include "zavo/netext/provider.hpp"

#include "host_runtime.hpp"
#include "zavo/netext/wire.hpp"

#include <atomic>
#include <cstdlib>
#include <spdlog/spdlog.h>

namespace zavo::netext {

namespace {

using namespace std::chrono_literals;

// A completion that acts once; later calls are dropped and logged.
template <class... A>
std::function<void(A...)> once(std::string what, std::function<void(A...)> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [what = std::move(what), fn = std::move(fn), done](A... a) {
    if (done->exchange(true)) {
      spdlog::warn("{}: completion called again; dropped", what);
      return;
    }
    fn(std::move(a)...);
  };
}

std::optional<plist::Dictionary> optionsOf(const xpc::Value* v) {
  if (!v || v->isNull()) return std::nullopt;
  auto p = plistFromWire(*v);
  if (!p || !p->asDictionary()) return std::nullopt;
  return *p->asDictionary();
}

}  // namespace

// ------------------------------------------------------------ provider bases

NEProvider::NEProvider() = default;
NEProvider::~NEProvider() = default;
void NEProvider::sleep(std::function<void()> completion) { completion(); }
void NEProvider::wake() {}

void NETunnelProvider::handleAppMessage(const Bytes&, MessageCompletion completion) { completion(std::nullopt); }
void NETunnelProvider::handleAppMessage(const Bytes& data, const AppMessageSender&, MessageCompletion completion) {
  handleAppMessage(data, std::move(completion));
}

void NETunnelProvider::setReasserting(bool value) {
  reasserting_ = value;
  if (auto h = host()) h->send(method::setReasserting, xpc::Value(xpc::Dictionary{{"reasserting", value}}));
}

void NEPacketTunnelProvider::cancelTunnelWithError(std::optional<NEError> error) {
  spdlog::info("cancelTunnelWithError: {}", error ? error->shortText() : "no error");
  if (auto h = host()) h->send(method::cancelTunnel, xpc::Value(xpc::Dictionary{{"error", error ? error->toValue() : xpc::Value()}}));
}

void NEPacketTunnelProvider::setTunnelNetworkSettings(std::shared_ptr<const NETunnelNetworkSettings> settings,
                                                      SettingsCompletion completion) {
  spdlog::info("setTunnelNetworkSettings: the settings applier is not built yet; would {} the tunnel's settings",
               settings ? "apply" : "remove");
  completion(std::nullopt);
}

void NEPacketTunnelProvider::reportTunnelSettingsApplied(const plist::Value& record) {
  if (auto h = host()) h->send(method::settingsApplied, xpc::Value(xpc::Dictionary{{"record", plistToWire(record)}}));
}

void NEDNSProxyProvider::cancelProxyWithError(std::optional<NEError> error) {
  spdlog::info("cancelProxyWithError: {}", error ? error->shortText() : "no error");
  if (auto h = host()) h->send(method::cancelTunnel, xpc::Value(xpc::Dictionary{{"error", error ? error->toValue() : xpc::Value()}}));
}

// -------------------------------------------------------------- host runtime

namespace detail {

HostRuntime::HostRuntime(ProviderFactory factory, ProviderKind kind)
    : factory_(std::move(factory)), kind_(kind), queue_(dispatch::Queue::serial("com.zavonetworks.netext.provider")) {}

HostRuntime::~HostRuntime() {
  if (link_) link_->invalidate();
}

bool HostRuntime::adopt(xpc::UniqueFd fd) {
  const auto requirement = xpc::PeerRequirement::productProgram().withUids({0}).withPrograms({std::string(kDaemonProgram)});
  xpc::Error err;
  link_ = xpc::Connection::overConnectedSocket(std::move(fd), requirement, "host link", &err);
  if (!link_) return false;
  auto q = queue_;
  link_->setExecutor([q](std::function<void()> t) { q->async(std::move(t)); });
  link_->setExportedInterface(makeInterface());
  std::weak_ptr<HostRuntime> weak = shared_from_this();
  link_->setInvalidationHandler([weak] {
    if (auto self = weak.lock()) self->onLinkLost();
  });
  link_->resume();
  return true;
}

std::shared_ptr<xpc::Interface> HostRuntime::makeInterface() {
  auto iface = std::make_shared<xpc::Interface>();
  std::weak_ptr<HostRuntime> weak = shared_from_this();
  auto bind = [weak](auto fn) {
    return [weak, fn](const xpc::Value& args, xpc::Reply reply) {
      if (auto self = weak.lock()) fn(*self, args, std::move(reply));
    };
  };
  iface->method(std::string(method::hostStartTunnel),
                bind([](HostRuntime& s, const xpc::Value& a, xpc::Reply r) { s.onStart(a, std::move(r), false); }));
  iface->method(std::string(method::hostStartProxy),
                bind([](HostRuntime& s, const xpc::Value& a, xpc::Reply r) { s.onStart(a, std::move(r), true); }));
  iface->method(std::string(method::hostStopTunnel),
                bind([](HostRuntime& s, const xpc::Value& a, xpc::Reply r) { s.onStop(a, std::move(r)); }));
  iface->method(std::string(method::hostStopProxy),
                bind([](HostRuntime& s, const xpc::Value& a, xpc::Reply r) { s.onStop(a, std::move(r)); }));
  iface->method(std::string(method::hostAppMessage),
                bind([](HostRuntime& s, const xpc::Value& a, xpc::Reply r) { s.onMessage(a, std::move(r)); }));
  iface->method(std::string(method::hostSleep), bind([](HostRuntime& s, const xpc::Value&, xpc::Reply r) {
                  if (!s.provider_) return r(xpc::Value());
                  s.provider_->sleep(once<>("sleep", std::function<void()>([r] { r(xpc::Value()); })));
                }));
  iface->method(std::string(method::hostWake), bind([](HostRuntime& s, const xpc::Value&, xpc::Reply r) {
                  if (s.provider_) s.provider_->wake();
                  r(xpc::Value());
                }));
  return iface;
}

void HostRuntime::onStart(const xpc::Value& args, xpc::Reply reply, bool proxy) {
  const bool wantProxy = kind_ == ProviderKind::dnsProxy;
  if (proxy != wantProxy || stopping_) {
    const NEError e{std::string(proxy ? kNEDNSProxyErrorDomain : kNETunnelProviderErrorDomain), 1,
                    stopping_ ? "the provider is stopping" : "this process serves another provider kind"};
    return reply(xpc::Value(xpc::Dictionary{{"error", e.toValue()}}));
  }
  auto options = optionsOf(args.find("options"));
  auto answer = once<std::optional<NEError>>(
      proxy ? "startProxy" : "startTunnel", std::function<void(std::optional<NEError>)>([reply](std::optional<NEError> e) {
        reply(xpc::Value(xpc::Dictionary{{"error", e ? e->toValue() : xpc::Value()}}));
      }));
  if (!proxy) {
    if (!provider_) {
      auto p = factory_.packetTunnel ? factory_.packetTunnel() : nullptr;
      if (!p) return answer(NEError{std::string(kNETunnelProviderErrorDomain), 1, "no packet-tunnel provider in this program"});
      p->host_ = weak_from_this();
      if (const auto* proto = args.find("protocol")) {
        if (auto pv = plistFromWire(*proto)) {
          try {
            p->protocol_ = NETunnelProviderProtocol::fromPlist(*pv);
          } catch (const ConfigurationError& e) {
            spdlog::error("startTunnel: unreadable protocol: {}", e.what());
          }
        }
      }
      provider_ = p;
    }
    auto p = std::static_pointer_cast<NEPacketTunnelProvider>(provider_);
    spdlog::info("startTunnel ({})", options ? "with options" : "without options");
    p->startTunnel(options, answer);
  } else {
    if (!provider_) {
      auto p = factory_.dnsProxy ? factory_.dnsProxy() : nullptr;
      if (!p) return answer(NEError{std::string(kNEDNSProxyErrorDomain), 1, "no DNS-proxy provider in this program"});
      p->host_ = weak_from_this();
      if (const auto* pc = args.find("providerConfiguration"))
        if (auto pv = plistFromWire(*pc); pv && pv->asDictionary()) p->providerConfiguration_ = *pv->asDictionary();
      provider_ = p;
    }
    spdlog::info("startProxy");
    std::static_pointer_cast<NEDNSProxyProvider>(provider_)->startProxy(options, answer);
  }
}

void HostRuntime::onStop(const xpc::Value& args, xpc::Reply reply) {
  const auto reason = static_cast<NEProviderStopReason>(args.find("reason") ? args.find("reason")->asInt().value_or(0) : 0);
  spdlog::info("stop: {}", description(reason));
  std::weak_ptr<HostRuntime> weak = weak_from_this();
  stopProvider(reason, [reply, weak] {
    reply(xpc::Value());
    if (auto self = weak.lock()) self->finish(0);
  });
}

void HostRuntime::stopProvider(NEProviderStopReason reason, std::function<void()> done) {
  if (stopping_ && !provider_) return done();
  stopping_ = true;
  if (!provider_) return done();
  auto completion = once<>("stop", std::function<void()>(std::move(done)));
  if (kind_ == ProviderKind::packetTunnel)
    std::static_pointer_cast<NEPacketTunnelProvider>(provider_)->stopTunnel(reason, completion);
  else
    std::static_pointer_cast<NEDNSProxyProvider>(provider_)->stopProxy(reason, completion);
}

void HostRuntime::onMessage(const xpc::Value& args, xpc::Reply reply) {
  auto* tunnel = dynamic_cast<NETunnelProvider*>(provider_.get());
  const auto* data = args.find("data") ? args.find("data")->asData() : nullptr;
  if (!tunnel || !data) return reply(xpc::Value(xpc::Dictionary{{"data", xpc::Value()}}));
  AppMessageSender sender;
  if (const auto* s = args.find("sender")) {
    if (const auto* u = s->find("uid"); u && u->asUint()) sender.uid = static_cast<uid_t>(*u->asUint());
    sender.program = s->getString("program");
  }
  tunnel->handleAppMessage(*data, sender,
                           once<std::optional<Bytes>>("handleAppMessage", std::function<void(std::optional<Bytes>)>(
                                                                              [reply](std::optional<Bytes> resp) {
                                                                                reply(xpc::Value(xpc::Dictionary{
                                                                                    {"data", resp ? xpc::Value(std::move(*resp))
                                                                                                  : xpc::Value()}}));
                                                                              })));
}

void HostRuntime::onLinkLost() {
  {
    std::lock_guard lk(mu_);
    if (finished_) return;
  }
  spdlog::warn("host link lost; stopping the provider");
  std::weak_ptr<HostRuntime> weak = weak_from_this();
  exitDeadline_ = queue_->scheduleAfter(std::chrono::seconds(10), [weak] {
    spdlog::error("the provider did not stop within 10 s of losing the host link; exiting");
    if (auto self = weak.lock()) self->finish(0);
  });
  stopProvider(NEProviderStopReason::none, [weak] {
    if (auto self = weak.lock()) self->finish(0);
  });
}

void HostRuntime::send(std::string_view m, xpc::Value args) {
  if (link_) link_->send(std::string(m), std::move(args));
}

void HostRuntime::finish(int status) {
  std::lock_guard lk(mu_);
  if (finished_) return;
  finished_ = status;
  cv_.notify_all();
}

int HostRuntime::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return finished_.has_value(); });
  return *finished_;
}

}  // namespace detail

int startSystemExtensionMode(ProviderFactory factory) {
  const char* fdText = std::getenv(std::string(kHostFdVariable).c_str());
  if (!fdText || !*fdText) {
    spdlog::warn("startSystemExtensionMode: no host is present ({} is not set)", kHostFdVariable);
    return 1;
  }
  char* end = nullptr;
  const long fd = std::strtol(fdText, &end, 10);
  if (*end != '\0' || fd < 3 || fd > 1024) {
    spdlog::error("startSystemExtensionMode: bad {}", kHostFdVariable);
    return 1;
  }
  const char* kindText = std::getenv(std::string(kProviderKindVariable).c_str());
  const std::string kind = kindText ? kindText : "";
  ProviderKind k;
  if (kind == kPacketTunnelKind) k = ProviderKind::packetTunnel;
  else if (kind == kDNSProxyKind) k = ProviderKind::dnsProxy;
  else {
    spdlog::error("startSystemExtensionMode: unknown provider kind '{}'", kind);
    return 1;
  }
  auto runtime = std::make_shared<detail::HostRuntime>(std::move(factory), k);
  if (!runtime->adopt(xpc::UniqueFd(static_cast<int>(fd)))) return 1;
  return runtime->wait();
}

}  // namespace zavo::netext
