// Periodic log upload of one file (see log_upload.hpp).
#include "intunnel/log_upload.hpp"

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

#include "base/context.hpp"
#include "base/deployment_config.hpp"
#include "base/rt.hpp"
#include "base/zavo_curl.hpp"
#include "zavolib/zavo_log.h"
#include "channel/zavo_ssl.hpp"

namespace zavo::zavolib {

namespace {

constexpr size_t kTargetNameMax = 103;
constexpr size_t kUrlMax = 400;  // the whole URL must be shorter
constexpr long kTimeoutSec = 120;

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

// The context's stop flag, seen by the HTTPS wrapper.
class StopAsCancellation final : public ICancellation {
 public:
  explicit StopAsCancellation(const AtomicStopFlag* f) : f_(f) {}
  bool isCancelled() const override { return f_ != nullptr && f_->isSet(); }

 private:
  const AtomicStopFlag* f_;
};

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

  const char* lines[] = {headers[0].c_str(), headers[1].c_str(), headers[2].c_str(), headers[3].c_str()};
  StopAsCancellation cancel(a.cancel);
  CurlUpload u;
  u.fd = fd;
  u.name = name.c_str();
  u.url = url.c_str();
  u.headers = lines;
  u.headerCount = 4;
  u.usePublicDns = false;
  u.maxFileSize = static_cast<long>(kLogUploadMaxFileSize);
  u.timeoutSec = kTimeoutSec;
  u.attempts = 1;
  u.cancel = &cancel;
  // The digest and the names travel in headers: HTTPS only (no redirects).
  u.httpsOnly = true;
  long status = 0;
  u.httpStatus = &status;
  int rc = curlUploadFd(u);
  // Redirects are not followed, and an answer other than 2xx did not store
  // the file: the caller must keep it rather than delete it unsent.
  if (rc == CURLE_OK && (status < 200 || status > 299)) {
    ZLOG(zavocurl, 4, "upload_file not stored, http status: %ld", status);
    rc = CURLE_HTTP_RETURNED_ERROR;
  }
  ZLOG(zavocurl, 2, "periodic log upload completed (reference id: %u, ret: %d)", refId, rc);
  return rc;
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
