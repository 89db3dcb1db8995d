// zavolib-host: a small test host of the tunnel library (a stand-in for the
// tunnel extension, not a product program). It creates a TUN device in the
// namespace it runs in, runs a session to one PoP, gives the device the
// tunnel address of the registration and routes the given prefixes into it,
// and lets the library forward packets between the device and the tunnel.
//
//   zavolib-host [--pop DEST] [--port N] --pin PIN [--tun NAME] [--route CIDR]...
//                [--force-tcp] [--capture-dir DIR --capture-size N]
//                [--service-resolver ADDR]... [--fallback-pop ADDR]... [--log]
//
// DEST is a numeric PoP address (connected to directly), "#name", a host name
// or nothing (PoP discovery). Discovery's last-resort resolvers and fallback
// PoPs are only the ones given here: a test host never reaches the service's
// public ones. --log copies the library's log lines to standard error.
//
// Prints one line per event on standard output ("connected ip=...",
// "disconnected err=... reconnect=..."); SIGINT or SIGTERM stop the session.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"
#include "zavolib/zavo_session.h"
#include "zavolib/zavolib.h"

namespace {

struct Options {
  std::string pop, pin, tun = "ztun0";
  uint32_t port = 443;
  std::vector<std::string> routes;
  bool forceTcp = false;
  std::string captureDir;
  uint32_t captureSize = 0;
  std::vector<std::string> serviceResolvers, fallbackPops;
  bool log = false;
};

Options g_opts;
int g_tunFd = -1;
context* g_ctx = nullptr;

void usage() {
  std::fprintf(stderr,
               "usage: zavolib-host [--pop DEST] [--port N] --pin PIN [--tun NAME] [--route CIDR]... [--force-tcp]\n"
               "                    [--capture-dir DIR --capture-size N]\n"
               "                    [--service-resolver ADDR]... [--fallback-pop ADDR]... [--log]\n");
  std::exit(2);
}

// Runs `ip` with an argument vector (no shell).
bool ip(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string prog = "ip";
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execvp("ip", argv.data());
    _exit(127);
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) < 0) return false;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

int openTun(const std::string& name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int onConnected(context* ctx) {
  uint32_t a = 0;
  zavo_get_internal_ip(ctx, &a);
  char addr[INET_ADDRSTRLEN] = "";
  in_addr in{a};
  inet_ntop(AF_INET, &in, addr, sizeof addr);
  // Leave room for the tunnel overhead in the device's packets.
  const std::string mtu = std::to_string(1500 - get_tunnel_overhead());
  if (!ip({"addr", "replace", std::string(addr) + "/32", "dev", g_opts.tun}) ||
      !ip({"link", "set", g_opts.tun, "mtu", mtu, "up"})) {
    std::printf("error applying the tunnel address %s\n", addr);
    std::fflush(stdout);
    return -ERR_TUNNEL_DEVICE_CONFIG;
  }
  for (const auto& r : g_opts.routes) {
    if (!ip({"route", "replace", r, "dev", g_opts.tun, "src", addr})) {
      std::printf("error adding the route %s\n", r.c_str());
      std::fflush(stdout);
      return -ERR_ROUTING;
    }
  }
  std::printf("connected ip=%s sessions=%u\n", addr, zavo_get_sessions_num(ctx));
  std::fflush(stdout);
  return 0;
}

void onDisconnected(context*, int err, uint8_t reconnect) {
  std::printf("disconnected err=%d reconnect=%d\n", err, reconnect);
  std::fflush(stdout);
}

void onConnectFail(context*, int err) {
  std::printf("connect failed err=%d\n", err);
  std::fflush(stdout);
}

void onAttemptFailed(int stage, int err) {
  std::printf("attempt failed stage=%d err=%d (%s)\n", stage, err, zavo_get_error_string(err < 0 ? -err : err));
  std::fflush(stdout);
}

void onLogLine(const log_desc* desc, int level, const char*, int, const char* message) {
  std::fprintf(stderr, "[%s:%d] %s\n", desc != nullptr ? desc->name : "-", level, message);
}

void onPcap(const char* path, void*) {
  std::printf("capture file=%s\n", path);
  std::fflush(stdout);
}

int tunnelFd() { return g_tunFd; }

std::string joined(const std::vector<std::string>& items) {
  std::string s;
  for (const auto& i : items) s += (s.empty() ? "" : ",") + i;
  return s;
}

int getDeviceInfo(context*, device_info* d) {
  d->device_id = 1;
  d->os_type = 3;
  std::snprintf(d->os_version, sizeof d->os_version, "%s", "12");
  std::snprintf(d->device_type, sizeof d->device_type, "%s", "test-host");
  std::snprintf(d->visible_device_name, sizeof d->visible_device_name, "%s", "zavolib-host");
  return 0;
}

// The deployment settings (the pinned root) in a private temporary root.
std::filesystem::path writeConfig(const std::string& pin) {
  char tmpl[] = "/tmp/zavolib-host-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) return {};
  const std::filesystem::path root(dir);
  std::filesystem::create_directories(root / "etc/zavo");
  const auto file = root / "etc/zavo/zavolib.json";
  {
    std::ofstream f(file);
    f << "{\"pop_root_pins\": [\"" << pin << "\"]}\n";
  }
  chmod(file.c_str(), 0600);
  setenv("ZAVO_ROOT", dir, 1);
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--pop") g_opts.pop = next();
    else if (a == "--port") g_opts.port = static_cast<uint32_t>(std::stoul(next()));
    else if (a == "--pin") g_opts.pin = next();
    else if (a == "--tun") g_opts.tun = next();
    else if (a == "--route") g_opts.routes.push_back(next());
    else if (a == "--force-tcp") g_opts.forceTcp = true;
    else if (a == "--capture-dir") g_opts.captureDir = next();
    else if (a == "--capture-size") g_opts.captureSize = static_cast<uint32_t>(std::stoul(next()));
    else if (a == "--service-resolver") g_opts.serviceResolvers.push_back(next());
    else if (a == "--fallback-pop") g_opts.fallbackPops.push_back(next());
    else if (a == "--log") g_opts.log = true;
    else usage();
  }
  if (g_opts.pin.empty() || g_opts.pop.size() >= ZAVO_DEST_IP_TEXT) usage();
  if (zavo_set_discovery_fallbacks(joined(g_opts.serviceResolvers).c_str(), joined(g_opts.fallbackPops).c_str()) != 0)
    usage();
  if (g_opts.log) {
    setvbuf(stderr, nullptr, _IOLBF, 0);
    zavo_register_log_file_callback(onLogLine);
  }

  // Signals go to a thread that stops the session.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const auto root = writeConfig(g_opts.pin);
  if (root.empty()) return 1;
  if (!g_opts.captureDir.empty()) zavo_set_capture_directory(g_opts.captureDir.c_str());
  g_tunFd = openTun(g_opts.tun);
  if (g_tunFd < 0) {
    std::fprintf(stderr, "cannot create the TUN device %s: %s\n", g_opts.tun.c_str(), std::strerror(errno));
    return 1;
  }
  zavo_init(0x01);
  callbacks cbs{};
  cbs.get_device_info = getDeviceInfo;
  cbs.on_connected = onConnected;
  cbs.on_disconnected = onDisconnected;
  cbs.on_connect_fail = onConnectFail;
  cbs.on_connection_attempt_failed = onAttemptFailed;
  cbs.get_tunnel_fd = tunnelFd;
  cbs.on_pcap_captured = onPcap;
  create_context_args args{};
  args.force_tcp_connection = g_opts.forceTcp ? 1 : 0;
  args.tunnel_capture_id = g_opts.captureSize > 0 ? 1 : -1;
  args.capture_max_packet_size = g_opts.captureSize;
  g_ctx = zavo_create_context(&args, &cbs, nullptr);
  if (g_ctx == nullptr) return 1;

  std::thread signals([&] {
    int sig = 0;
    sigwait(&set, &sig);
    zavo_stop(g_ctx);
  });
  signals.detach();

  static connect_arg arg{};
  std::snprintf(arg.dest_ip, sizeof arg.dest_ip, "%s", g_opts.pop.c_str());
  arg.dest_port = g_opts.port;
  arg.optional_mfa_pin_code = ZAVO_MFA_PIN_NONE;
  const int r = zavo_run(g_ctx, &arg, 0);
  std::printf("finished err=%d\n", r);
  std::fflush(stdout);
  zavo_delete_context(g_ctx);
  zavo_cleanup();
  close(g_tunFd);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return r == 0 || r == -ERR_USER_INTERRUPTED ? 0 : 1;
}
