#pragma once
// Builders of the fixed-layout records the tunnel library takes: connection
// arguments, device information and the always-on bypass report. Each
// builder clears the whole record first, so every field it does not name is
// zero or empty.
//
// Texts are copied as zero-terminated UTF-8. A text whose meaning would
// change if it were cut or dropped (the server address, where an empty field
// means "best PoP"; the country code; the version name; ...) is refused with
// a RecordError naming the field, never stored empty. The visible device
// name is cut at a character boundary instead; the visible id and the MAC
// address fall back to "N/A" when they do not fit.
#include <zavo/machine/machine.hpp>
#include <zavolib/always_on_bypass.h>
#include <zavolib/zavolib.h>

#include <ZavoSharedUtils/Result.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavo {

// A text that cannot go into its record field.
struct RecordError {
  enum class Reason { tooLong, notUtf8 };
  std::string field;
  Reason reason = Reason::tooLong;
  std::size_t length = 0;    // bytes of the text
  std::size_t capacity = 0;  // bytes of the field, terminator included
  std::string message() const;
};

// What the device-information builder reads from the system. system()
// collects it; tests build one from a fake file tree or by hand.
struct DeviceInfoSources {
  std::string shortVersion;   // the program's marketing version ("5.12.3")
  std::string bundleVersion;  // its build number ("1234")
  long osMajor = 0, osMinor = 0, osPatch = 0;
  std::optional<std::string> osBuild;  // os-release BUILD_ID; absent when unknown
  std::optional<std::string> machine;  // uname machine; absent when uname failed
  std::optional<std::string> hostName;
  std::string hardwareModel;           // DMI vendor, product name and version, lower-case
  std::optional<int> chassisType;      // DMI chassis_type
  bool hypervisor = false;             // the kernel reports a hypervisor
  std::vector<std::string> macAddresses;  // hardware addresses of the interfaces

  static DeviceInfoSources system(const machine::SystemFiles& files = {});
};

class ZVConnectHelper {
 public:
  ZVConnectHelper() = delete;

  // What the Linux callers pass: the device type text and ClientOsType OS_LINUX.
  static constexpr const char* linuxDeviceType = "Linux";
  static constexpr std::uint32_t linuxOsType = 3;
  static constexpr const char* linuxOsName = "Linux";
  // DeviceCategory values.
  static constexpr std::uint32_t deviceCategoryMobilePhone = 1;
  static constexpr std::uint32_t deviceCategoryDesktop = 4;
  static constexpr std::uint32_t deviceCategoryVM = 5;

  static Result<connect_arg, RecordError> createConnectArgStruct(const std::optional<std::string>& destIp,
                                                                 std::uint32_t pinCode,
                                                                 const std::optional<std::string>& countryCode,
                                                                 std::uint32_t disableOffConnDetection,
                                                                 std::uint32_t captivePortalDetection,
                                                                 std::uint32_t userId, std::uint32_t accountId,
                                                                 std::uint32_t connectionPort);

  static Result<device_info, RecordError> createDeviceInfoStruct(
      const std::string& deviceType, std::uint64_t deviceUuid, const std::optional<std::string>& deviceVisibleId,
      const std::optional<std::string>& deviceVisibleName, std::uint32_t osType, std::uint32_t deviceCategory,
      const std::optional<std::string>& macAddress, const DeviceInfoSources& sources = DeviceInfoSources::system());

  static Result<varnel_event_always_on_bypass_data_t, RecordError> createVarnelEventAlwaysOnBypassDataStruct(
      std::uint64_t timestamp, std::uint32_t bypassMethod, std::uint32_t bypassDurationSec,
      const std::optional<std::string>& bypassReason);

  // A new office-mode collector that sends from `adapterIP` and resolves
  // the service through `dnsServer`; null (logged) when the library cannot
  // make one. The caller owns it and releases it with
  // releaseTunnellessCollector.
  static tunnelless_collector* newTunnellessCollectorWithDNSServer(const std::optional<std::string>& dnsServer,
                                                                   const std::optional<std::string>& adapterIP);
  // Drops the caller's reference and clears the variable; nothing for a null
  // pointer or a null collector.
  static void releaseTunnellessCollector(tunnelless_collector** collector);

  // "vm", "laptop", "mobile" or "desktop".
  static std::string computerType(std::uint32_t deviceCategory, const DeviceInfoSources& sources);

  // The device category the machine itself suggests: VM when it runs under a
  // hypervisor or its firmware names one, desktop otherwise.
  static std::uint32_t detectedDeviceCategory(const DeviceInfoSources& sources);

  // Hardware address of a neighbour in the ARP table ("0:1c:42:a:b:c",
  // lower-case hex without leading zeros); none when the table cannot be read
  // (logged) or holds no complete entry for the address.
  static std::optional<std::string> resolveMACAddressForIP(std::string_view ip,
                                                           const std::string& arpTable = "/proc/net/arp");
};

// Longest prefix of `text` of at most `maxBytes` bytes that ends on a UTF-8
// character boundary (assumes valid UTF-8).
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);
bool isValidUtf8(std::string_view text);

}  // namespace zavo
