#pragma once
// AnyCancellable: ends a subscription when cancelled or destroyed.
#include <functional>
#include <utility>
#include <vector>

namespace zavo::combine {

class AnyCancellable {
 public:
  AnyCancellable() = default;
  explicit AnyCancellable(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  AnyCancellable(AnyCancellable&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  AnyCancellable& operator=(AnyCancellable&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  AnyCancellable(const AnyCancellable&) = delete;
  AnyCancellable& operator=(const AnyCancellable&) = delete;
  ~AnyCancellable() { cancel(); }

  // Idempotent. Once it returns, the subscription's callback is not running
  // on another thread and does not run again (called from inside that
  // callback, the callback finishes its current run).
  void cancel() {
    if (auto f = std::exchange(cancel_, nullptr)) f();
  }

  // Keeps the subscription alive as long as `bag`.
  void store(std::vector<AnyCancellable>& bag) && { bag.push_back(std::move(*this)); }

 private:
  std::function<void()> cancel_;
};

}  // namespace zavo::combine
