#pragma once
// Messages for the client application that could not be delivered, kept
// until it registers: the latest message per identifier and message name, at
// most kMaxEntries, replayed oldest first. A message delivered later than a
// cached one of the same identifier and name makes the cached one obsolete.
//
// Not locked: the provider touches it only on its message-cache queue.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavo {

// The text before the first "___:", else before the first ":", else the
// whole message. The payload after it is never logged.
std::string_view containingAppMessageName(std::string_view message);

class ContainingAppMessageCache {
 public:
  static constexpr std::size_t kMaxEntries = 32;

  struct Entry {
    std::string identifier;
    std::string message;
    std::uint64_t sequence = 0;  // order in which the messages were sent
    bool operator==(const Entry&) const = default;
  };

  // Keeps the message unless a newer one of its key is cached. When that
  // makes the cache exceed its size, the oldest entry goes and is returned.
  std::optional<Entry> store(const std::string& identifier, const std::string& message, std::uint64_t sequence);
  // A message of this key sent as `sequence` reached the application:
  // older cached messages of the key are dropped.
  void delivered(const std::string& identifier, const std::string& message, std::uint64_t sequence);
  // Every entry, oldest first; the cache is empty afterwards.
  std::vector<Entry> take();

  std::size_t size() const { return entries_.size(); }

 private:
  static std::string keyOf(const std::string& identifier, const std::string& message);
  std::map<std::string, Entry> entries_;
};

}  // namespace zavo
