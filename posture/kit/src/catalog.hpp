#pragma once
// The product catalog: which products the kit knows, the ids it reports them
// under, and where their traces lie on a Linux system. Read once at setup and
// never changed afterwards, so every thread may read it without a lock.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavo::posture::kit {

enum Category : int {
  kDiskEncryption = 3,
  kAntimalware = 5,
  kFirewall = 7,
  kDlp = 11,
  kPatchManagement = 12,
};
bool isCategory(int64_t c);

// How an entry's state is found.
enum class Detector {
  process,    // running: one of its processes runs
  nftables,   // enabled: the input hook of any table filters
  iptables,   // enabled: the input hook of one of its tables filters
  ufw,        // enabled: its configuration says ENABLED=yes and its chains are loaded
  firewalld,  // enabled: its process runs and its table exists
  dmcrypt,    // disk encryption from the mount table and the device-mapper stack
  apt,        // running: its APT::Periodic key is "1"
};

struct Product {
  int category = 0;
  int64_t signature = 0;
  int64_t vendorId = 0, productId = 0;
  std::string vendorName, productName;
  Detector detector = Detector::process;
  std::vector<std::string> packages;           // dpkg package names
  std::vector<std::string> executables;        // absolute paths whose presence means installed
  std::vector<std::string> processes;          // executables whose process means running
  std::vector<std::string> scripts;            // interpreted programs (first argument) run by root
  std::vector<std::string> realtimeProcesses;  // executables that give real-time protection
  std::vector<std::pair<std::string, std::string>> tables;  // nftables tables (family, name)
  std::vector<std::string> chains;             // chains that show the product's rules are loaded
  std::string configFile;                      // ufw: its KEY=value configuration
  std::string aptPeriodicKey;                  // apt: the key that turns the periodic job on
};

struct Catalog {
  int64_t version = 0;
  std::vector<Product> products;
  const Product* find(int64_t signature) const;
};

// A product id that the collection always asks the running state of, whatever
// its category: no entry may use it.
inline constexpr int64_t kReservedProductId = 3617;

// Throws KitError: catalog invalid (syntax, kinds, duplicates, zero or
// reserved ids) or untrusted (when `requireRootOwned`: not a regular file
// owned by root, or writable by group or others).
Catalog parseCatalog(std::string_view json);
Catalog loadCatalog(const std::filesystem::path& file, bool requireRootOwned);

}  // namespace zavo::posture::kit
