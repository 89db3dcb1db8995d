#include "relay_lab.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace dns_relay::testing {

namespace fs = std::filesystem;
using zavo::testbed::Netns;
using zavo::testbed::VethPair;

namespace {

fs::path makeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / (zavo::testbed::uniqueName("rlab") + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string dnsUpstreamProgram() { return std::string(ZAVO_BINARY_DIR) + "/bin/dns-upstream"; }

}  // namespace

RelayLab::RelayLab() {
  dir_ = makeTempDir();
  try {
    relay_ = std::make_unique<Netns>("rly");
    tunnel_ = std::make_unique<Netns>("tun");
    lan_ = std::make_unique<Netns>("lan");
    tunnelLink_ = std::make_unique<VethPair>(*relay_, *tunnel_, 72);
    lanLink_ = std::make_unique<VethPair>(*relay_, *lan_, 73);
    tunnel_->addAddress(tunnelLink_->b().dev, std::string(kTunnelUpstream) + "/24");
    tunnel_->addAddress(tunnelLink_->b().dev, "2001:db8:72::3/64");
    lan_->addAddress(lanLink_->b().dev, std::string(kLanUpstream) + "/24");
    tunnel_->addAddress("lo", std::string(kShared) + "/32");
    lan_->addAddress("lo", std::string(kShared) + "/32");
    relay_->ip({"route", "add", std::string(kShared) + "/32", "via", kDnsmasq, "dev", tunnelLink_->a().dev, "metric", "10"});
    relay_->ip({"route", "add", std::string(kShared) + "/32", "via", kUnbound, "dev", lanLink_->a().dev, "metric", "20"});
    // Answers to the relay's addresses go back the way they came.
    tunnel_->ip({"route", "add", "198.18.73.0/24", "via", kRelayTunnel});
    lan_->ip({"route", "add", "198.18.72.0/24", "via", kRelayLan});
    startServers();
  } catch (...) {
    servers_.clear();
    lanLink_.reset();
    tunnelLink_.reset();
    lan_.reset();
    tunnel_.reset();
    relay_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw;
  }
}

RelayLab::~RelayLab() {
  captures_.clear();
  servers_.clear();
  lanLink_.reset();
  tunnelLink_.reset();
  lan_.reset();
  tunnel_.reset();
  relay_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void RelayLab::startServers() {
  const std::string d = dir_.string();
  servers_.push_back(tunnel_->spawn(
      {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--bind-interfaces",
       "--listen-address=" + std::string(kDnsmasq), "--listen-address=" + std::string(kDnsmasq6),
       "--except-interface=lo", "--user=root", "--pid-file=" + d + "/dnsmasq.pid",
       "--address=/" + std::string(kTunnelZone) + "/198.18.80.1", "--log-queries", "--log-facility=-"},
      d + "/dnsmasq.log"));

  std::string txt;
  for (int i = 0; i < 10; ++i) txt += " \"" + std::string(239, static_cast<char>('a' + i)) + "\"";
  const std::string conf =
      "server:\n"
      "  interface: " + std::string(kUnbound) + "\n"
      "  port: 53\n  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n"
      "  directory: \"" + d + "\"\n  pidfile: \"" + d + "/unbound.pid\"\n"
      "  use-syslog: no\n  logfile: \"\"\n  verbosity: 1\n  log-queries: yes\n  do-ip6: no\n  do-tcp: yes\n"
      "  access-control: 198.18.0.0/15 allow\n"
      "  max-udp-size: 4096\n  edns-buffer-size: 4096\n"
      "  local-zone: \"" + std::string(kLanZone) + ".\" static\n"
      "  local-data: \"host." + std::string(kLanZone) + ". 60 IN A 198.18.81.1\"\n"
      "  local-data: 'big." + std::string(kLanZone) + ". 60 IN TXT" + txt + "'\n";
  writeFile(dir_ / "unbound.conf", conf);
  servers_.push_back(lan_->spawn({"unbound", "-d", "-c", d + "/unbound.conf"}, d + "/unbound.log"));

  tunnelRecord_ = dir_ / "tunnel-upstream.rec";
  lanRecord_ = dir_ / "lan-upstream.rec";
  servers_.push_back(tunnel_->spawn({dnsUpstreamProgram(), "--listen", kTunnelUpstream, "--listen", "2001:db8:72::3",
                                     "--listen", kShared, "--tag", "72", "--record", tunnelRecord_.string()},
                                    d + "/tunnel-upstream.log"));
  servers_.push_back(lan_->spawn({dnsUpstreamProgram(), "--listen", kLanUpstream, "--listen", kShared, "--tag", "73",
                                  "--record", lanRecord_.string()},
                                 d + "/lan-upstream.log"));

  auto listening = [&](const Netns& ns, const std::string& needle, const char* what) {
    const bool up = zavo::testbed::waitFor([&] {
      const std::string out = ns.run({"ss", "-lntu"}).output;
      return out.find(needle) != std::string::npos;
    });
    if (!up) throw std::runtime_error(std::string(what) + " did not start\n" + logs());
  };
  listening(*tunnel_, std::string(kDnsmasq) + ":53", "dnsmasq");
  listening(*lan_, std::string(kUnbound) + ":53", "unbound");
  listening(*tunnel_, std::string(kTunnelUpstream) + ":53", "dns-upstream (tunnel side)");
  listening(*lan_, std::string(kLanUpstream) + ":53", "dns-upstream (LAN side)");
}

std::vector<zavo::dnsupstream::Arrival> RelayLab::read(const fs::path& file) {
  std::vector<zavo::dnsupstream::Arrival> out;
  std::istringstream in(slurp(file));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    zavo::dnsupstream::Arrival a;
    std::string proto;
    l >> a.ms >> proto >> a.source >> a.sourcePort >> a.id >> a.name;
    a.tcp = proto == "tcp";
    out.push_back(a);
  }
  return out;
}

void RelayLab::dropDns(const Netns& ns) {
  ns.runChecked({"nft", "add", "table", "inet", "rlab"});
  ns.runChecked({"nft", "add", "chain", "inet", "rlab", "input", "{ type filter hook input priority 0 ; }"});
  ns.runChecked({"nft", "add", "rule", "inet", "rlab", "input", "udp", "dport", "53", "drop"});
  ns.runChecked({"nft", "add", "rule", "inet", "rlab", "input", "tcp", "dport", "53", "drop"});
}

void RelayLab::startCapture() {
  const std::string d = dir_.string();
  int i = 0;
  for (const auto* link : {tunnelLink_.get(), lanLink_.get()}) {
    const std::string log = d + (i++ == 0 ? "/tunnel.cap" : "/lan.cap");
    captures_.push_back(relay_->spawn({"tcpdump", "-i", link->a().dev, "-n", "-l", "--immediate-mode", "port", "53"}, log));
    const bool listening = zavo::testbed::waitFor([&] { return slurp(log).find("listening on") != std::string::npos; });
    if (!listening) throw std::runtime_error("tcpdump did not start: " + slurp(log));
  }
}

void RelayLab::stopCapture() {
  for (auto& c : captures_) c.stop();
}

std::string RelayLab::tunnelCapture() const { return slurp(dir_ / "tunnel.cap"); }
std::string RelayLab::lanCapture() const { return slurp(dir_ / "lan.cap"); }

std::string RelayLab::dnsmasqLog() const { return slurp(dir_ / "dnsmasq.log"); }
std::string RelayLab::unboundLog() const { return slurp(dir_ / "unbound.log"); }

std::string RelayLab::logs() const {
  std::string out;
  for (const auto& s : servers_) out += "--- " + s.logFile() + "\n" + s.log();
  return out;
}

}  // namespace dns_relay::testing
