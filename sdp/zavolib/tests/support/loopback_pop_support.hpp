// Test support: one simulator PoP on loopback (a UDP and a TCP port of its
// own) under a throw-away installation root whose library configuration pins
// the simulator's root certificate, for a whole test suite.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>
#include <zavo/servicesim/simulator.hpp>

#include "base/deployment_config.hpp"
#include "zavolib/zavolib.h"

namespace zavo::zavolib {

struct LoopbackPop {
  zavo::paths::ScopedTestRoot* root = nullptr;
  zavo::servicesim::Simulator* sim = nullptr;
  uint16_t udp = 0, tcp = 0;

  // Also initialises the library with TLS.
  void start() {
    using nlohmann::json;
    root = new zavo::paths::ScopedTestRoot();
    zavo::servicesim::SimulatorOptions o;
    o.scenario.pops[0].address = "127.0.0.1";
    o.scenario.pops[0].udpPorts = {0};
    o.scenario.pops[0].tcpPorts = {0};
    sim = new zavo::servicesim::Simulator(o);
    sim->start();
    json pops = sim->control({{"cmd", "pops"}});
    udp = pops["pops"][0]["udp_ports"][0];
    tcp = pops["pops"][0]["tcp_ports"][0];
    const auto dir = zavo::paths::configDir();
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "zavolib.json") << json{{"pop_root_pins", {sim->rootPin()}}}.dump();
    chmod((dir / "zavolib.json").c_str(), 0600);
    reloadDeploymentConfig();
    zavo_init(ZAVO_FEATURE_TLS);
  }
  void stop() {
    zavo_cleanup();
    delete sim;
    sim = nullptr;
    delete root;
    root = nullptr;
    reloadDeploymentConfig();
  }
};

}  // namespace zavo::zavolib
