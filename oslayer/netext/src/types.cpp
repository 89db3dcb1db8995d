#include "zavo/netext/types.hpp"

#include <zavo/xpc/value.hpp>

#include <array>
#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/random.h>

namespace zavo::netext {

namespace {

constexpr std::array<std::string_view, 6> kStatusNames = {"invalid",   "disconnected", "connecting",
                                                          "connected", "reasserting",  "disconnecting"};

const plist::Dictionary& dictOf(const plist::Value& v, std::string_view what) {
  const auto* d = v.asDictionary();
  if (!d) throw ConfigurationError(std::string(what) + " is not a dictionary");
  return *d;
}

const plist::Value* member(const plist::Dictionary& d, std::string_view key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

std::string stringField(const plist::Dictionary& d, std::string_view key, bool required) {
  const auto* v = member(d, key);
  if (!v) {
    if (required) throw ConfigurationError("missing " + std::string(key));
    return {};
  }
  const auto* s = v->asString();
  if (!s) throw ConfigurationError(std::string(key) + " is not a string");
  return *s;
}

bool boolField(const plist::Dictionary& d, std::string_view key) {
  const auto* v = member(d, key);
  if (!v) return false;
  auto b = v->asBool();
  if (!b) throw ConfigurationError(std::string(key) + " is not a boolean");
  return *b;
}

std::optional<plist::Dictionary> dictField(const plist::Dictionary& d, std::string_view key) {
  const auto* v = member(d, key);
  if (!v) return std::nullopt;
  const auto* x = v->asDictionary();
  if (!x) throw ConfigurationError(std::string(key) + " is not a dictionary");
  return *x;
}

std::string_view actionName(NEOnDemandRule::Action a) { return a == NEOnDemandRule::Action::connect ? "connect" : "disconnect"; }
std::string_view interfaceName(NEOnDemandRule::InterfaceType t) {
  switch (t) {
    case NEOnDemandRule::InterfaceType::any: return "any";
    case NEOnDemandRule::InterfaceType::ethernet: return "ethernet";
    case NEOnDemandRule::InterfaceType::wifi: return "wifi";
    case NEOnDemandRule::InterfaceType::cellular: return "cellular";
  }
  return "any";
}

}  // namespace

std::string_view statusName(NEVPNStatus status) {
  const auto n = static_cast<int>(status);
  if (n >= 0 && n < static_cast<int>(kStatusNames.size())) return kStatusNames[static_cast<std::size_t>(n)];
  return "unknown";
}

std::optional<NEVPNStatus> statusFromName(std::string_view name) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i)
    if (kStatusNames[i] == name) return static_cast<NEVPNStatus>(i);
  return std::nullopt;
}

std::optional<NEVPNStatus> statusFromNumber(std::int64_t number) {
  if (number < 0 || number >= static_cast<std::int64_t>(kStatusNames.size())) return std::nullopt;
  return static_cast<NEVPNStatus>(number);
}

xpc::Value NEError::toValue() const {
  return xpc::Value(xpc::Dictionary{{"domain", domain}, {"code", static_cast<long long>(code)}, {"description", description}});
}

std::optional<NEError> NEError::fromValue(const xpc::Value& v) {
  if (!v.asDictionary()) return std::nullopt;
  const auto* d = v.find("domain");
  const auto* c = v.find("code");
  if (!d || !d->asString() || !c || !c->asInt()) return std::nullopt;
  NEError e{*d->asString(), *c->asInt(), v.getString("description")};
  return e;
}

plist::Value NEError::toPlist() const {
  return plist::Value(plist::Dictionary{{"domain", domain}, {"code", code}, {"description", description}});
}

std::optional<NEError> NEError::fromPlist(const plist::Value& v) {
  const auto* d = v.asDictionary();
  if (!d) return std::nullopt;
  const auto* dom = member(*d, "domain");
  const auto* code = member(*d, "code");
  if (!dom || !dom->asString() || !code || !code->asInt64()) return std::nullopt;
  NEError e{*dom->asString(), *code->asInt64(), {}};
  if (const auto* desc = member(*d, "description"); desc && desc->asString()) e.description = *desc->asString();
  return e;
}

plist::Value NETunnelProviderProtocol::toPlist() const {
  plist::Dictionary d{{"providerBundleIdentifier", providerBundleIdentifier},
                      {"serverAddress", serverAddress},
                      {"username", username},
                      {"disconnectOnSleep", disconnectOnSleep},
                      {"includeAllNetworks", includeAllNetworks},
                      {"enforceRoutes", enforceRoutes},
                      {"excludeLocalNetworks", excludeLocalNetworks}};
  if (providerConfiguration) d["providerConfiguration"] = *providerConfiguration;
  if (proxySettings) d["proxySettings"] = *proxySettings;
  if (identityReference) d["identityReference"] = *identityReference;
  return plist::Value(std::move(d));
}

NETunnelProviderProtocol NETunnelProviderProtocol::fromPlist(const plist::Value& v) {
  const auto& d = dictOf(v, "protocolConfiguration");
  NETunnelProviderProtocol p;
  p.providerBundleIdentifier = stringField(d, "providerBundleIdentifier", true);
  if (p.providerBundleIdentifier.empty()) throw ConfigurationError("providerBundleIdentifier is empty");
  p.serverAddress = stringField(d, "serverAddress", false);
  p.username = stringField(d, "username", false);
  p.disconnectOnSleep = boolField(d, "disconnectOnSleep");
  p.includeAllNetworks = boolField(d, "includeAllNetworks");
  p.enforceRoutes = boolField(d, "enforceRoutes");
  p.excludeLocalNetworks = boolField(d, "excludeLocalNetworks");
  p.providerConfiguration = dictField(d, "providerConfiguration");
  p.proxySettings = dictField(d, "proxySettings");
  if (const auto* id = member(d, "identityReference")) {
    const auto* data = id->asData();
    if (!data) throw ConfigurationError("identityReference is not data");
    p.identityReference = *data;
  }
  return p;
}

plist::Value TunnelConfiguration::toPlist() const {
  plist::Array rules;
  for (const auto& r : onDemandRules) {
    // Filled by assignment: g++ 12 at -O2 warns wrongly on this map built from a braced list.
    plist::Dictionary rule;
    rule["action"] = std::string(actionName(r.action));
    rule["interfaceTypeMatch"] = std::string(interfaceName(r.interfaceTypeMatch));
    rules.emplace_back(std::move(rule));
  }
  plist::Dictionary d{{"identifier", identifier},
                      {"localizedDescription", localizedDescription},
                      {"enabled", enabled},
                      {"onDemandEnabled", onDemandEnabled},
                      {"onDemandRules", std::move(rules)}};
  if (protocolConfiguration) d["protocolConfiguration"] = protocolConfiguration->toPlist();
  return plist::Value(std::move(d));
}

TunnelConfiguration TunnelConfiguration::fromPlist(const plist::Value& v) {
  const auto& d = dictOf(v, "configuration");
  TunnelConfiguration c;
  c.identifier = stringField(d, "identifier", false);
  if (!c.identifier.empty() && !isUUID(c.identifier)) throw ConfigurationError("identifier is not a UUID");
  c.localizedDescription = stringField(d, "localizedDescription", false);
  c.enabled = boolField(d, "enabled");
  c.onDemandEnabled = boolField(d, "onDemandEnabled");
  if (const auto* rules = member(d, "onDemandRules")) {
    const auto* a = rules->asArray();
    if (!a) throw ConfigurationError("onDemandRules is not an array");
    if (a->size() > 64) throw ConfigurationError("too many on-demand rules");
    for (const auto& rv : *a) {
      const auto& rd = dictOf(rv, "on-demand rule");
      NEOnDemandRule r;
      const auto action = stringField(rd, "action", true);
      if (action == "connect") r.action = NEOnDemandRule::Action::connect;
      else if (action == "disconnect") r.action = NEOnDemandRule::Action::disconnect;
      else throw ConfigurationError("unknown on-demand action " + action);
      const auto match = stringField(rd, "interfaceTypeMatch", false);
      if (match.empty() || match == "any") r.interfaceTypeMatch = NEOnDemandRule::InterfaceType::any;
      else if (match == "ethernet") r.interfaceTypeMatch = NEOnDemandRule::InterfaceType::ethernet;
      else if (match == "wifi") r.interfaceTypeMatch = NEOnDemandRule::InterfaceType::wifi;
      else if (match == "cellular") r.interfaceTypeMatch = NEOnDemandRule::InterfaceType::cellular;
      else throw ConfigurationError("unknown interface type " + match);
      c.onDemandRules.push_back(r);
    }
  }
  if (const auto* p = member(d, "protocolConfiguration")) c.protocolConfiguration = NETunnelProviderProtocol::fromPlist(*p);
  return c;
}

plist::Value DNSProxyConfiguration::toPlist() const {
  return plist::Value(plist::Dictionary{{"enabled", enabled},
                                        {"localizedDescription", localizedDescription},
                                        {"providerBundleIdentifier", providerBundleIdentifier},
                                        {"providerConfiguration", providerConfiguration}});
}

DNSProxyConfiguration DNSProxyConfiguration::fromPlist(const plist::Value& v) {
  const auto& d = dictOf(v, "DNS proxy configuration");
  DNSProxyConfiguration c;
  c.enabled = boolField(d, "enabled");
  c.localizedDescription = stringField(d, "localizedDescription", false);
  c.providerBundleIdentifier = stringField(d, "providerBundleIdentifier", true);
  if (c.providerBundleIdentifier.empty()) throw ConfigurationError("providerBundleIdentifier is empty");
  c.providerConfiguration = dictField(d, "providerConfiguration").value_or(plist::Dictionary{});
  return c;
}

bool isUUID(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(t[i]))) {
      return false;
    }
  }
  return true;
}

std::string makeUUID() {
  std::array<unsigned char, 16> b{};
  if (::getrandom(b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

}  // namespace zavo::netext
