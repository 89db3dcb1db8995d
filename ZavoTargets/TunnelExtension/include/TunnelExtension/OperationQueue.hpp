#pragma once
// An operation queue of width one: operations run one after another on a
// serial dispatch queue; cancelling marks every operation queued or running,
// and an operation reads its mark when it begins and as it goes.
#include <zavo/dispatch/queue.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zavo {

class OperationQueue {
 public:
  // What an operation sees of itself.
  class Operation {
   public:
    bool isCancelled() const { return cancelled_->load(); }

   private:
    friend class OperationQueue;
    explicit Operation(std::shared_ptr<std::atomic<bool>> mark) : cancelled_(std::move(mark)) {}
    std::shared_ptr<std::atomic<bool>> cancelled_;
  };

  explicit OperationQueue(std::string label);

  void addOperation(std::function<void(const Operation&)> body);
  // Marks every operation that is queued or running; later operations are
  // not affected.
  void cancelAllOperations();
  // Operations queued or running.
  std::size_t operationCount() const;
  // True when the queue emptied within `timeout`.
  bool waitUntilAllOperationsAreFinished(dispatch::Duration timeout) const;

  const std::string& label() const { return queue_->label(); }

 private:
  struct Shared;
  std::shared_ptr<dispatch::Queue> queue_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zavo
