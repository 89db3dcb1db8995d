#pragma once
// Identities (a certificate with its private key) and keys as keychain items,
// exchanged as OpenSSL objects.
#include <zavo/keychain/keychain.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace zavo::keychain {

struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
struct PKeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

struct Identity {
  X509Ptr certificate;
  PKeyPtr privateKey;
};

// Adds an identity. The private key must belong to the certificate
// (Status::param otherwise). The label defaults to the certificate's subject
// common name when the attributes carry none.
Status addIdentity(Keychain& keychain, X509* certificate, EVP_PKEY* privateKey, Attributes attributes,
                   Bytes* persistentRef = nullptr);
// The first identity matching the query (its class is set to identity).
Status copyIdentity(Keychain& keychain, Query query, Identity* identity);

// Adds a key: a private key is stored whole (PKCS#8), a public key as its
// SubjectPublicKeyInfo.
Status addKey(Keychain& keychain, EVP_PKEY* key, bool isPrivate, const Attributes& attributes,
              Bytes* persistentRef = nullptr);
// The first key matching the query (its class is set to key).
Status copyKey(Keychain& keychain, Query query, PKeyPtr* key);

}  // namespace zavo::keychain
