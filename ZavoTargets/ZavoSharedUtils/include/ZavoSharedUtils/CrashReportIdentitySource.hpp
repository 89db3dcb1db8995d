#pragma once
// The identity that crash reports carry so that they can be matched to a
// customer: the account identifier and, as the report's user, the site
// identifier, both from the shared settings, kept up to date while they change
// and written into the crash reporter through two operations the caller
// supplies.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <zavo/combine/combine.hpp>

namespace zavo {

struct CrashReportIdentitySource {
  CrashReportIdentitySource() = delete;

  struct Identity {
    std::string accountId;
    std::string userId;  // the site identifier
    bool operator==(const Identity&) const = default;
  };

  using SetValue = std::function<void(const std::string& value, const std::string& key)>;
  using SetReportUser = std::function<void(const std::string& value)>;

  // "accountId" and "siteId" of the shared settings suite; absent reads "".
  static Identity currentIdentity();

  // The present identity at once (on the caller's thread), then each change of
  // either setting, consecutive equal identities dropped.
  static combine::AnyCancellable observeIdentityChanges(std::function<void(const Identity&)> handler);

  // Each `trigger` event resolves an identity; with `includeInitialValue` one
  // is resolved and delivered first; consecutive equal identities are dropped.
  template <class T>
  static combine::AnyCancellable observeIdentityChanges(const combine::Publisher<T>& trigger, bool includeInitialValue,
                                                        std::function<Identity()> resolve,
                                                        std::function<void(const Identity&)> onChange) {
    // Resolving and delivering happen under one lock, so the identity
    // delivered last is always the latest one resolved; the trigger is
    // subscribed before the first identity is resolved, so that no change
    // falls between the two.
    struct Last {
      std::recursive_mutex mu;
      std::optional<Identity> value;
    };
    auto last = std::make_shared<Last>();
    auto deliver = [last, resolve, onChange] {
      std::lock_guard lk(last->mu);
      Identity identity = resolve();
      if (last->value == identity) return;
      last->value = identity;
      onChange(identity);
    };
    std::unique_lock lk(last->mu);
    auto subscription = trigger.sink([deliver](const T&) { deliver(); });
    if (includeInitialValue) deliver();
    return subscription;
  }

  // "account_id" when the account is known; "user_id" and the report's user
  // when the site is known. Empty fields leave what was set before.
  static void applyIfPresent(const Identity& identity, const SetValue& setValue, const SetReportUser& setReportUser);
  static void applyIfPresent(const std::string& accountId, const std::string& userId, const SetValue& setValue,
                             const SetReportUser& setReportUser);
};

}  // namespace zavo
