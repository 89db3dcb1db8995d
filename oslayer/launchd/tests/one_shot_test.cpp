#include "zavo/launchd/one_shot.hpp"

#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zavo::launchd;
using namespace std::chrono_literals;

namespace {

struct EndWaiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> status;
  int calls = 0;
  OneShotChild::EndHandler handler() {
    return [this](int s) {
      std::lock_guard lk(mu);
      status = s;
      ++calls;
      cv.notify_all();
    };
  }
  std::optional<int> wait() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return status.has_value(); });
    return status;
  }
};

std::string readAll(int fd) {
  std::string out;
  char buf[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

TEST(OneShotChild, InheritsOnlyTheGivenDescriptorAndEnvironmentAndReportsItsEnd) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  int stray[2];
  ASSERT_EQ(::pipe(stray), 0);  // not close-on-exec: must still not reach the child
  ::setenv("ZAVO_ONE_SHOT_LEAK", "parent", 1);
  OneShotSpec spec;
  spec.programArguments = {"/bin/sh", "-c",
                           "echo \"$ZAVO_X-${ZAVO_ONE_SHOT_LEAK:-none}\" >&3; "
                           "if [ -e /proc/self/fd/" + std::to_string(stray[1]) + " ] && [ " +
                               std::to_string(stray[1]) + " -ne 3 ]; then echo leak >&3; fi; exit 7"};
  spec.environment = {{"ZAVO_X", "given"}};
  spec.inheritedDescriptors = {{3, p[1]}};
  EndWaiter w;
  auto child = OneShotChild::spawn(spec, w.handler());
  ::close(p[1]);
  ::close(stray[1]);
  EXPECT_GT(child->pid(), 0);
  EXPECT_EQ(readAll(p[0]), "given-none\n");
  auto st = w.wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st));
  EXPECT_EQ(WEXITSTATUS(*st), 7);
  EXPECT_FALSE(child->running());
  EXPECT_FALSE(child->signal(SIGTERM));
  ::close(p[0]);
  ::close(stray[0]);
  ::unsetenv("ZAVO_ONE_SHOT_LEAK");
}

TEST(OneShotChild, SignalReachesTheChildAndDestructionKillsARunningOne) {
  EndWaiter w;
  OneShotSpec spec;
  spec.programArguments = {"/bin/sleep", "60"};
  auto child = OneShotChild::spawn(spec, w.handler());
  EXPECT_TRUE(child->running());
  EXPECT_TRUE(child->signal(SIGTERM));
  auto st = w.wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFSIGNALED(*st));
  EXPECT_EQ(WTERMSIG(*st), SIGTERM);

  EndWaiter w2;
  auto other = OneShotChild::spawn(spec, w2.handler());
  const pid_t pid = other->pid();
  other.reset();
  auto st2 = w2.wait();
  ASSERT_TRUE(st2);
  EXPECT_TRUE(WIFSIGNALED(*st2));
  EXPECT_EQ(WTERMSIG(*st2), SIGKILL);
  EXPECT_EQ(w2.calls, 1);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(OneShotChild, RefusesARelativeProgramAndReportsAMissingOne) {
  OneShotSpec spec;
  spec.programArguments = {"sleep", "1"};
  EXPECT_THROW(OneShotChild::spawn(spec, nullptr), std::invalid_argument);
  spec.programArguments = {"/nonexistent/program"};
  EXPECT_THROW(OneShotChild::spawn(spec, nullptr), std::system_error);
}
