// The values handed out for stored users.
#include "ZavoUserStore/UserStoreRecords.hpp"

#include <functional>

namespace zavo {

CurrentUser ZVRealmUser::toCurrentUser() const {
  return CurrentUser(name, account, accountId, siteId, workspace, unauthTokenReference, serverAddress, routesInclude,
                     routesExclude, allowLocalSplitTunnelConfig, passwordReference, ssoCookie);
}

namespace {

void combine(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

template <class T>
void combineOptional(std::size_t& seed, const std::optional<T>& v, std::size_t (*hashValue)(const T&)) {
  combine(seed, v.has_value());
  if (v) combine(seed, hashValue(*v));
}

std::size_t hashString(const std::string& s) { return std::hash<std::string>{}(s); }
std::size_t hashBytes(const Bytes& b) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace

std::size_t DBManagerUser::hash() const {
  std::size_t seed = 0;
  combine(seed, hashString(username_));
  combine(seed, hashString(account_));
  combineOptional(seed, tokenReference_, &hashBytes);
  combine(seed, isCurrent_ ? 0x51 : 0x2f);
  combineOptional(seed, serverAddress_, &hashString);
  return seed;
}

}  // namespace zavo
