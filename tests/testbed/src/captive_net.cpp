#include <zavo/testbed/captive_net.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace zavo::testbed {
namespace fs = std::filesystem;

namespace {

constexpr const char* kProbeHosts[] = {"www.msftconnecttest.com", "captive.apple.com"};

fs::path makeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / (uniqueName("cpn") + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void writeFile(const fs::path& p, const std::string& text) {
  // Written beside and renamed, so that a watcher never reads half a file.
  const fs::path tmp = p.parent_path() / ("." + p.filename().string() + ".tmp");
  {
    std::ofstream out(tmp);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

// One A query to server:53 from the calling thread's namespace; the first
// address of the answer, or "" (no answer within the time, or none in it).
std::string queryA(const std::string& server, const std::string& name) {
  std::vector<uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return {};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  inet_pton(AF_INET, server.c_str(), &sa.sin_addr);
  std::string out;
  uint8_t buf[512];
  if (sendto(s, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == static_cast<ssize_t>(q.size())) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 1000) == 1) {
      const ssize_t n = recv(s, buf, sizeof buf, 0);
      // Answers to a one-question query carry the question back: skip it,
      // then take the first A record (compressed name of 2 bytes).
      size_t off = q.size();
      const uint16_t answers = n >= 12 ? static_cast<uint16_t>(buf[6] << 8 | buf[7]) : 0;
      for (uint16_t i = 0; i < answers && off + 12 <= static_cast<size_t>(n); ++i) {
        const uint16_t type = static_cast<uint16_t>(buf[off + 2] << 8 | buf[off + 3]);
        const uint16_t len = static_cast<uint16_t>(buf[off + 10] << 8 | buf[off + 11]);
        if (type == 1 && len == 4 && off + 16 <= static_cast<size_t>(n)) {
          char text[INET_ADDRSTRLEN];
          inet_ntop(AF_INET, buf + off + 12, text, sizeof text);
          out = text;
          break;
        }
        off += 12 + len;
      }
    }
  }
  close(s);
  return out;
}

std::string probePageLocation(const std::string& path, const std::string& body, const fs::path& dir) {
  auto flag = [&](const char* f) { return (dir / f).string(); };
  return "    location = " + path + " {\n"
         "      default_type text/html;\n"
         "      if (-f " + flag("mode-redirect") + ") { return 302 " + CaptiveNetwork::kSignInUrl + "; }\n"
         "      if (-f " + flag("mode-511") + ") { return 511; }\n"
         "      if (-f " + flag("mode-403") + ") { return 403; }\n"
         "      if (-f " + flag("mode-503") + ") { return 503; }\n"
         "      if (-f " + flag("mode-nonweb") + ") { return 302 \"file:///etc/passwd\"; }\n"
         "      return 200 \"" + body + "\";\n"
         "    }\n";
}

}  // namespace

CaptiveNetwork::CaptiveNetwork() {
  dir_ = makeTempDir();
  try {
    client_ = std::make_unique<Netns>("cl");
    net_ = std::make_unique<Netns>("gst");
    link_ = std::make_unique<VethPair>(*client_, *net_, 60);
    net_->addAddress(link_->b().dev, std::string(kSpareAddress) + "/24");
    fs::create_directories(dir_ / "hosts");
    pointProbesAtNoWait(kServer);
    startDnsmasq();
    startNginx();
    startUnbound();
  } catch (...) {
    servers_.clear();
    link_.reset();
    net_.reset();
    client_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw;
  }
}

CaptiveNetwork::~CaptiveNetwork() {
  servers_.clear();
  link_.reset();
  net_.reset();
  client_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void CaptiveNetwork::pointProbesAtNoWait(const std::string& ipv4) {
  std::string hosts;
  for (const char* h : kProbeHosts) hosts += ipv4 + " " + h + "\n";
  writeFile(dir_ / "hosts" / "probes", hosts);
}

void CaptiveNetwork::pointProbesAt(const std::string& ipv4) {
  pointProbesAtNoWait(ipv4);
  waitServed({std::begin(kProbeHosts), std::end(kProbeHosts)}, ipv4);
}

void CaptiveNetwork::addHost(const std::string& name, const std::string& ipv4) {
  writeFile(dir_ / "hosts" / ("host-" + name), ipv4 + " " + name + "\n");
  waitServed({name}, ipv4);
}

void CaptiveNetwork::waitServed(const std::vector<std::string>& names, const std::string& ipv4) {
  const bool served = waitFor([&] {
    bool all = true;
    client_->enter([&] {
      for (const std::string& h : names) all = all && queryA(kServer, h) == ipv4;
    });
    return all;
  });
  if (!served) throw std::runtime_error("dnsmasq did not pick up the hosts:\n" + serverLogs());
}

void CaptiveNetwork::setMode(Mode mode) {
  for (const char* f : {"mode-redirect", "mode-511", "mode-403", "mode-503", "mode-nonweb"}) fs::remove(dir_ / f);
  const char* flag = nullptr;
  switch (mode) {
    case Mode::Open: break;
    case Mode::SignInRedirect: flag = "mode-redirect"; break;
    case Mode::Status511: flag = "mode-511"; break;
    case Mode::Blocked403: flag = "mode-403"; break;
    case Mode::ServerError503: flag = "mode-503"; break;
    case Mode::NonWebRedirect: flag = "mode-nonweb"; break;
  }
  if (flag != nullptr) writeFile(dir_ / flag, "1\n");
}

void CaptiveNetwork::startDnsmasq() {
  const std::string d = dir_.string();
  servers_.push_back(net_->spawn(
      {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--bind-interfaces",
       "--listen-address=" + std::string(kServer), "--except-interface=lo", "--user=root",
       "--pid-file=" + d + "/dnsmasq.pid", "--hostsdir=" + d + "/hosts",
       "--host-record=ipv4only.arpa,192.0.0.170", "--host-record=ipv4only.arpa,192.0.0.171",
       "--log-queries", "--log-facility=-"},
      d + "/dnsmasq.log"));
  waitUdp(53);
  // The IPv6-only network's resolver: DNS64 answers without their IPv4 part.
  servers_.push_back(net_->spawn(
      {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--bind-interfaces",
       "--listen-address=" + std::string(kServer), "--port=5301", "--except-interface=lo", "--user=root",
       "--pid-file=" + d + "/dnsmasq6.pid", "--server=" + std::string(kServer) + "#5300", "--filter-A",
       "--log-queries", "--log-facility=-"},
      d + "/dnsmasq6.log"));
  waitUdp(5301);
  pointProbesAt(kServer);
}

void CaptiveNetwork::startNginx() {
  const std::string d = dir_.string();
  fs::create_directories(dir_ / "nginx-tmp");
  std::string conf =
      "daemon off;\nmaster_process off;\nuser root;\npid " + d + "/nginx.pid;\nerror_log " + d +
      "/nginx-error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log " + d + "/nginx-access.log;\n"
      "  client_body_temp_path " + d + "/nginx-tmp/body;\n  proxy_temp_path " + d + "/nginx-tmp/proxy;\n"
      "  fastcgi_temp_path " + d + "/nginx-tmp/fcgi;\n  uwsgi_temp_path " + d + "/nginx-tmp/uwsgi;\n"
      "  scgi_temp_path " + d + "/nginx-tmp/scgi;\n"
      "  server {\n    listen " + std::string(kServer) + ":80;\n" +
      probePageLocation("/connecttest.txt", "Microsoft Connect Test", dir_) +
      probePageLocation("/hotspot-detect.html",
                        "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>", dir_) +
      "    location / { return 404; }\n  }\n}\n";
  writeFile(dir_ / "nginx.conf", conf);
  servers_.push_back(net_->spawn({"nginx", "-c", d + "/nginx.conf", "-p", d}, d + "/nginx.log"));
  waitTcp(80);
}

void CaptiveNetwork::startUnbound() {
  const std::string d = dir_.string();
  const std::string conf =
      "server:\n"
      "  interface: " + std::string(kServer) + "@5300\n"
      "  port: 5300\n  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n"
      "  directory: \"" + d + "\"\n  pidfile: \"" + d + "/unbound.pid\"\n"
      "  use-syslog: no\n  logfile: \"\"\n  verbosity: 1\n  do-ip6: no\n"
      "  access-control: 198.18.60.0/24 allow\n"
      "  do-not-query-localhost: no\n  qname-minimisation: no\n"
      "  module-config: \"dns64 iterator\"\n"
      "  dns64-prefix: " + std::string(kDns64Prefix) + "/96\n"
      // Resolves nothing on its own: every name goes to the dnsmasq beside it.
      "forward-zone:\n  name: \".\"\n  forward-addr: " + std::string(kServer) + "@53\n";
  writeFile(dir_ / "unbound.conf", conf);
  servers_.push_back(net_->spawn({"unbound", "-d", "-c", d + "/unbound.conf"}, d + "/unbound.log"));
  waitUdp(5300);
}

void CaptiveNetwork::waitUdp(int port) const {
  const std::string needle = std::string(kServer) + ":" + std::to_string(port);
  const bool up = waitFor([&] { return net_->run({"ss", "-lun"}).output.find(needle) != std::string::npos; });
  if (!up) throw std::runtime_error("no DNS server on " + needle + "\n" + serverLogs());
}

void CaptiveNetwork::waitTcp(int port) const {
  const bool up = waitFor([&] {
    bool ok = false;
    net_->enter([&] {
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, kServer, &sa.sin_addr);
      ok = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      close(s);
    });
    return ok;
  });
  if (!up) throw std::runtime_error("no server on port " + std::to_string(port) + "\n" + serverLogs());
}

std::string CaptiveNetwork::serverLogs() const {
  std::string out;
  for (const auto& s : servers_) out += "--- " + s.logFile() + "\n" + s.log();
  std::ifstream e(dir_ / "nginx-error.log");
  if (e) out += "--- nginx-error.log\n" + std::string(std::istreambuf_iterator<char>(e), {});
  return out;
}

}  // namespace zavo::testbed
