#include "zavo/platform/ipc.hpp"
#include "zavo/platform/mac_ipc_mgr.hpp"

namespace zavo::platform {

std::shared_ptr<IIpc> CreateIpc(boost::asio::io_context& io, const std::string& name,
                                std::shared_ptr<rt::ILogger> logger, IpcEndpointMode mode) {
  if (logger) logger->log(rt::LogLevel::info, __func__, __LINE__, "Creating IPC instance: %s", name.c_str());
  return std::make_shared<apple::MacIpcMgr>(io, name, std::move(logger), std::make_shared<InstalledProgramVerifier>(),
                                            mode);
}

}  // namespace zavo::platform
