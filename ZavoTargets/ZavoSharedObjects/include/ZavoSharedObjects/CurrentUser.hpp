#pragma once
// The active user's record, exchanged by every client-side process.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zavo {

using Bytes = std::vector<uint8_t>;

// Anything that names a user; user rows and the current user match by it.
struct UserIdentifiable {
  virtual ~UserIdentifiable() = default;
  virtual std::string uid() const = 0;
};

struct CurrentUser final : UserIdentifiable {
  std::string user;
  std::string account;
  std::optional<std::string> accountId;
  std::optional<std::string> siteId;
  std::optional<std::string> workspace;
  std::optional<Bytes> unauthTokenRef;
  std::optional<std::string> serverAddress;
  std::optional<Bytes> includeRoutes;
  std::optional<Bytes> excludeRoutes;
  std::optional<bool> allowLocalSplitTunnelConfig;
  std::optional<Bytes> passwordReference;
  // A reference to the single-sign-on cookie kept in the credential store,
  // never the cookie itself: the record travels through shared settings.
  std::optional<Bytes> ssoCookie;

  CurrentUser() = default;
  CurrentUser(std::string user, std::string account, std::optional<std::string> accountId = {},
              std::optional<std::string> siteId = {}, std::optional<std::string> workspace = {},
              std::optional<Bytes> unauthTokenRef = {}, std::optional<std::string> serverAddress = {},
              std::optional<Bytes> includeRoutes = {}, std::optional<Bytes> excludeRoutes = {},
              std::optional<bool> allowLocalSplitTunnelConfig = {}, std::optional<Bytes> passwordReference = {},
              std::optional<Bytes> ssoCookie = {});

  // "<user>.<account>", nothing trimmed or escaped.
  std::string uid() const override { return user + "." + account; }
  std::string fullName() const { return uid(); }

  nlohmann::json encode() const;
  // Throws DecodingError.
  static CurrentUser decode(const nlohmann::json& doc);

  bool operator==(const CurrentUser& o) const;
};

}  // namespace zavo
