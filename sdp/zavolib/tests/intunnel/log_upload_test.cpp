// Periodic log upload and the periodic log sender against an HTTPS endpoint on
// loopback (the simulator's endpoint) that checks X-Verify with the
// deployment's verification prefix.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>
#include <zavo/servicesim/log_upload_server.hpp>

#include "support/test_pki.hpp"
#include "support/log_capture_support.hpp"
#include "base/context.hpp"
#include "base/deployment_config.hpp"
#include "intunnel/log_upload.hpp"
#include "intunnel/periodic_logs.hpp"
#include "base/zavo_os.h"
#include "channel/zavo_ssl.hpp"

namespace fs = std::filesystem;
using namespace zavo;
using namespace zavo::zavolib;

namespace {

constexpr const char* kPrefix = "test-prefix1";  // the deployment's value, not the built-in one


using Request = servicesim::LogUploadRecord;

// The simulator's log-upload endpoint on 127.0.0.1 with a certificate for
// "localhost" from a CA made for the test.
class UploadEndpoint {
 public:
  explicit UploadEndpoint(const fs::path& dir) {
    key_ = test::makeKey();
    ca_ = test::makeCert("Log Test CA", key_.get(), "Log Test CA", key_.get(), true, 1);
    leafKey_ = test::makeKey();
    leaf_ = makeLeaf();
    caFile = dir / "ca.pem";
    writePem(caFile, [&](FILE* f) { PEM_write_X509(f, ca_.get()); });
    writePem(dir / "leaf.pem", [&](FILE* f) { PEM_write_X509(f, leaf_.get()); });
    writePem(dir / "leaf.key", [&](FILE* f) { PEM_write_PrivateKey(f, leafKey_.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    servicesim::LogUploadServerOptions o;
    o.certFile = (dir / "leaf.pem").string();
    o.keyFile = (dir / "leaf.key").string();
    o.verificationPrefix = kPrefix;
    server_ = std::make_unique<servicesim::LogUploadServer>(o);
    server_->start();
    port = server_->port();
  }
  std::string url() const { return "https://localhost:" + std::to_string(port); }
  std::vector<Request> requests() const { return server_->records(); }
  void setHandler(servicesim::LogUploadServer::Rule h) { server_->setRule(std::move(h)); }

  fs::path caFile;
  uint16_t port = 0;

 private:
  template <typename F>
  static void writePem(const fs::path& p, F write) {
    FILE* f = fopen(p.c_str(), "w");
    write(f);
    fclose(f);
  }
  test::X509Ptr makeLeaf() {
    test::X509Ptr x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 2);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
    X509_set_pubkey(x.get(), leafKey_.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x.get(), X509_get_subject_name(ca_.get()));
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, ca_.get(), x.get(), nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost");
    X509_add_ext(x.get(), san, -1);
    X509_EXTENSION_free(san);
    X509_sign(x.get(), key_.get(), EVP_sha256());
    return x;
  }

  test::KeyPtr key_, leafKey_;
  test::X509Ptr ca_, leaf_;
  std::unique_ptr<servicesim::LogUploadServer> server_;
};

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

class LogUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cryptoInstalled()) {
      std::unique_ptr<ICryptoServices> p = std::make_unique<OpenSSLCryptoProvider>();
      registerCryptoService(p, false);
    }
    root_ = std::make_unique<paths::ScopedTestRoot>();
    dir_ = root_->path() / "work";
    fs::create_directories(dir_);
    endpoint_ = std::make_unique<UploadEndpoint>(dir_);
    paths::ensureDirectory(paths::configDir(), fs::perms(0755));
    const fs::path cfg = paths::configDir() / "zavolib.json";
    writeFile(cfg, nlohmann::json{{"log_verification_prefix", kPrefix},
                                  {"https_ca_file", endpoint_->caFile.string()},
                                  {"log_upload_url", endpoint_->url()}}
                       .dump());
    chmod(cfg.c_str(), 0600);
    reloadDeploymentConfig();
    captureLibraryLog();
    set_file_log_level(0);
    zavo_log_zavocurl.level = 0;
    zavo_log_zavoapi.level = 0;
  }
  void TearDown() override {
    zavo_register_log_file_callback(nullptr);
    endpoint_.reset();
    root_.reset();
    reloadDeploymentConfig();
  }

  LogUploadArgs args(const std::string& url) {
    LogUploadArgs a;
    a.account = "acme";
    a.user = "alice";
    a.deviceId = 0xabcdef12345ULL;
    a.osType = 3;
    a.clientVersion = "4.2.1";
    a.url = url;
    return a;
  }

  std::unique_ptr<paths::ScopedTestRoot> root_;
  fs::path dir_;
  std::unique_ptr<UploadEndpoint> endpoint_;
};

TEST(LogUploadNames, PrefixOsNameAndReferenceId) {
  const struct {
    const char* path;
    const char* prefix;
  } prefixes[] = {
      {"/var/log/zavo/tunnel_2024.log", "tunnel"},
      {"tunnel_2024.log", "tunnel"},
      {"C:\\logs\\agent_1.txt", "agent"},
      {"/a_b/plain.log", "unknown"},            // underscore only in the folder
      {"/x/abcdefghijklmnopq_1.log", "unknown"},  // 17 characters before it
      {"/x/abcdefghijklmnop_1.log", "abcdefghijklmnop"},
      {"/x/_lead.log", "unknown"},
  };
  for (const auto& c : prefixes) EXPECT_EQ(logUploadPrefix(c.path), c.prefix) << c.path;

  EXPECT_STREQ(logUploadOsName(3), "linux");
  EXPECT_STREQ(logUploadOsName(8), "chrome");
  EXPECT_STREQ(logUploadOsName(6), "unknown");
  EXPECT_STREQ(logUploadOsName(42), "unknown");

  // The historic formula in wide arithmetic: R wraps to a signed 32-bit value,
  // the id is R's signed remainder by 1e9 read as unsigned.
  for (int r : {0, 1, 7, 21, 22, 23, 42, 1000, 12345, 2147483647}) {
    const int64_t wide = static_cast<int64_t>(r) * 100000000LL;
    int64_t wrapped = wide & 0xffffffffLL;
    if (wrapped >= 0x80000000LL) wrapped -= 0x100000000LL;
    const int64_t rem = wrapped - (wrapped / 1000000000LL) * 1000000000LL;
    EXPECT_EQ(logUploadReferenceId(r), static_cast<uint32_t>(static_cast<int32_t>(rem))) << r;
  }
  // 22 * 1e8 wraps negative: the id is a large unsigned number, as the service expects.
  EXPECT_GT(logUploadReferenceId(22), 2000000000u);
}

TEST_F(LogUpload, UploadsFileWithVerifiedHeaders) {
  const std::string content = "line one\nline two\n";
  writeFile(dir_ / "tunnel_2024.log", content);
  ASSERT_EQ(zavo_upload_periodic_logs((dir_ / "tunnel_2024.log").c_str(), "acme", "alice", 0xabcdef12345ULL, 3,
                                      "4.2.1", endpoint_->url().c_str(), 0),
            0);
  const auto reqs = endpoint_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Request& r = reqs[0];
  EXPECT_TRUE(r.verified);  // digest over the deployment's prefix, not a built-in one
  EXPECT_EQ(r.body, content);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.suffix, ".log");
  EXPECT_EQ(r.account, "acme");
  EXPECT_EQ(r.user, "alice");
  // /upload_vpn_logs/v2/<id>/<devid>_linux_4.2.1_tunnel_<14 digits>_<id, 8+ digits>
  const std::string pre = "/upload_vpn_logs/v2/";
  ASSERT_EQ(r.target.rfind(pre, 0), 0u) << r.target;
  const std::string& id = r.referenceId;
  const std::string& name = r.storedName;
  EXPECT_EQ(name.rfind("abcdef12345_linux_4.2.1_tunnel_", 0), 0u) << name;
  char idText[16];
  snprintf(idText, sizeof idText, "%08u", static_cast<unsigned>(std::stoul(id)));
  EXPECT_EQ(name.substr(name.size() - strlen(idText)), idText);
  EXPECT_EQ(name.size(), strlen("abcdef12345_linux_4.2.1_tunnel_") + 14 + 1 + strlen(idText));
  EXPECT_TRUE(fs::exists(dir_ / "tunnel_2024.log"));  // removal is the sender's job
}

TEST_F(LogUpload, DefaultHostAndRefusals) {
  writeFile(dir_ / "app_1.log", "data");
  const std::string file = (dir_ / "app_1.log").string();
  // The default host is the deployment setting.
  EXPECT_EQ(zavo_upload_periodic_logs(file.c_str(), "acme", "alice", 1, 3, "1.0", "", 1), 0);
  EXPECT_EQ(endpoint_->requests().size(), 1u);

  const std::string missing = (dir_ / "missing_1.log").string();  // outlives the table
  const std::string longUrl = endpoint_->url() + "/" + std::string(390 - endpoint_->url().size() - 1, 'p');
  ASSERT_EQ(longUrl.size(), 390u);
  const struct {
    const char *path, *account, *user, *version, *url;
    uint8_t useDefault;
    int want;
  } cases[] = {
      {file.c_str(), "acme", "alice", "1.0", "", 0, 69},              // no URL, default not allowed
      {file.c_str(), "acme", "alice", "1.0", longUrl.c_str(), 0, 86}, // whole URL 400+
      {file.c_str(), "", "alice", "1.0", nullptr, 1, 69},
      {file.c_str(), "acme", nullptr, "1.0", nullptr, 1, 69},
      {file.c_str(), "acme", "alice", "", nullptr, 1, 69},
      {nullptr, "acme", "alice", "1.0", nullptr, 1, 69},
      {file.c_str(), "acme", "alice\r\nX-Evil: 1", "1.0", nullptr, 1, 69},  // header injection
      {missing.c_str(), "acme", "alice", "1.0", nullptr, 1, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zavo_upload_periodic_logs(c.path, c.account, c.user, 1, 3, c.version, c.url, c.useDefault), c.want)
        << (c.path ? c.path : "(null)") << " " << (c.url ? c.url : "(null)");
  EXPECT_EQ(endpoint_->requests().size(), 1u);
  EXPECT_TRUE(logged("url truncation occurred, actual size:"));

  // Plain HTTP is refused before anything is sent; so is a server status >= 400.
  const std::string http = "http://localhost:" + std::to_string(endpoint_->port);
  EXPECT_EQ(zavo_upload_periodic_logs(file.c_str(), "acme", "alice", 1, 3, "1.0", http.c_str(), 0),
            1 /* CURLE_UNSUPPORTED_PROTOCOL */);
  endpoint_->setHandler([](const Request&) { return 500; });
  EXPECT_EQ(zavo_upload_periodic_logs(file.c_str(), "acme", "alice", 1, 3, "1.0", nullptr, 1),
            22 /* CURLE_HTTP_RETURNED_ERROR */);
  EXPECT_TRUE(logged("upload_file failed with http status: 500"));

  // A client with another verification prefix is refused by the endpoint.
  const fs::path cfg = paths::configDir() / "zavolib.json";
  writeFile(cfg, nlohmann::json{{"https_ca_file", endpoint_->caFile.string()}}.dump());
  reloadDeploymentConfig();
  endpoint_->setHandler({});
  EXPECT_EQ(zavo_upload_periodic_logs(file.c_str(), "acme", "alice", 1, 3, "1.0", endpoint_->url().c_str(), 0), 22);
  const auto reqs = endpoint_->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_FALSE(reqs.back().verified);
  EXPECT_EQ(reqs.back().status, 403u);
}

TEST_F(LogUpload, EmptyAndOversizedFilesAndSymlinks) {
  writeFile(dir_ / "empty_1.log", "");
  EXPECT_EQ(zavoUploadPeriodicLogFile(dir_ / "empty_1.log", args(endpoint_->url())), 0);

  {  // sparse: over the limit without using the disk
    const int fd = open((dir_ / "huge_1.log").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(ftruncate(fd, kLogUploadMaxFileSize + 1), 0);
    close(fd);
  }
  EXPECT_EQ(zavoUploadPeriodicLogFile(dir_ / "huge_1.log", args(endpoint_->url())), 63 /* kept, reported */);
  EXPECT_TRUE(logged("File is too big"));

  writeFile(dir_ / "secret", "not a log");
  fs::create_symlink(dir_ / "secret", dir_ / "link_1.log");
  EXPECT_EQ(zavoUploadPeriodicLogFile(dir_ / "link_1.log", args(endpoint_->url())), 2 /* CURLE_FAILED_INIT */);
  EXPECT_TRUE(endpoint_->requests().empty());
}

// Only a stored file counts: a redirect is neither followed nor taken as done,
// and a server the deployment's CA does not vouch for gets nothing.
TEST_F(LogUpload, RedirectsAndUntrustedServersKeepTheFile) {
  writeFile(dir_ / "app_1.log", "data");
  const std::string file = (dir_ / "app_1.log").string();
  for (unsigned status : {301u, 302u, 307u, 308u}) {
    endpoint_->setHandler([status](const Request&) { return status; });
    EXPECT_EQ(zavo_upload_periodic_logs(file.c_str(), "acme", "alice", 1, 3, "1.0", nullptr, 1),
              22 /* CURLE_HTTP_RETURNED_ERROR */)
        << status;
  }
  EXPECT_EQ(endpoint_->requests().size(), 4u);  // one request each, nothing followed
  EXPECT_TRUE(logged("upload_file not stored, http status: 307"));

  // Without the deployment's CA the test server's certificate is not trusted.
  endpoint_->setHandler({});
  const fs::path cfg = paths::configDir() / "zavolib.json";
  writeFile(cfg, nlohmann::json{{"log_verification_prefix", kPrefix}}.dump());
  reloadDeploymentConfig();
  EXPECT_EQ(zavo_upload_periodic_logs(file.c_str(), "acme", "alice", 1, 3, "1.0", endpoint_->url().c_str(), 0),
            60 /* CURLE_PEER_FAILED_VERIFICATION */);
  // With the CA but the wrong name (the certificate is for "localhost").
  writeFile(cfg, nlohmann::json{{"log_verification_prefix", kPrefix}, {"https_ca_file", endpoint_->caFile.string()}}
                     .dump());
  reloadDeploymentConfig();
  const std::string byAddress = "https://127.0.0.1:" + std::to_string(endpoint_->port);
  EXPECT_EQ(zavo_upload_periodic_logs(file.c_str(), "acme", "alice", 1, 3, "1.0", byAddress.c_str(), 0),
            60 /* CURLE_PEER_FAILED_VERIFICATION */);
  EXPECT_EQ(endpoint_->requests().size(), 4u);
}

// ----------------------------------------------------------------- sender

struct SenderHost {
  std::string folder;
  int deviceCalls = 0;
  int deviceResult = 0;
};
SenderHost* g_host = nullptr;

int hostDeviceInfo(context*, device_info* info) {
  ++g_host->deviceCalls;
  if (g_host->deviceResult != 0) return g_host->deviceResult;
  info->device_id = 0x1234;
  info->os_type = 3;
  snprintf(info->client_version_name, sizeof info->client_version_name, "4.2.1");
  return 0;
}
int g_hookCalls = 0;
int hookDeviceInfo(context*, device_info* info) {
  if (info->device_id == 0x1234) ++g_hookCalls;  // the record the host filled
  return 0;
}
void hostLogsFolder(char* folder, size_t cap, void*) { snprintf(folder, cap, "%s", g_host->folder.c_str()); }

class LogSender : public LogUpload {
 protected:
  void SetUp() override {
    LogUpload::SetUp();
    logs_ = dir_ / "logs";
    fs::create_directory(logs_);
    chmod(logs_.c_str(), 0700);
    host_.folder = logs_.string();
    g_host = &host_;
    ctx_.cbs.get_device_info = hostDeviceInfo;
    ctx_.cbs.get_periodic_logs = hostLogsFolder;
    ctx_.telemetry_cbs.get_device_info = hookDeviceInfo;
    g_hookCalls = 0;
    ctx_.account_name = "acme";
    ctx_.user_name = "alice";
    url_ = endpoint_->url();
    ctx_.service_urls.logsUpload = url_;
    ctx_.stop_periodic_logs = &stop_;
  }
  void TearDown() override {
    g_host = nullptr;
    LogUpload::TearDown();
  }
  // Runs the body on a thread record, as the core does, and waits for it.
  void runThread() {
    zavo_thread t{};
    ASSERT_EQ(zavo_start_thread(&t, send_logs_proc, &ctx_, "periodic logs"), 0);
    zavo_close_thread(&t, false);
    EXPECT_EQ(t.running, 0);
  }
  std::vector<std::string> remaining() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(logs_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> uploadedPrefixes() {
    std::vector<std::string> out;
    for (const auto& r : endpoint_->requests()) {
      EXPECT_TRUE(r.verified);
      out.push_back(r.body);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path logs_;
  SenderHost host_;
  context ctx_;
  AtomicStopFlag stop_;
  std::string url_;
};

TEST_F(LogSender, UploadsRegularFilesOnlyAndRemovesWhatWasTaken) {
  writeFile(logs_ / "good_1.log", "good");
  writeFile(logs_ / ".hidden_1.log", "hidden");
  writeFile(logs_ / "bad_1.log", "bad");  // the endpoint refuses it: kept for the next run
  writeFile(logs_ / "empty_1.log", "");   // nothing to send: removed
  {
    const int fd = open((logs_ / "huge_1.log").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(ftruncate(fd, kLogUploadMaxFileSize + 1), 0);
    close(fd);
  }
  writeFile(dir_ / "secret", "root only");
  fs::create_symlink(dir_ / "secret", logs_ / "link_1.log");
  ASSERT_EQ(mkfifo((logs_ / "fifo_1.log").c_str(), 0600), 0);
  fs::create_directory(logs_ / "sub_1.log");
  const bool root = geteuid() == 0;
  if (root) {
    writeFile(logs_ / "other_1.log", "someone else's");
    ASSERT_EQ(chown((logs_ / "other_1.log").c_str(), 12345, 12345), 0);
  }
  endpoint_->setHandler([](const Request& r) { return r.body == "bad" ? 500 : 200; });

  runThread();

  EXPECT_EQ(uploadedPrefixes(), (std::vector<std::string>{"bad", "good", "hidden"}));
  std::vector<std::string> left{"bad_1.log", "fifo_1.log", "huge_1.log", "link_1.log", "sub_1.log"};
  if (root) left.push_back("other_1.log");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(remaining(), left);
  EXPECT_TRUE(fs::exists(dir_ / "secret"));
  EXPECT_TRUE(logged("Folder: " + logs_.string() + " (acme------alice)"));
  EXPECT_TRUE(logged("File is too big"));
  EXPECT_EQ(host_.deviceCalls, 1);
  EXPECT_EQ(g_hookCalls, 1);  // telemetry sees the same record

  // The next run retries the refused file with the cached device information.
  endpoint_->setHandler({});
  runThread();
  EXPECT_FALSE(fs::exists(logs_ / "bad_1.log"));
  EXPECT_EQ(host_.deviceCalls, 1);
}

TEST_F(LogSender, RefusesAFolderOthersCanWrite) {
  writeFile(logs_ / "good_1.log", "good");
  for (mode_t mode : {0770, 0707, 01777}) {
    chmod(logs_.c_str(), mode);
    runThread();
    EXPECT_TRUE(endpoint_->requests().empty()) << std::oct << mode;
  }
  EXPECT_TRUE(logged("refusing logs folder"));
  // A link to a folder is not followed either.
  chmod(logs_.c_str(), 0700);
  fs::create_directory_symlink(logs_, dir_ / "logs_link");
  host_.folder = (dir_ / "logs_link").string();
  runThread();
  EXPECT_TRUE(endpoint_->requests().empty());
  EXPECT_TRUE(logged("cannot open directory"));
  EXPECT_TRUE(fs::exists(logs_ / "good_1.log"));
}

TEST_F(LogSender, StopRequestBetweenFiles) {
  writeFile(logs_ / "a_1.log", "a");
  writeFile(logs_ / "b_1.log", "b");
  // The stop arrives while the first file is being answered.
  endpoint_->setHandler([this](const Request&) {
    stop_.set();
    return 200;
  });
  runThread();
  const auto reqs = endpoint_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The file not asked for is still there (the first may have been cut short
  // by the same flag, and then stays too).
  EXPECT_TRUE(fs::exists(logs_ / (reqs[0].body == "a" ? "b_1.log" : "a_1.log")));
  EXPECT_TRUE(logged("Aborting perioic logs thread"));
  EXPECT_FALSE(stop_.isSet());
}

TEST_F(LogSender, EarlyExitsClearTheRunningFlag) {
  writeFile(logs_ / "good_1.log", "good");

  host_.deviceResult = 5;
  runThread();
  runThread();  // no device id was left: asked again
  EXPECT_EQ(host_.deviceCalls, 2);
  EXPECT_TRUE(logged("error getting device info!"));
  host_.deviceResult = 0;

  ctx_.cbs.get_periodic_logs = nullptr;
  runThread();
  EXPECT_TRUE(logged("get_periodic_logs callback not defined"));
  ctx_.cbs.get_periodic_logs = hostLogsFolder;

  ctx_.user_name.clear();
  runThread();
  EXPECT_TRUE(logged("No user/account available, cannot send logs"));
  ctx_.user_name = "alice";

  host_.folder.clear();
  runThread();
  EXPECT_TRUE(logged("Cannot get logs folder"));

  host_.folder = (logs_ / "nope").string();
  runThread();
  EXPECT_TRUE(logged("cannot open directory"));
  EXPECT_TRUE(endpoint_->requests().empty());

  // An empty folder: the folder line and no upload.
  fs::remove(logs_ / "good_1.log");
  host_.folder = logs_.string();
  runThread();
  EXPECT_TRUE(endpoint_->requests().empty());
  EXPECT_TRUE(logged("Folder: "));
}

}  // namespace
