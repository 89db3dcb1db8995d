#include <zavo/testbed/topology.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace zavo::testbed {
namespace fs = std::filesystem;

namespace {

fs::path makeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / (uniqueName("topo") + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace

Topology::Topology(const TopologyOptions& opts) {
  if (opts.pops < 1 || opts.pops > 8) throw std::invalid_argument("1 to 8 PoPs");
  dir_ = makeTempDir();
  try {
    client_ = std::make_unique<Netns>("cl");
    corp_ = std::make_unique<Netns>("corp");
    for (int i = 0; i < opts.pops; ++i) {
      pops_.push_back(std::make_unique<Netns>("pop" + std::to_string(i)));
      const Netns& pop = *pops_.back();
      clientLinks_.push_back(std::make_unique<VethPair>(*client_, pop, 10 + i));
      corpLinks_.push_back(std::make_unique<VethPair>(pop, *corp_, 100 + i));
      pop.enableForwarding();
      const VethPair& cl = *corpLinks_.back();
      corp_->addRoute(poolIpv4(i, 0) + "/24", cl.a().ipv4);
      corp_->addRoute("2001:db8:f00" + std::to_string(i) + "::/64", cl.a().ipv6);
    }
    if (opts.dnsmasq) startDnsmasq();
    if (opts.nginx) startNginx();
    if (opts.iperf3) startIperf3();
  } catch (...) {
    servers_.clear();
    corpLinks_.clear();
    clientLinks_.clear();
    pops_.clear();
    corp_.reset();
    client_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw;
  }
}

Topology::~Topology() {
  servers_.clear();  // stop the servers before their namespace goes
  corpLinks_.clear();
  clientLinks_.clear();
  pops_.clear();
  corp_.reset();
  client_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void Topology::startDnsmasq() {
  std::string addr = corpIpv4();
  servers_.push_back(corp_->spawn(
      {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
       "--bind-interfaces", "--listen-address=" + addr, "--except-interface=lo", "--user=root",
       "--pid-file=" + (dir_ / "dnsmasq.pid").string(), "--address=/corp.test/" + addr,
       "--address=/corp.test/" + corpIpv6(), "--log-facility=-"},
      (dir_ / "dnsmasq.log").string()));
  bool up = waitFor([&] {
    RunResult r = corp_->run({"ss", "-lun"});
    return r.output.find(addr + ":53") != std::string::npos;
  });
  if (!up) throw std::runtime_error("dnsmasq did not start:\n" + servers_.back().log());
}

void Topology::startNginx() {
  // A test CA and a server certificate for corp.test, made with the openssl tool.
  std::string ca = caCert().string(), caKey = (dir_ / "corp-ca.key").string();
  std::string key = (dir_ / "corp.key").string(), csr = (dir_ / "corp.csr").string();
  std::string crt = (dir_ / "corp.pem").string(), ext = (dir_ / "corp.ext").string();
  runChecked({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", ca,
              "-days", "2", "-subj", "/CN=Zavo Testbed Corp CA"});
  runChecked({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
              "/CN=corp.test"});
  writeFile(ext, "subjectAltName=DNS:corp.test,IP:" + corpIpv4() + "\n");
  runChecked({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-out",
              crt, "-days", "2", "-extfile", ext});
  fs::create_directories(dir_ / "nginx-tmp");
  std::string d = dir_.string();
  std::string conf =
      "daemon off;\nmaster_process off;\nuser root;\npid " + d + "/nginx.pid;\nerror_log " + d +
      "/nginx-error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
      "  client_body_temp_path " + d + "/nginx-tmp/body;\n  proxy_temp_path " + d + "/nginx-tmp/proxy;\n"
      "  fastcgi_temp_path " + d + "/nginx-tmp/fcgi;\n  uwsgi_temp_path " + d + "/nginx-tmp/uwsgi;\n"
      "  scgi_temp_path " + d + "/nginx-tmp/scgi;\n"
      "  server {\n    listen " + corpIpv4() + ":80;\n    listen " + corpIpv4() + ":443 ssl;\n"
      "    listen [" + corpIpv6() + "]:80;\n"
      "    ssl_certificate " + crt + ";\n    ssl_certificate_key " + key + ";\n"
      "    location / { default_type text/plain; return 200 \"corp-ok\\n\"; }\n  }\n}\n";
  writeFile(dir_ / "nginx.conf", conf);
  servers_.push_back(corp_->spawn({"nginx", "-c", (dir_ / "nginx.conf").string(), "-p", d},
                                  (dir_ / "nginx.log").string()));
  waitTcp(corpIpv4(), 80);
  waitTcp(corpIpv4(), 443);
}

void Topology::startIperf3() {
  servers_.push_back(corp_->spawn({"iperf3", "-s", "-B", corpIpv4(), "-p", "5201"},
                                  (dir_ / "iperf3.log").string()));
  waitTcp(corpIpv4(), 5201);
}

void Topology::waitTcp(const std::string& addr, int port) const {
  bool up = waitFor([&] {
    bool ok = false;
    corp_->enter([&] {
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
      ok = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      close(s);
    });
    return ok;
  });
  if (!up) throw std::runtime_error("no server on " + addr + ":" + std::to_string(port) + "\n" + serverLogs());
}

std::string Topology::serverLogs() const {
  std::string out;
  for (const auto& s : servers_) out += "--- " + s.logFile() + "\n" + s.log();
  std::ifstream e(dir_ / "nginx-error.log");
  if (e) out += "--- nginx-error.log\n" + std::string(std::istreambuf_iterator<char>(e), {});
  return out;
}

}  // namespace zavo::testbed
