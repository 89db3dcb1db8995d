#include "zavo/notify/notify.hpp"
#include "zavo/paths/paths.hpp"
#include "zavo/paths/test_root.hpp"

#include <zavo/testing/child.hpp>
#include <zavo/testing/staging.hpp>
#include <zavo/testing/test_queue.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

using namespace zavo::notify;
using zavo::testing::Child;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kTool = ZAVO_BINARY_DIR "/bin/zavo-notifyutil";
constexpr auto kWait = 10s;
const std::string kDoorbell = "com.ipc.zavonetworks.userdefaults.officeModeWsDoorbell";

// Counts calls per name.
struct Counter {
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, int> calls;
  std::vector<std::thread::id> threads;

  std::function<void(const std::string&)> callback() {
    return [this](const std::string& name) {
      std::lock_guard l(m);
      ++calls[name];
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  bool waitFor(const std::string& name, int n, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock l(m);
    return cv.wait_for(l, timeout, [&] { return calls[name] >= n; });
  }
  int count(const std::string& name) {
    std::lock_guard l(m);
    return calls[name];
  }
};

using zavo::testing::TestQueue;

class NotifyTest : public ::testing::Test {
 protected:
  zavo::paths::ScopedTestRoot root_;
};

}  // namespace

TEST(NotifyNames, NamesBecomeFileNamesInsideTheDirectory) {
  const std::pair<std::string, std::string> cases[] = {
      {kDoorbell, kDoorbell}, {"..", "%2E."}, {"../x", "%2E.%2Fx"}, {"a/b c", "a%2Fb%20c"}, {"%", "%25"}};
  for (const auto& [name, file] : cases) EXPECT_EQ(Center::fileNameForName(name), file);
  EXPECT_EQ(Center::fileNameForName(""), std::nullopt);
  EXPECT_EQ(Center::fileNameForName(std::string(256, 'n')), std::nullopt);
}

TEST_F(NotifyTest, PostsReachTheObserversOfThatNameOnly) {
  Center c;
  EXPECT_EQ(c.directory(), zavo::paths::notifyDir());
  TestQueue queue;
  Counter onQueue, inline_;
  Observation a1 = c.observe("a", onQueue.callback(), queue.executor());
  Observation a2 = c.observe("a", inline_.callback());
  Observation b = c.observe("b", inline_.callback());
  c.post("a");
  c.post("b");
  ASSERT_TRUE(inline_.waitFor("b", 1));
  ASSERT_TRUE(onQueue.waitFor("a", 1));
  EXPECT_EQ(inline_.count("a"), 1);
  EXPECT_EQ(onQueue.count("b"), 0);
  {
    std::lock_guard l(onQueue.m);
    EXPECT_EQ(onQueue.threads.at(0), queue.id());
  }
  {
    std::lock_guard l(inline_.m);
    EXPECT_NE(inline_.threads.at(0), queue.id());
    EXPECT_NE(inline_.threads.at(0), std::this_thread::get_id());
  }
  struct stat st {};
  ASSERT_EQ(::stat(c.directory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST_F(NotifyTest, EveryPostIsSeenAndCounted) {
  Center c;
  Counter counter;
  Observation o = c.observe(kDoorbell, counter.callback());
  for (int i = 1; i <= 200; ++i) {
    c.post(kDoorbell);
    ASSERT_TRUE(counter.waitFor(kDoorbell, i)) << "post " << i;
  }
  EXPECT_EQ(counter.count(kDoorbell), 200);
  EXPECT_EQ(c.generation(kDoorbell), 200u);
  EXPECT_EQ(c.generation("never-posted"), 0u);
}

TEST_F(NotifyTest, ABurstWhileTheObserverIsBusyIsDeliveredInFull) {
  Center c;
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int calls = 0;
  // The first call blocks until the whole burst is posted, so the kernel
  // merges the burst's events; the generation still counts every post.
  Observation o = c.observe("burst", [&](const std::string&) {
    std::unique_lock l(m);
    ++calls;
    cv.notify_all();
    cv.wait_for(l, kWait, [&] { return open; });
  });
  Counter marker;
  Observation mo = c.observe("marker", marker.callback());
  for (int i = 0; i < 50; ++i) c.post("burst");
  {
    std::unique_lock l(m);
    open = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(l, kWait, [&] { return calls >= 50; }));
  }
  c.post("marker");
  ASSERT_TRUE(marker.waitFor("marker", 1));
  std::lock_guard l(m);
  EXPECT_EQ(calls, 50);
}

TEST_F(NotifyTest, PostsBeforeObservingAreNotDelivered) {
  Center c;
  for (int i = 0; i < 3; ++i) c.post("early");
  Counter counter;
  Observation o = c.observe("early", counter.callback());
  Observation marker = c.observe("marker", counter.callback());
  c.post("marker");
  ASSERT_TRUE(counter.waitFor("marker", 1));
  EXPECT_EQ(counter.count("early"), 0);
  c.post("early");
  ASSERT_TRUE(counter.waitFor("early", 1));
}

TEST_F(NotifyTest, CancelledObserversHearNothingMore) {
  Center c;
  Counter counter;
  TestQueue queue;
  Observation gone = c.observe("n", counter.callback(), queue.executor());
  Counter still;
  Observation kept = c.observe("n", still.callback(), queue.executor());
  c.post("n");
  ASSERT_TRUE(counter.waitFor("n", 1));
  gone.cancel();
  EXPECT_FALSE(gone.active());
  EXPECT_TRUE(kept.active());
  c.post("n");
  ASSERT_TRUE(still.waitFor("n", 2));
  EXPECT_EQ(counter.count("n"), 1);

  // A callback on the center's thread may cancel its own observation.
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  Observation self;
  self = c.observe("self", [&](const std::string&) {
    std::lock_guard l(m);
    ++calls;
    self.cancel();
    cv.notify_all();
  });
  c.post("self");
  std::unique_lock l(m);
  ASSERT_TRUE(cv.wait_for(l, kWait, [&] { return calls == 1; }));
}

TEST_F(NotifyTest, BadNamesAndHostileFilesAreErrors) {
  Center c;
  for (auto op : {+[](Center& x) { x.post(""); }, +[](Center& x) { (void)x.observe("", [](const std::string&) {}); }}) {
    try {
      op(c);
      ADD_FAILURE();
    } catch (const NotifyError& e) {
      EXPECT_EQ(e.code(), NotifyError::Code::invalidName);
    }
  }
  c.post("../outside");
  EXPECT_TRUE(fs::exists(c.directory() / "%2E.%2Foutside"));
  EXPECT_FALSE(fs::exists(c.directory().parent_path() / "outside"));

  fs::create_directory(c.directory() / "dir");
  ASSERT_EQ(::mkfifo((c.directory() / "fifo").c_str(), 0666), 0);
  fs::create_symlink("/etc/passwd", c.directory() / "link");
  for (const char* name : {"dir", "fifo", "link"}) {
    try {
      c.post(name);
      ADD_FAILURE() << name;
    } catch (const NotifyError& e) {
      EXPECT_EQ(e.code(), NotifyError::Code::io) << name;
    }
  }
}

TEST_F(NotifyTest, PostsReachOtherProcesses) {
  Center c;
  // Another process waits, this one posts.
  Child waiter({kTool, "-w", kDoorbell, "-t", "20"});
  ASSERT_EQ(waiter.readLine(kWait), "watching " + kDoorbell);
  c.post(kDoorbell);
  EXPECT_EQ(waiter.readLine(kWait), kDoorbell);
  EXPECT_EQ(waiter.wait(kWait), 0);

  // Other processes post, this one observes every post.
  Counter counter;
  Observation o = c.observe("from-outside", counter.callback());
  for (int i = 1; i <= 5; ++i) {
    auto r = zavo::testing::run({kTool, "-p", "from-outside"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(counter.waitFor("from-outside", i));
  }
}

TEST_F(NotifyTest, UsersOtherThanTheFirstPosterCanPost) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  fs::permissions(root_.path(), fs::perms(0755));
  Center c;
  Counter counter;
  Observation a = c.observe("shared", counter.callback());
  Observation b = c.observe("new-by-nobody", counter.callback());
  c.post("shared");  // the file now belongs to root
  ASSERT_TRUE(counter.waitFor("shared", 1));
  zavo::testing::StagingDir stage;
  if (auto why = stage.unavailable()) GTEST_SKIP() << *why;
  const std::string tool = stage.stage(kTool);
  for (const char* name : {"shared", "new-by-nobody"}) {
    auto r = zavo::testing::run({tool, "-p", name}, stage.as(65534));
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
  }
  EXPECT_TRUE(counter.waitFor("shared", 2));
  EXPECT_TRUE(counter.waitFor("new-by-nobody", 1));
}

TEST_F(NotifyTest, NotifyutilReportsErrors) {
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{}, 2},
      {{"-p"}, 2},
      {{"-x", "a"}, 2},
      {{"-p", "a", "-w", "b"}, 2},
      {{"-p", "a", "-p", "b"}, 2},
      {{"-p", "a", "-t", "1"}, 2},
      {{"-w", "a", "-t", "0"}, 2},
      {{"-w", "a", "-t", "soon"}, 2},
      {{"-p", ""}, 1},
      {{"-w", "nobody-posts-this", "-t", "0.2"}, 1},
  };
  for (const auto& [args, status] : cases) {
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = zavo::testing::run(argv);
    EXPECT_EQ(r.status, status) << testing::PrintToString(args);
    EXPECT_NE(r.err.find("zavo-notifyutil: "), std::string::npos) << testing::PrintToString(args);
  }
}
