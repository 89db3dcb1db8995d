#pragma once
// Change observation of one suite: an inotify watch on each part of the suite
// and on the managed overlay's directory, one thread that waits for events,
// re-reads the keys they name and hands each changed value to its observers.
#include "zavo/defaults/defaults.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace zavo::defaults {

// Largest value file read or written.
inline constexpr size_t kMaxValueBytes = 8u << 20;

struct ValueFile {
  bool exists = false;                // a file (or something) is there
  std::optional<plist::Value> value;  // its value, none when unreadable or corrupt
};
// Reads one value file; never throws; logs files that exist but do not decode.
ValueFile readValueFile(const fs::path& path);

struct SuiteReader {
  virtual ~SuiteReader() = default;
  virtual std::optional<plist::Value> read(std::string_view key) const = 0;
};

namespace detail {

struct ObserverState {
  std::string key;
  std::function<void(const Change&)> callback;
  Executor executor;

  // Held while the callback runs, so that cancel() waits for a running
  // callback; recursive so that a callback can cancel its own observation.
  std::recursive_mutex runMutex;
  std::atomic<bool> active{true};

  void deliver(const Change& change) {
    std::lock_guard l(runMutex);
    if (active.load()) callback(change);
  }
  void cancel() {
    std::lock_guard l(runMutex);
    active.store(false);
  }
  bool isActive() const { return active.load(); }
};

class Watcher {
 public:
  // `dirs`: the directories whose entries are keys; `managedFile`: a file whose
  // change may change any key. Directories that do not exist yet are picked up
  // when they appear. Throws std::system_error when inotify is unavailable.
  Watcher(const SuiteReader& reader, std::vector<fs::path> dirs, fs::path managedFile);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  void add(const std::shared_ptr<ObserverState>& observer);
  void remove(const ObserverState* observer);
  // Ends the thread; no callback is started after it returns.
  void stop();

 private:
  struct Target {
    fs::path path;
    int wd = -1;
  };
  struct Entry {
    std::optional<plist::Value> snapshot;
    std::vector<std::shared_ptr<ObserverState>> observers;
  };

  void run();
  void rearm();
  void process(const std::set<std::string>& keys, bool all);

  const SuiteReader& reader_;
  std::vector<Target> keyDirs_;
  Target managedDir_;
  std::string managedName_;
  std::set<int> ancestorWds_;  // watched only until the target appears
  int inotifyFd_ = -1;
  int stopFd_ = -1;
  std::thread thread_;
  std::once_flag stopOnce_;

  std::mutex mutex_;  // guards observed_; held while a batch is compared
  std::map<std::string, Entry, std::less<>> observed_;
};

}  // namespace detail
}  // namespace zavo::defaults
