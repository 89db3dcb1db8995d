// Process initialisation, contexts, platform services and the logger adapter.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/platform_services.hpp"
#include "base/zavo_context.hpp"
#include "base/zavo_logger.hpp"
#include "channel/zavo_ssl.hpp"

using namespace zavo::zavolib;

namespace {

struct Line {
  std::string module;
  int level;
  std::string text;
};
std::vector<Line> g_lines;
void sink(const log_desc* d, int level, const char*, int, const char* msg) { g_lines.push_back({d->name, level, msg}); }
int count(const std::string& text, int level = -1) {
  int n = 0;
  for (const auto& l : g_lines)
    if (l.text.find(text) != std::string::npos && (level < 0 || l.level == level)) ++n;
  return n;
}

class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    zavo_register_log_file_callback(sink);
    set_file_log_level(0);
  }
  void TearDown() override {
    if (zavo_is_initialized()) zavo_cleanup();
    set_file_log_level(1);
    zavo_register_log_file_callback(nullptr);
  }
};

TEST_F(Api, InitFeaturesAndRepeatedInit) {
  EXPECT_EQ(zavo_is_initialized(), 0);
  zavo_init(0x08);
  EXPECT_EQ(zavo_get_features(), 0x0Au);  // telemetry brings the HTTPS client
  zavo_cleanup();
  EXPECT_EQ(zavo_is_initialized(), 0);
  EXPECT_EQ(zavo_get_features(), 0u);

  zavo_init(0x03);
  zavo_init(0x03);
  EXPECT_EQ(count("ignoring re-init", 3), 1);
  zavo_init(0x13);
  EXPECT_EQ(count("with different set of features", 4), 1);
  EXPECT_EQ(zavo_get_features(), 0x03u);
  EXPECT_STREQ(zavo_get_build_date(), "0.0");
  EXPECT_STREQ(zavo_get_pbs_git_revision(), "0.0");
  EXPECT_EQ(set_ld_level("zavoloop", 1), 0);  // registered by init
  zavo_cleanup();
  EXPECT_EQ(set_ld_level("zavoloop", 1), -1);  // unregistered by clean-up
}

TEST_F(Api, CryptoProviderRegistration) {
  zavo_init(ZAVO_FEATURE_TLS);
  ASSERT_TRUE(cryptoInstalled());
  ICryptoServices* installed = &crypto();
  std::unique_ptr<ICryptoServices> other = std::make_unique<OpenSSLCryptoProvider>();
  EXPECT_FALSE(registerCryptoService(other, false));
  EXPECT_NE(other, nullptr);  // the caller keeps it
  EXPECT_EQ(&crypto(), installed);
  std::unique_ptr<ICryptoServices> none;
  EXPECT_FALSE(registerCryptoService(none, true));
  unsigned char d[32];
  calc_sha256("abc", 3, d);
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
}

TEST(ApiDeath, GuardedCallBeforeInitStopsTheProcess) {
  create_context_args args{};
  callbacks cbs{};
  EXPECT_DEATH(zavo_create_context(&args, &cbs, nullptr), "");
}

std::atomic<int> g_freed{0};
void freeUserData(void* p) {
  if (p == &g_freed) ++g_freed;
}

TEST_F(Api, ContextCopiesArgumentsAndAppliesOptions) {
  zavo_init(0);
  std::string folder = "/nonexistent/work";
  std::string url = "https://telemetry.test";
  create_context_args args{};
  args.user_data = &g_freed;
  args.free_user_data = freeUserData;
  args.force_tcp_connection = 1;
  args.disable_tcp_connection = 1;
  args.work_folder_path = folder.c_str();
  args.telemetry_server_url = url.c_str();
  args.captive_portal_max_wait = 9;
  callbacks cbs{};
  context* ctx = zavo_create_context(&args, &cbs, nullptr);
  ASSERT_NE(ctx, nullptr);
  folder.assign(folder.size(), 'x');  // the host frees or reuses its texts
  url.assign(url.size(), 'y');
  EXPECT_STREQ(ctx->args.work_folder_path, "/nonexistent/work");
  EXPECT_STREQ(ctx->args.telemetry_server_url, "https://telemetry.test");
  EXPECT_EQ(ctx->args.msg_queue_size, 0x500000u);
  EXPECT_EQ(ctx->force_tcp_connection, 1);
  EXPECT_EQ(ctx->disable_tcp_connection, 0);
  EXPECT_EQ(ctx->telemetry_state, 3);
  EXPECT_EQ(ctx->captive_portal_max_wait, 9u);
  EXPECT_EQ(ctx->user_id, -1);
  EXPECT_EQ(count("Creating GeneralPlatformServicesAPI instead ApplePlatformServicesAPI.", 3), 1);
  EXPECT_GE(ctx->pipe_fds[0], 0);
  zavo_delete_context(ctx);
  EXPECT_EQ(g_freed.load(), 1);
  zavo_delete_context(nullptr);
}

TEST_F(Api, CaptivePortalWaitFallsBackToTwoMinutes) {
  zavo_init(0);
  create_context_args args{};
  args.captive_portal_max_wait = 30;
  callbacks cbs{};
  context* ctx = zavo_create_context(&args, &cbs, nullptr);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->captive_portal_max_wait, 2u);
  zavo_delete_context(ctx);
}

TEST_F(Api, SteeringContextReadsPersistedSettings) {
  zavo_init(0);
  const auto dir = std::filesystem::temp_directory_path() / ("zavolib_ctx_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string folder = dir.string();
  FILE* f = std::fopen((dir / "5-settings.json").c_str(), "w");
  std::fputs(R"({"captive_portal_max_wait_minutes": 4, "ssl_want_write_retry_enable_udp": true})", f);
  std::fclose(f);
  create_context_args args{};
  args.use_steering = 1;
  args.work_folder_path = folder.c_str();
  args.account_id = 5;
  args.captive_portal_max_wait = 9;
  callbacks cbs{};
  context* ctx = zavo_create_context(&args, &cbs, nullptr);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->captive_portal_max_wait, 4u);  // the persisted value wins
  EXPECT_TRUE(ctx->ssl_want_write_retry_udp);
  zavo_delete_context(ctx);
  std::filesystem::remove_all(dir);
}

TEST(ApiDeath, SteeringWithoutWorkFolderIsAContractViolation) {
  zavo_init(0);
  create_context_args args{};
  args.use_steering = 1;
  callbacks cbs{};
  EXPECT_DEATH(zavo_create_context(&args, &cbs, nullptr), "");
  zavo_cleanup();
}

bool g_https_called = false;
bool hostHttps(const char*, int, int, int, const char* src) {
  g_https_called = true;
  return src == nullptr;
}
std::vector<uint32_t> g_pinged;
bool hostPing(const char*, uint32_t target, bool) {
  g_pinged.push_back(target);
  return g_pinged.size() == 2;
}

TEST_F(Api, HostPlatformServices) {
  register_log_desc(&zavo_log_trstnw);
  register_log_desc(&zavo_log_network_ping);
  set_ld_level("trstnw", 0);
  set_ld_level("network_ping", 0);
  platform_services none{};
  ApplePlatformServicesAPI empty(none);
  EXPECT_FALSE(empty.perform_https("https://x.test", 1, 1, 1, ""));
  EXPECT_EQ(count("Platform services test_https function pointer is null", 3), 1);

  platform_services ps{hostHttps, hostPing, nullptr};
  ApplePlatformServicesAPI host(ps);
  EXPECT_TRUE(host.perform_https("https://x.test", 1, 1, 1, ""));  // empty source passed as none
  EXPECT_TRUE(g_https_called);
  const HostResolver two = [](const std::string&, const std::vector<std::string>&, const std::string&,
                              std::vector<uint32_t>& out) {
    out = {inet_addr("198.18.0.1"), inet_addr("198.18.0.2")};
    return true;
  };
  EXPECT_EQ(host.perform_ping_host_name("198.18.0.9", {}, two, "pop.test"), 0);
  EXPECT_EQ(g_pinged.size(), 2u);
  const HostResolver fails = [](const std::string&, const std::vector<std::string>&, const std::string&,
                                std::vector<uint32_t>&) { return false; };
  EXPECT_EQ(host.perform_ping_host_name("198.18.0.9", {}, fails, "pop.test"), 38);
  set_ld_level("trstnw", 2);
  set_ld_level("network_ping", 1);
  unregister_log_desc(&zavo_log_trstnw);
  unregister_log_desc(&zavo_log_network_ping);
}

// A loopback HTTP server answering every request with a fixed status line.
class TinyHttp {
 public:
  explicit TinyHttp(const char* status) : status_(status) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const int c = accept(fd_, nullptr, nullptr);
        char buf[2048];
        (void)!recv(c, buf, sizeof buf, 0);
        const std::string resp = std::string("HTTP/1.1 ") + status_ + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ++requests;  // counted before the answer, which is what the client waits for
        (void)!send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  ~TinyHttp() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::atomic<int> requests{0};

 private:
  const char* status_;
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(Api, LibraryHttpsTestRetriesOnHttpErrors) {
  zavo_init(ZAVO_FEATURE_HTTPS);
  register_log_desc(&zavo_log_trstnw);
  set_ld_level("trstnw", 0);
  GeneralPlatformServicesAPI general;
  {
    TinyHttp notFound("404 Not Found");
    EXPECT_FALSE(general.perform_https(notFound.url(), 5, 3, 5, ""));
    EXPECT_EQ(notFound.requests.load(), 3);
    EXPECT_EQ(count("retrying after error"), 2);
  }
  {
    TinyHttp ok("200 OK");
    EXPECT_TRUE(general.perform_https(ok.url(), 5, 0, 5, ""));  // 0 attempts still makes one
    EXPECT_EQ(ok.requests.load(), 1);
  }
  EXPECT_EQ(general.perform_ping_ip("", inet_addr("198.18.0.1"), true), 12);  // no library ping yet
  set_ld_level("trstnw", 2);
  unregister_log_desc(&zavo_log_trstnw);
}

TEST_F(Api, LoggerAdapterOwnsItsRegistration) {
  {
    ZavoLogger logger(&zavo_log_black_list_mgr, true);
    EXPECT_EQ(set_ld_level("black_list_mgr", 2), 0);
    EXPECT_FALSE(logger.wants(zavo::rt::LogLevel::debug));
    logger.log(zavo::rt::LogLevel::debug, "f", 1, "dropped %d", 1);
    logger.log(zavo::rt::LogLevel::warning, "f", 2, "kept %d", 2);
  }
  EXPECT_EQ(count("dropped"), 0);
  EXPECT_EQ(count("kept 2", 3), 1);
  EXPECT_EQ(set_ld_level("black_list_mgr", 2), -1);
}

}  // namespace
