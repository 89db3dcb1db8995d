#pragma once
// Threads that end their own owner cannot join themselves. They are handed
// to one process-wide thread that joins them, so that no thread of this
// library outlives the process's exit unjoined.
#include <thread>

namespace zavo::xpc::detail {

void reapLater(std::thread t);

}  // namespace zavo::xpc::detail
