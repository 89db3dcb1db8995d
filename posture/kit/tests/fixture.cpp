#include "fixture.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zavo::posture::kit::test {

FixtureTree::FixtureTree() {
  std::string tmpl = (fs::temp_directory_path() / "posture-kit-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  fs::permissions(root_, fs::perms(0755));
  fs::create_directories(at("/proc/self"));
  fs::create_directories(at("/sys/class/block"));
  fs::create_directories(at("/sys/dev/block"));
  installed({});
  mounts({});
}

FixtureTree::~FixtureTree() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void FixtureTree::write(const std::string& abs, const std::string& text, fs::perms mode) const {
  fs::path p = at(abs);
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}

void FixtureTree::link(const std::string& abs, const std::string& target) const {
  fs::path p = at(abs);
  fs::create_directories(p.parent_path());
  std::error_code ec;
  fs::remove(p, ec);
  fs::create_symlink(target, p);
}

void FixtureTree::remove(const std::string& abs) const {
  std::error_code ec;
  fs::remove_all(at(abs), ec);
}

void FixtureTree::installed(const std::vector<std::pair<std::string, std::string>>& packages) const {
  std::ostringstream s;
  for (const auto& [name, version] : packages)
    s << "Package: " << name << "\nStatus: install ok installed\nPriority: optional\nArchitecture: amd64\nVersion: "
      << version << "\nDescription: test package\n a longer description\n\n";
  write("/var/lib/dpkg/status", s.str());
}

void FixtureTree::process(int pid, const std::string& exe, const std::string& arg1) const {
  std::string dir = "/proc/" + std::to_string(pid);
  link(dir + "/exe", exe);
  std::string cmd = exe + std::string(1, '\0') + arg1 + std::string(1, '\0');
  write(dir + "/cmdline", cmd);
}

void FixtureTree::blockDevice(const std::string& name, int major, int minor, const std::vector<std::string>& slaves,
                              const std::string& dmUuid, const std::string& dmName, bool suspended) const {
  std::string dir = "/sys/class/block/" + name;
  fs::create_directories(at(dir + "/slaves"));
  write(dir + "/dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
  for (const auto& s : slaves) link(dir + "/slaves/" + s, "../../" + s);
  if (!dmUuid.empty() || !dmName.empty()) {
    write(dir + "/dm/uuid", dmUuid + "\n");
    write(dir + "/dm/name", dmName + "\n");
    write(dir + "/dm/suspended", suspended ? "1\n" : "0\n");
  }
  link("/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor), "../../class/block/" + name);
}

void FixtureTree::mounts(const std::vector<std::string>& lines) const {
  std::ostringstream s;
  int id = 20;
  for (const auto& l : lines) {
    std::istringstream in(l);
    std::string dev, root, mp, fstype, source;
    in >> dev >> root >> mp >> fstype >> source;
    s << id << " 1 " << dev << " " << root << " " << mp << " rw,relatime shared:" << id << " - " << fstype << " "
      << source << " rw\n";
    ++id;
  }
  write("/proc/self/mountinfo", s.str());
}

RunResult run(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  RunResult r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

fs::path shippedCatalogCopy(const fs::path& dir) {
  fs::path to = dir / "catalog.json";
  fs::copy_file(fs::path(ZAVO_SOURCE_DIR) / "posture/kit/catalog.json", to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0644));
  return to;
}

}  // namespace zavo::posture::kit::test
