#include "zavo/keychain/identity.hpp"

#include <openssl/crypto.h>
#include <openssl/x509.h>

namespace zavo::keychain {

namespace {

Bytes certificateDer(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

Bytes privateKeyDer(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (!info) return {};
  Bytes out;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
  if (n > 0) {
    out.resize(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    i2d_PKCS8_PRIV_KEY_INFO(info, &p);
  }
  PKCS8_PRIV_KEY_INFO_free(info);
  return out;
}

Bytes publicKeyDer(EVP_PKEY* key) {
  int n = i2d_PUBKEY(key, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_PUBKEY(key, &p);
  return out;
}

std::optional<std::string> commonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return std::nullopt;
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, s);
  if (len < 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

// A private key is stored as PKCS#8; anything that does not parse as one is
// taken as a public key.
PKeyPtr parseKey(const Bytes& der) {
  const unsigned char* p = der.data();
  PKeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  if (key) return key;
  p = der.data();
  return PKeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

Status addIdentity(Keychain& keychain, X509* certificate, EVP_PKEY* privateKey, Attributes attributes,
                   Bytes* persistentRef) {
  if (!certificate || !privateKey || X509_check_private_key(certificate, privateKey) != 1) return Status::param;
  Item item;
  item.itemClass = ItemClass::identity;
  item.certificate = certificateDer(certificate);
  item.data = privateKeyDer(privateKey);
  if (item.certificate.empty() || item.data.empty()) return Status::param;
  if (!attributes.label) attributes.label = commonName(certificate);
  item.attributes = std::move(attributes);
  Status s = keychain.add(item, persistentRef);
  OPENSSL_cleanse(item.data.data(), item.data.size());
  return s;
}

Status copyIdentity(Keychain& keychain, Query query, Identity* identity) {
  query.itemClass = ItemClass::identity;
  Item item;
  Status s = keychain.copyMatching(query, &item);
  if (s != Status::success) return s;
  const unsigned char* p = item.certificate.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(item.certificate.size())));
  PKeyPtr key = parseKey(item.data);
  OPENSSL_cleanse(item.data.data(), item.data.size());
  if (!cert || !key) return Status::decode;
  if (identity) {
    identity->certificate = std::move(cert);
    identity->privateKey = std::move(key);
  }
  return Status::success;
}

Status addKey(Keychain& keychain, EVP_PKEY* key, bool isPrivate, const Attributes& attributes, Bytes* persistentRef) {
  if (!key) return Status::param;
  Item item;
  item.itemClass = ItemClass::key;
  item.attributes = attributes;
  item.data = isPrivate ? privateKeyDer(key) : publicKeyDer(key);
  if (item.data.empty()) return Status::param;
  Status s = keychain.add(item, persistentRef);
  OPENSSL_cleanse(item.data.data(), item.data.size());
  return s;
}

Status copyKey(Keychain& keychain, Query query, PKeyPtr* key) {
  query.itemClass = ItemClass::key;
  Item item;
  Status s = keychain.copyMatching(query, &item);
  if (s != Status::success) return s;
  PKeyPtr parsed = parseKey(item.data);
  OPENSSL_cleanse(item.data.data(), item.data.size());
  if (!parsed) return Status::decode;
  if (key) *key = std::move(parsed);
  return Status::success;
}

}  // namespace zavo::keychain
