#pragma once
// Device posture messages: building DevicePostureReportReq (C++ message
// class) from the collected products and the device information, its JSON
// form between the posture worker and the privileged helper, its packing for
// the block transport, and the reading of the service's verdict.

#include <tunnel_commands/registration.hpp>
#include <tunnel_commands/result.hpp>

#include "dtls_cmd_v2.pb.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zavo::zavolib::commands::posture {

using Report = proto::dtls_cmd_v2::DevicePostureReportReq;

inline constexpr std::size_t kMaxEncryptionLocations = 25;
// Largest JSON report text the helper reads from the worker.
inline constexpr std::size_t kMaxReportJsonSize = 1 << 20;

// One product as the posture kit reports it.
struct KitProduct {
  uint32_t type = 0;  // device_posture_product_type: 1, 2, 3, 5 or 8
  uint32_t vendor_id = 0;
  uint32_t product_id = 0;
  std::string vendor_name, product_name, version;
  bool enabled = false;
  bool running = false;
  bool realTimeCheckSkipped = false;  // antimalware: running decides
  bool fully_encrypted = false;
  bool encryption_active = false;
  struct Location {
    std::string path;
    std::optional<std::string> state;  // "encrypted", "unencrypted", "suspended", "partial"
  };
  std::vector<Location> locations;  // disk encryption
};

// One custom check of the posture configuration (type 12 process, 13 plist).
struct CustomCheck {
  uint32_t type = 0;
  uint32_t vendor_id = 0;
  uint32_t product_id = 0;
  std::string vendor_name, product_name, version;
  bool signature_validated = false;  // process
  bool value_found = false;          // plist
  bool data_matched = false;         // plist
};

// Text fields set when not empty; numbers only when the text is a decimal
// number that fits 32 bits.
void fillOsInfo(const DeviceOsInfo& in, proto::dtls_cmd_v2::OsInfo& out);

// Adds the kit's product (a disk-encryption product once per location, at
// most 25).
void addKitProduct(Report& report, const KitProduct& product);
void addCustomCheck(Report& report, const CustomCheck& check);
// The client's own products: client_sdp and client_os.
void addClientProducts(Report& report, const DeviceInfo& device);
// os_type (9 or more as OS_UNKNOWN) and posture_os_info from the device.
void setDevice(Report& report, const DeviceInfo& device);

// JSON with the schema's field names and enumeration names.
std::string toJson(const Report& report, bool pretty);
// nullopt when the text is too long, not JSON, names a field the schema does
// not have, or leaves a required field out.
std::optional<Report> fromJson(std::string_view text);

// Serialized report; empty when it cannot be serialized (an incomplete
// property, for example).
std::vector<uint8_t> packReport(const Report& report);
// Copies a packed report into `out`; ERR_ARG for an empty one,
// ERR_BUFFER_SPACE when it does not fit.
Result packReportToBuffer(const Report& report, std::span<uint8_t> out, std::size_t& length);

// What the library does after the service's answer to a report.
struct Verdict {
  std::optional<int> result;                  // device_posture_result, when present
  std::optional<Result> postureState;         // new posture state, when it changes
  bool blocked = false;
  std::optional<std::string> message;         // hand with ERR_POSTURE_REPORT_FAILED to error reporting
  bool reconnect = false;
  bool stopTunnel = false;
  bool reportToHost = false;                  // ERR_POSTURE_REPORT_FAILED to the client's host
  bool forceFreshCollection = false;
  bool askConfigurationRevision = false;
};

Verdict readVerdict(std::span<const uint8_t> body, bool tunnelConnected, bool alwaysOn,
                    std::string_view caller = "posture");

}  // namespace zavo::zavolib::commands::posture
