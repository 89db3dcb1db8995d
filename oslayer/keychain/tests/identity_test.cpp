#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/x509v3.h>

#include <zavo/keychain/identity.hpp>
#include <zavo/paths/test_root.hpp>

using namespace zavo::keychain;

namespace {

PKeyPtr newKey() { return PKeyPtr(EVP_EC_gen("P-256")); }

X509Ptr selfSigned(EVP_PKEY* key, const char* cn) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  X509_sign(cert.get(), key, EVP_sha256());
  return cert;
}

}  // namespace

TEST(KeychainIdentity, IdentityRoundTripsThroughTheFileKeychain) {
  zavo::paths::ScopedTestRoot root;
  auto key = newKey();
  auto cert = selfSigned(key.get(), "device-1234");
  Bytes ref;
  ASSERT_EQ(addIdentity(*Keychain::open(Scope::user), cert.get(), key.get(), {}, &ref), Status::success);

  Query q;
  q.persistentRef = ref;
  Identity id;
  ASSERT_EQ(copyIdentity(*Keychain::open(Scope::user), q, &id), Status::success);
  EXPECT_EQ(X509_cmp(id.certificate.get(), cert.get()), 0);
  EXPECT_EQ(EVP_PKEY_eq(id.privateKey.get(), key.get()), 1);
  EXPECT_EQ(X509_check_private_key(id.certificate.get(), id.privateKey.get()), 1);

  Query byLabel;
  byLabel.label = "device-1234";
  EXPECT_EQ(copyIdentity(*Keychain::open(Scope::user), byLabel, nullptr), Status::success)
      << "the label defaults to the subject's common name";
  // A generic-password lookup by the same reference finds no password.
  q.itemClass = ItemClass::genericPassword;
  EXPECT_EQ(Keychain::open(Scope::user)->copyMatching(q, nullptr), Status::itemNotFound);
}

TEST(KeychainIdentity, KeyOfAnotherCertificateIsRefused) {
  auto kc = Keychain::inMemory();
  auto key = newKey(), other = newKey();
  auto cert = selfSigned(key.get(), "x");
  EXPECT_EQ(addIdentity(*kc, cert.get(), other.get(), {}), Status::param);
  EXPECT_EQ(kc->copyAll(Query{}, nullptr), Status::itemNotFound);
}

TEST(KeychainIdentity, PrivateAndPublicKeysRoundTrip) {
  auto kc = Keychain::inMemory();
  auto key = newKey();
  Attributes priv, pub;
  priv.applicationTag = Bytes{'p', 'r', 'i', 'v'};
  pub.applicationTag = Bytes{'p', 'u', 'b'};
  ASSERT_EQ(addKey(*kc, key.get(), true, priv), Status::success);
  ASSERT_EQ(addKey(*kc, key.get(), false, pub), Status::success);

  Query q;
  q.applicationTag = priv.applicationTag;
  PKeyPtr got;
  ASSERT_EQ(copyKey(*kc, q, &got), Status::success);
  EXPECT_EQ(EVP_PKEY_eq(got.get(), key.get()), 1);
  BIGNUM* priv_bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(got.get(), "priv", &priv_bn), 1) << "the private item keeps its private part";
  BN_free(priv_bn);
  priv_bn = nullptr;

  q.applicationTag = pub.applicationTag;
  ASSERT_EQ(copyKey(*kc, q, &got), Status::success);
  EXPECT_EQ(EVP_PKEY_eq(got.get(), key.get()), 1);
  EXPECT_NE(EVP_PKEY_get_bn_param(got.get(), "priv", &priv_bn), 1) << "the public item carries no private part";
  BN_free(priv_bn);
}
