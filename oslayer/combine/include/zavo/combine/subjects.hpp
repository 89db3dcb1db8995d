#pragma once
// Subjects: publishers that code sends values into. Copies of a subject
// share it (like a reference), so a copy can be handed to a callback.
#include <zavo/combine/publisher.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zavo::combine {

namespace detail {

template <class T>
class SubjectCore : public std::enable_shared_from_this<SubjectCore<T>> {
 public:
  explicit SubjectCore(std::optional<T> value) : value_(std::move(value)) {}

  void send(const T& value) {
    std::vector<std::shared_ptr<Serializer<T>>> targets;
    {
      // Taking the value and queueing it for every subscriber under one lock
      // gives all subscribers the same order, and the current value's
      // subscribers end on the current value.
      std::lock_guard lock(mutex_);
      if (value_) value_ = value;
      targets.reserve(subscribers_.size());
      for (auto& [id, subscriber] : subscribers_) {
        subscriber->push(value);
        targets.push_back(subscriber);
      }
    }
    for (auto& target : targets) target->drain();
  }

  T value() const {
    std::lock_guard lock(mutex_);
    return *value_;
  }

  AnyCancellable attach(typename Publisher<T>::Receiver receiver) {
    auto subscriber = std::make_shared<Serializer<T>>(std::move(receiver));
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      id = next_++;
      subscribers_.emplace(id, subscriber);
      if (value_) subscriber->push(*value_);
    }
    subscriber->drain();
    return AnyCancellable([weak = this->weak_from_this(), id, subscriber] {
      subscriber->close(false);
      if (auto core = weak.lock()) {
        std::lock_guard lock(core->mutex_);
        core->subscribers_.erase(id);
      }
    });
  }

  std::size_t subscriberCount() const {
    std::lock_guard lock(mutex_);
    return subscribers_.size();
  }

  static typename Publisher<T>::SubscribeFn subscribeFn(const std::shared_ptr<SubjectCore>& core) {
    return [core](typename Publisher<T>::Receiver receiver) { return core->attach(std::move(receiver)); };
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;  // set for a current-value subject only
  std::map<std::uint64_t, std::shared_ptr<Serializer<T>>> subscribers_;
  std::uint64_t next_ = 0;
};

}  // namespace detail

// Passes each value sent to the subscribers of the moment; keeps none.
template <class T>
class PassthroughSubject : public Publisher<T> {
 public:
  PassthroughSubject() : PassthroughSubject(std::make_shared<detail::SubjectCore<T>>(std::nullopt)) {}

  void send(const T& value) const { core_->send(value); }
  std::size_t subscriberCount() const { return core_->subscriberCount(); }

 private:
  explicit PassthroughSubject(std::shared_ptr<detail::SubjectCore<T>> core)
      : Publisher<T>(detail::SubjectCore<T>::subscribeFn(core)), core_(std::move(core)) {}
  std::shared_ptr<detail::SubjectCore<T>> core_;
};

// Holds a value; a new subscriber receives it first, then every change.
template <class T>
class CurrentValueSubject : public Publisher<T> {
 public:
  explicit CurrentValueSubject(T initial)
      : CurrentValueSubject(std::make_shared<detail::SubjectCore<T>>(std::optional<T>(std::move(initial)))) {}

  T value() const { return core_->value(); }
  // Sets the value and passes it to the subscribers.
  void send(const T& value) const { core_->send(value); }
  std::size_t subscriberCount() const { return core_->subscriberCount(); }

 private:
  explicit CurrentValueSubject(std::shared_ptr<detail::SubjectCore<T>> core)
      : Publisher<T>(detail::SubjectCore<T>::subscribeFn(core)), core_(std::move(core)) {}
  std::shared_ptr<detail::SubjectCore<T>> core_;
};

}  // namespace zavo::combine
