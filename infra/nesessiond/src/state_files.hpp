#pragma once
// The daemon's files: deployment settings, preferences (configurations and
// extension registrations) and the session journal.
#include "nesessiond/daemon.hpp"

#include <zavo/netext/session_cleanup.hpp>
#include <zavo/netext/types.hpp>
#include <zavo/plist/plist.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zavo::nesessiond {

inline constexpr std::int64_t kPreferencesSchemaVersion = 1;

struct Registration {
  std::string version;
  std::string program;
  bool operator==(const Registration&) const = default;
};

struct Preferences {
  std::vector<netext::TunnelConfiguration> configurations;
  std::optional<netext::DNSProxyConfiguration> dnsProxy;
  std::map<std::string, Registration> extensions;

  plist::Value toPlist() const;
  // Throws netext::ConfigurationError.
  static Preferences fromPlist(const plist::Value& v);
};

std::filesystem::path preferencesPath();  // /var/lib/zavo/nesessiond/preferences.json
std::filesystem::path journalPath();      // /run/zavo/nesessiond/sessions.json

// Reads the preferences; a missing file is empty preferences; an unreadable
// one is renamed "<file>.bad-<unix time>", logged, and empty preferences
// returned.
Preferences loadPreferences();
// Writes `text` to `path` (mode 0600): temporary file, fsync, rename, fsync
// of the folder. Throws std::system_error.
void writeFileAtomically(const std::filesystem::path& path, const std::string& text);

struct JournalEntry {
  netext::ProviderKind kind = netext::ProviderKind::packetTunnel;
  std::string configurationId;
  pid_t pid = 0;
  std::uint64_t startTime = 0;  // process start time in clock ticks (/proc/<pid>/stat)
  std::string program;
  std::optional<plist::Value> lastSettingsRecord;
};

std::vector<JournalEntry> loadJournal();
void writeJournal(const std::vector<JournalEntry>& entries);

// Start time of a process in clock ticks since boot, none when it is gone.
std::optional<std::uint64_t> processStartTime(pid_t pid);

// Version of an installed extension: CFBundleVersion of
// /opt/zavo/share/extensions/<program>.json, empty when missing or unreadable.
std::string extensionVersion(const std::string& program);

}  // namespace zavo::nesessiond
