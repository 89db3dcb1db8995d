#pragma once
// Parsers of the files the detectors read. Each takes the whole text, keeps
// within bounds and throws KitError (source unreadable) on a malformed one.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zavo::posture::kit {

// --- dpkg status database (/var/lib/dpkg/status) ---
struct DpkgPackage {
  std::string version;
  bool installed = false;  // status "<want> ok installed"
};
using DpkgDatabase = std::unordered_map<std::string, DpkgPackage>;
DpkgDatabase parseDpkgStatus(std::string_view text);

// --- /proc/<pid>/mountinfo ---
struct MountEntry {
  uint32_t major = 0, minor = 0;
  std::string root;        // the sub-tree of the file system mounted here
  std::string mountPoint;  // unescaped
  std::string fsType;
  std::string source;      // unescaped
};
std::vector<MountEntry> parseMountinfo(std::string_view text);
// Undoes the kernel's octal escapes (\040 for a blank and so on).
std::string unescapeMountField(std::string_view field);

// --- APT configuration (apt.conf syntax) ---
// Keys are kept in lower case with "::" between levels, as APT compares them
// without regard to case.
using AptConfig = std::map<std::string, std::string>;
void parseAptConfig(std::string_view text, AptConfig& into);

// --- shell-style KEY=value files (ufw.conf) ---
std::map<std::string, std::string> parseKeyValueFile(std::string_view text);

// --- the nftables ruleset as libnftables lists it in JSON ---
struct NftRule {
  std::vector<std::string> jumps;  // chains this rule jumps or goes to
  bool blocks = false;             // drop or reject verdict
};
struct NftChain {
  std::string family, table, name;
  std::string type, hook, policy;  // empty for a regular chain
  std::vector<NftRule> rules;
};
struct NftRuleset {
  std::vector<std::pair<std::string, std::string>> tables;  // family, name
  std::vector<NftChain> chains;
  bool hasTable(std::string_view family, std::string_view name) const;
  bool hasChain(std::string_view name) const;
  const NftChain* chain(std::string_view family, std::string_view table, std::string_view name) const;
};
NftRuleset parseNftRuleset(std::string_view json);

// True when a filter base chain on the input hook of an inet, ip or ip6 table
// that `tableFilter` accepts has policy drop, or it or a chain it jumps to
// (bounded depth, no cycles) holds a drop or reject.
template <class F>
bool inputIsFiltered(const NftRuleset& rs, F tableFilter);
bool chainBlocks(const NftRuleset& rs, const NftChain& start);

template <class F>
bool inputIsFiltered(const NftRuleset& rs, F tableFilter) {
  for (const auto& c : rs.chains) {
    if (c.family != "inet" && c.family != "ip" && c.family != "ip6") continue;
    if (c.type != "filter" || c.hook != "input") continue;
    if (!tableFilter(c.family, c.table)) continue;
    if (c.policy == "drop" || chainBlocks(rs, c)) return true;
  }
  return false;
}

}  // namespace zavo::posture::kit
