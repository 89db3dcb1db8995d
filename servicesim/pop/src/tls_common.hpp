#pragma once
// OpenSSL set-up shared by the DTLS and TLS servers.
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include <zavo/servicesim/secure_channel.hpp>

namespace zavo::servicesim::detail {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// What the ClientHello said, kept per connection (SSL ex data).
struct HelloInfo {
  bool extSeen = false;
  bool extMatched = false;
  std::string alpn;
};

// Creates the context: chain and key, ciphers for the transport, the
// ClientHello check of extension 65287, ALPN selection (TLS).
CtxPtr makeServerCtx(bool dtls, const TlsSettings& s);

// The per-connection record the callbacks write into.
int helloIndex();
HelloInfo* helloInfo(SSL* ssl);

std::string lastSslError();

}  // namespace zavo::servicesim::detail
