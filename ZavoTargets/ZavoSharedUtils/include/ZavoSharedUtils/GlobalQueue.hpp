#pragma once
// The process's global concurrent queue of default priority, for work that
// belongs to no particular queue (time-outs of bounded replies).
#include <memory>

#include <zavo/dispatch/dispatch.hpp>

namespace zavo {

std::shared_ptr<dispatch::Queue> globalDefaultQueue();

// Seconds as a dispatch duration: negative or not-a-number is 0, and very
// large values are capped at about 292 years.
dispatch::Duration durationFromSeconds(double seconds);

}  // namespace zavo
