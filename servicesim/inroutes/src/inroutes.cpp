#include <zavo/servicesim/inroutes.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include <zavo/servicesim/bytes.hpp>
#include <zavo/servicesim/proto_json.hpp>

extern char** environ;

namespace zavo::servicesim {

using nlohmann::json;

namespace {

std::string b64(const std::string& s) {
  return base64Encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

std::string packed(const std::string& type, const json& j) {
  Bytes b = pb::pack(type, j);
  return std::string(b.begin(), b.end());
}

// Runs a program to its end (no shell); its exit status, -1 when it could not run.
int runQuiet(const std::vector<std::string>& argv, pid_t* background = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  if (background != nullptr) {
    *background = pid;
    return 0;
  }
  int st = 0;
  if (waitpid(pid, &st, 0) < 0) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<std::string> inNetns(const std::string& netns, std::vector<std::string> argv) {
  if (netns.empty()) return argv;
  std::vector<std::string> out{"ip", "netns", "exec", netns};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace

RouteAnswer ClientRoutes::call(const std::string& method, const std::string& target, const std::string& contentType,
                               const std::string& body, std::chrono::milliseconds limit) {
  json req{{"cmd", "call"}, {"method", method}, {"path", target}, {"content_type", contentType},
           {"body_base64", b64(body)}};
  if (session_ != 0) req["session"] = session_;
  RouteAnswer a;
  json r;
  try {
    r = sim_.control(req, limit);
  } catch (const std::exception& e) {
    a.error = e.what();
    return a;
  }
  if (!r.value("ok", false)) {
    a.error = r.value("error", "no answer");
    return a;
  }
  a.ok = true;
  a.status = r.value("status", 0);
  a.contentType = r.value("content_type", "");
  if (auto h = r.find("headers"); h != r.end() && h->is_array())
    for (const auto& line : *h)
      if (line.is_array() && line.size() == 2 && line[0].is_string() && line[1].is_string())
        a.headers.emplace_back(line[0].get<std::string>(), line[1].get<std::string>());
  Bytes raw;
  if (base64Decode(r.value("body_base64", ""), &raw)) a.body.assign(raw.begin(), raw.end());
  return a;
}

RouteAnswer ClientRoutes::getStats(const json& zavodStats) {
  return call("POST", "/getstats.pb", "application/protobuf",
              packed("proto.dtls_cmd_v2.VpnStats", json{{"zavod_stats", zavodStats}}));
}

RouteAnswer ClientRoutes::userNotification(const std::string& title, const std::string& body) {
  return call("POST", "/user_notification.pb", "application/protobuf",
              packed("proto.dtls_cmd_v2.UserNotification", json{{"title", title}, {"body", body}}));
}

RouteAnswer ClientRoutes::logoutNotify(const json& disconnectReq) {
  return call("POST", "/logout_notify.pb", "application/protobuf",
              packed("proto.dtls_cmd_v2.DisconnectReq", disconnectReq));
}

RouteAnswer ClientRoutes::runIperf(const std::string& query, std::chrono::milliseconds limit) {
  return call("GET", "/run_iperf.json" + (query.empty() ? std::string() : "?" + query), "", "", limit);
}

json decodeVpnStats(const std::string& body) {
  return pb::unpack("proto.dtls_cmd_v2.VpnStats", {reinterpret_cast<const uint8_t*>(body.data()), body.size()});
}

json iperfRpfEntryAnswer(const std::string& externalIp, uint16_t port) {
  const auto swapped = static_cast<uint16_t>(port >> 8 | port << 8);
  return json{{"status", 200},
              {"content_type", "application/json"},
              {"body_json",
               {{"error_desc", "NO_ERROR"}, {"external_ip", externalIp}, {"external_port", std::to_string(swapped)}}}};
}

void installIperfRpfEntry(Simulator& sim, const std::string& externalIp, uint16_t port) {
  json r = sim.control({{"cmd", "set_answer"}, {"path", kIperfRpfEntryPath}, {"answer", iperfRpfEntryAnswer(externalIp, port)}});
  if (!r.value("ok", false)) throw std::runtime_error("set_answer failed: " + r.dump());
}

IperfServer::IperfServer(const std::string& bindAddress, uint16_t port, const std::string& netns)
    : addr_(bindAddress), port_(port) {
  pid_t pid = -1;
  if (runQuiet(inNetns(netns, {"iperf3", "-s", "-B", bindAddress, "-p", std::to_string(port)}), &pid) != 0)
    throw std::runtime_error("cannot start iperf3");
  pid_ = pid;
  // Up when it listens; at most 10 s.
  const std::string filter = "sport = :" + std::to_string(port);
  for (int i = 0; i < 200; ++i) {
    if (runQuiet(inNetns(netns, {"sh", "-c", "ss -Hltn '" + filter + "' | grep -q LISTEN"})) == 0) return;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("iperf3 ended at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  throw std::runtime_error("iperf3 did not start listening");
}

IperfServer::~IperfServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int st = 0;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &st, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &st, 0);
}

}  // namespace zavo::servicesim
