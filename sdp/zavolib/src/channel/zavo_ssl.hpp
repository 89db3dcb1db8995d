// Secure channel to a PoP: DTLS 1.2 over UDP or TLS over TCP, with the
// ClientHello extension 65287, root-key pinning and DTLS reset detection.
//
// Trust model: OpenSSL's own verification is off (no validity or host-name
// checks); trust rests on the root of the presented chain having a pinned
// public-key hash (a deployment setting) and on every certificate of the
// chain being issued and signed by the next one. Log module "ssl".
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct context;

namespace zavo::zavolib {

enum ssl_transport_layer : int { SSL_TRANSPORT_UDP = 0, SSL_TRANSPORT_TCP = 1 };

// Channel results (handshake and set-up).
enum : int {
  ZSSL_OK = 0,
  ZSSL_NO_SERVER = -1,
  ZSSL_SERVER_HELLO_DONE = -2,
  ZSSL_NOT_FINISHED = -3,
  ZSSL_TLS_ERROR = -4,
  ZSSL_OS = -5,
  ZSSL_CANCELLED = -6,
  ZSSL_NO_DTLS_TIMER = -7,
  ZSSL_DTLS_RESET = -8,
  ZSSL_SSL = -9,
  ZSSL_NETWORK_UNREACHABLE = -10,
  ZSSL_WAIT_FAILED = -11,
};

// Read errors reported by read().
enum : int {
  READ_ERR_NONE = 0,
  READ_ERR_TLS = 1,
  READ_ERR_NO_DATA = 2,
  READ_ERR_SYSCALL_FATAL = 5,
  READ_ERR_PEER_CLOSED = 6,
  READ_ERR_DTLS_RESET = 8,
  READ_ERR_CORRUPT = 9,  // framing: set by the transfer layer
};

enum handshake_state : int {
  HANDSHAKE_IDLE = 0,
  HANDSHAKE_STARTED = 1,
  HANDSHAKE_SERVER_ANSWER = 2,
  HANDSHAKE_DONE = 3,
  HANDSHAKE_BAD_KEYS = 4,
};

constexpr unsigned kClientHelloExtType = 65287;
constexpr uint64_t kDtlsResetSequence = 65290;

#pragma pack(push, 1)
struct _dtls_record_header_t {
  uint8_t content_type;
  uint8_t version[2];
  uint8_t epoch[2];
  uint8_t sequence[6];
  uint8_t length[2];
};
#pragma pack(pop)
static_assert(sizeof(_dtls_record_header_t) == 13);

struct ReadTimingInfo {
  uint64_t received_us = 0;
  uint64_t decoded_us = 0;
};

class ICancellation {
 public:
  virtual ~ICancellation() = default;
  virtual bool isCancelled() const = 0;
};

class IProcessUpstreamData {
 public:
  virtual ~IProcessUpstreamData() = default;
  virtual int processUpstreamData() = 0;
};

class ICryptoServices {
 public:
  virtual ~ICryptoServices() = default;
  virtual const char* getVersion() = 0;
  virtual void clearErrors() = 0;
  virtual void sha256Digest(const void* data, size_t len, unsigned char out[32]) = 0;
  virtual unsigned char* zavo_simple_hmac(const void* key, size_t key_len, const void* data, size_t data_len,
                                          unsigned char* out, unsigned int* out_len) = 0;
};

class OpenSSLCryptoProvider final : public ICryptoServices {
 public:
  const char* getVersion() override;
  void clearErrors() override;
  void sha256Digest(const void* data, size_t len, unsigned char out[32]) override;
  unsigned char* zavo_simple_hmac(const void* key, size_t key_len, const void* data, size_t data_len,
                                  unsigned char* out, unsigned int* out_len) override;
};

// Installs the process-wide provider; refuses (false, caller keeps it) when
// absent, or when one is installed and replace is false.
bool registerCryptoService(std::unique_ptr<ICryptoServices>& provider, bool replace);
ICryptoServices& crypto();  // contract: a provider is installed
bool cryptoInstalled();
void calc_sha256(const void* data, size_t len, unsigned char out[32]);

class ZavoSslBase {
 public:
  ZavoSslBase();
  virtual ~ZavoSslBase() = default;
  ZavoSslBase(const ZavoSslBase&) = delete;
  ZavoSslBase& operator=(const ZavoSslBase&) = delete;

  virtual const char* sslClientName() const = 0;
  virtual void setUpstreamDataProcessor(IProcessUpstreamData* p) { upstream_ = p; }
  virtual int initClient(ssl_transport_layer layer) = 0;
  virtual int setupSocket(ssl_transport_layer layer, const sockaddr_storage& pop, uint16_t local_port,
                          context* ctx) = 0;
  virtual void closeClient() = 0;
  virtual int write(const void* data, int len, int* wire_bytes, int* tls_error) = 0;
  virtual int read(void* buf, int size, int* wire_bytes, int* read_error, ReadTimingInfo* timing) = 0;
  virtual int handshake(const sockaddr_storage& pop, int total_sec, const ICancellation* cancel) = 0;
  virtual int isTcp() const = 0;
  virtual int getSocket() const = 0;
  virtual void setSocket(int fd) = 0;
  virtual int waitForSocketDataAvailable(int timeout_ms) = 0;
  // Bit 0: socket readable; bit 1: pipe readable; <= 0 time-out or error.
  virtual int waitForSocketDataOrWorkerMsg(int pipe_fd, int timeout_ms);
  virtual void logSocketEndpoints() = 0;
  virtual int auxQuery() { return 0; }
  virtual bool leafSignedByNext(X509* cert, X509* issuer);
  virtual BIO* createBioForUdp(int fd) = 0;
  virtual BIO* createBioForTcp(int fd) = 0;

  static void initClientExtData();
  static int setClientExtData(unsigned ext_type, const unsigned char** out, size_t* out_len);
  static bool verifyCertificatePubkeyHash(const char* hash, size_t len);
  static bool isDtlsResetPacket(const _dtls_record_header_t& h);

 protected:
  IProcessUpstreamData* upstream_ = nullptr;
};

class ZavoSSLClientOpenSSL : public ZavoSslBase {
 public:
  ZavoSSLClientOpenSSL() = default;
  ~ZavoSSLClientOpenSSL() override { closeClient(); }

  const char* sslClientName() const override { return "ZavoSSL Client OpenSSL (base)"; }
  int initClient(ssl_transport_layer layer) override;
  int setupSocket(ssl_transport_layer layer, const sockaddr_storage& pop, uint16_t local_port,
                  context* ctx) override;
  void closeClient() override;
  int write(const void* data, int len, int* wire_bytes, int* tls_error) override;
  int read(void* buf, int size, int* wire_bytes, int* read_error, ReadTimingInfo* timing) override;
  int handshake(const sockaddr_storage& pop, int total_sec, const ICancellation* cancel) override;
  int isTcp() const override { return is_tcp_; }
  int getSocket() const override { return socket_; }
  void setSocket(int fd) override { socket_ = fd; }
  int waitForSocketDataAvailable(int timeout_ms) override;
  void logSocketEndpoints() override;
  BIO* createBioForUdp(int fd) override;
  BIO* createBioForTcp(int fd) override;

  static int handshakeState();
  static bool dtlsResetSeen();

 private:
  int initClientInternal(ssl_transport_layer layer);
  void closeClientInternal();
  int pinningVerifyCertificate();

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* bio_ = nullptr;
  int socket_ = -1;
  int is_tcp_ = 0;
  int syscall_errors_ = 0;
};

int zavo_ssl_error_to_zavo_error(int channel_code);
int ssl_socket_setup_helper(ssl_transport_layer layer, const sockaddr_storage& pop, uint16_t local_port,
                            context* ctx, int* out);
void zavo_openssl_init();
void zavo_openssl_cleanup();
// Base64 SHA-256 of the certificate's DER SubjectPublicKeyInfo; "" on failure.
std::string extract_hash_from_pubkey(X509* cert);

}  // namespace zavo::zavolib
