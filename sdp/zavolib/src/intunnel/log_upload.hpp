// Upload of one log file to the service's log host: the stored name, the URL,
// the X-Verify integrity header (its prefix is the root-only deployment
// setting `log_verification_prefix`) and the HTTPS POST of the file.
//
// Results: 0 success (also for an empty file, which is not sent), 69 a missing
// input or a failure of the wrapper, 86 a URL of 400 characters or more, else
// the transfer's libcurl code. A file above 50 MiB is not sent and answers
// CURLE_FILESIZE_EXCEEDED (63): the caller keeps it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zavo::zavolib {

class AtomicStopFlag;

inline constexpr int kLogUploadErrInput = 69;      // ERR_EXCEPTION
inline constexpr int kLogUploadErrUrlTooLong = 86;  // ERR_MEMBUF
inline constexpr int64_t kLogUploadMaxFileSize = 52428800;

// Name of the operating-system type as the service stores it.
const char* logUploadOsName(int32_t os_type);
// Part of the base name before its first "_" when it is 1..16 characters, else "unknown".
std::string logUploadPrefix(std::string_view path);
// Reference id from one rand() draw (the service's historic 32-bit formula,
// evaluated without signed overflow).
uint32_t logUploadReferenceId(int random);
// Base64 SHA-256 of "<prefix>:<url path>:<account>:<user>".
std::string logUploadVerify(const std::string& prefix, const std::string& urlPath, const std::string& account,
                            const std::string& user);

struct LogUploadArgs {
  std::string account, user;
  uint64_t deviceId = 0;
  int32_t osType = 0;
  std::string clientVersion;
  std::string url;  // may be empty
  bool useDefaultUrl = false;
  // Optional: raised to cut an upload in progress short (CURLE_ABORTED_BY_CALLBACK).
  const AtomicStopFlag* cancel = nullptr;
};

// Uploads an already opened regular file; `name` is its file name (prefix and
// extension come from it). The descriptor stays open.
int uploadPeriodicLogFd(int fd, const std::string& name, const LogUploadArgs& args);

// Opens `path` without following a final symbolic link and uploads it.
int zavoUploadPeriodicLogFile(const std::filesystem::path& path, const LogUploadArgs& args);

}  // namespace zavo::zavolib

extern "C" int zavo_upload_periodic_logs(const char* path, const char* account, const char* user, uint64_t device_id,
                                         int32_t os_type, const char* client_version, const char* url,
                                         uint8_t use_default_url);
