// Name resolution through chosen DNS servers, pinned into a libcurl transfer.
//
// The system libcurl resolves with the platform resolver (no c-ares), so a
// transfer that must use its own DNS servers resolves the host here with
// c-ares and hands curl the answer with CURLOPT_RESOLVE. Used by the
// tunnelless collector and the HTTPS client wrapper.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

struct log_desc;

namespace zavo::zavolib {

// The interface that holds an IPv4 address (empty when none, or for a name).
std::string interfaceOfAddress(const char* address);

// Resolves `host` (IPv4) through `servers` ("a,b" with optional ":port"
// each). `local` is a source IPv4 address (queries go out of its interface)
// or an interface name; empty or null: any. Waits at most `limitMs`.
// Returns the addresses, or none; failures are logged to `log`.
std::vector<std::string> resolveThroughServers(struct log_desc* log, const std::string& host, const char* servers,
                                               const char* local, long limitMs);

// Appends "host:port:a1,a2" to *list and installs the list on the transfer.
// False when there is nothing to pin or the list cannot grow.
bool pinResolvedHost(CURL* h, curl_slist** list, const std::string& host, unsigned port,
                     const std::vector<std::string>& addrs);

// Resolves the host of `url` through `servers` and pins it for the URL's
// port. An address literal needs no resolution (CURLE_OK, nothing pinned).
// CURLE_URL_MALFORMAT for a URL without host, CURLE_COULDNT_RESOLVE_HOST
// when the servers gave no address. *list is owned by the caller.
CURLcode resolveUrlAndPin(struct log_desc* log, CURL* h, curl_slist** list, const char* url, const char* servers,
                          const char* local, long limitMs);

}  // namespace zavo::zavolib
