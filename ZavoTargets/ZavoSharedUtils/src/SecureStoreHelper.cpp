#include "ZavoSharedUtils/SecureStoreHelper.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <zavo/paths/paths.hpp>

#include "SecureStoreFile.hpp"
#include "SourceTaggedLog.hpp"

namespace zavo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFile = "ZavoSharedUtils/SecureStoreHelper";

std::string fileNameOf(const std::string& domain) { return domain + ".plist"; }

void requireDomain(const std::string& domain) {
  if (!SecureStoreHelper::isValidDomain(domain)) throw std::invalid_argument("invalid secure store domain");
}

// The helper's own folder: created 0700 when missing; refused when it is a
// link, not a directory, not ours, or open to others.
fs::path safeSystemDirectory(bool create) {
  const fs::path dir = SecureStoreHelper::systemDirectory();
  if (create) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) {
      paths::ensureDirectory(dir.parent_path(), fs::perms(0755));
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "SecureStore: create " + dir.string());
    }
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), dir.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    detail::logTagged(spdlog::level::err, kFile, "safeSystemDirectory",
                      "SecureStore folder " + dir.string() + " is not a private directory; refusing to use it");
    throw std::system_error(EPERM, std::generic_category(), "SecureStore: unsafe folder " + dir.string());
  }
  return dir;
}

xpc::Error refusal(const std::string& message) {
  return xpc::Error::remote(std::string(SecureStoreHelper::errorDomain), 1, message);
}

std::optional<plist::Dictionary> dictionaryFromText(const xpc::Value& v) {
  const std::string* text = v.asString();
  if (!text) return std::nullopt;
  auto value = plist::Value::tryFromJSON(*text);
  if (!value || !value->asDictionary()) return std::nullopt;
  return std::move(*value->asDictionary());
}

}  // namespace

bool SecureStoreHelper::isValidDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > 200 || domain == "." || domain.find("..") != std::string_view::npos)
    return false;
  for (char c : domain) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

fs::path SecureStoreHelper::systemDirectory() { return paths::stateDir() / "ZavoNetworks"; }

std::optional<plist::Dictionary> SecureStoreHelper::readSecureStoreCacheFromDisk(const std::string& domain) {
  requireDomain(domain);
  // Made on first use, so that the clients' watchers have a folder to watch.
  return securestore::readDictionary(safeSystemDirectory(true), fileNameOf(domain));
}

plist::Dictionary SecureStoreHelper::writeSecureStoreCacheToDisk(const std::string& domain, const std::string& key,
                                                                 const std::optional<plist::Value>& value,
                                                                 bool* changed) {
  requireDomain(domain);
  if (key.empty()) throw std::invalid_argument("empty secure store key");
  if (value && !securestore::isStorable(*value)) throw std::invalid_argument("value is not a property-list value");
  const fs::path dir = safeSystemDirectory(true);
  try {
    return securestore::updateKey(dir, fileNameOf(domain), key, value, securestore::FilePolicy{0600, std::nullopt},
                                  changed);
  } catch (const std::system_error& e) {
    detail::logTagged(spdlog::level::err, kFile, "writeSecureStoreCacheToDisk",
                      "writeSecureStoreCacheToDisk: " + std::string(e.what()) + "; SecureStore did not persist");
    throw;
  }
}

void SecureStoreHelper::addMethods(xpc::Interface& interface) {
  interface.method(std::string(readMethod), [](const xpc::Value& args, xpc::Reply reply) {
    const std::string domain = args.getString("domain");
    try {
      auto dict = readSecureStoreCacheFromDisk(domain);
      reply(dict ? xpc::Value(plist::Value(std::move(*dict)).toJSON()) : xpc::Value());
    } catch (const std::exception& e) {
      reply.error(refusal(e.what()));
    }
  });
  interface.method(std::string(writeMethod), [](const xpc::Value& args, xpc::Reply reply) {
    const std::string domain = args.getString("domain");
    const std::string key = args.getString("key");
    std::optional<plist::Value> value;
    if (const xpc::Value* v = args.find("value"); v && !v->isNull()) {
      const std::string* text = v->asString();
      value = text ? plist::Value::tryFromJSON(*text) : std::nullopt;
      if (!value) {
        reply.error(refusal("value is not a property-list value"));
        return;
      }
    }
    try {
      bool changed = false;
      auto dict = writeSecureStoreCacheToDisk(domain, key, value, &changed);
      reply(xpc::Value(xpc::Dictionary{{"cache", plist::Value(std::move(dict)).toJSON()}, {"changed", changed}}));
    } catch (const std::exception& e) {
      reply.error(refusal(e.what()));
    }
  });
}

std::optional<plist::Dictionary> SecureStoreHelper::read(xpc::Connection& connection, const std::string& domain,
                                                         std::chrono::milliseconds timeout) {
  xpc::Result r = connection.callSync(std::string(readMethod), xpc::Value(xpc::Dictionary{{"domain", domain}}), timeout);
  if (!r) {
    detail::logTagged(spdlog::level::warn, kFile, "read", "readSecureStoreCacheFromDisk: " + r.error().describe());
    return std::nullopt;
  }
  return dictionaryFromText(r.value());
}

std::optional<plist::Dictionary> SecureStoreHelper::write(xpc::Connection& connection, const std::string& domain,
                                                          const std::string& key,
                                                          const std::optional<plist::Value>& value,
                                                          std::chrono::milliseconds timeout, bool* changed) {
  xpc::Dictionary args{{"domain", domain}, {"key", key}};
  if (value) args.emplace("value", value->toJSON());
  xpc::Result r = connection.callSync(std::string(writeMethod), xpc::Value(std::move(args)), timeout);
  if (!r) {
    detail::logTagged(spdlog::level::warn, kFile, "write",
                      "writeSecureStoreCacheToDisk: " + r.error().describe() + "; SecureStore did not persist");
    return std::nullopt;
  }
  const xpc::Value* cache = r.value().find("cache");
  const xpc::Value* wrote = r.value().find("changed");
  if (!cache || !wrote || !wrote->asBool()) return std::nullopt;
  if (changed) *changed = *wrote->asBool();
  return dictionaryFromText(*cache);
}

}  // namespace zavo
