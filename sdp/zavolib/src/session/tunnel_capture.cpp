#include "session/tunnel_capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include <zavo/paths/paths.hpp>

#include "base/context.hpp"
#include "zavolib/zavo_session.h"
#include "zavolib/zavo_log.h"

namespace zavo::zavolib {

namespace {

std::mutex g_dirMutex;
std::filesystem::path g_dir;

#pragma pack(push, 1)
struct PcapFileHeader {
  uint32_t magic = 0xA1B2C3D4;
  uint16_t major = 2, minor = 4;
  int32_t thiszone = 0;
  uint32_t sigfigs = 0;
  uint32_t snaplen = 65535;
  // Raw IPv4/IPv6 packets. 101 is the value libpcap reads as raw IP on every
  // platform (12 means raw IP only on some BSDs).
  uint32_t linktype = 101;
};
struct PcapRecordHeader {
  uint32_t sec, usec, caplen, len;
};
#pragma pack(pop)

// The folder must be a real directory owned by us and closed to others.
bool privateFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    ZLOG(zavopcap, 4, "capture folder '%s' is not a directory of this user", dir.c_str());
    return false;
  }
  if ((st.st_mode & 0777) != 0700 && chmod(dir.c_str(), 0700) != 0) {
    ZLOG(zavopcap, 4, "cannot make capture folder '%s' private: %s", dir.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

void setCaptureDirectory(const std::filesystem::path& dir) {
  std::lock_guard<std::mutex> l(g_dirMutex);
  g_dir = dir;
}

std::filesystem::path captureDirectory() {
  std::lock_guard<std::mutex> l(g_dirMutex);
  return g_dir.empty() ? zavo::paths::stateDir() / "captures" : g_dir;
}

std::unique_ptr<TunnelCapture> TunnelCapture::open(uint32_t tunnelId, uint16_t cutLength) {
  const auto dir = captureDirectory();
  if (!privateFolder(dir)) return nullptr;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
  char name[64];
  std::snprintf(name, sizeof name, "tunnel_id_%u_%s.pcap", tunnelId, stamp);
  const std::string path = (dir / name).string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ZLOG(zavopcap, 4, "%s: Unable to open '%s' for writing", "zavo_pcap_init", path.c_str());
    return nullptr;
  }
  FILE* f = fdopen(fd, "wb");
  if (f == nullptr) {
    ::close(fd);
    ZLOG(zavopcap, 4, "%s: Unable to allocate memory", "zavo_pcap_init");
    return nullptr;
  }
  PcapFileHeader h;
  if (fwrite(&h, sizeof h, 1, f) != 1) {
    ZLOG(zavopcap, 4, "%s: Failed writing to '%s'", "zavo_pcap_init", path.c_str());
    fclose(f);
    return nullptr;
  }
  std::unique_ptr<TunnelCapture> c(new TunnelCapture());
  c->path_ = path;
  c->cut_ = cutLength;
  c->file_ = f;
  ZLOG(zavopcap, 2, "%s: Open pcap file '%s'", "zavo_pcap_init", path.c_str());
  return c;
}

TunnelCapture::~TunnelCapture() { close(); }

bool TunnelCapture::isImportantPacket(const uint8_t* p, uint32_t len) {
  if (len < 28 || p[0] != 0x45) return false;
  if (p[9] != 17) return false;
  const uint16_t sport = static_cast<uint16_t>(p[20] << 8 | p[21]);
  const uint16_t dport = static_cast<uint16_t>(p[22] << 8 | p[23]);
  return sport == 5050 || dport == 5050;
}

bool TunnelCapture::add(const uint8_t* pkt, uint32_t len) {
  if (file_ == nullptr) return false;
  timeval tv{};
  gettimeofday(&tv, nullptr);
  const uint32_t cap = isImportantPacket(pkt, len) || len <= cut_ ? len : cut_;
  PcapRecordHeader r{static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec), cap, len};
  if (fwrite(&r, sizeof r, 1, file_) != 1) {
    ZLOG(zavopcap, 4, "%s: Failed writing record header to '%s'", "zavo_pcap_dump_ip_packet", path_.c_str());
    close();
    return false;
  }
  if (cap > 0 && fwrite(pkt, cap, 1, file_) != 1) {
    ZLOG(zavopcap, 4, "%s: Failed writing record data to '%s'", "zavo_pcap_dump_ip_packet", path_.c_str());
    close();
    return false;
  }
  if (++records_ % 50 == 0) fflush(file_);
  return true;
}

void TunnelCapture::close() {
  if (file_ == nullptr) return;
  fflush(file_);
  fclose(file_);
  file_ = nullptr;
  ZLOG(zavopcap, 2, "%s: Closed pcap file '%s'", "zavo_pcap_close_dump_file", path_.c_str());
}

TunnelCapture* capture(context* ctx) {
  if (ctx->pcap == nullptr) return nullptr;
  if (!ctx->pcap->isOpen()) {  // a write failed: the recording is over
    delete ctx->pcap;
    ctx->pcap = nullptr;
  }
  return ctx->pcap;
}

void startCapture(context* ctx, uint8_t id, uint16_t maxSize) {
  if (ctx->pcap != nullptr) {
    ZLOG(zavopcap, 4, "zavo_pcap_start_recording: %s", "pcap_ctx already exists.");
    return;
  }
  auto c = TunnelCapture::open(id, maxSize);
  if (!c) {
    ZLOG(zavopcap, 4, "zavo_pcap_start_recording: %s", "invalid pcap_ctx");
    return;
  }
  ctx->pcap = c.release();
}

void stopCapture(context* ctx) {
  if (ctx->pcap == nullptr) return;
  const bool wasOpen = ctx->pcap->isOpen();
  ctx->pcap->close();
  if (wasOpen) callIfSet(ctx->cbs.on_pcap_captured, ctx->pcap->path().c_str(), ctx->args.user_data);
  delete ctx->pcap;
  ctx->pcap = nullptr;
}

}  // namespace zavo::zavolib

extern "C" void zavo_set_capture_directory(const char* dir) {
  zavo::zavolib::setCaptureDirectory(dir == nullptr ? std::filesystem::path() : std::filesystem::path(dir));
}
