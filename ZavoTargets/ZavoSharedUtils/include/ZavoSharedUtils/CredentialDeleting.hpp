#pragma once
// What the user database needs of a credential store: delete the stored
// credential that a persistent reference names, when it removes the user.
#include <cstdint>
#include <vector>

namespace zavo {

class CredentialDeleting {
 public:
  virtual ~CredentialDeleting() = default;
  virtual void deleteCredential(const std::vector<std::uint8_t>& persistentReference) = 0;
};

}  // namespace zavo
