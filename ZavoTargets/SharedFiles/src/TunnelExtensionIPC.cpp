#include "SharedFiles/TunnelExtensionIPC.hpp"

#include <algorithm>
#include <limits>

namespace zavo {

namespace {

constexpr std::string_view kDateTag = "$date";

bool isTagKey(const std::string& key) { return !key.empty() && key.front() == '$'; }

}  // namespace

const std::vector<std::string_view>& providerFetchSelectors() {
  static const std::vector<std::string_view> selectors{
      ProviderSelector::providerFetchConnectionStatus,       ProviderSelector::providerFetchControlPlaneConnectionStatus,
      ProviderSelector::providerFetchStatistics,             ProviderSelector::providerFetchControlPlaneStatistics,
      ProviderSelector::providerFetchControlPlaneEnablement, ProviderSelector::providerFetchRegistrationSnapshot,
      ProviderSelector::providerFetchSelectedUserIds};
  return selectors;
}

bool isControlPlaneFetch(std::string_view selector) {
  return selector == ProviderSelector::providerFetchControlPlaneConnectionStatus ||
         selector == ProviderSelector::providerFetchControlPlaneStatistics ||
         selector == ProviderSelector::providerFetchControlPlaneEnablement ||
         selector == ProviderSelector::providerFetchRegistrationSnapshot ||
         selector == ProviderSelector::providerFetchSelectedUserIds;
}

// ---------------------------------------------------------------------------
// Values

namespace {

xpc::Value encode(const plist::Value& value) {
  switch (value.kind()) {
    case plist::Kind::dictionary: {
      const auto& d = *value.asDictionary();
      xpc::Dictionary out;
      const bool escape = d.size() == 1 && isTagKey(d.begin()->first);
      for (const auto& [k, v] : d) out.emplace(escape ? "$" + k : k, encode(v));
      return xpc::Value(std::move(out));
    }
    case plist::Kind::array: {
      xpc::Array out;
      for (const auto& v : *value.asArray()) out.push_back(encode(v));
      return xpc::Value(std::move(out));
    }
    case plist::Kind::string:
      return xpc::Value(*value.asString());
    case plist::Kind::integer:
      if (auto i = value.asInt64()) return xpc::Value(static_cast<long long>(*i));
      return xpc::Value(static_cast<unsigned long long>(*value.asUInt64()));
    case plist::Kind::real:
      return xpc::Value(*value.asReal());
    case plist::Kind::boolean:
      return xpc::Value(*value.asBool());
    case plist::Kind::date:
      return xpc::Value(xpc::Dictionary{
          {std::string(kDateTag),
           xpc::Value(static_cast<long long>(value.asDate()->time.time_since_epoch().count()))}});
    case plist::Kind::data:
      return xpc::Value(*value.asData());
  }
  return xpc::Value();
}

plist::Value decode(const xpc::Value& value) {
  switch (value.type()) {
    case xpc::Value::Type::Bool:
      return plist::Value(*value.asBool());
    case xpc::Value::Type::Int:
      return plist::Value(*value.asInt());
    case xpc::Value::Type::Uint:
      return plist::Value(*value.asUint());
    case xpc::Value::Type::Double:
      return plist::Value(*value.asDouble());
    case xpc::Value::Type::String:
      return plist::Value(*value.asString());
    case xpc::Value::Type::Data:
      return plist::Value(*value.asData());
    case xpc::Value::Type::Array: {
      plist::Array out;
      for (const auto& v : *value.asArray()) {
        if (v.isNull()) throw IPCWireError("null inside an array");
        out.push_back(decode(v));
      }
      return plist::Value(std::move(out));
    }
    case xpc::Value::Type::Dictionary: {
      const auto& d = *value.asDictionary();
      if (d.size() == 1 && isTagKey(d.begin()->first)) {
        const auto& [key, inner] = *d.begin();
        if (key == kDateTag) {
          auto micros = inner.asInt();
          if (!micros) throw IPCWireError("a date tag without a microsecond count");
          plist::Date date;
          date.time = std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(*micros));
          return plist::Value(date);
        }
        if (key.size() < 2 || key[1] != '$') throw IPCWireError("unknown tag " + key);
        if (inner.isNull()) throw IPCWireError("null inside a dictionary");
        return plist::Value(plist::Dictionary{{key.substr(1), decode(inner)}});
      }
      plist::Dictionary out;
      for (const auto& [k, v] : d) {
        if (v.isNull()) throw IPCWireError("null inside a dictionary");
        out.emplace(k, decode(v));
      }
      return plist::Value(std::move(out));
    }
    case xpc::Value::Type::Null:
      throw IPCWireError("null");
    case xpc::Value::Type::Fd:
      throw IPCWireError("a descriptor is no property-list value");
  }
  throw IPCWireError("unknown value type");
}

}  // namespace

xpc::Value toWire(const std::optional<plist::Value>& value) { return value ? encode(*value) : xpc::Value(); }

std::optional<plist::Value> fromWire(const xpc::Value& value) {
  if (value.isNull()) return std::nullopt;
  return decode(value);
}

xpc::Value wireArguments(std::vector<xpc::Value> arguments) { return xpc::Value(xpc::Array(std::move(arguments))); }

const xpc::Value& wireArgument(const xpc::Value& arguments, std::size_t index) {
  static const xpc::Value null;
  const auto* array = arguments.asArray();
  if (!array || index >= array->size()) return null;
  return (*array)[index];
}

xpc::Value wirePair(const std::optional<plist::Value>& value, std::int32_t status) {
  return xpc::Value(xpc::Array{toWire(value), xpc::Value(static_cast<int>(status))});
}

std::pair<std::optional<plist::Value>, std::int32_t> fromWirePair(const xpc::Value& value) {
  const auto* array = value.asArray();
  if (!array || array->size() != 2) throw IPCWireError("a two-value reply is not a pair");
  auto status = (*array)[1].asInt();
  if (!status || *status < std::numeric_limits<std::int32_t>::min() || *status > std::numeric_limits<std::int32_t>::max())
    throw IPCWireError("the status of a two-value reply is not a 32-bit integer");
  return {fromWire((*array)[0]), static_cast<std::int32_t>(*status)};
}

// ---------------------------------------------------------------------------
// Exported interfaces

namespace {

// Typed argument reads; a wrong type throws, and the method answers an error.
std::string stringArg(const xpc::Value& args, std::size_t i) {
  const auto* s = wireArgument(args, i).asString();
  if (!s) throw IPCWireError("argument " + std::to_string(i) + " is not a string");
  return *s;
}
std::optional<std::string> optionalStringArg(const xpc::Value& args, std::size_t i) {
  const auto& v = wireArgument(args, i);
  if (v.isNull()) return std::nullopt;
  return stringArg(args, i);
}
IPCBytes dataArg(const xpc::Value& args, std::size_t i) {
  const auto* d = wireArgument(args, i).asData();
  if (!d) throw IPCWireError("argument " + std::to_string(i) + " is not data");
  return *d;
}
std::optional<IPCBytes> optionalDataArg(const xpc::Value& args, std::size_t i) {
  const auto& v = wireArgument(args, i);
  if (v.isNull()) return std::nullopt;
  return dataArg(args, i);
}
bool boolArg(const xpc::Value& args, std::size_t i) {
  auto b = wireArgument(args, i).asBool();
  if (!b) throw IPCWireError("argument " + std::to_string(i) + " is not a Boolean");
  return *b;
}

using Handler = std::function<void(const xpc::Value& args, xpc::Reply reply)>;

// Runs `body`; an argument that cannot be read answers the caller with an
// error and reaches no object.
xpc::Interface::Method guarded(Handler body) {
  return [body = std::move(body)](const xpc::Value& args, xpc::Reply reply) {
    try {
      body(args, reply);
    } catch (const IPCWireError& e) {
      reply.error(xpc::Error(xpc::ErrorCode::MalformedMessage, e.what()));
    }
  };
}

std::function<void(bool)> boolReply(xpc::Reply reply) {
  return [reply](bool b) { reply(xpc::Value(b)); };
}

}  // namespace

std::shared_ptr<const xpc::Interface> exportProviderCommunication(std::shared_ptr<ProviderCommunication> object) {
  auto iface = std::make_shared<xpc::Interface>();
  namespace S = ProviderSelector;
  iface->method(std::string(S::registerApp),
                guarded([object](const xpc::Value&, xpc::Reply r) { object->registerApp(boolReply(r)); }));
  iface->method(std::string(S::registerHelper),
                guarded([object](const xpc::Value&, xpc::Reply r) { object->registerHelper(boolReply(r)); }));
  iface->method(std::string(S::sendKeyToExtension), guarded([object](const xpc::Value& a, xpc::Reply) {
                  object->sendKeyToExtension(optionalDataArg(a, 0));
                }));
  iface->method(std::string(S::sendDemTelemetry),
                guarded([object](const xpc::Value& a, xpc::Reply) { object->sendDemTelemetry(dataArg(a, 0)); }));
  for (auto selector : providerFetchSelectors()) {
    iface->method(std::string(selector), guarded([object, selector](const xpc::Value&, xpc::Reply r) {
                    object->providerFetch(selector, [r](std::optional<IPCBytes> data) {
                      r(data ? xpc::Value(std::move(*data)) : xpc::Value());
                    });
                  }));
  }
  iface->method(std::string(S::answerIfRegister),
                guarded([object](const xpc::Value&, xpc::Reply r) { object->answerIfRegister(boolReply(r)); }));
  return iface;
}

std::shared_ptr<const xpc::Interface> exportAppCommunication(std::shared_ptr<AppCommunication> object) {
  auto iface = std::make_shared<xpc::Interface>();
  namespace S = AppSelector;
  auto anyReply = [](xpc::Reply r) { return [r](std::optional<plist::Value> v) { r(toWire(v)); }; };
  auto pairReply = [](xpc::Reply r) {
    return [r](std::optional<plist::Value> v, std::int32_t status) { r(wirePair(v, status)); };
  };
  iface->method(std::string(S::getMessageFromExtension), guarded([object, anyReply](const xpc::Value& a, xpc::Reply r) {
                  auto message = fromWire(wireArgument(a, 0));
                  if (!message || !message->asDictionary()) throw IPCWireError("the message is not a dictionary");
                  object->getMessageFromExtension(*message->asDictionary(), anyReply(r));
                }));
  iface->method(std::string(S::setUserDefaults), guarded([object](const xpc::Value& a, xpc::Reply) {
                  object->setUserDefaults(stringArg(a, 0), fromWire(wireArgument(a, 1)));
                }));
  iface->method(std::string(S::getUserDefaults), guarded([object, anyReply](const xpc::Value& a, xpc::Reply r) {
                  object->getUserDefaults(stringArg(a, 0), anyReply(r));
                }));
  iface->method(std::string(S::getUserDefaultsBool), guarded([object](const xpc::Value& a, xpc::Reply r) {
                  object->getUserDefaultsBool(stringArg(a, 0), boolReply(r));
                }));
  iface->method(std::string(S::getUserDefaultsNumber), guarded([object, anyReply](const xpc::Value& a, xpc::Reply r) {
                  object->getUserDefaultsNumber(stringArg(a, 0), anyReply(r));
                }));
  iface->method(std::string(S::getUserDefaultsData), guarded([object](const xpc::Value& a, xpc::Reply r) {
                  object->getUserDefaultsData(stringArg(a, 0), [r](std::optional<IPCBytes> d) {
                    r(d ? xpc::Value(std::move(*d)) : xpc::Value());
                  });
                }));
  iface->method(std::string(S::showUserNotificationWithMsg), guarded([object](const xpc::Value& a, xpc::Reply) {
                  object->showUserNotificationWithMsg(stringArg(a, 0), stringArg(a, 1), boolArg(a, 2));
                }));
  iface->method(std::string(S::showUserNotificationWithCategory), guarded([object](const xpc::Value& a, xpc::Reply) {
                  object->showUserNotificationWithCategory(optionalStringArg(a, 0), stringArg(a, 1), stringArg(a, 2),
                                                           boolArg(a, 3));
                }));
  iface->method(std::string(S::removeUserNotificationsWithCategory), guarded([object](const xpc::Value& a, xpc::Reply) {
                  object->removeUserNotificationsWithCategory(optionalStringArg(a, 0));
                }));
  iface->method(std::string(S::removeConnectionRelatedUserNotifications),
                guarded([object](const xpc::Value&, xpc::Reply) { object->removeConnectionRelatedUserNotifications(); }));
  iface->method(std::string(S::saveLogs),
                guarded([object](const xpc::Value& a, xpc::Reply) { object->saveLogs(dataArg(a, 0)); }));
  iface->method(std::string(S::pcapFromExtension),
                guarded([object](const xpc::Value& a, xpc::Reply) { object->pcapFromExtension(dataArg(a, 0)); }));
  iface->method(std::string(S::getDeviceCertificate), guarded([object, pairReply](const xpc::Value& a, xpc::Reply r) {
                  object->getDeviceCertificate(stringArg(a, 0), pairReply(r));
                }));
  iface->method(std::string(S::getChallengeDecrypted), guarded([object, pairReply](const xpc::Value& a, xpc::Reply r) {
                  object->getChallengeDecrypted(dataArg(a, 0), dataArg(a, 1), pairReply(r));
                }));
  iface->method(std::string(S::getChallengeDecryptedUsingIdentityReference),
                guarded([object, pairReply](const xpc::Value& a, xpc::Reply r) {
                  object->getChallengeDecryptedUsingIdentityReference(dataArg(a, 0), pairReply(r));
                }));
  iface->method(std::string(S::getToken), guarded([object](const xpc::Value&, xpc::Reply r) {
                  object->getToken([r](std::optional<std::string> t) { r(t ? xpc::Value(std::move(*t)) : xpc::Value()); });
                }));
  iface->method(std::string(S::setToken),
                guarded([object](const xpc::Value& a, xpc::Reply) { object->setToken(stringArg(a, 0)); }));
  return iface;
}

// ---------------------------------------------------------------------------
// Proxies

namespace {

// Decodes a reply with `convert`; a failed call or an answer that cannot be
// read goes to the error handler instead.
template <class Convert>
xpc::ReplyHandler replyHandler(std::function<void(const xpc::Error&)> onError, Convert convert) {
  return [onError = std::move(onError), convert = std::move(convert)](xpc::Result result) mutable {
    if (!result.ok()) {
      if (onError) onError(result.error());
      return;
    }
    try {
      convert(result.value());
    } catch (const IPCWireError& e) {
      if (onError) onError(xpc::Error(xpc::ErrorCode::MalformedMessage, e.what()));
    }
  };
}

}  // namespace

ProviderCommunicationProxy::ProviderCommunicationProxy(std::shared_ptr<xpc::Connection> connection, ErrorHandler onError)
    : connection_(std::move(connection)), onError_(std::move(onError)) {}

void ProviderCommunicationProxy::callBool(std::string_view selector, std::function<void(bool)> reply) {
  connection_->call(std::string(selector), wireArguments({}), replyHandler(onError_, [reply](const xpc::Value& v) {
                      auto b = v.asBool();
                      if (!b) throw IPCWireError("the answer is not a Boolean");
                      reply(*b);
                    }));
}

void ProviderCommunicationProxy::registerApp(std::function<void(bool)> reply) {
  callBool(ProviderSelector::registerApp, std::move(reply));
}
void ProviderCommunicationProxy::registerHelper(std::function<void(bool)> reply) {
  callBool(ProviderSelector::registerHelper, std::move(reply));
}
void ProviderCommunicationProxy::answerIfRegister(std::function<void(bool)> reply) {
  callBool(ProviderSelector::answerIfRegister, std::move(reply));
}
void ProviderCommunicationProxy::sendKeyToExtension(const std::optional<IPCBytes>& key) {
  connection_->send(std::string(ProviderSelector::sendKeyToExtension),
                    wireArguments({key ? xpc::Value(*key) : xpc::Value()}));
}
void ProviderCommunicationProxy::sendDemTelemetry(const IPCBytes& data) {
  connection_->send(std::string(ProviderSelector::sendDemTelemetry), wireArguments({xpc::Value(data)}));
}
void ProviderCommunicationProxy::providerFetch(std::string_view selector,
                                               std::function<void(std::optional<IPCBytes>)> reply) {
  connection_->call(std::string(selector), wireArguments({}), replyHandler(onError_, [reply](const xpc::Value& v) {
                      if (v.isNull()) return reply(std::nullopt);
                      const auto* d = v.asData();
                      if (!d) throw IPCWireError("the answer is not data");
                      reply(*d);
                    }));
}

AppCommunicationProxy::AppCommunicationProxy(std::shared_ptr<xpc::Connection> connection, ErrorHandler onError)
    : connection_(std::move(connection)), onError_(std::move(onError)) {}

void AppCommunicationProxy::callAny(std::string_view selector, xpc::Value args, AnyReply reply) {
  connection_->call(std::string(selector), std::move(args),
                    replyHandler(onError_, [reply](const xpc::Value& v) { reply(fromWire(v)); }));
}

void AppCommunicationProxy::callPair(std::string_view selector, xpc::Value args, PairReply reply) {
  connection_->call(std::string(selector), std::move(args), replyHandler(onError_, [reply](const xpc::Value& v) {
                      auto [value, status] = fromWirePair(v);
                      reply(std::move(value), status);
                    }));
}

void AppCommunicationProxy::getMessageFromExtension(const plist::Dictionary& message, AnyReply reply) {
  callAny(AppSelector::getMessageFromExtension, wireArguments({toWire(plist::Value(message))}), std::move(reply));
}
void AppCommunicationProxy::setUserDefaults(const std::string& key, const std::optional<plist::Value>& value) {
  connection_->send(std::string(AppSelector::setUserDefaults), wireArguments({xpc::Value(key), toWire(value)}));
}
void AppCommunicationProxy::getUserDefaults(const std::string& key, AnyReply reply) {
  callAny(AppSelector::getUserDefaults, wireArguments({xpc::Value(key)}), std::move(reply));
}
void AppCommunicationProxy::getUserDefaultsBool(const std::string& key, std::function<void(bool)> reply) {
  connection_->call(std::string(AppSelector::getUserDefaultsBool), wireArguments({xpc::Value(key)}),
                    replyHandler(onError_, [reply](const xpc::Value& v) {
                      auto b = v.asBool();
                      if (!b) throw IPCWireError("the answer is not a Boolean");
                      reply(*b);
                    }));
}
void AppCommunicationProxy::getUserDefaultsNumber(const std::string& key, AnyReply reply) {
  callAny(AppSelector::getUserDefaultsNumber, wireArguments({xpc::Value(key)}), std::move(reply));
}
void AppCommunicationProxy::getUserDefaultsData(const std::string& key,
                                                std::function<void(std::optional<IPCBytes>)> reply) {
  connection_->call(std::string(AppSelector::getUserDefaultsData), wireArguments({xpc::Value(key)}),
                    replyHandler(onError_, [reply](const xpc::Value& v) {
                      if (v.isNull()) return reply(std::nullopt);
                      const auto* d = v.asData();
                      if (!d) throw IPCWireError("the answer is not data");
                      reply(*d);
                    }));
}
void AppCommunicationProxy::showUserNotificationWithMsg(const std::string& msg, const std::string& title,
                                                        bool alertIfAppVisible) {
  connection_->send(std::string(AppSelector::showUserNotificationWithMsg),
                    wireArguments({xpc::Value(msg), xpc::Value(title), xpc::Value(alertIfAppVisible)}));
}
void AppCommunicationProxy::showUserNotificationWithCategory(const std::optional<std::string>& category,
                                                             const std::string& message, const std::string& title,
                                                             bool ifAppVisible) {
  connection_->send(std::string(AppSelector::showUserNotificationWithCategory),
                    wireArguments({category ? xpc::Value(*category) : xpc::Value(), xpc::Value(message),
                                   xpc::Value(title), xpc::Value(ifAppVisible)}));
}
void AppCommunicationProxy::removeUserNotificationsWithCategory(const std::optional<std::string>& category) {
  connection_->send(std::string(AppSelector::removeUserNotificationsWithCategory),
                    wireArguments({category ? xpc::Value(*category) : xpc::Value()}));
}
void AppCommunicationProxy::removeConnectionRelatedUserNotifications() {
  connection_->send(std::string(AppSelector::removeConnectionRelatedUserNotifications), wireArguments({}));
}
void AppCommunicationProxy::saveLogs(const IPCBytes& logs) {
  connection_->send(std::string(AppSelector::saveLogs), wireArguments({xpc::Value(logs)}));
}
void AppCommunicationProxy::pcapFromExtension(const IPCBytes& pcap) {
  connection_->send(std::string(AppSelector::pcapFromExtension), wireArguments({xpc::Value(pcap)}));
}
void AppCommunicationProxy::getDeviceCertificate(const std::string& hint, PairReply reply) {
  callPair(AppSelector::getDeviceCertificate, wireArguments({xpc::Value(hint)}), std::move(reply));
}
void AppCommunicationProxy::getChallengeDecrypted(const IPCBytes& challenge, const IPCBytes& certificate,
                                                  PairReply reply) {
  callPair(AppSelector::getChallengeDecrypted, wireArguments({xpc::Value(challenge), xpc::Value(certificate)}),
           std::move(reply));
}
void AppCommunicationProxy::getChallengeDecryptedUsingIdentityReference(const IPCBytes& challenge, PairReply reply) {
  callPair(AppSelector::getChallengeDecryptedUsingIdentityReference, wireArguments({xpc::Value(challenge)}),
           std::move(reply));
}
void AppCommunicationProxy::getToken(std::function<void(std::optional<std::string>)> reply) {
  connection_->call(std::string(AppSelector::getToken), wireArguments({}),
                    replyHandler(onError_, [reply](const xpc::Value& v) {
                      if (v.isNull()) return reply(std::nullopt);
                      const auto* s = v.asString();
                      if (!s) throw IPCWireError("the answer is not a string");
                      reply(*s);
                    }));
}
void AppCommunicationProxy::setToken(const std::string& token) {
  connection_->send(std::string(AppSelector::setToken), wireArguments({xpc::Value(token)}));
}

}  // namespace zavo
