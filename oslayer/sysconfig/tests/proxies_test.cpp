#include "zavo/sysconfig/proxies.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace zavo::sysconfig;

TEST(Proxies, ParsesTheUsualForms) {
  struct Case {
    const char* value;
    const char* scheme;
    const char* host;
    int port;
    bool credentials;
  } cases[] = {
      {"proxy.corp:3128", "http", "proxy.corp", 3128, false},
      {"http://user:s3cret@proxy.corp:8080/", "http", "proxy.corp", 8080, true},
      {"HTTPS://proxy.corp", "https", "proxy.corp", 443, false},
      {"socks5://[2001:db8::1]:1080", "socks5", "2001:db8::1", 1080, false},
      {"http://p@ss:word@proxy:81", "http", "proxy", 81, true},
  };
  for (const auto& c : cases) {
    auto p = parseProxy(c.value);
    ASSERT_TRUE(p) << c.value;
    EXPECT_EQ(p->scheme, c.scheme) << c.value;
    EXPECT_EQ(p->host, c.host) << c.value;
    EXPECT_EQ(p->port, c.port) << c.value;
    EXPECT_EQ(p->hasCredentials, c.credentials) << c.value;
  }
  for (const char* bad : {"", "http://", "proxy:0", "proxy:65536", "proxy:12ab", "[2001:db8::1", "http://:80"})
    EXPECT_FALSE(parseProxy(bad)) << bad;
}

TEST(Proxies, RedactedFormHasNoCredentials) {
  auto p = parseProxy("http://user:s3cret@proxy.corp:8080");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->redacted(), "http://proxy.corp:8080");
  EXPECT_EQ(p->redacted().find("s3cret"), std::string::npos);
}

TEST(Proxies, FromTheEnvironment) {
  setenv("http_proxy", "proxy.corp:3128", 1);
  setenv("HTTP_PROXY", "evil:1", 1);
  setenv("HTTPS_PROXY", "https://secure.corp:8443", 1);
  unsetenv("https_proxy");
  setenv("no_proxy", "localhost, .corp.example,198.18.0.0/15", 1);
  const auto s = copyProxies();
  ASSERT_TRUE(s.http);
  EXPECT_EQ(s.http->host, "proxy.corp");
  ASSERT_TRUE(s.https);
  EXPECT_EQ(s.https->port, 8443);
  EXPECT_EQ(s.exceptions, (std::vector<std::string>{"localhost", ".corp.example", "198.18.0.0/15"}));

  unsetenv("http_proxy");
  EXPECT_FALSE(copyProxies().http) << "upper-case HTTP_PROXY alone is not used";
}
