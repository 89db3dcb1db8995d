#include "state_files.hpp"

#include <zavo/paths/paths.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zavo::nesessiond {

namespace fs = std::filesystem;
using netext::ConfigurationError;

namespace {

std::optional<std::string> readSmallFile(const fs::path& p, std::size_t limit) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      throw ConfigurationError("file too large");
    }
  }
  ::close(fd);
  return out;
}

const plist::Value* member(const plist::Dictionary& d, std::string_view k) {
  auto it = d.find(k);
  return it == d.end() ? nullptr : &it->second;
}

}  // namespace

fs::path preferencesPath() { return paths::stateDir() / "nesessiond" / "preferences.json"; }
fs::path journalPath() { return paths::runDir() / "nesessiond" / "sessions.json"; }

// --------------------------------------------------------------- settings

DeploymentSettings DeploymentSettings::defaults() {
  DeploymentSettings s;
  // The identifiers are Constants::SystemExtension's.
  s.extensions = {{"com.zavonetworks.mac.ZavoClient.TunnelExtension", "TunnelExtension"},
                  {"com.zavonetworks.mac.ZavoClient.DnsRelayExtension", "DnsRelayExtension"}};
  return s;
}

DeploymentSettings DeploymentSettings::load() {
  DeploymentSettings s = defaults();
  const fs::path p = paths::configDir() / "nesessiond.json";
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return s;
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    spdlog::error("{} is not a root-owned file writable only by root; using the defaults", p.string());
    return s;
  }
  try {
    auto text = readSmallFile(p, 1 << 20);
    if (!text) throw std::runtime_error("cannot be read");
    const auto j = nlohmann::json::parse(*text);
    if (!j.is_object()) throw std::runtime_error("not a JSON object");
    if (j.contains("extensions")) {
      s.extensions.clear();
      for (const auto& [id, prog] : j.at("extensions").items()) {
        const auto name = prog.get<std::string>();
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
          throw std::runtime_error("extension program must be a file name: " + name);
        s.extensions[id] = name;
      }
    }
    auto ms = [&](const char* key, std::chrono::milliseconds& out) {
      if (!j.contains(key)) return;
      const auto v = j.at(key).get<long long>();
      if (v < 0 || v > 3'600'000) throw std::runtime_error(std::string(key) + " out of range");
      out = std::chrono::milliseconds(v);
    };
    ms("stopReplyTimeoutMs", s.stopReplyTimeout);
    ms("exitTimeoutMs", s.exitTimeout);
    ms("killTimeoutMs", s.killTimeout);
    ms("onDemandMinDelayMs", s.onDemandMinDelay);
    ms("onDemandMaxDelayMs", s.onDemandMaxDelay);
    ms("onDemandStableAfterMs", s.onDemandStableAfter);
    if (j.contains("maxConfigurations")) s.maxConfigurations = j.at("maxConfigurations").get<std::size_t>();
    if (j.contains("maxConfigurationBytes")) s.maxConfigurationBytes = j.at("maxConfigurationBytes").get<std::size_t>();
    if (s.onDemandMinDelay.count() == 0 || s.onDemandMaxDelay < s.onDemandMinDelay)
      throw std::runtime_error("bad on-demand delays");
  } catch (const std::exception& e) {
    spdlog::error("{} is unusable ({}); using the defaults", p.string(), e.what());
    return defaults();
  }
  return s;
}

// ------------------------------------------------------------ preferences

plist::Value Preferences::toPlist() const {
  plist::Array configs;
  for (const auto& c : configurations) configs.push_back(c.toPlist());
  plist::Dictionary exts;
  for (const auto& [id, r] : extensions) {
    plist::Dictionary reg;
    reg["version"] = r.version;
    reg["program"] = r.program;
    exts[id] = std::move(reg);
  }
  plist::Dictionary d{{"schemaVersion", kPreferencesSchemaVersion},
                      {"tunnelConfigurations", std::move(configs)},
                      {"extensions", std::move(exts)}};
  if (dnsProxy) d["dnsProxyConfiguration"] = dnsProxy->toPlist();
  return plist::Value(std::move(d));
}

Preferences Preferences::fromPlist(const plist::Value& v) {
  const auto* d = v.asDictionary();
  if (!d) throw ConfigurationError("not a dictionary");
  const auto* ver = member(*d, "schemaVersion");
  if (!ver || !ver->asInt64() || *ver->asInt64() != kPreferencesSchemaVersion)
    throw ConfigurationError("unknown schema version");
  Preferences p;
  if (const auto* list = member(*d, "tunnelConfigurations")) {
    if (!list->asArray()) throw ConfigurationError("tunnelConfigurations is not an array");
    for (const auto& c : *list->asArray()) {
      auto cfg = netext::TunnelConfiguration::fromPlist(c);
      if (!netext::isUUID(cfg.identifier)) throw ConfigurationError("a configuration without identifier");
      p.configurations.push_back(std::move(cfg));
    }
  }
  if (const auto* dp = member(*d, "dnsProxyConfiguration")) p.dnsProxy = netext::DNSProxyConfiguration::fromPlist(*dp);
  if (const auto* ex = member(*d, "extensions")) {
    if (!ex->asDictionary()) throw ConfigurationError("extensions is not a dictionary");
    for (const auto& [id, r] : *ex->asDictionary()) {
      const auto* rd = r.asDictionary();
      if (!rd) throw ConfigurationError("bad extension registration");
      Registration reg;
      if (const auto* s = member(*rd, "version"); s && s->asString()) reg.version = *s->asString();
      if (const auto* s = member(*rd, "program"); s && s->asString()) reg.program = *s->asString();
      p.extensions[id] = reg;
    }
  }
  return p;
}

Preferences loadPreferences() {
  const fs::path p = preferencesPath();
  std::optional<std::string> text;
  try {
    text = readSmallFile(p, 64u << 20);
    if (!text) return {};
    return Preferences::fromPlist(plist::Value::fromJSON(*text));
  } catch (const std::exception& e) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const fs::path bad = p.string() + ".bad-" + std::to_string(now);
    std::error_code ec;
    fs::rename(p, bad, ec);
    spdlog::error("preferences {} are unreadable ({}); moved to {}; starting empty", p.string(), e.what(), bad.string());
    return {};
  }
}

void writeFileAtomically(const fs::path& path, const std::string& text) {
  const fs::path dir = path.parent_path();
  const fs::path tmp = dir / (path.filename().string() + ".tmp-" + std::to_string(::getpid()));
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + tmp.string());
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::system_error(e, std::generic_category(), "write " + tmp.string());
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), "fsync " + tmp.string());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), "rename " + path.string());
  }
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// ---------------------------------------------------------------- journal

std::vector<JournalEntry> loadJournal() {
  std::vector<JournalEntry> out;
  try {
    auto text = readSmallFile(journalPath(), 64u << 20);
    if (!text) return out;
    const auto v = plist::Value::fromJSON(*text);
    const auto* a = v.asArray();
    if (!a) throw ConfigurationError("not an array");
    for (const auto& item : *a) {
      const auto* d = item.asDictionary();
      if (!d) continue;
      JournalEntry e;
      if (const auto* k = member(*d, "kind"); k && k->asString())
        e.kind = *k->asString() == "dns-proxy" ? netext::ProviderKind::dnsProxy : netext::ProviderKind::packetTunnel;
      if (const auto* s = member(*d, "configurationId"); s && s->asString()) e.configurationId = *s->asString();
      if (const auto* s = member(*d, "pid"); s && s->asInt64()) e.pid = static_cast<pid_t>(*s->asInt64());
      if (const auto* s = member(*d, "startTime"); s && s->asUInt64()) e.startTime = *s->asUInt64();
      if (const auto* s = member(*d, "program"); s && s->asString()) e.program = *s->asString();
      if (const auto* s = member(*d, "lastSettingsRecord")) e.lastSettingsRecord = *s;
      out.push_back(std::move(e));
    }
  } catch (const std::exception& e) {
    spdlog::error("session journal {} is unreadable ({}); ignoring it", journalPath().string(), e.what());
  }
  return out;
}

void writeJournal(const std::vector<JournalEntry>& entries) {
  plist::Array a;
  for (const auto& e : entries) {
    plist::Dictionary d{{"kind", std::string(netext::providerKindName(e.kind))},
                        {"configurationId", e.configurationId},
                        {"pid", static_cast<std::int64_t>(e.pid)},
                        {"startTime", e.startTime},
                        {"program", e.program}};
    if (e.lastSettingsRecord) d["lastSettingsRecord"] = *e.lastSettingsRecord;
    a.emplace_back(std::move(d));
  }
  paths::ensureDirectory(journalPath().parent_path(), fs::perms(0700));
  writeFileAtomically(journalPath(), plist::Value(std::move(a)).toJSON());
}

std::optional<std::uint64_t> processStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  // Fields after the name start at 3 (state); the start time is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
    if (i == 3 && field == "Z") return std::nullopt;
  }
  try {
    return std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
}

std::string extensionVersion(const std::string& program) {
  const fs::path p = paths::programDir() / "share" / "extensions" / (program + ".json");
  try {
    auto text = readSmallFile(p, 1 << 20);
    if (!text) return {};
    const auto v = plist::Value::fromJSON(*text);
    const auto* d = v.asDictionary();
    if (!d) return {};
    if (const auto* s = member(*d, "CFBundleVersion"); s && s->asString()) return *s->asString();
  } catch (const std::exception& e) {
    spdlog::warn("extension description {} is unreadable: {}", p.string(), e.what());
  }
  return {};
}

}  // namespace zavo::nesessiond
