#include <zavo/servicesim/control_plane_certs.hpp>

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zavo::servicesim {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(FILE* p) const { std::fclose(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("control-plane certificates: " + what);
}

constexpr const char* kOrg = "Zavo Service Simulator (test only)";

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string randomSerial(X509* c) {
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "random serial");
  serial[0] &= 0x7F;  // positive
  serial[0] |= 0x01;  // and of full length, so that its hex text has a fixed size
  std::unique_ptr<BIGNUM, Free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(c));
  char* hex = BN_bn2hex(bn.get());
  std::string s(hex);
  OPENSSL_free(hex);
  return s;
}

void addName(X509_NAME* name, const char* field, const std::string& value) {
  check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                   static_cast<int>(value.size()), -1, 0) == 1,
        std::string("subject ") + field);
}

void writeAtomically(const fs::path& p, const std::string& text, mode_t mode) {
  const fs::path tmp = p.string() + ".tmp";
  {
    std::unique_ptr<FILE, Free> f(std::fopen(tmp.c_str(), "w"));
    check(f != nullptr, "open " + tmp.string());
    fchmod(fileno(f.get()), mode);
    check(std::fwrite(text.data(), 1, text.size(), f.get()) == text.size(), "write " + tmp.string());
  }
  fs::rename(tmp, p);
}

std::string certPem(X509* c) {
  Bio b(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(b.get(), c) == 1, "encode certificate");
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string keyPem(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) == 1, "encode key");
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

Cert readCert(const fs::path& p) {
  std::unique_ptr<FILE, Free> f(std::fopen(p.c_str(), "r"));
  check(f != nullptr, "open " + p.string());
  Cert c(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
  check(c != nullptr, "read " + p.string());
  return c;
}

Key readKey(const fs::path& p) {
  std::unique_ptr<FILE, Free> f(std::fopen(p.c_str(), "r"));
  check(f != nullptr, "open " + p.string());
  Key k(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
  check(k != nullptr, "read " + p.string());
  return k;
}

int64_t asnTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<int64_t>(timegm(&tm));
}

std::string nameEntry(X509_NAME* name, int nid) {
  const int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

bool isIpAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

CertValidity CertValidity::fromJson(const json& j) {
  constexpr int64_t kDay = 24 * 3600;
  CertValidity v;
  if (j.is_string()) {
    const std::string n = j.get<std::string>();
    v.name = n;
    if (n == "year") {
      v.notBeforeSec = -60;
      v.notAfterSec = 365 * kDay;
    } else if (n == "short") {  // valid, but inside the client's 300-day renewal window
      v.notBeforeSec = -60;
      v.notAfterSec = 30 * kDay;
    } else if (n == "expired") {
      v.notBeforeSec = -2 * kDay;
      v.notAfterSec = -kDay;
    } else if (n == "not_yet_valid") {
      v.notBeforeSec = kDay;
      v.notAfterSec = 366 * kDay;
    } else {
      throw std::runtime_error("cert_validity must be year, short, expired, not_yet_valid or an object");
    }
    return v;
  }
  if (!j.is_object() || !j.contains("not_before_sec") || !j.contains("not_after_sec") ||
      !j["not_before_sec"].is_number_integer() || !j["not_after_sec"].is_number_integer())
    throw std::runtime_error("cert_validity object needs integer not_before_sec and not_after_sec");
  v.name = "custom";
  v.notBeforeSec = j["not_before_sec"].get<int64_t>();
  v.notAfterSec = j["not_after_sec"].get<int64_t>();
  constexpr int64_t kLimit = 100LL * 365 * kDay;
  if (v.notAfterSec <= v.notBeforeSec || v.notBeforeSec < -kLimit || v.notAfterSec > kLimit)
    throw std::runtime_error("cert_validity: not_after_sec must follow not_before_sec, both within 100 years");
  return v;
}

json CertValidity::toJson() const {
  return {{"name", name}, {"not_before_sec", notBeforeSec}, {"not_after_sec", notAfterSec}};
}

ClientCa::ClientCa(const fs::path& dir) : dir_(dir) {
  fs::create_directories(dir);
  const fs::path keyFile = dir / "client-ca.key";
  if (!fs::exists(certFile()) || !fs::exists(keyFile)) {
    Key k(EVP_RSA_gen(2048));
    check(k != nullptr, "client CA key");
    Cert c(X509_new());
    X509_set_version(c.get(), 2);
    randomSerial(c.get());
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 60L * 60 * 24 * 365 * 10);
    X509_set_pubkey(c.get(), k.get());
    X509_NAME* name = X509_get_subject_name(c.get());
    addName(name, "O", kOrg);
    addName(name, "CN", "Zavo Simulator Client CA");
    X509_set_issuer_name(c.get(), name);
    addExt(c.get(), c.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExt(c.get(), c.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(c.get(), c.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(c.get(), k.get(), EVP_sha256()) > 0, "sign client CA");
    writeAtomically(keyFile, keyPem(k.get()), 0600);
    writeAtomically(certFile(), certPem(c.get()), 0644);
  }
  key_ = readKey(keyFile).release();
  cert_ = readCert(certFile()).release();
}

ClientCa::~ClientCa() {
  EVP_PKEY_free(key_);
  X509_free(cert_);
}

IssuedCertificate ClientCa::issue(const std::string& publicKeyPem, const std::string& agentId,
                                  const std::string& endpointId, int64_t account, const CertValidity& validity) const {
  Bio in(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())));
  Key pub(PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr));
  check(pub != nullptr, "public key");
  Cert c(X509_new());
  X509_set_version(c.get(), 2);
  IssuedCertificate out;
  out.serial = randomSerial(c.get());
  X509_gmtime_adj(X509_getm_notBefore(c.get()), static_cast<long>(validity.notBeforeSec));
  X509_gmtime_adj(X509_getm_notAfter(c.get()), static_cast<long>(validity.notAfterSec));
  X509_set_pubkey(c.get(), pub.get());
  X509_NAME* name = X509_get_subject_name(c.get());
  addName(name, "O", kOrg);
  addName(name, "OU", std::to_string(account));
  addName(name, "UID", endpointId);
  addName(name, "CN", agentId);
  X509_set_issuer_name(c.get(), X509_get_subject_name(cert_));
  addExt(c.get(), cert_, NID_basic_constraints, "critical,CA:FALSE");
  addExt(c.get(), cert_, NID_key_usage,
         EVP_PKEY_get_base_id(pub.get()) == EVP_PKEY_RSA ? "critical,digitalSignature,keyEncipherment"
                                                          : "critical,digitalSignature");
  addExt(c.get(), cert_, NID_ext_key_usage, "clientAuth");
  addExt(c.get(), cert_, NID_subject_key_identifier, "hash");
  addExt(c.get(), cert_, NID_authority_key_identifier, "keyid:always");
  check(X509_sign(c.get(), key_, EVP_sha256()) > 0, "sign client certificate");
  out.pem = certPem(c.get());
  out.notBefore = asnTime(X509_get0_notBefore(c.get()));
  out.notAfter = asnTime(X509_get0_notAfter(c.get()));
  return out;
}

std::string checkPublicKey(const std::string& pem) {
  if (pem.size() > 16384) return "publicKey is too long";
  Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key k(PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr));
  if (!k) return "publicKey is not a PEM public key (BEGIN PUBLIC KEY)";
  const int id = EVP_PKEY_get_base_id(k.get());
  if (id == EVP_PKEY_RSA) {
    if (EVP_PKEY_get_bits(k.get()) < 2048) return "publicKey: RSA keys need 2048 bits or more";
    return "";
  }
  if (id == EVP_PKEY_EC) {
    char group[64] = {0};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(k.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1 ||
        std::string(group) != "prime256v1")
      return "publicKey: EC keys must be on P-256";
    return "";
  }
  return "publicKey must be RSA (2048 bits or more) or EC P-256";
}

PeerCertificate inspectPeer(SSL* ssl) {
  PeerCertificate p;
  X509* c = SSL_get1_peer_certificate(ssl);
  if (c == nullptr) return p;
  Cert owned(c);
  p.present = true;
  const long result = SSL_get_verify_result(ssl);
  p.verified = result == X509_V_OK;
  if (!p.verified) p.verifyError = X509_verify_cert_error_string(result);
  std::unique_ptr<BIGNUM, Free> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(c), nullptr));
  if (bn) {
    char* hex = BN_bn2hex(bn.get());
    p.serial = hex;
    OPENSSL_free(hex);
  }
  p.agentId = nameEntry(X509_get_subject_name(c), NID_commonName);
  p.endpointId = nameEntry(X509_get_subject_name(c), NID_userId);
  return p;
}

std::pair<fs::path, fs::path> issueServerCertificate(const CertChainFiles& chain, const std::string& host,
                                                     const std::string& address) {
  Key issuerKey = readKey(chain.intermediateKey());
  Cert issuer = readCert(chain.intermediate());
  Key k(EVP_RSA_gen(2048));
  check(k != nullptr, "server key");
  Cert c(X509_new());
  X509_set_version(c.get(), 2);
  randomSerial(c.get());
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 60L * 60 * 24 * 365);
  X509_set_pubkey(c.get(), k.get());
  X509_NAME* name = X509_get_subject_name(c.get());
  addName(name, "O", kOrg);
  addName(name, "CN", host);
  X509_set_issuer_name(c.get(), X509_get_subject_name(issuer.get()));
  std::string san = (isIpAddress(host) ? "IP:" : "DNS:") + host;
  if (address != host) san += ",IP:" + address;
  addExt(c.get(), issuer.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(c.get(), issuer.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExt(c.get(), issuer.get(), NID_ext_key_usage, "serverAuth");
  addExt(c.get(), issuer.get(), NID_subject_key_identifier, "hash");
  addExt(c.get(), issuer.get(), NID_authority_key_identifier, "keyid:always");
  addExt(c.get(), issuer.get(), NID_subject_alt_name, san);
  check(X509_sign(c.get(), issuerKey.get(), EVP_sha256()) > 0, "sign server certificate");
  const fs::path chainFile = chain.dir / "control-plane-chain.pem";
  const fs::path keyFile = chain.dir / "control-plane.key";
  std::ostringstream text;
  text << certPem(c.get());
  for (const auto& p : {chain.intermediate(), chain.root()}) text << std::ifstream(p).rdbuf();
  writeAtomically(keyFile, keyPem(k.get()), 0600);
  writeAtomically(chainFile, text.str(), 0644);
  return {chainFile, keyFile};
}

}  // namespace zavo::servicesim
