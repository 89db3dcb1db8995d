// Tunnel packet capture: the IP packets that pass through the tunnel, in the
// classic libpcap file format (readable by tcpdump -r), one file per
// recording.
//
// Captures hold user traffic, so they go into a private folder (mode 0700,
// owned by the process's user: <state dir>/captures, or the directory given
// to setCaptureDirectory) and each file is created exclusively, never
// through a symbolic link, with mode 0600.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

struct context;

namespace zavo::zavolib {

class TunnelCapture {
 public:
  // nullptr (logged) when the folder is not private or the file cannot be
  // created.
  static std::unique_ptr<TunnelCapture> open(uint32_t tunnelId, uint16_t cutLength);
  ~TunnelCapture();

  // Appends one record; false (the file is closed) on a write failure.
  bool add(const uint8_t* pkt, uint32_t len);
  void close();
  bool isOpen() const { return file_ != nullptr; }
  const std::string& path() const { return path_; }
  uint32_t records() const { return records_; }

  static bool isImportantPacket(const uint8_t* pkt, uint32_t len);

 private:
  TunnelCapture() = default;
  std::string path_;
  uint16_t cut_ = 0;
  uint32_t records_ = 0;
  FILE* file_ = nullptr;
};

// Folder of the capture files (tests); empty restores the default.
void setCaptureDirectory(const std::filesystem::path& dir);
std::filesystem::path captureDirectory();

// The context's capture (worker thread only): nullptr when not recording.
TunnelCapture* capture(context* ctx);
void startCapture(context* ctx, uint8_t id, uint16_t maxSize);
// Closes the file and tells the host where it is (on_pcap_captured).
void stopCapture(context* ctx);

}  // namespace zavo::zavolib
