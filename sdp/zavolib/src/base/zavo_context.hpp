// ZavoContext: owns everything one tunnel session needs. Built by
// zavo_create_context / zavoCreateContext, destroyed by zavo_delete_context.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "steering/connection_cache.hpp"
#include "base/context.hpp"
#include "channel/packet_ring.hpp"
#include "base/platform_services.hpp"
#include "channel/tdt.hpp"
#include "auth/zavo_auth_state.hpp"
#include "base/zavo_settings.hpp"
#include "channel/zavo_ssl.hpp"

namespace zavo::zavolib {

class SAPopSelection;
struct SaPopSelectionConnectParams;

struct ZavoContext {
  ZavoContext(const create_context_args& args, const callbacks& cbs, const platform_services* ps,
              ISecureClientFactory* factory);
  ~ZavoContext();
  ZavoContext(const ZavoContext&) = delete;
  ZavoContext& operator=(const ZavoContext&) = delete;

  context ctx;  // the plain record handed to the C functions
  AtomicStopFlag interrupt;
  AtomicStopFlag stopPeriodicLogs;
  // Shared: network checks that outlive a call may still be using it.
  std::shared_ptr<IPlatformServicesAPI> platformServices;
  ZavoSettings settings;

  // Owned copies of the texts of the context arguments.
  std::string telemetryUrl, logsUrl, workFolder, caCertPath, steeringSegmentUrl;
  std::unique_ptr<ZavoSslBase> ssl;
  std::unique_ptr<PacketRing> ring;
  std::unique_ptr<Tdt> tdt;
  std::unique_ptr<AuthSession> auth;  // after the timer set; gone before it
  // Per-network cache of the pre-connection tests, and the PoP black list
  // hooks handed to steering (none when the black list is off).
  std::shared_ptr<ConnectionCacheManager> connectionCache;
  std::shared_ptr<ISteeringCallbacks> steeringCallbacks;
  // Office facts of the current network and the connection's formation,
  // written by the network preflight (network_preflight.hpp), under officeMu.
  mutable std::mutex officeMu;
  office_info officeInfo;
  uint32_t formation = 24;  // FORMATION_UNKNOWN
  // The stand-alone PoP selection of the current steered tunnel and the
  // connect snapshot it is built from (sa_pop_selection.hpp).
  std::unique_ptr<SaPopSelectionConnectParams> saPopSelectionSnapshot;
  std::unique_ptr<SAPopSelection> saPopSelection;
  uint32_t saPopSelectionFormation = 0;  // formation of the steered tunnel
};

// zavo_create_context with an optional secure-client factory; NULL on failure.
context* zavoCreateContext(const create_context_args* args, const callbacks* cbs, const platform_services* ps,
                           ISecureClientFactory* factory);

inline ZavoContext* owner(context* ctx) { return ctx ? ctx->owner : nullptr; }

}  // namespace zavo::zavolib
