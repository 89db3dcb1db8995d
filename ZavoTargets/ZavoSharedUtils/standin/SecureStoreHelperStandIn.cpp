// Stand-in for the privileged helper's command service, serving only the
// secure-store calls, until the helper daemon itself exists. Prints "ready"
// once it accepts connections and runs until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <zavo/xpc/listener.hpp>

#include "ZavoSharedUtils/SecureStoreHelper.hpp"

int main() {
  using namespace zavo;
  spdlog::set_default_logger(spdlog::stderr_color_mt("helper"));
  try {
    auto exported = std::make_shared<xpc::Interface>();
    SecureStoreHelper::addMethods(*exported);
    auto listener = xpc::Listener::forService(SecureStoreHelper::serviceName, xpc::ServiceScope::System);
    listener->setDelegate([exported](const std::shared_ptr<xpc::Connection>& connection) {
      connection->setExportedInterface(exported);
      connection->resume();
      return true;
    });
    listener->resume();
    std::cout << "ready" << std::endl;
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    listener->invalidate();
  } catch (const std::exception& e) {
    std::cout << "error " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
