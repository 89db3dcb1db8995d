#include "ZavoSharedUtils/CrashReportIdentitySource.hpp"

#include <zavo/defaults/defaults.hpp>

#include "ZavoSharedUtils/Constants.hpp"

namespace zavo {

namespace {

defaults::Suite& sharedSuite() {
  static defaults::Suite suite(std::string(Constants::Global::appGroupName));
  return suite;
}

// An event whenever "accountId" or "siteId" changes, in any process.
combine::Publisher<int> settingChanges() {
  return combine::Publisher<int>([](combine::Publisher<int>::Receiver receiver) {
    auto shared = std::make_shared<combine::Publisher<int>::Receiver>(std::move(receiver));
    auto observations = std::make_shared<std::vector<defaults::Observation>>();
    for (const char* key : {"accountId", "siteId"})
      observations->push_back(sharedSuite().observe(key, [shared](const defaults::Change&) { (*shared)(0); }));
    return combine::AnyCancellable([observations] { observations->clear(); });
  });
}

}  // namespace

CrashReportIdentitySource::Identity CrashReportIdentitySource::currentIdentity() {
  return Identity{sharedSuite().string("accountId").value_or(""), sharedSuite().string("siteId").value_or("")};
}

combine::AnyCancellable CrashReportIdentitySource::observeIdentityChanges(std::function<void(const Identity&)> handler) {
  return observeIdentityChanges(settingChanges(), true, [] { return currentIdentity(); }, std::move(handler));
}

void CrashReportIdentitySource::applyIfPresent(const Identity& identity, const SetValue& setValue,
                                               const SetReportUser& setReportUser) {
  applyIfPresent(identity.accountId, identity.userId, setValue, setReportUser);
}

void CrashReportIdentitySource::applyIfPresent(const std::string& accountId, const std::string& userId,
                                               const SetValue& setValue, const SetReportUser& setReportUser) {
  if (!accountId.empty()) setValue(accountId, "account_id");
  if (!userId.empty()) {
    setValue(userId, "user_id");
    setReportUser(userId);
  }
}

}  // namespace zavo
