#include "ZavoSharedUtils/SimplePing.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "SourceTaggedLog.hpp"
#include "zavo/sysconfig/socket_binding.hpp"

namespace zavo {

namespace lvl = spdlog::level;
using Bytes = SimplePing::Bytes;

namespace {

constexpr const char* kFile = "SimplePing";
constexpr std::size_t kMaxDatagram = 65535;
constexpr std::uint8_t kEchoRequest4 = 8, kEchoReply4 = 0, kEchoRequest6 = 128, kEchoReply6 = 129;
constexpr std::uint16_t kWrappedWindow = 120;

void log(lvl::level_enum level, const char* function, const std::string& msg) {
  detail::logTagged(level, kFile, function, msg);
}

PingError posixError(int code) { return PingError{PingError::NSPOSIXErrorDomain, code, std::nullopt}; }

std::uint16_t readBE16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void writeBE16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v & 0xff);
}

std::uint16_t randomIdentifier() {
  std::uint32_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) r = static_cast<std::uint32_t>(::getpid());
  return static_cast<std::uint16_t>(r & 0xffff);
}

// The IP address bytes of a socket address, or none for another family.
std::optional<Bytes> addressBytes(const Bytes& sa) {
  if (sa.size() >= sizeof(sockaddr_in) && reinterpret_cast<const sockaddr*>(sa.data())->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa.data());
    auto* p = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    return Bytes(p, p + sizeof in->sin_addr);
  }
  if (sa.size() >= sizeof(sockaddr_in6) && reinterpret_cast<const sockaddr*>(sa.data())->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa.data());
    auto* p = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
    return Bytes(p, p + sizeof in6->sin6_addr);
  }
  return std::nullopt;
}

}  // namespace

std::string PingError::localizedDescription() const {
  if (domain == NSPOSIXErrorDomain) return std::strerror(code);
  if (getAddrInfoFailure) return std::string("The host name could not be resolved: ") + ::gai_strerror(*getAddrInfoFailure);
  if (code == 1) return "The host has no address of the requested family.";
  return "The host name could not be resolved.";
}

// Reads the socket on a thread of its own and hands each datagram, with the
// address it came from, to the executor. Ends when stopped or after a failed read.
struct SimplePing::Reader {
  int wake = -1;
  std::thread thread;

  Reader(int fd, std::uint64_t generation, std::weak_ptr<SimplePing> owner, Executor executor) {
    wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    thread = std::thread([fd, generation, owner = std::move(owner), executor = std::move(executor), w = wake] {
      Bytes buffer(kMaxDatagram);
      for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {w, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          int e = errno;
          executor([owner, generation, e] {
            if (auto s = owner.lock()) s->readData(generation, {}, {}, e);
          });
          return;
        }
        if (fds[1].revents) return;
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &fromLen);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        int e = n < 0 ? errno : (n == 0 ? EPIPE : 0);
        Bytes packet = n > 0 ? Bytes(buffer.begin(), buffer.begin() + n) : Bytes{};
        Bytes source(reinterpret_cast<std::uint8_t*>(&from), reinterpret_cast<std::uint8_t*>(&from) + fromLen);
        executor([owner, generation, packet = std::move(packet), source = std::move(source), e]() mutable {
          if (auto s = owner.lock()) s->readData(generation, std::move(packet), std::move(source), e);
        });
        if (e) return;
      }
    });
  }

  ~Reader() {
    std::uint64_t one = 1;
    if (::write(wake, &one, sizeof one) < 0) {
      // The thread also ends on its next failed read; nothing else to do.
    }
    if (thread.joinable()) thread.join();
    ::close(wake);
  }
};

std::shared_ptr<SimplePing> SimplePing::create(std::string hostName, Executor executor) {
  if (hostName.empty()) throw std::invalid_argument("SimplePing needs a host name");
  if (!executor) throw std::invalid_argument("SimplePing needs an executor");
  return std::make_shared<SimplePing>(Private{}, std::move(hostName), std::move(executor));
}

SimplePing::SimplePing(Private, std::string hostName, Executor executor)
    : hostName_(std::move(hostName)), executor_(std::move(executor)), identifier_(randomIdentifier()) {}

SimplePing::~SimplePing() { stop(); }

int SimplePing::hostAddressFamily() const {
  if (!hostAddress_ || hostAddress_->size() < sizeof(sockaddr)) return 0;
  return reinterpret_cast<const sockaddr*>(hostAddress_->data())->sa_family;
}

void SimplePing::start() {
  if (resolving_ || hostAddress_ || socket_ >= 0) throw std::logic_error("SimplePing::start while not idle");
  resolving_ = true;
  const std::uint64_t generation = ++generation_;
  // getaddrinfo blocks and cannot be cancelled: it runs on a thread of its
  // own, and a result that arrives after stop() is dropped.
  std::thread([host = hostName_, executor = executor_, owner = weak_from_this(), generation] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
    std::vector<Bytes> addresses;
    for (addrinfo* a = rc == 0 ? result : nullptr; a; a = a->ai_next) {
      auto* p = reinterpret_cast<const std::uint8_t*>(a->ai_addr);
      addresses.emplace_back(p, p + a->ai_addrlen);
    }
    if (result) ::freeaddrinfo(result);
    executor([owner, generation, rc, addresses = std::move(addresses)]() mutable {
      if (auto s = owner.lock()) s->hostResolutionDone(generation, rc, std::move(addresses));
    });
  }).detach();
}

void SimplePing::hostResolutionDone(std::uint64_t generation, int gaiError, std::vector<Bytes> addresses) {
  if (generation != generation_ || !resolving_) return;
  stopHostResolution();
  if (gaiError != 0) {
    didFailWithError(PingError{PingError::kCFErrorDomainCFNetwork, 2, gaiError});
    return;
  }
  for (const auto& a : addresses) {
    if (a.size() < sizeof(sockaddr)) continue;
    int family = reinterpret_cast<const sockaddr*>(a.data())->sa_family;
    if ((family == AF_INET && addressStyle != 2) || (family == AF_INET6 && addressStyle != 1)) {
      hostAddress_ = a;
      break;
    }
  }
  if (!hostAddress_) {
    didFailWithError(PingError{PingError::kCFErrorDomainCFNetwork, 1, std::nullopt});
    return;
  }
  startWithHostAddress();
}

void SimplePing::startWithHostAddress() {
  int err = 0;
  int fd = -1;
  switch (hostAddressFamily()) {
    case AF_INET: fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP); break;
    case AF_INET6: fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMPV6); break;
    default: err = EAFNOSUPPORT;
  }
  raw_ = false;
  if (!err && fd < 0 && (errno == EACCES || errno == EPERM)) {
    // No ICMP datagram sockets for this group: a service that may open raw
    // sockets uses one of those.
    fd = ::socket(hostAddressFamily(), SOCK_RAW | SOCK_CLOEXEC,
                  hostAddressFamily() == AF_INET6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
    if (fd >= 0) {
      raw_ = true;
      log(lvl::debug, __func__, "ICMP datagram sockets are not allowed for this group; using a raw socket");
    } else {
      log(lvl::err, __func__,
          "ICMP datagram sockets are not allowed for this group (net.ipv4.ping_group_range), nor raw sockets");
      errno = EACCES;
    }
  }
  if (!err && fd < 0) err = errno;
  if (!err) err = bindToInterfaceIfAny(fd);
  if (!err) {
    try {
      reader_ = std::make_unique<Reader>(fd, generation_, weak_from_this(), executor_);
    } catch (const std::system_error& e) {
      err = e.code().value();
    }
  }
  if (err) {
    if (fd >= 0) ::close(fd);
    didFailWithError(posixError(err));
    return;
  }
  socket_ = fd;
  if (auto d = liveDelegate()) d->simplePingDidStartWithAddress(*this, *hostAddress_);
}

int SimplePing::bindToInterfaceIfAny(int fd) {
  const int family = hostAddressFamily();
  sockaddr_storage ss{};
  socklen_t len = 0;
  void* addressField = nullptr;
  in_port_t* portField = nullptr;
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    addressField = &in6->sin6_addr;
    portField = &in6->sin6_port;
    len = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    addressField = &in->sin_addr;
    portField = &in->sin_port;
    len = sizeof(sockaddr_in);
  }
  const char* familyName = family == AF_INET6 ? "IPv6" : "IPv4";
  if (raw_ && !sourceIPAddress) return 0;  // a raw socket needs no port, so no binding
  if (sourceIPAddress) {
    log(lvl::info, __func__, "Attempting to bind to interface IP: " + *sourceIPAddress);
    if (::inet_pton(family, sourceIPAddress->c_str(), addressField) != 1) {
      log(lvl::err, __func__, std::string("inet_pton failed for ") + familyName + " address: " + *sourceIPAddress);
      return EINVAL;
    }
  }
  // The port of an ICMP datagram socket is the echo identifier.
  *portField = raw_ ? 0 : htons(identifier_);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  if (rc != 0 && errno == EADDRINUSE && !raw_) {
    *portField = 0;  // another socket has this identifier: let the kernel choose one
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  }
  if (rc != 0) {
    int e = errno;
    log(lvl::err, __func__, "Bind failed with error: " + std::to_string(e) + " (" + std::strerror(e) + ")");
    return e;
  }
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  if (!raw_ && ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen) == 0)
    identifier_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  if (!sourceIPAddress) return 0;
  log(lvl::info, __func__, std::string("Successfully bound to ") + familyName + " address: " + *sourceIPAddress);

  // The address alone does not pick the outgoing interface on Linux: the
  // product's binding helper ties the socket to the interface holding it.
  auto ifname = zavo::sysconfig::interfaceHoldingAddress(*sourceIPAddress);
  if (!ifname) {
    log(lvl::err, __func__, "No interface owns " + *sourceIPAddress);
    return EADDRNOTAVAIL;
  }
  zavo::sysconfig::SocketBinding binding;
  binding.interfaceName = *ifname;
  if (const int e = zavo::sysconfig::bindSocket(fd, binding)) {
    log(lvl::err, __func__, "Binding to interface " + *ifname + " failed with error: " + std::to_string(e) + " (" +
                                std::strerror(e) + ")");
    return e;
  }
  log(lvl::info, __func__, "Bound to interface " + *ifname);
  return 0;
}

Bytes SimplePing::defaultPayload(std::uint16_t sequenceNumber) {
  char text[64];
  int n = std::snprintf(text, sizeof text, "%28d bottles of beer on the wall", 99 - (sequenceNumber % 100));
  return Bytes(text, text + n);
}

std::uint16_t SimplePing::internetChecksum(const std::uint8_t* data, std::size_t length) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>((data[i] << 8) | data[i + 1]);
  if (i < length) sum += static_cast<std::uint32_t>(data[i] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

Bytes SimplePing::pingPacket(std::uint8_t type, const Bytes& payload, bool requiresChecksum) const {
  Bytes packet(8 + payload.size(), 0);
  packet[0] = type;
  packet[1] = 0;
  writeBE16(&packet[4], identifier_);
  writeBE16(&packet[6], nextSequenceNumber_);
  std::copy(payload.begin(), payload.end(), packet.begin() + 8);
  if (requiresChecksum) writeBE16(&packet[2], internetChecksum(packet.data(), packet.size()));
  return packet;
}

void SimplePing::sendPingWithData(const std::optional<Bytes>& data) {
  if (!hostAddress_) throw std::logic_error("SimplePing::sendPingWithData while not running");
  const int family = hostAddressFamily();
  if (family != AF_INET && family != AF_INET6) throw std::logic_error("SimplePing: target family");
  const Bytes payload = data ? *data : defaultPayload(nextSequenceNumber_);
  const Bytes packet = family == AF_INET6 ? pingPacket(kEchoRequest6, payload, false)
                                          : pingPacket(kEchoRequest4, payload, true);
  const std::uint16_t sequence = nextSequenceNumber_;
  int err = 0;
  if (socket_ < 0) {
    err = EBADF;
  } else {
    ssize_t n = ::sendto(socket_, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(hostAddress_->data()),
                         static_cast<socklen_t>(hostAddress_->size()));
    if (n < 0) err = errno ? errno : ENOBUFS;
    else if (static_cast<std::size_t>(n) != packet.size()) err = ENOBUFS;
  }
  if (auto d = liveDelegate()) {
    if (err) d->simplePingDidFailToSendPacket(*this, packet, sequence, posixError(err));
    else d->simplePingDidSendPacket(*this, packet, sequence);
  }
  ++nextSequenceNumber_;
  if (nextSequenceNumber_ == 0) nextSequenceNumberHasWrapped_ = true;
}

bool SimplePing::validateSequenceNumber(std::uint16_t sequenceNumber) const {
  if (nextSequenceNumberHasWrapped_)
    return static_cast<std::uint16_t>(nextSequenceNumber_ - sequenceNumber) < kWrappedWindow;
  return sequenceNumber < nextSequenceNumber_;
}

std::optional<std::size_t> SimplePing::icmpHeaderOffsetInIPv4Packet(const Bytes& packet) {
  if (packet.size() < 28 || (packet[0] & 0xF0) != 0x40 || packet[9] != IPPROTO_ICMP) return std::nullopt;
  const std::size_t headerLength = (packet[0] & 0x0F) * 4u;
  if (packet.size() < headerLength + 8) return std::nullopt;
  return headerLength;
}

std::optional<std::uint16_t> SimplePing::validatePingResponsePacket(Bytes& packet, const Bytes& sourceAddress) const {
  const int family = hostAddressFamily();
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  std::size_t offset = 0;
  if (family == AF_INET && raw_) {
    auto found = icmpHeaderOffsetInIPv4Packet(packet);
    if (!found) return std::nullopt;
    offset = *found;
  }
  // A datagram socket's kernel has already removed the IPv4 header.
  if (packet.size() < offset + 8) return std::nullopt;
  const std::uint8_t* icmp = packet.data() + offset;
  const std::size_t icmpLength = packet.size() - offset;
  if (family == AF_INET) {
    Bytes copy(icmp, icmp + icmpLength);
    copy[2] = copy[3] = 0;
    if (internetChecksum(copy.data(), copy.size()) != readBE16(&icmp[2])) return std::nullopt;
    if (icmp[0] != kEchoReply4) return std::nullopt;
  } else if (icmp[0] != kEchoReply6) {
    return std::nullopt;
  }
  if (icmp[1] != 0 || readBE16(&icmp[4]) != identifier_) return std::nullopt;
  const std::uint16_t sequence = readBE16(&icmp[6]);
  if (!validateSequenceNumber(sequence)) return std::nullopt;
  // A reply counts only from the host asked: the kernel matches replies to a
  // datagram socket by identifier alone, and a raw socket sees them all.
  auto from = addressBytes(sourceAddress), to = addressBytes(*hostAddress_);
  if (!from || !to || *from != *to) return std::nullopt;
  packet.erase(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(offset));
  return sequence;
}

void SimplePing::readData(std::uint64_t generation, Bytes packet, Bytes source, int error) {
  if (generation != generation_ || socket_ < 0) return;
  if (error) {
    didFailWithError(posixError(error));
    return;
  }
  // A packet that fails the checks is left as received.
  auto sequence = validatePingResponsePacket(packet, source);
  auto d = liveDelegate();
  if (!d) return;
  if (sequence) d->simplePingDidReceivePingResponsePacket(*this, packet, *sequence);
  else d->simplePingDidReceiveUnexpectedPacket(*this, packet);
}

void SimplePing::setStateForTesting(Bytes hostAddress, std::uint16_t next, bool wrapped, std::uint16_t identifier,
                                    bool raw) {
  hostAddress_ = std::move(hostAddress);
  raw_ = raw;
  nextSequenceNumber_ = next;
  nextSequenceNumberHasWrapped_ = wrapped;
  identifier_ = identifier;
}

void SimplePing::stop() {
  stopHostResolution();
  stopSocket();
  hostAddress_.reset();
}

void SimplePing::stopHostResolution() {
  if (resolving_) {
    resolving_ = false;
    ++generation_;  // a resolution still running is forgotten
  }
}

void SimplePing::stopSocket() {
  if (socket_ < 0 && !reader_) return;
  reader_.reset();  // joins the reader before its descriptor closes
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  ++generation_;
}

void SimplePing::didFailWithError(const PingError& error) {
  // The delegate may drop its last reference to the pinger in the callback.
  auto keepAlive = shared_from_this();
  stop();
  if (auto d = liveDelegate()) d->simplePingDidFailWithError(*this, error);
}

}  // namespace zavo
