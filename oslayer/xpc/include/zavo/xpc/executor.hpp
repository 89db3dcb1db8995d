#pragma once
// Where callbacks run. An executor takes a task and runs it later, in the
// order given, never inside the call that hands it the task (a dispatch
// queue fits). Without one, each connection and listener uses its own
// SerialQueue.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zavo::xpc {

using Executor = std::function<void(std::function<void()>)>;

// A thread that runs tasks one after another. Tasks already queued still run
// after the queue is destroyed; the thread then ends.
class SerialQueue {
 public:
  explicit SerialQueue(std::string name = "xpc");
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> task);
  Executor executor();
  // True on the queue's own thread.
  bool isCurrent() const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::thread::id thread;
  };
  static void run(std::shared_ptr<State> s, std::string name);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace zavo::xpc
