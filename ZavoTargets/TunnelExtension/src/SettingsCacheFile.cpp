#include "TunnelExtension/SettingsCacheFile.hpp"

#include <ZavoSharedUtils/ConfidentialText.hpp>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <system_error>

namespace zavo::settingscache {

namespace {

using nlohmann::json;


// A plain property-list value as JSON; none for what JSON cannot carry
// (dates, binary data, non-finite reals), at any depth.
std::optional<json> toJson(const plist::Value& v) {
  switch (v.kind()) {
    case plist::Kind::string:
      return json(*v.asString());
    case plist::Kind::boolean:
      return json(*v.asBool());
    case plist::Kind::integer:
      if (auto i = v.asInt64()) return json(*i);
      return json(*v.asUInt64());
    case plist::Kind::real: {
      double d = *v.asReal();
      if (!std::isfinite(d)) return std::nullopt;
      return json(d);
    }
    case plist::Kind::array: {
      json out = json::array();
      for (const auto& e : *v.asArray()) {
        auto j = toJson(e);
        if (!j) return std::nullopt;
        out.push_back(std::move(*j));
      }
      return out;
    }
    case plist::Kind::dictionary: {
      json out = json::object();
      for (const auto& [k, e] : *v.asDictionary()) {
        auto j = toJson(e);
        if (!j) return std::nullopt;
        out[k] = std::move(*j);
      }
      return out;
    }
    case plist::Kind::date:
    case plist::Kind::data:
      return std::nullopt;
  }
  return std::nullopt;
}

// JSON as a property-list value; a nested null has no such value.
plist::Value fromJson(const json& j, const std::string& name) {
  switch (j.type()) {
    case json::value_t::string:
      return plist::Value(j.get<std::string>());
    case json::value_t::boolean:
      return plist::Value(j.get<bool>());
    case json::value_t::number_integer:
      return plist::Value(j.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return plist::Value(j.get<std::uint64_t>());
    case json::value_t::number_float:
      return plist::Value(j.get<double>());
    case json::value_t::array: {
      plist::Array a;
      a.reserve(j.size());
      for (const auto& e : j) a.push_back(fromJson(e, name));
      return plist::Value(std::move(a));
    }
    case json::value_t::object: {
      plist::Dictionary d;
      for (const auto& [k, e] : j.items()) d.emplace(k, fromJson(e, name));
      return plist::Value(std::move(d));
    }
    default:
      throw DecodeError("the value of \"" + name + "\" holds a null or unsupported element");
  }
}

std::optional<plist::Value> dateAsSeconds(const std::optional<plist::Value>& entry) {
  if (entry)
    if (auto d = entry->asDate()) return plist::Value(d->secondsSince1970());
  return std::nullopt;
}

// An array of dictionaries whose values are all texts.
std::optional<RouteList> routesIn(const plist::Value& v) {
  const auto* a = v.asArray();
  if (!a) return std::nullopt;
  RouteList routes;
  routes.reserve(a->size());
  for (const auto& e : *a) {
    const auto* d = e.asDictionary();
    if (!d) return std::nullopt;
    std::map<std::string, std::string> route;
    for (const auto& [k, s] : *d) {
      const auto* text = s.asString();
      if (!text) return std::nullopt;
      route.emplace(k, *text);
    }
    routes.push_back(std::move(route));
  }
  return routes;
}

plist::Value routesValue(const RouteList& routes) {
  plist::Array a;
  for (const auto& route : routes) {
    plist::Dictionary d;
    for (const auto& [k, s] : route) d.emplace(k, plist::Value(s));
    a.emplace_back(std::move(d));
  }
  return plist::Value(std::move(a));
}

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

plist::Data archiveRoutes(const RouteList& routes) {
  json a = json::array();
  for (const auto& route : routes) a.push_back(json(route));
  const std::string text = a.dump();
  return plist::Data(text.begin(), text.end());
}

std::optional<RouteList> unarchiveRoutes(const plist::Data& data) {
  json parsed = json::parse(data.begin(), data.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  RouteList routes;
  for (const auto& e : parsed) {
    if (!e.is_object()) return std::nullopt;
    std::map<std::string, std::string> route;
    for (const auto& [k, s] : e.items()) {
      if (!s.is_string()) return std::nullopt;
      route.emplace(k, s.get<std::string>());
    }
    routes.push_back(std::move(route));
  }
  return routes;
}

bool isLeftOutOfFile(std::string_view name, const std::optional<plist::Value>& value) {
  if (!isConfidentialName(name)) return false;
  return !(value && value->kind() == plist::Kind::boolean);
}

Encoded encode(const SettingsMap& snapshot) {
  Encoded out;
  SettingsMap map;
  for (const auto& [name, value] : snapshot) {
    if (isLeftOutOfFile(name, value))
      out.leftOut.push_back(name);
    else
      map.emplace(name, value);
  }
  // Dates under their four names become seconds (or null), always written.
  auto convertDate = [&map](std::string_view name) {
    auto seconds = dateAsSeconds(map[std::string(name)]);
    map[std::string(name)] = std::move(seconds);
  };
  convertDate(kDateNames[0]);
  for (auto name : kRouteNames) {
    auto it = map.find(name);
    if (it == map.end() || !it->second || !it->second->asData()) continue;
    auto routes = unarchiveRoutes(*it->second->asData());
    if (routes)
      it->second.emplace(routesValue(*routes));
    else
      it->second.reset();
  }
  for (std::size_t i = 1; i < std::size(kDateNames); ++i) convertDate(kDateNames[i]);

  json doc = json::object();
  for (const auto& [name, value] : map) {
    if (!value) {
      doc[name] = nullptr;
      continue;
    }
    if (const auto* data = value->asData()) {
      doc[name] = json{{std::string(kDataMember), plist::base64Encode(*data)}};
      continue;
    }
    auto j = toJson(*value);
    if (!j) {
      out.invalidEntry = name + " (type: " + std::string(plist::kindName(value->kind())) + ")";
      return out;
    }
    doc[name] = std::move(*j);
  }
  out.json = doc.dump(2);
  return out;
}

SettingsMap decode(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::parse_error& e) {
    throw DecodeError(e.what());
  }
  SettingsMap map;
  if (!doc.is_object()) return map;
  for (const auto& [name, j] : doc.items()) {
    if (j.is_null()) {
      map.emplace(name, std::nullopt);
      continue;
    }
    if (j.is_object()) {
      auto member = j.find(std::string(kDataMember));
      if (member != j.end() && member->is_string()) {
        if (auto data = plist::base64Decode(member->get<std::string>())) {
          map.emplace(name, plist::Value(std::move(*data)));
          continue;
        }
      }
    }
    map.emplace(name, fromJson(j, name));
  }
  for (auto name : kDateNames) {
    auto it = map.find(name);
    if (it == map.end() || !it->second) continue;
    const auto& v = *it->second;
    if (v.kind() == plist::Kind::integer || v.kind() == plist::Kind::real) {
      double seconds = v.asReal() ? *v.asReal() : v.asInt64() ? static_cast<double>(*v.asInt64())
                                                              : static_cast<double>(*v.asUInt64());
      it->second = plist::Value(plist::Date::fromSecondsSince1970(seconds));
    }
  }
  for (auto name : kRouteNames) {
    auto it = map.find(name);
    if (it == map.end() || !it->second) continue;
    if (auto routes = routesIn(*it->second)) it->second = plist::Value(archiveRoutes(*routes));
  }
  return map;
}

void replaceFileContent(const std::filesystem::path& file, std::string_view content) {
  // One writer at a time in this process; the temporary name is fixed so
  // that a writer killed half-way leaves nothing that the next one does not
  // overwrite.
  static std::mutex writers;
  std::lock_guard lock(writers);
  const auto temporary = file.parent_path() / (file.filename().string() + ".tmp");
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throwErrno("open " + temporary.string());
  auto fail = [&](const std::string& what) {
    int saved = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    errno = saved;
    throwErrno(what);
  };
  if (::fchmod(fd, 0600) != 0) fail("fchmod " + temporary.string());
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write " + temporary.string());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("fsync " + temporary.string());
  if (::close(fd) != 0) {
    ::unlink(temporary.c_str());
    throwErrno("close " + temporary.string());
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    throwErrno("rename " + temporary.string());
  }
  int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace settingscache
