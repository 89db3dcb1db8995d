#pragma once
// Forwards the tunnel provider's (and the client's) questions about
// black-listed PoPs to the tunnel library's PoP black list and logs the
// answers at debug level. Holds no state; the list's locking is the
// library's.
#include <cstdint>

struct context;

namespace zavo {

class PopBlackListApiWrapper {
 public:
  void enablePopBlackListMgr(bool flag) const;
  void initPopBlackListMgr() const;
  bool isPopBlackListMgrEnabled() const;
  // Whether to retry the login on the same PoP (the library context names
  // the PoP); when not, the PoP is black-listed.
  bool shouldRetryOnLoginAttemptFailedWithError(std::int32_t error, std::uint64_t retryNum, context* ctx) const;
  void onLoginAttemptSucceeded(context* ctx) const;
  // Milliseconds to wait before a login retry.
  std::int64_t msWaitOnLoginRetry() const;
};

}  // namespace zavo
