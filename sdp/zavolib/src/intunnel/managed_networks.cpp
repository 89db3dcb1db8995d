// Managed-network detection (see managed_networks.hpp).
#include "intunnel/managed_networks.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "dtls_cmd_v2.pb-c.h"
#include "base/context.hpp"
#include "channel/tdt.hpp"
#include "channel/worker_pipe.hpp"
#include "discovery/zavo_ares.hpp"
#include "base/zavo_context.hpp"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"

namespace zavo::zavolib {

using nlohmann::json;

namespace {

constexpr int kHttpsTimeoutSec = 7;
constexpr int kHttpsConnectTimeoutSec = 5;
constexpr size_t kUrlMax = 2048;
// Every check bounds itself (HTTPS 7 s per attempt, DNS 2 x 5 s); a host ping
// that never returns must not hold the caller for ever.
constexpr auto kRunBound = std::chrono::minutes(5);

struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool isDigits(const std::string& s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A number, or text of decimal digits.
uint64_t readU64(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) throw ParseError(std::string("missing key \"") + key + "\"");
  const json& v = *it;
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n < 0) throw ParseError(std::string("negative value for \"") + key + "\"");
    return static_cast<uint64_t>(n);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0)
      throw ParseError(std::string("value out of range for \"") + key + "\"");
    return static_cast<uint64_t>(d);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (!isDigits(s)) throw ParseError(std::string("not a decimal number: \"") + key + "\"");
    try {
      size_t pos = 0;
      const unsigned long long n = std::stoull(s, &pos, 10);
      if (pos != s.size()) throw ParseError(std::string("not a decimal number: \"") + key + "\"");
      return n;
    } catch (const std::out_of_range&) {
      throw ParseError(std::string("value out of range for \"") + key + "\"");
    }
  }
  throw ParseError(std::string("wrong type for \"") + key + "\"");
}

uint32_t readU32(const json& obj, const char* key) {
  const uint64_t v = readU64(obj, key);
  if (v > std::numeric_limits<uint32_t>::max()) throw ParseError(std::string("value out of range for \"") + key + "\"");
  return static_cast<uint32_t>(v);
}

std::string readText(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) throw ParseError(std::string("missing key \"") + key + "\"");
  if (!it->is_string()) throw ParseError(std::string("wrong type for \"") + key + "\"");
  return it->get<std::string>();
}

// 0, ERR_ARG after a logged reading failure, or -1 for a check that is
// rejected without a message (no known kind, bad "ping").
int parseCheckObject(const json& o, DetectNetworksCheck& out) {
  try {
    if (!o.is_object()) throw ParseError("check is not an object");
    DetectNetworksCheck c;
    c.id = readU64(o, "id");
    if (o.contains("dns")) {
      const json& d = o.at("dns");
      if (!d.is_object()) throw ParseError("\"dns\" is not an object");
      c.type = DetectNetworksCheck::kDns;
      c.target = readText(d, "host_name");
      c.ip = readU32(d, "expected_ip");
    } else if (o.contains("https_url")) {
      c.type = DetectNetworksCheck::kHttps;
      c.target = readText(o, "https_url");
      c.ip = 0;
    } else if (o.contains("ping")) {
      const json& p = o.at("ping");
      if (!p.is_object()) return -1;
      c.type = DetectNetworksCheck::kPing;
      if (p.contains("by_ip")) {
        c.ip = readU32(p, "by_ip");
      } else if (p.contains("by_host")) {
        c.target = readText(p, "by_host");
      } else {
        return -1;
      }
    } else {
      return -1;
    }
    out = std::move(c);
    return 0;
  } catch (const std::exception& e) {
    ZLOG(trstnw, 4, "Failed to parse Detected Networks Check config: %s", e.what());
    return ERR_ARG;
  }
}

// Legacy numbers: read as floating point, truncated, low 32 bits kept.
bool legacyNumber(const json& v, uint32_t& out) {
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return false;
  const double t = std::trunc(d);
  // Reduce modulo 2^32 without an out-of-range conversion.
  const double m = std::fmod(t, 4294967296.0);
  const int64_t low = static_cast<int64_t>(m < 0 ? m + 4294967296.0 : m);
  out = static_cast<uint32_t>(low);
  return true;
}

std::string ipv4Text(uint32_t networkOrder) {
  char buf[INET_ADDRSTRLEN] = "";
  in_addr in{};
  in.s_addr = networkOrder;
  inet_ntop(AF_INET, &in, buf, sizeof buf);
  return buf;
}

std::vector<std::string> splitServers(const std::string& csv) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= csv.size()) {
    const size_t comma = csv.find(',', start);
    const std::string item = csv.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string joinServers(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

}  // namespace

// ---- parsing ----

int DetectNetworksCheck::parse(const std::string& text, DetectNetworksCheck& out) {
  const json o = json::parse(text, nullptr, false);
  if (o.is_discarded()) {
    ZLOG(trstnw, 4, "Failed to parse Detected Networks Check config: %s", "not JSON");
    return ERR_ARG;
  }
  const int r = parseCheckObject(o, out);
  return r == 0 ? 0 : ERR_ARG;
}

int DetectNetworksConfig::parse(const std::string& text, std::optional<uint64_t> currentRevision,
                                DetectNetworksConfig& out) {
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("revision")) return parseLegacyConfig(text, out);
  try {
    DetectNetworksConfig c;
    c.revision = readU64(doc, "revision");
    c.is_legacy = false;
    if (currentRevision && *currentRevision == c.revision) return kManagedNetworksUnchanged;
    const auto always = doc.find("use_for_always_on");
    if (always == doc.end()) throw ParseError("missing key \"use_for_always_on\"");
    if (!always->is_boolean()) throw ParseError("wrong type for \"use_for_always_on\"");
    c.use_for_always_on = always->get<bool>();
    const auto list = doc.find("detected_network_check");
    if (list == doc.end()) throw ParseError("missing key \"detected_network_check\"");
    if (!list->is_array()) return ERR_ARG;
    for (const json& item : *list) {
      DetectNetworksCheck check;
      if (parseCheckObject(item, check) != 0) return ERR_ARG;
      c.checks.push_back(std::move(check));
    }
    out = std::move(c);
    return 0;
  } catch (const std::exception& e) {
    ZLOG(trstnw, 4, "Failed to parse Detected Networks config JSON: exception %s, input %s", e.what(), text.c_str());
    return ERR_ARG;
  }
}

int DetectNetworksConfig::parseLegacyConfig(const std::string& text, DetectNetworksConfig& out) {
  if (text.empty()) {
    ZLOG(trstnw, 1, "Empty configuration was received.");
    out = DetectNetworksConfig{};
    return 0;
  }
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    ZLOG(trstnw, 4, "Failed to parse Trusted Networks configuration string as a JSON.");
    return ERR_ARG;
  }
  const bool emptyContainer = (doc.is_object() || doc.is_array()) && doc.empty();
  const bool legacyObject =
      doc.is_object() && (doc.contains("dns") || doc.contains("ping") || doc.contains("https_url"));
  if (!emptyContainer && !legacyObject) {
    ZLOG(trstnw, 4, "Failed to read Trusted Networks configuration");
    return ERR_ARG;
  }
  DetectNetworksConfig c;
  c.is_legacy = true;
  c.use_for_always_on = true;
  if (legacyObject) {
    if (const auto it = doc.find("https_url"); it != doc.end()) {
      if (!it->is_array()) {
        ZLOG(trstnw, 4, "Failed to parse Trusted Networks configuration: `https_urls` is not an array");
        return ERR_ARG;
      }
      for (const json& u : *it) {
        if (!u.is_string()) {
          ZLOG(trstnw, 4, "Failed to read Trusted Networks configuration");
          return ERR_ARG;
        }
        c.checks.push_back({0, DetectNetworksCheck::kHttps, u.get<std::string>(), 0});
      }
    }
    if (const auto it = doc.find("dns"); it != doc.end()) {
      if (!it->is_array()) {
        ZLOG(trstnw, 4, "Failed to parse Trusted Networks configuration: `dns` is not an array");
        return ERR_ARG;
      }
      for (const json& d : *it) {
        uint32_t ip = 0;
        const bool ok = d.is_object() && d.contains("host_name") && d.at("host_name").is_string() &&
                        d.contains("expected_ip") && legacyNumber(d.at("expected_ip"), ip);
        if (!ok) {
          ZLOG(trstnw, 4, "Failed to read Trusted Networks configuration");
          return ERR_ARG;
        }
        c.checks.push_back({0, DetectNetworksCheck::kDns, d.at("host_name").get<std::string>(), ip});
      }
    }
    if (const auto it = doc.find("ping"); it != doc.end()) {
      if (!it->is_object()) {
        ZLOG(trstnw, 4, "Failed to parse Trusted Networks configuration: `ping` is not an object");
        return ERR_ARG;
      }
      if (const auto h = it->find("by_host"); h != it->end()) {
        if (!h->is_array()) {
          ZLOG(trstnw, 4, "Failed to parse Trusted Networks configuration: `by_host` is not an array");
          return ERR_ARG;
        }
        for (const json& n : *h) {
          if (!n.is_string()) {
            ZLOG(trstnw, 4, "Failed to read Trusted Networks configuration");
            return ERR_ARG;
          }
          c.checks.push_back({0, DetectNetworksCheck::kPing, n.get<std::string>(), 0});
        }
      }
      if (const auto i = it->find("by_ip"); i != it->end()) {
        if (!i->is_array()) {
          ZLOG(trstnw, 4, "Failed to parse Trusted Networks configuration: `by_ip` is not an array");
          return ERR_ARG;
        }
        for (const json& n : *i) {
          uint32_t ip = 0;
          if (!legacyNumber(n, ip)) {
            ZLOG(trstnw, 4, "Failed to read Trusted Networks configuration");
            return ERR_ARG;
          }
          c.checks.push_back({0, DetectNetworksCheck::kPing, "", ip});
        }
      }
    }
  }
  out = std::move(c);
  return 0;
}

bool configsEqual(const DetectNetworksConfig* a, const DetectNetworksConfig* b) {
  if (a == nullptr || b == nullptr) return false;
  if (a->is_legacy != b->is_legacy) return false;
  if (!a->is_legacy) return a->revision == b->revision && a->checks.size() == b->checks.size();
  return a->checks == b->checks;
}

// ---- DNS ----

int ManagedNetworksDns::queryA(const std::string& dnsServers, uint32_t sourceIp, const std::string& host,
                               std::vector<uint32_t>& out) const {
  out.clear();
  ZavoDns dns(search_, timeoutMs_, tries_);
  std::vector<sockaddr_storage> answers;
  const int r = dns.runQuery(dnsServers.empty() ? nullptr : dnsServers.c_str(), ntohl(sourceIp), host.c_str(), AF_INET,
                             answers);
  if (r != 0) return r;
  for (const auto& ss : answers) {
    if (ss.ss_family != AF_INET) continue;
    out.push_back(reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr);
  }
  return out.empty() ? ERR_ADDR_RESOLVE : 0;
}

// ---- the manager ----

struct DetectedNetworksCore {
  explicit DetectedNetworksCore(std::shared_ptr<IPlatformServicesAPI> p)
      : defaultPlatform(p ? std::move(p) : std::make_shared<GeneralPlatformServicesAPI>()),
        dns(std::make_shared<ManagedNetworksDns>(false, 5000, 2)) {
    zavo_dns_init();  // once per process; later calls only log
  }

  const std::shared_ptr<IPlatformServicesAPI> defaultPlatform;
  const std::shared_ptr<ManagedNetworksDns> dns;

  mutable std::mutex configMutex;
  std::shared_ptr<const DetectNetworksConfig> config;

  mutable std::mutex resultsMutex;
  uint64_t lastReportRevision = 0;
  std::vector<uint64_t> lastDetectedIds;
  std::vector<uint8_t> reportBytes;
  const int httpsAttempts = 1;

  // Under resultsMutex.
  void createResultPb() {
    reportBytes.clear();
    if (lastReportRevision == 0) return;
    Proto__DtlsCmdV2__DetectedNetworksReport msg = PROTO__DTLS_CMD_V2__DETECTED_NETWORKS_REPORT__INIT;
    msg.has_revision = 1;
    msg.revision = lastReportRevision;
    msg.n_detectednetworkids = lastDetectedIds.size();
    msg.detectednetworkids = lastDetectedIds.empty() ? nullptr : lastDetectedIds.data();
    const size_t size = proto__dtls_cmd_v2__detected_networks_report__get_packed_size(&msg);
    std::vector<uint8_t> out(size);
    if (proto__dtls_cmd_v2__detected_networks_report__pack(&msg, out.data()) != size) {
      ZLOG(trstnw, 4, "packing the detected networks report failed");
      return;
    }
    reportBytes = std::move(out);
  }
};

namespace {

// Shared by the caller of one run and by each of its check threads.
struct RunState {
  std::mutex mutex;
  std::condition_variable cv;
  bool trusted = false;
  size_t counter = 0;
  std::shared_ptr<const DetectNetworksConfig> config;
  std::vector<uint64_t> passedIds;
  std::optional<DetectedNetworksManager::QueryArgs> args;
};

using TestFn = int (*)(const std::optional<DetectedNetworksManager::QueryArgs>&, const DetectNetworksCheck&,
                       const ManagedNetworksDns&, std::optional<bool>, bool&, IPlatformServicesAPI*);

std::string httpsUrl(const std::string& target) {
  if (target.find("://") == std::string::npos) {
    std::string url = "https://" + target;
    if (url.size() > kUrlMax) url.resize(kUrlMax);
    return url;
  }
  if (target.rfind("https", 0) != 0) {
    ZLOGF(trstnw, 4, "get_https_url", "Invalid protocol - only https is supported.");
    return {};
  }
  return target;
}

int testHttps(const std::optional<DetectedNetworksManager::QueryArgs>& args, const DetectNetworksCheck& check,
              const ManagedNetworksDns&, std::optional<bool>, bool& passed, IPlatformServicesAPI* platform) {
  passed = false;
  if (check.target.empty()) return ERR_INTERNAL;
  const std::string url = httpsUrl(check.target);
  if (url.empty()) return ERR_ARG;
  const std::string source = args && args->source_ip != 0 ? ipv4Text(args->source_ip) : std::string();
  if (platform == nullptr) {
    ZLOG(trstnw, 4, "Invalid State - Apple with null context.");
    return ERR_INTERNAL;
  }
  const int attempts = args ? args->https_attempts : 1;
  const bool ok = platform->perform_https(url, kHttpsTimeoutSec, attempts, kHttpsConnectTimeoutSec, source);
  ZLOG(trstnw, 1, "testHttps: result for URL: %s: %d", url.c_str(), ok ? 1 : 0);
  if (ok) {
    ZLOG(trstnw, 1, "testHttpsByPlatform: SUCCESS for URL: %s", url.c_str());
  } else {
    ZLOG(trstnw, 1, "testHttpsByPlatform: FAILURE for URL: %s (result: %d)", url.c_str(), 0);
  }
  passed = ok;
  return 0;
}

int testDns(const std::optional<DetectedNetworksManager::QueryArgs>& args, const DetectNetworksCheck& check,
            const ManagedNetworksDns& dns, std::optional<bool> previous, bool& passed, IPlatformServicesAPI*) {
  passed = false;
  if (check.target.empty() || check.ip == 0) return ERR_ARG;
  const std::string servers = args ? args->dns_servers : std::string();
  std::vector<uint32_t> answers;
  const int r = dns.queryA(servers, args ? args->source_ip : 0, check.target, answers);
  if (r != 0) {
    const int level = (check.id != 0 && previous != std::optional<bool>(false)) ? 3 : 1;
    ZLOG(trstnw, level, "zavo_make_dns_query failed.");
    return r;
  }
  for (uint32_t a : answers) {
    const uint32_t host = ntohl(a);
    ZLOG(trstnw, 1, "DNS test results: host_name=%s, expected_ip=%u, resolved_ip=%u, resolved_ip_host_order=%u",
         check.target.c_str(), check.ip, a, host);
    if (host == check.ip) {
      passed = true;
      break;
    }
  }
  ZLOG(trstnw, 1, passed ? "DNS test finished successfully." : "DNS test failed.");
  return 0;
}

int testPing(const std::optional<DetectedNetworksManager::QueryArgs>& args, const DetectNetworksCheck& check,
             const ManagedNetworksDns& dns, std::optional<bool>, bool& passed, IPlatformServicesAPI* platform) {
  passed = false;
  if (platform == nullptr) {
    ZLOG(trstnw, 4, "Invalid State - Apple with null context.");
    return ERR_INTERNAL;
  }
  const uint32_t src = args ? args->source_ip : 0;
  const std::string source = src != 0 ? ipv4Text(src) : std::string();
  int r;
  if (check.ip != 0) {
    r = platform->perform_ping_ip(source, htonl(check.ip), true);
  } else if (!check.target.empty()) {
    const std::vector<std::string> servers = splitServers(args ? args->dns_servers : std::string());
    HostResolver resolver = [&dns](const std::string& from, const std::vector<std::string>& list,
                                   const std::string& host, std::vector<uint32_t>& out) {
      in_addr a{};
      const uint32_t fromIp = (!from.empty() && inet_pton(AF_INET, from.c_str(), &a) == 1) ? a.s_addr : 0;
      return dns.queryA(joinServers(list), fromIp, host, out) == 0;
    };
    r = platform->perform_ping_host_name(source, servers, resolver, check.target);
  } else {
    ZLOG(trstnw, 4, "unexpected - no IP or host name.");
    return ERR_INTERNAL;
  }
  passed = r == 0;
  return r;
}

void testWrapper(const std::shared_ptr<RunState>& run, const DetectNetworksCheck& check,
                 const std::shared_ptr<const ManagedNetworksDns>& dns, std::optional<bool> previous, TestFn test,
                 const std::shared_ptr<IPlatformServicesAPI>& platform) {
  bool passed = false;
  try {
    test(run->args, check, *dns, previous, passed, platform.get());
  } catch (const std::exception& e) {
    ZLOG(trstnw, 4, "check ID %llu failed with an exception: %s", static_cast<unsigned long long>(check.id), e.what());
    passed = false;
  }
  const DetectNetworksConfig& cfg = *run->config;
  std::lock_guard lk(run->mutex);
  if (cfg.is_legacy) {
    if (passed && cfg.use_for_always_on) {
      run->trusted = true;
      run->cv.notify_all();
    }
  } else {
    if (previous.has_value()) {
      if (passed != *previous)
        ZLOG(trstnw, 3, "runParallelTests check ID %llu, result changed to %s",
             static_cast<unsigned long long>(check.id), passed ? "true" : "false");
    } else {
      ZLOG(trstnw, 3, "runParallelTests check ID %llu, result is %s (config changed)",
           static_cast<unsigned long long>(check.id), passed ? "true" : "false");
    }
    if (passed) {
      run->passedIds.push_back(check.id);
      if (cfg.use_for_always_on) run->trusted = true;
    }
  }
  if (run->counter > 0 && --run->counter == 0) run->cv.notify_all();
}

TestFn testFor(int32_t type) {
  switch (type) {
    case DetectNetworksCheck::kHttps: return testHttps;
    case DetectNetworksCheck::kDns: return testDns;
    case DetectNetworksCheck::kPing: return testPing;
    default: return nullptr;
  }
}

int runParallelTests(const std::shared_ptr<DetectedNetworksCore>& core, const managed_networks_query_args_t* query,
                     const std::shared_ptr<const DetectNetworksConfig>& config,
                     const std::shared_ptr<IPlatformServicesAPI>& platform, bool* trusted, bool* hasReport) {
  if (trusted == nullptr || hasReport == nullptr) return ERR_INTERNAL;
  *trusted = false;
  *hasReport = false;
  ZLOG(trstnw, 1, "runParallelTests with %zu checks", config->checks.size());
  if (config->checks.empty()) return 0;

  auto run = std::make_shared<RunState>();
  run->config = config;
  run->counter = config->checks.size();
  if (query != nullptr) {
    DetectedNetworksManager::QueryArgs a;
    a.source_ip = query->source_ip;
    a.dns_servers = query->dns_servers != nullptr ? query->dns_servers : "";
    a.https_attempts = core->httpsAttempts;
    run->args = std::move(a);
  }

  std::vector<uint64_t> previousIds;
  bool havePrevious = false;
  {
    std::lock_guard lk(core->resultsMutex);
    if (!config->is_legacy && config->revision == core->lastReportRevision) {
      havePrevious = true;
      previousIds = core->lastDetectedIds;
    }
  }
  const std::shared_ptr<IPlatformServicesAPI> services = platform ? platform : core->defaultPlatform;
  for (const DetectNetworksCheck& check : config->checks) {
    std::optional<bool> previous;
    if (havePrevious)
      previous = std::find(previousIds.begin(), previousIds.end(), check.id) != previousIds.end();
    TestFn test = testFor(check.type);
    bool started = false;
    if (test != nullptr) {
      try {
        std::thread([run, check, dns = core->dns, previous, test, services] {
          testWrapper(run, check, dns, previous, test, services);
        }).detach();
        started = true;
      } catch (const std::system_error& e) {
        ZLOG(trstnw, 4, "could not start the check thread for check ID %llu: %s",
             static_cast<unsigned long long>(check.id), e.what());
      }
    } else {
      ZLOG(trstnw, 4, "check ID %llu has an unknown type %d", static_cast<unsigned long long>(check.id), check.type);
    }
    if (!started) {  // counts as a finished, failed check
      std::lock_guard lk(run->mutex);
      if (run->counter > 0) --run->counter;
    }
  }

  std::vector<uint64_t> passed;
  {
    std::unique_lock lk(run->mutex);
    const bool done = run->cv.wait_for(lk, kRunBound, [&] {
      return run->counter == 0 || (run->trusted && config->is_legacy);
    });
    if (!done) ZLOG(trstnw, 4, "runParallelTests: %zu checks did not finish in time, counted as failed", run->counter);
    *trusted = run->trusted;
    passed = run->passedIds;
  }

  std::lock_guard lk(core->resultsMutex);
  if (config->is_legacy) {
    core->lastReportRevision = 0;
    core->lastDetectedIds.clear();
    core->reportBytes.clear();
  } else {
    core->lastReportRevision = config->revision;
    core->lastDetectedIds = std::move(passed);
    core->createResultPb();
    *hasReport = !core->reportBytes.empty();
  }
  return 0;
}

}  // namespace

DetectedNetworksManager::DetectedNetworksManager(std::shared_ptr<IPlatformServicesAPI> platform)
    : core_(std::make_shared<DetectedNetworksCore>(std::move(platform))) {}

DetectedNetworksManager::~DetectedNetworksManager() = default;

int DetectedNetworksManager::updateConfiguration(const std::string& text, bool& changed) {
  changed = false;
  std::lock_guard lk(core_->configMutex);
  std::optional<uint64_t> currentRevision;
  if (core_->config && !core_->config->is_legacy) currentRevision = core_->config->revision;
  DetectNetworksConfig parsed;
  const int r = DetectNetworksConfig::parse(text, currentRevision, parsed);
  if (r == kManagedNetworksUnchanged || (r == 0 && configsEqual(&parsed, core_->config.get()))) {
    ZLOG(trstnw, 0, "no change in configuration");
    return 0;
  }
  if (r != 0) return r;
  std::shared_ptr<const DetectNetworksConfig> next;
  try {
    next = std::make_shared<const DetectNetworksConfig>(std::move(parsed));
  } catch (const std::bad_alloc& e) {
    ZLOG(trstnw, 4, "Failed to allocate config: %s", e.what());
    return ERR_INTERNAL;
  }
  if (next->is_legacy) {
    ZLOG(trstnw, 2, "received new Trusted Networks (legacy) configuration (%zu checks)", next->checks.size());
  } else {
    ZLOG(trstnw, 2, "received new Managed Networks checks configuration, revision %llu (%zu checks)",
         static_cast<unsigned long long>(next->revision), next->checks.size());
  }
  core_->config = std::move(next);
  changed = true;
  return 0;
}

int DetectedNetworksManager::detectNetworks(const managed_networks_query_args_t* query,
                                            std::shared_ptr<IPlatformServicesAPI> platform, bool& trusted,
                                            bool& hasReport) {
  std::shared_ptr<const DetectNetworksConfig> config = currentConfig();
  if (!config) {
    ZLOG(trstnw, 3, "Network detection was called, but no valid configuration was provided");
    return ERR_INTERNAL;
  }
  return runParallelTests(core_, query, config, platform, &trusted, &hasReport);
}

int DetectedNetworksManager::detectNetworks(const managed_networks_query_args_t* query, context* ctx, bool& trusted,
                                            bool& hasReport) {
  std::shared_ptr<IPlatformServicesAPI> platform;
  if (ctx != nullptr && ctx->owner != nullptr) platform = ctx->owner->platformServices;
  return detectNetworks(query, std::move(platform), trusted, hasReport);
}

namespace {

void sendReport(const std::shared_ptr<DetectedNetworksCore>& core, context* ctx) {
  if (ctx == nullptr) return;
  std::vector<uint8_t> bytes;
  {
    std::lock_guard lk(core->resultsMutex);
    bytes = core->reportBytes;
  }
  if (bytes.empty()) {
    ZLOG(trstnw, 1, "DetectedNetworksManager::tdtSendResults: no data to send");
    return;
  }
  tdt_create_detected_networks_report(ctx, bytes.data(), bytes.size());
}

}  // namespace

void DetectedNetworksManager::tdtSendResults(context* ctx) { sendReport(core_, ctx); }

std::shared_ptr<const DetectNetworksConfig> DetectedNetworksManager::currentConfig() const {
  std::lock_guard lk(core_->configMutex);
  return core_->config;
}

uint64_t DetectedNetworksManager::lastReportRevision() const {
  std::lock_guard lk(core_->resultsMutex);
  return core_->lastReportRevision;
}

std::vector<uint64_t> DetectedNetworksManager::lastDetectedIds() const {
  std::lock_guard lk(core_->resultsMutex);
  return core_->lastDetectedIds;
}

std::vector<uint8_t> DetectedNetworksManager::reportBytes() const {
  std::lock_guard lk(core_->resultsMutex);
  return core_->reportBytes;
}

}  // namespace zavo::zavolib

using zavo::zavolib::DetectedNetworksCore;

extern "C" {

void zavo_set_managed_networks_detector(struct context* ctx, zavo::zavolib::DetectedNetworksManager* detector) {
  if (ctx == nullptr) return;
  std::shared_ptr<DetectedNetworksCore> core = detector != nullptr ? detector->core() : nullptr;
  std::lock_guard lk(ctx->managed_networks.mutex);
  ctx->managed_networks.detector = std::move(core);
}

void zavo_notify_send_detected_networks(struct context* ctx) {
  if (ctx == nullptr) return;
  bool have = false;
  {
    std::lock_guard lk(ctx->managed_networks.mutex);
    have = ctx->managed_networks.detector != nullptr;
  }
  if (!have) {
    ZLOG(trstnw, 4, "pointer to managed networks detector not set (is NULL)");
    return;
  }
  if (zavo::zavolib::dispatch_local_msg_to_worker_thread(ctx->pipe_fds[1],
                                                         zavo::zavolib::LOCAL_MSG_DETECTED_NETWORKS_SEND) < 0) {
    ZLOG(trstnw, 3, "could not post the detected networks message to the worker");
  }
}

void managed_networks_tdt_send_results(struct context* ctx) {
  if (ctx == nullptr) return;
  std::shared_ptr<DetectedNetworksCore> core;
  {
    std::lock_guard lk(ctx->managed_networks.mutex);
    core = ctx->managed_networks.detector;
  }
  if (!core) {
    ZLOG(trstnw, 4, "pointer to managed networks detector not set (is NULL)");
    return;
  }
  zavo::zavolib::sendReport(core, ctx);
}

uint64_t tdt_create_detected_networks_report(struct context* ctx, const uint8_t* bytes, size_t len) {
  if (ctx == nullptr || ctx->tdt == nullptr || bytes == nullptr || len == 0) {
    ZLOG(zavotdt, 4, "tdt_create_detected_networks_report: missing params");
    return 0;
  }
  auto onAnswer = [](void*, const char* body, size_t n) {
    Proto__DtlsCmdV2__DevicePostureReportResp* resp = proto__dtls_cmd_v2__device_posture_report_resp__unpack(
        nullptr, n, reinterpret_cast<const uint8_t*>(body));
    if (resp == nullptr) {
      ZLOG(zavotdt, 3, "tdt_networks_report_response: cannot unpack the answer");
      return;
    }
    ZLOG(zavotdt, 2, "tdt_networks_report_response: %d", static_cast<int>(resp->result));
    proto__dtls_cmd_v2__device_posture_report_resp__free_unpacked(resp, nullptr);
  };
  auto onFailure = [](void*) { ZLOG(zavotdt, 3, "tdt_networks_report_response: request failed"); };
  return ctx->tdt->sendRequest(0, "/api_v1/detected_networks_report.pb", false, bytes, len, true, false, ctx,
                               onAnswer, onFailure);
}

}  // extern "C"
