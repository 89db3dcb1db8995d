// The console in a real browser: headless Chromium loads /ui/index.html from a
// loopback server that serves the assets through the "ui" route handler and
// the four JSON pages from fixtures. Chromium runs in a namespace of its own
// with nothing but loopback, so nothing it does can leave the machine.
#include "intunnel/web_ui.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zavo/testbed/netns.hpp>

namespace {

namespace fs = std::filesystem;
using zavo::testbed::Netns;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string fixture(const std::string& name) {
  return readFile(fs::path(ZAVO_SOURCE_DIR) / "sdp/zavolib/tests/fixtures/webui" / name);
}

// A small HTTP/1.1 server (one request per connection) inside the namespace.
class ConsoleServer {
 public:
  ConsoleServer(const Netns& ns, std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    ns.enter([&] {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0)
        throw std::runtime_error("cannot listen on loopback");
      socklen_t len = sizeof a;
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    });
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ConsoleServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : workers_) t.join();
    close(fd_);
  }

  std::string url(const std::string& hash) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/ui/index.html" + hash;
  }
  std::vector<std::string> requested() {
    std::lock_guard<std::mutex> l(mutex_);
    return requested_;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      workers_.emplace_back([this, c] {
        serve(c);
        close(c);
      });
    }
  }

  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return;  // a preconnect that never sends
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    const size_t sp1 = req.find(' ');
    const size_t sp2 = req.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    const std::string target = req.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string path = target.substr(0, target.find('?'));
    {
      std::lock_guard<std::mutex> l(mutex_);
      requested_.push_back(path);
    }
    int status = 404;
    std::string type = "text/plain";
    std::string body = "not found";
    std::vector<std::pair<std::string, std::string>> headers;
    if (path.rfind("/ui", 0) == 0) {
      const auto r = zavo::http::serveWebUi(path);
      status = r.status;
      type = r.contentType;
      body = r.body;
      for (const auto& [n, v] : r.headers) headers.emplace_back(n, v);
    } else if (auto it = pages_.find(path); it != pages_.end()) {
      status = 200;
      type = "application/json";
      body = it->second;
    }
    std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " NOTFOUND") + "\r\n";
    out += "Content-Type: " + type + "\r\n";
    for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (size_t off = 0; off < out.size();) {
      ssize_t n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  std::map<std::string, std::string> pages_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::vector<std::string> requested_;
};

class WebUiBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zavo::testbed::haveRoot()) GTEST_SKIP() << zavo::testbed::skipReason();
    ASSERT_EQ(zavo::testbed::run({"chromium", "--version"}).exitCode, 0)
        << "chromium is missing: scripts/setup installs it";
    ns_ = std::make_unique<Netns>("ui");
    profile_ = fs::temp_directory_path() / zavo::testbed::uniqueName("chromium");
    fs::create_directories(profile_);
  }
  void TearDown() override {
    if (!profile_.empty()) fs::remove_all(profile_);
  }

  // Runs headless Chromium in the namespace with one output option; its
  // standard output goes to `out`. Virtual time lets the page's scripts and
  // fetches finish before the DOM or the picture is taken.
  void chromium(const std::string& url, const std::string& option, const fs::path& out) {
    std::vector<std::string> argv = {
        "sh", "-c", "exec \"$@\" >\"$OUT\" 2>>\"$OUT.log\"", "sh", "chromium", "--headless", "--no-sandbox",
        "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", "--no-default-browser-check",
        "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-extensions",
        "--user-data-dir=" + profile_.string(), "--window-size=1280,1500", "--hide-scrollbars",
        "--virtual-time-budget=20000", option, url};
    argv = ns_->wrap(argv);
    argv.insert(argv.begin(), {"env", "OUT=" + out.string()});
    const auto r = zavo::testbed::run(argv, std::chrono::seconds(120));
    ASSERT_FALSE(r.timedOut) << "chromium did not finish";
    ASSERT_EQ(r.exitCode, 0) << r.output << readFile(out.string() + ".log");
  }

  std::string dumpDom(ConsoleServer& server, const std::string& hash) {
    const fs::path out = profile_ / "dom.html";
    chromium(server.url(hash), "--dump-dom", out);
    return readFile(out);
  }

  static fs::path outputDir() {
    fs::path dir = fs::current_path() / "web_ui_screenshots";
    fs::create_directories(dir);
    return dir;
  }

  std::unique_ptr<Netns> ns_;
  fs::path profile_;
};

bool has(const std::string& dom, const std::string& text) { return dom.find(text) != std::string::npos; }

std::map<std::string, std::string> goodPages() {
  return {{"/zavolib/settings.json", fixture("settings.json")},
          {"/zavolib/register_message.json", fixture("register_message.json")},
          {"/zavolib/steering/samples.json", fixture("samples.json")},
          {"/zavolib/connect-time/history.json", fixture("history.json")}};
}

TEST_F(WebUiBrowser, StatusPageShowsOnlyListedRegistrationFieldsAndTheSettings) {
  ConsoleServer server(*ns_, goodPages());
  const std::string dom = dumpDom(server, "#status");
  ASSERT_TRUE(has(dom, "data-page=\"status\"")) << dom;
  EXPECT_TRUE(has(dom, "<title>ZavoLib status</title>"));
  EXPECT_TRUE(has(dom, "Device registration and runtime settings for support"));
  // Registration: listed fields with their display rules, nothing else.
  EXPECT_TRUE(has(dom, "<dt>Device name</dt><dd>support-laptop-7</dd>")) << dom;
  EXPECT_TRUE(has(dom, "<dt>Tunnel transport</dt><dd>TCP</dd>"));
  EXPECT_TRUE(has(dom, "<dt>Network</dt><dd>WIRED ETHERNET</dd>"));
  EXPECT_TRUE(has(dom, "<dt>All MAC addresses</dt><dd>02:00:5e:10:00:01, 02:00:5e:10:00:02</dd>"));
  EXPECT_FALSE(has(dom, "data-key=\"clientReleaseGroup\""));  // UNSPECIFIED is hidden
  EXPECT_FALSE(has(dom, "data-key=\"visibleDeviceId\""));     // empty string
  EXPECT_FALSE(has(dom, "LEAKCHECK"));
  EXPECT_FALSE(has(dom, "authToken"));
  EXPECT_FALSE(has(dom, "BEGIN CERTIFICATE"));
  // Summary cards: switch numbers, booleans and the pushed badge.
  EXPECT_TRUE(has(dom, "data-path=\"preflight_connectivity_test\"><dt>Preflight connectivity test</dt><dd>"
                       "<span class=\"value\">Not set</span>"))
      << dom;
  EXPECT_TRUE(has(dom, "<dt>Connection cache enabled</dt><dd><span class=\"value\">Enabled</span> <span class=\"badge badge-gp\" "
                       "title=\"Value pushed by the service\">GP on</span>"));
  EXPECT_TRUE(has(dom, "<dt>Connection cache captive portal enabled</dt><dd><span class=\"value\">Disabled</span> <span "
                       "class=\"badge badge-gp\" title=\"Value pushed by the service\">GP not set</span>"));
  EXPECT_TRUE(has(dom, "<dt>Steering udp candidates before tcp fallback</dt>"));  // udp, tcp: not abbreviations
  // All settings: grouped, abbreviations, "_gp" rows folded into their base.
  EXPECT_TRUE(has(dom, "All runtime settings"));
  EXPECT_TRUE(has(dom, "<caption>General</caption>"));
  EXPECT_TRUE(has(dom, "<tr data-path=\"steering.sta_hardcoded\"><th scope=\"row\">STA hardcoded</th>"));
  EXPECT_TRUE(has(dom, "<tr data-path=\"sa_pop_selection.interval_minutes\">"));
  EXPECT_TRUE(has(dom, "<tr data-path=\"connection_cache.validity_period\">"));
  EXPECT_FALSE(has(dom, "data-path=\"connection_cache.validity_period_gp\""));
  EXPECT_FALSE(has(dom, "role=\"alert\""));
  // The sources were read from the library's pages, beside /ui/.
  const auto paths = server.requested();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/zavolib/settings.json"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/zavolib/register_message.json"), paths.end());
}

TEST_F(WebUiBrowser, SettingsErrorShowsTheNoticeAndAnyOtherHashShowsStatus) {
  auto pages = goodPages();
  pages["/zavolib/settings.json"] = fixture("settings_error.json");
  pages.erase("/zavolib/register_message.json");  // 404: no registration yet
  ConsoleServer server(*ns_, pages);
  const std::string dom = dumpDom(server, "#no-such-page");
  ASSERT_TRUE(has(dom, "data-page=\"status\"")) << dom;
  EXPECT_TRUE(has(dom, "<div class=\"notice notice-error\" role=\"alert\">")) << dom;
  EXPECT_TRUE(has(dom, "settings store is not readable yet"));
  EXPECT_TRUE(has(dom, ">Retry</button>"));
  EXPECT_FALSE(has(dom, "All runtime settings"));
  EXPECT_FALSE(has(dom, "data-path=\"keepalive.total_tries\""));
  EXPECT_TRUE(has(dom, "Registration unavailable"));
  EXPECT_TRUE(has(dom, "It may not exist until the first registration attempt."));
}

TEST_F(WebUiBrowser, SteeringAndConnectTimesPagesRender) {
  ConsoleServer server(*ns_, goodPages());
  const std::string steering = dumpDom(server, "#steering");
  ASSERT_TRUE(has(steering, "data-page=\"steering\"")) << steering;
  EXPECT_TRUE(has(steering, "SA PoP selection sample history"));
  EXPECT_TRUE(has(steering, "<div class=\"tile-label\">Success rate</div><div class=\"tile-value\">67%</div>"))
      << steering;
  EXPECT_TRUE(has(steering, "<div class=\"tile-label\">Samples held</div><div class=\"tile-value\">3 of 10</div>"));
  EXPECT_TRUE(has(steering, "<span class=\"error-text\">ERR_NO_CONNECTIVITY</span>"));
  // Newest first.
  EXPECT_LT(steering.find("data-run=\"12\""), steering.find("data-run=\"11\""));
  EXPECT_LT(steering.find("data-run=\"11\""), steering.find("data-run=\"10\""));

  const std::string times = dumpDom(server, "#connect-times");
  ASSERT_TRUE(has(times, "data-page=\"connect-times\"")) << times;
  EXPECT_TRUE(has(times, "Per-phase timings of the last connects, as reported to telemetry"));
  EXPECT_TRUE(has(times, "<div class=\"tile-label\">Last connect</div><div class=\"tile-value\">1.20 s</div>"))
      << times;
  EXPECT_TRUE(has(times, "<div class=\"tile-value\">DNS resolve</div>"));
  // Averages, slowest first: DNS resolve (2 s) before Zavorun start (300 ms).
  EXPECT_TRUE(has(times, "<tr><td>DNS resolve</td><td>2.00 s</td><td>2</td><td>1.00 s</td><td>3.00 s</td></tr>"));
  EXPECT_LT(times.find("<tr><td>DNS resolve</td>"), times.find("<tr><td>Zavorun start</td>"));
  EXPECT_TRUE(has(times, "slept 1.50 s"));
  EXPECT_TRUE(has(times, ">user wait</span>"));
  EXPECT_TRUE(has(times, ">clean</span>"));
}

// Pictures of the three pages for people to look at (not compared).
TEST_F(WebUiBrowser, Screenshots) {
  ConsoleServer server(*ns_, goodPages());
  for (const std::string page : {"status", "steering", "connect-times"}) {
    const fs::path png = outputDir() / ("console-" + page + ".png");
    fs::remove(png);
    chromium(server.url("#" + page), "--screenshot=" + png.string(), profile_ / "shot.out");
    ASSERT_TRUE(fs::exists(png)) << page;
    EXPECT_GT(fs::file_size(png), 10000u) << page;
  }
}

}  // namespace
