#include "zavo/paths/test_root.hpp"
#include "zavo/sysconfig/dns_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace zavo::sysconfig;
namespace fs = std::filesystem;

namespace {
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}
}  // namespace

TEST(ResolvConf, TakesNumericNameserversInOrder) {
  const char* text =
      "# generated\n"
      "search corp.example\n"
      "nameserver 198.18.0.53\n"
      "  nameserver\t2001:db8::53   # comment\n"
      "nameserver fe80::1%eth0\n"
      "nameserver dns.example\n"
      "nameservers 1.2.3.4\n"
      "; nameserver 198.18.0.99\n"
      "nameserver 198.18.0.54\r\n"
      "nameserver\n";
  EXPECT_EQ(parseResolvConf(text),
            (std::vector<std::string>{"198.18.0.53", "2001:db8::53", "fe80::1%eth0", "198.18.0.54"}));
  EXPECT_TRUE(parseResolvConf("").empty());
}

TEST(ServerList, StripsPortsInterfacesAndNames) {
  EXPECT_EQ(parseServerList("198.18.0.53 198.18.0.54:5353 [2001:db8::53]:53 2001:db8::54%3#dns.example "
                            "198.18.0.55%2#name nonsense [broken"),
            (std::vector<std::string>{"198.18.0.53", "198.18.0.54", "2001:db8::53", "2001:db8::54",
                                      "198.18.0.55"}));
  EXPECT_EQ(stateFileValue("# x\nLLMNR=yes\nSERVERS=1.1.1.1 2.2.2.2\n", "SERVERS"), "1.1.1.1 2.2.2.2");
  EXPECT_FALSE(stateFileValue("SERVERSX=1\n", "SERVERS"));
}

TEST(DnsConfiguration, ResolvConfWithoutResolved) {
  zavo::paths::ScopedTestRoot root;
  write(root.path() / "etc/resolv.conf", "nameserver 198.18.0.53\n");
  const auto c = readDnsConfiguration({1, 2});
  EXPECT_FALSE(c.resolvedRunning);
  EXPECT_EQ(c.globalServers, (std::vector<std::string>{"198.18.0.53"}));
  EXPECT_TRUE(c.linkServers.empty());
}

TEST(DnsConfiguration, ResolvedPerLinkStateAndUplinks) {
  zavo::paths::ScopedTestRoot root;
  const fs::path r = root.path();
  write(r / "etc/resolv.conf", "nameserver 127.0.0.53\n");
  write(r / "run/systemd/resolve/io.systemd.Resolve", "");
  write(r / "run/systemd/resolve/resolv.conf", "nameserver 198.18.0.53\nnameserver 198.18.7.53\n");
  write(r / "run/systemd/resolve/netif/2", "LLMNR=yes\nSERVERS=198.18.0.53\n");
  write(r / "run/systemd/netif/links/3", "ADMIN_STATE=configured\nDNS=198.18.7.53 198.18.7.54\n");
  const auto c = readDnsConfiguration({1, 2, 3});
  EXPECT_TRUE(c.resolvedRunning);
  EXPECT_EQ(c.globalServers, (std::vector<std::string>{"198.18.0.53", "198.18.7.53"}));
  EXPECT_EQ(c.linkServers.size(), 2u);
  EXPECT_EQ(c.linkServers.at(2), (std::vector<std::string>{"198.18.0.53"}));
  EXPECT_EQ(c.linkServers.at(3), (std::vector<std::string>{"198.18.7.53", "198.18.7.54"}));

  // Without resolved's own list, the stub in resolv.conf is not an upstream.
  fs::remove(r / "run/systemd/resolve/resolv.conf");
  EXPECT_TRUE(readDnsConfiguration({}).globalServers.empty());
}
