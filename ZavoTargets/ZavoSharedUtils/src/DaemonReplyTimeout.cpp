#include "ZavoSharedUtils/DaemonReplyTimeout.hpp"

#include <cerrno>
#include <cmath>
#include <fmt/format.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <system_error>
#include <unistd.h>

namespace zavo {

DaemonReplyTimeoutError::DaemonReplyTimeoutError(double s)
    : seconds(s), description_(fmt::format("DaemonReplyTimeoutError(seconds: {})", s)) {}

namespace detail {

ReplyWaitState::ReplyWaitState() : event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!event) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void ReplyWaitState::signal() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(event.get(), &one, sizeof one);
}

bool ReplyWaitState::waitFor(double seconds) {
  {
    std::lock_guard lk(mu);
    if (done) return true;
  }
  xpc::UniqueFd timer(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer) throw std::system_error(errno, std::generic_category(), "timerfd_create");
  itimerspec its{};
  // A time-out of zero or less ends the wait at once.
  if (std::isfinite(seconds) && seconds > 0) {
    const double whole = std::floor(seconds);
    its.it_value.tv_sec = static_cast<time_t>(std::min(whole, 1e9));
    its.it_value.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
  } else if (std::isnan(seconds) || seconds <= 0) {
    its.it_value.tv_nsec = 1;
  } else {
    its.it_value.tv_sec = static_cast<time_t>(1e9);
  }
  if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0) its.it_value.tv_nsec = 1;
  if (::timerfd_settime(timer.get(), 0, &its, nullptr) != 0)
    throw std::system_error(errno, std::generic_category(), "timerfd_settime");
  for (;;) {
    pollfd fds[2] = {{event.get(), POLLIN, 0}, {timer.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    std::lock_guard lk(mu);
    if (done) return true;  // the outcome wins a tie
    if (fds[1].revents & POLLIN) {
      done = true;  // later outcomes are dropped
      return false;
    }
  }
}

}  // namespace detail
}  // namespace zavo
