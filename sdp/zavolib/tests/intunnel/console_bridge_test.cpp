// The console reached through a live tunnel: a real library session to a
// simulator PoP, the simulator's loopback bridge forwarding each GET to the
// client's in-tunnel server, and headless Chromium loading the console from
// the bridge. Everything (simulator, client, bridge, browser) runs in a
// namespace of its own with nothing but loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>
#include <zavo/servicesim/console_bridge.hpp>
#include <zavo/servicesim/simulator.hpp>
#include <zavo/testbed/netns.hpp>
#include <zavo/testbed/process.hpp>

#include "base/context.hpp"
#include "base/deployment_config.hpp"
#include "base/zavo_context.hpp"
#include "zavolib/zavo_session.h"

using namespace zavo::zavolib;
using nlohmann::json;
using zavo::testbed::Netns;
using zavo::testbed::waitFor;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDeviceName = "bridge-desk-12";

int deviceInfo(context*, device_info* d) {
  d->device_id = 4242;
  d->conn_type = 1;
  d->os_type = 3;
  d->device_category = 2;
  d->client_version_number = 50100;
  std::snprintf(d->os_version, sizeof d->os_version, "%s", "Debian GNU/Linux 12");
  std::snprintf(d->device_type, sizeof d->device_type, "%s", "LINUX");
  std::snprintf(d->client_version_name, sizeof d->client_version_name, "%s", "5.1.0");
  std::snprintf(d->visible_device_name, sizeof d->visible_device_name, "%s", kDeviceName);
  return 0;
}
int onConnected(context*) { return 0; }
void onDisconnected(context*, int, uint8_t) {}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The text of the first value shown after `data-path="<path>"`.
std::string shownValue(const std::string& dom, const std::string& path) {
  const size_t at = dom.find("data-path=\"" + path + "\"");
  if (at == std::string::npos) return "<missing>";
  const std::string open = "<span class=\"value\">";
  const size_t v = dom.find(open, at);
  if (v == std::string::npos) return "<no value>";
  const size_t end = dom.find("</span>", v);
  return dom.substr(v + open.size(), end - v - open.size());
}

// One raw request to the bridge from inside the namespace; the whole answer.
std::string exchange(const Netns& ns, uint16_t port, const std::string& request) {
  std::string answer;
  ns.enter([&] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return;
    }
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[8192];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) break;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  });
  return answer;
}

class ConsoleBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zavo_init(ZAVO_FEATURE_TLS); }
  static void TearDownTestSuite() { zavo_cleanup(); }

  void SetUp() override {
    if (!zavo::testbed::haveRoot()) GTEST_SKIP() << zavo::testbed::skipReason();
    ns_ = std::make_unique<Netns>("cbr");
    zavo::servicesim::SimulatorOptions o;
    o.scenario.pops[0].address = "127.0.0.1";
    o.scenario.pops[0].udpPorts = {0};
    o.scenario.pops[0].tcpPorts = {0};
    ns_->enter([&] {
      sim_ = std::make_unique<zavo::servicesim::Simulator>(o);
      sim_->start();
    });
    const auto dir = zavo::paths::configDir();
    fs::create_directories(dir);
    std::ofstream(dir / "zavolib.json") << json{{"pop_root_pins", {sim_->rootPin()}}}.dump();
    chmod((dir / "zavolib.json").c_str(), 0600);
    reloadDeploymentConfig();

    // Persisted settings of the account, read when the context is created.
    work_ = zavo::paths::root() / "work";
    fs::create_directories(work_);
    std::ofstream(work_ / "77-settings.json")
        << json{{"keepalive_total_tries", 4}, {"steering_n_candidates", 9}, {"enable_connection_cache", 1}}.dump();
    workText_ = work_.string();
  }

  void TearDown() override {
    if (ctx_ != nullptr) {
      zavo_stop(ctx_);
      worker_.join();
      zavo_delete_context(ctx_);
    }
    sim_.reset();
    reloadDeploymentConfig();
  }

  // A UDP session to the simulator PoP, run inside the namespace.
  bool connectClient() {
    callbacks cbs{};
    cbs.get_device_info = deviceInfo;
    cbs.on_connected = onConnected;
    cbs.on_disconnected = onDisconnected;
    create_context_args args{};
    args.tunnel_capture_id = -1;
    args.work_folder_path = workText_.c_str();
    args.account_id = 77;
    args.use_steering = 1;  // the whole settings file is read only then
    ctx_ = zavoCreateContext(&args, &cbs, nullptr, nullptr);
    const uint16_t udp = sim_->control({{"cmd", "pops"}})["pops"][0]["udp_ports"][0];
    std::snprintf(arg_.dest_ip, sizeof arg_.dest_ip, "%s", "127.0.0.1");
    arg_.dest_port = udp;
    worker_ = std::thread([this] { ns_->enter([this] { zavo_run(ctx_, &arg_, 0); }); });
    if (!waitFor([&] { return zavo_get_state(ctx_) == STATE_CONNECTED_UNAUTH; }, std::chrono::seconds(30))) {
      ADD_FAILURE() << "no tunnel: state " << zavo_get_state(ctx_);
      return false;
    }
    return waitFor([&] {
             const json all = sim_->control({{"cmd", "sessions"}});
             for (const auto& s : all["sessions"])
               if (s["open"] == true) return true;
             return false;
           }) || (ADD_FAILURE() << sim_->control({{"cmd", "sessions"}}).dump(), false);
  }

  std::unique_ptr<zavo::servicesim::ConsoleBridge> openBridge() {
    std::unique_ptr<zavo::servicesim::ConsoleBridge> b;
    ns_->enter([&] { b = std::make_unique<zavo::servicesim::ConsoleBridge>(*sim_); });
    return b;
  }

  zavo::paths::ScopedTestRoot root_;
  std::unique_ptr<Netns> ns_;
  std::unique_ptr<zavo::servicesim::Simulator> sim_;
  fs::path work_;
  std::string workText_;
  context* ctx_ = nullptr;
  connect_arg arg_{};
  std::thread worker_;
};

}  // namespace

// The client's status, content type, cache and security headers and body come
// back through the bridge; what it will not forward is refused plainly.
TEST_F(ConsoleBridgeTest, ForwardsTheClientsAnswersAndRefusesTheRest) {
  ASSERT_TRUE(connectClient());
  auto bridge = openBridge();

  const std::string index = exchange(*ns_, bridge->port(), "GET /ui/index.html HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(index.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) << index;
  EXPECT_TRUE(has(index, "Content-Type: text/html")) << index;
  EXPECT_TRUE(has(index, "Content-Security-Policy: default-src 'self'")) << index;
  EXPECT_TRUE(has(index, "X-Content-Type-Options: nosniff"));
  EXPECT_TRUE(has(index, "Cache-Control: no-cache"));
  EXPECT_TRUE(has(index, "<title>ZavoLib status</title>"));

  const std::string reg = exchange(*ns_, bridge->port(), "GET /zavolib/register_message.json HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(reg.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) << reg;
  EXPECT_TRUE(has(reg, "Content-Type: application/json"));
  const json msg = json::parse(reg.substr(reg.find("\r\n\r\n") + 4));
  EXPECT_EQ(msg.value("visibleDeviceName", ""), kDeviceName);
  EXPECT_EQ(msg.value("clientVersionName", ""), "5.1.0");

  const std::string settings = exchange(*ns_, bridge->port(), "GET /zavolib/settings.json HTTP/1.1\r\n\r\n");
  const json doc = json::parse(settings.substr(settings.find("\r\n\r\n") + 4));
  EXPECT_EQ(doc["keepalive"]["total_tries"], 4);
  EXPECT_EQ(doc["steering"]["candidates"], 9);
  EXPECT_EQ(doc["connection_cache"]["enabled"], 1);
  EXPECT_TRUE(doc["connection_cache"].contains("enabled_gp"));

  struct Case {
    const char* request;
    const char* statusLine;
  } cases[] = {
      {"GET /ui/no-such-file.js HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},       // the client's own miss
      {"POST /getstatus.json HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 "},
      {"GET http://elsewhere/ui/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},      // not an origin-form path
      {"GET /ui/\x01index HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"NONSENSE\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string a = exchange(*ns_, bridge->port(), c.request);
    EXPECT_EQ(a.rfind(c.statusLine, 0), 0u) << a;
  }
}

TEST_F(ConsoleBridgeTest, HeadlessChromiumShowsTheStatusPageFromTheLiveSession) {
  ASSERT_EQ(zavo::testbed::run({"chromium", "--version"}).exitCode, 0) << "chromium is missing: scripts/setup installs it";
  ASSERT_TRUE(connectClient());
  auto bridge = openBridge();
  const fs::path profile = zavo::paths::root() / "chromium";
  fs::create_directories(profile);

  auto chromium = [&](const std::string& option, const fs::path& out) {
    std::vector<std::string> argv = {
        "sh", "-c", "exec \"$@\" >\"$OUT\" 2>>\"$OUT.log\"", "sh", "chromium", "--headless", "--no-sandbox",
        "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", "--no-default-browser-check",
        "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-extensions",
        "--user-data-dir=" + profile.string(), "--window-size=1280,1500", "--hide-scrollbars",
        "--virtual-time-budget=20000", option, bridge->url("/ui/index.html#status")};
    argv = ns_->wrap(argv);
    argv.insert(argv.begin(), {"env", "OUT=" + out.string()});
    const auto r = zavo::testbed::run(argv, std::chrono::seconds(120));
    ASSERT_FALSE(r.timedOut) << "chromium did not finish";
    ASSERT_EQ(r.exitCode, 0) << r.output << readFile(out.string() + ".log");
  };

  const fs::path domFile = profile / "dom.html";
  chromium("--dump-dom", domFile);
  const std::string dom = readFile(domFile);
  ASSERT_TRUE(has(dom, "data-page=\"status\"")) << dom;
  // The registration card, from the request this session really sent.
  EXPECT_TRUE(has(dom, std::string("<dt>Device name</dt><dd>") + kDeviceName + "</dd>")) << dom;
  EXPECT_TRUE(has(dom, "<dt>Client version</dt><dd>5.1.0</dd>"));
  EXPECT_TRUE(has(dom, "<dt>OS version</dt><dd>Debian GNU/Linux 12</dd>"));
  // The settings cards, from the account's persisted settings.
  EXPECT_EQ(shownValue(dom, "keepalive.total_tries"), "4") << dom;
  EXPECT_EQ(shownValue(dom, "steering.candidates"), "9");
  EXPECT_EQ(shownValue(dom, "connection_cache.enabled"), "Enabled");
  EXPECT_TRUE(has(dom, "All runtime settings"));
  EXPECT_FALSE(has(dom, "role=\"alert\"")) << dom;

  const fs::path png = fs::current_path() / "console-bridge.png";
  chromium("--screenshot=" + png.string(), profile / "shot.out");
  ASSERT_TRUE(fs::exists(png));
  EXPECT_GT(fs::file_size(png), 10000u);
}
