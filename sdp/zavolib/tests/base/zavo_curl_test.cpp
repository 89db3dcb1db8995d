// The HTTPS client wrapper against a loopback HTTPS server; name resolution
// through chosen DNS servers against a dnsmasq on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>
#include <zavo/testbed/process.hpp>

#include "support/https_test_server.hpp"
#include "base/deployment_config.hpp"
#include "discovery/dns_pin.hpp"
#include "base/zavo_curl.hpp"
#include "zavolib/zavo_log.h"

namespace fs = std::filesystem;
using namespace zavo;
using test::HttpRequest;
using test::HttpResponse;
using test::HttpsTestServer;

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

uint16_t freeUdpPort() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

class Cancel : public zavolib::ICancellation {
 public:
  bool isCancelled() const override { return flag.load(); }
  std::atomic<bool> flag{false};
};

class CurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zavo_curl_init();
    dir = root.path();
    server = std::make_unique<HttpsTestServer>(dir / "ca.pem", [this](const HttpRequest& r) { return handle(r); });
    setDeployment("");
  }
  void TearDown() override {
    server.reset();
    fs::remove(paths::configDir() / "zavolib.json");
    zavolib::reloadDeploymentConfig();
  }
  // Deployment settings: the test CA, and the public DNS servers when given.
  void setDeployment(const std::string& dnsServers) {
    paths::ensureDirectory(paths::configDir());
    std::string text = "{\"https_ca_file\": \"" + (dir / "ca.pem").string() + "\"";
    if (!dnsServers.empty()) text += ", \"public_dns_servers\": \"" + dnsServers + "\"";
    text += "}";
    const fs::path cfg = paths::configDir() / "zavolib.json";
    writeFile(cfg, text);
    chmod(cfg.c_str(), 0600);
    zavolib::reloadDeploymentConfig();
  }

  HttpResponse handle(const HttpRequest& r) {
    const std::string path = r.target;
    if (path == "/file") return {200, {}, "segment body", {}};
    if (path == "/missing") return {404, {}, "no", {}};
    if (path == "/stall") return {200, {}, "late", std::chrono::milliseconds(3000)};
    if (path == "/upload") return {200, {}, "ok", {}};
    if (path == "/upload-denied") return {403, {}, "", {}};
    if (path == "/generate_204") return {204, {}, "", {}};
    if (path == "/hello") return {200, {}, "<html>Success</html>", {}};
    if (path == "/login") return {200, {}, "<html>Please sign in</html>", {}};
    if (path == "/empty200") return {200, {}, "", {}};
    if (path == "/redirect") return {302, {{"Location", "https://portal.example.test/signin?from=probe"}}, "", {}};
    if (path == "/redirect-nolocation") return {302, {}, "", {}};
    if (path == "/511") return {511, {}, "", {}};
    if (path == "/403") return {403, {}, "", {}};
    if (path == "/huge") return {200, {}, std::string(zavolib::kCaptivePortalBodyLimit + 1, 'x'), {}};
    return {404, {}, "", {}};
  }

  paths::ScopedTestRoot root;
  fs::path dir;
  std::unique_ptr<HttpsTestServer> server;
};

// ---- downloads ----

TEST_F(CurlTest, DownloadWritesTheBody) {
  const fs::path out = dir / "segment.json";
  EXPECT_EQ(zavo_curl_download_file(server->url("/file").c_str(), out.c_str(), nullptr, (dir / "ca.pem").c_str()),
            CURLE_OK);
  EXPECT_EQ(readAll(out), "segment body");
}

TEST_F(CurlTest, FailedDownloadsLeaveNoFile) {
  const fs::path out = dir / "segment.json";
  struct Case {
    std::string url;
    int code;
  } cases[] = {
      {server->url("/missing"), CURLE_HTTP_RETURNED_ERROR},
      // Name not in the certificate.
      {server->url("/file", "localhost"), CURLE_PEER_FAILED_VERIFICATION},
  };
  for (const auto& c : cases) {
    writeFile(out, "older content");
    EXPECT_EQ(zavo_curl_download_file(c.url.c_str(), out.c_str(), nullptr, (dir / "ca.pem").c_str()), c.code) << c.url;
    EXPECT_FALSE(fs::exists(out)) << c.url;
  }
}

TEST_F(CurlTest, DownloadVerifiesAgainstTheGivenCa) {
  // A CA path that does not hold the server's CA refuses the server.
  test::KeyPtr k = test::makeKey();
  test::X509Ptr other = test::makeCert("Other Root", k.get(), "Other Root", k.get(), true, 9);
  FILE* f = std::fopen((dir / "other.pem").c_str(), "w");
  PEM_write_X509(f, other.get());
  std::fclose(f);
  const fs::path out = dir / "o.json";
  EXPECT_EQ(zavo_curl_download_file(server->url("/file").c_str(), out.c_str(), nullptr, (dir / "other.pem").c_str()),
            CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(CurlTest, DownloadArgumentErrors) {
  EXPECT_EQ(zavo_curl_download_file(nullptr, (dir / "x").c_str(), nullptr, nullptr), CURLE_COULDNT_RESOLVE_HOST);
  EXPECT_EQ(zavo_curl_download_file(server->url("/file").c_str(), (dir / "no-such-dir" / "x").c_str(), nullptr,
                                    nullptr),
            -1);
}

TEST_F(CurlTest, CancelledDownloadIsAbortedAndRemoved) {
  Cancel cancel;
  const fs::path out = dir / "c.json";
  std::thread t([&] {
    testbed::waitFor([&] { return !server->requests().empty(); }, std::chrono::seconds(5));
    cancel.flag = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(zavo_curl_download_file(server->url("/stall").c_str(), out.c_str(), &cancel, (dir / "ca.pem").c_str()),
            CURLE_ABORTED_BY_CALLBACK);
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));  // before the answer came
  EXPECT_FALSE(fs::exists(out));
}

// ---- uploads ----

TEST_F(CurlTest, UploadPostsTheFileWithHeaders) {
  const fs::path file = dir / "log.zip";
  std::string content(70000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  writeFile(file, content);
  const char* headers[] = {"X-Upload-Name: log.zip", "Content-Type: application/octet-stream"};
  EXPECT_EQ(zavo_curl_upload_file(file.c_str(), server->url("/upload").c_str(), headers, 2, false, 1 << 20, 0, 1),
            CURLE_OK);
  const auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, content);
  EXPECT_EQ(reqs[0].headers.at("x-upload-name"), "log.zip");
}

TEST_F(CurlTest, UploadRefusesEmptyAndOversizedFilesWithoutARequest) {
  writeFile(dir / "empty", "");
  writeFile(dir / "big", std::string(101, 'a'));
  EXPECT_EQ(zavo_curl_upload_file((dir / "empty").c_str(), server->url("/upload").c_str(), nullptr, 0, false, 100, 0, 1),
            CURLE_FILESIZE_EXCEEDED);
  EXPECT_EQ(zavo_curl_upload_file((dir / "big").c_str(), server->url("/upload").c_str(), nullptr, 0, false, 100, 0, 1),
            CURLE_FILESIZE_EXCEEDED);
  EXPECT_EQ(zavo_curl_upload_file((dir / "none").c_str(), server->url("/upload").c_str(), nullptr, 0, false, 100, 0, 1),
            CURLE_FAILED_INIT);
  writeFile(dir / "ok", std::string(100, 'a'));
  EXPECT_EQ(zavo_curl_upload_file((dir / "ok").c_str(), server->url("/upload").c_str(), nullptr, 0, false, 100, 0, 0),
            CURLE_FAILED_INIT);
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(CurlTest, UploadErrorsAreNotRetried) {
  writeFile(dir / "f", "data");
  EXPECT_EQ(zavo_curl_upload_file((dir / "f").c_str(), server->url("/upload-denied").c_str(), nullptr, 0, false, 100,
                                  0, 3),
            CURLE_HTTP_RETURNED_ERROR);
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(CurlTest, UploadTimeoutWithOneAttemptReturnsAtOnce) {
  writeFile(dir / "f", "data");
  EXPECT_EQ(zavo_curl_upload_file((dir / "f").c_str(), server->url("/stall").c_str(), nullptr, 0, false, 100, 1, 1),
            CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(CurlTest, StopEndsAnUploadInProgress) {
  writeFile(dir / "f", "data");
  std::thread t([&] {
    testbed::waitFor([&] { return !server->requests().empty(); }, std::chrono::seconds(5));
    EXPECT_FALSE(zavo_curl_stop_upload());
  });
  const auto start = std::chrono::steady_clock::now();
  // The server holds its answer for 3 s; the stop ends the transfer before, and no attempt follows.
  EXPECT_EQ(zavo_curl_upload_file((dir / "f").c_str(), server->url("/stall").c_str(), nullptr, 0, false, 100, 10, 3),
            CURLE_ABORTED_BY_CALLBACK);
  t.join();
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
}

TEST_F(CurlTest, StopBeforeAnUploadDoesNotAffectIt) {
  zavo_curl_stop_upload();
  EXPECT_TRUE(zavo_curl_stop_upload());  // still raised: the previous value
  writeFile(dir / "f", "data");
  EXPECT_EQ(zavo_curl_upload_file((dir / "f").c_str(), server->url("/upload").c_str(), nullptr, 0, false, 100, 0, 1),
            CURLE_OK);
  EXPECT_FALSE(zavolib::uploadStopFlag().isCancelled());
}

// ---- captive-portal probe ----

struct ProbeCase {
  const char* path;
  const char* expected;  // nullptr: none
  int status;
  long http;
  const char* redirect;  // "=" : the probed URL
};

TEST_F(CurlTest, CaptivePortalProbeTable) {
  const ProbeCase cases[] = {
      {"/generate_204", nullptr, ZAVO_CP_NONE, 204, ""},
      {"/generate_204", "", ZAVO_CP_NONE, 204, ""},
      {"/generate_204", "Success", ZAVO_CP_PORTAL, 204, "="},
      {"/hello", nullptr, ZAVO_CP_NONE, 200, ""},
      {"/hello", "Success", ZAVO_CP_NONE, 200, ""},
      {"/hello", "", ZAVO_CP_PORTAL, 200, ""},
      {"/login", "Success", ZAVO_CP_PORTAL, 200, "="},
      {"/empty200", "Success", ZAVO_CP_PORTAL, 200, "="},
      {"/redirect", nullptr, ZAVO_CP_PORTAL, 302, "https://portal.example.test/signin?from=probe"},
      {"/redirect-nolocation", nullptr, ZAVO_CP_UNREACHABLE, 302, ""},
      {"/511", nullptr, ZAVO_CP_PORTAL, 511, ""},
      {"/403", nullptr, ZAVO_CP_UNREACHABLE, 403, ""},
      {"/missing", nullptr, ZAVO_CP_UNREACHABLE, 404, ""},
      {"/huge", nullptr, ZAVO_CP_UNREACHABLE, 200, ""},
  };
  for (const auto& c : cases) {
    const std::string url = server->url(c.path);
    char redirect[256];
    std::memset(redirect, 'Z', sizeof redirect);
    long http = -1;
    EXPECT_EQ(zavo_curl_is_in_captive_portal(url.c_str(), c.expected, redirect, sizeof redirect, &http, nullptr,
                                             nullptr),
              c.status)
        << c.path << " expected=" << (c.expected ? c.expected : "(none)");
    EXPECT_EQ(http, c.http) << c.path;
    EXPECT_EQ(std::string(redirect), std::string(c.redirect) == "=" ? url : c.redirect) << c.path;
  }
}

TEST_F(CurlTest, CaptivePortalRedirectIsCutToTheBuffer) {
  char redirect[11];
  long http = 0;
  EXPECT_EQ(zavo_curl_is_in_captive_portal(server->url("/redirect").c_str(), nullptr, redirect, sizeof redirect, &http,
                                           nullptr, nullptr),
            ZAVO_CP_PORTAL);
  EXPECT_EQ(std::string(redirect), "https://po");
}

TEST_F(CurlTest, CaptivePortalProbeAbortedByCancellation) {
  Cancel cancel;
  cancel.flag = true;
  char redirect[64];
  long http = 0;
  EXPECT_EQ(zavo_curl_is_in_captive_portal(server->url("/stall").c_str(), nullptr, redirect, sizeof redirect, &http,
                                           &cancel, nullptr),
            ZAVO_CP_UNREACHABLE);
}

TEST_F(CurlTest, CaptivePortalProbeBindsToTheInterface) {
  char redirect[64];
  long http = 0;
  EXPECT_EQ(zavo_curl_is_in_captive_portal(server->url("/generate_204").c_str(), nullptr, redirect, sizeof redirect,
                                           &http, nullptr, "lo"),
            ZAVO_CP_NONE);
  // An interface that does not exist cannot carry the probe.
  EXPECT_EQ(zavo_curl_is_in_captive_portal(server->url("/generate_204").c_str(), nullptr, redirect, sizeof redirect,
                                           &http, nullptr, "nosuchif0"),
            ZAVO_CP_UNREACHABLE);
}

// ---- resolution through chosen DNS servers ----

class CurlDnsTest : public CurlTest {
 protected:
  void SetUp() override {
    CurlTest::SetUp();
    port = freeUdpPort();
    dns = testbed::BackgroundProcess(
        {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--bind-interfaces",
         "--listen-address=127.0.0.1", "--port=" + std::to_string(port), "--user=root",
         "--pid-file=" + (dir / "dnsmasq.pid").string(), "--address=/files.test/127.0.0.1", "--log-queries",
         "--log-facility=-"},
        (dir / "dnsmasq.log").string());
    const bool up = testbed::waitFor([&] {
      return testbed::run({"ss", "-lun"}).output.find("127.0.0.1:" + std::to_string(port)) != std::string::npos;
    });
    if (!up) GTEST_SKIP() << "dnsmasq did not start: " << dns.log();
    servers = "127.0.0.1:" + std::to_string(port);
    setDeployment(servers);
  }
  uint16_t port = 0;
  std::string servers;
  testbed::BackgroundProcess dns;
};

TEST_F(CurlDnsTest, UploadResolvesThroughThePublicServersSetting) {
  writeFile(dir / "f", "data");
  const std::string url = server->url("/upload", "files.test");
  EXPECT_EQ(zavo_curl_upload_file((dir / "f").c_str(), url.c_str(), nullptr, 0, true, 100, 0, 1), CURLE_OK);
  EXPECT_NE(dns.log().find("files.test"), std::string::npos);
  // Without the flag the system resolver is used, which does not know the name.
  EXPECT_EQ(zavo_curl_upload_file((dir / "f").c_str(), url.c_str(), nullptr, 0, false, 100, 0, 1),
            CURLE_COULDNT_RESOLVE_HOST);
}

TEST_F(CurlDnsTest, CaptivePortalProbeResolvesThroughThePublicServers) {
  char redirect[64];
  long http = 0;
  EXPECT_EQ(zavo_curl_is_in_captive_portal(server->url("/generate_204", "files.test").c_str(), nullptr, redirect,
                                           sizeof redirect, &http, nullptr, nullptr),
            ZAVO_CP_NONE);
  // A name the servers do not know is a DNS error.
  EXPECT_EQ(zavo_curl_is_in_captive_portal(server->url("/generate_204", "unknown.test").c_str(), nullptr, redirect,
                                           sizeof redirect, &http, nullptr, nullptr),
            ZAVO_CP_DNS_ERROR);
}

TEST_F(CurlDnsTest, PinningHelper) {
  CURL* h = curl_easy_init();
  curl_slist* list = nullptr;
  EXPECT_EQ(zavolib::resolveUrlAndPin(&zavo_log_zavocurl, h, &list, "https://files.test:8443/x", servers.c_str(),
                                      nullptr, 3000),
            CURLE_OK);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->data, "files.test:8443:127.0.0.1");
  curl_slist_free_all(list);
  list = nullptr;
  // Address literals are not resolved; malformed URLs are refused.
  EXPECT_EQ(zavolib::resolveUrlAndPin(&zavo_log_zavocurl, h, &list, "https://127.0.0.1/x", servers.c_str(), nullptr,
                                      3000),
            CURLE_OK);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(zavolib::resolveUrlAndPin(&zavo_log_zavocurl, h, &list, "not a url", servers.c_str(), nullptr, 3000),
            CURLE_URL_MALFORMAT);
  curl_easy_cleanup(h);
}

// ---- small helpers ----

TEST(CurlHelpers, SourceIpBinding) {
  char buf[64];
  long fam = -1;
  sockaddr_storage ss{};
  EXPECT_FALSE(zavo_curl_prepare_source_ip_binding(&ss, buf, sizeof buf, &fam));  // family unset
  EXPECT_FALSE(zavo_curl_prepare_source_ip_binding(nullptr, buf, sizeof buf, &fam));
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  in->sin_family = AF_INET;
  inet_pton(AF_INET, "198.18.0.7", &in->sin_addr);
  EXPECT_FALSE(zavo_curl_prepare_source_ip_binding(&ss, buf, 0, &fam));
  ASSERT_TRUE(zavo_curl_prepare_source_ip_binding(&ss, buf, sizeof buf, &fam));
  EXPECT_STREQ(buf, "198.18.0.7");
  EXPECT_EQ(fam, CURL_IPRESOLVE_V4);
  sockaddr_storage s6{};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&s6);
  in6->sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::5", &in6->sin6_addr);
  ASSERT_TRUE(zavo_curl_prepare_source_ip_binding(&s6, buf, sizeof buf, &fam));
  EXPECT_STREQ(buf, "2001:db8::5");
  EXPECT_EQ(fam, CURL_IPRESOLVE_V6);
  sockaddr_storage su{};
  su.ss_family = AF_UNIX;
  EXPECT_FALSE(zavo_curl_prepare_source_ip_binding(&su, buf, sizeof buf, &fam));
  EXPECT_EQ(fam, 0);
}

TEST(CurlHelpers, EncodeStr) {
  const char text[] = "a b&c/é";
  char out[3 * sizeof text];
  size_t n = 0;
  zavo_curl_encode_str(text, sizeof text - 1, out, &n);
  EXPECT_EQ(std::string(out, n), "a%20b%26c%2F%C3%A9");
  zavo_curl_encode_str(nullptr, 3, out, &n);  // nothing happens
  EXPECT_EQ(n, 18u);
}

}  // namespace
