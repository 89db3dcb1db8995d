// The steered connect: candidates in batches, DTLS over UDP then TLS over TCP
// per batch, dead candidates skipped after a successful probing, and the
// fixed-address connect for a static PoP or office mode.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "steering/steering.hpp"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"

namespace zavo::zavolib {
namespace {

// Name presented to the PoPs in the TLS handshake.
constexpr const char* kPopServerName = "pop.zavo.net";

std::string ipText(uint32_t ipNet) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = ipNet;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

const char* locationName(const steering_candidate* c) {
  return c != nullptr && c->location != nullptr ? c->location->name.c_str() : "unknown";
}

const char* transportName(int t) { return t == SSL_TRANSPORT_TCP ? "TCP" : "UDP"; }

int code(int rc) { return std::abs(rc); }

}  // namespace

int Steering::tunnelConnectWithIpv4(ISteeringTransport& transport, steering_transport_args& args, const char* caller,
                                    steering_tunnel_info& out) {
  sockaddr_storage addr{};
  convert_ipv4_to_sockaddr(args.pop_ipv4, 0, &addr);
  const bool converted = test_nat64_and_convert_if_needed(cfg_.nat64, &addr, false, &zavo_log_steering, caller);
  args.pop = addr;
  const int first = code(transport.tunnelConnect(args, out));
  if (first == 0) return 0;
  if (converted) {
    if (!can_use_ipv4(cfg_.nat64)) return first;
    convert_ipv4_to_sockaddr(args.pop_ipv4, 0, &args.pop);
    const int rc = code(transport.tunnelConnect(args, out));
    if (rc == 0) {
      ZLOG(steering, 2, "%s succeeded with IPv4 address. Revert last_success_connection back to IPv4", caller);
      cfg_.nat64->option = 1;
    }
    return rc;
  }
  if (can_use_ipv6(cfg_.nat64)) {
    sockaddr_storage v6{};
    convert_ipv4_to_sockaddr(args.pop_ipv4, 0, &v6);
    if (test_nat64_and_convert_if_needed(cfg_.nat64, &v6, true, &zavo_log_steering, caller)) {
      args.pop = v6;
      const int rc = code(transport.tunnelConnect(args, out));
      if (rc == 0) {
        ZLOG(steering, 2, "%s succeeded with IPv6 address. Setting last_success_connection to IPv6", caller);
        cfg_.nat64->option = 2;
      }
      return rc;
    }
  }
  return first;
}

int Steering::connectBest(ISteeringTransport& transport, steering_transport_args& args, uint32_t start, uint32_t end,
                          steering_candidate* candidates, uint32_t* index, steering_tunnel_info& out) {
  int last = ERR_SSL;
  uint32_t tried = 0;
  for (uint32_t i = start; i < end; ++i) {
    steering_candidate& c = candidates[i];
    const std::string ip = ipText(c.ip);
    if (args.skip_dead && c.status != STEERING_CANDIDATE_OK) {
      ZLOG(steering, 1, "Skipping dead candidate %s in %s", ip.c_str(), locationName(&c));
      continue;
    }
    ++tried;
    args.pop_ipv4 = c.ip;
    const int rc = tunnelConnectWithIpv4(transport, args, "called from steering_connect_best", out);
    if (rc == 0) {
      ZLOG(steering, 0, "Successfully connected to %s in %s", ip.c_str(), locationName(&c));
      *index = i;
      memcpy(out.country_code, c.pop_cc, sizeof out.country_code);
      out.is_private_pop = c.is_private != 0;
      return 0;
    }
    last = rc;
    if (callbacks_ != nullptr) {
      sockaddr_storage a{};
      convert_ipv4_to_sockaddr(c.ip, 0, &a);
      callbacks_->onConnectToPop(a, rc, *cfg_.nat64);
    }
    ZLOG(steering, 3, "Failed connect to %s in %s", ip.c_str(), locationName(&c));
    if (rc == ERR_SUSPEND_LOOP) {
      ZLOG(steering, 4, "ERR_SUSPEND_LOOP, breaking out of candidate loop");
      return rc;
    }
    if (rc == ERR_NETWORK_UNREACHABLE) {
      ZLOG(steering, 4, "Network unreachable error detected, breaking out of candidate loop");
      return rc;
    }
  }
  ZLOG(steering, 3, "Failed connect to %u candidates", tried);
  return last;
}

int Steering::connectCandidates(ISteeringTransport& transport, const SteeringConnectHooks& hooks, bool probed,
                                uint32_t count, steering_candidate* candidates, steering_tunnel_info& out) {
  if (candidates == nullptr || count == 0) {
    ZLOG(steering, 4, "Got NULL params");
    return ERR_UNKNOWN;
  }
  steering_transport_args args;
  args.server_name = kPopServerName;
  args.primary_port = cfg_.primaryPort;
  args.secondary_port = cfg_.secondaryPort;
  const bool forceTcp = cfg_.allowTcp && cfg_.forceTcp;
  args.transport = forceTcp ? SSL_TRANSPORT_TCP : SSL_TRANSPORT_UDP;
  if (!probed) {
    ZLOG(steering, 3, "Failed or skipped probing candidates, so adjusting args to avoid wasting time");
    args.attempts = 1;
    args.skip_dead = false;
  }
  if (callbacks_ != nullptr) {
    WaitFunction wait = [&hooks](uint64_t ms) { return hooks.cancellableWait ? hooks.cancellableWait(ms) : false; };
    callbacks_->onConnectSteeringCandidate(candidates[0], *cfg_.nat64, wait);
    if (hooks.userInterrupted && hooks.userInterrupted()) {
      ZLOG(resolver, 3, "user interrupted after on_connect_steering_candidate");
      return ERR_USER_INTERRUPTED;
    }
  }
  std::vector<int> transports{args.transport};
  if (cfg_.allowTcp && !forceTcp) transports.push_back(SSL_TRANSPORT_TCP);
  uint32_t d = count;
  if (maxCandidatesPerSweep_ != 0 && maxCandidatesPerSweep_ < count) {
    ZLOG(steering, 2, "Limiting this connect sweep to the first %u of %u candidates", maxCandidatesPerSweep_, count);
    d = maxCandidatesPerSweep_;
  }
  uint32_t e = d;
  if (transports.size() > 1 && cfg_.udpCandidatesBeforeTcpFallback != 0) e = cfg_.udpCandidatesBeforeTcpFallback;
  int last = ERR_SSL;
  for (uint32_t s = 0; s < d; s += e) {
    const uint32_t end = std::min(s + e, d);
    for (size_t t = 0; t < transports.size(); ++t) {
      args.transport = transports[t];
      ZLOG(steering, 2, "Trying candidates [%u, %u) over %s", s, end, transportName(args.transport));
      phaseBegin(t == 0 ? "TunnelConnect" : "TunnelConnectTCP");
      uint32_t index = 0;
      const int rc = connectBest(transport, args, s, end, candidates, &index, out);
      phaseEnd();
      if (rc == 0) {
        ZLOG(steering, 0, "Successfully connected to candidate index %u over %s", index, transportName(args.transport));
        if (hooks.stashConnectedCandidate) hooks.stashConnectedCandidate(candidates[index], index, count);
        if (t == 0) {
          if (candidates[index].rtt == 0) {
            ZLOG(steering, 3, "RTT value is invalid: %u", candidates[index].rtt);
          } else if (hooks.updateRtt) {
            hooks.updateRtt(candidates[index].rtt);
          }
        }
        return 0;
      }
      last = rc;
      ZLOG(steering, 4, "steering_connect_best over %s failed with error=%s", transportName(args.transport),
           zavo_get_error_string(rc));
      if (rc == ERR_NETWORK_UNREACHABLE || rc == ERR_SUSPEND_LOOP) {
        ZLOG(steering, 4,
             "Stopping connection attempts after error=%s over %s; skipping remaining candidates and transports",
             zavo_get_error_string(rc), transportName(args.transport));
        return rc;
      }
    }
  }
  return last;
}

int Steering::connectToCandidate(ISteeringTransport& transport, const SteeringConnectHooks& hooks,
                                 steering_transport_args& args, const sockaddr_storage& addr, int32_t worker,
                                 bool tcpFallback, steering_tunnel_info& out) {
  char text[INET6_ADDRSTRLEN];
  get_ip_string(&addr, text, sizeof text);
  if (worker != -1) {
    uint16_t port = 0;
    if (transport.searchWorker(addr, worker, &port) != 0) {
      ZLOG(steering, 4, "DTLS punching failed, ignoring required worker");
    } else {
      args.local_port = port;
    }
  }
  args.pop = addr;
  if (callbacks_ != nullptr) {
    WaitFunction wait = [&hooks](uint64_t ms) { return hooks.cancellableWait ? hooks.cancellableWait(ms) : false; };
    callbacks_->onConnectStaticSteering(addr, *cfg_.nat64, wait);
  }
  auto attempt = [&](const char* caller) {
    if (addr.ss_family == AF_INET) {
      args.pop_ipv4 = get_ipv4_addr(&addr);
      return tunnelConnectWithIpv4(transport, args, caller, out);
    }
    return code(transport.tunnelConnect(args, out));
  };
  int rc = attempt("called from steering_connect_to_candidate");
  if (rc == 0) {
    ZLOG(steering, 2, "Successfully connected to %s in %s", text, "unknown");
    return 0;
  }
  if (rc == ERR_SUSPEND_LOOP) {
    ZLOG(steering, 4, "suspended after tunnel_connect");
    return rc;
  }
  ZLOG(steering, 4, "tunnel_connect failed with error=%s", zavo_get_error_string(rc));
  if (rc == ERR_NETWORK_UNREACHABLE) {
    ZLOG(steering, 4, "Network unreachable error detected, skipping TCP fallback");
    return rc;
  }
  if (!tcpFallback || args.transport == SSL_TRANSPORT_TCP) return rc;
  ZLOG(steering, 2, "tunnel_connect try with TCP");
  args.transport = SSL_TRANSPORT_TCP;
  rc = attempt("called from steering_connect_to_candidate over TCP");
  if (rc != 0) {
    ZLOG(steering, 4, "tunnel_connect with TCP failed with error=%s", zavo_get_error_string(rc));
    return rc;
  }
  ZLOG(steering, 2, "Successfully connected to %s over TCP in %s", text, "unknown");
  return 0;
}

int Steering::staticConnect(ISteeringTransport& transport, const SteeringConnectHooks& hooks,
                            steering_tunnel_info& out) {
  ZAVO_ASSERT(staticInfo_ != nullptr, "static connect info must be set");
  steering_transport_args args;
  args.server_name = kPopServerName;
  args.primary_port = cfg_.primaryPort;
  args.secondary_port = cfg_.secondaryPort;
  args.transport = staticInfo_->transport_layer;
  return connectToCandidate(transport, hooks, args, staticInfo_->ip_sa, staticInfo_->worker_id, cfg_.allowTcp, out);
}

int Steering::connect(ISteeringTransport& transport, const SteeringConnectHooks& hooks, steering_tunnel_info& out) {
  ZLOG(steering, 1, "connect");
  if (hooks.onConnecting) hooks.onConnecting(1);
  if (hooks.addProbingDuration && !onProbingDuration_) onProbingDuration_ = hooks.addProbingDuration;
  int rc = 0;
  std::unique_ptr<steering_candidate[]> candidates;
  SteeringSegment segment;
  std::unique_ptr<LocationRestrictions> limitations;
  if (staticInfo_ != nullptr) {
    rc = staticConnect(transport, hooks, out);
  } else {
    phaseBegin("SteeringInfo");
    GeoInfo geo;
    bool probed = false;
    uint32_t count = 0;
    rc = getRequiredInfoAndCandidates(segment, geo, limitations, probed, count, candidates);
    phaseEnd();
    if (rc != 0) {
      ZLOG(steering, 4, "steering_get_required_info_and_candidates failed");
    } else {
      phaseBegin("SteeringConnect");
      rc = connectCandidates(transport, hooks, probed, count, candidates.get(), out);
      phaseEnd();
      if (rc == 0) {
        char text[INET6_ADDRSTRLEN];
        ZLOG(steering, 0, "Successfully connected via %s to %s:%d", transportName(out.transport_layer),
             get_ip_string(&out.ip_sa, text, sizeof text), get_port_host_order(&out.ip_sa));
      } else {
        ZLOG(steering, 4, "steering_connect_candidates failed");
      }
    }
  }
  if (rc != 0) {
    ZLOG(steering, 4, "Failed to connect! (err=%s)", zavo_get_error_string(rc));
    if (hooks.onConnectFail) hooks.onConnectFail(rc);
    transport.cleanup();
  } else {
    out.valid = true;
  }
  candidates.reset();
  if (hooks.setTcpMode) hooks.setTcpMode(rc == 0 && out.transport_layer == SSL_TRANSPORT_TCP);
  return rc;
}

}  // namespace zavo::zavolib
