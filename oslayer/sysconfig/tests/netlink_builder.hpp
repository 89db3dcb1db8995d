#pragma once
// Builds rtnetlink messages byte by byte, for parser tests and seed corpora.
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zavo::sysconfig::testsupport {

class MessageBuilder {
 public:
  MessageBuilder(std::uint16_t type, std::uint32_t seq = 1, std::uint16_t flags = 0) {
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_seq = seq;
    h.nlmsg_flags = flags;
    append(&h, sizeof h);
  }
  template <typename T>
  MessageBuilder& body(const T& t) {
    append(&t, sizeof t);
    pad();
    return *this;
  }
  MessageBuilder& attr(std::uint16_t type, const void* data, std::size_t n) {
    rtattr a{};
    a.rta_type = type;
    a.rta_len = static_cast<std::uint16_t>(sizeof a + n);
    append(&a, sizeof a);
    append(data, n);
    pad();
    return *this;
  }
  MessageBuilder& attrU32(std::uint16_t type, std::uint32_t v) { return attr(type, &v, sizeof v); }
  MessageBuilder& attrString(std::uint16_t type, const std::string& s) { return attr(type, s.c_str(), s.size() + 1); }
  MessageBuilder& attrBytes(std::uint16_t type, std::vector<std::uint8_t> b) { return attr(type, b.data(), b.size()); }
  std::vector<std::uint8_t> build() const {
    auto out = bytes_;
    const std::uint32_t len = static_cast<std::uint32_t>(out.size());
    std::memcpy(out.data(), &len, sizeof len);
    return out;
  }

 private:
  void append(const void* p, std::size_t n) {
    if (n == 0) return;
    const std::size_t at = bytes_.size();
    bytes_.resize(at + n);
    std::memcpy(bytes_.data() + at, p, n);
  }
  void pad() {
    while (bytes_.size() % 4) bytes_.push_back(0);
  }
  std::vector<std::uint8_t> bytes_;
};

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace zavo::sysconfig::testsupport
