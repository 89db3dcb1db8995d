// The library's own HTTPS transfers outside the tunnel, over libcurl's easy
// interface: log upload, file download, captive-portal probe, URL encoding
// and source-address binding. Every call makes, uses and frees its own
// handle; results are libcurl codes. Log module "zavocurl".
//
// Where a transfer must resolve through the public DNS servers (a setting of
// the deployment configuration), the name is resolved with c-ares and pinned
// into curl (dns_pin.hpp): the system libcurl has no c-ares.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "channel/zavo_ssl.hpp"  // ICancellation

namespace zavo::zavolib {

// Body limit of the captive-portal probe (5 MiB).
inline constexpr size_t kCaptivePortalBodyLimit = 5242880;

// The process-wide upload stop flag, as an ICancellation.
const ICancellation& uploadStopFlag();

// One upload of an already opened file (zavo_curl_upload_file opens the path
// and comes here). The file is sent from its start on every attempt; the
// descriptor stays the caller's.
struct CurlUpload {
  int fd = -1;
  const char* name = nullptr;  // for log lines
  const char* url = nullptr;
  const char* const* headers = nullptr;
  int headerCount = 0;
  bool usePublicDns = false;
  long maxFileSize = 0;
  long timeoutSec = 0;
  int attempts = 1;
  // Besides the process-wide stop flag, ends the upload when raised.
  const ICancellation* cancel = nullptr;
  // Refuse any scheme but https (headers that carry credentials).
  bool httpsOnly = false;
  // When given: the HTTP status of the last attempt (0 without an answer).
  long* httpStatus = nullptr;
};
int curlUploadFd(const CurlUpload& upload);

}  // namespace zavo::zavolib

// Captive-portal probe results.
enum zavo_captive_portal_status {
  ZAVO_CP_NONE = 0,          // connectivity, no portal
  ZAVO_CP_ERROR = 1,         // the probe could not be set up
  ZAVO_CP_UNREACHABLE = 2,   // aborted, blocked or unreachable
  ZAVO_CP_DNS_ERROR = 3,     // the probe host could not be resolved
  ZAVO_CP_PORTAL = 4,        // a portal (redirect URL filled when known)
};

void zavo_curl_init(void);
void zavo_curl_cleanup(void);

// Writes the address of `addr` into `buf` and its curl resolve choice
// (CURL_IPRESOLVE_V4 or _V6) into *resolve_family; true when text was written.
bool zavo_curl_prepare_source_ip_binding(const sockaddr_storage* addr, char* buf, size_t size, long* resolve_family);

// Percent-encodes `len` bytes of `str` into `dest` (room for 3 * len, no
// terminator written) and stores the encoded length in *encoded_len.
void zavo_curl_encode_str(const char* str, size_t len, char* dest, size_t* encoded_len);

// POSTs the file; retries time-outs only (5 s apart, ended by a stop).
int zavo_curl_upload_file(const char* file_path, const char* url, const char* const* headers, int header_count,
                          bool use_public_dns, long max_file_size, long timeout_sec, int attempts);
// Raises the upload stop flag; returns its previous value.
bool zavo_curl_stop_upload(void);

// Downloads `url` into `out_path`; a failure leaves no file. -1 when the
// output file cannot be opened.
int zavo_curl_download_file(const char* url, const char* out_path, const zavo::zavolib::ICancellation* cancel,
                            const char* ca_path);

// Probes `url` for a captive portal (see zavo_captive_portal_status).
int zavo_curl_is_in_captive_portal(const char* url, const char* expected_body, char* redirect_url,
                                   size_t redirect_url_size, long* http_status,
                                   const zavo::zavolib::ICancellation* cancel, const char* ifname);
