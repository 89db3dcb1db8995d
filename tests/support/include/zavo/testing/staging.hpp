#pragma once
// A folder for running programs of the build tree as another user. The build
// tree may lie where only its owner can enter (a 0700 temporary folder, root's
// home), so such a test copies the program, and any shared object it loads
// from a place other users cannot read, into a root-owned 0755 folder under
// /tmp made for the test, and runs the copy. The folder goes with the object.
//
//   zavo::testing::StagingDir stage;
//   if (auto why = stage.unavailable()) GTEST_SKIP() << *why;
//   auto r = zavo::testing::run({stage.stage(kTool), "-p", "x"}, stage.as(65534));
#include <zavo/testing/child.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace zavo::testing {

class StagingDir {
 public:
  StagingDir() {
    if (::geteuid() != 0) {
      why_ = "needs root: the test runs a program as another user";
      return;
    }
    std::string tmpl = "/tmp/zavo-stage-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      why_ = std::string("cannot make a staging folder under /tmp: ") + std::strerror(errno);
      return;
    }
    path_ = tmpl;
    if (::chown(path_.c_str(), 0, 0) != 0 || ::chmod(path_.c_str(), 0755) != 0) {
      why_ = "cannot give " + path_.string() + " to root with mode 0755: " + std::strerror(errno);
      return;
    }
    if (auto blocked = closedToOthers(path_)) why_ = *blocked + " cannot be entered by other users";
  }
  ~StagingDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;

  // Why programs cannot be run from here as another user, or nothing.
  const std::optional<std::string>& unavailable() const { return why_; }
  const std::filesystem::path& path() const { return path_; }

  // Copies `program` in (root-owned, `mode`) and returns the copy's path.
  // Shared objects it loads that other users cannot read are copied to lib/,
  // which as() puts on the loader's path.
  std::string stage(const std::filesystem::path& program,
                    std::filesystem::perms mode = std::filesystem::perms(0755)) {
    namespace fs = std::filesystem;
    if (why_) throw std::runtime_error("staging folder unavailable: " + *why_);
    const fs::path copy = path_ / program.filename();
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, mode, fs::perm_options::replace);
    for (const fs::path& object : loadedObjects(program)) {
      if (!closedToOthers(object)) continue;
      fs::create_directories(path_ / "lib");
      fs::permissions(path_ / "lib", fs::perms(0755), fs::perm_options::replace);
      fs::copy_file(object, path_ / "lib" / object.filename(), fs::copy_options::overwrite_existing);
      fs::permissions(path_ / "lib" / object.filename(), fs::perms(0755), fs::perm_options::replace);
      libraries_ = true;
    }
    return copy.string();
  }

  // How to run a staged program as `uid`.
  Child::Options as(uid_t uid) const {
    Child::Options o;
    o.uid = uid;
    if (libraries_) o.env.push_back("LD_LIBRARY_PATH=" + (path_ / "lib").string());
    return o;
  }

  // The first folder on the way to `p`, or `p` itself, that users other than
  // its owner and group cannot enter or read; nothing if all can.
  static std::optional<std::string> closedToOthers(const std::filesystem::path& p) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path target = fs::canonical(p, ec);
    if (ec) return p.string();
    fs::path walked = "/";
    for (const fs::path& part : target.relative_path()) {
      struct stat st {};
      if (::stat(walked.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return walked.string();
      walked /= part;
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return target.string();
    const mode_t need = S_ISDIR(st.st_mode) ? S_IXOTH : S_IROTH;
    if ((st.st_mode & need) == 0) return target.string();
    return std::nullopt;
  }

 private:
  // The shared objects the loader maps for `program`, as ldd lists them.
  static std::vector<std::filesystem::path> loadedObjects(const std::filesystem::path& program) {
    auto r = run({"/usr/bin/ldd", program.string()});
    // A static program has none ("not a dynamic executable", status 1).
    if (r.status != 0) return {};
    std::vector<std::filesystem::path> objects;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      // "\tlibx.so.1 => /lib/libx.so.1 (0x...)" or "\t/lib64/ld-linux-x86-64.so.2 (0x...)"
      const auto arrow = line.find("=> ");
      const auto start = line.find('/', arrow == std::string::npos ? 0 : arrow);
      if (start == std::string::npos) continue;
      const auto end = line.find(" (", start);
      objects.emplace_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    return objects;
  }

  std::filesystem::path path_;
  std::optional<std::string> why_;
  bool libraries_ = false;
};

}  // namespace zavo::testing
