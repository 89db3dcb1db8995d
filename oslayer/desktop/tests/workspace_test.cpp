#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <zavo/desktop/workspace.hpp>
#include <zavo/paths/test_root.hpp>

namespace fs = std::filesystem;
using namespace zavo::desktop;

namespace {

// A fake xdg-open on PATH that writes "<url> <uid>" into a FIFO.
class FakeOpener {
 public:
  explicit FakeOpener(const fs::path& dir) : fifo_(dir / "opened") {
    fs::create_directories(dir / "bin");
    fs::permissions(dir, fs::perms(0755), fs::perm_options::replace);
    const fs::path script = dir / "bin" / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\necho \"$1 $(id -u)\" > " << fifo_.string() << "\n";
    fs::permissions(script, fs::perms(0755), fs::perm_options::replace);
    fs::permissions(dir / "bin", fs::perms(0755), fs::perm_options::replace);
    ::mkfifo(fifo_.c_str(), 0666);
    ::chmod(fifo_.c_str(), 0666);
    fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const char* old = std::getenv("PATH");
    oldPath_ = old ? old : "";
    ::setenv("PATH", ((dir / "bin").string() + ":" + oldPath_).c_str(), 1);
  }
  ~FakeOpener() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    if (fd_ >= 0) ::close(fd_);
  }
  std::optional<std::string> opened() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
    char buf[512];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    std::string s(buf, static_cast<std::size_t>(n));
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

 private:
  fs::path fifo_;
  int fd_ = -1;
  std::string oldPath_;
};

}  // namespace

TEST(Workspace, RefusesWhatIsNotAURL) {
  for (const char* bad : {"", "--help", "-x", "ht tp://x", "1http://x", "http://a\nb", ":nothing", "no-scheme"})
    EXPECT_FALSE(isOpenableURL(bad)) << bad;
  for (const char* good : {"https://example.invalid/a?b=c", "mailto:x@example.invalid", "/usr/share/doc", "x-zavo:open"})
    EXPECT_TRUE(isOpenableURL(good)) << good;
  EXPECT_FALSE(openURL("--help"));
}

TEST(Workspace, OpensInTheConsoleUsersSession) {
  zavo::paths::ScopedTestRoot root;
  fs::permissions(root.path(), fs::perms(0755), fs::perm_options::replace);  // the other account reaches the opener
  FakeOpener opener(root.path() / "opener");
  if (::geteuid() != 0) {
    ASSERT_TRUE(openURL("https://example.invalid/page"));
    EXPECT_EQ(opener.opened(), "https://example.invalid/page " + std::to_string(::geteuid()));
    return;
  }
  // Root without a console user opens nothing.
  EXPECT_FALSE(openURL("https://example.invalid/page"));
  // With one, the URL opens as that user.
  const std::string name = "zavows" + std::to_string(::getpid() % 100000);
  if (std::system(("useradd --system --no-create-home --shell /usr/sbin/nologin " + name + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "could not create a test account (useradd)";
  struct passwd* pw = ::getpwnam(name.c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  fs::create_directories(root.path() / "run" / "user" / std::to_string(uid));
  ::chown((root.path() / "run" / "user" / std::to_string(uid)).c_str(), uid, pw->pw_gid);
  const bool opened = openURL("https://example.invalid/page");
  const auto line = opener.opened();
  std::system(("userdel " + name + " 2>/dev/null").c_str());
  ASSERT_TRUE(opened);
  EXPECT_EQ(line, "https://example.invalid/page " + std::to_string(uid));
}
