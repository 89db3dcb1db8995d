// HTTPS client wrapper. Each transfer is self-contained; only the global
// libcurl initialisation and the upload stop flag outlive a call.
#include "base/zavo_curl.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/deployment_config.hpp"
#include "discovery/dns_pin.hpp"
#include "zavolib/zavo_log.h"

namespace zavo::zavolib {
namespace {

// The upload stop flag; the condition wakes the pause between attempts.
class StopFlag final : public ICancellation {
 public:
  bool isCancelled() const override { return raised_.load(); }
  bool raise() {
    bool prev;
    {
      std::lock_guard<std::mutex> l(m_);
      prev = raised_.exchange(true);
    }
    cv_.notify_all();
    return prev;
  }
  void lower() { raised_.store(false); }
  // Waits up to `d`; true when the flag was raised meanwhile.
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, d, [this] { return raised_.load(); });
  }

 private:
  std::atomic<bool> raised_{false};
  std::mutex m_;
  std::condition_variable cv_;
};

StopFlag& stopFlag() {
  static StopFlag f;
  return f;
}

int progressCallback(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* c = static_cast<const ICancellation*>(p);
  return c != nullptr && c->isCancelled() ? 1 : 0;
}

void installCancellation(CURL* h, const ICancellation* cancel) {
  if (cancel == nullptr) return;
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progressCallback);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<ICancellation*>(cancel));
}

size_t discardBody(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

struct MemoryBody {
  char* data = nullptr;
  size_t size = 0;
  ~MemoryBody() { std::free(data); }
};

size_t writeMemoryCallback(char* contents, size_t size, size_t nmemb, void* user) {
  auto* mem = static_cast<MemoryBody*>(user);
  const size_t realsize = size * nmemb;
  if (realsize > kCaptivePortalBodyLimit || mem->size + realsize > kCaptivePortalBodyLimit) {
    ZLOG(zavocurl, 4, " writeMemoryCallback: size is too big:%zu, return", mem->size + realsize);
    return 0;
  }
  char* grown = static_cast<char*>(std::realloc(mem->data, mem->size + realsize + 1));
  if (grown == nullptr) {
    ZLOG(zavocurl, 4, "writeMemoryCallback - not enough memory");
    return 0;
  }
  ZLOG(zavocurl, 1, "size: %zu, realsize: %zu", mem->size, realsize);
  mem->data = grown;
  std::memcpy(mem->data + mem->size, contents, realsize);
  mem->size += realsize;
  mem->data[mem->size] = '\0';
  return realsize;
}

void copyTruncated(char* dst, size_t dstSize, const char* src) {
  if (dst == nullptr || dstSize == 0) return;
  const size_t n = std::min(std::strlen(src), dstSize - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

const ICancellation& uploadStopFlag() { return stopFlag(); }

}  // namespace zavo::zavolib

using zavo::zavolib::deploymentConfig;
using zavo::zavolib::ICancellation;
using zavo::zavolib::stopFlag;

void zavo_curl_init(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    const CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
    if (rc != CURLE_OK)
      ZLOG(zavocurl, 4, "curl_global_init() failed: %s", curl_easy_strerror(rc));
    else
      ZLOG(zavocurl, 2, "curl_global_init done");
  });
}

void zavo_curl_cleanup(void) { ZLOG(zavocurl, 2, "zavo_curl_cleanup: no-op (curl stays initialized for process lifetime)"); }

bool zavo_curl_prepare_source_ip_binding(const sockaddr_storage* addr, char* buf, size_t size, long* resolve_family) {
  if (addr == nullptr || buf == nullptr || resolve_family == nullptr || size == 0 || addr->ss_family == AF_UNSPEC)
    return false;
  buf[0] = '\0';
  *resolve_family = 0;
  const void* raw = nullptr;
  if (addr->ss_family == AF_INET) {
    *resolve_family = CURL_IPRESOLVE_V4;
    raw = &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr;
  } else if (addr->ss_family == AF_INET6) {
    *resolve_family = CURL_IPRESOLVE_V6;
    raw = &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
  } else {
    return false;
  }
  if (inet_ntop(addr->ss_family, raw, buf, static_cast<socklen_t>(size)) == nullptr) buf[0] = '\0';
  return buf[0] != '\0';
}

void zavo_curl_encode_str(const char* str, size_t len, char* dest, size_t* encoded_len) {
  if (str == nullptr || dest == nullptr) return;
  CURL* h = curl_easy_init();
  if (h == nullptr) return;
  if (len > static_cast<size_t>(INT32_MAX / 3)) len = 0;  // curl takes an int; the caller's room is 3 * len
  char* enc = curl_easy_escape(h, str, static_cast<int>(len));
  if (enc != nullptr) {
    const size_t n = std::strlen(enc);
    std::memcpy(dest, enc, n);
    if (encoded_len != nullptr) *encoded_len = n;
    curl_free(enc);
  }
  curl_easy_cleanup(h);
}

namespace zavo::zavolib {

namespace {

struct UploadSource {
  int fd;
  const ICancellation* cancel;
};

bool uploadCancelled(const ICancellation* extra) {
  return stopFlag().isCancelled() || (extra != nullptr && extra->isCancelled());
}

size_t uploadRead(char* buf, size_t size, size_t nmemb, void* user) {
  auto* src = static_cast<UploadSource*>(user);
  if (uploadCancelled(src->cancel)) return CURL_READFUNC_ABORT;
  for (;;) {
    const ssize_t n = ::read(src->fd, buf, size * nmemb);
    if (n >= 0) {
      ZLOG(zavocurl, 0, "*** read (%zu bytes) from file", static_cast<size_t>(n));
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

int uploadProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return uploadCancelled(static_cast<UploadSource*>(user)->cancel) ? 1 : 0;
}

}  // namespace

int curlUploadFd(const CurlUpload& u) {
  const char* url = u.url;
  const char* name = u.name != nullptr ? u.name : "(unnamed)";
  CURL* h = curl_easy_init();
  if (h == nullptr) {
    ZLOG(zavocurl, 4, "curl_easy_init() failed");
    return CURLE_FAILED_INIT;
  }
  stopFlag().lower();
  if (u.httpStatus != nullptr) *u.httpStatus = 0;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  ZLOG(zavocurl, 0, "url: %s", url != nullptr ? url : "(null)");
  curl_slist* headerList = nullptr;
  curl_slist* resolveList = nullptr;
  UploadSource src{u.fd, u.cancel};
  CURLcode rc = CURLE_FAILED_INIT;
  struct stat st {};
  do {
    if (u.fd < 0) {
      ZLOG(zavocurl, 4, "cannot open file");
      break;
    }
    if (fstat(u.fd, &st) != 0) {
      ZLOG(zavocurl, 4, "cannot get file stats");
      break;
    }
    const long size = static_cast<long>(st.st_size);
    if (size == 0 || size > u.maxFileSize) {
      ZLOG(zavocurl, 4, "File is too big (or empty): %ld", size);
      rc = CURLE_FILESIZE_EXCEEDED;
      break;
    }
    if (u.attempts < 1) break;
    if (u.usePublicDns) {
      rc = resolveUrlAndPin(&zavo_log_zavocurl, h, &resolveList, url, deploymentConfig().publicDnsServers.c_str(),
                            nullptr, 10'000);
      if (rc != CURLE_OK) {
        ZLOG(zavocurl, 4, "upload_file failed: %s, url:%s, filename:%s, details: %s", curl_easy_strerror(rc),
             url != nullptr ? url : "(null)", name, "(no extra detail)");
        break;
      }
    }
    ZLOG(zavocurl, 0, "File size: %ld", size);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, url);
    // Headers that carry credentials never go out in the clear.
    if (u.httpsOnly) curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, uploadRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &src);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(h, CURLOPT_TIMEOUT, u.timeoutSec > 0 ? u.timeoutSec : 120L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!deploymentConfig().httpsCaFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, deploymentConfig().httpsCaFile.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, uploadProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &src);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
    for (int i = 0; u.headers != nullptr && i < u.headerCount; ++i) {
      if (u.headers[i] == nullptr) continue;
      curl_slist* grown = curl_slist_append(headerList, u.headers[i]);
      if (grown != nullptr) headerList = grown;
    }
    if (headerList != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList);

    for (int attempt = 1; attempt <= u.attempts; ++attempt) {
      // Every attempt sends the file from its start.
      if (lseek(u.fd, 0, SEEK_SET) < 0) {
        ZLOG(zavocurl, 4, "cannot rewind file");
        rc = CURLE_READ_ERROR;
        break;
      }
      errbuf[0] = '\0';
      rc = curl_easy_perform(h);
      if (u.httpStatus != nullptr) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        *u.httpStatus = status;
      }
      if (rc == CURLE_OK) {
        ZLOG(zavocurl, 1, "file been uploaded");
        break;
      }
      if (rc != CURLE_OPERATION_TIMEDOUT || u.attempts <= 1) break;
      ZLOG(zavocurl, 4, "upload_file timeout (attempt %d/%d): %s, url:%s, filename:%s", attempt, u.attempts,
           curl_easy_strerror(rc), url, name);
      if (uploadCancelled(u.cancel) || attempt == u.attempts) break;
      if (stopFlag().waitFor(std::chrono::seconds(5))) break;  // a stop ends the upload
    }
    if (rc != CURLE_OK) {
      ZLOG(zavocurl, 4, "upload_file failed: %s, url:%s, filename:%s, details: %s", curl_easy_strerror(rc), url,
           name, errbuf[0] != '\0' ? errbuf : "(no extra detail)");
      if (rc == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        ZLOG(zavocurl, 4, "upload_file failed with http status: %ld", status);
      }
    }
  } while (false);
  curl_easy_cleanup(h);
  curl_slist_free_all(headerList);
  curl_slist_free_all(resolveList);
  return rc;
}

}  // namespace zavo::zavolib

int zavo_curl_upload_file(const char* file_path, const char* url, const char* const* headers, int header_count,
                          bool use_public_dns, long max_file_size, long timeout_sec, int attempts) {
  const int fd = file_path != nullptr ? ::open(file_path, O_RDONLY | O_CLOEXEC) : -1;
  zavo::zavolib::CurlUpload u;
  u.fd = fd;
  u.name = file_path;
  u.url = url;
  u.headers = headers;
  u.headerCount = header_count;
  u.usePublicDns = use_public_dns;
  u.maxFileSize = max_file_size;
  u.timeoutSec = timeout_sec;
  u.attempts = attempts;
  const int rc = zavo::zavolib::curlUploadFd(u);
  if (fd >= 0) ::close(fd);
  return rc;
}

bool zavo_curl_stop_upload(void) {
  ZLOG(zavocurl, 2, "zavo_curl_stop_upload");
  return stopFlag().raise();
}

int zavo_curl_download_file(const char* url, const char* out_path, const ICancellation* cancel, const char* ca_path) {
  if (url == nullptr) {
    ZLOG(zavocurl, 4, "Got NULL url");
    return CURLE_COULDNT_RESOLVE_HOST;
  }
  if (out_path == nullptr) {
    ZLOG(zavocurl, 4, "failed to open file to write :%s", std::strerror(EINVAL));
    return -1;
  }
  CURL* h = curl_easy_init();
  if (h == nullptr) {
    ZLOG(zavocurl, 4, "curl_easy_init() failed");
    return CURLE_FAILED_INIT;
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url);
  if (ca_path != nullptr && *ca_path != '\0') {
    curl_easy_setopt(h, CURLOPT_CAPATH, ca_path);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_path);
  } else if (!deploymentConfig().httpsCaFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, deploymentConfig().httpsCaFile.c_str());
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 11L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 7L);
  zavo::zavolib::installCancellation(h, cancel);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  FILE* f = std::fopen(out_path, "wb");
  if (f == nullptr) {
    ZLOG(zavocurl, 4, "failed to open file to write :%s", std::strerror(errno));
    curl_easy_cleanup(h);
    return -1;
  }
  curl_easy_setopt(h, CURLOPT_WRITEDATA, f);  // curl's default writer fwrite()s into it
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::fflush(f);
    if (ftruncate(fileno(f), 0) != 0) ZLOG(zavocurl, 3, "could not truncate %s", out_path);
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      ZLOG(zavocurl, 4, "download file failed: %s (http status: %ld)", curl_easy_strerror(rc), status);
    } else if (rc == CURLE_PEER_FAILED_VERIFICATION) {
      ZLOG(zavocurl, 4, "download file failed, CURLE_PEER_FAILED_VERIFICATION: %s", curl_easy_strerror(rc));
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
      ZLOG(zavocurl, 1, "aborted request due to client interrupt");
    } else {
      ZLOG(zavocurl, 4, "download file failed(%d): %s", static_cast<int>(rc), curl_easy_strerror(rc));
    }
  } else {
    ZLOG(zavocurl, 0, "Downloaded the file successfully");
  }
  std::fclose(f);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) {
    ZLOG(zavocurl, 3, "failed download, deleting output file: %s", out_path);
    std::remove(out_path);
    return rc;
  }
  return CURLE_OK;
}

int zavo_curl_is_in_captive_portal(const char* url, const char* expected_body, char* redirect_url,
                                   size_t redirect_url_size, long* http_status, const ICancellation* cancel,
                                   const char* ifname) {
  if (redirect_url != nullptr && redirect_url_size > 0) redirect_url[0] = '\0';
  if (http_status != nullptr) *http_status = 0;
  CURL* h = curl_easy_init();
  if (h == nullptr) {
    ZLOG(zavocurl, 4, "captive portal: curl_easy_init() failed");
    return ZAVO_CP_ERROR;
  }
  zavo::zavolib::MemoryBody body;
  curl_slist* resolveList = nullptr;
  int status = ZAVO_CP_UNREACHABLE;
  const bool bound = ifname != nullptr && *ifname != '\0';
  do {
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 7L);
    curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, zavo::zavolib::writeMemoryCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    if (!deploymentConfig().httpsCaFile.empty())
      curl_easy_setopt(h, CURLOPT_CAINFO, deploymentConfig().httpsCaFile.c_str());
    if (bound) {
      char iface[65];
      std::snprintf(iface, sizeof iface, "if!%s", ifname);
      const CURLcode b = curl_easy_setopt(h, CURLOPT_INTERFACE, iface);
      if (b != CURLE_OK) {
        ZLOG(zavocurl, 4, "captive portal: failed to bind underlay probe: %s", curl_easy_strerror(b));
        status = ZAVO_CP_ERROR;
        break;
      }
    }
    zavo::zavolib::installCancellation(h, cancel);
    // Every probe resolves anew through the public servers, from the probed interface.
    CURLcode rc = zavo::zavolib::resolveUrlAndPin(&zavo_log_zavocurl, h, &resolveList, url,
                                                  deploymentConfig().publicDnsServers.c_str(),
                                                  bound ? ifname : nullptr, 7'000);
    if (rc == CURLE_OK) rc = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (http_status != nullptr) *http_status = code;
    if (rc != CURLE_OK) {
      if (rc == CURLE_ABORTED_BY_CALLBACK) {
        ZLOG(zavocurl, 2, "captive portal request was aborted by callback");
        status = ZAVO_CP_UNREACHABLE;
        break;
      }
      ZLOG(zavocurl, 4, "captive portal: curl_easy_perform() failed: res:%d, %s (http status: %ld)",
           static_cast<int>(rc), curl_easy_strerror(rc), code);
      if (rc == CURLE_HTTP_RETURNED_ERROR && code == 511) {
        ZLOG(zavocurl, 3, "captive portal: received 511 (Network Authentication Required)");
        status = ZAVO_CP_PORTAL;
      } else if (rc == CURLE_HTTP_RETURNED_ERROR && code == 403) {
        ZLOG(zavocurl, 3, "captive portal: received 403, the probe host is blocked by policy");
        status = ZAVO_CP_UNREACHABLE;
      } else if (rc == CURLE_COULDNT_RESOLVE_HOST) {
        ZLOG(zavocurl, 3, "captive portal: got DNS error - DNS might be blocked?");
        status = ZAVO_CP_DNS_ERROR;
      } else {
        status = ZAVO_CP_UNREACHABLE;
      }
      break;
    }
    const bool noExpected = expected_body == nullptr;
    const bool emptyExpected = expected_body != nullptr && *expected_body == '\0';
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (code == 204 && (noExpected || emptyExpected)) {
      ZLOG(zavocurl, 0, "captive portal: connectivity available (204)");
      status = ZAVO_CP_NONE;
    } else if (code == 200 && body.size > 0 && noExpected) {
      status = ZAVO_CP_NONE;
    } else if (code == 200 && body.size > 0 && emptyExpected) {
      ZLOG(zavocurl, 3, "captive portal: got HTTP 200 when expecting 204 - captive portal detected (size=%zu)",
           body.size);
      status = ZAVO_CP_PORTAL;
    } else if (code == 200 && body.size > 0 && memmem(body.data, body.size, expected_body, std::strlen(expected_body)) != nullptr) {
      ZLOG(zavocurl, 0, "captive portal: connectivity available (200)");
      status = ZAVO_CP_NONE;
    } else if (code >= 300 && code <= 399 && location != nullptr) {
      ZLOG(zavocurl, 2, "captive portal: redirect_url:%s", location);
      zavo::zavolib::copyTruncated(redirect_url, redirect_url_size, location);
      status = ZAVO_CP_PORTAL;
    } else {
      ZLOG(zavocurl, 2, "captive portal: got response code %ld", code);
      if (code >= 200 && code <= 299) {
        ZLOG(zavocurl, 1,
             "captive portal: assuming captive portal by DNS redirection, use DNS' response as the URL to exclude");
        zavo::zavolib::copyTruncated(redirect_url, redirect_url_size, url);
        status = ZAVO_CP_PORTAL;
      } else {
        ZLOG(zavocurl, 1, "captive portal: url isn't reachable, no connectivity or a captive portal bypass");
        status = ZAVO_CP_UNREACHABLE;
      }
    }
  } while (false);
  curl_easy_cleanup(h);
  curl_slist_free_all(resolveList);
  return status;
}
