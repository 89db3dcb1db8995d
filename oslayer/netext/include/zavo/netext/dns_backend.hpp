#pragma once
// Where the system resolver's configuration goes: systemd-resolved over
// D-Bus where it runs, else /etc/resolv.conf. Both keep a stack of claims
// (the tunnel, the DNS relay): releasing a claim brings back what stands
// below it, and the last release brings back the system's own settings.
#include "zavo/netext/dns_settings.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zavo::netext {

enum class DnsClaim { tunnel, dnsRelay };
std::string toString(DnsClaim claim);

class DnsBackend {
 public:
  virtual ~DnsBackend() = default;
  virtual std::string name() const = 0;
  // Puts `settings` in force for `claim` on the link `ifindex` (the TUN or
  // the relay's link). Returns 0 or an errno value; `detail` gets a line.
  virtual int apply(DnsClaim claim, const NEDNSSettings& settings, int ifindex, std::string* detail) = 0;
  // Withdraws `claim`; releasing a claim not held is no error.
  virtual int release(DnsClaim claim, int ifindex, std::string* detail) = 0;
};

// resolv.conf. The system's own file is copied to a durable backup
// (`stateDir`/resolv.conf.backup, written and synced before the file is
// touched, so it survives a crash or a reboot) together with what it was (a
// file, a link and its target, or absent); the claims are kept beside it.
// The file is replaced by rename, or written in place where it is a mount
// point (a bind mount, as `ip netns exec` makes); a link comes back as a link.
//
// resolv.conf cannot send some names to one server and others elsewhere: a
// claim whose settings match every name or carry search domains takes the
// file (at most three nameservers, the search line); one that names only
// some domains leaves it alone. Either way one warning says so.
class ResolvConfBackend : public DnsBackend {
 public:
  ResolvConfBackend(std::filesystem::path resolvConf, std::filesystem::path stateDir);
  std::string name() const override { return "resolv.conf"; }
  int apply(DnsClaim claim, const NEDNSSettings& settings, int ifindex, std::string* detail) override;
  int release(DnsClaim claim, int ifindex, std::string* detail) override;

  // The contents a claim would write; nullopt when the settings leave the
  // file alone. Servers that are not numeric addresses and domains with
  // blanks or control characters are left out.
  static std::optional<std::string> contentFor(const NEDNSSettings& settings);

  // After a crash: releases `claim` from the stored stack; with no claim
  // left, the backup is put back and removed. Returns 0 or an errno value.
  int recover(DnsClaim claim, std::string* detail);

  bool hasBackup() const;
  std::vector<DnsClaim> claims() const;

 private:
  int writeTop(std::string* detail);
  std::filesystem::path resolvConf_;
  std::filesystem::path stateDir_;
};

// systemd-resolved's org.freedesktop.resolve1.Manager: per-link servers and
// domains. Search domains are plain, match domains plain or routing-only
// ("~corp.example") when they must not be searched, match-all is "~." with
// the link as default route. Reset is RevertLink. The claim stack is the
// backend's own: a released claim brings back the one below on that link.
class ResolvedBackend : public DnsBackend {
 public:
  // `busAddress`: a D-Bus address to use instead of the system bus (tests).
  explicit ResolvedBackend(std::optional<std::string> busAddress = std::nullopt);
  ~ResolvedBackend() override;
  std::string name() const override { return "systemd-resolved"; }
  int apply(DnsClaim claim, const NEDNSSettings& settings, int ifindex, std::string* detail) override;
  int release(DnsClaim claim, int ifindex, std::string* detail) override;

  // True when org.freedesktop.resolve1 has an owner on the bus.
  static bool running(const std::optional<std::string>& busAddress = std::nullopt);

  struct LinkDomain {
    std::string domain;
    bool routingOnly = false;
    bool operator==(const LinkDomain&) const = default;
  };
  // The SetLinkDomains list and SetLinkDefaultRoute flag for `settings`.
  static std::vector<LinkDomain> linkDomains(const NEDNSSettings& settings);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// <root>/etc/resolv.conf: /etc/resolv.conf, or under ZAVO_ROOT in tests.
std::filesystem::path systemResolvConfPath();
// <stateDir>/dns: the backup and the claims.
std::filesystem::path dnsStateDirectory();

// resolved where it runs, else resolv.conf of this namespace with its backup
// under the state directory.
std::unique_ptr<DnsBackend> makeDnsBackend();

}  // namespace zavo::netext
