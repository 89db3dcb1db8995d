// Periodic log sender (see periodic_logs.hpp).
#include "intunnel/periodic_logs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/context.hpp"
#include "intunnel/log_upload.hpp"
#include "zavolib/zavo_log.h"
#include "base/zavo_os.h"

namespace zavo::zavolib {

namespace {

constexpr size_t kFolderCap = 256;
constexpr size_t kFilePathCap = 512;

// Opens one entry for upload: no symbolic link, only a regular file of the
// expected owner. -1 when the entry is not taken.
int openEntry(int dirfd, const char* name, const char* path, uid_t owner) {
  // O_NONBLOCK: opening a FIFO planted here must not hang the thread.
  const int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    ZLOG(zavoapi, 3, "skipping [%s]: cannot open it without following links: %d", path, errno);
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ZLOG(zavoapi, 3, "skipping [%s]: not a regular file", path);
    ::close(fd);
    return -1;
  }
  if (st.st_uid != owner) {
    ZLOG(zavoapi, 3, "skipping [%s]: owned by uid %u, expected %u", path, static_cast<unsigned>(st.st_uid),
         static_cast<unsigned>(owner));
    ::close(fd);
    return -1;
  }
  return fd;
}

// Removes the entry only while it still is the file that was uploaded.
int removeUploaded(int dirfd, const char* name, int fd) {
  struct stat sent {}, now {};
  if (fstat(fd, &sent) != 0 || fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (sent.st_dev != now.st_dev || sent.st_ino != now.st_ino) {
    errno = ESTALE;
    return -1;
  }
  return unlinkat(dirfd, name, 0);
}

bool deviceInfo(context* ctx) {
  if (ctx->dev_info.device_id != 0) return true;
  memset(&ctx->dev_info, 0, sizeof ctx->dev_info);
  if (ctx->cbs.get_device_info == nullptr) {
    ZLOG(zavoapi, 3, "get_device_info callback not defined");
    return false;
  }
  const int rc = ctx->cbs.get_device_info(ctx, &ctx->dev_info);
  if (ctx->telemetry_state != 0 && ctx->telemetry_cbs.get_device_info != nullptr)
    ctx->telemetry_cbs.get_device_info(ctx, &ctx->dev_info);
  if (rc != 0) {
    ZLOG(zavoapi, 3, "error getting device info!");
    // A half-filled record must not count as fetched on the next run.
    ctx->dev_info.device_id = 0;
    return false;
  }
  return true;
}

}  // namespace

void sendPeriodicLogs(context* ctx) {
  ZLOG(zavoapi, 0, "send_logs_proc");
  srand(static_cast<unsigned>(time(nullptr)));
  if (ctx == nullptr) return;
  if (!deviceInfo(ctx)) return;

  if (ctx->cbs.get_periodic_logs == nullptr) {
    ZLOG(zavoapi, 2, "get_periodic_logs callback not defined");
    return;
  }
  char folder[kFolderCap] = "";
  ctx->cbs.get_periodic_logs(folder, sizeof folder, ctx->args.user_data);
  folder[kFolderCap - 1] = '\0';
  if (folder[0] == '\0') {
    ZLOG(zavoapi, 3, "Cannot get logs folder");
    return;
  }
  if (ctx->account_name.empty() || ctx->user_name.empty()) {
    ZLOG(zavoapi, 2, "No user/account available, cannot send logs");
    return;
  }
  ZLOG(zavoapi, 2, "Folder: %s (%s------%s)", folder, ctx->account_name.c_str(), ctx->user_name.c_str());

  const int dirfd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) {
    ZLOG(zavoapi, 3, "cannot open directory: %d (%s)", errno, folder);
    return;
  }
  struct stat dst {};
  if (fstat(dirfd, &dst) != 0 || (dst.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      (dst.st_uid != 0 && dst.st_uid != geteuid())) {
    // Anyone who can add entries could make this process send files it can
    // read and they cannot.
    ZLOG(zavoapi, 4, "refusing logs folder %s: writable by group/others or not owned by root or this user", folder);
    ::close(dirfd);
    return;
  }
  DIR* dir = fdopendir(dirfd);
  if (dir == nullptr) {
    ZLOG(zavoapi, 3, "cannot open directory: %d (%s)", errno, folder);
    ::close(dirfd);
    return;
  }

  LogUploadArgs args;
  args.account = ctx->account_name;
  args.user = ctx->user_name;
  args.deviceId = ctx->dev_info.device_id;
  args.osType = ctx->dev_info.os_type;
  args.clientVersion.assign(ctx->dev_info.client_version_name,
                            strnlen(ctx->dev_info.client_version_name, sizeof ctx->dev_info.client_version_name));
  args.url = contextLogsUploadUrl(ctx);
  args.useDefaultUrl = ctx->args.logs_upload_flag != 0;
  args.cancel = ctx->stop_periodic_logs;

  while (const dirent* e = readdir(dir)) {
    if (ctx->stop_periodic_logs && ctx->stop_periodic_logs->isSet()) {
      ZLOG(zavoapi, 3, "Aborting perioic logs thread");
      ctx->stop_periodic_logs->clear();
      break;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    char path[kFilePathCap];
    const int n = snprintf(path, sizeof path, "%s/%s", folder, e->d_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
      ZLOG(zavoapi, 3, "skipping an entry whose path is longer than %zu bytes", kFilePathCap - 1);
      continue;
    }
    const int fd = openEntry(dirfd, e->d_name, path, dst.st_uid);
    if (fd < 0) continue;
    ZLOG(zavoapi, 1, "uploading file: [%s]", path);
    const int ret = uploadPeriodicLogFd(fd, e->d_name, args);
    ZLOG(zavoapi, 2, "zavo_upload_periodic_logs ret: %d", ret);
    if (ret == 0) {
      const int removed = removeUploaded(dirfd, e->d_name, fd);
      ZLOG(zavoapi, 1, "Succeeded to upload (%s) removed: %d", path, removed);
    }
    ::close(fd);
  }
  closedir(dir);  // closes dirfd
}

}  // namespace zavo::zavolib

extern "C" void* send_logs_proc(void* record) {
  auto* t = static_cast<zavo_thread*>(record);
  zavo::zavolib::sendPeriodicLogs(t ? static_cast<context*>(t->arg) : nullptr);
  if (t) zavo_thread_finished(t);
  return nullptr;
}
