// Root-only deployment settings with built-in defaults.
#include "base/deployment_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>
#include <zavo/paths/paths.hpp>

#include "zavolib/zavo_log.h"

namespace zavo::zavolib {

namespace {

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::mutex g_mutex;
std::shared_ptr<const DeploymentConfig> g_config;

}  // namespace

std::filesystem::path DeploymentConfig::defaultPath() { return zavo::paths::configDir() / "zavolib.json"; }

DeploymentConfig DeploymentConfig::load(const std::filesystem::path& file) {
  DeploymentConfig cfg;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return cfg;
  // Owned by root (or by the process's own user, who could redirect the
  // whole installation root anyway) and writable by the owner only.
  if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ZLOG(gcfg, 4, "ignoring %s: it must be owned by root and writable by root only", file.c_str());
    return cfg;
  }
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    ZLOG(gcfg, 3, "%s holds secrets but is readable by other users", file.c_str());
  }
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  if (!j.is_object()) {
    ZLOG(gcfg, 4, "ignoring %s: not a JSON object", file.c_str());
    return cfg;
  }
  if (auto it = j.find("pop_root_pins"); it != j.end() && it->is_array()) {
    cfg.popRootPins.clear();
    for (const auto& p : *it)
      if (p.is_string()) cfg.popRootPins.push_back(p.get<std::string>());
  }
  if (auto it = j.find("client_hello_ext"); it != j.end() && it->is_string()) {
    const auto& hex = it->get_ref<const std::string&>();
    std::array<unsigned char, 8> v{};
    bool ok = hex.size() == 16;
    for (size_t i = 0; ok && i < 8; ++i) {
      const int hi = hexval(hex[2 * i]), lo = hexval(hex[2 * i + 1]);
      ok = hi >= 0 && lo >= 0;
      v[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    if (ok) {
      cfg.clientHelloExt = v;
    } else {
      ZLOG(gcfg, 4, "client_hello_ext must be 16 hexadecimal digits; keeping the default");
    }
  }
  auto text_key = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  text_key("tls_groups", cfg.tlsGroups);
  text_key("anonymous_password", cfg.anonymousPassword);
  text_key("log_verification_prefix", cfg.logVerificationPrefix);
  text_key("telemetry_secret", cfg.telemetrySecret);
  text_key("tunnel_api_host", cfg.tunnelApiHost);
  text_key("log_upload_url", cfg.logUploadUrl);
  text_key("https_ca_file", cfg.httpsCaFile);
  text_key("public_dns_servers", cfg.publicDnsServers);
  text_key("geoinfo_external_url", cfg.geoinfoExternalUrl);
  if (auto it = j.find("segment_servers"); it != j.end() && it->is_object())
    for (const auto& [k, v] : it->items())
      if (v.is_string()) cfg.segmentServers[k] = v.get<std::string>();
  if (auto it = j.find("segmentation_hosts"); it != j.end() && it->is_object())
    for (const auto& [k, v] : it->items())
      if (v.is_string()) cfg.segmentationHosts[k] = v.get<std::string>();
  if (auto it = j.find("geoinfo_hosts"); it != j.end() && it->is_object())
    for (const auto& [k, v] : it->items())
      if (v.is_string()) cfg.geoinfoHosts[k] = v.get<std::string>();
  ZLOG(gcfg, 2, "deployment settings from %s: %zu pins, groups \"%s\", secrets of %zu/%zu/%zu characters",
       file.c_str(), cfg.popRootPins.size(), cfg.tlsGroups.c_str(), cfg.anonymousPassword.size(),
       cfg.logVerificationPrefix.size(), cfg.telemetrySecret.size());
  return cfg;
}

const DeploymentConfig& deploymentConfig() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_config) g_config = std::make_shared<const DeploymentConfig>(DeploymentConfig::load(DeploymentConfig::defaultPath()));
  return *g_config;
}

void reloadDeploymentConfig() {
  auto fresh = std::make_shared<const DeploymentConfig>(DeploymentConfig::load(DeploymentConfig::defaultPath()));
  std::lock_guard<std::mutex> lock(g_mutex);
  // The previous object stays alive for readers that still hold a reference.
  static std::vector<std::shared_ptr<const DeploymentConfig>> retired;
  if (g_config) retired.push_back(g_config);
  g_config = std::move(fresh);
}

}  // namespace zavo::zavolib
