#pragma once
// Shared by the provider tests: an in-process client application behind the
// AppLink interface, a capture of the provider's log records, and a fixture
// with a private installation root, the shared suite and a virtual clock.
#include <TunnelExtension/AppLink.hpp>
#include <TunnelExtension/PacketTunnelProvider.hpp>
#include <TunnelExtension/ProviderLog.hpp>
#include <ZavoSharedUtils/PublishedUserDefault.hpp>
#include <gtest/gtest.h>
#include <zavo/dispatch/virtual_scheduler.hpp>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace zavo::testing_provider {

// The client application as the extension sees it.
class FakeAppLink final : public AppLink {
 public:
  enum class Mode { absent, present, answersFalse, callError };

  explicit FakeAppLink(std::shared_ptr<dispatch::VirtualScheduler> clock = nullptr) : clock_(std::move(clock)) {}

  void setMode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
  }
  // How long the application takes to answer a settings read (virtual time;
  // 0 answers inside the call).
  void setReplyDelay(dispatch::Duration delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
  }
  void setAppSetting(const std::string& key, std::optional<plist::Value> value) {
    std::lock_guard lock(mutex_);
    if (value)
      settings_.insert_or_assign(key, *value);
    else
      settings_.erase(key);
  }

  struct Message {
    std::string identifier, message;
    bool operator==(const Message&) const = default;
  };
  std::vector<Message> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<std::pair<std::string, std::optional<plist::Value>>> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  // Waits (real time, bounded) until the application has been asked `n` reads.
  bool waitForReads(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return reads_ >= n; });
  }

  bool isAppRegistered() const override {
    std::lock_guard lock(mutex_);
    return mode_ != Mode::absent;
  }

  void getUserDefaults(const std::string& key, std::function<void(std::optional<plist::Value>)> h) override {
    answer(key, [h](const std::optional<plist::Value>& v) { h(v); }, [h] { h(std::nullopt); });
  }
  void getUserDefaultsBool(const std::string& key, std::function<void(std::optional<bool>)> h) override {
    // The application's Boolean of its suite: false when missing.
    answer(key,
           [h](const std::optional<plist::Value>& v) {
             bool b = false;
             if (v) {
               if (auto x = v->asBool()) b = *x;
               else if (auto i = v->asInt64()) b = *i != 0;
               else if (auto* s = v->asString()) b = !s->empty() && (s->front() == 'y' || s->front() == 'Y' ||
                                                                     s->front() == 't' || s->front() == 'T');
             }
             h(b);
           },
           [h] { h(false); });
  }
  void getUserDefaultsNumber(const std::string& key, std::function<void(std::optional<plist::Value>)> h) override {
    answer(key,
           [h](const std::optional<plist::Value>& v) {
             if (v && (v->asInt64() || v->asReal() || v->asBool())) return h(v);
             h(std::nullopt);
           },
           [h] { h(std::nullopt); });
  }
  void getUserDefaultsData(const std::string& key, std::function<void(std::optional<plist::Data>)> h) override {
    answer(key,
           [h](const std::optional<plist::Value>& v) {
             if (v && v->asData()) return h(*v->asData());
             h(std::nullopt);
           },
           [h] { h(std::nullopt); });
  }
  void setUserDefaults(const std::string& key, const std::optional<plist::Value>& value) override {
    std::lock_guard lock(mutex_);
    if (mode_ == Mode::absent) return;
    writes_.emplace_back(key, value);
  }
  bool sendMessageToApp(const plist::Dictionary& m, std::function<void(std::optional<plist::Value>)> h) override {
    Mode mode;
    {
      std::lock_guard lock(mutex_);
      mode = mode_;
      if (mode == Mode::present)
        received_.push_back({*m.at("identifier").asString(), *m.at("message").asString()});
    }
    switch (mode) {
      case Mode::absent:
        h(plist::Value(false));
        return false;
      case Mode::present:
        h(plist::Value(true));
        return true;
      case Mode::answersFalse:
      case Mode::callError:
        h(plist::Value(false));
        return true;
    }
    return false;
  }

 private:
  void answer(const std::string& key, std::function<void(const std::optional<plist::Value>&)> reply,
              std::function<void()> failed) {
    std::optional<plist::Value> value;
    Mode mode;
    dispatch::Duration delay;
    {
      std::lock_guard lock(mutex_);
      mode = mode_;
      delay = delay_;
      auto it = settings_.find(key);
      if (it != settings_.end()) value = it->second;
    }
    // The answer is on its way before the test learns of the call, so that
    // moving the clock afterwards always finds it scheduled.
    if (mode != Mode::present)
      failed();
    else if (clock_ && delay > dispatch::Duration::zero())
      clock_->scheduleAfter(delay, [reply, value] { reply(value); }).detach();
    else
      reply(value);
    {
      std::lock_guard lock(mutex_);
      ++reads_;
    }
    cv_.notify_all();
  }

  std::shared_ptr<dispatch::VirtualScheduler> clock_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Mode mode_ = Mode::absent;
  dispatch::Duration delay_{0};
  plist::Dictionary settings_;
  std::vector<Message> received_;
  std::vector<std::pair<std::string, std::optional<plist::Value>>> writes_;
  int reads_ = 0;
};

// The provider's log records while it lives.
class LogCapture {
 public:
  LogCapture() {
    previous_ = ProviderLog::setHandler([this](const ProviderLogRecord& r) {
      std::lock_guard lock(mutex_);
      records_.push_back(Entry{r.flag, r.formatted, r.format, std::string(r.file), std::string(r.function), r.line});
    });
  }
  ~LogCapture() { ProviderLog::setHandler(previous_); }

  struct Entry {
    LogFlag flag;
    std::string text, format, file, function;
    int line;
  };
  std::vector<Entry> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& r : records()) n += r.text == text;
    return n;
  }
  int countContaining(const std::string& part) const {
    int n = 0;
    for (const auto& r : records()) n += r.text.find(part) != std::string::npos;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> records_;
  ProviderLog::Handler previous_;
};

class ProviderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    suite = std::make_shared<defaults::Suite>("QX7WD2RM5T.group");
    userdefaults::markRootWrittenKeys(*suite);
    clock = dispatch::VirtualScheduler::create();
    app = std::make_shared<FakeAppLink>(clock);
    provider = makeProvider();
  }
  void TearDown() override { ProviderLog::setDynamicLevel(0xFFFFFFFFu); }

  ProviderEnvironment environment() {
    ProviderEnvironment env;
    env.appLink = app;
    env.suite = suite;
    env.clock = clock;
    env.installFileLogger = false;
    env.documentsDirectory = [] { return std::optional<std::filesystem::path>(paths::stateDir() / "TunnelExtension"); };
    env.applicationSupportDirectory = [] { return std::optional<std::filesystem::path>(paths::stateDir()); };
    return env;
  }
  std::shared_ptr<PacketTunnelProvider> makeProvider() { return PacketTunnelProvider::create(environment()); }

  paths::ScopedTestRoot root;
  LogCapture log;
  std::shared_ptr<defaults::Suite> suite;
  std::shared_ptr<dispatch::VirtualScheduler> clock;
  std::shared_ptr<FakeAppLink> app;
  std::shared_ptr<PacketTunnelProvider> provider;
};

}  // namespace zavo::testing_provider
