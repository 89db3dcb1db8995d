// Certificates made in the test: a root, an intermediate and a leaf, plus an
// intermediate that names the root as issuer but is signed by another key.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace zavo::test {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

inline KeyPtr makeKey() { return KeyPtr(EVP_RSA_gen(2048)); }

inline X509Ptr makeCert(const char* cn, EVP_PKEY* subject_key, const char* issuer_cn, EVP_PKEY* signer, bool ca,
                        long serial) {
  X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600 * 24);
  X509_set_pubkey(x.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_NAME* issuer = X509_NAME_new();
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(issuer_cn), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer);
  X509_NAME_free(issuer);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  X509_add_ext(x.get(), bc, -1);
  X509_EXTENSION_free(bc);
  X509_sign(x.get(), signer, EVP_sha256());
  return x;
}

struct Pki {
  KeyPtr rootKey = makeKey(), interKey = makeKey(), leafKey = makeKey(), rogueKey = makeKey();
  X509Ptr root = makeCert("Zavo Test Root", rootKey.get(), "Zavo Test Root", rootKey.get(), true, 1);
  X509Ptr inter = makeCert("Zavo Test Intermediate", interKey.get(), "Zavo Test Root", rootKey.get(), true, 2);
  X509Ptr leaf = makeCert("pop.test", leafKey.get(), "Zavo Test Intermediate", interKey.get(), false, 3);
  // Claims the root as issuer but is signed by a key that is not the root's.
  X509Ptr brokenInter = makeCert("Zavo Test Intermediate", interKey.get(), "Zavo Test Root", rogueKey.get(), true, 4);
  // A self-signed certificate with the root's key (a one-certificate chain).
  X509Ptr selfLeaf = makeCert("Zavo Test Root", rootKey.get(), "Zavo Test Root", rootKey.get(), true, 5);
};

}  // namespace zavo::test
