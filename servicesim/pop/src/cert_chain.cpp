#include <zavo/servicesim/cert_chain.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <zavo/servicesim/bytes.hpp>

namespace zavo::servicesim {
namespace fs = std::filesystem;

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(FILE* p) const { std::fclose(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate chain: ") + what);
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
              const std::string& san) {
  Cert c(X509_new());
  check(c != nullptr, "X509_new");
  X509_set_version(c.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 60L * 60 * 24 * 365 * 5);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Zavo Service Simulator (test only)"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
  addExt(c.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExt(c.get(), signer, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  addExt(c.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) addExt(c.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (!san.empty()) addExt(c.get(), signer, NID_subject_alt_name, san.c_str());
  check(X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return c;
}

void writeCert(const fs::path& p, X509* c) {
  std::unique_ptr<FILE, Free> f(std::fopen(p.c_str(), "w"));
  check(f != nullptr, "open certificate file");
  check(PEM_write_X509(f.get(), c) == 1, "write certificate");
}

void writeKey(const fs::path& p, EVP_PKEY* k) {
  std::unique_ptr<FILE, Free> f(std::fopen(p.c_str(), "w"));
  check(f != nullptr, "open key file");
  fchmod(fileno(f.get()), 0600);
  check(PEM_write_PrivateKey(f.get(), k, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
}

Cert readCert(const fs::path& p) {
  std::unique_ptr<FILE, Free> f(std::fopen(p.c_str(), "r"));
  check(f != nullptr, "open certificate");
  Cert c(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
  check(c != nullptr, "read certificate");
  return c;
}

}  // namespace

std::string publicKeyPin(const fs::path& certPem) {
  Cert c = readCert(certPem);
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(c.get()), &der);
  check(len > 0, "encode public key");
  unsigned char md[32];
  unsigned int mdLen = 0;
  EVP_Digest(der, static_cast<size_t>(len), md, &mdLen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return base64Encode(std::span<const uint8_t>(md, mdLen));
}

CertChainFiles ensureCertChain(const fs::path& dir, const std::string& leafName) {
  CertChainFiles files{dir};
  if (fs::exists(files.chain()) && fs::exists(files.leafKey()) && fs::exists(files.intermediateKey()) &&
      fs::exists(files.pinFile()))
    return files;
  fs::create_directories(dir);
  Key rootKey(EVP_RSA_gen(2048)), interKey(EVP_RSA_gen(2048)), leafKey(EVP_RSA_gen(2048));
  check(rootKey && interKey && leafKey, "key generation");
  Cert root = makeCert("Zavo Simulator Test Root", rootKey.get(), nullptr, nullptr, true, "");
  Cert inter = makeCert("Zavo Simulator Test Intermediate", interKey.get(), root.get(), rootKey.get(), true, "");
  Cert leaf = makeCert(leafName, leafKey.get(), inter.get(), interKey.get(), false,
                       "DNS:" + leafName + ",IP:127.0.0.1");
  writeCert(files.root(), root.get());
  writeCert(files.intermediate(), inter.get());
  writeCert(files.leaf(), leaf.get());
  writeKey(files.leafKey(), leafKey.get());
  writeKey(files.intermediateKey(), interKey.get());
  {
    std::ofstream chain(files.chain());
    for (const auto& p : {files.leaf(), files.intermediate(), files.root()}) {
      std::ifstream in(p);
      chain << in.rdbuf();
    }
  }
  // The root key is not kept: only the intermediate signs anything later.
  std::ofstream(files.pinFile()) << publicKeyPin(files.root()) << "\n";
  return files;
}

}  // namespace zavo::servicesim
