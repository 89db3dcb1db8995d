#pragma once
// Which machine this is: its system UUID, hardware addresses and name.
// Stateless; every call reads the system afresh (zavo::machine).
#include <zavo/machine/machine.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zavo {

class MacUtils {
 public:
  MacUtils() = delete;

  // The machine's UUID in upper-case text form: the firmware's (DMI) UUID,
  // else /etc/machine-id laid out as a UUID; absent when neither is readable.
  static std::optional<std::string> getSystemUUID(const machine::SystemFiles& files = {});

  // "xx:xx:xx:xx:xx:xx" of the primary Ethernet-class interface; absent when
  // there is none, so that callers use their own fallback instead of sending
  // an all-zero address that every such machine would share.
  static std::optional<std::string> getMACAddress();

  // Lower-case hardware address of the named interface; absent for an empty
  // name, an unknown interface or one without a hardware address.
  static std::optional<std::string> getMACAddressWithInterfaceName(std::string_view name);

  // The machine's pretty name (as set with hostnamectl), else the host name
  // without a trailing ".local".
  static std::string getDeviceName(const machine::SystemFiles& files = {});
};

}  // namespace zavo
