// End to end in the testbed: the PoP listens inside its own namespace with a
// TUN device, a test client in the client namespace connects over the veth
// link, and a ping from a TUN in the client namespace reaches the corporate
// namespace through the tunnel and comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <zavo/servicesim/simulator.hpp>
#include <zavo/testbed/netns.hpp>
#include <zavo/testbed/topology.hpp>

#include "tdt_test_client.hpp"

using namespace zavo::servicesim;
using namespace zavo::servicesim::testing;
using namespace zavo::testbed;
using nlohmann::json;

TEST(Forwarding, PingThroughThePopToTheCorporateNetwork) {
  if (!haveRoot()) GTEST_SKIP() << skipReason();
  Topology t;
  Scenario sc;
  PopSpec& pop = sc.pops[0];
  pop.address = t.clientLink(0).b().ipv4;
  pop.netns = t.pop(0).name();
  pop.udpPorts = {443};
  pop.tcpPorts = {443};
  pop.poolV4 = "198.19.0.0/24";
  pop.tunName = "zsim0";
  SimulatorOptions o;
  o.scenario = sc;
  Simulator sim(o);
  sim.start();
  EXPECT_EQ(t.pop(0).run({"ip", "-o", "addr", "show", "zsim0"}).output.find("198.19.0.1/24") != std::string::npos, true);

  std::unique_ptr<TestClient> c;
  t.client().enter([&] {
    c = std::make_unique<TestClient>(pop.address, 443,
                                     TestClient::make(false, sc.clientExt, sim.rootPin()));
  });
  ASSERT_TRUE(c->ok()) << c->error();
  json sessions;
  ASSERT_TRUE(waitFor([&] {
    sessions = sim.control({{"cmd", "sessions"}})["sessions"];
    return sessions.size() == 1;
  }));
  std::string addr = sessions[0]["address"];
  ASSERT_EQ(addr, "198.19.0.10");
  EXPECT_EQ(sessions[0]["peer"].get<std::string>().rfind(t.clientLink(0).a().ipv4, 0), 0u);

  // The block transport works across the namespaces too.
  auto ka = tdtRequest(*c, "GET", "/api_v1/keepalive", "", 6666);
  ASSERT_TRUE(ka.response);
  EXPECT_EQ(ka.response->status, 200);

  TunDevice tun(t.client(), addr + "/32");
  t.client().ip({"route", "add", t.corpIpv4() + "/32", "dev", tun.name()});
  std::atomic<bool> stop{false};
  std::atomic<int> toTunnel{0}, fromTunnel{0};
  std::thread pump([&] {
    uint8_t buf[4096];
    while (!stop) {
      pollfd p[2] = {{tun.fd(), POLLIN, 0}, {c->fd(), POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      if (p[0].revents & POLLIN) {
        ssize_t n = read(tun.fd(), buf, sizeof buf);
        if (n > 0 && (buf[0] >> 4) == 4) {
          c->send(254, Bytes(buf, buf + n));
          ++toTunnel;
        }
      }
      if (p[1].revents & POLLIN) {
        while (auto f = c->receive(std::chrono::milliseconds(1))) {
          if (f->type == 254 && !f->payload.empty() && (f->payload[0] >> 4) == 4) {
            ssize_t w = write(tun.fd(), f->payload.data(), f->payload.size());
            fromTunnel += w == static_cast<ssize_t>(f->payload.size());
          }
        }
      }
    }
  });
  RunResult ping = t.client().run({"ping", "-c", "2", "-i", "0.2", "-W", "3", t.corpIpv4()}, std::chrono::seconds(15));
  stop = true;
  pump.join();
  EXPECT_EQ(ping.exitCode, 0) << ping.output << "\nsent into the tunnel " << toTunnel << ", written back " << fromTunnel;
  json after = sim.control({{"cmd", "sessions"}})["sessions"][0];
  EXPECT_GE(after["data_to_tun"].get<int>(), 2);
  EXPECT_GE(after["data_from_tun"].get<int>(), 2);

  // A packet whose source is not the session's address does not go through.
  Bytes spoof(28, 0);
  spoof[0] = 0x45;
  putBe16(&spoof[2], 28);
  spoof[8] = 64;
  spoof[9] = 1;
  uint32_t other, corp;
  parseIpv4("198.19.0.77", &other);
  parseIpv4(t.corpIpv4(), &corp);
  putBe32(&spoof[12], other);
  putBe32(&spoof[16], corp);
  putBe16(&spoof[10], tdt::internetChecksum(spoof.data(), 20));
  c->send(254, spoof);
  EXPECT_TRUE(waitFor([&] { return sim.control({{"cmd", "sessions"}})["sessions"][0]["spoofed_dropped"] == 1; }));
  sim.stop();
}

TEST(Forwarding, OneProcessServesTwoPopsInTheirOwnNamespaces) {
  if (!haveRoot()) GTEST_SKIP() << skipReason();
  TopologyOptions to;
  to.pops = 2;
  Topology t(to);
  Scenario sc;
  sc.pops.resize(2);
  for (int i = 0; i < 2; ++i) {
    PopSpec& p = sc.pops[static_cast<size_t>(i)];
    p.name = "pop-" + std::to_string(i);
    p.id = static_cast<uint32_t>(200 + i);
    p.address = t.clientLink(i).b().ipv4;
    p.netns = t.pop(i).name();
    p.udpPorts = {443};
    p.tcpPorts = {1337};
    p.poolV4 = "198.19." + std::to_string(i) + ".0/24";
  }
  SimulatorOptions o;
  o.scenario = sc;
  Simulator sim(o);
  sim.start();
  for (int i = 0; i < 2; ++i) {
    for (bool tcp : {false, true}) {
      std::unique_ptr<TestClient> c;
      t.client().enter([&] {
        c = std::make_unique<TestClient>(t.clientLink(i).b().ipv4, tcp ? 1337 : 443,
                                         TestClient::make(tcp, sc.clientExt, sim.rootPin()));
      });
      ASSERT_TRUE(c->ok()) << "pop " << i << (tcp ? " tls: " : " dtls: ") << c->error();
      auto ka = tdtRequest(*c, "GET", "/api_v1/keepalive", "", 6666);
      EXPECT_TRUE(ka.response) << "pop " << i;
    }
  }
  json sessions = sim.control({{"cmd", "sessions"}})["sessions"];
  ASSERT_EQ(sessions.size(), 4u);
  std::set<std::string> pops;
  for (const auto& s : sessions) pops.insert(s["pop"].get<std::string>());
  EXPECT_EQ(pops, (std::set<std::string>{"pop-0", "pop-1"}));
  sim.stop();
}
