// Periodic log upload of one file (see log_upload.hpp).
#include "zavolib/log_upload.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <vector>

#include "zavolib/context.hpp"
#include "zavolib/deployment_config.hpp"
#include "zavolib/rt.hpp"
#include "zavolib/zavo_log.h"
#include "zavolib/zavo_ssl.hpp"

namespace zavo::zavolib {

namespace {

constexpr size_t kTargetNameMax = 103;
constexpr size_t kUrlMax = 400;  // the whole URL must be shorter
constexpr long kTimeoutSec = 120;
constexpr long kConnectTimeoutSec = 10;

// Percent-encodes everything outside the unreserved set, so that a name taken
// from a file or a version text cannot change the URL's path or add a query.
std::string encodePathSegment(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Header values must stay on one line.
bool headerSafe(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

struct Transfer {
  int fd = -1;
  const AtomicStopFlag* cancel = nullptr;
};

size_t readFromFile(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel && t->cancel->isSet()) return CURL_READFUNC_ABORT;
  for (;;) {
    const ssize_t r = ::read(t->fd, buf, size * n);
    if (r >= 0) {
      ZLOG(zavocurl, 0, "*** read (%zu bytes) from file", static_cast<size_t>(r));
      return static_cast<size_t>(r);
    }
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

size_t dropBody(char*, size_t size, size_t n, void*) { return size * n; }

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return (t->cancel && t->cancel->isSet()) ? 1 : 0;
}

std::string utcNow() {
  const time_t now = time(nullptr);
  struct tm tmv {};
  char buf[32];
  if (gmtime_r(&now, &tmv) == nullptr || strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tmv) == 0) {
    ZLOG(zavocurl, 3, "zavo_upload_periodic_logs, gmtime failed, raw time: %ld", static_cast<long>(now));
    return "00000000000000";
  }
  return buf;
}

}  // namespace

const char* logUploadOsName(int32_t os_type) {
  switch (os_type) {
    case 1: return "android";
    case 2: return "ios";
    case 3: return "linux";
    case 4: return "windows";
    case 5: return "macOS";
    case 8: return "chrome";
    default: return "unknown";
  }
}

std::string logUploadPrefix(std::string_view path) {
  size_t cut = path.rfind('/');
  if (cut == std::string_view::npos) cut = path.rfind('\\');
  const std::string_view base = cut == std::string_view::npos ? path : path.substr(cut + 1);
  const size_t us = base.find('_');
  if (us == std::string_view::npos || us == 0 || us > 16) return "unknown";
  return std::string(base.substr(0, us));
}

uint32_t logUploadReferenceId(int random) {
  // The service's formula multiplies in 32-bit signed arithmetic with
  // wrap-around; the product is formed unsigned (defined) and then read as the
  // signed value it stood for (modular conversion, defined since C++20).
  const uint32_t product = static_cast<uint32_t>(random) * 100000000u;
  const int32_t r = static_cast<int32_t>(product);
  const int32_t rem = r - (r / 1000000000) * 1000000000;  // |r / 1e9| <= 2: no overflow
  return static_cast<uint32_t>(rem);
}

std::string logUploadVerify(const std::string& prefix, const std::string& urlPath, const std::string& account,
                            const std::string& user) {
  const std::string text = prefix + ":" + urlPath + ":" + account + ":" + user;
  unsigned char digest[32];
  calc_sha256(text.data(), text.size(), digest);
  return rt::base64_encode(digest, sizeof digest);
}

int uploadPeriodicLogFd(int fd, const std::string& name, const LogUploadArgs& a) {
  if (fd < 0 || name.empty() || a.account.empty() || a.user.empty() || a.clientVersion.empty()) {
    ZLOG(zavocurl, 4, "periodic logs upload has a null/empty required argument");
    return kLogUploadErrInput;
  }
  if (!headerSafe(a.account) || !headerSafe(a.user) || !headerSafe(name)) {
    ZLOG(zavocurl, 4, "periodic logs upload: account, user or file name holds a line break");
    return kLogUploadErrInput;
  }

  const uint32_t refId = logUploadReferenceId(rand());
  const std::string osName = logUploadOsName(a.osType);
  char buf[512];
  snprintf(buf, sizeof buf, "%llx_%s_%s_%s_%s_%08u", static_cast<unsigned long long>(a.deviceId), osName.c_str(),
           a.clientVersion.c_str(), logUploadPrefix(name).c_str(), utcNow().c_str(), refId);
  std::string target(buf);
  if (target.size() > kTargetNameMax) target.resize(kTargetNameMax);
  ZLOG(zavocurl, 2, "prepared periodic log upload (reference id: %u, target filename: %s)", refId, target.c_str());

  const DeploymentConfig& deploy = deploymentConfig();
  std::string base;
  if (!a.url.empty()) {
    base = a.url;
  } else if (a.useDefaultUrl) {
    base = deploy.logUploadUrl;
  }
  if (base.empty()) {
    ZLOG(zavocurl, 4, "url is null/empty error");
    return kLogUploadErrInput;
  }
  const std::string urlPath = "/upload_vpn_logs/v2/" + std::to_string(refId) + "/" + encodePathSegment(target);
  const std::string url = base + urlPath;
  if (url.size() >= kUrlMax) {
    ZLOG(zavocurl, 4, "url truncation occurred, actual size: %d", static_cast<int>(url.size()));
    return kLogUploadErrUrlTooLong;
  }

  // Size from the open file: an empty file is not worth a request and is
  // answered as done; an oversized one is kept for the caller to deal with.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ZLOG(zavocurl, 4, "cannot get file stats");
    return CURLE_FAILED_INIT;
  }
  if (st.st_size == 0) {
    ZLOG(zavocurl, 1, "empty log file, nothing to upload");
    ZLOG(zavocurl, 2, "periodic log upload completed (reference id: %u, ret: %d)", refId, 0);
    return 0;
  }
  if (st.st_size > kLogUploadMaxFileSize) {
    ZLOG(zavocurl, 4, "File is too big: %lld bytes (limit %lld), kept unsent", static_cast<long long>(st.st_size),
         static_cast<long long>(kLogUploadMaxFileSize));
    return CURLE_FILESIZE_EXCEEDED;
  }
  if (lseek(fd, 0, SEEK_SET) < 0) return CURLE_FAILED_INIT;

  if (!cryptoInstalled()) {  // zavo_init installs it; without it no digest can be made
    ZLOG(zavocurl, 4, "periodic logs upload: no crypto provider installed");
    return kLogUploadErrInput;
  }
  const std::string verify = logUploadVerify(deploy.logVerificationPrefix, urlPath, a.account, a.user);
  const std::string suffix = std::filesystem::path(name).extension().string();
  const std::string headers[] = {"X-Verify:" + verify, "X-Client-Suffix:" + suffix,
                                 "X-Client-Account:" + a.account, "X-Client-User:" + a.user};

  CURL* h = curl_easy_init();
  if (h == nullptr) return kLogUploadErrInput;
  curl_slist* list = nullptr;
  for (const auto& line : headers) list = curl_slist_append(list, line.c_str());
  Transfer t{fd, a.cancel};
  char errbuf[CURL_ERROR_SIZE] = "";
  ZLOG(zavocurl, 0, "url: %s", url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The digest and the names travel in headers: HTTPS only, no redirects.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!deploy.httpsCaFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, deploy.httpsCaFile.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, readFromFile);
  curl_easy_setopt(h, CURLOPT_READDATA, &t);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.st_size));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kTimeoutSec);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, dropBody);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  ZLOG(zavocurl, 0, "File size: %lld", static_cast<long long>(st.st_size));

  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    ZLOG(zavocurl, 1, "file been uploaded");
  } else {
    ZLOG(zavocurl, 4, "upload_file failed: %s, url:%s, filename:%s, details: %s", curl_easy_strerror(rc),
         url.c_str(), name.c_str(), errbuf[0] ? errbuf : "(no extra detail)");
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      ZLOG(zavocurl, 4, "upload_file failed with http status: %ld", status);
    }
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  ZLOG(zavocurl, 2, "periodic log upload completed (reference id: %u, ret: %d)", refId, static_cast<int>(rc));
  return static_cast<int>(rc);
}

int zavoUploadPeriodicLogFile(const std::filesystem::path& path, const LogUploadArgs& args) {
  if (path.empty()) {
    ZLOG(zavocurl, 4, "periodic logs upload has a null/empty required argument");
    return kLogUploadErrInput;
  }
  // A symbolic link at the path is refused: only the file itself is sent.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    ZLOG(zavocurl, 4, "cannot open file");
    return CURLE_FAILED_INIT;
  }
  const int rc = uploadPeriodicLogFd(fd, path.filename().string(), args);
  ::close(fd);
  return rc;
}

}  // namespace zavo::zavolib

extern "C" int zavo_upload_periodic_logs(const char* path, const char* account, const char* user, uint64_t device_id,
                                         int32_t os_type, const char* client_version, const char* url,
                                         uint8_t use_default_url) {
  using namespace zavo::zavolib;
  try {
    if (path == nullptr) throw std::invalid_argument("log upload path is null");
    LogUploadArgs a;
    a.account = account ? account : "";
    a.user = user ? user : "";
    a.deviceId = device_id;
    a.osType = os_type;
    a.clientVersion = client_version ? client_version : "";
    a.url = url ? url : "";
    a.useDefaultUrl = use_default_url != 0;
    return zavoUploadPeriodicLogFile(std::filesystem::path(path), a);
  } catch (const std::exception& e) {
    ZLOG(zavocurl, 4, "UTF-8 periodic log upload wrapper failed: %s", e.what());
  } catch (...) {
    ZLOG(zavocurl, 4, "UTF-8 periodic log upload wrapper failed with an unexpected exception");
  }
  return kLogUploadErrInput;
}
