// Process-wide state set up by zavo_init for the modules that use it.
#pragma once

#include <pthread.h>

#include <atomic>

namespace zavo::zavolib {

// The stop-captive-portal-request flag (cleared by zavo_init).
std::atomic<bool>& stopCaptivePortalFlag();
// Lock and condition of the bypass-report signalling (feature bit 5); valid
// between zavo_init with that bit and zavo_cleanup.
pthread_mutex_t* bypassReportLock();
pthread_cond_t* bypassReportCondition();

}  // namespace zavo::zavolib
