#pragma once
// The office-mode setting as the user sees it: either the user may switch
// office-mode detection (and `enabled` is the user's choice), or the policy
// decides and detection is on.
#include <optional>

namespace zavo {

class OfficeModeSettings {
 public:
  enum class Kind { userConfigurable, notUserConfigurable };

  static OfficeModeSettings userConfigurable(bool enabled) { return OfficeModeSettings(Kind::userConfigurable, enabled); }
  static OfficeModeSettings notUserConfigurable() { return OfficeModeSettings(Kind::notUserConfigurable, false); }

  // From the shared settings: "officeModeUserConfigurable" true gives
  // userConfigurable with "officeModeEnabledByUser"; otherwise
  // notUserConfigurable.
  static OfficeModeSettings current();

  Kind kind() const { return kind_; }
  // The user's choice; none when the policy decides.
  std::optional<bool> enabled() const {
    return kind_ == Kind::userConfigurable ? std::optional<bool>(enabled_) : std::nullopt;
  }
  // Whether office-mode detection is on.
  bool isEnabled() const { return kind_ == Kind::userConfigurable ? enabled_ : true; }

  friend bool operator==(const OfficeModeSettings& a, const OfficeModeSettings& b) {
    return a.kind_ == b.kind_ && a.enabled() == b.enabled();
  }

 private:
  OfficeModeSettings(Kind kind, bool enabled) : kind_(kind), enabled_(enabled) {}
  Kind kind_;
  bool enabled_;
};

}  // namespace zavo
