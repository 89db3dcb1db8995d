#include "TunnelExtension/OperationQueue.hpp"

#include <condition_variable>
#include <vector>

namespace zavo {

struct OperationQueue::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable idle;
  std::size_t count = 0;
  // Marks of the operations queued or running.
  std::vector<std::shared_ptr<std::atomic<bool>>> marks;
};

OperationQueue::OperationQueue(std::string label)
    : queue_(dispatch::Queue::serial(std::move(label))), shared_(std::make_shared<Shared>()) {}

void OperationQueue::addOperation(std::function<void(const Operation&)> body) {
  auto mark = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->count;
    shared_->marks.push_back(mark);
  }
  queue_->async([shared = shared_, mark, body = std::move(body)] {
    body(Operation(mark));
    std::lock_guard lock(shared->mutex);
    std::erase(shared->marks, mark);
    if (--shared->count == 0) shared->idle.notify_all();
  });
}

void OperationQueue::cancelAllOperations() {
  std::lock_guard lock(shared_->mutex);
  for (auto& mark : shared_->marks) mark->store(true);
}

std::size_t OperationQueue::operationCount() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->count;
}

bool OperationQueue::waitUntilAllOperationsAreFinished(dispatch::Duration timeout) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->idle.wait_for(lock, timeout, [&] { return shared_->count == 0; });
}

}  // namespace zavo
