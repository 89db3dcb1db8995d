#include "ZavoSharedUtils/MainActorBlocking.hpp"

namespace zavo {

bool isMainThread() { return dispatch::Queue::main()->isCurrent(); }

void runOnMain(bool forceAsync, std::function<void()> closure) {
  if (!forceAsync && isMainThread()) {
    closure();
    return;
  }
  dispatch::Queue::main()->async(std::move(closure));
}

}  // namespace zavo
