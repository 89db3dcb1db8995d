#pragma once
// SimplePing: ICMP echo requests to one host over IPv4 or IPv6, on the
// unprivileged ICMP datagram sockets of Linux.
//
// On Linux the kernel owns the echo identifier of a datagram ICMP socket (it
// is the socket's bound "port") and strips the IPv4 header from what it
// delivers. So the pinger binds its socket with its identifier as the port,
// and validates replies as bare ICMP messages. Where the system allows no
// ICMP datagram sockets to the caller's group (net.ipv4.ping_group_range) and
// the caller may open raw ones (a root service), it uses a raw socket
// instead: IPv4 replies then carry their IP header, which is checked and
// removed, and the identifier is the pinger's own. With a source address it also
// binds the socket to the interface that owns the address (SO_BINDTODEVICE):
// binding an address alone does not choose the outgoing interface on Linux.
//
// All work runs through the executor given at creation (the process's main
// queue): resolution results, received packets and every delegate callback.
// The owner calls start, sendPingWithData and stop there as well. Name
// resolution and socket reads block on threads of their own, which only hand
// results to the executor.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zavo {

class SimplePing;

struct PingError {
  static constexpr const char* kCFErrorDomainCFNetwork = "kCFErrorDomainCFNetwork";
  static constexpr const char* NSPOSIXErrorDomain = "NSPOSIXErrorDomain";
  std::string domain;
  int code = 0;
  // For name-resolution failures: the resolver's own error number.
  std::optional<int> getAddrInfoFailure;
  std::string localizedDescription() const;
};

// Every callback is optional; the defaults do nothing.
class SimplePingDelegate {
 public:
  virtual ~SimplePingDelegate() = default;
  virtual void simplePingDidStartWithAddress(SimplePing&, const std::vector<std::uint8_t>& /*address*/) {}
  virtual void simplePingDidFailWithError(SimplePing&, const PingError&) {}
  virtual void simplePingDidSendPacket(SimplePing&, const std::vector<std::uint8_t>& /*packet*/,
                                       std::uint16_t /*sequenceNumber*/) {}
  virtual void simplePingDidFailToSendPacket(SimplePing&, const std::vector<std::uint8_t>& /*packet*/,
                                             std::uint16_t /*sequenceNumber*/, const PingError&) {}
  virtual void simplePingDidReceivePingResponsePacket(SimplePing&, const std::vector<std::uint8_t>& /*packet*/,
                                                      std::uint16_t /*sequenceNumber*/) {}
  virtual void simplePingDidReceiveUnexpectedPacket(SimplePing&, const std::vector<std::uint8_t>& /*packet*/) {}
};

class SimplePing : public std::enable_shared_from_this<SimplePing> {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Executor = std::function<void(std::function<void()>)>;

  // `hostName` must not be empty (std::invalid_argument).
  static std::shared_ptr<SimplePing> create(std::string hostName, Executor executor);
  ~SimplePing();
  SimplePing(const SimplePing&) = delete;
  SimplePing& operator=(const SimplePing&) = delete;

  // Set before start().
  std::weak_ptr<SimplePingDelegate> delegate;
  int addressStyle = 0;  // 0 either family (first address), 1 IPv4 only, 2 IPv6 only
  std::optional<std::string> sourceIPAddress;

  void start();                                          // only when idle (std::logic_error)
  void sendPingWithData(const std::optional<Bytes>& data);  // only while running (std::logic_error)
  void stop();

  const std::string& hostName() const { return hostName_; }
  const std::optional<Bytes>& hostAddress() const { return hostAddress_; }
  // AF_INET, AF_INET6, or 0 without an address.
  int hostAddressFamily() const;
  // Chosen at random at creation; when another socket of this machine already
  // has it, the kernel's choice at start.
  std::uint16_t identifier() const { return identifier_; }
  std::uint16_t nextSequenceNumber() const { return nextSequenceNumber_; }
  bool nextSequenceNumberHasWrapped() const { return nextSequenceNumberHasWrapped_; }

  // Building blocks, public for the tests.
  static Bytes defaultPayload(std::uint16_t sequenceNumber);
  static std::uint16_t internetChecksum(const std::uint8_t* data, std::size_t length);
  // The echo request for this pinger's identifier and next sequence number.
  Bytes pingPacket(std::uint8_t type, const Bytes& payload, bool requiresChecksum) const;
  // Checks a received packet and the address it came from; gives the
  // sequence number of a valid reply to this pinger, after removing an IPv4
  // header (raw sockets) from `packet`.
  std::optional<std::uint16_t> validatePingResponsePacket(Bytes& packet, const Bytes& sourceAddress) const;
  // Offset of the ICMP message in an IPv4 packet with its header, or none.
  static std::optional<std::size_t> icmpHeaderOffsetInIPv4Packet(const Bytes& packet);
  // True while running on a raw socket.
  bool usesRawSocket() const { return raw_; }
  bool validateSequenceNumber(std::uint16_t sequenceNumber) const;
  // Test hook: the state validation depends on.
  void setStateForTesting(Bytes hostAddress, std::uint16_t next, bool wrapped, std::uint16_t identifier,
                          bool raw = false);

 private:
  struct Private {};

 public:
  SimplePing(Private, std::string hostName, Executor executor);

 private:
  struct Reader;

  void hostResolutionDone(std::uint64_t generation, int gaiError, std::vector<Bytes> addresses);
  void startWithHostAddress();
  int bindToInterfaceIfAny(int fd);
  void readData(std::uint64_t generation, Bytes packet, Bytes source, int error);
  void stopHostResolution();
  void stopSocket();
  void didFailWithError(const PingError& error);
  std::shared_ptr<SimplePingDelegate> liveDelegate() const { return delegate.lock(); }

  const std::string hostName_;
  Executor executor_;
  bool nextSequenceNumberHasWrapped_ = false;
  std::uint16_t identifier_;
  std::uint16_t nextSequenceNumber_ = 0;
  std::optional<Bytes> hostAddress_;
  bool resolving_ = false;
  std::uint64_t generation_ = 0;  // results of an earlier start are dropped
  int socket_ = -1;
  bool raw_ = false;
  std::unique_ptr<Reader> reader_;
};

}  // namespace zavo
