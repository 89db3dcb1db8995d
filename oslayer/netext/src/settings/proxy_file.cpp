#include "zavo/netext/proxy_file.hpp"

#include "zavo/notify/notify.hpp"
#include "zavo/paths/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cerrno>

namespace zavo::netext {

namespace {

void announce() {
  try {
    notify::Center::shared().post(kTunnelProxyChangedNotification);
  } catch (const std::exception& e) {
    spdlog::warn("proxy file: cannot post {}: {}", kTunnelProxyChangedNotification, e.what());
  }
}

nlohmann::json server(const std::optional<NEProxyServer>& s) {
  if (!s) return nullptr;
  return {{"address", s->address}, {"port", s->port}};
}

}  // namespace

std::optional<NEProxySettings> proxySettingsFromSystem(const sysconfig::ProxySettings& system) {
  if (!system.http && !system.https) return std::nullopt;
  NEProxySettings s;
  if (system.http) {
    s.httpEnabled = true;
    s.httpServer = NEProxyServer{system.http->host, system.http->port};
  }
  if (system.https) {
    s.httpsEnabled = true;
    s.httpsServer = NEProxyServer{system.https->host, system.https->port};
  }
  if (!system.exceptions.empty()) s.exceptionList = system.exceptions;
  return s;
}

std::filesystem::path tunnelProxyFilePath() { return paths::runDir() / "tunnel-proxy.json"; }

std::string proxyFileContent(const NEProxySettings& s) {
  nlohmann::json j;
  j["autoProxyConfigurationEnabled"] = s.autoProxyConfigurationEnabled;
  j["proxyAutoConfigurationURL"] = s.proxyAutoConfigurationURL ? nlohmann::json(*s.proxyAutoConfigurationURL) : nullptr;
  j["httpEnabled"] = s.httpEnabled;
  j["httpServer"] = server(s.httpServer);
  j["httpsEnabled"] = s.httpsEnabled;
  j["httpsServer"] = server(s.httpsServer);
  j["exceptionList"] = s.exceptionList ? nlohmann::json(*s.exceptionList) : nullptr;
  return j.dump(2) + "\n";
}

int writeProxyFile(const NEProxySettings& settings, const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  const std::string data = proxyFileContent(settings);
  const auto tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  ::fchmod(fd, 0644);  // readable by the user's agent whatever the umask
  std::size_t off = 0;
  int e = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      e = errno;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  if (!e && ::fsync(fd) != 0) e = errno;
  ::close(fd);
  if (!e && ::rename(tmp.c_str(), path.c_str()) != 0) e = errno;
  if (e) {
    ::unlink(tmp.c_str());
    return e;
  }
  announce();
  return 0;
}

int removeProxyFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return errno == ENOENT ? 0 : errno;
  announce();
  return 0;
}

}  // namespace zavo::netext
