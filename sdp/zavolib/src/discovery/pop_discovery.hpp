// PoP discovery: turns the connect arguments into an ordered list of
// candidate PoPs. Step 1 resolves the service's PoPs near the device (system
// resolver, then the service's resolvers, then the fallback list when the
// host allows it); step 2 asks one of those PoPs for a better list; step 3
// sends every candidate a TXT status query (status, country, load, RTT) and
// sorts them, same country first, then by RTT.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/zavo_utils.h"
#include "zavolib/zavolib.h"

#define MAX_CANDIDATE_POPS 10
#define DNS_STATUS_PORT_DEFAULT 443
#define STATUS_TXT_MAX 499

struct candidate_pop {
  sockaddr_storage addr;  // port in network order
  uint32_t rtt;           // ms; 0 = not measured; all ones = status unknown
  char cc[3];
  int32_t same_country;
  int32_t status;
  int32_t pop_worker;
  uint16_t local_port;  // local port of the status query
};

struct list_candidate_pop {
  candidate_pop ipv4[MAX_CANDIDATE_POPS];
  int32_t num_ipv4;
  candidate_pop ipv6[MAX_CANDIDATE_POPS];
  int32_t num_ipv6;
  uint8_t has_ipv6;
};

struct pop_query {
  int32_t choose_best_pop;
  char pop_status_query[50];
  char pop_address_query[100];
  char port[10];
  char cc[10];
};

enum ClientDnsResolveMethod { DEFAULT = 0, ZAVO = 1, HARDCODED = 2, MANUAL_IP = 3, MANUAL_NAME = 4 };

namespace zavo::zavolib {

// The service's names (deployment values; a deployment sets them before
// connecting). Formation characters: '!' debug, '$' canary, '%' autodev,
// '&' regression, '*' stability, '/' office, '@' staging, '^' ci; '\0' is
// production.
struct DiscoveryNames {
  struct Formation {
    char ch;
    const char* name;      // used in log lines ("debug", "staging", ...)
    std::string domain;    // discovery domain
    std::string addressLabel;
    std::string serviceHost;  // host name of the control query
  };
  std::vector<Formation> formations;
  std::string countryLabel = "cc";
  std::string statusLabel = "status";
  std::string nameLabel = "name";
  std::string localResolutionSuffix = "pops.local";
  std::vector<std::string> serviceResolvers;  // three IPv4 addresses
  std::vector<std::string> fallbackPops;      // six IPv4 addresses

  const Formation* byChar(char ch) const;
  static DiscoveryNames defaults();
};

const DiscoveryNames& discoveryNames();
void setDiscoveryNames(DiscoveryNames names);

// Per-session connection state that discovery reads and changes (the session
// driver keeps it with the context).
struct ConnectState {
  int32_t is_in_tcp_mode = 0;
  int32_t dns_resolving_ok = 0;
  int32_t tunnel_in_tunnel = 0;
  int32_t ipv6_conversion_for_dual_stack = 0;  // set when a PoP name resolved only through NAT64
};

// What discovery needs from its surroundings; the defaults use the system.
struct DiscoveryHooks {
  // System resolver: 0 and the addresses (port set from `port`), or a
  // negative getaddrinfo-style code.
  std::function<int(const char* host, const char* port, std::vector<sockaddr_storage>& out)> resolve;
  // Waits `seconds`; false when the session was asked to stop meanwhile.
  std::function<bool(int seconds)> sleep;
  // The segment's DNS servers (IPv4 texts) for PoP names: 0, or a negative
  // code when they cannot be loaded. Unset: none can be loaded.
  std::function<int(std::vector<std::string>& out)> segmentDnsServers;
};
DiscoveryHooks defaultDiscoveryHooks(context* ctx);

}  // namespace zavo::zavolib

uint16_t get_dns_status_port();

bool is_inside_tunnel(uint32_t ipv4_net);
int is_static_ip_or_address_is_set(const char* address);
int prepare_pop_query(connect_arg* args, pop_query* query);
void reset_tcp_connection_variables(context* ctx, zavo::zavolib::ConnectState* st);

// Step 1. Initial list and the method that produced it.
int get_initial_pop_list_using_dns(context* ctx, zavo::zavolib::ConnectState* st, const pop_query* query,
                                   std::vector<sockaddr_storage>& out, int* method,
                                   const zavo::zavolib::DiscoveryHooks& hooks);
int load_hardcoded_fallback_pop_list(std::vector<sockaddr_storage>& out);
// Asks each PoP or resolver of `list` (at most 5) for `name` at the DNS status
// port and at 53. 0 and the addresses (up to 10), -ERR_DNS_STATUS_RESPONSE,
// -ERR_DNS_NOT_READY or the DNS client's code.
int send_zavo_resolve_request(context* ctx, zavo::zavolib::ConnectState* st, const std::vector<sockaddr_storage>& list,
                              const char* name, std::vector<uint32_t>& out, pop_query* query);
// Step 3.
int query_pop_status_helper(context* ctx, zavo::zavolib::ConnectState* st, const std::vector<uint32_t>& better,
                            uint16_t connect_port, const char* cc, const char* status_query, list_candidate_pop* list,
                            const zavo::zavolib::DiscoveryHooks& hooks);
// Parses one status TXT into a candidate; false when it has fewer than five fields.
bool handle_status_str(const char* text, size_t len, const char* queried_addr, bool queried_ipv6, int rtt_ms,
                       const char* device_cc, candidate_pop* out);

int pop_discover(context* ctx, zavo::zavolib::ConnectState* st, connect_arg* args, list_candidate_pop* list,
                 const zavo::zavolib::DiscoveryHooks& hooks);
int is_behind_edgelet(context* ctx, zavo::zavolib::ConnectState* st, connect_arg* args,
                      const zavo::zavolib::DiscoveryHooks& hooks);
// The discovery's result: the host's on_dns_pop_discovery gets the list, the
// telemetry hook the sorted-PoP record it reads (flag as one byte).
void reportDnsPopDiscovery(context* ctx, int method, int tunnelInTunnel, const list_candidate_pop& list);

// Steering's PoP address: an IPv4/IPv6 literal, or "#name" (with an optional
// formation character) resolved at the segment's DNS servers. 0 and *out,
// ERR_ADDR_RESOLVE (positive) or the failing code of resolve_pop_name.
int resolve_pop_address(context* ctx, zavo::zavolib::ConnectState* st, uint32_t formation, const nat64_args* nat64,
                        const char* address, sockaddr_storage* out, const zavo::zavolib::DiscoveryHooks& hooks);
int resolve_pop_name(context* ctx, zavo::zavolib::ConnectState* st, const nat64_args* nat64, const char* name,
                     sockaddr_storage* out, const zavo::zavolib::DiscoveryHooks& hooks);

// Resolver list for the asynchronous lookups: the valid IPv4/IPv6 entries of
// a comma-separated text, as c-ares's "addr,addr" form.
std::string create_dns_servers_list(const char* csv);
// The control query for a PoP address; results are only logged.
void dummy_dns_query_for_pop_ip_with_ipv4(const sockaddr_storage* pop, uint32_t ipv4_net, uint32_t formation,
                                          const char* resolvers = nullptr);
