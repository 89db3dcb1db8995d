#pragma once
// A throw-away system tree for the detectors: files under /etc, /proc, /sys
// and /var laid out as the kernel and the packages lay them out.
#include <filesystem>
#include <string>
#include <vector>

namespace zavo::posture::kit::test {

namespace fs = std::filesystem;

class FixtureTree {
 public:
  FixtureTree();
  ~FixtureTree();
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  const fs::path& root() const { return root_; }
  fs::path at(const std::string& abs) const { return root_ / fs::path(abs).relative_path(); }
  void write(const std::string& abs, const std::string& text, fs::perms mode = fs::perms(0644)) const;
  void link(const std::string& abs, const std::string& target) const;
  void remove(const std::string& abs) const;

  // dpkg status with these "name version" packages installed.
  void installed(const std::vector<std::pair<std::string, std::string>>& packages) const;
  // /proc/<pid> whose exe points at `exe`, owned by the caller.
  void process(int pid, const std::string& exe, const std::string& arg1 = "") const;
  // A block device in /sys/class/block with its /sys/dev/block link.
  void blockDevice(const std::string& name, int major, int minor, const std::vector<std::string>& slaves = {},
                   const std::string& dmUuid = "", const std::string& dmName = "", bool suspended = false) const;
  // /proc/self/mountinfo from "major:minor root mountpoint fstype source" lines.
  void mounts(const std::vector<std::string>& lines) const;

 private:
  fs::path root_;
};

// Runs argv, returns its exit status and what it wrote to standard output.
struct RunResult {
  int status = -1;
  std::string out;
};
RunResult run(const std::vector<std::string>& argv);

// The shipped catalog, copied root-owned 0644 into a fresh file (the source
// tree's copy may belong to anyone).
fs::path shippedCatalogCopy(const fs::path& dir);

}  // namespace zavo::posture::kit::test
