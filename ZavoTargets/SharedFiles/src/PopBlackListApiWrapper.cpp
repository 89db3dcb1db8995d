#include "SharedFiles/PopBlackListApiWrapper.hpp"

#include <spdlog/spdlog.h>
#include <zavolib/pop_black_list.h>

namespace zavo {

namespace {

template <class... Args>
void debug(const char* function, fmt::format_string<Args...> fmt, Args&&... args) {
  spdlog::default_logger_raw()->log(spdlog::source_loc{"PopBlackListApiWrapper", 0, function}, spdlog::level::debug,
                                    fmt, std::forward<Args>(args)...);
}

}  // namespace

void PopBlackListApiWrapper::enablePopBlackListMgr(bool flag) const {
  debug(__func__, "enablePopBlackListMgr: set to {}", flag ? 1 : 0);
  enable_pop_black_list_mgr(flag);
}

void PopBlackListApiWrapper::initPopBlackListMgr() const { init_pop_black_list_mgr(); }

bool PopBlackListApiWrapper::isPopBlackListMgrEnabled() const {
  bool enabled = is_pop_black_list_mgr_enabled();
  debug(__func__, "isPopBlackListMgrEnabled return: {}", enabled ? 1 : 0);
  return enabled;
}

bool PopBlackListApiWrapper::shouldRetryOnLoginAttemptFailedWithError(std::int32_t error, std::uint64_t retryNum,
                                                                      context* ctx) const {
  bool retry = should_retry_on_login_attempt_failed(error, retryNum, ctx);
  debug(__func__, "shouldRetryOnLoginAttemptFailedWithError return: {}", retry ? 1 : 0);
  return retry;
}

void PopBlackListApiWrapper::onLoginAttemptSucceeded(context* ctx) const { on_login_attempt_succeeded(ctx); }

std::int64_t PopBlackListApiWrapper::msWaitOnLoginRetry() const { return ms_wait_on_login_retry(); }

}  // namespace zavo
