#include <ZavoNetworkUtils/IPAddressUtils.hpp>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zavo/sysconfig/network_state.hpp>

#include "TunnelExtension/PacketTunnelProvider.hpp"
#include "TunnelExtension/ProviderLog.hpp"

namespace zavo {

namespace {
constexpr char kFile[] = "TunnelExtension/ZVPacketTunnelProviderUtils";
constexpr char kConnectionType[] = "connectionType()";
}  // namespace

std::shared_ptr<ZVPacketTunnelProviderUtils> ZVPacketTunnelProviderUtils::shared() {
  static auto* instance = new std::shared_ptr<ZVPacketTunnelProviderUtils>(std::make_shared<ZVPacketTunnelProviderUtils>());
  return *instance;
}

void ZVPacketTunnelProviderUtils::setProvider(const std::shared_ptr<PacketTunnelProvider>& provider) {
  std::lock_guard lock(mutex_);
  provider_ = provider;
}

std::shared_ptr<PacketTunnelProvider> ZVPacketTunnelProviderUtils::provider() const {
  std::lock_guard lock(mutex_);
  return provider_.lock();
}

void ZVPacketTunnelProviderUtils::sendMessageToContainingApp(const std::string& message, const std::string& identifier) {
  if (auto p = provider()) p->sendMessageToContainingApp(message, identifier);
}


int ZVPacketTunnelProviderUtils::connectionType() const {
  auto p = provider();
  if (!p) return CONNECTIVITY_TYPE_UNKNOWN;
  const int fd = p->read([](const ProviderStoredState& s) { return s.socketDescriptor; });
  if (fd < 0) return CONNECTIVITY_TYPE_UNKNOWN;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // Linux socket addresses carry no length byte: the family tells an IPv6
  // socket, whose address does not fit the IPv4 record.
  if (address.sin_family != AF_INET) return CONNECTIVITY_TYPE_UNKNOWN;
  char host[1025] = {};
  std::string interfaceName;
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) == 0)
    interfaceName = IPAddressUtils::interfaceName(host).value_or("");
  if (interfaceName.empty()) return CONNECTIVITY_TYPE_UNKNOWN;
  // The system's interface list: the kernel's links in their order, each
  // classified by its link layer and sysfs device type.
  auto state = sysconfig::captureNetworkState();
  if (!state) return CONNECTIVITY_TYPE_UNKNOWN;
  const sysconfig::Link* link = state->linkByName(interfaceName);
  if (!link) return CONNECTIVITY_TYPE_UNKNOWN;
  switch (state->kindOf(*link)) {
    case sysconfig::LinkKind::ethernet:
      if (ProviderLog::wants(LogFlag::info))
        providerLogEmit(LogFlag::info, kFile, kConnectionType, __LINE__, "connection type: CONNECTIVITY_TYPE_WIRED");
      return CONNECTIVITY_TYPE_WIRED;
    case sysconfig::LinkKind::wifi:
      if (ProviderLog::wants(LogFlag::info))
        providerLogEmit(LogFlag::info, kFile, kConnectionType, __LINE__, "connection type: CONNECTIVITY_TYPE_WIFI");
      return CONNECTIVITY_TYPE_WIFI;
    default:
      if (ProviderLog::wants(LogFlag::info))
        providerLogEmit(LogFlag::info, kFile, kConnectionType, __LINE__, "connection type: CONNECTIVITY_TYPE_UNKNOWN");
      return CONNECTIVITY_TYPE_UNKNOWN;
  }
}

}  // namespace zavo
