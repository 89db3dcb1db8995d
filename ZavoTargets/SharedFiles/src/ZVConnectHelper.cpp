#include "SharedFiles/ZVConnectHelper.hpp"

#include <ZavoSharedUtils/AppVersion.hpp>
#include <spdlog/spdlog.h>
#include <sys/utsname.h>
#include <zavolib/tunnelless.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zavo {

namespace {

constexpr const char* kFile = "SharedFiles/ZVConnectHelper";

template <class... Args>
void logAt(spdlog::level::level_enum level, const char* function, fmt::format_string<Args...> fmt, Args&&... args) {
  spdlog::default_logger_raw()->log(spdlog::source_loc{kFile, 0, function}, level, fmt, std::forward<Args>(args)...);
}

template <std::size_t N>
void putText(char (&field)[N], std::string_view text) {
  // Callers have checked text.size() < N.
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
}

template <std::size_t N>
std::optional<RecordError> copyStrict(char (&field)[N], const std::optional<std::string>& text, const char* name,
                                      std::size_t limit = N) {
  if (!text) return std::nullopt;
  if (!isValidUtf8(*text)) return RecordError{name, RecordError::Reason::notUtf8, text->size(), limit};
  if (text->size() >= limit) return RecordError{name, RecordError::Reason::tooLong, text->size(), limit};
  putText(field, *text);
  return std::nullopt;
}

// Copies at most N-1 bytes (cut at a character boundary).
template <std::size_t N>
void copyCut(char (&field)[N], std::string_view text, std::size_t maxBytes = N - 1) {
  putText(field, utf8Prefix(text, std::min(maxBytes, N - 1)));
}

// The identity texts: a placeholder for the empty text, "N/A" for a missing
// or unusable one.
template <std::size_t N>
void copyIdentity(char (&field)[N], const std::optional<std::string>& text, std::string_view emptyText) {
  if (!text) return putText(field, "N/A");
  if (text->empty()) return putText(field, emptyText);
  if (!isValidUtf8(*text) || text->size() >= N) return putText(field, "N/A");
  putText(field, *text);
}

std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::size_t cap = 1 << 20) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out(cap, '\0');
  in.read(out.data(), static_cast<std::streamsize>(cap));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

long leadingNumber(std::string_view piece) {
  long v = 0;
  auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  (void)p;
  return ec == std::errc() && v >= 0 ? v : 0;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

std::string RecordError::message() const {
  if (reason == Reason::notUtf8) return field + ": text is not UTF-8";
  return field + ": " + std::to_string(length) + " bytes do not fit " + std::to_string(capacity) +
         " (terminator included)";
}

bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // truncated sequence
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

DeviceInfoSources DeviceInfoSources::system(const machine::SystemFiles& files) {
  DeviceInfoSources s;
  const Bundle& bundle = Bundle::main();
  auto text = [&](const char* key) {
    auto v = bundle.objectForInfoDictionaryKey(key);
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  s.shortVersion = text("CFBundleShortVersionString");
  s.bundleVersion = text("CFBundleVersion");

  auto os = machine::osRelease(files);
  std::string version = os.get("VERSION_ID");
  long* parts[] = {&s.osMajor, &s.osMinor, &s.osPatch};
  std::size_t start = 0;
  for (long* part : parts) {
    if (start > version.size()) break;
    auto dot = version.find('.', start);
    *part = leadingNumber(std::string_view(version).substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (auto build = os.get("BUILD_ID"); !build.empty()) s.osBuild = build;

  struct utsname u {};
  if (::uname(&u) == 0) s.machine = std::string(u.machine);
  std::string host = machine::hostName();
  if (!host.empty()) s.hostName = host;

  std::string model;
  for (const char* field : {"sys_vendor", "product_name", "product_version"})
    if (auto v = machine::dmiField(field, files)) model += (model.empty() ? "" : " ") + *v;
  s.hardwareModel = lower(model);
  if (auto chassis = machine::dmiField("chassis_type", files)) {
    int v = 0;
    auto [p, ec] = std::from_chars(chassis->data(), chassis->data() + chassis->size(), v);
    if (ec == std::errc() && p == chassis->data() + chassis->size()) s.chassisType = v;
  }
  if (auto hv = readSmallFile(files.sys("hypervisor/type"), 256); hv && !hv->empty()) s.hypervisor = true;
  if (auto cpuinfo = readSmallFile(files.root / "proc/cpuinfo")) {
    std::istringstream lines(*cpuinfo);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("flags", 0) == 0) {
        std::istringstream words(line.substr(line.find(':') == std::string::npos ? 0 : line.find(':') + 1));
        for (std::string w; words >> w;)
          if (w == "hypervisor") s.hypervisor = true;
        break;
      }
  }
  for (const auto& i : machine::interfaces()) {
    if (i.loopback || !i.mac || *i.mac == "00:00:00:00:00:00" || machine::isTunnel(i)) continue;
    if (std::find(s.macAddresses.begin(), s.macAddresses.end(), *i.mac) == s.macAddresses.end())
      s.macAddresses.push_back(*i.mac);
  }
  return s;
}

std::string ZVConnectHelper::computerType(std::uint32_t deviceCategory, const DeviceInfoSources& sources) {
  if (deviceCategory == deviceCategoryVM) return "vm";
  const std::string& model = sources.hardwareModel;
  for (std::string_view word : {"virtual", "vmware", "parallels", "qemu", "kvm", "xen", "bochs"})
    if (contains(model, word)) return "vm";
  if (sources.hypervisor) return "vm";
  // SMBIOS chassis types of portable machines: portable, laptop, notebook,
  // sub notebook, convertible, detachable.
  if (sources.chassisType) {
    switch (*sources.chassisType) {
      case 8: case 9: case 10: case 14: case 31: case 32:
        return "laptop";
      default:
        break;
    }
  }
  if (contains(model, "book")) return "laptop";
  return deviceCategory == deviceCategoryMobilePhone ? "mobile" : "desktop";
}

std::uint32_t ZVConnectHelper::detectedDeviceCategory(const DeviceInfoSources& sources) {
  return computerType(deviceCategoryDesktop, sources) == "vm" ? deviceCategoryVM : deviceCategoryDesktop;
}

Result<connect_arg, RecordError> ZVConnectHelper::createConnectArgStruct(
    const std::optional<std::string>& destIp, std::uint32_t pinCode, const std::optional<std::string>& countryCode,
    std::uint32_t disableOffConnDetection, std::uint32_t captivePortalDetection, std::uint32_t userId,
    std::uint32_t accountId, std::uint32_t connectionPort) {
  using R = Result<connect_arg, RecordError>;
  connect_arg arg;
  std::memset(&arg, 0, sizeof arg);
  if (auto e = copyStrict(arg.dest_ip, destIp, "dest_ip")) return R::failure(*e);
  arg.dest_port = connectionPort;
  arg.dns_status_port = 0;
  arg.optional_mfa_pin_code = pinCode;
  arg.disable_office_connectivity_detection = static_cast<std::int32_t>(disableOffConnDetection);
  arg.captive_portal_detection = static_cast<std::int32_t>(captivePortalDetection);
  if (auto e = copyStrict(arg.country_code, countryCode, "country_code")) return R::failure(*e);
  arg.user_id = userId;
  arg.is_user_id_set = true;
  arg.account_id = accountId;
  return R::success(arg);
}

Result<device_info, RecordError> ZVConnectHelper::createDeviceInfoStruct(
    const std::string& deviceType, std::uint64_t deviceUuid, const std::optional<std::string>& deviceVisibleId,
    const std::optional<std::string>& deviceVisibleName, std::uint32_t osType, std::uint32_t deviceCategory,
    const std::optional<std::string>& macAddress, const DeviceInfoSources& s) {
  using R = Result<device_info, RecordError>;
  device_info info;
  std::memset(&info, 0, sizeof info);
  info.device_id = deviceUuid;
  info.os_type = static_cast<std::int32_t>(osType);
  info.device_category = static_cast<std::int32_t>(deviceCategory);

  const std::string versionName = s.shortVersion + "." + s.bundleVersion;
  logAt(spdlog::level::debug, __func__, "clientVersion:{}", versionName);
  if (auto e = copyStrict(info.client_version_name, versionName, "client_version_name")) return R::failure(*e);
  {
    // The name read as a decimal number, cut toward zero: the major version.
    double number = 0;
    auto [p, ec] = std::from_chars(versionName.data(), versionName.data() + versionName.size(), number);
    (void)p;
    if (ec == std::errc() && std::isfinite(number) && number > 0)
      info.client_version_number = number >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(number);
  }

  const std::string osVersion = fmt::format("{}.{}.{}", s.osMajor, s.osMinor, s.osPatch);
  logAt(spdlog::level::debug, __func__, "version {}", osVersion);
  if (auto e = copyStrict(info.os_version, osVersion, "os_version")) return R::failure(*e);
  if (auto e = copyStrict(info.device_type, deviceType, "device_type")) return R::failure(*e);
  info.device_uptime = 0;

  if (!s.machine) putText(info.cpu_architecture, "ERROR");
  else copyCut(info.cpu_architecture, *s.machine);
  if (info.cpu_architecture[0] != '\0') copyCut(info.os_info.os_architecture, info.cpu_architecture);
  if (s.hostName && !s.hostName->empty()) copyCut(info.os_info.host_name, utf8Prefix(*s.hostName, 255));

  std::string fullVersion = osVersion;
  if (s.osBuild && !s.osBuild->empty()) fullVersion += "+" + *s.osBuild;
  copyCut(info.os_info.os_full_version, fullVersion);
  putText(info.os_info.major, std::to_string(s.osMajor));
  putText(info.os_info.minor, std::to_string(s.osMinor));
  putText(info.os_info.patch, std::to_string(s.osPatch));
  putText(info.os_info.os_name, linuxOsName);
  putText(info.os_info.computer_type, computerType(deviceCategory, s));

  // The visible name is cut at a character boundary rather than lost.
  if (!deviceVisibleName || !isValidUtf8(*deviceVisibleName)) putText(info.visible_device_name, "N/A");
  else if (deviceVisibleName->empty()) putText(info.visible_device_name, "EmptyDeviceName");
  else copyCut(info.visible_device_name, *deviceVisibleName);
  copyIdentity(info.visible_device_id, deviceVisibleId, "EmptyDeviceId");
  copyIdentity(info.device_mac_address, macAddress, "EmptyMacAddress");

  for (const auto& mac : s.macAddresses) {
    if (info.num_all_mac_addresses >= ZAVO_MAX_MAC_ADDRESSES) break;
    if (mac.empty() || mac.size() >= ZAVO_MAC_ADDRESS_TEXT) continue;
    putText(info.all_mac_addresses[info.num_all_mac_addresses++], mac);
  }
  info.client_release_group = 1;
  return R::success(info);
}

Result<varnel_event_always_on_bypass_data_t, RecordError> ZVConnectHelper::createVarnelEventAlwaysOnBypassDataStruct(
    std::uint64_t timestamp, std::uint32_t bypassMethod, std::uint32_t bypassDurationSec,
    const std::optional<std::string>& bypassReason) {
  using R = Result<varnel_event_always_on_bypass_data_t, RecordError>;
  varnel_event_always_on_bypass_data_t data;
  std::memset(&data, 0, sizeof data);
  data.bypass_timestamp = static_cast<std::int64_t>(timestamp);
  data.bypass_method = static_cast<std::int32_t>(bypassMethod);
  data.bypass_duration_sec = bypassDurationSec;
  if (auto e = copyStrict(data.bypass_reason, bypassReason, "bypass_reason", ZAVO_BYPASS_REASON_MAX))
    return R::failure(*e);
  return R::success(data);
}

tunnelless_collector* ZVConnectHelper::newTunnellessCollectorWithDNSServer(const std::optional<std::string>& dnsServer,
                                                                         const std::optional<std::string>& adapterIP) {
  tunnelless_collector_args_t args;
  std::memset(&args, 0, sizeof args);
  args.adapter_ip = adapterIP ? adapterIP->c_str() : nullptr;
  args.adapter_dns_servers = dnsServer ? dnsServer->c_str() : nullptr;
  tunnelless_collector_instance* collector = nullptr;
  if (tunnelless_create(&args, &collector) != 0 || !collector) {
    logAt(spdlog::level::err, __func__, "Failed to create tunnelless collector for Office Mode Detection");
    return nullptr;
  }
  return collector;
}

void ZVConnectHelper::releaseTunnellessCollector(tunnelless_collector** collector) {
  if (!collector || !*collector) return;
  tunnelless_release(*collector);
  *collector = nullptr;
}

std::optional<std::string> ZVConnectHelper::resolveMACAddressForIP(std::string_view ip, const std::string& arpTable) {
  std::ifstream in(arpTable);
  if (!in) {
    logAt(spdlog::level::err, __func__, "resolveMACAddressForIP: cannot read the ARP table {}: {}", arpTable,
          std::strerror(errno));
    return std::nullopt;
  }
  // "IP address  HW type  Flags  HW address  Mask  Device", one neighbour a line.
  std::string line;
  std::getline(in, line);
  constexpr unsigned kComplete = 0x2;  // ATF_COM
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string address, hwType, flags, hw;
    if (!(f >> address >> hwType >> flags >> hw)) continue;
    if (address != ip) continue;
    unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
    unsigned bytes[6];
    char extra;
    if (!(flagBits & kComplete) ||
        std::sscanf(hw.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4],
                    &bytes[5], &extra) != 6)
      continue;
    if (std::all_of(std::begin(bytes), std::end(bytes), [](unsigned b) { return b == 0; })) continue;
    return fmt::format("{:x}:{:x}:{:x}:{:x}:{:x}:{:x}", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]);
  }
  return std::nullopt;
}

}  // namespace zavo
