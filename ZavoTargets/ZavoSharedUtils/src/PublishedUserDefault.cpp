// Process-wide pieces behind the settings accessors: the shared suite, the
// standard store, the notification center and the background queue.
#include <ZavoSharedUtils/PublishedUserDefault.hpp>

#include <zavo/dispatch/queue.hpp>
#include <zavo/paths/paths.hpp>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>

#include "SourceTaggedLog.hpp"

namespace zavo::userdefaults {

namespace {

constexpr const char* kLogFile = "ZavoSharedUtils/PublishedUserDefault";

struct Environment {
  std::once_flag sharedOnce;
  std::shared_ptr<defaults::Suite> shared;
  std::once_flag standardOnce;
  std::shared_ptr<defaults::Suite> standard;
  std::once_flag centerOnce;
  std::shared_ptr<notify::Center> center;
};

std::mutex gMutex;
std::shared_ptr<Environment> gEnvironment;
std::function<void()> gResetHook;

std::shared_ptr<Environment> environment() {
  std::lock_guard lock(gMutex);
  if (!gEnvironment) gEnvironment = std::make_shared<Environment>();
  return gEnvironment;
}

// The container is there when it is a directory; a missing one means the
// suite cannot be opened on this machine.
bool containerExists() {
  struct stat st {};
  return ::stat(paths::groupContainerDir().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Keys that only root writes: a user process reads them and its writes are
// refused. Marked on both stores, since the standard store stands in for the
// suite when the container is missing, and root processes keep deployment
// values there too.
void markRootWrittenKeys(defaults::Suite& suite) {
#define ZV_SETTING(constant, member, key, Type, def, store, rootWritten) \
  if (rootWritten) suite.markRootWritten(key);
#define ZV_OVERRIDE_SETTING(constant, member, key, Type, def, overrideKey, message, rootWritten) \
  if (rootWritten) {                                                                            \
    suite.markRootWritten(key);                                                                 \
    suite.markRootWritten(overrideKey);                                                         \
  }
#define ZV_KEY(constant, key, type, def, store, rootWritten) \
  if (rootWritten) suite.markRootWritten(key);
#include <ZavoSharedUtils/UserDefaultsCatalogue.def>
}

std::shared_ptr<defaults::Suite> sharedSuite() {
  auto env = environment();
  std::call_once(env->sharedOnce, [&] {
    if (!containerExists()) return;
    env->shared = std::make_shared<defaults::Suite>(std::string(appGroupIdentifier));
    markRootWrittenKeys(*env->shared);
  });
  return env->shared;
}

std::shared_ptr<defaults::Suite> standardStore() {
  auto env = environment();
  std::call_once(env->standardOnce, [&] {
    env->standard = std::make_shared<defaults::Suite>(defaults::Suite::standardDomain(),
                                                      defaults::Suite::Scope::standard);
    markRootWrittenKeys(*env->standard);
  });
  return env->standard;
}

std::shared_ptr<defaults::Suite> defaultContainer() {
  if (auto shared = sharedSuite()) return shared;
  return standardStore();
}

std::shared_ptr<notify::Center> notificationCenter() {
  auto env = environment();
  std::call_once(env->centerOnce, [&] { env->center = std::make_shared<notify::Center>(); });
  return env->center;
}

namespace {
// Reloads queued or running, so that a reset can wait for them to finish.
// Never destroyed, like the queue: a reload may end while the process exits.
struct Pending {
  std::mutex mutex;
  std::condition_variable done;
  std::size_t count = 0;
};
Pending& pending() {
  static auto* p = new Pending;
  return *p;
}
}  // namespace

void runInBackground(std::function<void()> work) {
  // Never destroyed: a reload may still be queued while the process exits.
  static const auto* queue =
      new std::shared_ptr<dispatch::Queue>(dispatch::Queue::concurrent("com.zavonetworks.userdefaults.reload"));
  {
    std::lock_guard lock(pending().mutex);
    ++pending().count;
  }
  (*queue)->async([work = std::move(work)] {
    struct Done {
      ~Done() {
        Pending& p = pending();
        std::lock_guard lock(p.mutex);
        if (--p.count == 0) p.done.notify_all();
      }
    } done;
    work();
  });
}

void setResetHook(std::function<void()> hook) {
  std::lock_guard lock(gMutex);
  gResetHook = std::move(hook);
}

void resetForTesting() {
  {
    // Reloads still queued from the test that ends read its stores.
    Pending& p = pending();
    std::unique_lock lock(p.mutex);
    p.done.wait_for(lock, std::chrono::seconds(10), [&] { return p.count == 0; });
  }
  std::function<void()> hook;
  {
    std::lock_guard lock(gMutex);
    hook = gResetHook;
    gEnvironment.reset();
  }
  if (hook) hook();
}

void logObservationFailure(const std::string& key, const std::exception& e) {
  detail::logTagged(spdlog::level::warn, kLogFile, "init",
                    "init: cannot observe " + key + ", changes by others are seen on the next read: " + e.what());
}

void logAnnouncementFailure(const std::string& name, const std::exception& e) {
  detail::logTagged(spdlog::level::err, kLogFile, "wrappedValue", "wrappedValue: cannot post " + name + ": " + e.what());
}

}  // namespace zavo::userdefaults
