#pragma once
// The telemetry service: HTTPS POST of one packed ClientNotifications record
// to ".../pub/update", proven by the header
//   Authorization: Client <seconds>_<Base64 of SHA-256("<seconds>:<secret>")>
// It checks the header (the digest must be the one of the header's own
// seconds, and the seconds within `max_skew_sec` of now), decodes the body
// through the shared schema, keeps what it received for the control
// interface (`telemetry`), and answers the status the scenario or the control
// interface sets (`set_telemetry_status`, for example 500). Runs on the
// simulator's io_context; the secret is never logged or shown.
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include <zavo/servicesim/scenario.hpp>

namespace zavo::servicesim {

class TelemetryEndpoint {
 public:
  // Listens on spec.address:spec.port with the given chain and key (PEM files).
  TelemetryEndpoint(boost::asio::io_context& io, const TelemetrySpec& spec, const std::string& chainFile,
                    const std::string& keyFile);
  ~TelemetryEndpoint();
  TelemetryEndpoint(const TelemetryEndpoint&) = delete;
  TelemetryEndpoint& operator=(const TelemetryEndpoint&) = delete;

  uint16_t port() const;
  void setStatus(int status);
  // {"address","port","status","count","uploads":[{"target","auth_ok","auth_error",
  //   "status","bytes","decoded","notifications","body_base64"}]}
  nlohmann::json describe() const;

  // The digest text the header must carry for these seconds (tests, tools).
  static std::string digestFor(const std::string& seconds, const std::string& secret);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zavo::servicesim
