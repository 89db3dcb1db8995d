// zavo-servicesim: a local stand-in for the service's PoPs.
//   zavo-servicesim run --scenario FILE [--cert-dir DIR] [--control SOCKET] [--log-level LEVEL]
//                       [--console-bridge PORT]
//   zavo-servicesim certs --cert-dir DIR        make the test chain (if missing) and print the root pin
//   zavo-servicesim ctl --control SOCKET <command> [args]   see `ctl help`
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <zavo/servicesim/console_bridge.hpp>
#include <zavo/servicesim/control_plane.hpp>
#include <zavo/servicesim/discovery_responder.hpp>
#include <zavo/servicesim/steering_status.hpp>
#include <zavo/servicesim/simulator.hpp>

using namespace zavo::servicesim;
using nlohmann::json;

namespace {

const char* kUsage =
    "usage:\n"
    "  zavo-servicesim run [--scenario FILE] [--cert-dir DIR] [--control SOCKET] [--log-level LEVEL]\n"
    "                      [--console-bridge PORT]   the client's console at http://127.0.0.1:PORT/ui/\n"
    "  zavo-servicesim certs --cert-dir DIR\n"
    "  zavo-servicesim ctl --control SOCKET COMMAND [ARGS] [--session N]\n"
    "ctl commands:\n"
    "  pops | sessions | journal\n"
    "  mute | unmute | drop | close | reset            (a session: --session N, default the newest)\n"
    "  command NAME [PAYLOAD_JSON]                     echo, pmtud_test, reconnect, disconnect,\n"
    "                                                  configuration_update, keepalive, get_info\n"
    "  push-revision [JSON]                            bump revisions; JSON may hold account, site, tunnel,\n"
    "                                                  bypass_seed_uid, configuration, patch, stamp\n"
    "  config                                          revisions and document (secrets blanked)\n"
    "  auth | set-auth JSON                            the authentication server; change its scenario keys\n"
    "  posture VERDICT... [--message TEXT]             verdicts for posture reports: allowed, blocked, changed\n"
    "  disconnect REASON [JSON]                        DisconnectReq to a session (JSON: time_to_expire_sec,\n"
    "                                                  grace_time, ..., \"via\": \"logout_notify\")\n"
    "  config-update JSON                              ConfigurationUpdateReq to a session (\"bypass_seed\": text)\n"
    "  set-answer PATH ANSWER_JSON|none                script a block-transport route\n"
    "  set-registration JSON                           fields merged over the registration answer\n"
    "  faults JSON                                     {\"drop_out\":n,\"drop_in\":n,\"duplicate_out\":n,\n"
    "                                                   \"reorder_out\":n,\"ack_delay_ms\":n}\n"
    "  call METHOD PATH [BODY]                         a request to the client's in-tunnel server\n"
    "  telemetry                                       telemetry uploads received (decoded, without bodies)\n"
    "  telemetry-status CODE                           answer telemetry uploads with CODE (e.g. 500)\n"
    "  cp                                              the control plane: endpoints, certificates, status,\n"
    "                                                  events, actions, uploads, requests (no secrets)\n"
    "  cp-token TOKEN ACCOUNT | cp-token TOKEN --remove a registration token and its account id\n"
    "  cp-notify ENDPOINT BLADE TEXT                   a notification in the next status answer (e.g. delete)\n"
    "  cp-action JSON                                  an action: endpoint, application, type, params,\n"
    "                                                  hash (valid, missing, wrong, hex), id, blade\n"
    "  cp-terminate ENDPOINT ID                        a termination request for an action\n"
    "  cp-fault ROUTE JSON                             a fault for the next requests of a route\n"
    "  cp-cert-validity year|short|expired|not_yet_valid|JSON   validity of issued certificates\n"
    "  cp-upload-status CODE...                        statuses of verified log uploads, the last one stays\n"
    "  cp-reset                                        forget endpoints, actions, uploads and requests\n"
    "  raw JSON                                        any control request\n";

json parseJsonArg(const std::string& s) {
  json j = json::parse(s, nullptr, false);
  if (j.is_discarded()) throw std::runtime_error("not JSON: " + s);
  return j;
}

int runCtl(const std::string& socketPath, std::vector<std::string> args) {
  json req;
  std::optional<uint64_t> session;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--session" && i + 1 < args.size()) {
      session = std::stoull(args[i + 1]);
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      --i;
    }
  }
  if (args.empty() || args[0] == "help") {
    std::cout << kUsage;
    return args.empty() ? 2 : 0;
  }
  const std::string& c = args[0];
  auto arg = [&](size_t i) -> std::string {
    if (i >= args.size()) throw std::runtime_error("missing argument for " + c);
    return args[i];
  };
  if (c == "pops" || c == "sessions" || c == "journal" || c == "drop" || c == "close") {
    req = {{"cmd", c}};
  } else if (c == "mute" || c == "unmute") {
    req = {{"cmd", "mute"}, {"on", c == "mute"}};
  } else if (c == "reset") {
    req = {{"cmd", "dtls_reset"}};
  } else if (c == "command") {
    req = {{"cmd", "command"}, {"name", arg(1)}};
    if (args.size() > 2) req["payload"] = parseJsonArg(args[2]);
  } else if (c == "push-revision") {
    req = args.size() > 1 ? parseJsonArg(args[1]) : json::object();
    req["cmd"] = "push_revision";
  } else if (c == "config" || c == "auth") {
    req = {{"cmd", c}};
  } else if (c == "set-auth") {
    req = {{"cmd", "set_auth"}, {"auth", parseJsonArg(arg(1))}};
  } else if (c == "posture") {
    req = {{"cmd", "set_posture"}, {"verdicts", json::array()}};
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--message") {
        req["message"] = arg(++i);
      } else {
        req["verdicts"].push_back(args[i]);
      }
    }
    if (req["verdicts"].empty()) req.erase("verdicts");
  } else if (c == "disconnect") {
    req = args.size() > 2 ? parseJsonArg(args[2]) : json::object();
    const std::string reason = arg(1);
    bool numeric = !reason.empty() && reason.find_first_not_of("0123456789") == std::string::npos;
    req["reason"] = numeric ? json(std::stoi(reason)) : json(reason);
    req["cmd"] = "disconnect";
  } else if (c == "config-update") {
    req = parseJsonArg(arg(1));
    req["cmd"] = "configuration_update";
  } else if (c == "set-answer") {
    req = {{"cmd", "set_answer"}, {"path", arg(1)}};
    if (arg(2) != "none") req["answer"] = parseJsonArg(arg(2));
  } else if (c == "set-registration") {
    req = {{"cmd", "set_registration"}, {"registration", parseJsonArg(arg(1))}};
  } else if (c == "faults") {
    req = {{"cmd", "faults"}, {"faults", parseJsonArg(arg(1))}};
  } else if (c == "call") {
    req = {{"cmd", "call"}, {"method", arg(1)}, {"path", arg(2)}};
    if (args.size() > 3) req["body"] = args[3];
  } else if (c == "telemetry") {
    req = {{"cmd", "telemetry"}, {"bodies", false}};
  } else if (c == "telemetry-status") {
    req = {{"cmd", "set_telemetry_status"}, {"status", std::stoi(arg(1))}, {"bodies", false}};
  } else if (c == "cp") {
    req = {{"cmd", "control_plane"}};
  } else if (c == "cp-token") {
    req = {{"cmd", "cp_token"}, {"token", arg(1)}};
    if (arg(2) == "--remove") req["remove"] = true;
    else req["account"] = std::stoll(arg(2));
  } else if (c == "cp-notify") {
    req = {{"cmd", "cp_notify"}, {"endpoint", arg(1)}, {"blade", arg(2)}, {"text", arg(3)}};
  } else if (c == "cp-action") {
    req = parseJsonArg(arg(1));
    req["cmd"] = "cp_action";
  } else if (c == "cp-terminate") {
    req = {{"cmd", "cp_terminate"}, {"endpoint", arg(1)}, {"id", arg(2)}};
  } else if (c == "cp-fault") {
    req = {{"cmd", "cp_fault"}, {"route", arg(1)}, {"fault", parseJsonArg(arg(2))}};
  } else if (c == "cp-cert-validity") {
    const std::string v = arg(1);
    req = {{"cmd", "cp_cert_validity"}, {"validity", v.find('{') == 0 ? parseJsonArg(v) : json(v)}};
  } else if (c == "cp-upload-status") {
    req = {{"cmd", "cp_upload_status"}, {"statuses", json::array()}};
    for (size_t i = 1; i < args.size(); ++i) req["statuses"].push_back(std::stoi(args[i]));
  } else if (c == "cp-reset") {
    req = {{"cmd", "cp_reset"}};
  } else if (c == "raw") {
    req = parseJsonArg(arg(1));
  } else {
    std::cerr << "unknown ctl command '" << c << "'\n" << kUsage;
    return 2;
  }
  if (session) req["session"] = *session;

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof sa.sun_path) throw std::runtime_error("control socket path too long");
  std::strncpy(sa.sun_path, socketPath.c_str(), sizeof sa.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::cerr << "cannot connect to " << socketPath << ": " << std::strerror(errno) << "\n";
    close(fd);
    return 1;
  }
  timeval tv{30, 0};  // a call to the client may take its block-transport retries
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string line = req.dump() + "\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    std::cerr << "cannot send the request\n";
    close(fd);
    return 1;
  }
  std::string answer;
  char buf[65536];
  while (answer.find('\n') == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  json j = json::parse(answer, nullptr, false);
  if (j.is_discarded()) {
    std::cerr << "no answer from the simulator\n";
    return 1;
  }
  std::cout << j.dump(2) << "\n";
  return j.value("ok", false) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  std::string mode = args[0];
  args.erase(args.begin());
  std::string scenarioFile, certDir, control, bridgePort, level = "info";
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw std::runtime_error(args[i] + " needs a value");
      return args[++i];
    };
    if (args[i] == "--scenario") scenarioFile = value();
    else if (args[i] == "--cert-dir") certDir = value();
    else if (args[i] == "--control") control = value();
    else if (args[i] == "--log-level") level = value();
    else if (args[i] == "--console-bridge") bridgePort = value();
    else rest.push_back(args[i]);
  }
  try {
    if (mode == "ctl") {
      if (control.empty()) throw std::runtime_error("ctl needs --control SOCKET");
      return runCtl(control, rest);
    }
    if (!rest.empty()) throw std::runtime_error("unexpected argument '" + rest[0] + "'");
    spdlog::set_level(spdlog::level::from_str(level));
    if (mode == "certs") {
      if (certDir.empty()) throw std::runtime_error("certs needs --cert-dir DIR");
      auto files = ensureCertChain(certDir);
      std::cout << "chain: " << files.chain().string() << "\nroot: " << files.root().string()
                << "\npin: " << publicKeyPin(files.root()) << "\n";
      return 0;
    }
    if (mode != "run") {
      std::cerr << kUsage;
      return 2;
    }
    SimulatorOptions o;
    std::shared_ptr<ControlPlane> controlPlane;
    if (!scenarioFile.empty()) {
      o.scenario = Scenario::load(scenarioFile);
      // The discovery DNS answers, when the scenario has a "discovery" section.
      std::ifstream in(scenarioFile);
      const auto raw = nlohmann::json::parse(in, nullptr, false);
      if (raw.is_object() && raw.contains("discovery")) attachDiscovery(o, DiscoverySpec::fromJson(raw["discovery"]));
      // Per-port status answers for steering (after discovery: they replace
      // its answers on the ports they list).
      if (raw.is_object() && raw.contains("steering")) attachSteeringStatus(o, SteeringStatusSpec::fromJson(raw["steering"]));
      if (raw.is_object() && raw.contains("control_plane"))
        controlPlane = attachControlPlane(o, ControlPlaneSpec::fromJson(raw["control_plane"]));
    }
    o.certDir = certDir;
    o.controlSocket = control;
    // SIGINT and SIGTERM are taken with sigwait below; block them before the
    // simulator thread starts so that it inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    Simulator sim(o);
    sim.start();
    std::unique_ptr<ConsoleBridge> bridge;
    if (!bridgePort.empty()) {
      const unsigned long p = std::stoul(bridgePort);
      if (p > 65535) throw std::runtime_error("--console-bridge needs a port number");
      bridge = std::make_unique<ConsoleBridge>(sim, static_cast<uint16_t>(p));
    }
    json ready{{"ready", true}, {"pin", sim.rootPin()}, {"root", sim.certs().root().string()},
                      {"pops", sim.control({{"cmd", "pops"}})["pops"]},
                      {"auth", sim.control({{"cmd", "auth"}})["auth"]["address"]}};
    if (bridge) ready["console"] = bridge->url("/ui/index.html");
    if (controlPlane) ready["control_plane"] = controlPlane->url();
    std::cout << ready.dump() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    spdlog::info("signal {}: stopping", sig);
    bridge.reset();
    sim.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "zavo-servicesim: " << e.what() << "\n";
    return 1;
  }
}
