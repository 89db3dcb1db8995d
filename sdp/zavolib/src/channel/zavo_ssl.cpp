// Secure channel client over OpenSSL.
#include "channel/zavo_ssl.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/context.hpp"
#include "base/deployment_config.hpp"
#include "base/rt.hpp"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"
#include "base/zavo_os.h"
#include "base/zavo_utils.h"

namespace zavo::zavolib {

namespace {

// One tunnel per process: handshake progress and the reset flag are shared.
std::atomic<int> g_handshake_stt{HANDSHAKE_IDLE};
std::atomic<bool> g_dtls_reset{false};
std::once_flag g_ext_once;
unsigned char g_ext_data[8];

std::mutex g_crypto_mutex;
std::unique_ptr<ICryptoServices> g_cryptoServices;

std::once_flag g_openssl_once;

constexpr const char* kTcpCiphers = "DHE-RSA-AES128-GCM-SHA256";
constexpr const char* kUdpCiphers = "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384";
constexpr unsigned char kAlpn[] = {7, 'u', '8', 'o', 'm', 'g', '-', '1'};

std::string error_queue_text() {
  std::string out;
  unsigned long e;
  char buf[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

int ext_add_cb(SSL*, unsigned int ext_type, const unsigned char** out, size_t* outlen, int*, void*) {
  return ZavoSslBase::setClientExtData(ext_type, out, outlen);
}

int verify_cb(int preverify_ok, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  STACK_OF(X509)* chain = ssl ? SSL_get_peer_cert_chain(ssl) : nullptr;
  if (chain == nullptr) {
    ZLOG(ssl, 1, "Failed to retrieve the certificate chain");
    return preverify_ok;
  }
  if (X509_STORE_CTX_get_error_depth(store) != 0) return preverify_ok;  // log the chain once
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    ZLOG(ssl, 1, "cert #%d", i);
    if (c == nullptr) {
      ZLOG(ssl, 1, "Empty certificate");
      continue;
    }
    char subject[256], issuer[256];
    X509_NAME_oneline(X509_get_subject_name(c), subject, sizeof subject);
    X509_NAME_oneline(X509_get_issuer_name(c), issuer, sizeof issuer);
    ZLOG(ssl, 1, "Subject: %s", subject);
    ZLOG(ssl, 1, "Issuer:  %s", issuer);
    ZLOG(ssl, 1, "HASH:    %s", extract_hash_from_pubkey(c).c_str());
  }
  return preverify_ok;
}

void general_info_callback(const SSL* ssl, int where, int value) {
  if (where & SSL_CB_ALERT) {
    ZLOG(ssl, 3, "SSL3 alert %s:%s:%s", (where & SSL_CB_READ) ? "read" : "write", SSL_alert_type_string_long(value),
         SSL_alert_desc_string_long(value));
    if (std::strcmp(SSL_alert_desc_string_long(value), "unknown PSK identity") == 0) {
      ZLOG(ssl, 2, "HANDSHAKE_BAD_KEYS");
      g_handshake_stt = HANDSHAKE_BAD_KEYS;
    }
  }
  const char* state = SSL_state_string(ssl);
  if (std::strstr(state, "TRSD") != nullptr) {
    ZLOG(ssl, 2, "HANDSHAKE_SERVER_ANSWER (%s)", state);
    g_handshake_stt = HANDSHAKE_SERVER_ANSWER;
  } else if (where & SSL_CB_HANDSHAKE_START) {
    ZLOG(ssl, 2, "HANDSHAKE_STARTED");
    g_handshake_stt = HANDSHAKE_STARTED;
  } else if (where & SSL_CB_HANDSHAKE_DONE) {
    ZLOG(ssl, 2, "HANDSHAKE_DONE");
    g_handshake_stt = HANDSHAKE_DONE;
  }
  if (value == 0) {
    ZLOG(ssl, 4, "-- general_info_callback: error occurred.");
    return;
  }
  const char* what = (where & SSL_CB_HANDSHAKE_START) ? "HANDSHAKE START"
                     : (where & SSL_CB_HANDSHAKE_DONE) ? "HANDSHAKE DONE"
                                                        : "LOOP";
  ZLOG(ssl, 0, "+ %20.20s - %30.30s  - %5.10s ", what, SSL_state_string_long(ssl), state);
}

// Inspects datagrams as they are read, to spot the PoP's reset record (sent
// in the clear, so OpenSSL itself drops it silently).
long zavo_BIO_debug_callback_ex(BIO* bio, int oper, const char* argp, size_t, int, long, int ret, size_t* processed) {
  if (oper != (BIO_CB_READ | BIO_CB_RETURN) || ret <= 0 || processed == nullptr || argp == nullptr) return ret;
  if (*processed < sizeof(_dtls_record_header_t)) return ret;
  _dtls_record_header_t h;
  std::memcpy(&h, argp, sizeof h);
  if (ZavoSslBase::isDtlsResetPacket(h)) {
    g_dtls_reset = true;
    BIO_set_callback_ex(bio, nullptr);
  } else if (h.content_type == 23) {
    BIO_set_callback_ex(bio, nullptr);
  }
  return ret;
}

// The configured groups, or those of them this OpenSSL supports (3.0 has
// no post-quantum groups): a missing group must not leave the default list.
void set_groups(SSL_CTX* ctx, const std::string& groups) {
  if (SSL_CTX_set1_groups_list(ctx, groups.c_str()) == 1) return;
  ERR_clear_error();
  std::string supported;
  std::stringstream in(groups);
  std::string g;
  while (std::getline(in, g, ':')) {
    if (g.empty()) continue;
    if (SSL_CTX_set1_groups_list(ctx, g.c_str()) == 1) {
      if (!supported.empty()) supported += ':';
      supported += g;
    } else {
      ZLOG(ssl, 2, "key-exchange group %s is not available, skipped", g.c_str());
    }
    ERR_clear_error();
  }
  if (supported.empty() || SSL_CTX_set1_groups_list(ctx, supported.c_str()) != 1) {
    ZLOG(ssl, 4, "SSL_CTX_set1_groups_list - failed to set group list");
    ERR_clear_error();
  }
}

struct TimeLeft {
  int64_t usec;
};

}  // namespace

/* ----------------------------------------------------------- crypto */

const char* OpenSSLCryptoProvider::getVersion() {
  static char buf[256];
  std::snprintf(buf, sizeof buf, "%s, %s, %s", OpenSSL_version(OPENSSL_VERSION), OpenSSL_version(OPENSSL_PLATFORM),
                OpenSSL_version(OPENSSL_BUILT_ON));
  return buf;
}
void OpenSSLCryptoProvider::clearErrors() { ERR_clear_error(); }
void OpenSSLCryptoProvider::sha256Digest(const void* data, size_t len, unsigned char out[32]) {
  unsigned int n = 32;
  EVP_Digest(data, len, out, &n, EVP_sha256(), nullptr);
}
unsigned char* OpenSSLCryptoProvider::zavo_simple_hmac(const void* key, size_t key_len, const void* data,
                                                       size_t data_len, unsigned char* out, unsigned int* out_len) {
  return HMAC(EVP_sha256(), key, static_cast<int>(key_len), static_cast<const unsigned char*>(data), data_len, out,
              out_len);
}

bool registerCryptoService(std::unique_ptr<ICryptoServices>& provider, bool replace) {
  std::lock_guard<std::mutex> lock(g_crypto_mutex);
  if (!provider || (!replace && g_cryptoServices)) return false;
  g_cryptoServices = std::move(provider);
  return true;
}

bool cryptoInstalled() {
  std::lock_guard<std::mutex> lock(g_crypto_mutex);
  return g_cryptoServices != nullptr;
}

ICryptoServices& crypto() {
  std::lock_guard<std::mutex> lock(g_crypto_mutex);
  if (!g_cryptoServices) zavo_assert_failed("g_cryptoServices != nullptr", __func__, __LINE__, "Crypto services not initialized !!!");
  return *g_cryptoServices;
}

void calc_sha256(const void* data, size_t len, unsigned char out[32]) { crypto().sha256Digest(data, len, out); }

void zavo_openssl_init() {
  std::call_once(g_openssl_once, [] {
    ZLOG(ssl, 2, "init openssl (process-global, once)");
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG,
                     nullptr);
    ZLOG(ssl, 1, "ssleay version: %s, platform: %s, built-on: %s", OpenSSL_version(OPENSSL_VERSION),
         OpenSSL_version(OPENSSL_PLATFORM), OpenSSL_version(OPENSSL_BUILT_ON));
    SSL_CTX_free(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_free(SSL_CTX_new(DTLS_client_method()));
    ERR_clear_error();
  });
  std::unique_ptr<ICryptoServices> p = std::make_unique<OpenSSLCryptoProvider>();
  const bool registered = registerCryptoService(p, false);
  ZLOG(ssl, 2, "OpenSSL registered as crypto provider: %s", registered ? "yes" : "no");
}

void zavo_openssl_cleanup() { ZLOG(ssl, 2, "cleanup ssl"); }

std::string extract_hash_from_pubkey(X509* cert) {
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0 || der == nullptr) return {};
  unsigned char digest[32];
  unsigned int n = 32;
  const bool ok = EVP_Digest(der, static_cast<size_t>(len), digest, &n, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  return ok ? zavo::rt::base64_encode(digest, sizeof digest) : std::string();
}

int zavo_ssl_error_to_zavo_error(int code) {
  switch (code < 0 ? -code : code) {
    case 0: return ERR_OK;
    case 1: return ERR_DTLS_TIMEOUT_SERVER_HELLO_VERIFY_REQUEST;
    case 2: return ERR_DTLS_TIMEOUT_SERVER_HELLO_DONE;
    case 3: return ERR_DTLS_TIMEOUT_SERVER_FINISHED;
    case 4: return ERR_DTLS_SSL_ERROR;
    case 5: return ERR_OS;
    case 6: return ERR_USER_INTERRUPTED;
    case 7: return ERR_UNKNOWN;
    case 8: return ERR_DTLS_RESET;
    case 9: return ERR_SSL;
    case 10: return ERR_NETWORK_UNREACHABLE;
    case 11: return ERR_TUNNEL_HANDSHAKE_WAIT_FAILED;
    default: return ERR_SSL;
  }
}

int ssl_socket_setup_helper(ssl_transport_layer layer, const sockaddr_storage& pop, uint16_t local_port,
                            context* ctx, int* out) {
  *out = -1;
  if (layer == SSL_TRANSPORT_TCP) return socket_setup_tcp(&pop, local_port, ctx, out);
  if (layer == SSL_TRANSPORT_UDP) {
    const int r = socket_setup_udp(&pop, local_port, out);
    if (r == 0 && ctx != nullptr) {
      ctx->udp_skt = *out;
      ctx->pop_addr = pop;
    }
    return r;
  }
  return ERR_UNKNOWN;
}

/* ------------------------------------------------------------- base */

ZavoSslBase::ZavoSslBase() { initClientExtData(); }

void ZavoSslBase::initClientExtData() {
  std::call_once(g_ext_once, [] {
    const auto& v = deploymentConfig().clientHelloExt;
    std::memcpy(g_ext_data, v.data(), sizeof g_ext_data);
  });
}

int ZavoSslBase::setClientExtData(unsigned ext_type, const unsigned char** out, size_t* out_len) {
  if (ext_type != kClientHelloExtType) return 0;
  *out = g_ext_data;
  *out_len = sizeof g_ext_data;
  return 1;
}

bool ZavoSslBase::verifyCertificatePubkeyHash(const char* hash, size_t len) {
  if (hash == nullptr || len != 44) {
    ZLOG(ssl, 4, "Incompatible server public key HASH length: %zu", len);
    return false;
  }
  const std::string h(hash, len);
  for (const auto& pin : deploymentConfig().popRootPins) {
    if (pin == h) return true;
  }
  ZLOG(ssl, 4, "Server public key HASH [%s] doesn't match", h.c_str());
  return false;
}

bool ZavoSslBase::isDtlsResetPacket(const _dtls_record_header_t& h) {
  uint64_t seq = 0;
  for (unsigned char b : h.sequence) seq = (seq << 8) | b;
  if (h.content_type != 21 || seq != kDtlsResetSequence) return false;
  ZLOG(ssl, 3, "DTLS reset -- content_type: %d, version: %x, length: %x, epoch: %x, sequence_num: %lld", h.content_type,
       (h.version[0] << 8) | h.version[1], (h.length[0] << 8) | h.length[1], (h.epoch[0] << 8) | h.epoch[1],
       static_cast<long long>(seq));
  return true;
}

int ZavoSslBase::waitForSocketDataOrWorkerMsg(int pipe_fd, int timeout_ms) {
  pollfd fds[2] = {{getSocket(), POLLIN, 0}, {pipe_fd, POLLIN, 0}};
  const int r = poll(fds, pipe_fd >= 0 ? 2 : 1, timeout_ms);
  if (r < 1) return r;
  int mask = 0;
  if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) mask |= 1;
  if (pipe_fd >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) mask |= 2;
  return mask;
}

bool ZavoSslBase::leafSignedByNext(X509* cert, X509* issuer) {
  if (X509_check_issued(issuer, cert) != X509_V_OK) {
    ZLOG(ssl, 4, "Leaf certificate is not issued by the pinned root");
    return false;
  }
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  if (key == nullptr) {
    ZLOG(ssl, 4, "Failed to extract root public key");
    return false;
  }
  if (X509_verify(cert, key) != 1) {
    ZLOG(ssl, 4, "Leaf signature does not verify against the pinned root key");
    ERR_clear_error();
    return false;
  }
  return true;
}

/* ----------------------------------------------------------- OpenSSL */

int ZavoSSLClientOpenSSL::handshakeState() { return g_handshake_stt.load(); }
bool ZavoSSLClientOpenSSL::dtlsResetSeen() { return g_dtls_reset.load(); }

int ZavoSSLClientOpenSSL::initClient(ssl_transport_layer layer) {
  closeClient();
  return initClientInternal(layer);
}

int ZavoSSLClientOpenSSL::initClientInternal(ssl_transport_layer layer) {
  ZLOG(ssl, 1, "Initializing ssl client");
  ctx_ = nullptr;
  ssl_ = nullptr;
  bio_ = nullptr;
  socket_ = -1;
  is_tcp_ = 0;
  g_dtls_reset = false;
  syscall_errors_ = 0;
  const bool tcp = layer == SSL_TRANSPORT_TCP;
  ctx_ = SSL_CTX_new(tcp ? TLS_client_method() : DTLS_client_method());
  if (ctx_ == nullptr) {
    ZLOG(ssl, 4, "Error: cannot create SSL_CTX\n");
    ZLOG(ssl, 4, "%s", error_queue_text().c_str());
    return -1;
  }
  const int ext = SSL_CTX_add_client_custom_ext(ctx_, kClientHelloExtType, ext_add_cb, nullptr, nullptr, nullptr,
                                                nullptr);
  if (ext != 1) {
    ZLOG(ssl, 4, "Cannot add custom extension, ret = %u", static_cast<unsigned>(ext));
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    return -1;
  }
  SSL_CTX_set_dh_auto(ctx_, 1);
  const char* ciphers = tcp ? kTcpCiphers : kUdpCiphers;
  ZLOG(ssl, 2, "Set cipher suite(s) %s", ciphers);
  if (SSL_CTX_set_cipher_list(ctx_, ciphers) != 1) {
    ZLOG(ssl, 4, "Error: cannot set preferred cipher list, rc = 0x%x\n", 0);
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    return -1;
  }
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, verify_cb);
  if (tcp) {
    is_tcp_ = 1;
    if (SSL_CTX_set_alpn_protos(ctx_, kAlpn, sizeof kAlpn) != 0) {
      ZLOG(ssl, 4, "SSL_CTX_set_alpn_protos failed - verify ALPN string format and length are valid.");
    }
    set_groups(ctx_, deploymentConfig().tlsGroups);
  }
  SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_QUERY_MTU);
  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    ZLOG(ssl, 4, "Error: cannot create new SSL*.\n");
    return -1;
  }
  if (tcp) SSL_set_connect_state(ssl_);
  SSL_set_mtu(ssl_, 1000);
  DTLS_set_link_mtu(ssl_, 1000);
  g_handshake_stt = HANDSHAKE_IDLE;
  ZLOG(ssl, 2, "HANDSHAKE_IDLE");
  SSL_set_info_callback(ssl_, general_info_callback);
  return 0;
}

int ZavoSSLClientOpenSSL::setupSocket(ssl_transport_layer layer, const sockaddr_storage& pop, uint16_t local_port,
                                      context* ctx) {
  int fd = -1;
  const int r = ssl_socket_setup_helper(layer, pop, local_port, ctx, &fd);
  setSocket(r == 0 ? fd : -1);
  return r;
}

BIO* ZavoSSLClientOpenSSL::createBioForUdp(int fd) { return BIO_new_dgram(fd, BIO_CLOSE); }
BIO* ZavoSSLClientOpenSSL::createBioForTcp(int fd) { return BIO_new_socket(fd, BIO_NOCLOSE); }

int ZavoSSLClientOpenSSL::waitForSocketDataAvailable(int timeout_ms) {
  pollfd p{socket_, POLLIN, 0};
  return poll(&p, 1, timeout_ms);
}

int ZavoSSLClientOpenSSL::pinningVerifyCertificate() {
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
  if (chain == nullptr) {
    ZLOG(ssl, 4, "SSL_get_peer_cert_chain failed (no certificate chain). Exiting.");
    return ZSSL_TLS_ERROR;
  }
  const int count = sk_X509_num(chain);
  if (count < 1) {
    ZLOG(ssl, 4, "Certificate chain count: %d", count);
    return ZSSL_TLS_ERROR;
  }
  ZLOG(ssl, 2, "Certificate chain count: %d", count);
  X509* root = sk_X509_value(chain, count - 1);
  if (root == nullptr) {
    ZLOG(ssl, 4, "Missing root certificate in chain");
    return ZSSL_TLS_ERROR;
  }
  const std::string hash = extract_hash_from_pubkey(root);
  if (hash.empty()) {
    ZLOG(ssl, 4, "Failed to extract public key from root certificate");
    return ZSSL_TLS_ERROR;
  }
  if (!verifyCertificatePubkeyHash(hash.data(), hash.size())) return ZSSL_TLS_ERROR;
  if (count == 1) {
    ZLOG(ssl, 2, "skipping leaf verification (chain count 1)");
    return ZSSL_OK;
  }
  for (int i = 0; i + 1 < count; ++i) {
    if (!leafSignedByNext(sk_X509_value(chain, i), sk_X509_value(chain, i + 1))) return ZSSL_TLS_ERROR;
  }
  return ZSSL_OK;
}

int ZavoSSLClientOpenSSL::handshake(const sockaddr_storage& pop, int total_sec, const ICancellation* cancel) {
  if (ssl_ == nullptr || socket_ < 0) return ZSSL_TLS_ERROR;
  bio_ = is_tcp_ ? createBioForTcp(socket_) : createBioForUdp(socket_);
  if (bio_ == nullptr) return ZSSL_TLS_ERROR;
  if (!is_tcp_) {
    BIO_ADDR* peer = BIO_ADDR_new();
    if (pop.ss_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(pop);
      BIO_ADDR_rawmake(peer, AF_INET, &a.sin_addr, sizeof a.sin_addr, a.sin_port);
    } else {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(pop);
      BIO_ADDR_rawmake(peer, AF_INET6, &a.sin6_addr, sizeof a.sin6_addr, a.sin6_port);
    }
    BIO_ctrl(bio_, BIO_CTRL_DGRAM_SET_CONNECTED, 0, peer);
    BIO_ADDR_free(peer);
  }
  SSL_set_bio(ssl_, bio_, bio_);

  const int budget = total_sec == 0 ? 7 : total_sec;
  ZLOG(ssl, 2, "dtls handshake timeout is set to %d seconds", budget);
  g_handshake_stt = HANDSHAKE_STARTED;
  ZLOG(ssl, 2, "HANDSHAKE_STARTED");
  int64_t left_us = static_cast<int64_t>(budget) * 1000000;
  const auto t0 = std::chrono::steady_clock::now();
  int result = ZSSL_OK;
  const char* outcome = "failed";
  for (;;) {
    if (cancel != nullptr && cancel->isCancelled()) {
      ZLOG(ssl, 2, "dtls handshake interrupted");
      result = ZSSL_CANCELLED;
      break;
    }
    ZLOG(ssl, 1, "calling SSL_connect...");
    errno = 0;
    const int rc = SSL_connect(ssl_);
    const int err = SSL_get_error(ssl_, rc);
    const int sys_errno = errno;
    if (err == SSL_ERROR_NONE) {
      ZLOG(ssl, 1, "SSL_get_error=SSL_ERROR_NONE");
      const int pin = pinningVerifyCertificate();
      ERR_clear_error();
      if (pin != 0) {
        ZLOG(ssl, 4, "handshake success, but certificate validation failed, err:%d", pin);
        return pin;
      }
      result = ZSSL_OK;
      outcome = "success";
      break;
    }
    if (err == SSL_ERROR_SSL) {
      ZLOG(ssl, 2, "SSL_get_error=SSL_ERROR_SSL");
      ZLOG(ssl, 2, "ssl error string: %s", error_queue_text().c_str());
      result = g_handshake_stt == HANDSHAKE_BAD_KEYS ? ZSSL_NOT_FINISHED : ZSSL_TLS_ERROR;
      break;
    }
    if (err == SSL_ERROR_SYSCALL) {
      ZLOG(ssl, 2, "SSL_get_error=SSL_ERROR_SYSCALL %s", get_socket_err_desc(sys_errno));
      if (sys_errno == ENETUNREACH) {
        ZLOG(ssl, 3, "Network unreachable, failing entire loop to wait for connectivity");
        result = ZSSL_NETWORK_UNREACHABLE;
      } else {
        result = g_handshake_stt == HANDSHAKE_BAD_KEYS ? ZSSL_NOT_FINISHED : ZSSL_TLS_ERROR;
      }
      break;
    }
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      ZLOG(ssl, 2, "SSL_get_error=unknown ssl error %d", err);
      result = g_handshake_stt == HANDSHAKE_BAD_KEYS ? ZSSL_NOT_FINISHED : ZSSL_TLS_ERROR;
      break;
    }
    ZLOG(ssl, 1, err == SSL_ERROR_WANT_READ ? "SSL_get_error=SSL_ERROR_WANT_READ" : "SSL_get_error=SSL_ERROR_WANT_WRITE");
    int64_t step_us = 3000000;
    if (!is_tcp_) {
      timeval tv{};
      if (DTLSv1_get_timeout(ssl_, &tv) != 1) {
        ZLOG(ssl, 4, "no dtls timeout is set!");
        result = ZSSL_NO_DTLS_TIMER;
        break;
      }
      ZLOG(ssl, 1, "DTLS timeout = %lu.%06lu", static_cast<unsigned long>(tv.tv_sec),
           static_cast<unsigned long>(tv.tv_usec));
      step_us = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
    }
    bool final_wait = false;
    int64_t wait_us = 3000000;
    if (step_us > left_us) {
      ZLOG(ssl, 1, "handshake timeout is greater then total time left, using total time left as a timeout");
      final_wait = true;
      wait_us = left_us;
    }
    ZLOG(ssl, 1, "wait for ssl data with timeout %lu.%06lu, total time left=%lu.%06lu",
         static_cast<unsigned long>(wait_us / 1000000), static_cast<unsigned long>(wait_us % 1000000),
         static_cast<unsigned long>(left_us / 1000000), static_cast<unsigned long>(left_us % 1000000));
    const auto w0 = std::chrono::steady_clock::now();
    const int r = waitForSocketDataAvailable(static_cast<int>((wait_us + 999) / 1000));
    const int wait_errno = errno;
    const int64_t spent =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - w0).count();
    left_us -= spent;
    if (left_us <= 0) {
      left_us = 0;
      final_wait = true;
    }
    ZLOG(ssl, 1, "spent %lu.%06lu seconds selecting, total time left=%lu.%06lu",
         static_cast<unsigned long>(spent / 1000000), static_cast<unsigned long>(spent % 1000000),
         static_cast<unsigned long>(left_us / 1000000), static_cast<unsigned long>(left_us % 1000000));
    if (r > 0) continue;
    if (r < 0) {
      ZLOG(ssl, 4, "select error! (zavo_ssl_do_handshake) %s", get_socket_err_desc(wait_errno));
      result = wait_errno == EINTR ? ZSSL_CANCELLED : ZSSL_WAIT_FAILED;
      break;
    }
    if (!final_wait) {
      ZLOG(ssl, 3, "select timed out on handshake");
      if (!is_tcp_) ZLOG(ssl, 1, "DTLSv1_handle_timeout returned %ld", static_cast<long>(DTLSv1_handle_timeout(ssl_)));
      continue;
    }
    ZLOG(ssl, 2, "total timeout expired! handshake_stt:%d", g_handshake_stt.load());
    if (g_handshake_stt == HANDSHAKE_SERVER_ANSWER) {
      ZLOG(ssl, 2, "didnt finish the handshake, probably keys are wrong");
      result = ZSSL_NOT_FINISHED;
    } else {
      ZLOG(ssl, 2, "handshake didnt start yet, no dtls server?");
      result = ZSSL_NO_SERVER;
    }
    break;
  }
  const int64_t total =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  zavo_log_emit(&zavo_log_ssl, result == 0 ? 2 : 4, __func__, __LINE__, "handshake %s, total time = %lu.%06lu sec",
                outcome, static_cast<unsigned long>(total / 1000000), static_cast<unsigned long>(total % 1000000));
  ERR_clear_error();
  return result;
}

int ZavoSSLClientOpenSSL::write(const void* data, int len, int* wire_bytes, int* tls_error) {
  if (wire_bytes) *wire_bytes = 0;
  if (len == 0) {
    ZLOG(ssl, 4, "trying to write 0 bytes to ssl !");
    return 0;
  }
  if (ssl_ == nullptr) {
    ZLOG(ssl, 4, "ssl is NULL");
    return 0;
  }
  BIO* wbio = SSL_get_wbio(ssl_);
  const uint64_t before = wbio ? BIO_number_written(wbio) : 0;
  errno = 0;
  const int n = SSL_write(ssl_, data, len);
  const int sys_errno = errno;
  const uint64_t after = wbio ? BIO_number_written(wbio) : 0;
  if (wire_bytes) *wire_bytes = static_cast<int>(after - before);
  const int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
  ZLOG(ssl_data, 0, "SSL_write with length %d, bytes_written=%d, SSL_error=%d, bio_written=%lu", len, n, err,
       static_cast<unsigned long>(after - before));
  if (n > 0) return n;
  if (tls_error) *tls_error = err;
  int result = -1;
  if (err == SSL_ERROR_SSL) {
    const unsigned long e = ERR_peek_error();
    ZLOG(ssl, 4, "SSL_ERROR_SSL: ERR_get_error=%lu %s", e, error_queue_text().c_str());
  } else if (err == SSL_ERROR_SYSCALL) {
    const unsigned long e = ERR_peek_error();
    ZLOG(ssl, sys_errno == ENOBUFS ? 3 : 4, "SSL_ERROR_SYSCALL: ERR_get_error=%lu %s", e,
         get_socket_err_desc(sys_errno));
    if (n == 0 && e == 0) ZLOG(ssl, 3, "EOF");
    result = sys_errno == ENOBUFS ? -55 : -1;
  } else if (err >= 2 && err <= 8) {
    ZLOG(ssl, 3, "SSL_write: retry later (%d)", err);
    result = 0;
  } else {
    ZLOG(ssl, 4, "SSL_ERROR: not handled (%d), report error.", err);
  }
  ZLOG(ssl, 3, "SSL_write failed! (bytes_written: %d), SSL_get_error=%d, tried to write %d bytes", n, err, len);
  ERR_clear_error();
  return result;
}

int ZavoSSLClientOpenSSL::read(void* buf, int size, int* wire_bytes, int* read_error, ReadTimingInfo*) {
  if (wire_bytes) *wire_bytes = 0;
  if (ssl_ == nullptr) {
    if (read_error) *read_error = READ_ERR_TLS;
    return -1;
  }
  BIO* rbio = SSL_get_rbio(ssl_);
  const uint64_t before = rbio ? BIO_number_read(rbio) : 0;
  errno = 0;
  const int n = SSL_read(ssl_, buf, size);
  const int sys_errno = errno;
  const uint64_t after = rbio ? BIO_number_read(rbio) : 0;
  if (wire_bytes) *wire_bytes = static_cast<int>(after - before);
  const int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
  ZLOG(ssl_data, (err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ) ? 0 : 3,
       "received %d bytes from remote (bio read=%lu), ssl result code (ssl_error):%d", n,
       static_cast<unsigned long>(after - before), err);
  int rerr = READ_ERR_NONE;
  switch (err) {
    case SSL_ERROR_NONE:
      syscall_errors_ = 0;
      if (read_error) *read_error = READ_ERR_NONE;
      return n > 0 ? n : -1;
    case SSL_ERROR_SSL:
      ZLOG(ssl, 4, "SSL read error: %s (%d)", error_queue_text().c_str(), err);
      rerr = READ_ERR_TLS;
      break;
    case SSL_ERROR_WANT_READ:
      ZLOG(ssl_data, 0, "SSL_WANT_READ : SSL_read() needs more data from remote");
      syscall_errors_ = 0;
      if (!is_tcp_) {
        if (g_dtls_reset) {
          ZLOG(ssl, 3, "SSL_WANT_READ : DTLS_RESET");
          if (wire_bytes) *wire_bytes = -1;
          if (read_error) *read_error = READ_ERR_DTLS_RESET;
          return -1;
        }
        if (rbio != nullptr && BIO_get_callback_ex(rbio) == nullptr) BIO_set_callback_ex(rbio, zavo_BIO_debug_callback_ex);
      }
      rerr = READ_ERR_NO_DATA;
      break;
    case SSL_ERROR_SYSCALL: {
      const unsigned long e = ERR_peek_error();
      ZLOG(ssl, 3, "socket read error, ERR_get_error=%lu", e);
      if (e == 0 && n == -1) ZLOG(ssl, 3, "ERROR_SYSCALL GETSOCKETERRNO:%s", get_socket_err_desc(sys_errno));
      ++syscall_errors_;
      if (syscall_errors_ < 10) {
        ZLOG(ssl, 3, "Drop packet (%d)", syscall_errors_);
        ERR_clear_error();
        if (read_error) *read_error = READ_ERR_NO_DATA;
        return -1;
      }
      rerr = READ_ERR_SYSCALL_FATAL;
      break;
    }
    case SSL_ERROR_ZERO_RETURN:
      ZLOG(ssl, 2, "SSL_ERROR_ZERO_RETURN");
      rerr = READ_ERR_PEER_CLOSED;
      break;
    default:
      ZLOG(ssl, 4, "unexpected error %d while reading!", err);
      rerr = err;
      break;
  }
  if (read_error) *read_error = rerr;
  ERR_clear_error();
  return n > 0 ? n : -1;
}

void ZavoSSLClientOpenSSL::closeClient() {
  closeClientInternal();
  ctx_ = nullptr;
  ssl_ = nullptr;
  bio_ = nullptr;
  socket_ = -1;
}

void ZavoSSLClientOpenSSL::closeClientInternal() {
  if (ssl_ == nullptr && ctx_ == nullptr && socket_ < 0) return;
  ZLOG(ssl, 1, "closing ssl client");
  if (ssl_ != nullptr) {
    if (!is_tcp_ && bio_ != nullptr) {
      const int r = SSL_shutdown(ssl_);
      ZLOG(ssl, 1, "shut down ssl connection (%d)", r);
    }
    SSL_free(ssl_);  // frees the channel; a datagram channel closes its socket
    ssl_ = nullptr;
  }
  // The socket is still ours when no channel took it (set-up without a
  // handshake) or when the stream channel does not close it.
  if (socket_ >= 0 && (is_tcp_ || bio_ == nullptr)) close(socket_);
  socket_ = -1;
  bio_ = nullptr;
  if (ctx_ != nullptr) {
    ZLOG(ssl, 1, "freeing ssl context");
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  syscall_errors_ = 0;
  ERR_clear_error();
}

void ZavoSSLClientOpenSSL::logSocketEndpoints() {
  if (ssl_ == nullptr) {
    ZLOG(ssl, 3, "ssl is NULL");
    return;
  }
  sockaddr_storage local{}, peer{};
  socklen_t l = sizeof local, p = sizeof peer;
  getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &l);
  getpeername(socket_, reinterpret_cast<sockaddr*>(&peer), &p);
  char host[NI_MAXHOST] = "", serv[NI_MAXSERV] = "", ifname[IF_NAMESIZE] = "";
  getnameinfo(reinterpret_cast<sockaddr*>(&local), l, host, sizeof host, serv, sizeof serv,
              NI_NUMERICHOST | NI_NUMERICSERV);
  const bool owner = socket_local_addr_interface_name(&local, ifname, sizeof ifname) == 0;
  ZLOG(ssl, 2, "local IP: %s:%s (owner interface: %s)", host, serv, owner ? ifname : "none");
  getnameinfo(reinterpret_cast<sockaddr*>(&peer), p, host, sizeof host, serv, sizeof serv,
              NI_NUMERICHOST | NI_NUMERICSERV);
  ZLOG(ssl, 2, "peer (remote) IP: %s:%s", host, serv);
}

}  // namespace zavo::zavolib
