// A typed publish/subscribe topic of native code. A topic and its publisher
// share one observers record: a reader/writer lock, an ordered map from token
// to callback and the next token (first 1). Publishing calls every callback in
// token order under the shared lock; subscribing and unsubscribing take it
// exclusively. Subscribing or unsubscribing from inside a callback of the same
// topic would wait for itself: it throws std::logic_error instead. Dropping a
// subscription handle unsubscribes; when that happens inside a callback of the
// same topic the removal is done as soon as the publish ends.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zavo::rt {

namespace detail {

class NotificationsObserversBase {
 public:
  virtual ~NotificationsObserversBase() = default;
  // Removes the callback under `token`; whether there was one. Throws
  // std::logic_error when called from a callback of this topic.
  virtual bool unsubscribe(std::uint64_t token) = 0;
  // The same without throwing: from a callback of this topic the removal
  // waits for the publish to end.
  virtual void unsubscribeQuietly(std::uint64_t token) noexcept = 0;

  // Records of the topics this thread is publishing on right now.
  static std::vector<const NotificationsObserversBase*>& publishing() {
    thread_local std::vector<const NotificationsObserversBase*> active;
    return active;
  }
  bool publishingHere() const {
    const auto& a = publishing();
    return std::find(a.begin(), a.end(), this) != a.end();
  }
};

template <typename... Args>
class NotificationsTopicObservers final : public NotificationsObserversBase {
 public:
  using Callback = std::function<void(const Args&...)>;

  std::uint64_t subscribe(Callback cb) {
    if (!cb) throw std::invalid_argument("NotificationsTopic: empty callback");
    if (publishingHere()) throw std::logic_error("NotificationsTopic: subscribe from a callback of the same topic");
    std::unique_lock lk(mu_);
    const std::uint64_t token = next_++;
    callbacks_.emplace(token, std::move(cb));
    return token;
  }

  bool unsubscribe(std::uint64_t token) override {
    if (publishingHere()) throw std::logic_error("NotificationsTopic: unsubscribe from a callback of the same topic");
    std::unique_lock lk(mu_);
    return callbacks_.erase(token) > 0;
  }

  void unsubscribeQuietly(std::uint64_t token) noexcept override {
    if (publishingHere()) {
      std::lock_guard lk(deferredMu_);
      deferred_.push_back(token);
      return;
    }
    std::unique_lock lk(mu_);
    callbacks_.erase(token);
  }

  void publish(const Args&... args) {
    {
      auto& active = publishing();
      active.push_back(this);
      struct Pop {
        std::vector<const NotificationsObserversBase*>& a;
        ~Pop() { a.pop_back(); }
      } pop{active};
      std::shared_lock lk(mu_);
      for (const auto& [token, cb] : callbacks_) cb(args...);
    }
    std::vector<std::uint64_t> deferred;
    {
      std::lock_guard lk(deferredMu_);
      deferred.swap(deferred_);
    }
    if (!deferred.empty() && !publishingHere()) {
      std::unique_lock lk(mu_);
      for (auto t : deferred) callbacks_.erase(t);
    } else if (!deferred.empty()) {
      std::lock_guard lk(deferredMu_);
      deferred_.insert(deferred_.end(), deferred.begin(), deferred.end());
    }
  }

  std::size_t size() const {
    std::shared_lock lk(mu_);
    return callbacks_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Callback> callbacks_;
  std::mutex deferredMu_;
  std::vector<std::uint64_t> deferred_;
};

}  // namespace detail

// What subscribe() hands back: destroying or resetting it removes the
// callback (nothing happens once the topic is gone).
class NotificationsSubscription {
 public:
  NotificationsSubscription() = default;
  NotificationsSubscription(std::weak_ptr<detail::NotificationsObserversBase> record, std::uint64_t token)
      : record_(std::move(record)), token_(token) {}
  NotificationsSubscription(NotificationsSubscription&& o) noexcept
      : record_(std::move(o.record_)), token_(std::exchange(o.token_, 0)) {}
  NotificationsSubscription& operator=(NotificationsSubscription&& o) noexcept {
    if (this != &o) {
      release();
      record_ = std::move(o.record_);
      token_ = std::exchange(o.token_, 0);
    }
    return *this;
  }
  NotificationsSubscription(const NotificationsSubscription&) = delete;
  NotificationsSubscription& operator=(const NotificationsSubscription&) = delete;
  ~NotificationsSubscription() { release(); }

  // Unsubscribes now. Throws std::logic_error from a callback of the same topic.
  void reset() {
    if (token_ == 0) return;
    if (auto r = record_.lock()) r->unsubscribe(token_);  // on a throw the handle stays as it was
    token_ = 0;
    record_.reset();
  }
  explicit operator bool() const { return token_ != 0; }
  std::uint64_t token() const { return token_; }

 private:
  void release() noexcept {
    const std::uint64_t t = std::exchange(token_, 0);
    if (t == 0) return;
    if (auto r = record_.lock()) r->unsubscribeQuietly(t);
    record_.reset();
  }

  std::weak_ptr<detail::NotificationsObserversBase> record_;
  std::uint64_t token_ = 0;
};

// The subscriber's side of a topic.
template <typename... Args>
class NotificationsTopic {
 public:
  using Callback = typename detail::NotificationsTopicObservers<Args...>::Callback;

  NotificationsTopic() : observers_(std::make_shared<detail::NotificationsTopicObservers<Args...>>()) {}
  virtual ~NotificationsTopic() = default;
  NotificationsTopic(const NotificationsTopic&) = delete;
  NotificationsTopic& operator=(const NotificationsTopic&) = delete;

  // Throws std::invalid_argument for an empty callback and std::logic_error
  // from a callback of this topic.
  [[nodiscard]] NotificationsSubscription subscribe(Callback cb) {
    const std::uint64_t token = observers_->subscribe(std::move(cb));
    return NotificationsSubscription(observers_, token);
  }
  std::size_t observerCount() const { return observers_->size(); }

 protected:
  std::shared_ptr<detail::NotificationsTopicObservers<Args...>> observers_;
};

// The owner's side: a topic that can publish.
template <typename... Args>
class NotificationsTopicPublisher : public NotificationsTopic<Args...> {
 public:
  // Calls every observer in subscription order on this thread. An exception
  // from an observer skips the rest and reaches the caller.
  void publish(const Args&... args) { this->observers_->publish(args...); }
};

}  // namespace zavo::rt
