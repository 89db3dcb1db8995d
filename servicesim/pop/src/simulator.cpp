#include <zavo/servicesim/simulator.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <spdlog/spdlog.h>

#include <future>
#include <thread>

#include <zavo/servicesim/pop.hpp>
#include <zavo/servicesim/telemetry_endpoint.hpp>

namespace zavo::servicesim {
using nlohmann::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Enters a named network namespace on this thread for the lifetime of the
// object (sockets and devices opened meanwhile belong to it).
class NetnsGuard {
 public:
  explicit NetnsGuard(const std::string& name) {
    if (name.empty()) return;
    saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (saved_ < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
      int e = errno;
      if (target >= 0) close(target);
      if (saved_ >= 0) close(saved_);
      saved_ = -1;
      throw std::runtime_error("cannot enter network namespace " + name + ": " + std::strerror(e));
    }
    close(target);
  }
  ~NetnsGuard() {
    if (saved_ >= 0) {
      if (setns(saved_, CLONE_NEWNET) != 0) spdlog::critical("cannot return to the original network namespace");
      close(saved_);
    }
  }

 private:
  int saved_ = -1;
};

}  // namespace

struct Simulator::State {
  SimulatorOptions opts;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::shared_ptr<Scenario> scenario;
  std::shared_ptr<Services> services;
  CertChainFiles certs;
  bool ownCertDir = false;
  std::vector<std::unique_ptr<Pop>> pops;
  std::unique_ptr<TelemetryEndpoint> telemetry;  // when the scenario has one
  uint64_t nextSession = 1;
  std::thread thread;
  std::unique_ptr<asio::local::stream_protocol::acceptor> ctl;
  bool running = false;

  void acceptControl() {
    ctl->async_accept([this](boost::system::error_code ec, asio::local::stream_protocol::socket sock) {
      if (!ctl->is_open()) return;
      if (!ec) serveControl(std::make_shared<asio::local::stream_protocol::socket>(std::move(sock)));
      acceptControl();
    });
  }

  void serveControl(std::shared_ptr<asio::local::stream_protocol::socket> sock) {
    auto buf = std::make_shared<asio::streambuf>(1 << 20);  // one request line of at most 1 MiB
    asio::async_read_until(*sock, *buf, '\n', [this, sock, buf](boost::system::error_code ec, size_t n) {
      if (ec) return;
      std::string line(asio::buffers_begin(buf->data()), asio::buffers_begin(buf->data()) + static_cast<std::ptrdiff_t>(n));
      buf->consume(n);
      json req = json::parse(line, nullptr, false);
      auto reply = [this, sock, buf](json answer) {
        // Journals hold what clients sent; bytes that are not UTF-8 must not
        // stop the answer.
        auto text = std::make_shared<std::string>(answer.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
        asio::async_write(*sock, asio::buffer(*text), [this, sock, buf, text](boost::system::error_code e, size_t) {
          if (!e) serveControl(sock);
        });
      };
      if (req.is_discarded() || !req.is_object()) {
        reply(json{{"ok", false}, {"error", "request must be one JSON object per line"}});
        return;
      }
      handleControl(*this, req, reply);
    });
  }
};

Simulator::Simulator(SimulatorOptions opts) : state_(std::make_shared<State>()) {
  state_->opts = std::move(opts);
  state_->scenario = std::make_shared<Scenario>(state_->opts.scenario);
  state_->services = std::make_shared<Services>(Services::fromScenario(*state_->scenario));
  fs::path dir = state_->opts.certDir;
  if (dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "zavo-servicesim-certs-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    state_->ownCertDir = true;
  }
  state_->certs = ensureCertChain(dir);
}

Simulator::~Simulator() {
  stop();
  if (state_->ownCertDir) {
    std::error_code ec;
    fs::remove_all(state_->certs.dir, ec);
  }
}

const CertChainFiles& Simulator::certs() const { return state_->certs; }
std::string Simulator::rootPin() const { return publicKeyPin(state_->certs.root()); }

void Simulator::start() {
  State& st = *state_;
  if (st.running) return;
  TlsSettings tls;
  tls.chainFile = st.certs.chain().string();
  tls.keyFile = st.certs.leafKey().string();
  tls.clientExtValue = st.scenario->clientExt;
  tls.requireClientExt = st.scenario->requireClientExt;
  tls.idleTimeout = std::chrono::seconds(st.scenario->idleTimeoutSec);
  for (const PopSpec& spec : st.scenario->pops) {
    TlsSettings t = tls;
    t.workers = spec.workers;
    NetnsGuard ns(spec.netns);
    st.pops.push_back(std::make_unique<Pop>(st.io, spec, st.scenario, t, [&st] { return st.nextSession++; }, st.services));
    if (st.opts.onPopCreated) st.opts.onPopCreated(*st.pops.back());
    spdlog::info("pop {} listening on {} (udp {}, tcp {})", spec.name, spec.address,
                 json(st.pops.back()->udpPorts()).dump(), json(st.pops.back()->tcpPorts()).dump());
  }
  if (st.scenario->telemetry) {
    NetnsGuard ns(st.scenario->telemetry->netns);
    st.telemetry = std::make_unique<TelemetryEndpoint>(st.io, *st.scenario->telemetry, st.certs.chain().string(),
                                                       st.certs.leafKey().string());
    spdlog::info("telemetry listening on {}:{}", st.scenario->telemetry->address, st.telemetry->port());
  }
  for (auto& addon : st.opts.addons) addon->start(st.certs);
  if (!st.opts.controlSocket.empty()) {
    ::unlink(st.opts.controlSocket.c_str());
    st.ctl = std::make_unique<asio::local::stream_protocol::acceptor>(
        st.io, asio::local::stream_protocol::endpoint(st.opts.controlSocket));
    // The control socket changes what the PoPs do: only its owner may use it.
    ::chmod(st.opts.controlSocket.c_str(), 0600);
    st.acceptControl();
  }
  st.guard.emplace(st.io.get_executor());
  st.running = true;
  st.thread = std::thread([&st] {
    try {
      st.io.run();
    } catch (const std::exception& e) {
      spdlog::critical("simulator thread stopped: {}", e.what());
    }
  });
}

void Simulator::stop() {
  State& st = *state_;
  if (!st.running) return;
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::post(st.io, [&st, done] {
    if (st.ctl) {
      boost::system::error_code ec;
      st.ctl->close(ec);
      ::unlink(st.opts.controlSocket.c_str());
    }
    st.pops.clear();
    st.telemetry.reset();
    st.guard.reset();
    done->set_value();
  });
  // Closing waits at most a few seconds for close notifies; then the loop is stopped.
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) spdlog::warn("simulator thread did not stop in time");
  if (st.thread.joinable()) {
    auto joined = std::async(std::launch::async, [&st] { st.thread.join(); });
    if (joined.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      st.io.stop();
      joined.wait();
    }
  }
  for (auto& addon : st.opts.addons) addon->stop();
  st.running = false;
}

json Simulator::control(const json& request, std::chrono::milliseconds limit) {
  State& st = *state_;
  if (!st.running) return json{{"ok", false}, {"error", "simulator not running"}};
  auto promise = std::make_shared<std::promise<json>>();
  auto fut = promise->get_future();
  asio::post(st.io, [&st, request, promise] {
    auto once = std::make_shared<bool>(false);
    handleControl(st, request, [promise, once](json answer) {
      if (*once) return;
      *once = true;
      promise->set_value(std::move(answer));
    });
  });
  if (fut.wait_for(limit) != std::future_status::ready)
    return json{{"ok", false}, {"error", "timed out waiting for the simulator"}};
  return fut.get();
}

}  // namespace zavo::servicesim

namespace zavo::servicesim {

std::vector<Pop*> simulatorPops(Simulator::State& st) {
  std::vector<Pop*> v;
  for (auto& p : st.pops) v.push_back(p.get());
  return v;
}

Scenario& simulatorScenario(Simulator::State& st) { return *st.scenario; }
Services& simulatorServices(Simulator::State& st) { return *st.services; }

TelemetryEndpoint* simulatorTelemetry(Simulator::State& st) { return st.telemetry.get(); }

const std::vector<std::shared_ptr<SimulatorAddon>>& simulatorAddons(Simulator::State& st) { return st.opts.addons; }

}  // namespace zavo::servicesim
