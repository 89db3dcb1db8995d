#pragma once
// The PoP's test certificate chain (root -> intermediate -> leaf, RSA 2048),
// made on first use into a directory and reused afterwards. Nothing of it is
// committed: keys are created at run time, written with mode 0600, and are
// good only for tests. The client pins the root's public key: pin() is the
// Base64 text of the SHA-256 digest of the root's DER SubjectPublicKeyInfo.
#include <filesystem>
#include <string>

namespace zavo::servicesim {

struct CertChainFiles {
  std::filesystem::path dir;
  std::filesystem::path root() const { return dir / "root.pem"; }
  std::filesystem::path intermediate() const { return dir / "intermediate.pem"; }
  std::filesystem::path leaf() const { return dir / "leaf.pem"; }
  std::filesystem::path leafKey() const { return dir / "leaf.key"; }
  // Kept (0600) so that add-ons can issue server certificates under the root
  // at run time (the control plane names its own host and address).
  std::filesystem::path intermediateKey() const { return dir / "intermediate.key"; }
  std::filesystem::path chain() const { return dir / "chain.pem"; }  // leaf, intermediate, root
  std::filesystem::path pinFile() const { return dir / "root.pin"; }
};

// Makes the chain in `dir` unless a complete one is already there; returns
// its files. Throws std::runtime_error on failure.
CertChainFiles ensureCertChain(const std::filesystem::path& dir, const std::string& leafName = "pop.servicesim.test");

// The pin of a PEM certificate's public key (44 characters of Base64).
std::string publicKeyPin(const std::filesystem::path& certPem);

}  // namespace zavo::servicesim
