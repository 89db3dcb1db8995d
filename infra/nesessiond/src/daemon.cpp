#include "nesessiond/daemon.hpp"

#include "state_files.hpp"

#include <zavo/dispatch/queue.hpp>
#include <zavo/launchd/one_shot.hpp>
#include <zavo/netext/provider_stop_reason.hpp>
#include <zavo/netext/session_cleanup.hpp>
#include <zavo/netext/types.hpp>
#include <zavo/netext/wire.hpp>
#include <zavo/notify/notify.hpp>
#include <zavo/paths/paths.hpp>
#include <zavo/sysconfig/path_monitor.hpp>
#include <zavo/xpc/listener.hpp>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <set>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zavo::nesessiond {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using netext::NEError;
using netext::NEProviderStopReason;
using netext::NEVPNError;
using netext::NEVPNStatus;
using netext::ProviderKind;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kDnsProxySessionId = "dns-proxy";
constexpr std::string_view kClientProgram = "ZavoClient";

enum class Role { read, mutate, root };

std::string programName(const xpc::PeerInfo& p) { return p.program.filename().string(); }

bool roleAllows(const xpc::PeerInfo& p, Role role) {
  switch (role) {
    case Role::read: return true;
    case Role::mutate: return p.uid == 0 || programName(p) == kClientProgram;
    case Role::root: return p.uid == 0;
  }
  return false;
}

std::string endText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("status {}", status);
}

xpc::Value statusValue(NEVPNStatus s, const std::optional<NEError>& e) {
  return xpc::Value(xpc::Dictionary{{"status", static_cast<int>(s)}, {"lastError", e ? e->toValue() : xpc::Value()}});
}

}  // namespace

// One provider process.
struct Run {
  std::uint64_t serial = 0;
  ProviderKind kind = ProviderKind::packetTunnel;
  std::string configId;
  std::string program;
  pid_t pid = 0;
  std::uint64_t startTime = 0;
  std::shared_ptr<launchd::OneShotChild> child;
  std::shared_ptr<xpc::Connection> link;
  std::optional<plist::Value> lastSettings;
  dispatch::Timer timer;
  bool stopRequested = false;
  bool ended = false;
};

struct Session {
  std::string id;
  ProviderKind kind = ProviderKind::packetTunnel;
  NEVPNStatus status = NEVPNStatus::disconnected;
  std::optional<NEError> lastError;
  std::shared_ptr<Run> run;
  std::optional<NEError> endError;  // becomes lastError when the process ends
  bool startAfterExit = false;
  std::optional<plist::Dictionary> pendingOptions;
  Clock::time_point startedAt{};
  // Automatic starts (on demand, DNS proxy): back-off between them.
  std::chrono::milliseconds backoff{0};
  Clock::time_point nextAutoStart{};
  dispatch::Timer autoTimer;
  bool autoTimerArmed = false;
};

struct Daemon::Impl : std::enable_shared_from_this<Daemon::Impl> {
  DaemonOptions options;
  DeploymentSettings settings;
  Preferences prefs;
  std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::serial("com.zavonetworks.nesessiond");
  std::shared_ptr<xpc::Listener> listener;
  std::unique_ptr<sysconfig::PathMonitor> pathMonitor;
  bool pathSatisfied = true;

  // On the queue only.
  std::map<std::string, Session> sessions;
  std::map<std::uint64_t, std::shared_ptr<Run>> runs;
  std::uint64_t nextSerial = 1;
  std::map<std::string, NEVPNStatus> announced;
  std::vector<std::weak_ptr<xpc::Connection>> subscribers;
  std::vector<std::weak_ptr<xpc::Connection>> clients;
  std::vector<JournalEntry> journal;
  bool shuttingDown = false;

  // For shutdown(): the count of live runs, mirrored under a lock.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t liveRuns = 0;

  xpc::Executor executor() {
    auto q = queue;
    return [q](std::function<void()> t) { q->async(std::move(t)); };
  }

  // ------------------------------------------------------------ lookups

  netext::TunnelConfiguration* config(const std::string& id) {
    for (auto& c : prefs.configurations)
      if (c.identifier == id) return &c;
    return nullptr;
  }

  Session& session(const std::string& id, ProviderKind kind = ProviderKind::packetTunnel) {
    auto& s = sessions[id];
    if (s.id.empty()) {
      s.id = id;
      s.kind = kind;
    }
    return s;
  }

  NEVPNStatus effectiveStatus(const std::string& id) {
    auto it = sessions.find(id);
    if (it != sessions.end() && it->second.status != NEVPNStatus::disconnected) return it->second.status;
    const auto* c = config(id);
    return c && c->enabled ? NEVPNStatus::disconnected : NEVPNStatus::invalid;
  }

  std::optional<NEError> lastError(const std::string& id) {
    auto it = sessions.find(id);
    return it == sessions.end() ? std::nullopt : it->second.lastError;
  }

  void announce(const std::string& id) {
    if (id == kDnsProxySessionId) return;
    const NEVPNStatus s = effectiveStatus(id);
    auto it = announced.find(id);
    if (it != announced.end() && it->second == s) return;
    announced[id] = s;
    const auto* c = config(id);
    spdlog::info("configuration {} status {} {}", id, netext::statusName(s), static_cast<int>(s));
    xpc::Dictionary ev{{"id", id},
                       {"status", static_cast<int>(s)},
                       {"enabled", c && c->enabled},
                       {"lastError", lastError(id) ? lastError(id)->toValue() : xpc::Value()}};
    const xpc::Value v(std::move(ev));
    std::erase_if(subscribers, [](const std::weak_ptr<xpc::Connection>& w) {
      auto c = w.lock();
      return !c || !c->isValid();
    });
    for (auto& w : subscribers)
      if (auto c = w.lock()) c->send(std::string(netext::method::statusChanged), v);
  }

  void setStatus(Session& s, NEVPNStatus status) {
    if (s.status == status) return;
    s.status = status;
    announce(s.id);
  }

  // ----------------------------------------------------------- persistence

  bool savePreferences() {
    try {
      paths::ensureDirectory(preferencesPath().parent_path(), fs::perms(0700));
      writeFileAtomically(preferencesPath(), prefs.toPlist().toJSON());
      return true;
    } catch (const std::exception& e) {
      spdlog::error("cannot write the preferences: {}", e.what());
      return false;
    }
  }

  void saveJournal() {
    try {
      writeJournal(journal);
    } catch (const std::exception& e) {
      spdlog::error("cannot write the session journal: {}", e.what());
    }
  }

  void postConfigurationChanged() {
    try {
      notify::post(netext::kConfigurationChangedNotification);
    } catch (const std::exception& e) {
      spdlog::warn("cannot post {}: {}", netext::kConfigurationChangedNotification, e.what());
    }
  }

  // ------------------------------------------------------------- startup

  void cleanJournal() {
    auto entries = loadJournal();
    for (const auto& e : entries) {
      if (e.pid > 0) {
        const auto st = processStartTime(e.pid);
        std::error_code ec;
        const auto exe = fs::read_symlink("/proc/" + std::to_string(e.pid) + "/exe", ec);
        if (st && *st == e.startTime && !ec && exe.filename() == e.program) {
          const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, e.pid, 0));
          if (pidfd >= 0) {
            spdlog::warn("killing leftover provider {} (pid {})", e.program, e.pid);
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, 5000);
            ::close(pidfd);
          }
        }
      }
      netext::SessionEnd end{e.kind, e.configurationId, e.pid, e.program, e.lastSettingsRecord, true};
      netext::runSessionCleanup(end);
    }
    journal.clear();
    if (!entries.empty()) saveJournal();
  }

  void start() {
    settings = DeploymentSettings::load();
    prefs = loadPreferences();
    cleanJournal();
    const fs::path sock = options.socket.empty() ? paths::systemServiceSocket(netext::kServiceName) : options.socket;
    paths::ensureDirectory(sock.parent_path(), fs::perms(0755));
    listener = xpc::Listener::atPath(sock, 0666, options.clientRequirement);
    listener->setExecutor(executor());
    std::weak_ptr<Impl> weak = weak_from_this();
    listener->setDelegate([weak](const std::shared_ptr<xpc::Connection>& c) {
      auto self = weak.lock();
      if (!self) return false;
      self->accept(c);
      return true;
    });
    if (options.watchPath) {
      pathMonitor = std::make_unique<sysconfig::PathMonitor>();
      pathSatisfied = pathMonitor->currentPath().status == sysconfig::Path::Status::satisfied;
      pathMonitor->start([weak](const sysconfig::Path& p) {
        if (auto self = weak.lock()) {
          const bool sat = p.status == sysconfig::Path::Status::satisfied;
          self->queue->async([weak, sat] {
            if (auto s = weak.lock()) s->onPath(sat);
          });
        }
      });
    }
    queue->sync([&] {
      spdlog::info("nesessiond started: {} configurations, {} extensions registered", prefs.configurations.size(),
                   prefs.extensions.size());
      for (const auto& c : prefs.configurations) announce(c.identifier);
      evaluateOnDemand("daemon start");
      evaluateDnsProxy(NEProviderStopReason::none);
    });
    listener->resume();
  }

  void onPath(bool satisfied) {
    if (satisfied == pathSatisfied) return;
    pathSatisfied = satisfied;
    spdlog::info("network path {}", satisfied ? "satisfied" : "unsatisfied");
    evaluateOnDemand("path change");
  }

  // ------------------------------------------------------------- clients

  void accept(const std::shared_ptr<xpc::Connection>& c) {
    std::erase_if(clients, [](const std::weak_ptr<xpc::Connection>& w) { return w.expired(); });
    clients.push_back(c);
    c->setExecutor(executor());
    auto iface = std::make_shared<xpc::Interface>();
    std::weak_ptr<Impl> weak = weak_from_this();
    std::weak_ptr<xpc::Connection> wc = c;
    auto add = [&](std::string_view name, Role role, void (Impl::*fn)(const xpc::Value&, xpc::Reply, const xpc::PeerInfo&)) {
      iface->method(std::string(name), [weak, wc, name, role, fn](const xpc::Value& args, xpc::Reply reply) {
        auto self = weak.lock();
        auto conn = wc.lock();
        if (!self || !conn) return;
        const auto peer = conn->peer().value_or(xpc::PeerInfo{});
        if (!roleAllows(peer, role)) {
          const auto line = fmt::format("{} refused: uid {} program {} lacks the role", name, peer.uid, programName(peer));
          spdlog::warn("{}", line);
          return reply.error(xpc::Error{xpc::ErrorCode::PeerNotAllowed, line});
        }
        if (!args.asDictionary()) return reply.error(toXpcError(NEError::vpn(NEVPNError::configurationInvalid, "arguments must be a dictionary")));
        (self.get()->*fn)(args, std::move(reply), peer);
      });
    };
    namespace m = netext::method;
    add(m::loadAll, Role::read, &Impl::onLoadAll);
    add(m::status, Role::read, &Impl::onStatus);
    iface->method(std::string(m::subscribe), [weak, wc](const xpc::Value&, xpc::Reply reply) {
      auto self = weak.lock();
      if (!self) return;
      self->subscribers.push_back(wc);
      reply(xpc::Value(xpc::Dictionary{}));
    });
    add(m::extensionProperties, Role::read, &Impl::onExtensionProperties);
    add(m::listExtensions, Role::read, &Impl::onListExtensions);
    add(m::loadDNSProxy, Role::read, &Impl::onLoadDnsProxy);
    add(m::dnsProxyStatus, Role::read, &Impl::onDnsProxyStatus);
    add(m::save, Role::mutate, &Impl::onSave);
    add(m::remove, Role::mutate, &Impl::onRemove);
    add(m::start, Role::mutate, &Impl::onStart);
    add(m::stop, Role::mutate, &Impl::onStop);
    add(m::providerMessage, Role::mutate, &Impl::onProviderMessage);
    add(m::activateExtension, Role::mutate, &Impl::onActivate);
    add(m::deactivateExtension, Role::mutate, &Impl::onDeactivate);
    add(m::saveDNSProxy, Role::mutate, &Impl::onSaveDnsProxy);
    add(m::removeDNSProxy, Role::mutate, &Impl::onRemoveDnsProxy);
    add(m::sleep, Role::root, &Impl::onSleep);
    add(m::wake, Role::root, &Impl::onWake);
    c->setExportedInterface(iface);
    c->resume();
  }

  static void fail(xpc::Reply& r, const NEError& e) { r.error(netext::toXpcError(e)); }

  void onLoadAll(const xpc::Value&, xpc::Reply reply, const xpc::PeerInfo&) {
    xpc::Array list;
    for (const auto& c : prefs.configurations) list.push_back(netext::plistToWire(c.toPlist()));
    reply(xpc::Value(xpc::Dictionary{{"configurations", std::move(list)}}));
  }

  void onStatus(const xpc::Value& args, xpc::Reply reply, const xpc::PeerInfo&) {
    const auto id = args.getString("id");
    reply(statusValue(effectiveStatus(id), lastError(id)));
  }

  // -------------------------------------------------------- configurations

  void onSave(const xpc::Value& args, xpc::Reply reply, const xpc::PeerInfo&) {
    const auto* wire = args.find("configuration");
    const std::string* text = wire ? wire->asString() : nullptr;
    if (!text) return fail(reply, NEError::vpn(NEVPNError::configurationInvalid, "no configuration"));
    if (text->size() > settings.maxConfigurationBytes)
      return fail(reply, NEError::vpn(NEVPNError::configurationInvalid, "the configuration is too large"));
    netext::TunnelConfiguration cfg;
    try {
      cfg = netext::TunnelConfiguration::fromPlist(plist::Value::fromJSON(*text));
      if (!cfg.protocolConfiguration) throw netext::ConfigurationError("missing protocolConfiguration");
    } catch (const std::exception& e) {
      return fail(reply, NEError::vpn(NEVPNError::configurationInvalid, e.what()));
    }
    const bool isNew = cfg.identifier.empty() || !config(cfg.identifier);
    if (isNew && prefs.configurations.size() >= settings.maxConfigurations)
      return fail(reply, NEError::vpn(NEVPNError::configurationInvalid, "too many configurations"));
    if (cfg.identifier.empty()) cfg.identifier = netext::makeUUID();

    const Preferences before = prefs;
    std::vector<std::string> disabled;
    for (auto& c : prefs.configurations)
      if (c.identifier != cfg.identifier && cfg.enabled && c.enabled) {
        c.enabled = false;
        disabled.push_back(c.identifier);
      }
    const auto* old = config(cfg.identifier);
    if (old && old->enabled && !cfg.enabled) disabled.push_back(cfg.identifier);
    if (old) *config(cfg.identifier) = cfg;
    else prefs.configurations.push_back(cfg);
    if (!savePreferences()) {
      prefs = before;
      return fail(reply, NEError::vpn(NEVPNError::configurationReadWriteFailed, "the preferences cannot be written"));
    }
    spdlog::info("saved configuration {} (enabled {}, on-demand {})", cfg.identifier, cfg.enabled, cfg.onDemandEnabled);
    reply(xpc::Value(xpc::Dictionary{{"configuration", netext::plistToWire(cfg.toPlist())}}));
    postConfigurationChanged();
    for (const auto& id : disabled) stopSession(id, NEProviderStopReason::configurationDisabled);
    for (const auto& c : prefs.configurations) announce(c.identifier);
    evaluateOnDemand("configuration saved");
  }

  void onRemove(const xpc::Value& args, xpc::Reply reply, const xpc::PeerInfo&) {
    const auto id = args.getString("id");
    if (!config(id)) return fail(reply, NEError::vpn(NEVPNError::configurationInvalid, "no such configuration"));
    const Preferences before = prefs;
    std::erase_if(prefs.configurations, [&](const auto& c) { return c.identifier == id; });
    if (!savePreferences()) {
      prefs = before;
      return fail(reply, NEError::vpn(NEVPNError::configurationReadWriteFailed, "the preferences cannot be written"));
    }
    spdlog::info("removed configuration {}", id);
    reply(xpc::Value(xpc::Dictionary{}));
    postConfigurationChanged();
    stopSession(id, NEProviderStopReason::configurationRemoved);
    announce(id);
  }

  // -------------------------------------------------------------- sessions

  std::optional<NEError> startable(const netext::TunnelConfiguration* c) {
    if (!c) return NEError::vpn(NEVPNError::configurationInvalid, "no such configuration");
    if (!c->enabled) return NEError::vpn(NEVPNError::configurationDisabled, "the configuration is disabled");
    const auto& id = c->protocolConfiguration->providerBundleIdentifier;
    if (!prefs.extensions.count(id) || !settings.extensions.count(id))
      return NEError::vpn(NEVPNError::configurationInvalid, "the provider is not an activated extension");
    return std::nullopt;
  }

  void onStart(const xpc::Value& args, xpc::Reply reply, const xpc::PeerInfo&) {
    const auto id = args.getString("id");
    const auto* c = config(id);
    if (auto e = startable(c)) return fail(reply, *e);
    std::optional<plist::Dictionary> options;
    if (const auto* o = args.find("options"); o && !o->isNull()) {
      auto p = netext::plistFromWire(*o);
      if (!p || !p->asDictionary()) return fail(reply, NEError::vpn(NEVPNError::configurationInvalid, "options must be a dictionary"));
      options = *p->asDictionary();
    }
    reply(xpc::Value(xpc::Dictionary{}));
    requestStart(id, std::move(options), "client");
  }

  void requestStart(const std::string& id, std::optional<plist::Dictionary> options, std::string_view why) {
    auto& s = session(id);
    switch (s.status) {
      case NEVPNStatus::connected:
      case NEVPNStatus::reasserting:
        spdlog::info("start of {} ({}) while {}: delivered to the running provider", id, why, netext::statusName(s.status));
        callStart(s, s.run, std::move(options));
        return;
      case NEVPNStatus::connecting:
        spdlog::info("start of {} ({}) while connecting: ignored", id, why);
        return;
      case NEVPNStatus::disconnecting:
        spdlog::info("start of {} ({}) while disconnecting: runs after the provider ends", id, why);
        s.startAfterExit = true;
        s.pendingOptions = std::move(options);
        return;
      case NEVPNStatus::disconnected:
      case NEVPNStatus::invalid:
        launch(s, std::move(options), why);
        return;
    }
  }

  std::shared_ptr<Run> spawnProvider(ProviderKind kind, const std::string& configId, const std::string& program) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::system_error(errno, std::generic_category(), "socketpair");
    xpc::UniqueFd parentEnd(sv[0]), childEnd(sv[1]);
    launchd::OneShotSpec spec;
    spec.programArguments = {(paths::programBinDir() / program).string()};
    spec.environment = {{std::string(netext::kHostFdVariable), std::to_string(netext::kHostFd)},
                        {std::string(netext::kProviderKindVariable),
                         std::string(kind == ProviderKind::packetTunnel ? netext::kPacketTunnelKind : netext::kDNSProxyKind)}};
    if (const char* root = std::getenv("ZAVO_ROOT"); root && *root) spec.environment["ZAVO_ROOT"] = root;
    spec.inheritedDescriptors = {{netext::kHostFd, childEnd.get()}};
    std::error_code ec;
    paths::ensureDirectory(paths::logDir(), fs::perms(0755));
    spec.standardErrorPath = paths::logDir() / (program + ".log");
    spec.standardOutPath = spec.standardErrorPath;
    auto run = std::make_shared<Run>();
    run->serial = nextSerial++;
    run->kind = kind;
    run->configId = configId;
    run->program = program;
    std::weak_ptr<Impl> weak = weak_from_this();
    const auto serial = run->serial;
    run->child = launchd::OneShotChild::spawn(spec, [weak, serial](int status) {
      if (auto self = weak.lock())
        self->queue->async([weak, serial, status] {
          if (auto s = weak.lock()) s->onRunEnded(serial, status);
        });
    });
    childEnd.reset();
    run->pid = run->child->pid();
    run->startTime = processStartTime(run->pid).value_or(0);
    run->link = xpc::Connection::overConnectedSocket(std::move(parentEnd), std::nullopt, fmt::format("provider {}", run->pid));
    run->link->setExecutor(executor());
    run->link->setExportedInterface(hostInterface(serial));
    run->link->resume();
    runs[serial] = run;
    {
      std::lock_guard lk(mu);
      ++liveRuns;
    }
    journal.push_back(JournalEntry{kind, configId, run->pid, run->startTime, program, std::nullopt});
    saveJournal();
    spdlog::info("started {} provider {} (pid {}) for {}", netext::providerKindName(kind), program, run->pid, configId);
    return run;
  }

  std::shared_ptr<xpc::Interface> hostInterface(std::uint64_t serial) {
    auto iface = std::make_shared<xpc::Interface>();
    std::weak_ptr<Impl> weak = weak_from_this();
    auto with = [weak, serial](auto fn) {
      return [weak, serial, fn](const xpc::Value& args, xpc::Reply reply) {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->runs.find(serial);
        if (it == self->runs.end()) return;
        fn(*self, it->second, args);
        reply(xpc::Value());
      };
    };
    iface->method(std::string(netext::method::setReasserting), with([](Impl& self, const std::shared_ptr<Run>& run, const xpc::Value& a) {
      auto it = self.sessions.find(run->configId);
      if (it == self.sessions.end() || it->second.run != run) return;
      const bool on = a.find("reasserting") && a.find("reasserting")->asBool().value_or(false);
      auto& s = it->second;
      spdlog::info("provider {} reasserting {}", run->pid, on);
      if (on && s.status == NEVPNStatus::connected) self.setStatus(s, NEVPNStatus::reasserting);
      else if (!on && s.status == NEVPNStatus::reasserting) self.setStatus(s, NEVPNStatus::connected);
    }));
    iface->method(std::string(netext::method::cancelTunnel), with([](Impl& self, const std::shared_ptr<Run>& run, const xpc::Value& a) {
      std::optional<NEError> err;
      if (const auto* e = a.find("error")) err = NEError::fromValue(*e);
      spdlog::info("provider {} cancelled its session{}", run->pid, err ? " with error " + err->shortText() : "");
      auto it = self.sessions.find(run->configId);
      if (it == self.sessions.end() || it->second.run != run) return;
      if (err) it->second.endError = err;
      self.stopRun(it->second, err ? NEProviderStopReason::providerFailed : NEProviderStopReason::none);
    }));
    iface->method(std::string(netext::method::settingsApplied), with([](Impl& self, const std::shared_ptr<Run>& run, const xpc::Value& a) {
      const auto* r = a.find("record");
      auto rec = r ? netext::plistFromWire(*r) : std::nullopt;
      if (!rec) return;
      run->lastSettings = *rec;
      for (auto& e : self.journal)
        if (e.pid == run->pid) e.lastSettingsRecord = *rec;
      self.saveJournal();
      spdlog::info("provider {} reported applied settings", run->pid);
    }));
    return iface;
  }

  void launch(Session& s, std::optional<plist::Dictionary> options, std::string_view why) {
    s.lastError.reset();
    s.endError.reset();
    s.startAfterExit = false;
    s.pendingOptions.reset();
    std::string program, providerId;
    plist::Value protocol;
    plist::Dictionary providerConfiguration;
    if (s.kind == ProviderKind::packetTunnel) {
      const auto* c = config(s.id);
      if (auto e = startable(c)) {
        s.lastError = e;
        spdlog::warn("cannot start {}: {}", s.id, e->description);
        announce(s.id);
        return;
      }
      providerId = c->protocolConfiguration->providerBundleIdentifier;
      protocol = c->protocolConfiguration->toPlist();
    } else {
      providerId = prefs.dnsProxy->providerBundleIdentifier;
      providerConfiguration = prefs.dnsProxy->providerConfiguration;
    }
    program = settings.extensions.at(providerId);
    s.startedAt = Clock::now();
    s.status = NEVPNStatus::connecting;
    announce(s.id);
    spdlog::info("starting {} ({}, {})", s.id, why, options ? "with options" : "without options");
    try {
      s.run = spawnProvider(s.kind, s.id, program);
    } catch (const std::exception& e) {
      spdlog::error("cannot start provider {} for {}: {}", program, s.id, e.what());
      s.run.reset();
      s.lastError = NEError::vpn(NEVPNError::connectionFailed, "the provider cannot be started");
      s.status = NEVPNStatus::disconnected;
      announce(s.id);
      return;
    }
    if (s.kind == ProviderKind::packetTunnel) {
      callStart(s, s.run, std::move(options), protocol);
    } else {
      xpc::Dictionary a{{"options", xpc::Value()}, {"providerConfiguration", netext::plistToWire(plist::Value(providerConfiguration))}};
      auto run = s.run;
      std::weak_ptr<Impl> weak = weak_from_this();
      run->link->call(std::string(netext::method::hostStartProxy), xpc::Value(std::move(a)), [weak, run](xpc::Result r) {
        if (auto self = weak.lock()) self->onStartAnswer(run, r);
      });
    }
  }

  void callStart(Session& s, const std::shared_ptr<Run>& run, std::optional<plist::Dictionary> options,
                 std::optional<plist::Value> protocol = std::nullopt) {
    if (!run) return;
    if (!protocol)
      if (const auto* c = config(s.id); c && c->protocolConfiguration) protocol = c->protocolConfiguration->toPlist();
    xpc::Dictionary a{{"options", options ? netext::plistToWire(plist::Value(std::move(*options))) : xpc::Value()},
                      {"protocol", protocol ? netext::plistToWire(*protocol) : xpc::Value()}};
    std::weak_ptr<Impl> weak = weak_from_this();
    run->link->call(std::string(netext::method::hostStartTunnel), xpc::Value(std::move(a)), [weak, run](xpc::Result r) {
      if (auto self = weak.lock()) self->onStartAnswer(run, r);
    });
  }

  void onStartAnswer(const std::shared_ptr<Run>& run, const xpc::Result& r) {
    auto it = sessions.find(run->configId);
    if (it == sessions.end() || it->second.run != run || run->ended) return;
    auto& s = it->second;
    std::optional<NEError> err;
    if (!r.ok()) err = NEError::vpn(NEVPNError::connectionFailed, "the provider did not answer the start");
    else if (const auto* e = r.value().find("error")) err = NEError::fromValue(*e);
    if (!err) {
      spdlog::info("provider {} answered the start without error", run->pid);
      if (s.status == NEVPNStatus::connecting) setStatus(s, NEVPNStatus::connected);
      return;
    }
    spdlog::info("provider {} answered the start with error {}", run->pid, err->shortText());
    if (run->stopRequested) return;
    s.endError = err;
    run->stopRequested = true;
    setStatus(s, NEVPNStatus::disconnecting);
    armExit(run);
  }

  void stopSession(const std::string& id, NEProviderStopReason reason) {
    auto it = sessions.find(id);
    if (it == sessions.end()) return;
    auto& s = it->second;
    s.startAfterExit = false;
    s.pendingOptions.reset();
    s.autoTimer.cancel();
    s.autoTimerArmed = false;
    if (s.run && !s.run->stopRequested) stopRun(s, reason);
  }

  void stopRun(Session& s, NEProviderStopReason reason) {
    auto run = s.run;
    if (!run || run->stopRequested || run->ended) return;
    run->stopRequested = true;
    setStatus(s, NEVPNStatus::disconnecting);
    spdlog::info("stopping {} (pid {}), reason {}", s.id, run->pid, static_cast<int>(reason));
    std::weak_ptr<Impl> weak = weak_from_this();
    const auto m = s.kind == ProviderKind::packetTunnel ? netext::method::hostStopTunnel : netext::method::hostStopProxy;
    run->link->call(
        std::string(m), xpc::Value(xpc::Dictionary{{"reason", static_cast<long long>(reason)}}),
        [weak, run](xpc::Result r) {
          auto self = weak.lock();
          if (!self || run->ended) return;
          if (!r.ok()) spdlog::warn("provider {} did not answer the stop: {}", run->pid, r.error().describe());
          self->armExit(run);
        },
        settings.stopReplyTimeout);
  }

  void armExit(const std::shared_ptr<Run>& run) {
    std::weak_ptr<Impl> weak = weak_from_this();
    std::weak_ptr<Run> wr = run;
    run->timer = queue->scheduleAfter(settings.exitTimeout, [weak, wr] {
      auto self = weak.lock();
      auto run = wr.lock();
      if (!self || !run || run->ended) return;
      spdlog::warn("provider {} did not exit in time; sending SIGTERM", run->pid);
      run->child->signal(SIGTERM);
      run->timer = self->queue->scheduleAfter(self->settings.killTimeout, [wr] {
        auto run = wr.lock();
        if (!run || run->ended) return;
        spdlog::warn("provider {} ignored SIGTERM; sending SIGKILL", run->pid);
        run->child->signal(SIGKILL);
      });
    });
  }

  void onRunEnded(std::uint64_t serial, int status) {
    auto it = runs.find(serial);
    if (it == runs.end()) return;
    auto run = it->second;
    runs.erase(it);
    run->ended = true;
    run->timer.cancel();
    run->link->invalidate();
    spdlog::info("provider {} (pid {}) ended: {}", run->program, run->pid, endText(status));
    std::erase_if(journal, [&](const JournalEntry& e) { return e.pid == run->pid; });
    saveJournal();
    netext::runSessionCleanup(netext::SessionEnd{run->kind, run->configId, run->pid, run->program, run->lastSettings, false});
    {
      std::lock_guard lk(mu);
      --liveRuns;
      cv.notify_all();
    }
    auto sit = sessions.find(run->configId);
    if (sit == sessions.end() || sit->second.run != run) return;
    auto& s = sit->second;
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::optional<NEError> err = s.endError;
    if (!err && (!run->stopRequested || !clean))
      err = NEError::vpn(NEVPNError::connectionFailed, endText(status));
    s.lastError = err;
    s.endError.reset();
    s.run.reset();
    // Back-off of automatic starts: a short session doubles the wait.
    const auto ran = Clock::now() - s.startedAt;
    if (ran >= settings.onDemandStableAfter || s.backoff.count() == 0) s.backoff = settings.onDemandMinDelay;
    else s.backoff = std::min(s.backoff * 2, settings.onDemandMaxDelay);
    s.nextAutoStart = Clock::now() + s.backoff;
    s.status = NEVPNStatus::disconnected;
    announced.erase(s.id);  // the error may have changed: announce again
    announce(s.id);
    if (shuttingDown) return;
    if (s.startAfterExit) {
      auto options = std::move(s.pendingOptions);
      s.startAfterExit = false;
      if (s.kind == ProviderKind::packetTunnel) launch(s, std::move(options), "queued start");
      return;
    }
    if (s.kind == ProviderKind::dnsProxy) evaluateDnsProxy(NEProviderStopReason::none);
    else evaluateOnDemand("session end");
  }

  // -------------------------------------------------------------- on demand

  static bool ruleConnects(const netext::TunnelConfiguration& c) {
    // The first rule that matches the current interface decides; only "any"
    // is matched on Linux's path (the interface type is not told apart here).
    for (const auto& r : c.onDemandRules)
      if (r.interfaceTypeMatch == netext::NEOnDemandRule::InterfaceType::any)
        return r.action == netext::NEOnDemandRule::Action::connect;
    return false;
  }

  void evaluateOnDemand(std::string_view trigger) {
    if (shuttingDown) return;
    for (const auto& c : prefs.configurations) {
      if (!c.enabled || !c.onDemandEnabled || !ruleConnects(c) || !pathSatisfied) continue;
      if (startable(&c)) continue;
      auto& s = session(c.identifier);
      if (s.status != NEVPNStatus::disconnected || s.run || s.autoTimerArmed) continue;
      const auto now = Clock::now();
      if (s.nextAutoStart > now) {
        std::weak_ptr<Impl> weak = weak_from_this();
        const auto id = c.identifier;
        s.autoTimerArmed = true;
        s.autoTimer = queue->scheduleAfter(s.nextAutoStart - now, [weak, id] {
          auto self = weak.lock();
          if (!self) return;
          self->session(id).autoTimerArmed = false;
          self->evaluateOnDemand("back-off elapsed");
        });
        continue;
      }
      spdlog::info("on-demand start of {} ({})", c.identifier, trigger);
      launch(s, std::nullopt, "on demand");
    }
  }

  // ------------------------------------------------------------- DNS proxy

  bool dnsProxyWanted() {
    return prefs.dnsProxy && prefs.dnsProxy->enabled && prefs.extensions.count(prefs.dnsProxy->providerBundleIdentifier) &&
           settings.extensions.count(prefs.dnsProxy->providerBundleIdentifier);
  }

  void evaluateDnsProxy(NEProviderStopReason stopReason) {
    if (shuttingDown) return;
    auto& s = session(std::string(kDnsProxySessionId), ProviderKind::dnsProxy);
    if (!dnsProxyWanted()) {
      s.autoTimer.cancel();
      s.autoTimerArmed = false;
      if (s.run) stopRun(s, stopReason);
      return;
    }
    if (s.run || s.autoTimerArmed) return;
    const auto now = Clock::now();
    if (s.nextAutoStart > now) {
      std::weak_ptr<Impl> weak = weak_from_this();
      s.autoTimerArmed = true;
      s.autoTimer = queue->scheduleAfter(s.nextAutoStart - now, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->session(std::string(kDnsProxySessionId), ProviderKind::dnsProxy).autoTimerArmed = false;
        self->evaluateDnsProxy(NEProviderStopReason::none);
      });
      return;
    }
    launch(s, std::nullopt, "DNS proxy enabled");
  }

  void onLoadDnsProxy(const xpc::Value&, xpc::Reply reply, const xpc::PeerInfo&) {
    reply(xpc::Value(xpc::Dictionary{{"configuration", prefs.dnsProxy ? netext::plistToWire(prefs.dnsProxy->toPlist()) : xpc::Value()}}));
  }

  void onSaveDnsProxy(const xpc::Value& args, xpc::Reply reply, const xpc::PeerInfo&) {
    const auto* wire = args.find("configuration");
    const std::string* text = wire ? wire->asString() : nullptr;
    if (!text || text->size() > settings.maxConfigurationBytes)
      return fail(reply, NEError::vpn(NEVPNError::configurationInvalid, "no usable configuration"));
    netext::DNSProxyConfiguration cfg;
    try {
      cfg = netext::DNSProxyConfiguration::fromPlist(plist::Value::fromJSON(*text));
    } catch (const std::exception& e) {
      return fail(reply, NEError::vpn(NEVPNError::configurationInvalid, e.what()));
    }
    const auto before = prefs;
    const bool configChanged = prefs.dnsProxy && (prefs.dnsProxy->providerConfiguration != cfg.providerConfiguration ||
                                                  prefs.dnsProxy->providerBundleIdentifier != cfg.providerBundleIdentifier);
    prefs.dnsProxy = cfg;
    if (!savePreferences()) {
      prefs = before;
      return fail(reply, NEError::vpn(NEVPNError::configurationReadWriteFailed, "the preferences cannot be written"));
    }
    spdlog::info("saved the DNS-proxy configuration (enabled {})", cfg.enabled);
    reply(xpc::Value(xpc::Dictionary{}));
    postConfigurationChanged();
    auto& s = session(std::string(kDnsProxySessionId), ProviderKind::dnsProxy);
    if (configChanged && s.run) {
      // A new provider configuration needs a new process.
      s.startAfterExit = false;
      stopRun(s, NEProviderStopReason::configurationFailed);
    }
    evaluateDnsProxy(NEProviderStopReason::configurationDisabled);
  }

  void onRemoveDnsProxy(const xpc::Value&, xpc::Reply reply, const xpc::PeerInfo&) {
    const auto before = prefs;
    prefs.dnsProxy.reset();
    if (!savePreferences()) {
      prefs = before;
      return fail(reply, NEError::vpn(NEVPNError::configurationReadWriteFailed, "the preferences cannot be written"));
    }
    reply(xpc::Value(xpc::Dictionary{}));
    postConfigurationChanged();
    evaluateDnsProxy(NEProviderStopReason::configurationRemoved);
  }

  void onDnsProxyStatus(const xpc::Value&, xpc::Reply reply, const xpc::PeerInfo&) {
    auto it = sessions.find(std::string(kDnsProxySessionId));
    const bool running = it != sessions.end() && it->second.run != nullptr;
    reply(xpc::Value(xpc::Dictionary{{"enabled", prefs.dnsProxy && prefs.dnsProxy->enabled},
                                     {"running", running},
                                     {"pid", running ? static_cast<long long>(it->second.run->pid) : 0LL}}));
  }

  // --------------------------------------------------------------- messages

  void onProviderMessage(const xpc::Value& args, xpc::Reply reply, const xpc::PeerInfo& peer) {
    const auto id = args.getString("id");
    const auto* data = args.find("data") ? args.find("data")->asData() : nullptr;
    if (!data) return fail(reply, NEError::vpn(NEVPNError::configurationInvalid, "no message data"));
    auto it = sessions.find(id);
    const bool live = it != sessions.end() && it->second.run &&
                      (it->second.status == NEVPNStatus::connecting || it->second.status == NEVPNStatus::connected ||
                       it->second.status == NEVPNStatus::reasserting);
    if (!live) return fail(reply, NEError::vpn(NEVPNError::connectionFailed, "the tunnel is not running"));
    spdlog::info("provider message for {} ({} bytes) from uid {} {}", id, data->size(), peer.uid, programName(peer));
    xpc::Dictionary a{{"data", *data},
                      {"sender", xpc::Value(xpc::Dictionary{{"uid", static_cast<unsigned long long>(peer.uid)},
                                                            {"program", programName(peer)}})}};
    it->second.run->link->call(std::string(netext::method::hostAppMessage), xpc::Value(std::move(a)), [reply](xpc::Result r) mutable {
      if (!r.ok()) return fail(reply, NEError::vpn(NEVPNError::connectionFailed, "the provider did not answer"));
      const auto* d = r.value().find("data");
      reply(xpc::Value(xpc::Dictionary{{"data", d ? *d : xpc::Value()}}));
    });
  }

  void onSleep(const xpc::Value&, xpc::Reply reply, const xpc::PeerInfo&) {
    auto pending = std::make_shared<std::size_t>(0);
    auto done = [reply, pending]() mutable {
      if (--*pending == 0) reply(xpc::Value(xpc::Dictionary{}));
    };
    std::vector<std::shared_ptr<Run>> live;
    for (auto& [serial, run] : runs)
      if (!run->stopRequested) live.push_back(run);
    *pending = live.size() + 1;
    for (auto& run : live) run->link->call(std::string(netext::method::hostSleep), xpc::Value(), [done](xpc::Result) mutable { done(); }, 10s);
    spdlog::info("sleep relayed to {} providers", live.size());
    done();
  }

  void onWake(const xpc::Value&, xpc::Reply reply, const xpc::PeerInfo&) {
    std::size_t n = 0;
    for (auto& [serial, run] : runs)
      if (!run->stopRequested) {
        run->link->send(std::string(netext::method::hostWake), xpc::Value());
        ++n;
      }
    spdlog::info("wake relayed to {} providers", n);
    reply(xpc::Value(xpc::Dictionary{}));
  }

  void onStop(const xpc::Value& args, xpc::Reply reply, const xpc::PeerInfo&) {
    const auto id = args.getString("id");
    if (!config(id)) return fail(reply, NEError::vpn(NEVPNError::configurationInvalid, "no such configuration"));
    reply(xpc::Value(xpc::Dictionary{}));
    stopSession(id, NEProviderStopReason::userInitiated);
  }

  // ------------------------------------------------------ system extensions

  xpc::Value properties(const std::string& id, const std::string& version) {
    return xpc::Value(xpc::Dictionary{{"bundleIdentifier", id},
                                      {"bundleVersion", version},
                                      {"bundleShortVersion", version},
                                      {"isEnabled", true},
                                      {"isAwaitingUserApproval", false},
                                      {"isUninstalling", false}});
  }

  static NEError notFound(const std::string& id) {
    return NEError{std::string(netext::kOSSystemExtensionErrorDomain),
                   static_cast<std::int64_t>(netext::OSSystemExtensionError::extensionNotFound), "extension not found: " + id};
  }

  void onActivate(const xpc::Value& args, xpc::Reply reply, const xpc::PeerInfo&) {
    const auto id = args.getString("identifier");
    auto ext = settings.extensions.find(id);
    if (ext == settings.extensions.end()) return fail(reply, notFound(id));
    const bool replace = args.find("replace") && args.find("replace")->asBool().value_or(false);
    const std::string version = extensionVersion(ext->second);
    auto reg = prefs.extensions.find(id);
    if (reg != prefs.extensions.end() && !replace) {
      // Another copy is registered: the requester decides.
      return reply(xpc::Value(xpc::Dictionary{
          {"replacement", xpc::Value(xpc::Dictionary{{"existing", properties(id, reg->second.version)}, {"new", properties(id, version)}})}}));
    }
    const auto before = prefs;
    prefs.extensions[id] = Registration{version, ext->second};
    if (!savePreferences()) {
      prefs = before;
      return fail(reply, NEError{std::string(netext::kOSSystemExtensionErrorDomain), 1, "the registration cannot be written"});
    }
    spdlog::info("extension {} activated (version '{}', program {})", id, version, ext->second);
    reply(xpc::Value(xpc::Dictionary{{"result", 0}}));
    evaluateOnDemand("extension activated");
    evaluateDnsProxy(NEProviderStopReason::none);
  }

  void onDeactivate(const xpc::Value& args, xpc::Reply reply, const xpc::PeerInfo&) {
    const auto id = args.getString("identifier");
    if (!settings.extensions.count(id) || !prefs.extensions.count(id)) return fail(reply, notFound(id));
    const auto before = prefs;
    prefs.extensions.erase(id);
    if (!savePreferences()) {
      prefs = before;
      return fail(reply, NEError{std::string(netext::kOSSystemExtensionErrorDomain), 1, "the registration cannot be written"});
    }
    spdlog::info("extension {} deactivated", id);
    reply(xpc::Value(xpc::Dictionary{{"result", 0}}));
    for (const auto& c : prefs.configurations)
      if (c.protocolConfiguration && c.protocolConfiguration->providerBundleIdentifier == id)
        stopSession(c.identifier, NEProviderStopReason::providerDisabled);
    evaluateDnsProxy(NEProviderStopReason::providerDisabled);
  }

  void onExtensionProperties(const xpc::Value& args, xpc::Reply reply, const xpc::PeerInfo&) {
    const auto id = args.getString("identifier");
    if (!settings.extensions.count(id)) return fail(reply, notFound(id));
    xpc::Array list;
    if (auto reg = prefs.extensions.find(id); reg != prefs.extensions.end()) list.push_back(properties(id, reg->second.version));
    reply(xpc::Value(xpc::Dictionary{{"properties", std::move(list)}}));
  }

  void onListExtensions(const xpc::Value&, xpc::Reply reply, const xpc::PeerInfo&) {
    xpc::Array list;
    for (const auto& [id, program] : settings.extensions) {
      auto reg = prefs.extensions.find(id);
      list.push_back(xpc::Value(xpc::Dictionary{{"identifier", id},
                                                {"program", program},
                                                {"activated", reg != prefs.extensions.end()},
                                                {"version", reg != prefs.extensions.end() ? reg->second.version : std::string()},
                                                {"installedVersion", extensionVersion(program)}}));
    }
    reply(xpc::Value(xpc::Dictionary{{"extensions", std::move(list)}}));
  }

  // ---------------------------------------------------------------- shutdown

  void shutdown() {
    queue->sync([&] {
      shuttingDown = true;
      if (listener) listener->invalidate();
      if (pathMonitor) pathMonitor->cancel();
      for (auto& [id, s] : sessions) {
        s.autoTimer.cancel();
        s.autoTimerArmed = false;
        s.startAfterExit = false;
        if (s.run) stopRun(s, NEProviderStopReason::none);
      }
    });
    const auto bound = settings.stopReplyTimeout + settings.exitTimeout + settings.killTimeout + 2s;
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, bound, [&] { return liveRuns == 0; })) spdlog::error("providers still running at shutdown");
  }
};

Daemon::Daemon(DaemonOptions options) : impl_(std::make_shared<Impl>()) { impl_->options = std::move(options); }

Daemon::~Daemon() {
  if (impl_->listener) impl_->listener->invalidate();
  if (impl_->pathMonitor) impl_->pathMonitor->cancel();
  // Clients see the daemon go, as they would when its process ends.
  impl_->queue->sync([&] {
    for (auto& w : impl_->clients)
      if (auto c = w.lock()) c->invalidate();
    impl_->clients.clear();
  });
}

void Daemon::start() { impl_->start(); }
void Daemon::shutdown() { impl_->shutdown(); }

}  // namespace zavo::nesessiond
