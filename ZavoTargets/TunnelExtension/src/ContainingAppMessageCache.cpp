#include "TunnelExtension/ContainingAppMessageCache.hpp"

#include <algorithm>

namespace zavo {

std::string_view containingAppMessageName(std::string_view message) {
  if (auto p = message.find("___:"); p != std::string_view::npos) return message.substr(0, p);
  if (auto p = message.find(':'); p != std::string_view::npos) return message.substr(0, p);
  return message;
}

std::string ContainingAppMessageCache::keyOf(const std::string& identifier, const std::string& message) {
  std::string key = identifier;
  key.push_back('\0');
  key += containingAppMessageName(message);
  return key;
}

std::optional<ContainingAppMessageCache::Entry> ContainingAppMessageCache::store(const std::string& identifier,
                                                                                  const std::string& message,
                                                                                  std::uint64_t sequence) {
  const std::string key = keyOf(identifier, message);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    if (it->second.sequence > sequence) return std::nullopt;  // a newer one is already waiting
    it->second = Entry{identifier, message, sequence};
    return std::nullopt;
  }
  entries_.emplace(key, Entry{identifier, message, sequence});
  if (entries_.size() <= kMaxEntries) return std::nullopt;
  auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                 [](const auto& a, const auto& b) { return a.second.sequence < b.second.sequence; });
  Entry dropped = std::move(oldest->second);
  entries_.erase(oldest);
  return dropped;
}

void ContainingAppMessageCache::delivered(const std::string& identifier, const std::string& message,
                                          std::uint64_t sequence) {
  auto it = entries_.find(keyOf(identifier, message));
  if (it != entries_.end() && it->second.sequence < sequence) entries_.erase(it);
}

std::vector<ContainingAppMessageCache::Entry> ContainingAppMessageCache::take() {
  std::vector<Entry> out;
  out.reserve(entries_.size());
  for (auto& [key, entry] : entries_) out.push_back(std::move(entry));
  entries_.clear();
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.sequence < b.sequence; });
  return out;
}

}  // namespace zavo
