// zavo-stub-app: a scripted client application for the extension's IPC
// tests (installed in test roots as ZavoClient or ZavoUserAgent). It uses the
// client's own end of the link and serves AppCommunication from answers the
// test gives it.
//
// stdin:  register [n]            n registrations at once (default 1)
//         ask                     the health check (answerIfRegister:)
//         close                   closeConnection with shouldReconnect false
//         telemetry <hex>         sendDemTelemetry ("-" for no bytes)
//         answer <selector> <json>  the reply to calls of <selector>: a JSON
//                                 value (null for none; [value, status] for
//                                 the two-value replies); "hold" never answers
//         msg <text>              a provider message through nesessiond
//         fetch <selector>        a providerFetch request on a connection of its own
// stdout (with the client end's log lines): registered <0|1> <n>, asked <0|1>,
//         fetch <selector> null|<hex>, call <selector> <arguments>,
//         message <identifier> <text>, reconnect <reason>, reply <text>|none,
//         reply-error <description>
#include <SharedFiles/IPCConnection.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <zavo/dispatch/queue.hpp>
#include <zavo/netext/manager.hpp>
#include <zavo/paths/paths.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace zavo;

namespace {

constexpr const char* kUsage =
    "usage: zavo-stub-app [--service-dir DIR] [--service NAME]\n"
    "A scripted client of the tunnel extension's IPC service (test program); commands on stdin.\n"
    "  --service-dir DIR  accept an extension end whose program is in DIR (default: installed programs)\n"
    "  --service NAME     the service name (default: from the installed extension description)\n";

std::mutex outMutex;
void out(const std::string& line) {
  std::lock_guard lock(outMutex);
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

nlohmann::json toJson(const std::optional<plist::Value>& v) {
  return v ? nlohmann::json::parse(v->toJSON()) : nlohmann::json(nullptr);
}

std::string hex(const IPCBytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

class StubApp final : public AppCommunication {
 public:
  void setAnswer(const std::string& selector, const std::string& json) {
    std::lock_guard lock(mutex_);
    answers_[selector] = json;
  }

  void getMessageFromExtension(const plist::Dictionary& message, AnyReply reply) override {
    const auto* id = message.count("identifier") ? message.at("identifier").asString() : nullptr;
    const auto* text = message.count("message") ? message.at("message").asString() : nullptr;
    out("message " + (id ? *id : std::string("-")) + " " + (text ? *text : std::string("-")));
    auto answer = answerFor(AppSelector::getMessageFromExtension);
    if (!answer) return reply(plist::Value(id && text));
    if (*answer == "hold") return hold(reply);
    reply(parse(*answer));
  }
  void setUserDefaults(const std::string& key, const std::optional<plist::Value>& value) override {
    call(AppSelector::setUserDefaults, {key, toJson(value)});
  }
  void getUserDefaults(const std::string& key, AnyReply reply) override {
    call(AppSelector::getUserDefaults, {key});
    answerAny(AppSelector::getUserDefaults, reply);
  }
  void getUserDefaultsBool(const std::string& key, std::function<void(bool)> reply) override {
    call(AppSelector::getUserDefaultsBool, {key});
    answerAny(AppSelector::getUserDefaultsBool, [reply](std::optional<plist::Value> v) {
      reply(v && v->asBool() && *v->asBool());
    });
  }
  void getUserDefaultsNumber(const std::string& key, AnyReply reply) override {
    call(AppSelector::getUserDefaultsNumber, {key});
    answerAny(AppSelector::getUserDefaultsNumber, reply);
  }
  void getUserDefaultsData(const std::string& key, std::function<void(std::optional<IPCBytes>)> reply) override {
    call(AppSelector::getUserDefaultsData, {key});
    answerAny(AppSelector::getUserDefaultsData, [reply](std::optional<plist::Value> v) {
      const auto* d = v ? v->asData() : nullptr;
      reply(d ? std::optional<IPCBytes>(*d) : std::nullopt);
    });
  }
  void showUserNotificationWithMsg(const std::string& msg, const std::string& title, bool alert) override {
    call(AppSelector::showUserNotificationWithMsg, {msg, title, alert});
  }
  void showUserNotificationWithCategory(const std::optional<std::string>& category, const std::string& message,
                                        const std::string& title, bool ifAppVisible) override {
    call(AppSelector::showUserNotificationWithCategory,
         {category ? nlohmann::json(*category) : nlohmann::json(nullptr), message, title, ifAppVisible});
  }
  void removeUserNotificationsWithCategory(const std::optional<std::string>& category) override {
    call(AppSelector::removeUserNotificationsWithCategory, {category ? nlohmann::json(*category) : nlohmann::json(nullptr)});
  }
  void removeConnectionRelatedUserNotifications() override {
    call(AppSelector::removeConnectionRelatedUserNotifications, {});
  }
  void saveLogs(const IPCBytes& logs) override { call(AppSelector::saveLogs, {hex(logs)}); }
  void pcapFromExtension(const IPCBytes& pcap) override { call(AppSelector::pcapFromExtension, {hex(pcap)}); }
  void getDeviceCertificate(const std::string& hint, PairReply reply) override {
    call(AppSelector::getDeviceCertificate, {hint});
    answerPair(AppSelector::getDeviceCertificate, reply);
  }
  void getChallengeDecrypted(const IPCBytes& challenge, const IPCBytes& certificate, PairReply reply) override {
    call(AppSelector::getChallengeDecrypted, {hex(challenge), hex(certificate)});
    answerPair(AppSelector::getChallengeDecrypted, reply);
  }
  void getChallengeDecryptedUsingIdentityReference(const IPCBytes& challenge, PairReply reply) override {
    call(AppSelector::getChallengeDecryptedUsingIdentityReference, {hex(challenge)});
    answerPair(AppSelector::getChallengeDecryptedUsingIdentityReference, reply);
  }
  void getToken(std::function<void(std::optional<std::string>)> reply) override {
    call(AppSelector::getToken, {});
    answerAny(AppSelector::getToken, [reply](std::optional<plist::Value> v) {
      const auto* s = v ? v->asString() : nullptr;
      reply(s ? std::optional<std::string>(*s) : std::nullopt);
    });
  }
  void setToken(const std::string& token) override { call(AppSelector::setToken, {token}); }

 private:
  // The arguments as one JSON array.
  static void call(std::string_view selector, std::initializer_list<nlohmann::json> args) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& a : args) array.push_back(a);
    out("call " + std::string(selector) + " " + array.dump());
  }
  std::optional<std::string> answerFor(std::string_view selector) {
    std::lock_guard lock(mutex_);
    auto it = answers_.find(std::string(selector));
    if (it == answers_.end()) return std::nullopt;
    return it->second;
  }
  static std::optional<plist::Value> parse(const std::string& json) {
    auto j = nlohmann::json::parse(json);
    if (j.is_null()) return std::nullopt;
    return plist::Value::fromJSON(json);
  }
  template <class R>
  void hold(R reply) {
    std::lock_guard lock(mutex_);
    held_.push_back(std::make_shared<R>(std::move(reply)));
  }
  void answerAny(std::string_view selector, AnyReply reply) {
    auto answer = answerFor(selector);
    if (!answer || *answer == "hold") return hold(reply);
    reply(parse(*answer));
  }
  void answerPair(std::string_view selector, PairReply reply) {
    auto answer = answerFor(selector);
    if (!answer || *answer == "hold") return hold(reply);
    auto j = nlohmann::json::parse(*answer);
    reply(j.at(0).is_null() ? std::nullopt : std::optional<plist::Value>(plist::Value::fromJSON(j.at(0).dump())),
          j.at(1).get<std::int32_t>());
  }

  std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  std::vector<std::shared_ptr<void>> held_;  // replies kept unanswered
};

std::optional<Bundle> installedExtensionBundle() {
  std::ifstream in(paths::programDir() / "share" / "extensions" / "TunnelExtension.json");
  if (!in) return std::nullopt;
  auto json = nlohmann::json::parse(in, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  return Bundle{json};
}

void sendProviderMessage(const std::string& text) {
  auto managers = netext::NETunnelProviderManager::loadAllFromPreferences();
  if (!managers.ok() || !managers.value || managers.value->empty()) {
    out("reply-error " + (managers.error ? managers.error->description : std::string("no configuration")));
    return;
  }
  auto result = managers.value->front()->connection().sendProviderMessage(IPCBytes(text.begin(), text.end()));
  if (!result.ok()) return out("reply-error " + result.error->description);
  if (!result.value || !*result.value) return out("reply none");
  out("reply " + std::string((*result.value)->begin(), (*result.value)->end()));
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> serviceDir, serviceName;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!std::strcmp(argv[i], "--service-dir") && i + 1 < argc) {
      serviceDir = argv[++i];
    } else if (!std::strcmp(argv[i], "--service") && i + 1 < argc) {
      serviceName = argv[++i];
    } else {
      std::fprintf(stderr, "zavo-stub-app: unknown argument %s\n%s", argv[i], kUsage);
      return 64;
    }
  }
  auto logger = spdlog::stdout_logger_mt("stub-app");
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);

  auto& ipc = IPCConnection::shared();
  if (serviceDir) {
    xpc::PeerRequirement requirement;
    requirement.programDir = *serviceDir;
    requirement.uids = {0};
    ipc.setServiceRequirement(requirement);
  }
  ipc.setReconnectHandler([](const std::string& reason) {
    out(std::string(dispatch::Queue::main()->isCurrent() ? "reconnect " : "reconnect-off-main ") + reason);
  });
  auto app = std::make_shared<StubApp>();
  std::optional<Bundle> bundle = installedExtensionBundle();
  if (serviceName) bundle = Bundle{nlohmann::json{{"NetworkExtension", {{"NEMachServiceName", *serviceName}}}}};

  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string command;
      words >> command;
      if (command == "register") {
        int n = 1;
        words >> n;
        for (int k = 1; k <= n; ++k)
          ipc.registerWithExtension(bundle, app, [k](bool ok) {
            out("registered " + std::to_string(ok ? 1 : 0) + " " + std::to_string(k));
          });
      } else if (command == "ask") {
        ipc.askProviderIsRegisteredToIpc([](bool ok) { out(std::string("asked ") + (ok ? "1" : "0")); });
      } else if (command == "close") {
        ipc.closeConnection("stub close", false);
        out("closed");
      } else if (command == "telemetry") {
        std::string h;
        words >> h;
        IPCBytes bytes;
        for (std::size_t i = 0; h != "-" && i + 1 < h.size(); i += 2)
          bytes.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
        ipc.sendDemTelemetry(bytes);
        out("sent");
      } else if (command == "answer") {
        std::string selector, json;
        words >> selector;
        std::getline(words >> std::ws, json);
        app->setAnswer(selector, json);
        out("ok");
      } else if (command == "fetch") {
        std::string selector;
        words >> selector;
        const std::string name = IPCConnection::extensionMachServiceName(bundle);
        xpc::PeerRequirement requirement;
        if (serviceDir) requirement.programDir = *serviceDir;
        requirement.uids = {0};
        auto connection = xpc::Connection::toSocket(paths::systemServiceSocket(name), requirement);
        connection->resume();
        ProviderCommunicationProxy proxy(connection, [](const xpc::Error& e) { out("fetch-error " + e.describe()); });
        proxy.providerFetch(selector, [selector, connection](std::optional<IPCBytes> data) {
          out("fetch " + selector + " " + (data ? hex(*data) : std::string("null")));
          connection->invalidate();
        });
      } else if (command == "msg") {
        std::string text;
        std::getline(words >> std::ws, text);
        sendProviderMessage(text);
      } else if (!command.empty()) {
        out("unknown " + command);
      }
    }
    std::fflush(stdout);
    ::_exit(0);
  });
  reader.detach();
  dispatch::Queue::runMain();
  return 0;
}
