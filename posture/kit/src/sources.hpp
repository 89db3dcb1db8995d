#pragma once
// The system facilities the detectors read, every path under one root prefix
// so that tests run the same code on fixture trees. Each reader throws
// KitError (source unreadable) when its source cannot be read.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "parsers.hpp"

namespace zavo::posture::kit {

namespace fs = std::filesystem;

struct ProcessInfo {
  pid_t pid = 0;
  uid_t uid = 0;
  std::string exe;   // the program's path, " (deleted)" removed
  std::string arg1;  // the first argument (the script of an interpreter)
};

struct Location {
  std::string path;
  std::string state;  // "encrypted", "unencrypted", "suspended"
};

struct DiskEncryption {
  bool active = false;  // a crypt mapping exists
  std::vector<Location> locations;
  bool fullyEncrypted() const;
};

class Sources {
 public:
  explicit Sources(fs::path root) : root_(std::move(root)) {}

  // `abs` (an absolute path of the system) under the root.
  fs::path at(const fs::path& abs) const { return root_ / abs.relative_path(); }
  bool exists(const std::string& abs) const;

  // Whole file, at most `max` bytes; nullopt when it does not exist and
  // `optional` is set, else a thrown source error.
  std::optional<std::string> readFile(const std::string& abs, size_t max, bool optional = false) const;

  DpkgDatabase dpkg() const;
  std::vector<ProcessInfo> processes() const;
  AptConfig aptConfig() const;
  DiskEncryption diskEncryption() const;
  // The ruleset of this process's network namespace (not under the root).
  static NftRuleset nftRuleset();

 private:
  std::optional<std::string> blockDeviceOf(const MountEntry& m) const;
  fs::path root_;
};

}  // namespace zavo::posture::kit
