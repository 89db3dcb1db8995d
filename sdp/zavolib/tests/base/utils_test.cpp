// Runtime helpers, formations and base utilities.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "zavolib/formation.h"
#include "base/rt.hpp"
#include "base/zavo_json.hpp"
#include "base/zavo_utils.h"

namespace {

uint32_t ip(const char* s) {
  in_addr a{};
  inet_pton(AF_INET, s, &a);
  return a.s_addr;
}

TEST(Rt, PrivateAddressesAndMasks) {
  EXPECT_TRUE(zavo::rt::isPrivateIpAddr(ip("172.31.255.255")));
  EXPECT_FALSE(zavo::rt::isPrivateIpAddr(ip("172.32.0.0")));
  EXPECT_FALSE(zavo::rt::isPrivateIpAddr(ip("169.253.1.1")));
  EXPECT_TRUE(zavo::rt::isPrivateIpAddr(ip("169.254.1.1")));
  EXPECT_FALSE(zavo::rt::isPrivateIpAddr(ip("127.0.0.1")));
  EXPECT_EQ(zavo::rt::prefixToMask(0), 0u);
  EXPECT_EQ(zavo::rt::prefixToMask(1), ip("128.0.0.0"));
  EXPECT_EQ(zavo::rt::prefixToMask(24), ip("255.255.255.0"));
  EXPECT_EQ(zavo::rt::prefixToMask(32), ip("255.255.255.255"));
  EXPECT_EQ(zavo::rt::prefixToMask(40), ip("255.255.255.255"));
}

TEST(Rt, ParseSubnet) {
  EXPECT_EQ(zavo::rt::parseSubnet("10.1.2.0/24"), (zavo::rt::Subnet{ip("10.1.2.0"), 24}));
  EXPECT_EQ(zavo::rt::parseSubnet("10.1.2.3"), (zavo::rt::Subnet{ip("10.1.2.3"), 32}));
  EXPECT_EQ(zavo::rt::parseSubnet("10.1.2.0/24abc"), (zavo::rt::Subnet{ip("10.1.2.0"), 24}));
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/x", "0.0.0.0/0", "10.0.0.0/", "nonsense"}) {
    EXPECT_FALSE(zavo::rt::parseSubnet(bad).has_value()) << bad;
  }
}

TEST(Rt, Base64) {
  auto enc = [](const std::string& s) {
    return zavo::rt::base64_encode(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  EXPECT_EQ(enc("abc"), "YWJj");
  EXPECT_EQ(enc(std::string(1, '\0')), "AA==");
  EXPECT_EQ(enc("ab"), "YWI=");
  EXPECT_EQ(enc(""), "");
  EXPECT_EQ(zavo::rt::base64_decode(std::string("YWJj")), "abc");
  EXPECT_EQ(zavo::rt::base64_decode(std::string("YW=Jj")), "a");
  EXPECT_EQ(zavo::rt::base64_decode(std::string("YWJj\nmore")), "abc");
  EXPECT_EQ(zavo::rt::base64_decode(std::string("YWI")), "ab");
  EXPECT_EQ(zavo::rt::base64_decode(std::string("Y")), "");
}

TEST(Formation, LookupTable) {
  EXPECT_TRUE(formation_verify_total_formation_strs_and_chars());
  EXPECT_TRUE(formation_verify_total_environment_strs());
  EXPECT_EQ(formation_get_formation_by_address_str(""), 0u);
  EXPECT_EQ(formation_get_formation_by_address_str("#fra1"), 0u);
  EXPECT_EQ(formation_get_formation_by_address_str("!"), 10u);
  EXPECT_EQ(formation_get_formation_by_address_str("#!pop"), 10u);
  EXPECT_EQ(formation_get_formation_by_address_str("#-pop"), 24u);
  EXPECT_EQ(formation_get_formation_by_address_str("?"), 24u);
  EXPECT_EQ(formation_get_formation_by_address_str("$"), 1u);
  EXPECT_EQ(formation_get_formation_by_address_str("/"), 20u);
  EXPECT_EQ(formation_get_formation_by_address_str("198.18.0.1"), 24u);
  EXPECT_EQ(formation_get_formation_by_address_str_ex("198.18.0.1", "CANARY"), 1u);
  EXPECT_EQ(formation_get_formation_by_formation_str_prod("nothing"), 0u);
  EXPECT_EQ(formation_get_formation_by_formation_str_opt("unknown"), 24u);
  EXPECT_EQ(formation_get_formation_by_formation_str_opt("Server_Dev"), 22u);
  EXPECT_STREQ(formation_get_environment_str(formation_get_environment_by_formation_t(20)), "unknown");
  EXPECT_STREQ(formation_get_environment_str(formation_get_environment_by_formation_t(19)), "test");
  EXPECT_STREQ(formation_get_environment_str(9), "INVALID ENVIRONMENT");
  EXPECT_STREQ(formation_get_formation_str(99), "unknown");
}

TEST(Buf, ChunksFormatAndCopy) {
  zavo_buf* b = zavo_buf_create();
  std::string big(1500, 'x');
  ASSERT_NE(zavo_buf_append_buf(b, big.data(), big.size()), nullptr);
  EXPECT_EQ(b->capacity, 1500u);
  ASSERT_NE(zavo_buf_append_buf(b, "0123456789", 10), nullptr);
  EXPECT_EQ(b->capacity, 1500u + 1024u);
  EXPECT_EQ(b->total, 1510u);
  char out[16] = {};
  EXPECT_EQ(zavo_buf_copy_buf(b, out, sizeof out, 1510), 0u);
  EXPECT_EQ(zavo_buf_copy_buf(b, out, 4, 1503), 4u);
  EXPECT_EQ(std::string(out, 4), "3456");
  EXPECT_EQ(zavo_buf_copy_buf(b, out, 4, 1498), 4u);
  EXPECT_EQ(std::string(out, 4), "xx01");

  zavo_buf* f = zavo_buf_create();
  zavo_buf_append_fmt(f, "%s", std::string(5000, 'y').c_str());
  EXPECT_EQ(f->total, 4095u);
  zavo_buf_append(b, f);
  EXPECT_EQ(b->total, 1510u + 4095u);
  EXPECT_EQ(f->total, 0u);
  EXPECT_EQ(zavo_buf_copy_buf(f, out, 4, 0), 0u);
  zavo_buf_delete(b);
  zavo_buf_delete(f);
}

TEST(Ranges, ParseRangesAndUrlDecode) {
  ipv4_range r{};
  auto s = [](const char* t) { return str_t{t, std::strlen(t)}; };
  ASSERT_TRUE(ipr_parse_range_no(s(" 10.0.0.1 - 10.0.0.9 "), &r));
  EXPECT_EQ(r.start, ip("10.0.0.1"));
  EXPECT_EQ(r.end, ip("10.0.0.9"));
  EXPECT_FALSE(ipr_parse_range_no(s("10.0.0.9-10.0.0.1"), &r));
  ASSERT_TRUE(ipr_parse_range_no(s("10.1.2.3/16"), &r));
  EXPECT_EQ(r.start, ip("10.1.0.0"));
  EXPECT_EQ(r.end, ip("10.1.255.255"));
  ASSERT_TRUE(ipr_parse_range_no(s("10.1.2.3/40"), &r));
  EXPECT_EQ(r.start, 0u);
  EXPECT_EQ(r.end, 0xFFFFFFFFu);
  ASSERT_TRUE(ipr_parse_range_no(s("10.1.2.3"), &r));
  EXPECT_EQ(r.start, r.end);
  EXPECT_FALSE(ipr_parse_range_no(s("10.1.2"), &r));

  const char* src = "a%2Fb+c%zz%4";
  char dst[32];
  url_decode(dst, src, std::strlen(src));
  EXPECT_STREQ(dst, "a/b c%zz%4");
}

TEST(Addresses, ConversionsAndNat64) {
  sockaddr_storage a{};
  EXPECT_EQ(ip_string_to_sockaddr(&a, "198.18.0.1", AF_INET), 0);
  EXPECT_EQ(get_ipv4_addr(&a), ip("198.18.0.1"));
  EXPECT_STREQ(get_static_ip_string(&a), "198.18.0.1");
  EXPECT_STREQ(get_ip_string(nullptr, nullptr, 0), "(NULL)");
  EXPECT_EQ(ip_string_to_sockaddr(&a, "nonsense", AF_INET), 13);
  EXPECT_EQ(ip_string_to_sockaddr(&a, "1.2.3.4", 0), 13);
  EXPECT_EQ(get_addr_size(&a), 16u);

  sockaddr_storage mapped{}, zero{}, good{};
  ASSERT_EQ(ip_string_to_sockaddr(&mapped, "::ffff:10.0.0.1", AF_INET6), 0);
  ASSERT_EQ(ip_string_to_sockaddr(&zero, "::", AF_INET6), 0);
  ASSERT_EQ(ip_string_to_sockaddr(&good, "64:ff9b::", AF_INET6), 0);
  EXPECT_FALSE(is_nat64_address_valid(&mapped));
  EXPECT_FALSE(is_nat64_address_valid(&zero));
  EXPECT_TRUE(is_nat64_address_valid(&good));

  nat64_args n{};
  n.prefix = good;
  n.state = NAT64_STATE_IPV6_ONLY;
  EXPECT_TRUE(can_use_ipv6(&n));
  EXPECT_FALSE(can_use_ipv4(&n));
  sockaddr_storage pop{};
  convert_ipv4_to_sockaddr(ip("198.18.0.7"), htons(443), &pop);
  ASSERT_TRUE(test_nat64_and_convert_if_needed(&n, &pop, false, nullptr, "pop"));
  EXPECT_EQ(pop.ss_family, AF_INET6);
  EXPECT_EQ(get_port_host_order(&pop), 443);
  EXPECT_STREQ(get_static_ip_string(&pop), "64:ff9b::c612:7");
  EXPECT_EQ(get_ipv4_addr_from_ipv6(&pop), ip("198.18.0.7"));
  EXPECT_TRUE(is_ipv6_from_ipv4(&n, &pop));
  n.state = NAT64_STATE_DUAL_STACK;
  n.option = 1;
  EXPECT_FALSE(can_use_ipv6(&n));
  EXPECT_TRUE(can_use_ipv4(&n));
  sockaddr_storage pop2{};
  convert_ipv4_to_sockaddr(ip("198.18.0.7"), htons(443), &pop2);
  EXPECT_FALSE(test_nat64_and_convert_if_needed(&n, &pop2, false, nullptr, "pop"));
  EXPECT_TRUE(test_nat64_and_convert_if_needed(&n, &pop2, true, nullptr, "pop"));
}

TEST(Files, ReadWriteExtension) {
  const auto dir = std::filesystem::temp_directory_path() / ("zavolib_files_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string p = (dir / "f.json").string();
  ASSERT_EQ(file_write(p.c_str(), "{\"a\":1}", 7), 0);
  char* text = nullptr;
  size_t len = 0;
  ASSERT_EQ(file_read(p.c_str(), &text, &len), 0);
  EXPECT_EQ(std::string(text, len), "{\"a\":1}");
  std::free(text);
  EXPECT_EQ(file_read(p.c_str(), nullptr, &len), -EINVAL);
  EXPECT_LT(file_read((dir / "missing").c_str(), &text, &len), 0);
  // Atomic replace: no temporary file is left beside the target.
  ASSERT_EQ(file_write(p.c_str(), "x", 1), 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  ASSERT_EQ(file_copy(p.c_str(), (dir / "g").c_str()), 0);
  bool expired = true;
  EXPECT_EQ(file_is_expired_by_mins((dir / "g").c_str(), 1, &expired), 0);
  EXPECT_FALSE(expired);
  std::filesystem::remove_all(dir);

  EXPECT_STREQ(get_filename_extension("/a/.hidden"), "");
  EXPECT_STREQ(get_filename_extension("dir.old/file"), "");
  EXPECT_STREQ(get_filename_extension("log.tar.gz"), ".gz");
  EXPECT_STREQ(get_filename_extension("name."), "");
}

TEST(Numbers, DistanceRttAndFiniteParse) {
  EXPECT_NEAR(km_distance_between_coordinates(0, 0, 0, 1), 111.2, 0.1);
  // Identical points: the rounded cosine can exceed 1; the distance must be 0, not NaN.
  for (double lat : {0.0, 32.0853, 51.5074, -33.8688, 89.9}) {
    const double d = km_distance_between_coordinates(lat, 34.7818, lat, 34.7818);
    EXPECT_FALSE(std::isnan(d)) << lat;
    EXPECT_EQ(d, 0.0) << lat;
  }
  rtt_record r{};
  update_rtt(&r, 0);
  EXPECT_EQ(r.count, 0u);
  update_rtt(&r, 10);
  update_rtt(&r, 21);
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(r.avg, 15u);
  EXPECT_EQ(r.min, 10u);
  EXPECT_EQ(r.max, 21u);
  EXPECT_EQ(r.last, 21u);
  EXPECT_EQ(zavo_get_monotonic_time_diff(3, 5), 0u);

  double v = 0;
  EXPECT_TRUE(zavo::parse_finite_double("1.5  ", v));
  EXPECT_EQ(v, 1.5);
  EXPECT_FALSE(zavo::parse_finite_double("1.5x", v));
  EXPECT_FALSE(zavo::parse_finite_double("inf", v));
  EXPECT_FALSE(zavo::parse_finite_double("", v));
  EXPECT_FALSE(zavo::parse_finite_double(nullptr, v));
}

TEST(JsonReaders, CjsonTypedReaders) {
  cJSON* o = cJSON_Parse(
      R"({"b1":"1","b2":"yes","i1":"12","i2":"12a","i3":"","i4":3000000000,"u":"-1","s":"abc","n":2.9,"t":true})");
  ASSERT_NE(o, nullptr);
  bool b = false;
  EXPECT_TRUE(json_get_bool_field(o, "b1", &b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(json_get_bool_field(o, "b2", &b));
  EXPECT_TRUE(json_get_bool_field(o, "t", &b));
  int32_t i = 7;
  EXPECT_TRUE(json_get_int_field(o, "i1", &i));
  EXPECT_EQ(i, 12);
  EXPECT_FALSE(json_get_int_field(o, "i2", &i));
  EXPECT_TRUE(json_get_int_field(o, "i3", &i));
  EXPECT_EQ(i, 0);
  EXPECT_FALSE(json_get_int_field(o, "i4", &i));
  EXPECT_TRUE(json_get_int_field(o, "n", &i));
  EXPECT_EQ(i, 2);
  uint32_t u = 5;
  EXPECT_FALSE(json_get_uint32_field(o, "u", &u));
  EXPECT_EQ(u, 5u);
  EXPECT_TRUE(json_get_uint32_field(o, "i4", &u));
  EXPECT_EQ(u, 3000000000u);
  char small[3];
  EXPECT_FALSE(json_get_str_field_copy(o, "s", small, sizeof small));
  char fits[4];
  EXPECT_TRUE(json_get_str_field_copy(o, "s", fits, sizeof fits));
  EXPECT_STREQ(fits, "abc");
  char* d = json_get_str_field_dup_optional(o, "missing", "default", 3);
  EXPECT_STREQ(d, "def");
  std::free(d);
  EXPECT_EQ(json_get_uint32_field_optional(o, "missing", 9u), 9u);
  cJSON_Delete(o);

  nlohmann::json j = {{"a", "17"}, {"b", -1}, {"c", 4.7}, {"d", "x"}};
  uint32_t v = 0;
  EXPECT_TRUE(json_get_uint32_field(j, "a", v));
  EXPECT_EQ(v, 17u);
  EXPECT_FALSE(json_get_uint32_field(j, "b", v));
  EXPECT_TRUE(json_get_uint32_field(j, "c", v));
  EXPECT_EQ(v, 4u);
  uint64_t w = 0;
  EXPECT_FALSE(json_get_uint64_field(j, "c", w));
  EXPECT_EQ(json_get_string_field(j, "d", "def"), "x");
  EXPECT_EQ(json_get_string_field(j, "b", "def"), "def");
}

}  // namespace
