#pragma once
// Runs observers on the writer's thread, after the store, in store order,
// without holding any lock while an observer runs.
//
// A writer takes a ticket while it holds the lock of the store (so ticket
// order is store order), releases that lock, then calls deliver(): it waits
// until every earlier ticket has been delivered and runs its observer. An
// observer that stores again on the same thread (a nested store) cannot wait
// for itself: its observer is queued and run by the same thread right after
// the outer one, still in ticket order.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace zavo {

class StoreOrder {
 public:
  using Ticket = std::uint64_t;

  Ticket take() {
    std::lock_guard lock(mutex_);
    return next_++;
  }

  void deliver(Ticket ticket, std::function<void()> observer) {
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    auto nested = nested_.find(self);
    if (nested != nested_.end()) {
      nested->second.emplace_back(ticket, std::move(observer));
      return;
    }
    std::deque<std::pair<Ticket, std::function<void()>>> pending;
    pending.emplace_back(ticket, std::move(observer));
    while (!pending.empty()) {
      auto [t, run] = std::move(pending.front());
      pending.pop_front();
      cv_.wait(lock, [&] { return served_ == t; });
      nested_.emplace(self, std::deque<std::pair<Ticket, std::function<void()>>>{});
      lock.unlock();
      try {
        run();
      } catch (...) {
        // An observer's failure must not stop the ones stored after it.
      }
      finishTurn(lock, self, pending);
    }
  }

 private:
  void finishTurn(std::unique_lock<std::mutex>& lock, std::thread::id self,
                  std::deque<std::pair<Ticket, std::function<void()>>>& pending) {
    lock.lock();
    auto it = nested_.find(self);
    for (auto& item : it->second) pending.push_back(std::move(item));
    nested_.erase(it);
    ++served_;
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  Ticket next_ = 0;
  Ticket served_ = 0;
  std::map<std::thread::id, std::deque<std::pair<Ticket, std::function<void()>>>> nested_;
};

}  // namespace zavo
