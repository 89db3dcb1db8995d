#pragma once
// CancellationToken: the cancellation state of one asynchronous task. The
// waiting side passes it to the calls it makes; whoever wants the task to
// stop calls cancel(). Copies share one state.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace zavo {

class CancellationToken {
  struct State {
    std::mutex mutex;
    bool cancelled = false;
    uint64_t next = 0;
    std::map<uint64_t, std::function<void()>> handlers;
  };

 public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  // Marks the task cancelled and runs every registered handler once, on
  // this thread, outside any lock. Later calls do nothing.
  void cancel() const {
    std::map<uint64_t, std::function<void()>> handlers;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->cancelled) return;
      state_->cancelled = true;
      handlers.swap(state_->handlers);
    }
    for (auto& [id, h] : handlers) h();
  }

  bool isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
  }

  // Keeps a handler registered until it is destroyed or reset.
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.state_.reset(); }
    Registration& operator=(Registration&& o) noexcept {
      if (this != &o) {
        reset();
        state_ = std::move(o.state_);
        id_ = o.id_;
        o.state_.reset();
      }
      return *this;
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }

    // Unregisters; a handler already running on another thread finishes.
    void reset() {
      if (auto s = state_.lock()) {
        std::function<void()> dropped;
        std::lock_guard lock(s->mutex);
        auto it = s->handlers.find(id_);
        if (it != s->handlers.end()) {
          dropped = std::move(it->second);
          s->handlers.erase(it);
        }
      }
      state_.reset();
    }

   private:
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };

  // Registers `handler` to run when the task is cancelled; when it already
  // is, runs it at once on this thread.
  [[nodiscard]] Registration onCancel(std::function<void()> handler) const {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->cancelled) {
        const uint64_t id = state_->next++;
        state_->handlers.emplace(id, std::move(handler));
        return Registration(state_, id);
      }
    }
    handler();
    return Registration();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zavo
