#include <zavo/servicesim/pop.hpp>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cstring>
#include <stdexcept>

#include <zavo/servicesim/proto_json.hpp>

extern char** environ;

namespace zavo::servicesim {
using nlohmann::json;
namespace asio = boost::asio;

namespace {

constexpr size_t kJournalMax = 1000;
const char* kCommand = "proto.dtls_cmd_v2.Command";
const char* kRegisterReq = "proto.dtls_cmd_v2.RegisterVpnClientReq";
const char* kRegisterResp = "proto.dtls_cmd_v2.RegisterVpnClientResp";

std::string ipText(uint32_t hostOrder) { return formatIpv4(hostOrder); }

uint32_t ipOf(const std::string& s) {
  uint32_t v = 0;
  parseIpv4(s, &v);
  return v;
}

// The payload type of each command the PoP understands, by id and direction.
std::string payloadType(int id, bool response) {
  switch (id) {
    case cmd::echo: return response ? "proto.dtls_cmd_v2.EchoResp" : "proto.dtls_cmd_v2.EchoReq";
    case cmd::pmtud_test: return response ? "proto.dtls_cmd_v2.PmtudTestResp" : "proto.dtls_cmd_v2.PmtudTestReq";
    case cmd::reconnect: return response ? "" : "proto.dtls_cmd_v2.ReconnectReq";
    case cmd::disconnect: return response ? "" : "proto.dtls_cmd_v2.DisconnectReq";
    case cmd::configuration_update: return response ? "" : "proto.dtls_cmd_v2.ConfigurationUpdateReq";
    case cmd::set_inactivity_timeout: return response ? "" : "proto.dtls_cmd_v2.SetInactivityTimeoutReq";
    case cmd::report_never_off_bypass: return response ? "" : "proto.dtls_cmd_v2.ReportNeverOffBypassReq";
    case cmd::register_vpn_client: return response ? kRegisterResp : kRegisterReq;
    case cmd::get_info: return response ? "proto.dtls_cmd_v2.GetInfoResp" : "";
    default: return "";
  }
}

json decodeOrRaw(const std::string& type, std::span<const uint8_t> bytes) {
  if (!type.empty()) {
    try {
      return pb::unpack(type, bytes);
    } catch (const std::exception& e) {
      return json{{"undecodable", e.what()}, {"base64", base64Encode(bytes)}};
    }
  }
  return json{{"base64", base64Encode(bytes)}};
}

int runIp(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("ip"));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int st = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -1;
    }
    usleep(2000);
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

// ---------------------------------------------------------------- session

PopSession::PopSession(Pop& pop, uint64_t id, std::shared_ptr<Channel> ch)
    : pop_(pop),
      id_(id),
      ch_(std::move(ch)),
      tdt_([this](Bytes ip) { send(MsgType::Data, ip); },
           [this](const HttpRequest& r) { return route(r); },
           TdtEndpoint::Options{ch_->isTcp() ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(800), 3,
                                20000, 29999}),
      tdtTimer_(pop.io()) {}

void PopSession::start() {
  addr_ = pop_.allocateAddress();
  spdlog::info("pop {}: session {} from {} over {} (worker {}), tunnel address {}", pop_.spec().name, id_, ch_->peer(),
               ch_->isTcp() ? "TLS" : "DTLS", ch_->worker(), addr_ ? ipText(addr_) : "none (pool exhausted)");
  note("connected", {{"peer", ch_->peer()}, {"tcp", ch_->isTcp()}, {"worker", ch_->worker()}});
}

void PopSession::note(const std::string& kind, json detail) {
  detail["kind"] = kind;
  detail["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  journal_.push_back(std::move(detail));
  if (journal_.size() > kJournalMax) journal_.pop_front();
}

void PopSession::send(MsgType type, std::span<const uint8_t> payload) {
  if (!open_ || muted_) return;
  if (payload.empty() || payload.size() > kMaxPayload) {
    spdlog::warn("session {}: message of {} bytes not sent", id_, payload.size());
    return;
  }
  ch_->send(encodeFrame(static_cast<uint16_t>(type), seq_.next(), payload));
  ++msgsOut_;
}

void PopSession::onMessage(const Frame& f) {
  ++msgsIn_;
  switch (f.type) {
    case static_cast<uint16_t>(MsgType::Command): onCommand(f); break;
    case static_cast<uint16_t>(MsgType::Data): onData(f); break;
    default:
      note("unhandled_message", {{"type", f.type}, {"bytes", f.payload.size()}});
      break;
  }
  armTdtTimer();
}

void PopSession::onData(const Frame& f) {
  const Bytes& p = f.payload;
  if (tdt::isTdtPacket(p)) {
    tdt_.onPacket(p, std::chrono::steady_clock::now());
    return;
  }
  if (p.size() < 20 || (p[0] >> 4) != 4) {
    note("dropped_packet", {{"reason", "not IPv4"}, {"bytes", p.size()}});
    return;
  }
  uint32_t src = getBe32(&p[12]);
  if (src != addr_ || addr_ == 0) {
    // Only the address this session was given may send through the PoP.
    ++spoofed_;
    if (spoofed_ == 1 || spoofed_ % 100 == 0)
      spdlog::info("session {}: dropped packet from {} (tunnel address {})", id_, ipText(src), ipText(addr_));
    return;
  }
  if (pop_.hasTun()) {
    pop_.writeToTun(p);
    ++dataToTun_;
  }
}

void PopSession::deliverFromTun(std::span<const uint8_t> packet) {
  ++dataFromTun_;
  send(MsgType::Data, packet);
}

void PopSession::sendCommand(int id, int type, uint32_t corr, const Bytes* payload) {
  json c{{"command_id", id}, {"command_type", type}, {"correlation_id", corr}};
  if (payload) c["command_payload"] = base64Encode(*payload);
  Bytes packed = pb::pack(kCommand, c);
  send(MsgType::Command, packed);
}

void PopSession::onCommand(const Frame& f) {
  json c;
  try {
    c = pb::unpack(kCommand, f.payload, true);
  } catch (const std::exception& e) {
    ++badCommands_;
    note("bad_command", {{"error", e.what()}});
    return;
  }
  int id = c.value("command_id", 0);
  int type = c.value("command_type", 0);
  uint32_t corr = c.value("correlation_id", 0u);
  Bytes payload;
  bool hasPayload = c.contains("command_payload") && base64Decode(c["command_payload"].get<std::string>(), &payload);
  json detail{{"id", id}, {"correlation_id", corr}};
  if (hasPayload) detail["payload"] = decodeOrRaw(payloadType(id, type == cmd::response), payload);

  if (type == cmd::response) {
    auto it = pending_.find(corr);
    detail["matched"] = it != pending_.end() && it->second == id;
    if (it != pending_.end()) pending_.erase(it);
    note("command_response", detail);
    return;
  }
  note("command_request", detail);
  try {
    switch (id) {
      case cmd::register_vpn_client: {
        registeredBy_ = "command";
        Bytes resp = registrationAnswer();
        sendCommand(id, cmd::response, corr, &resp);
        break;
      }
      case cmd::set_inactivity_timeout:
        if (detail.contains("payload") && detail["payload"].contains("timeout"))
          inactivityTimeout_ = detail["payload"]["timeout"].get<uint32_t>();
        if (pop_.scenario().answerInactivityTimeout) sendCommand(id, cmd::response, corr, nullptr);
        break;
      case cmd::report_never_off_bypass:
        if (pop_.scenario().answerBypassReport) sendCommand(id, cmd::response, corr, nullptr);
        break;
      case cmd::echo: {
        json req = hasPayload ? pb::unpack(payloadType(id, false), payload) : json::object();
        Bytes resp = pb::pack(payloadType(id, true), json{{"payload", req.value("payload", "")}});
        sendCommand(id, cmd::response, corr, &resp);
        break;
      }
      case cmd::keepalive:
        sendCommand(id, cmd::response, corr, nullptr);
        break;
      case cmd::get_info: {
        Bytes resp = pb::pack(payloadType(id, true),
                              pb::onlyKnownFields(payloadType(id, true), json{{"pop_name", pop_.spec().name},
                                                                              {"pop_id", pop_.spec().id}}));
        sendCommand(id, cmd::response, corr, &resp);
        break;
      }
      default:
        note("unsupported_command", {{"id", id}});
        break;
    }
  } catch (const std::exception& e) {
    spdlog::warn("session {}: command {} not answered: {}", id_, id, e.what());
    note("command_error", {{"id", id}, {"error", e.what()}});
  }
}

Bytes PopSession::registrationAnswer() {
  const PopSpec& s = pop_.spec();
  auto dash = s.serviceRange.find('-');
  json a{{"is_site", false},
         {"ip", pb::wireIpv4(addr_)},
         {"dns_server1", pb::wireIpv4(ipOf(s.dns.at(0)))},
         {"dns_server2", pb::wireIpv4(ipOf(s.dns.at(1)))},
         {"result", 0},
         {"dns_domains", s.dnsDomains},
         {"account_srv_from", pb::wireIpv4(ipOf(s.serviceRange.substr(0, dash)))},
         {"account_srv_to", pb::wireIpv4(ipOf(s.serviceRange.substr(dash + 1)))},
         {"pop_name", s.name},
         {"pop_id", s.id},
         {"pop_group", s.group},
         {"worker_id", ch_->worker()},
         {"zavod_time_epoch_msec", std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch()).count()}};
  if (ch_->peerAddress().is_v4()) a["client_src_ip"] = pb::wireIpv4(ch_->peerAddress().to_v4().to_uint());
  a = pb::onlyKnownFields(kRegisterResp, a);
  a.merge_patch(pop_.scenario().registration);
  return pb::pack(kRegisterResp, a);
}

std::optional<HttpResponse> PopSession::route(const HttpRequest& r) {
  json entry{{"method", recordText(r.method)}, {"path", recordText(r.path)}, {"body_bytes", r.body.size()}};
  if (r.localAddress != 0 && r.localAddress != tdt::kDefaultPopAddr) entry["to"] = ipText(r.localAddress);
  const Scenario& sc = pop_.scenario();
  Services& svc = pop_.services();
  std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size());
  auto decodeBody = [&](const char* type) {
    entry["body"] = decodeOrRaw(type, body);
    return !entry["body"].contains("undecodable");
  };
  auto binary = [](const Bytes& b) { return HttpResponse{200, "application/binary", std::string(b.begin(), b.end())}; };
  std::optional<HttpResponse> answer;
  bool scripted = false;
  if (auto it = sc.routes.find(r.path); it != sc.routes.end()) {
    scripted = true;
    answer = resolveAnswer(it->second);
  }
  try {
    if (AuthServer::isAuthPath(r.path)) {
      // Login and logout belong to the authentication server's address only.
      if (r.localAddress != svc.auth.address()) {
        entry["wrong_address"] = true;
        if (!scripted) answer = HttpResponse{404, "text/plain", "not the authentication server\n"};
      } else if (!scripted) {
        TunnelFacts t{id_, addr_, pop_.spec().serviceRange, pop_.spec().dns};
        answer = svc.auth.handle(r, auth_, t, &entry);
      }
    } else if (r.path == "/unauthenticated_tunnel/ut_register.pb" || r.path == "/api_v1/register.pb") {
      bool ok = decodeBody(kRegisterReq);
      if (!scripted) {
        if (!ok) {
          answer = HttpResponse{400, "text/plain", "undecodable registration\n"};
        } else {
          registeredBy_ = r.path == "/api_v1/register.pb" ? "register" : "ut_register";
          answer = binary(registrationAnswer());
        }
      }
    } else if (r.path == "/unauthenticated_tunnel/authenticate") {
      auto form = parseForm(r.query);
      entry["username"] = recordText(form["username"]);
      entry["pass_length"] = form["pass"].size();  // never the password itself
      bool ok = form["username"] == "guest_user.anonymous" &&
                (!sc.anonymousPassword || *sc.anonymousPassword == form["pass"]);
      if (!scripted) {
        anonymousAuth_ = ok;
        answer = HttpResponse{200, "text/plain", ok ? "success" : "failure"};
      }
    } else if (r.path == "/api_v1/device_posture_report.pb") {
      decodeBody("proto.dtls_cmd_v2.DevicePostureReportReq");
      if (!scripted) answer = svc.auth.postureReport(r, &entry);
    } else if (r.path == "/api_v1/detected_networks_report.pb") {
      decodeBody("proto.dtls_cmd_v2.DetectedNetworksReport");
      if (!scripted) answer = binary(pb::pack("proto.dtls_cmd_v2.DevicePostureReportResp", json{{"result", 0}}));
    } else if (r.path == kRevisionRoute) {
      ++revisionChecks_;
      HttpResponse built = svc.config.revisionAnswer(r.query, &entry);
      if (entry.contains("client_revision")) lastClientRevision_ = entry["client_revision"];
      if (!scripted) answer = built;
    } else if (r.path == kDownloadRoute) {
      ++downloads_;
      HttpResponse built = svc.config.download(&entry);
      lastServed_ = entry["served"];
      if (!scripted) answer = std::move(built);
    } else if (!scripted) {
      if (r.path == "/api_v1/keepalive") {
        answer = HttpResponse{200, "", ""};
      } else {
        answer = HttpResponse{404, "text/plain", "no such route\n"};
      }
    }
  } catch (const std::exception& e) {
    spdlog::warn("session {}: route {} failed: {}", id_, r.path, e.what());
    answer = HttpResponse{500, "text/plain", "simulator error\n"};
  }
  entry["status"] = answer ? answer->status : 0;
  entry["answered"] = answer.has_value() && !muted_;
  note("request", entry);
  return answer;
}

uint32_t PopSession::pushCommand(int commandId, const std::string& type, const json& payload) {
  Bytes packed;
  bool has = !type.empty();
  if (has) packed = pb::pack(type, payload);
  uint32_t corr = nextCorr_++;
  pending_[corr] = commandId;
  sendCommand(commandId, cmd::request, corr, has ? &packed : nullptr);
  note("command_pushed", {{"id", commandId}, {"correlation_id", corr}, {"payload", redactSecrets(payload)}});
  return corr;
}

bool PopSession::callClient(const std::string& method, const std::string& target, const std::string& contentType,
                            const std::string& body, TdtEndpoint::ResponseFn done) {
  bool ok = tdt_.request(method, target, contentType, body, std::move(done), std::chrono::steady_clock::now());
  armTdtTimer();
  return ok;
}

void PopSession::armTdtTimer() {
  auto next = tdt_.nextDeadline();
  if (!next || !open_) {
    tdtTimer_.cancel();
    return;
  }
  tdtTimer_.expires_at(*next);
  std::weak_ptr<PopSession> weak = weak_from_this();
  tdtTimer_.async_wait([weak](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || !self->open_) return;
    self->tdt_.tick(std::chrono::steady_clock::now());
    self->armTdtTimer();
  });
}

void PopSession::onClosed(const std::string& why) {
  if (!open_) return;
  open_ = false;
  closedWhy_ = why;
  tdtTimer_.cancel();
  note("closed", {{"why", why}});
  spdlog::info("pop {}: session {} ended: {}", pop_.spec().name, id_, why);
  pop_.releaseAddress(addr_);
  pop_.sessionClosed(id_);
}

json PopSession::describe() const {
  const TdtStats& t = tdt_.stats();
  json j{{"id", id_},
         {"pop", pop_.spec().name},
         {"peer", ch_->peer()},
         {"transport", ch_->isTcp() ? "tls" : "dtls"},
         {"worker", ch_->worker()},
         {"address", addr_ ? ipText(addr_) : ""},
         {"open", open_},
         {"muted", muted_},
         {"registered_by", registeredBy_},
         {"anonymous_auth", anonymousAuth_},
         {"client_ext_ok", ch_->clientExtMatched()},
         {"messages_in", msgsIn_},
         {"messages_out", msgsOut_},
         {"last_seq", seq_.last()},
         {"data_to_tun", dataToTun_},
         {"data_from_tun", dataFromTun_},
         {"spoofed_dropped", spoofed_},
         {"bad_commands", badCommands_},
         {"pending_commands", pending_.size()},
         {"tdt", {{"requests", t.requestsHandled}, {"retransmits", t.retransmits}, {"duplicates_acked", t.duplicatesAcked},
                  {"dropped_out", t.droppedOut}, {"dropped_in", t.droppedIn}, {"failed", t.failedSessions},
                  {"malformed", t.malformed}}}};
  j["auth"] = auth_.describe();
  j["config"] = {{"revision_checks", revisionChecks_}, {"downloads", downloads_},
                 {"client_revision", lastClientRevision_}, {"served", lastServed_}};
  if (inactivityTimeout_) j["inactivity_timeout"] = *inactivityTimeout_;
  if (!open_) j["closed_why"] = closedWhy_;
  return j;
}

json PopSession::journal() const { return json(journal_); }

// ---------------------------------------------------------------- PoP

Pop::Pop(asio::io_context& io, const PopSpec& spec, std::shared_ptr<Scenario> scenario, const TlsSettings& tls,
         std::function<uint64_t()> nextSessionId, std::shared_ptr<Services> services)
    : io_(io), spec_(spec), scenario_(std::move(scenario)), nextId_(std::move(nextSessionId)),
      services_(std::move(services)) {
  if (!parseCidr(spec_.poolV4, &poolNet_, &poolPrefix_)) throw std::runtime_error("bad pool " + spec_.poolV4);
  auto accept = [this](std::shared_ptr<Channel> ch) -> std::shared_ptr<ChannelHandler> {
    auto s = std::make_shared<PopSession>(*this, nextId_(), std::move(ch));
    sessions_[s->id()] = s;
    s->start();
    return s;
  };
  auto addr = asio::ip::make_address(spec_.address);
  for (uint16_t p : spec_.udpPorts) dtls_.push_back(std::make_unique<DtlsServer>(io, asio::ip::udp::endpoint(addr, p), tls, accept));
  for (uint16_t p : spec_.tcpPorts) tls_.push_back(std::make_unique<TlsServer>(io, asio::ip::tcp::endpoint(addr, p), tls, accept));

  int fd = spec_.tunFd;
  if (fd < 0 && !spec_.tunName.empty()) {
    fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("open /dev/net/tun: ") + std::strerror(errno));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, spec_.tunName.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
      int e = errno;
      close(fd);
      throw std::runtime_error("TUNSETIFF " + spec_.tunName + ": " + std::strerror(e));
    }
    // The PoP side of the pool: its first address, and the pool routed into the device.
    std::string gw = ipText(poolNet_ + 1) + "/" + std::to_string(poolPrefix_);
    if (runIp({"link", "set", spec_.tunName, "up"}) != 0 || runIp({"addr", "add", gw, "dev", spec_.tunName}) != 0) {
      close(fd);
      throw std::runtime_error("cannot configure " + spec_.tunName);
    }
  }
  if (fd >= 0) {
    tun_ = std::make_unique<asio::posix::stream_descriptor>(io, fd);
    readTun();
  }
}

Pop::~Pop() {
  for (auto& d : dtls_) d->stop();
  for (auto& t : tls_) t->stop();
  if (tun_) {
    boost::system::error_code ec;
    tun_->close(ec);
  }
}

void Pop::readTun() {
  tun_->async_read_some(asio::buffer(tunBuf_), [this](boost::system::error_code ec, size_t n) {
    if (ec == asio::error::operation_aborted || !tun_ || !tun_->is_open()) return;
    if (!ec && n >= 20 && (tunBuf_[0] >> 4) == 4) {
      uint32_t dst = getBe32(&tunBuf_[16]);
      for (const auto& [id, s] : sessions_) {
        if (s->open() && s->assignedV4() == dst) {
          s->deliverFromTun(std::span<const uint8_t>(tunBuf_.data(), n));
          break;
        }
      }
    }
    readTun();
  });
}

void Pop::writeToTun(std::span<const uint8_t> packet) {
  if (!tun_) return;
  boost::system::error_code ec;
  tun_->write_some(asio::buffer(packet.data(), packet.size()), ec);
  if (ec) spdlog::debug("pop {}: TUN write failed: {}", spec_.name, ec.message());
}

std::vector<uint16_t> Pop::udpPorts() const {
  std::vector<uint16_t> v;
  for (const auto& d : dtls_) v.push_back(d->port());
  return v;
}

std::vector<uint16_t> Pop::tcpPorts() const {
  std::vector<uint16_t> v;
  for (const auto& t : tls_) v.push_back(t->port());
  return v;
}

std::vector<std::shared_ptr<PopSession>> Pop::sessions() const {
  std::vector<std::shared_ptr<PopSession>> v;
  for (const auto& [id, s] : sessions_) v.push_back(s);
  return v;
}

std::shared_ptr<PopSession> Pop::session(uint64_t id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void Pop::setDnsResponder(DnsResponder r) {
  for (auto& d : dtls_) d->setDnsResponder(r);
}

void Pop::setDnsDelay(std::chrono::milliseconds d) {
  for (auto& x : dtls_) x->setDnsDelay(d);
}

void Pop::setDnsResponder(uint16_t port, DnsResponder r) {
  for (auto& d : dtls_)
    if (d->port() == port) d->setDnsResponder(r);
}

void Pop::setDnsDelay(uint16_t port, std::chrono::milliseconds d) {
  for (auto& x : dtls_)
    if (x->port() == port) x->setDnsDelay(d);
}

uint32_t Pop::allocateAddress() {
  uint32_t size = 1u << (32 - poolPrefix_);
  for (uint32_t host = 10; host + 1 < size; ++host) {
    uint32_t a = poolNet_ + host;
    if (!used_.count(a)) {
      used_.insert(a);
      return a;
    }
  }
  return 0;
}

void Pop::releaseAddress(uint32_t a) { used_.erase(a); }

void Pop::sessionClosed(uint64_t id) {
  // Closed sessions stay listed (for the control socket) up to a bound.
  size_t closed = 0;
  for (const auto& [sid, s] : sessions_) closed += !s->open();
  while (closed > 64) {
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (!it->second->open() && it->first != id) {
        sessions_.erase(it);
        break;
      }
    }
    --closed;
  }
}

json Pop::describe() const {
  json j{{"name", spec_.name}, {"id", spec_.id}, {"address", spec_.address}, {"udp_ports", udpPorts()},
         {"tcp_ports", tcpPorts()}, {"pool_v4", spec_.poolV4}, {"tun", tun_ != nullptr}};
  if (!spec_.netns.empty()) j["netns"] = spec_.netns;
  return j;
}

}  // namespace zavo::servicesim
