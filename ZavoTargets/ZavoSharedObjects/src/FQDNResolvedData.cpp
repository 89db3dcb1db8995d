#include "ZavoSharedObjects/FQDNResolvedData.hpp"

#include <algorithm>

#include "ZavoSharedObjects/JSONCoding.hpp"

namespace zavo {

using namespace json_coding;

namespace {

template <typename T>
std::vector<T> decodeList(const json& doc, const std::string& key) {
  auto it = doc.find(key);
  if (it == doc.end()) throw DecodingError(DecodingError::Kind::keyNotFound, key, "missing key \"" + key + "\"");
  if (!it->is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected an array for \"" + key + "\"");
  std::vector<T> out;
  out.reserve(it->size());
  for (const auto& e : *it) out.push_back(T::decode(e));
  return out;
}

template <typename T>
json encodeList(const std::vector<T>& items) {
  json arr = json::array();
  for (const auto& e : items) arr.push_back(e.encode());
  return arr;
}

}  // namespace

json FQDNResolvedIPEntry::encode() const {
  return json{{"address", address}, {"expirationTime", json_coding::encode(expirationTime)}};
}

FQDNResolvedIPEntry FQDNResolvedIPEntry::decode(const json& doc) {
  requireObject(doc);
  return {require<std::string>(doc, "address"), require<Date>(doc, "expirationTime")};
}

FQDNResolvedData FQDNResolvedData::withIPv4Addresses(std::string fqdn, const std::vector<std::string>& ipv4Addresses) {
  std::vector<FQDNResolvedIPEntry> entries;
  entries.reserve(ipv4Addresses.size());
  for (const auto& a : ipv4Addresses) entries.emplace_back(a, Date::distantPast());
  return {std::move(fqdn), std::move(entries)};
}

std::vector<std::string> FQDNResolvedData::ipv4Addresses() const {
  std::vector<std::string> out;
  out.reserve(resolvedIPs.size());
  for (const auto& e : resolvedIPs) out.push_back(e.address);
  return out;
}

Date FQDNResolvedData::expirationTime() const {
  Date earliest = Date::distantFuture();
  for (const auto& e : resolvedIPs) earliest = std::min(earliest, e.expirationTime);
  return earliest;
}

std::string FQDNResolvedData::description() const {
  std::string out = fqdn + " \u2192 ";
  for (size_t i = 0; i < resolvedIPs.size(); ++i) {
    if (i) out += ", ";
    out += resolvedIPs[i].address;
  }
  return out;
}

json FQDNResolvedData::encode() const { return json{{"fqdn", fqdn}, {"resolvedIPs", encodeList(resolvedIPs)}}; }

FQDNResolvedData FQDNResolvedData::decode(const json& doc) {
  requireObject(doc);
  return {require<std::string>(doc, "fqdn"), decodeList<FQDNResolvedIPEntry>(doc, "resolvedIPs")};
}

json FQDNIPCRequestData::encode() const {
  return json{{"requestId", requestId}, {"domains", domains}, {"reset", reset}};
}

FQDNIPCRequestData FQDNIPCRequestData::decode(const json& doc) {
  requireObject(doc);
  return {require<std::string>(doc, "requestId"), require<std::vector<std::string>>(doc, "domains"),
          require<bool>(doc, "reset")};
}

json FQDNIPCResponseData::encode() const {
  return json{{"requestId", requestId}, {"resolvedDomains", encodeList(resolvedDomains)}};
}

FQDNIPCResponseData FQDNIPCResponseData::decode(const json& doc) {
  requireObject(doc);
  return {require<std::string>(doc, "requestId"), decodeList<FQDNResolvedData>(doc, "resolvedDomains")};
}

}  // namespace zavo
