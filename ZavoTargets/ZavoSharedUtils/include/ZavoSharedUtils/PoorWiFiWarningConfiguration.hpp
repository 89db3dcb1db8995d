#pragma once
// Policy values of the poor Wi-Fi warning, built by the tunnel extension from
// the service's policy and kept in the setting "poorWiFiWarningConfiguration"
// as its property-list encoding (the plist JSON of oslayer/plist).
#include <zavo/plist/plist.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zavo {

struct PoorWiFiWarningConfiguration {
  static constexpr bool defaultNetworkInfoUI = false;
  static constexpr double defaultWifiThresholdDbm = -75.0;
  static constexpr double defaultWifiHysteresis = 3.0;
  static constexpr std::int64_t defaultWifiSampleSeconds = 8;
  static constexpr std::int64_t defaultWifiMinSamples = 3;
  static constexpr bool defaultOfficeMode = true;
  static constexpr bool defaultShowBalloonSignal = false;

  bool networkInfoUI = defaultNetworkInfoUI;
  double wifiThresholdDbm = defaultWifiThresholdDbm;
  double wifiHysteresis = defaultWifiHysteresis;
  std::int64_t wifiSampleSeconds = defaultWifiSampleSeconds;
  std::int64_t wifiMinSamples = defaultWifiMinSamples;
  bool officeMode = defaultOfficeMode;
  bool showBalloonSignal = defaultShowBalloonSignal;

  // Raised by the property-list coding.
  class CodingError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // The record of the seven defaults.
  static const PoorWiFiWarningConfiguration defaults;

  PoorWiFiWarningConfiguration() = default;
  PoorWiFiWarningConfiguration(bool networkInfoUI, double wifiThresholdDbm, double wifiHysteresis,
                               std::int64_t wifiSampleSeconds, std::int64_t wifiMinSamples, bool officeMode,
                               bool showBalloonSignal)
      : networkInfoUI(networkInfoUI),
        wifiThresholdDbm(wifiThresholdDbm),
        wifiHysteresis(wifiHysteresis),
        wifiSampleSeconds(wifiSampleSeconds),
        wifiMinSamples(wifiMinSamples),
        officeMode(officeMode),
        showBalloonSignal(showBalloonSignal) {}

  // From the raw policy values: the two texts are read as decimal numbers
  // (white space and line breaks trimmed, the whole rest a number, POSIX
  // locale), falling back to the defaults when absent, empty or not a number;
  // absent integers give the defaults.
  static PoorWiFiWarningConfiguration fromRawValues(bool networkInfoUI,
                                                    const std::optional<std::string>& wifiThresholdDbmRawValue,
                                                    const std::optional<std::string>& wifiHysteresisRawValue,
                                                    std::optional<std::int64_t> wifiSampleSeconds,
                                                    std::optional<std::int64_t> wifiMinSamples, bool officeMode,
                                                    bool showBalloonSignal);

  // The stored form: a dictionary of the seven members, as plist JSON.
  // Throws CodingError.
  plist::Data propertyListData() const;
  // Decodes the stored form; all seven keys must be present with values of
  // their type. Throws CodingError with the reason.
  static PoorWiFiWarningConfiguration fromPropertyListData(const plist::Data& data);

  friend bool operator==(const PoorWiFiWarningConfiguration&, const PoorWiFiWarningConfiguration&) = default;
};

// Reads a policy number text as above; none when it is not one.
std::optional<double> parsePolicyDouble(std::string_view text);

}  // namespace zavo
