#include "ZavoSharedUtils/GlobalQueue.hpp"

#include <cmath>
#include <limits>

namespace zavo {

std::shared_ptr<dispatch::Queue> globalDefaultQueue() {
  static const std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::concurrent("com.zavonetworks.global.default");
  return queue;
}

dispatch::Duration durationFromSeconds(double seconds) {
  if (!(seconds > 0)) return dispatch::Duration::zero();
  const double ns = seconds * 1e9;
  if (ns >= static_cast<double>(std::numeric_limits<int64_t>::max() / 2)) return dispatch::Duration(std::numeric_limits<int64_t>::max() / 2);
  return dispatch::Duration(static_cast<int64_t>(ns));
}

}  // namespace zavo
