#pragma once
// The tunnel's TUN device: IFF_TUN without the packet-information header,
// not persistent (the kernel removes it, and every route through it, when
// the descriptor closes), close-on-exec, and never on descriptors 0-2 (the
// tunnel library reads 0 as "no descriptor").
#include <string>

namespace zavo::netext {

class TunDevice {
 public:
  // Opens a device named after `nameTemplate` ("zavo%d" picks the next free
  // number). Throws std::system_error.
  explicit TunDevice(const std::string& nameTemplate = "zavo%d");
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  int index() const { return index_; }
  // Closes the descriptor; the device goes with it. Idempotent.
  void close();

 private:
  int fd_ = -1;
  std::string name_;
  int index_ = 0;
};

}  // namespace zavo::netext
