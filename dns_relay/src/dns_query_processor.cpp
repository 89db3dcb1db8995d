#include "dns_relay/dns_query_processor.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "dns_relay/log.hpp"
#include "zavo/sysconfig/socket_binding.hpp"

namespace dns_relay {

using boost::asio::ip::address;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using zavo::rt::LogLevel;

namespace {

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool ci_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

std::string errno_text(int err) { return std::system_category().message(err); }

const char* kind_of(bool is_match) { return is_match ? "match" : "default"; }

int64_t ms_since(steady_clock::time_point t) {
  return duration_cast<milliseconds>(steady_clock::now() - t).count();
}

template <class Socket>
std::string local_text(const Socket& s) {
  boost::system::error_code ec;
  auto ep = s.local_endpoint(ec);
  return ec ? std::string() : ep.address().to_string();
}

constexpr size_t kMaxDatagramsPerWake = 64;

}  // namespace

void OnFinishCallback::operator()(uint16_t request_id, int internal_id) const {
  if (processor != nullptr && !liveness.expired()) processor->remove_id(protocol, request_id, internal_id);
}

// ---------------------------------------------------------------- set-up

DnsQueryProcessor::DnsQueryProcessor(boost::asio::io_context& io, zavo::rt::ILogger& logger,
                                     ResolvedIpsCallback resolved_ips_cb, zavo::rt::LogLevel request_level)
    : io_(io),
      logger_(logger),
      request_level_(request_level),
      resolved_ips_cb_(std::move(resolved_ips_cb)),
      udp_contexts_(65536),
      tcp_contexts_(65536),
      liveness_(std::make_shared<int>(0)),
      udp_overflow_(65536) {
  DNS_RELAY_LOG(logger_, LogLevel::info, "DnsQueryProcessor created");
}

DnsQueryProcessor::~DnsQueryProcessor() {
  // Contexts released with the tables below must not reach back into them.
  liveness_.reset();
  pending_udp_routes_.clear();
  pending_tcp_routes_.clear();
}

template <>
DnsStatistics::ProtocolType DnsQueryProcessor::protocol_of<RequestContext>() {
  return DnsStatistics::UDP;
}
template <>
DnsStatistics::ProtocolType DnsQueryProcessor::protocol_of<TcpRequestContext>() {
  return DnsStatistics::TCP;
}
template <>
DnsQueryProcessor::TrackingTable<RequestContext>& DnsQueryProcessor::table_of<RequestContext>() {
  return udp_contexts_;
}
template <>
DnsQueryProcessor::TrackingTable<TcpRequestContext>& DnsQueryProcessor::table_of<TcpRequestContext>() {
  return tcp_contexts_;
}
template <>
std::unordered_map<uint32_t, DnsQueryProcessor::PendingRoute<RequestContext>>&
DnsQueryProcessor::routes_of<RequestContext>() {
  return pending_udp_routes_;
}
template <>
std::unordered_map<uint32_t, DnsQueryProcessor::PendingRoute<TcpRequestContext>>&
DnsQueryProcessor::routes_of<TcpRequestContext>() {
  return pending_tcp_routes_;
}

void DnsQueryProcessor::apply_config(const DnsRelayConfig& config) {
  match_servers_.clear();
  default_servers_.clear();
  match_suffixes_.clear();
  fqdn_regex_.reset();
  for (const std::string& s : config.match_domain_suffixes) match_suffixes_.push_back(ascii_lower(s));
  parse_servers(config.match_servers, match_servers_, "match");
  parse_servers(config.default_servers, default_servers_, "default");
  retry_config_ = config.retry_config;
  forward_on_fqdn_route_error_ = config.forward_on_fqdn_route_error;
  pending_requests_alert_threshold_ =
      config.pending_requests_alert_threshold == 0 ? 20 : config.pending_requests_alert_threshold;
  fqdn_route_timeout_ms_ = config.fqdn_route_timeout_ms == 0 ? 3000 : config.fqdn_route_timeout_ms;
  bind_unavailable_policy_ = config.bind_unavailable_policy;
  if (config.fqdn_split_tunnel_regex && !config.fqdn_split_tunnel_regex->empty()) {
    try {
      fqdn_regex_.emplace(*config.fqdn_split_tunnel_regex, std::regex::ECMAScript | std::regex::icase);
      DNS_RELAY_LOG(logger_, LogLevel::info, "FQDN split tunnel regex configured: {}", *config.fqdn_split_tunnel_regex);
    } catch (const std::regex_error& e) {
      fqdn_regex_.reset();
      DNS_RELAY_LOG(logger_, LogLevel::error, "Failed to compile FQDN split tunnel regex: {}", e.what());
    }
  }
  DNS_RELAY_LOG(logger_, LogLevel::info, "Forward on FQDN route error: {}", forward_on_fqdn_route_error_);
  DNS_RELAY_LOG(logger_, LogLevel::info, "Pending requests alert threshold: {}", pending_requests_alert_threshold_);
  DNS_RELAY_LOG(logger_, LogLevel::info, "FQDN route timeout: {} ms", fqdn_route_timeout_ms_);
  DNS_RELAY_LOG(logger_, LogLevel::info, "Bind unavailable policy: {}",
                bind_unavailable_policy_ == BindUnavailablePolicy::retry_with_wildcard ? "retry_with_wildcard"
                                                                                        : "fail");
}

void DnsQueryProcessor::parse_servers(const std::vector<DnsServerConfig>& in, std::vector<UpstreamServer>& out,
                                      const char* kind) {
  for (const DnsServerConfig& entry : in) {
    boost::system::error_code ec;
    const address dns = boost::asio::ip::make_address(entry.dns_address, ec);
    if (ec) {
      DNS_RELAY_LOG(logger_, LogLevel::error, "Invalid DNS server address: {}", entry.dns_address);
      continue;
    }
    const address bind = boost::asio::ip::make_address(entry.bind_interface, ec);
    if (ec) {
      DNS_RELAY_LOG(logger_, LogLevel::error, "Invalid bind interface address: {}", entry.bind_interface);
      continue;
    }
    if (dns.is_v4() != bind.is_v4()) {
      DNS_RELAY_LOG(logger_, LogLevel::error, "{} dns_address {} and bind_interface {} family mismatch", kind,
                    entry.dns_address, entry.bind_interface);
      continue;
    }
    out.push_back(UpstreamServer{dns, bind, zavo::sysconfig::interfaceHoldingAddress(bind.to_string()),
                                 dns.to_string(), bind.to_string()});
  }
}

// ---------------------------------------------------------------- intake

void DnsQueryProcessor::process_udp_query(std::span<const uint8_t> query, ResponseCallback response_cb) {
  auto ctx = std::make_shared<RequestContext>(logger_);
  if (ctx->query_buffer.size() < query.size()) ctx->query_buffer.resize(query.size());
  if (!query.empty()) std::memcpy(ctx->query_buffer.data(), query.data(), query.size());
  ctx->response_cb = std::move(response_cb);
  process_udp_query(query, ctx);
}

void DnsQueryProcessor::process_udp_query(std::span<const uint8_t> query, const std::shared_ptr<RequestContext>& ctx) {
  DNS_RELAY_LOG(logger_, request_level_, "DNS Query received: {} bytes", query.size());
  set_on_finish_cb(*ctx);
  ctx->query_length = static_cast<uint16_t>(query.size());
  DnsParser parser(logger_);
  parser.Parse(ctx->query_buffer.data(), std::min(ctx->query_buffer.size(), query.size()));
  match_and_forward(ctx, parser);
}

void DnsQueryProcessor::process_tcp_query(std::span<const uint8_t> query, ResponseCallback response_cb) {
  auto ctx = std::make_shared<TcpRequestContext>(logger_);
  if (ctx->query_buffer.size() < query.size() + 2) ctx->query_buffer.resize(query.size() + 2);
  ctx->query_buffer[0] = static_cast<uint8_t>(query.size() >> 8);
  ctx->query_buffer[1] = static_cast<uint8_t>(query.size());
  if (!query.empty()) std::memcpy(ctx->query_buffer.data() + 2, query.data(), query.size());
  ctx->query_length = static_cast<uint16_t>(query.size());
  ctx->send_length = static_cast<uint32_t>(query.size() + 2);
  ctx->response_cb = std::move(response_cb);
  process_tcp_query(query, ctx);
}

void DnsQueryProcessor::process_tcp_query(std::span<const uint8_t> query,
                                          const std::shared_ptr<TcpRequestContext>& ctx) {
  DNS_RELAY_LOG(logger_, request_level_, "DNS over TCP Query received: {} bytes", query.size());
  set_on_finish_cb(*ctx);
  DnsParser parser(logger_);
  const size_t room = ctx->query_buffer.size() >= 2 ? ctx->query_buffer.size() - 2 : 0;
  parser.Parse(ctx->query_buffer.data() + 2, std::min(room, query.size()));
  match_and_forward(ctx, parser);
}

template <class Ctx>
void DnsQueryProcessor::set_on_finish_cb(Ctx& ctx) {
  ctx.on_finish_cb = OnFinishCallback{this, liveness_, protocol_of<Ctx>()};
}

bool DnsQueryProcessor::matches_domain_suffix(std::string_view name, std::string_view suffix) {
  if (name.empty() || suffix.empty()) return false;
  if (name.size() == suffix.size()) return ci_equal(name, suffix);
  if (name.size() <= suffix.size()) return false;
  const size_t dot = name.size() - suffix.size() - 1;
  return name[dot] == '.' && ci_equal(name.substr(dot + 1), suffix);
}

template <class Ctx>
void DnsQueryProcessor::match_and_forward(const std::shared_ptr<Ctx>& ctx, const DnsParser& parser) {
  const DnsStatistics::ProtocolType protocol = protocol_of<Ctx>();
  bool is_match = false;
  const std::string* name = parser.questions.empty() ? nullptr : &parser.questions.front().name;
  if (name != nullptr) {
    for (const std::string& suffix : match_suffixes_) {
      if (matches_domain_suffix(*name, suffix)) {
        DNS_RELAY_LOG(logger_, request_level_, "Using match DNS for suffix: {}", suffix);
        is_match = true;
        break;
      }
    }
  }
  auto& slot = table_of<Ctx>()[parser.id];
  int32_t internal_id = 0;
  if (slot.empty()) {
    (protocol == DnsStatistics::UDP ? udp_tracked_ : tcp_tracked_)++;
  } else {
    DNS_RELAY_LOG(logger_, LogLevel::warning, "Request id {} already in processing, continue", parser.id);
    statistics_.record_duplicate_id_dropped(protocol);
    internal_id = slot.back().first + 1;
  }
  slot.emplace_back(internal_id, ctx);
  init_context(ctx, parser.id, static_cast<uint16_t>(internal_id), is_match, name ? *name : std::string());
  DNS_RELAY_LOG_REQ(logger_, request_level_, *ctx, "{}",
                    protocol == DnsStatistics::UDP ? "Processing DNS query" : "Processing DNS over TCP query");
  send_with_retry(ctx);
}

// ---------------------------------------------------------------- tracking

void DnsQueryProcessor::remove_id(DnsStatistics::ProtocolType protocol, uint16_t request_id, int32_t internal_id) {
  auto work = [&](auto& table, size_t& tracked) {
    auto& slot = table[request_id];
    if (slot.empty()) {
      DNS_RELAY_LOG(logger_, LogLevel::error, "Id not found: {}", request_id);
      return;
    }
    auto it = std::find_if(slot.begin(), slot.end(), [&](const auto& e) { return e.first == internal_id; });
    if (it == slot.end()) {
      DNS_RELAY_LOG(logger_, LogLevel::error, "Internal id not found for request id: {}_{}", request_id, internal_id);
      return;
    }
    slot.erase(it);
    DNS_RELAY_LOG(logger_, request_level_, "Removed request id: {}_{}", request_id, internal_id);
    if (slot.empty()) {
      --tracked;
      DNS_RELAY_LOG(logger_, request_level_, "No more contexts for request id: {}, removed from tracking", request_id);
    }
  };
  if (protocol == DnsStatistics::UDP)
    work(udp_contexts_, udp_tracked_);
  else
    work(tcp_contexts_, tcp_tracked_);
}

std::vector<int32_t> DnsQueryProcessor::tracked_ids(DnsStatistics::ProtocolType protocol, uint16_t request_id) const {
  std::vector<int32_t> out;
  auto collect = [&](const auto& table) {
    for (const auto& e : table[request_id]) out.push_back(e.first);
  };
  if (protocol == DnsStatistics::UDP)
    collect(udp_contexts_);
  else
    collect(tcp_contexts_);
  return out;
}

size_t DnsQueryProcessor::tracked_count(DnsStatistics::ProtocolType protocol) const {
  return protocol == DnsStatistics::UDP ? udp_tracked_ : tcp_tracked_;
}

void DnsQueryProcessor::close_all_contexts() {
  DNS_RELAY_LOG(logger_, request_level_, "Closing all active DNS contexts");
  auto drop_routes = [](auto& routes) {
    for (auto& [id, entry] : routes)
      if (entry.timer) entry.timer->cancel();
    auto held = std::move(routes);
    routes.clear();
    // Held contexts go here; their answers are neither forwarded nor failed.
    held.clear();
  };
  drop_routes(pending_udp_routes_);
  drop_routes(pending_tcp_routes_);
  auto close_table = [&](auto& table, size_t& tracked) {
    for (auto& slot : table) {
      if (slot.empty()) continue;
      auto entries = std::move(slot);
      slot.clear();
      for (auto& [internal, weak] : entries) {
        if (auto ctx = weak.lock()) {
          ctx->on_finish_cb = {};
          DNS_RELAY_LOG_REQ(logger_, request_level_, *ctx, "Closing context");
          ctx->close();
        }
      }
    }
    tracked = 0;
  };
  close_table(udp_contexts_, udp_tracked_);
  close_table(tcp_contexts_, tcp_tracked_);
  DNS_RELAY_LOG(logger_, request_level_, "All DNS contexts closed");
}

void DnsQueryProcessor::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  liveness_.reset();
  close_all_contexts();
  DNS_RELAY_LOG(logger_, LogLevel::info, "DnsQueryProcessor shutdown");
}

// ---------------------------------------------------------------- contexts

template <class Ctx>
void DnsQueryProcessor::init_context(const std::shared_ptr<Ctx>& ctx, uint16_t request_id, uint16_t internal_id,
                                     bool is_match, std::string domain_name) {
  ctx->request_id = request_id;
  ctx->internal_id = internal_id;
  const auto& list = is_match ? match_servers_ : default_servers_;
  std::vector<address> addresses;
  addresses.reserve(list.size());
  for (const UpstreamServer& s : list) {
    addresses.push_back(s.dns_address);
    DNS_RELAY_LOG_REQ(logger_, request_level_, *ctx, "{} DNS server added: {}", kind_of(is_match),
                      s.dns_address.to_string());
  }
  ctx->is_match = is_match;
  ctx->retry_controller = DnsRetryController::Create(std::move(addresses), retry_config_);
  ctx->start_time = steady_clock::now();
  ctx->domain_name = std::move(domain_name);
  DNS_RELAY_LOG_REQ(logger_, request_level_, *ctx, "Initialized context, is_match: {}", is_match);
  DNS_RELAY_LOG_REQ(logger_, LogLevel::debug, *ctx, "Domain name: {}", ctx->domain_name);
}

int DnsQueryProcessor::bind_upstream_socket(int fd, UpstreamServer& server, bool tcp_socket) {
  zavo::sysconfig::SocketBinding binding;
  binding.sourceAddress = server.bind_text;
  binding.noPort = tcp_socket;
  if (!server.bind_device) server.bind_device = zavo::sysconfig::interfaceHoldingAddress(*binding.sourceAddress);
  // Without a holder the helper finds none either and reports EADDRNOTAVAIL.
  binding.interfaceName = server.bind_device;
  int err = zavo::sysconfig::bindSocket(fd, binding);
  if ((err == ENODEV || err == EADDRNOTAVAIL) && server.bind_device) {
    // The address moved, or its interface went: look again once.
    auto now = zavo::sysconfig::interfaceHoldingAddress(*binding.sourceAddress);
    if (now != server.bind_device) {
      server.bind_device = now;
      binding.interfaceName = now;
      err = zavo::sysconfig::bindSocket(fd, binding);
    }
  }
  return err;
}

template <class Ctx>
std::vector<typename Ctx::endpoint_type> DnsQueryProcessor::setup_sockets_and_timer(const std::shared_ptr<Ctx>& ctx) {
  using Protocol = typename Ctx::protocol_type;
  using Endpoint = typename Ctx::endpoint_type;
  constexpr bool kTcp = std::is_same_v<Ctx, TcpRequestContext>;
  DNS_RELAY_LOG_REQ(logger_, request_level_, *ctx, "setup_sockets_and_timer_{}", ctx->protocol_name());
  RetryAttempt attempt;
  if (ctx->retry_controller) attempt = ctx->retry_controller->NextAttempt();
  if (!ctx->retry_controller || attempt.timeout.count() == 0 || attempt.servers.empty()) {
    DNS_RELAY_LOG_REQ(logger_, LogLevel::error, *ctx, "No DNS servers available or timeout is 0");
    return {};
  }
  const uint32_t number = ++ctx->attempt_number;
  if (!ctx->timer) ctx->timer = std::make_unique<boost::asio::steady_timer>(io_);
  DNS_RELAY_LOG_REQ(logger_, request_level_, *ctx, "Will set timeout of {} ms", attempt.timeout.count());
  ctx->timer->expires_after(attempt.timeout);
  ctx->timer->async_wait(
      [this, ctx, number](const boost::system::error_code& ec) { handle_timeout(ctx, number, ec); });
  DNS_RELAY_LOG_REQ(logger_, request_level_, *ctx, "Sending to {} DNS servers", kind_of(ctx->is_match));

  auto& list = ctx->is_match ? match_servers_ : default_servers_;
  ctx->sockets.reserve(attempt.servers.size());
  ctx->endpoints.reserve(attempt.servers.size());
  ctx->server_texts.reserve(attempt.servers.size());
  for (const address& server_address : attempt.servers) {
    auto entry = std::find_if(list.begin(), list.end(),
                              [&](const UpstreamServer& s) { return s.dns_address == server_address; });
    if (entry == list.end()) continue;
    const Protocol family = entry->bind_interface.is_v6() ? Protocol::v6() : Protocol::v4();
    auto& sock = ctx->sockets.emplace_back(io_);
    boost::system::error_code ec;
    sock.open(family, ec);
    if (ec) {
      ctx->sockets.pop_back();
      DNS_RELAY_LOG_REQ(logger_, LogLevel::error, *ctx, "Failed to open upstream socket: {}", ec.message());
      continue;
    }
    int err = bind_upstream_socket(sock.native_handle(), *entry, kTcp);
    if (err == EADDRNOTAVAIL && bind_unavailable_policy_ == BindUnavailablePolicy::retry_with_wildcard) {
      DNS_RELAY_LOG_REQ(logger_, LogLevel::warning, *ctx, "Bind to {} failed ({}), retrying wildcard bind",
                        entry->bind_text, errno_text(err));
      // A fresh socket: the failed bind may have left a device pin behind.
      sock.close(ec);
      sock.open(family, ec);
      if (!ec) {
        const address any = entry->bind_interface.is_v6() ? address(boost::asio::ip::address_v6::any())
                                                          : address(boost::asio::ip::address_v4::any());
        sock.bind(Endpoint(any, 0), ec);
      }
      err = ec.value();
    }
    if (err != 0) {
      boost::system::error_code ignored;
      sock.close(ignored);
      ctx->sockets.pop_back();
      DNS_RELAY_LOG_REQ(logger_, LogLevel::error, *ctx, "Failed to bind upstream socket to {}: {}",
                        entry->bind_text, errno_text(err));
      continue;
    }
    ctx->endpoints.emplace_back(server_address, upstream_port_);
    ctx->server_texts.push_back(entry->dns_text);
    if constexpr (kTcp) ctx->connections.emplace_back();
  }
  if (ctx->sockets.empty()) {
    DNS_RELAY_LOG_REQ(logger_, LogLevel::error, *ctx, "No opened sockets in setup_sockets_and_timer");
    ctx->timer->cancel();
    return {};
  }
  return ctx->endpoints;
}

template <class Ctx>
void DnsQueryProcessor::send_with_retry(const std::shared_ptr<Ctx>& ctx) {
  const auto endpoints = setup_sockets_and_timer(ctx);
  if (endpoints.empty()) {
    DNS_RELAY_LOG_REQ(logger_, LogLevel::error, *ctx, "No endpoints to send");
    if (ctx->retry_count != 0) record_timeout_query(ctx);
    return;
  }
  const DnsStatistics::ProtocolType protocol = protocol_of<Ctx>();
  const uint32_t attempt = ctx->attempt_number;
  for (size_t i = 0; i < ctx->sockets.size(); ++i) {
    auto& sock = ctx->sockets[i];
    const std::string& server_text = ctx->server_texts[i];
    if constexpr (std::is_same_v<Ctx, RequestContext>) {
      boost::system::error_code ec;
      sock.connect(endpoints[i], ec);
      if (ec) {
        DNS_RELAY_LOG_REQ(logger_, LogLevel::error, *ctx, "Error connecting to DNS server {}: {}", server_text,
                          ec.message());
        continue;
      }
      // A fresh connected datagram socket takes the query at once: send it
      // here rather than through a completion.
      const size_t n = std::min<size_t>(ctx->query_buffer.size(), ctx->query_length);
      sock.send(boost::asio::buffer(ctx->query_buffer.data(), n), 0, ec);
      DNS_RELAY_LOG_REQ(logger_, request_level_, *ctx, "Request sent to DNS server {} using interface: {}",
                        server_text, local_text(sock));
      if (ctx->retry_count != 0)
        statistics_.record_retry_query(protocol, ctx->domain_name, ctx->is_match, server_text);
      else
        statistics_.record_query(protocol, ctx->domain_name, ctx->is_match, server_text);
      handle_sent_up(ctx, i, attempt, ec);
    } else {
      sock.async_connect(endpoints[i], [this, ctx, i, attempt](const boost::system::error_code& ec) {
        handle_connect_up(ctx, i, attempt, ec);
      });
      DNS_RELAY_LOG_REQ(logger_, request_level_, *ctx, "Request sent to DNS server {} using interface: {}",
                        server_text, local_text(sock));
      if (ctx->retry_count != 0)
        statistics_.record_retry_query(protocol, ctx->domain_name, ctx->is_match, server_text);
      else
        statistics_.record_query(protocol, ctx->domain_name, ctx->is_match, server_text);
    }
  }
}

template <class Ctx>
void DnsQueryProcessor::record_timeout_query(const std::shared_ptr<Ctx>& ctx) {
  if (!ctx->start_time) return;
  ctx->start_time.reset();
  DNS_RELAY_LOG_REQ(logger_, LogLevel::warning, *ctx, "Recording timeout for DNS {} query", ctx->protocol_name());
  std::vector<std::string> servers;
  for (const UpstreamServer& s : ctx->is_match ? match_servers_ : default_servers_) {
    servers.push_back(s.dns_text);
    DNS_RELAY_LOG_REQ(logger_, LogLevel::warning, *ctx, "Timeout recorded for {} DNS server: {}",
                      kind_of(ctx->is_match), servers.back());
  }
  statistics_.record_timeout_query(protocol_of<Ctx>(), servers);
}

template <class Ctx>
void DnsQueryProcessor::forward_dns_response(const std::shared_ptr<Ctx>& ctx) {
  const std::shared_ptr<Ctx> keep = ctx;
  if (!keep->response_cb) {
    DNS_RELAY_LOG_REQ(logger_, LogLevel::error, *keep, "No response callback set, cannot forward DNS response");
    return;
  }
  keep->response_cb(keep->answer());
  DNS_RELAY_LOG_REQ(logger_, request_level_, *keep, "Forwarded DNS response to caller");
}

// ---------------------------------------------------------------- exchange

void DnsQueryProcessor::handle_sent_up(const std::shared_ptr<RequestContext>& ctx, size_t sock_idx, uint32_t attempt,
                                       const boost::system::error_code& ec) {
  if (ec) {
    DNS_RELAY_LOG_REQ(logger_, LogLevel::error, *ctx, "Error: {}", ec.message());
    return;
  }
  if (sock_idx >= ctx->sockets.size()) {
    DNS_RELAY_LOG_REQ(logger_, LogLevel::error, *ctx, "Error: sock_idx={}, but there are only {} sockets ", sock_idx,
                      ctx->sockets.size());
    return;
  }
  ctx->sockets[sock_idx].async_wait(udp::socket::wait_read,
                                    [this, ctx, sock_idx, attempt](const boost::system::error_code& e) {
                                      handle_receive_up(ctx, sock_idx, attempt, e);
                                    });
  DNS_RELAY_LOG_REQ(logger_, request_level_, *ctx, "Receiving reply from upstream server");
}

void DnsQueryProcessor::handle_receive_up(const std::shared_ptr<RequestContext>& ctx, size_t sock_idx,
                                          uint32_t attempt, const boost::system::error_code& ec) {
  // An answered or closed context, or an earlier attempt: nothing of ours.
  if (!is_current(*ctx, attempt)) return;
  if (ec) {
    DNS_RELAY_LOG_REQ(logger_, LogLevel::error, *ctx, "Error in handle_receive_up: {}", ec.message());
    return;
  }
  if (sock_idx >= ctx->sockets.size()) {
    DNS_RELAY_LOG_REQ(logger_, LogLevel::error, *ctx, "Error: sock_idx={}, but there are only {} sockets ", sock_idx,
                      ctx->sockets.size());
    return;
  }
  const int fd = ctx->sockets[sock_idx].native_handle();
  for (size_t round = 0; round < kMaxDatagramsPerWake; ++round) {
    // One receive takes the datagram whole: ordinary answers land in the
    // context's buffer, the tail of a longer one in the overflow.
    iovec iov[2] = {{ctx->response_buffer.data(), ctx->response_buffer.size()},
                    {udp_overflow_.data(), udp_overflow_.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        handle_sent_up(ctx, sock_idx, attempt, {});
        return;
      }
      DNS_RELAY_LOG_REQ(logger_, LogLevel::error, *ctx, "Error in handle_receive_up: {}", errno_text(err));
      return;
    }
    const auto len = static_cast<size_t>(n);
    if (len > ctx->response_buffer.size()) {
      const size_t head = ctx->response_buffer.size();
      ctx->response_buffer.resize(len);
      std::memcpy(ctx->response_buffer.data() + head, udp_overflow_.data(), len - head);
    }
    // Only an answer to this query is taken (RFC 5452): same id, same
    // question. Anything else is dropped and the socket keeps listening.
    if (len == 0 || !answerMatchesQuery(ctx->query(), {ctx->response_buffer.data(), len})) {
      DNS_RELAY_LOG_REQ(logger_, request_level_, *ctx, "Ignored a datagram of {} bytes that does not answer the query",
                        len);
      continue;
    }
    ctx->response_length = len;
    take_answer(ctx, sock_idx);
    return;
  }
  // Still more datagrams queued: come back after the others had their turn.
  boost::asio::post(io_, [this, ctx, sock_idx, attempt] { handle_receive_up(ctx, sock_idx, attempt, {}); });
}

void DnsQueryProcessor::handle_connect_up(const std::shared_ptr<TcpRequestContext>& ctx, size_t sock_idx,
                                          uint32_t attempt, const boost::system::error_code& ec) {
  if (!is_current(*ctx, attempt)) return;
  if (ec) {
    DNS_RELAY_LOG_REQ(logger_, LogLevel::error, *ctx, "Error in handle_connect_up: {}", ec.message());
    return;
  }
  if (sock_idx >= ctx->sockets.size()) {
    DNS_RELAY_LOG_REQ(logger_, LogLevel::error, *ctx, "Error: sock_idx={}, but there are only {} sockets ", sock_idx,
                      ctx->sockets.size());
    return;
  }
  auto& sock = ctx->sockets[sock_idx];
  if (logger_.wants(request_level_)) {
    std::string peer, local;
    boost::system::error_code e1, e2;
    const auto p = sock.remote_endpoint(e1);
    const auto l = sock.local_endpoint(e2);
    if (!e1) peer = p.address().to_string();
    if (!e2) local = l.address().to_string();
    if (e1 || e2) DNS_RELAY_LOG_REQ(logger_, LogLevel::error, *ctx, "Failed to get endpoint: {}", (e1 ? e1 : e2).message());
    DNS_RELAY_LOG_REQ(logger_, request_level_, *ctx, "Successfully connected to {} using local endpoint {}", peer,
                      local);
  }
  boost::asio::async_write(sock, boost::asio::buffer(ctx->query_buffer.data(), ctx->send_length),
                           [this, ctx, sock_idx, attempt](const boost::system::error_code& e, size_t) {
                             handle_sent_up_tcp(ctx, sock_idx, attempt, e);
                           });
}

void DnsQueryProcessor::handle_sent_up_tcp(const std::shared_ptr<TcpRequestContext>& ctx, size_t sock_idx,
                                           uint32_t attempt, const boost::system::error_code& ec) {
  if (!is_current(*ctx, attempt)) return;
  if (ec) {
    DNS_RELAY_LOG_REQ(logger_, LogLevel::error, *ctx, "Error in handle_sent_up_tcp: {}", ec.message());
    return;
  }
  start_receive_up_tcp(ctx, sock_idx, attempt);
}

void DnsQueryProcessor::start_receive_up_tcp(const std::shared_ptr<TcpRequestContext>& ctx, size_t sock_idx,
                                             uint32_t attempt) {
  if (sock_idx >= ctx->sockets.size() || sock_idx >= ctx->connections.size()) {
    DNS_RELAY_LOG_REQ(logger_, LogLevel::error, *ctx, "Error: sock_idx={}, but there are only {} sockets ", sock_idx,
                      ctx->sockets.size());
    return;
  }
  auto& c = ctx->connections[sock_idx];
  if (c.buffer.size() < TcpRequestContext::kBufferSize) c.buffer.resize(TcpRequestContext::kBufferSize);
  if (c.received >= c.buffer.size()) c.buffer.resize(c.received + TcpRequestContext::kBufferSize);
  ctx->sockets[sock_idx].async_read_some(
      boost::asio::buffer(c.buffer.data() + c.received, c.buffer.size() - c.received),
      [this, ctx, sock_idx, attempt](const boost::system::error_code& e, size_t n) {
        handle_receive_up_tcp(ctx, sock_idx, attempt, e, n);
      });
  DNS_RELAY_LOG_REQ(logger_, request_level_, *ctx, "Receiving reply from upstream server");
}

void DnsQueryProcessor::handle_receive_up_tcp(const std::shared_ptr<TcpRequestContext>& ctx, size_t sock_idx,
                                              uint32_t attempt, const boost::system::error_code& ec, size_t bytes) {
  if (!is_current(*ctx, attempt)) return;
  if (sock_idx >= ctx->connections.size()) {
    DNS_RELAY_LOG_REQ(logger_, LogLevel::error, *ctx, "Error: sock_idx={}, but there are only {} sockets ", sock_idx,
                      ctx->sockets.size());
    return;
  }
  auto& c = ctx->connections[sock_idx];
  if (ec == boost::asio::error::eof) {
    // The server closed before a complete answer: this connection has no
    // more to give; the others and the attempt timer carry the request.
    c.retired = true;
    return;
  }
  if (ec) {
    c.retired = true;
    DNS_RELAY_LOG_REQ(logger_, LogLevel::error, *ctx, "Error in handle_receive_up_tcp: {}", ec.message());
    return;
  }
  const size_t before = c.received;
  c.received += bytes;
  while (c.received >= 2) {
    const size_t length = static_cast<size_t>(c.buffer[0]) << 8 | c.buffer[1];
    if (length == 0) {
      c.retired = true;
      DNS_RELAY_LOG_REQ(logger_, LogLevel::error, *ctx, "Invalid DNS TCP response: size is 0");
      return;
    }
    if (before < 2) DNS_RELAY_LOG_REQ(logger_, request_level_, *ctx, "DNS over TCP response: size={}", length);
    if (c.buffer.size() < length + 2) c.buffer.resize(length + 2);
    if (c.received < length + 2) break;
    if (!answerMatchesQuery(ctx->query(), {c.buffer.data() + 2, length})) {
      DNS_RELAY_LOG_REQ(logger_, request_level_, *ctx, "Ignored a message of {} bytes that does not answer the query",
                        length);
      std::memmove(c.buffer.data(), c.buffer.data() + length + 2, c.received - length - 2);
      c.received -= length + 2;
      continue;
    }
    DNS_RELAY_LOG_REQ(logger_, request_level_, *ctx, "Received complete response from upstream server");
    // The winner's bytes become the answer; bytes beyond its frame are ignored.
    ctx->response_buffer.swap(c.buffer);
    ctx->response_length = static_cast<uint32_t>(length);
    ctx->bytes_received = c.received;
    take_answer(ctx, sock_idx);
    return;
  }
  start_receive_up_tcp(ctx, sock_idx, attempt);
}

template <class Ctx>
void DnsQueryProcessor::record_successful_query(const std::shared_ptr<Ctx>& ctx, size_t sock_idx) {
  if (!ctx->start_time) return;
  if (sock_idx >= ctx->sockets.size() || sock_idx >= ctx->server_texts.size()) {
    DNS_RELAY_LOG_REQ(logger_, LogLevel::error, *ctx, "Error: sock_idx={}, but there are only {} sockets ", sock_idx,
                      ctx->sockets.size());
    return;
  }
  const int64_t elapsed = ms_since(*ctx->start_time);
  ctx->start_time.reset();
  std::optional<uint64_t> duration = static_cast<uint64_t>(elapsed);
  if (elapsed > kQueryLifetimeMs) {
    DNS_RELAY_LOG_REQ(logger_, LogLevel::warning, *ctx,
                      "DNS {} answered after {} ms, beyond the {} ms query lifetime - not recording a response time",
                      ctx->protocol_name(), elapsed, kQueryLifetimeMs);
    duration.reset();
  }
  // The socket is connected to this endpoint: no need to ask the kernel.
  statistics_.record_successful_response(protocol_of<Ctx>(), ctx->server_texts[sock_idx], duration);
  DNS_RELAY_LOG_REQ(logger_, request_level_, *ctx, "DNS {} response received in {} ms", ctx->protocol_name(), elapsed);
}

template <class Ctx>
void DnsQueryProcessor::take_answer(const std::shared_ptr<Ctx>& ctx, size_t sock_idx) {
  record_successful_query(ctx, sock_idx);
  ctx->answered = true;
  if (ctx->timer) ctx->timer->cancel();
  for (auto& s : ctx->sockets) {
    if (!s.is_open()) continue;
    boost::system::error_code ec;
    s.close(ec);
    if (ec) DNS_RELAY_LOG_REQ(logger_, LogLevel::warning, *ctx, "Error closing socket: {}", ec.message());
  }
  ctx->sockets.clear();
  ctx->endpoints.clear();
  ctx->server_texts.clear();
  handle_fqdn_split_tunnel(ctx);
}

template <class Ctx>
void DnsQueryProcessor::handle_timeout(const std::shared_ptr<Ctx>& ctx, uint32_t attempt,
                                       const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  if (ec) {
    DNS_RELAY_LOG_REQ(logger_, request_level_, *ctx, "Error in handle_timeout_{}: {}", ctx->protocol_name(),
                      ec.message());
    return;
  }
  // An expiry that was already due when the answer came, or one of an
  // attempt that is over, starts nothing.
  if (!is_current(*ctx, attempt)) return;
  DNS_RELAY_LOG_REQ(logger_, request_level_, *ctx, "Timeout occurred in handle_timeout_{}", ctx->protocol_name());
  for (auto& s : ctx->sockets) {
    boost::system::error_code e;
    const auto peer = s.remote_endpoint(e);
    statistics_.record_retry_timeout(protocol_of<Ctx>(), e ? std::string() : peer.address().to_string());
  }
  ++ctx->retry_count;
  DNS_RELAY_LOG_REQ(logger_, request_level_, *ctx, "Retry count incremented to {}, resetting context",
                    ctx->retry_count);
  ctx->reset(logger_, request_level_);
  send_with_retry(ctx);
}

// ---------------------------------------------------------------- FQDN stage

bool DnsQueryProcessor::is_fqdn_regex_match(const std::string& name) const {
  return fqdn_regex_ && std::regex_match(name, *fqdn_regex_);
}

template <class Ctx>
void DnsQueryProcessor::handle_fqdn_split_tunnel(const std::shared_ptr<Ctx>& ctx) {
  if (!fqdn_regex_) {
    forward_dns_response(ctx);
    return;
  }
  // Parsed only when a pattern can use it: without one the answer goes on
  // untouched.
  DnsParser parser(logger_);
  parser.Parse(ctx->answer());
  bool matched = false;
  if (!ctx->domain_name.empty() && is_fqdn_regex_match(ctx->domain_name)) {
    DNS_RELAY_LOG_REQ(logger_, LogLevel::info, *ctx, "Queried domain matches FQDN split tunnel regex: {}",
                      ctx->domain_name);
    matched = true;
  } else {
    for (const auto& a : parser.answers) {
      if (!a.name.empty() && is_fqdn_regex_match(a.name)) {
        DNS_RELAY_LOG_REQ(logger_, LogLevel::info, *ctx, "Answer name matches FQDN split tunnel regex: {}", a.name);
        matched = true;
        break;
      }
    }
  }
  if (!matched) {
    forward_dns_response(ctx);
    return;
  }
  const DnsStatistics::ProtocolType protocol = protocol_of<Ctx>();
  statistics_.record_fqdn_query_matched(protocol);
  ctx->fqdn_wait_start = steady_clock::now();
  std::vector<ResolvedIpAddress> ips;
  for (const auto& a : parser.answers) {
    if (!a.ipv4.empty()) {
      ips.push_back({a.ipv4, a.ttl});
      DNS_RELAY_LOG_REQ(logger_, LogLevel::debug, *ctx, "Extracted IPv4 address, TTL: {}", a.ttl);
    }
    if (!a.ipv6.empty()) {
      ips.push_back({a.ipv6, a.ttl});
      DNS_RELAY_LOG_REQ(logger_, LogLevel::debug, *ctx, "Extracted IPv6 address, TTL: {}", a.ttl);
    }
  }
  if (ips.empty()) {
    DNS_RELAY_LOG_REQ(logger_, request_level_, *ctx, "No IP addresses in DNS response, forwarding normally");
    forward_dns_response(ctx);
    return;
  }
  if (!resolved_ips_cb_) {
    DNS_RELAY_LOG_REQ(logger_, LogLevel::info, *ctx, "FQDN match, no callback: forwarding DNS response immediately");
    forward_dns_response(ctx);
    return;
  }
  statistics_.record_fqdn_ips_sent_to_sdp(protocol, static_cast<uint32_t>(ips.size()));
  send_resolved_ips_to_wait_async(std::move(ips), ctx->domain_name, ctx,
                                  route_request_id(ctx->request_id, ctx->internal_id));
}

template <class Ctx>
void DnsQueryProcessor::send_resolved_ips_to_wait_async(std::vector<ResolvedIpAddress> ips, const std::string& domain,
                                                        const std::shared_ptr<Ctx>& ctx, uint32_t id) {
  resolved_ips_cb_(ips, domain, id);
  auto timer = std::make_unique<boost::asio::steady_timer>(io_, milliseconds(fqdn_route_timeout_ms_));
  const uint64_t serial = ++route_serial_;
  timer->async_wait([this, id, serial](const boost::system::error_code& ec) {
    if (ec) return;
    // An expiry queued for a wait that was replaced meanwhile ends nothing.
    auto& own = routes_of<Ctx>();
    auto it = own.find(id);
    if (it == own.end()) {
      handle_route_confirmation_timeout(id);
    } else if (it->second.serial == serial) {
      end_route_wait(own, id);
    }
  });
  auto& table = routes_of<Ctx>();
  table[id] = PendingRoute<Ctx>{ctx, std::move(timer), serial};
  if (table.size() > pending_requests_alert_threshold_) {
    DNS_RELAY_LOG(logger_, LogLevel::warning, "Pending {} requests ({}) exceeded threshold ({})",
                  protocol_of<Ctx>() == DnsStatistics::UDP ? "UDP" : "TCP", table.size(),
                  pending_requests_alert_threshold_);
    statistics_.record_pending_queue_alert(protocol_of<Ctx>());
  }
  DNS_RELAY_LOG_REQ(logger_, LogLevel::info, *ctx, "Waiting for route confirmation (request_id: {}, timeout: {}ms)",
                    id, fqdn_route_timeout_ms_);
}

template <class Ctx>
void DnsQueryProcessor::end_route_wait(std::unordered_map<uint32_t, PendingRoute<Ctx>>& table, uint32_t id) {
  const DnsStatistics::ProtocolType protocol = protocol_of<Ctx>();
  auto it = table.find(id);
  auto entry = std::move(it->second);
  table.erase(it);
  auto& ctx = entry.context;
  statistics_.record_fqdn_route_confirmation_timeout(protocol);
  if (ctx->fqdn_wait_start) statistics_.record_fqdn_flow_time(protocol, ms_since(*ctx->fqdn_wait_start), false);
  if (forward_on_fqdn_route_error_) {
    DNS_RELAY_LOG_REQ(logger_, LogLevel::warning, *ctx,
                      "Route confirmation timeout for request_id {}, but forwarding DNS response "
                      "(forward_on_fqdn_route_error=true)",
                      id);
    statistics_.record_fqdn_query_forwarded_on_route_error(protocol);
    forward_dns_response(ctx);
  } else {
    DNS_RELAY_LOG_REQ(logger_, LogLevel::warning, *ctx,
                      "Route confirmation timeout for request_id {}, failing DNS response "
                      "(forward_on_fqdn_route_error=false)",
                      id);
    statistics_.record_fqdn_dns_query_failed(protocol);
  }
}

void DnsQueryProcessor::handle_route_confirmation_timeout(uint32_t id) {
  if (pending_udp_routes_.count(id) != 0) {
    end_route_wait(pending_udp_routes_, id);
  } else if (pending_tcp_routes_.count(id) != 0) {
    end_route_wait(pending_tcp_routes_, id);
  } else {
    DNS_RELAY_LOG(logger_, LogLevel::warning, "Didnt find pending reuquest for id; {}", id);
  }
}

template <class Ctx>
bool DnsQueryProcessor::confirm_route_in(std::unordered_map<uint32_t, PendingRoute<Ctx>>& table, uint32_t id) {
  auto it = table.find(id);
  if (it == table.end()) return false;
  auto entry = std::move(it->second);
  table.erase(it);
  entry.timer->cancel();
  auto& ctx = entry.context;
  if (ctx->fqdn_wait_start) statistics_.record_fqdn_flow_time(protocol_of<Ctx>(), ms_since(*ctx->fqdn_wait_start), true);
  DNS_RELAY_LOG_REQ(logger_, request_level_, *ctx, "Route confirmed for request_id {}, forwarding DNS response", id);
  forward_dns_response(ctx);
  return true;
}

bool DnsQueryProcessor::confirm_route(uint32_t id) {
  if (confirm_route_in(pending_udp_routes_, id) || confirm_route_in(pending_tcp_routes_, id)) return true;
  DNS_RELAY_LOG(logger_, LogLevel::warning, "No answer waits for route confirmation under request_id {}", id);
  return false;
}

}  // namespace dns_relay
