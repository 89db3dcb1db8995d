// The telemetry service: uploads posted with libcurl (not with the tunnel
// library's client), the authorization rules, the configured answer, and the
// control interface and CLI showing what was received.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <ctime>
#include <string>

#include <zavo/servicesim/simulator.hpp>
#include <zavo/testbed/process.hpp>

#include "client_notifications.pb.h"

using namespace zavo::servicesim;
using nlohmann::json;

namespace {

constexpr char kSecret[] = "s3cret-of-this-test";

// Written here from the header's definition, not taken from the endpoint.
std::string header(long long seconds, const std::string& secret, long long digestSeconds) {
  const std::string text = std::to_string(digestSeconds) + ":" + secret;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, d, sizeof d);
  return "Authorization: Client " + std::to_string(seconds) + "_" + std::string(reinterpret_cast<char*>(b64), n);
}

std::string record(uint32_t account) {
  proto::client_notifications::ClientNotifications n;
  n.set_account_id(account);
  auto* e = n.add_events();
  e->set_event_type(proto::client_notifications::CONNECT_SUCCEED);
  e->set_current_state(proto::client_notifications::CONNECTED_UNAUTH);
  return n.SerializeAsString();
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One request; the HTTP status, or -1 when the transfer failed.
long post(const std::string& url, const std::string& ca, const std::string& auth, const std::string& body,
          bool get = false) {
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  if (!auth.empty()) headers = curl_slist_append(headers, auth.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  if (!get) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  long status = -1;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return status;
}

TEST(TelemetryService, ScenarioKeys) {
  Scenario s = Scenario::fromJson(json::parse(R"({"telemetry": {"port": 0, "secret": "x", "status": 500}})"));
  ASSERT_TRUE(s.telemetry);
  EXPECT_EQ(s.telemetry->status, 500);
  EXPECT_EQ(s.telemetry->address, "127.0.0.1");
  EXPECT_FALSE(Scenario::fromJson(json::object()).telemetry);
  EXPECT_THROW(Scenario::fromJson(json::parse(R"({"telemetry": {"address": "nowhere"}})")), std::runtime_error);
  EXPECT_THROW(Scenario::fromJson(json::parse(R"({"telemetry": {"status": 42}})")), std::runtime_error);
  EXPECT_THROW(Scenario::fromJson(json::parse(R"({"telemetry": 1})")), std::runtime_error);
}

TEST(TelemetryService, ChecksDecodesAndAnswersAsConfigured) {
  const std::string sock =
      (std::filesystem::temp_directory_path() / ("zavo-sim-telemetry-" + std::to_string(getpid()))).string();
  SimulatorOptions o;
  o.scenario.pops.clear();
  TelemetrySpec t;
  t.port = 0;  // any free port here; the client's tests run it on 443 in a namespace
  t.secret = kSecret;
  o.scenario.telemetry = t;
  o.controlSocket = sock;
  Simulator sim(o);
  sim.start();
  const json info = sim.control({{"cmd", "telemetry"}});
  ASSERT_TRUE(info["ok"]) << info.dump();
  const std::string url = "https://127.0.0.1:" + std::to_string(info["telemetry"]["port"].get<int>()) + "/x/pub/update";
  const std::string ca = sim.certs().root().string();
  const long long now = std::time(nullptr);

  EXPECT_EQ(post(url, ca, header(now, kSecret, now), record(42)), 200);
  EXPECT_EQ(post(url, ca, header(now, "wrong", now), record(1)), 401);
  EXPECT_EQ(post(url, ca, header(now, kSecret, now + 1), record(1)), 401);  // seconds differ from the digest's
  EXPECT_EQ(post(url, ca, header(now - 1000, kSecret, now - 1000), record(1)), 401);
  EXPECT_EQ(post(url, ca, "", record(1)), 401);
  EXPECT_EQ(post(url, ca, header(now, kSecret, now), std::string("\xFF\xFF\xFF", 3)), 400);
  EXPECT_EQ(post(url, ca, header(now, kSecret, now), "", true), 405);

  const std::string bin = std::string(ZAVO_BINARY_DIR) + "/bin/zavo-servicesim";
  auto set = zavo::testbed::run({bin, "ctl", "--control", sock, "telemetry-status", "500"});
  ASSERT_EQ(set.exitCode, 0) << set.output;
  EXPECT_EQ(post(url, ca, header(now, kSecret, now), record(43)), 500);

  auto shown = zavo::testbed::run({bin, "ctl", "--control", sock, "telemetry"});
  ASSERT_EQ(shown.exitCode, 0) << shown.output;
  EXPECT_EQ(shown.output.find(kSecret), std::string::npos);
  const json j = json::parse(shown.output);
  const json& up = j["telemetry"]["uploads"];
  ASSERT_EQ(up.size(), 8u);
  EXPECT_EQ(j["telemetry"]["status"], 500);
  EXPECT_TRUE(up[0]["auth_ok"]);
  EXPECT_EQ(up[0]["target"], "/x/pub/update");
  EXPECT_EQ(up[0]["notifications"]["account_id"], 42);
  EXPECT_EQ(up[0]["notifications"]["events"][0]["event_type"], "CONNECT_SUCCEED");
  EXPECT_FALSE(up[0].contains("body_base64"));
  EXPECT_EQ(up[1]["auth_error"], "digest does not match the seconds");
  EXPECT_EQ(up[2]["auth_error"], "digest does not match the seconds");
  EXPECT_EQ(up[3]["auth_error"], "seconds too far from now");
  EXPECT_FALSE(up[5]["decoded"]);
  EXPECT_EQ(up[6]["method"], "GET");
  EXPECT_EQ(up[7]["status"], 500);
  EXPECT_EQ(up[7]["notifications"]["account_id"], 43);

  EXPECT_FALSE(sim.control({{"cmd", "set_telemetry_status"}, {"status", 42}})["ok"]);
  sim.stop();
}

TEST(TelemetryService, AbsentWithoutTheScenarioKey) {
  SimulatorOptions o;
  o.scenario.pops.clear();
  Simulator sim(o);
  sim.start();
  const json r = sim.control({{"cmd", "telemetry"}});
  EXPECT_FALSE(r["ok"]);
  EXPECT_EQ(r["error"], "the scenario has no telemetry service");
  sim.stop();
}

}  // namespace
