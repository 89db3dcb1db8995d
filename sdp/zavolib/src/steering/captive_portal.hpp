// Captive-portal detection: plain-HTTP probes of two public connectivity-test
// pages, the host told where the sign-in page is, and an optional wait (one
// probe every 5 s) until the user has signed in or the context's maximum wait
// has passed. Results are the network check values (network_preflight.hpp).
// Log module "network".
//
// The sign-in URL comes from whatever network the machine is on: before it
// reaches the host (in_captive_portal_env) it must be an http or https URL
// with a host and no blanks or control characters; anything else is replaced
// by the first probe URL.
#pragma once

#include <cstddef>

#include "zavolib/zavolib.h"
#include "channel/zavo_ssl.hpp"  // ICancellation

namespace zavo::zavolib {

// The probes: the first answers "Microsoft Connect Test", the second a page
// holding "Success". The first URL is also the sign-in URL of last resort.
inline constexpr const char* kCaptivePortalProbeUrl1 = "http://www.msftconnecttest.com/connecttest.txt";
inline constexpr const char* kCaptivePortalProbeText1 = "Microsoft Connect Test";
inline constexpr const char* kCaptivePortalProbeUrl2 = "http://captive.apple.com/hotspot-detect.html";
inline constexpr const char* kCaptivePortalProbeText2 = "Success";

inline constexpr size_t kRedirectUrlSize = 2048;
inline constexpr unsigned kCaptivePortalProbePauseSec = 5;

// The process-wide stop flag of the probes, as a cancellation.
const ICancellation& captivePortalStopFlag();

// True for an absolute http/https URL with a host, without blanks or control
// characters: the only sign-in URLs handed to the host.
bool isAcceptableSignInUrl(const char* url);

// The check as the preflight and the after-failure check run it.
int captive_portal_check(context* ctx, bool wait_for_login, bool force_check);
// Full detection with the wait loop.
int captive_portal_detect_and_handle(context* ctx, bool no_wait);
// One probe mapped to a result; `redirect_url` holds kRedirectUrlSize bytes.
int captive_portal_run_single_test(context* ctx, const char* url, const char* expected, char* redirect_url,
                                   bool was_in_portal);
// One probe of `url`; returns the probe status (zavo_captive_portal_status).
int run_captive_portal_probe(const char* url, const char* expected, char* redirect_url, const char* ifname,
                             const ICancellation* cancel, long* http_status, const char* caller);
// The check after a tunnel connect failure on a usable network path.
int network_captive_portal_check_after_connect_failure(context* ctx, const connect_arg* arg);
// Makes the buffer hold a usable sign-in URL; returns its length (0 for no
// buffer or size 0). Empty or unacceptable URLs become the first probe URL.
size_t captive_portal_ensure_redirect_url(char* buf, size_t size);

void stop_captive_portal_request();
void reset_stop_captive_portal_request();

}  // namespace zavo::zavolib
