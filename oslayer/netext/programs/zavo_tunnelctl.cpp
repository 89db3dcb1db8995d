// zavo-tunnelctl: tunnel configurations, sessions and network extensions from
// the shell, through nesessiond. Exit status 0, 1 on an error (its domain and
// code on stderr), 64 on bad usage.
#include <zavo/netext/manager.hpp>
#include <zavo/netext/wire.hpp>
#include <zavo/sysext/sysext.hpp>
#include <zavo/xpc/connection.hpp>

#include <chrono>
#include <spdlog/spdlog.h>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace zavo;
using namespace zavo::netext;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTunnelExtension = "com.zavonetworks.mac.ZavoClient.TunnelExtension";

constexpr const char* kUsage = R"(usage: zavo-tunnelctl [--id ID] COMMAND [ARGS]
  install-extension [ID]        activate a system extension (default: the tunnel extension)
  uninstall-extension [ID]      deactivate it
  extensions                    list the known extensions
  save [--description T] [--enabled|--disabled] [--on-demand on|off] [--provider ID]
       [--server A] [--username U] [--provider-config F]
                                change the enabled tunnel configuration (or make one); prints its id
  list                          list the tunnel configurations
  remove                        remove a configuration
  start [--options F] [--wait STATUS] [--timeout S]
  stop [--wait] [--timeout S]
  status                        "<name> <number>", plus " error=<domain>/<code>" after a failed session
  watch [--count N] [--timeout S] [--json]
  msg TEXT|--data-file F [--out F]
  sleep | wake
  dns-proxy save [--description T] [--provider ID] [--provider-config F] [--enabled|--disabled]
  dns-proxy enable|disable|remove|status
--id defaults to the enabled tunnel configuration; files are plist JSON.
)";

struct UsageError {
  std::string what;
};

int fail(const NEError& e) {
  std::fprintf(stderr, "zavo-tunnelctl: error %s: %s\n", e.shortText().c_str(), e.description.c_str());
  return 1;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError{"cannot read " + path};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

plist::Dictionary readPlistDictionary(const std::string& path) {
  std::string err;
  auto v = plist::Value::tryFromJSON(readFile(path), &err);
  if (!v || !v->asDictionary()) throw UsageError{path + " is not a plist JSON dictionary" + (err.empty() ? "" : ": " + err)};
  return *v->asDictionary();
}

class Args {
 public:
  explicit Args(std::vector<std::string> a) : a_(std::move(a)) {}
  bool empty() const { return i_ >= a_.size(); }
  std::string next(const char* what) {
    if (empty()) throw UsageError{std::string("missing ") + what};
    return a_[i_++];
  }
  std::optional<std::string> peek() const { return empty() ? std::nullopt : std::optional<std::string>(a_[i_]); }

 private:
  std::vector<std::string> a_;
  std::size_t i_ = 0;
};

long long number(const std::string& s, const char* what) {
  try {
    std::size_t n = 0;
    const long long v = std::stoll(s, &n);
    if (n != s.size() || v < 0) throw 0;
    return v;
  } catch (...) {
    throw UsageError{std::string("bad ") + what + ": " + s};
  }
}

std::string statusLine(NEVPNStatus s, const std::optional<NEError>& e) {
  std::string line = std::string(statusName(s)) + " " + std::to_string(static_cast<int>(s));
  if (e) line += " error=" + e->shortText();
  return line;
}

// The configuration --id names, or the enabled one.
std::shared_ptr<NETunnelProviderManager> target(const std::string& id, std::optional<NEError>& err, bool required = true) {
  auto all = NETunnelProviderManager::loadAllFromPreferences();
  if (!all.ok()) {
    err = all.error;
    return nullptr;
  }
  for (auto& m : *all.value)
    if (id.empty() ? m->isEnabled() : m->identifier() == id) return m;
  if (required)
    err = NEError::vpn(NEVPNError::configurationInvalid, id.empty() ? "no enabled tunnel configuration" : "no configuration " + id);
  return nullptr;
}

std::pair<NEVPNStatus, std::optional<NEError>> currentStatus(const std::string& id) {
  auto r = detail::callDaemon(method::status, xpc::Value(xpc::Dictionary{{"id", id}}));
  if (!r.ok()) return {NEVPNStatus::invalid, std::nullopt};
  const auto* st = r.value->find("status");
  std::optional<NEError> e;
  if (const auto* le = r.value->find("lastError")) e = NEError::fromValue(*le);
  return {statusFromNumber(st && st->asInt() ? *st->asInt() : 0).value_or(NEVPNStatus::invalid), e};
}

// Follows the status of one configuration (or of whichever is enabled) and
// hands each distinct line to `onLine` until it answers false or time runs out.
// The state is shared with the connection's callbacks, which may outlive the call.
bool follow(const std::string& fixedId, std::chrono::milliseconds timeout,
            std::function<bool(NEVPNStatus, const std::optional<NEError>&)> onLine) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ready = false;  // touched on the connection's queue only, as the fields below
    std::string fixedId, tracked, lastLine;
    std::function<bool(NEVPNStatus, const std::optional<NEError>&)> onLine;
    void finish() {
      std::lock_guard lk(mu);
      done = true;
      cv.notify_all();
    }
    void emit(NEVPNStatus s, const std::optional<NEError>& e) {
      bool stop = false;
      {
        std::lock_guard lk(mu);
        if (done) return;
        const auto line = statusLine(s, e);
        if (line == lastLine) return;
        lastLine = line;
        stop = !onLine(s, e);
      }
      if (stop) finish();
    }
    static std::optional<NEVPNStatus> statusOf(const xpc::Value& v) {
      const auto* sv = v.find("status");
      return statusFromNumber(sv && sv->asInt() ? *sv->asInt() : 0);
    }
    static std::optional<NEError> errorOf(const xpc::Value& v) {
      if (const auto* le = v.find("lastError")) return NEError::fromValue(*le);
      return std::nullopt;
    }
  };
  auto st = std::make_shared<State>();
  st->fixedId = st->tracked = fixedId;
  st->onLine = std::move(onLine);
  const auto ep = DaemonEndpoint::system();
  auto conn = xpc::Connection::toSocket(ep.socket, ep.requirement);
  auto iface = std::make_shared<xpc::Interface>();
  iface->method(std::string(method::statusChanged), [st](const xpc::Value& args, xpc::Reply) {
    if (!st->ready) return;  // older than the status read below
    const auto id = args.getString("id");
    const bool enabled = args.find("enabled") && args.find("enabled")->asBool().value_or(false);
    if (st->fixedId.empty() && enabled) st->tracked = id;
    if (id != st->tracked) return;
    st->emit(State::statusOf(args).value_or(NEVPNStatus::invalid), State::errorOf(args));
  });
  conn->setExportedInterface(iface);
  conn->setInvalidationHandler([st] { st->finish(); });
  conn->resume();
  std::weak_ptr<xpc::Connection> wc = conn;
  conn->call(std::string(method::subscribe), xpc::Value(xpc::Dictionary{}), [st, wc](xpc::Result r) {
    auto c = wc.lock();
    if (!r.ok() || !c) return st->finish();
    c->call(std::string(method::loadAll), xpc::Value(xpc::Dictionary{}), [st, wc](xpc::Result all) {
      auto c2 = wc.lock();
      if (!c2) return;
      if (st->fixedId.empty() && all.ok()) {
        if (const auto* list = all.value().find("configurations"); list && list->asArray())
          for (const auto& item : *list->asArray())
            if (auto p = plistFromWire(item)) try {
                auto cfg = TunnelConfiguration::fromPlist(*p);
                if (cfg.enabled) st->tracked = cfg.identifier;
              } catch (const ConfigurationError&) {
              }
      }
      c2->call(std::string(method::status), xpc::Value(xpc::Dictionary{{"id", st->tracked}}), [st](xpc::Result r3) {
        st->ready = true;
        if (!r3.ok()) return st->finish();
        st->emit(State::statusOf(r3.value()).value_or(NEVPNStatus::invalid), State::errorOf(r3.value()));
      });
    });
  });
  bool finished;
  {
    std::unique_lock lk(st->mu);
    finished = st->cv.wait_for(lk, timeout, [&] { return st->done; });
    st->done = true;  // nothing more is printed after this
  }
  conn->invalidate();
  return finished;
}

// ----------------------------------------------------------- extensions

class ToolDelegate : public sysext::OSSystemExtensionRequestDelegate {
 public:
  std::promise<int> result;
  sysext::OSSystemExtensionReplacementAction actionForReplacingExtension(const sysext::OSSystemExtensionRequest&,
                                                                         const sysext::OSSystemExtensionProperties& existing,
                                                                         const sysext::OSSystemExtensionProperties& ext) override {
    if (existing.bundleVersion == ext.bundleVersion) {
      std::printf("already at version %s; skipping replacement\n", existing.bundleVersion.c_str());
      sameVersion_ = true;
      return sysext::OSSystemExtensionReplacementAction::cancel;
    }
    std::printf("replacing version %s with %s\n", existing.bundleVersion.c_str(), ext.bundleVersion.c_str());
    return sysext::OSSystemExtensionReplacementAction::replace;
  }
  void requestNeedsUserApproval(const sysext::OSSystemExtensionRequest&) override {}
  void didFinishWithResult(const sysext::OSSystemExtensionRequest& r, sysext::OSSystemExtensionRequestResult) override {
    std::printf("%s %s\n", r.kind() == sysext::OSSystemExtensionRequest::Kind::activation ? "activated" : "deactivated",
                r.identifier().c_str());
    result.set_value(0);
  }
  void didFailWithError(const sysext::OSSystemExtensionRequest&, const NEError& e) override {
    if (sameVersion_ && e.domain == kOSSystemExtensionErrorDomain &&
        e.code == static_cast<int>(OSSystemExtensionError::requestCanceled)) {
      result.set_value(0);  // nothing had to change
      return;
    }
    result.set_value(fail(e));
  }

 private:
  bool sameVersion_ = false;
};

int extensionRequest(bool activate, const std::string& id) {
  auto delegate = std::make_shared<ToolDelegate>();
  auto fut = delegate->result.get_future();
  auto queue = [](std::function<void()> t) { std::thread(std::move(t)).detach(); };
  auto req = activate ? sysext::OSSystemExtensionRequest::activationRequest(id, queue)
                      : sysext::OSSystemExtensionRequest::deactivationRequest(id, queue);
  req->setDelegate(delegate);
  sysext::OSSystemExtensionManager::sharedManager().submitRequest(req);
  if (fut.wait_for(70s) != std::future_status::ready) return fail(NEError::vpn(NEVPNError::connectionFailed, "no answer"));
  return fut.get();
}

// ---------------------------------------------------------------- commands

int cmdSave(const std::string& id, Args& a) {
  std::optional<std::string> description, provider, server, username, configFile;
  std::optional<bool> enabled, onDemand;
  while (!a.empty()) {
    const auto opt = a.next("option");
    if (opt == "--description") description = a.next("text");
    else if (opt == "--enabled") enabled = true;
    else if (opt == "--disabled") enabled = false;
    else if (opt == "--on-demand") {
      const auto v = a.next("on|off");
      if (v != "on" && v != "off") throw UsageError{"--on-demand takes on or off"};
      onDemand = v == "on";
    } else if (opt == "--provider") provider = a.next("identifier");
    else if (opt == "--server") server = a.next("address");
    else if (opt == "--username") username = a.next("user name");
    else if (opt == "--provider-config") configFile = a.next("file");
    else throw UsageError{"unknown option " + opt};
  }
  std::optional<plist::Dictionary> providerConfig;
  if (configFile) providerConfig = readPlistDictionary(*configFile);
  std::optional<NEError> err;
  auto m = target(id, err, !id.empty());
  if (err) return fail(*err);
  if (!m) {
    m = std::make_shared<NETunnelProviderManager>();
    m->setEnabled(true);
    m->setOnDemandEnabled(false);
    NETunnelProviderProtocol p;
    p.providerBundleIdentifier = std::string(kTunnelExtension);
    m->setProtocolConfiguration(p);
  }
  auto& c = m->configuration();
  if (description) c.localizedDescription = *description;
  if (enabled) c.enabled = *enabled;
  if (onDemand) {
    c.onDemandEnabled = *onDemand;
    if (*onDemand && c.onDemandRules.empty()) c.onDemandRules = {NEOnDemandRule{}};
  }
  if (!c.protocolConfiguration) {
    c.protocolConfiguration.emplace();
    c.protocolConfiguration->providerBundleIdentifier = std::string(kTunnelExtension);
  }
  if (provider) c.protocolConfiguration->providerBundleIdentifier = *provider;
  if (server) c.protocolConfiguration->serverAddress = *server;
  if (username) c.protocolConfiguration->username = *username;
  if (providerConfig) c.protocolConfiguration->providerConfiguration = *providerConfig;
  if (auto e = m->saveToPreferences()) return fail(*e);
  std::printf("%s\n", m->identifier().c_str());
  return 0;
}

int cmdList() {
  auto all = NETunnelProviderManager::loadAllFromPreferences();
  if (!all.ok()) return fail(*all.error);
  for (const auto& m : *all.value) {
    const auto [s, e] = currentStatus(m->identifier());
    std::printf("%s %s on-demand=%s %s provider=%s \"%s\"\n", m->identifier().c_str(), m->isEnabled() ? "enabled" : "disabled",
                m->isOnDemandEnabled() ? "on" : "off", statusLine(s, e).c_str(),
                m->protocolConfiguration() ? m->protocolConfiguration()->providerBundleIdentifier.c_str() : "",
                m->localizedDescription().c_str());
  }
  return 0;
}

bool waitFor(const std::string& id, NEVPNStatus want, std::chrono::milliseconds timeout) {
  bool reached = false;
  follow(id, timeout, [&](NEVPNStatus s, const std::optional<NEError>&) {
    if (s == want) reached = true;
    return !reached;
  });
  return reached;
}

int cmdStart(const std::string& id, Args& a) {
  std::optional<plist::Dictionary> options;
  std::optional<NEVPNStatus> wait;
  long long timeout = 30;
  while (!a.empty()) {
    const auto opt = a.next("option");
    if (opt == "--options") options = readPlistDictionary(a.next("file"));
    else if (opt == "--wait") {
      const auto name = a.next("status");
      wait = statusFromName(name);
      if (!wait) throw UsageError{"unknown status " + name};
    } else if (opt == "--timeout") timeout = number(a.next("seconds"), "time-out");
    else throw UsageError{"unknown option " + opt};
  }
  std::optional<NEError> err;
  auto m = target(id, err);
  if (!m) return fail(*err);
  if (auto e = m->connection().startTunnel(options)) return fail(*e);
  if (wait && !waitFor(m->identifier(), *wait, std::chrono::seconds(timeout)))
    return fail(NEError::vpn(NEVPNError::connectionFailed, "status not reached in time"));
  return 0;
}

int cmdStop(const std::string& id, Args& a) {
  bool wait = false;
  long long timeout = 60;
  while (!a.empty()) {
    const auto opt = a.next("option");
    if (opt == "--wait") wait = true;
    else if (opt == "--timeout") timeout = number(a.next("seconds"), "time-out");
    else throw UsageError{"unknown option " + opt};
  }
  std::optional<NEError> err;
  auto m = target(id, err);
  if (!m) return fail(*err);
  if (auto e = m->connection().stopTunnel()) return fail(*e);
  if (wait && !waitFor(m->identifier(), NEVPNStatus::disconnected, std::chrono::seconds(timeout)))
    return fail(NEError::vpn(NEVPNError::connectionFailed, "not disconnected in time"));
  return 0;
}

int cmdStatus(const std::string& id) {
  std::string target = id;
  if (target.empty()) {
    std::optional<NEError> err;
    auto m = ::target("", err, false);
    if (err) return fail(*err);
    if (m) target = m->identifier();
  }
  if (target.empty()) {
    std::printf("%s\n", statusLine(NEVPNStatus::invalid, std::nullopt).c_str());
    return 0;
  }
  auto r = detail::callDaemon(method::status, xpc::Value(xpc::Dictionary{{"id", target}}));
  if (!r.ok()) return fail(*r.error);
  const auto [s, e] = currentStatus(target);
  std::printf("%s\n", statusLine(s, e).c_str());
  return 0;
}

int cmdWatch(const std::string& id, Args& a) {
  long long count = -1, timeout = -1;
  bool json = false;
  while (!a.empty()) {
    const auto opt = a.next("option");
    if (opt == "--count") count = number(a.next("count"), "count");
    else if (opt == "--timeout") timeout = number(a.next("seconds"), "time-out");
    else if (opt == "--json") json = true;
    else throw UsageError{"unknown option " + opt};
  }
  long long printed = 0;
  const auto limit = timeout < 0 ? std::chrono::milliseconds(std::chrono::hours(24 * 365)) : std::chrono::milliseconds(timeout * 1000);
  follow(id, limit, [&](NEVPNStatus s, const std::optional<NEError>& e) {
    if (json) {
      std::printf("{\"status\":\"%s\",\"code\":%d", std::string(statusName(s)).c_str(), static_cast<int>(s));
      if (e) std::printf(",\"error\":{\"domain\":\"%s\",\"code\":%lld}", e->domain.c_str(), static_cast<long long>(e->code));
      std::printf("}\n");
    } else {
      std::printf("%s\n", statusLine(s, e).c_str());
    }
    std::fflush(stdout);
    ++printed;
    return count < 0 || printed < count;
  });
  return count < 0 || printed >= count ? 0 : 1;
}

int cmdMessage(const std::string& id, Args& a) {
  std::optional<std::string> text, dataFile, out;
  while (!a.empty()) {
    const auto opt = a.next("argument");
    if (opt == "--data-file") dataFile = a.next("file");
    else if (opt == "--out") out = a.next("file");
    else if (!text && opt.rfind("--", 0) != 0) text = opt;
    else throw UsageError{"unexpected " + opt};
  }
  if (!text == !dataFile) throw UsageError{"msg takes TEXT or --data-file F"};
  const std::string payload = text ? *text : readFile(*dataFile);
  std::optional<NEError> err;
  auto m = target(id, err);
  if (!m) return fail(*err);
  auto r = m->connection().sendProviderMessage(Bytes(payload.begin(), payload.end()));
  if (!r.ok()) return fail(*r.error);
  const std::string answer = *r.value ? std::string((*r.value)->begin(), (*r.value)->end()) : std::string();
  if (out) {
    std::ofstream f(*out, std::ios::binary | std::ios::trunc);
    f << answer;
    if (!f) return fail(NEError::vpn(NEVPNError::configurationReadWriteFailed, "cannot write " + *out));
  } else {
    std::printf("%s\n", answer.c_str());
  }
  return 0;
}

int cmdDnsProxy(Args& a) {
  const auto sub = a.next("dns-proxy command");
  auto& m = NEDNSProxyManager::shared();
  if (auto e = m.loadFromPreferences()) return fail(*e);
  if (sub == "status") {
    if (a.peek()) throw UsageError{"unexpected " + *a.peek()};
    auto r = m.isRunning();
    if (!r.ok()) return fail(*r.error);
    std::printf("%s %s provider=%s\n", m.configuration().providerBundleIdentifier.empty() ? "none"
                                       : m.isEnabled()                                   ? "enabled"
                                                                                         : "disabled",
                *r.value ? "running" : "stopped", m.configuration().providerBundleIdentifier.c_str());
    return 0;
  }
  if (sub == "remove") {
    if (auto e = m.removeFromPreferences()) return fail(*e);
    return 0;
  }
  if (sub == "enable" || sub == "disable") {
    if (m.configuration().providerBundleIdentifier.empty())
      return fail(NEError::vpn(NEVPNError::configurationInvalid, "no DNS-proxy configuration"));
    m.setEnabled(sub == "enable");
  } else if (sub == "save") {
    auto& c = m.configuration();
    if (c.providerBundleIdentifier.empty()) c.providerBundleIdentifier = "com.zavonetworks.mac.ZavoClient.DnsRelayExtension";
    while (!a.empty()) {
      const auto opt = a.next("option");
      if (opt == "--description") c.localizedDescription = a.next("text");
      else if (opt == "--provider") c.providerBundleIdentifier = a.next("identifier");
      else if (opt == "--provider-config") c.providerConfiguration = readPlistDictionary(a.next("file"));
      else if (opt == "--enabled") c.enabled = true;
      else if (opt == "--disabled") c.enabled = false;
      else throw UsageError{"unknown option " + opt};
    }
  } else {
    throw UsageError{"unknown dns-proxy command " + sub};
  }
  if (auto e = m.saveToPreferences()) return fail(*e);
  return 0;
}

int simple(std::string_view m) {
  auto r = detail::callDaemon(m, xpc::Value(xpc::Dictionary{}));
  return r.ok() ? 0 : fail(*r.error);
}

int run(Args& a) {
  std::string id;
  auto cmd = a.next("command");
  if (cmd == "--id") {
    id = a.next("configuration id");
    cmd = a.next("command");
  }
  auto noMore = [&] {
    if (!a.empty()) throw UsageError{"unexpected " + *a.peek()};
  };
  if (cmd == "install-extension" || cmd == "uninstall-extension") {
    const std::string ext = a.empty() ? std::string(kTunnelExtension) : a.next("identifier");
    noMore();
    return extensionRequest(cmd == "install-extension", ext);
  }
  if (cmd == "extensions") {
    noMore();
    auto r = detail::callDaemon(method::listExtensions, xpc::Value(xpc::Dictionary{}));
    if (!r.ok()) return fail(*r.error);
    if (const auto* list = r.value->find("extensions"); list && list->asArray())
      for (const auto& e : *list->asArray())
        std::printf("%s %s %s version=%s installed=%s\n", e.getString("identifier").c_str(), e.getString("program").c_str(),
                    e.find("activated") && e.find("activated")->asBool().value_or(false) ? "activated" : "not-activated",
                    e.getString("version").c_str(), e.getString("installedVersion").c_str());
    return 0;
  }
  if (cmd == "save") return cmdSave(id, a);
  if (cmd == "list") return noMore(), cmdList();
  if (cmd == "remove") {
    noMore();
    std::optional<NEError> err;
    auto m = target(id, err);
    if (!m) return fail(*err);
    if (auto e = m->removeFromPreferences()) return fail(*e);
    return 0;
  }
  if (cmd == "start") return cmdStart(id, a);
  if (cmd == "stop") return cmdStop(id, a);
  if (cmd == "status") return noMore(), cmdStatus(id);
  if (cmd == "watch") return cmdWatch(id, a);
  if (cmd == "msg") return cmdMessage(id, a);
  if (cmd == "sleep") return noMore(), simple(method::sleep);
  if (cmd == "wake") return noMore(), simple(method::wake);
  if (cmd == "dns-proxy") return cmdDnsProxy(a);
  throw UsageError{"unknown command " + cmd};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args)
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  spdlog::set_level(spdlog::level::err);
  try {
    Args a(args);
    return run(a);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "zavo-tunnelctl: %s\n%s", e.what.c_str(), kUsage);
    return 64;
  }
}
