#include "ZavoSharedObjects/CurrentUser.hpp"

#include <tuple>

#include "ZavoSharedObjects/JSONCoding.hpp"

namespace zavo {

using namespace json_coding;

CurrentUser::CurrentUser(std::string user_, std::string account_, std::optional<std::string> accountId_,
                         std::optional<std::string> siteId_, std::optional<std::string> workspace_,
                         std::optional<Bytes> unauthTokenRef_, std::optional<std::string> serverAddress_,
                         std::optional<Bytes> includeRoutes_, std::optional<Bytes> excludeRoutes_,
                         std::optional<bool> allowLocalSplitTunnelConfig_, std::optional<Bytes> passwordReference_,
                         std::optional<Bytes> ssoCookie_)
    : user(std::move(user_)),
      account(std::move(account_)),
      accountId(std::move(accountId_)),
      siteId(std::move(siteId_)),
      workspace(std::move(workspace_)),
      unauthTokenRef(std::move(unauthTokenRef_)),
      serverAddress(std::move(serverAddress_)),
      includeRoutes(std::move(includeRoutes_)),
      excludeRoutes(std::move(excludeRoutes_)),
      allowLocalSplitTunnelConfig(allowLocalSplitTunnelConfig_),
      passwordReference(std::move(passwordReference_)),
      ssoCookie(std::move(ssoCookie_)) {}

nlohmann::json CurrentUser::encode() const {
  json doc = json::object();
  doc["user"] = user;
  doc["account"] = account;
  putIfPresent(doc, "accountId", accountId);
  putIfPresent(doc, "siteId", siteId);
  putIfPresent(doc, "workspace", workspace);
  putIfPresent(doc, "unauthTokenRef", unauthTokenRef);
  putIfPresent(doc, "serverAddress", serverAddress);
  putIfPresent(doc, "includeRoutes", includeRoutes);
  putIfPresent(doc, "excludeRoutes", excludeRoutes);
  putIfPresent(doc, "allowLocalSplitTunnelConfig", allowLocalSplitTunnelConfig);
  putIfPresent(doc, "passwordReference", passwordReference);
  putIfPresent(doc, "ssoCookie", ssoCookie);
  return doc;
}

CurrentUser CurrentUser::decode(const nlohmann::json& doc) {
  requireObject(doc);
  CurrentUser u;
  u.user = require<std::string>(doc, "user");
  u.account = require<std::string>(doc, "account");
  u.accountId = optional<std::string>(doc, "accountId");
  u.siteId = optional<std::string>(doc, "siteId");
  u.workspace = optional<std::string>(doc, "workspace");
  u.unauthTokenRef = optional<Bytes>(doc, "unauthTokenRef");
  u.serverAddress = optional<std::string>(doc, "serverAddress");
  u.includeRoutes = optional<Bytes>(doc, "includeRoutes");
  u.excludeRoutes = optional<Bytes>(doc, "excludeRoutes");
  u.allowLocalSplitTunnelConfig = optional<bool>(doc, "allowLocalSplitTunnelConfig");
  u.passwordReference = optional<Bytes>(doc, "passwordReference");
  u.ssoCookie = optional<Bytes>(doc, "ssoCookie");
  return u;
}

bool CurrentUser::operator==(const CurrentUser& o) const {
  auto tie = [](const CurrentUser& c) {
    return std::tie(c.user, c.account, c.accountId, c.siteId, c.workspace, c.unauthTokenRef, c.serverAddress,
                    c.includeRoutes, c.excludeRoutes, c.allowLocalSplitTunnelConfig, c.passwordReference,
                    c.ssoCookie);
  };
  return tie(*this) == tie(o);
}

}  // namespace zavo
