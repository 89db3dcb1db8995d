#pragma once
// What machine this is and where it reaches the network: DMI identity from
// sysfs, /etc/machine-id, /etc/os-release, host names, and the interfaces and
// IPv4 routes of the caller's network namespace read over rtnetlink.
// Nothing is cached: every call reads the system afresh. Missing or
// unreadable files give "absent", never an error.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavo::machine {

// Root of the file tree to read (/sys, /etc and /usr/lib below it); tests
// point it at a fake tree.
struct SystemFiles {
  std::filesystem::path root = "/";
  std::filesystem::path sys(std::string_view rel) const;
  std::filesystem::path etc(std::string_view rel) const;
  std::filesystem::path usrLib(std::string_view rel) const;
};

// /sys/class/dmi/id/<field>, trimmed; absent when missing, unreadable or empty.
std::optional<std::string> dmiField(std::string_view field, const SystemFiles& files = {});

// The firmware's system UUID (DMI product_uuid), upper-case; absent when
// missing or a placeholder (all zeros or all ones).
std::optional<std::string> productUUID(const SystemFiles& files = {});

// /etc/machine-id: 32 lower-case hex digits; absent when missing or malformed.
std::optional<std::string> machineId(const SystemFiles& files = {});

// A stable identity of this machine in UUID text form (upper-case): the
// firmware UUID, or else the machine id laid out as a UUID.
std::optional<std::string> systemUUID(const SystemFiles& files = {});

// /etc/os-release (or /usr/lib/os-release): KEY=value lines, values unquoted.
struct OsRelease {
  std::map<std::string, std::string> fields;
  std::string get(std::string_view key, std::string_view fallback = {}) const;
};
OsRelease osRelease(const SystemFiles& files = {});

// The machine's pretty name (PRETTY_HOSTNAME of /etc/machine-info); absent
// when unset.
std::optional<std::string> prettyHostname(const SystemFiles& files = {});
// The kernel's host name.
std::string hostName();

// ---------------------------------------------------------------- network

struct Interface {
  int index = 0;
  std::string name;
  unsigned type = 0;                // ARPHRD_* link type
  std::string kind;                 // driver kind of a virtual link ("veth", "tun", ...); empty for hardware
  std::optional<std::string> mac;   // "xx:xx:xx:xx:xx:xx", lower-case; absent without a hardware address
  bool up = false;
  bool loopback = false;
};

// Links of the caller's network namespace, by index. Empty on failure.
std::vector<Interface> interfaces();

// Ethernet-class hardware: an Ethernet link that no virtual driver made.
bool isPhysical(const Interface& i);
// A tunnel: a link without Ethernet framing (TUN, PPP, IP tunnels) or one made
// by a tunnel driver.
bool isTunnel(const Interface& i);

// Hardware address of the named interface; absent for an empty name (the
// system is not asked), an unknown name or a link without one.
std::optional<std::string> macAddress(std::string_view interfaceName);

// Hardware address of the primary interface: the physical Ethernet interface
// with the lowest index, else the Ethernet-class interface of the first IPv4
// default route. Absent when there is none; never a made-up address.
std::optional<std::string> primaryMacAddress();

struct Route {
  int outputInterface = 0;
  std::uint32_t table = 0;
  unsigned destinationLength = 0;
  std::string destination;            // dotted quad
  std::optional<std::string> gateway; // dotted quad
  std::uint32_t priority = 0;
};

// IPv4 routes of the main table, in the kernel's order. Empty on failure.
std::vector<Route> ipv4Routes();

// Gateway of the first IPv4 default route that has one and does not leave
// through a tunnel; absent when there is none.
std::optional<std::string> defaultGateway();

}  // namespace zavo::machine
