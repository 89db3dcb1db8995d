#include "tls_common.hpp"

#include <openssl/err.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace zavo::servicesim::detail {

namespace {

constexpr unsigned kClientExtType = 65287;

struct CtxConfig {
  TlsSettings settings;
};

int ctxIndex() {
  static int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<CtxConfig*>(ptr);
  });
  return idx;
}

int clientHelloCb(SSL* ssl, int* al, void*) {
  auto* cfg = static_cast<CtxConfig*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ctxIndex()));
  HelloInfo* info = helloInfo(ssl);
  const unsigned char* ext = nullptr;
  size_t len = 0;
  bool seen = SSL_client_hello_get0_ext(ssl, kClientExtType, &ext, &len) == 1;
  bool matched = seen && len == cfg->settings.clientExtValue.size() &&
                 std::memcmp(ext, cfg->settings.clientExtValue.data(), len) == 0;
  if (info) {
    info->extSeen = seen;
    info->extMatched = matched;
  }
  if (cfg->settings.requireClientExt && !matched) {
    spdlog::warn("handshake refused: ClientHello extension 65287 {}", seen ? "has the wrong value" : "is missing");
    *al = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int alpnCb(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void*) {
  auto* cfg = static_cast<CtxConfig*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ctxIndex()));
  const std::string& want = cfg->settings.alpn;
  for (unsigned i = 0; i < inlen;) {
    unsigned n = in[i];
    if (i + 1 + n > inlen) break;
    if (n == want.size() && std::memcmp(in + i + 1, want.data(), n) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      if (HelloInfo* info = helloInfo(ssl)) info->alpn = want;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  // A client that names protocols but not ours is not a tunnel client.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

int helloIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

HelloInfo* helloInfo(SSL* ssl) { return static_cast<HelloInfo*>(SSL_get_ex_data(ssl, helloIndex())); }

std::string lastSslError() {
  std::string s;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!s.empty()) s += "; ";
    s += buf;
  }
  return s.empty() ? "no OpenSSL error queued" : s;
}

CtxPtr makeServerCtx(bool dtls, const TlsSettings& s) {
  CtxPtr ctx(SSL_CTX_new(dtls ? DTLS_server_method() : TLS_server_method()));
  if (!ctx) throw std::runtime_error("SSL_CTX_new: " + lastSslError());
  SSL_CTX* c = ctx.get();
  if (dtls) {
    SSL_CTX_set_min_proto_version(c, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(c, DTLS1_2_VERSION);
    SSL_CTX_set_cipher_list(c, "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384");
    SSL_CTX_set_options(c, SSL_OP_COOKIE_EXCHANGE | SSL_OP_NO_QUERY_MTU);
  } else {
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(c, "DHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384");
    SSL_CTX_set_dh_auto(c, 1);
    SSL_CTX_set_alpn_select_cb(c, alpnCb, nullptr);
  }
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_use_certificate_chain_file(c, s.chainFile.c_str()) != 1)
    throw std::runtime_error("certificate chain " + s.chainFile + ": " + lastSslError());
  if (SSL_CTX_use_PrivateKey_file(c, s.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(c) != 1)
    throw std::runtime_error("private key " + s.keyFile + ": " + lastSslError());
  SSL_CTX_set_ex_data(c, ctxIndex(), new CtxConfig{s});
  // Registering the extension makes OpenSSL keep it from the ClientHello, so
  // that the ClientHello callback can read it; the PoP never echoes it.
  SSL_CTX_add_custom_ext(
      c, kClientExtType, SSL_EXT_CLIENT_HELLO, nullptr, nullptr, nullptr,
      [](SSL*, unsigned, unsigned, const unsigned char*, size_t, X509*, size_t, int*, void*) { return 1; }, nullptr);
  SSL_CTX_set_client_hello_cb(c, clientHelloCb, nullptr);
  return ctx;
}

}  // namespace zavo::servicesim::detail
