#include "ZavoSharedUtils/ConfidentialText.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "Utf8.hpp"

namespace zavo {
namespace {

using Json = nlohmann::ordered_json;
using CT = ConfidentialText;

constexpr std::array<std::string_view, 4> kProviderMessageNames = {
    "setInAuthTunnel___:", "onAuthFailed___:", "onUnauthTunnelConnect___:", "tunnelBecameAuth___:"};

std::string normalizedName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.' || c == ' ') continue;
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool isTokenName(std::string_view name) { return contains(normalizedName(name), "token"); }

// The first `n` code points of `s` (never a cut UTF-8 sequence).
std::string prefixCodePoints(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) {
    std::size_t len;
    detail::decodeUtf8(s, pos, len);
    pos += len;
  }
  return std::string(s.substr(0, pos));
}

std::size_t codePointCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < s.size(); ++count) {
    std::size_t len;
    detail::decodeUtf8(s, pos, len);
    pos += len;
  }
  return count;
}

std::string maskedToken(std::string_view value) {
  const std::size_t keep = codePointCount(value) >= CT::kTokenMinLengthForPrefix ? CT::kTokenLeftover : 0;
  return prefixCodePoints(value, keep) + std::string(CT::ellipsis);
}

std::string cutShort(std::string_view value) {
  return prefixCodePoints(value, CT::leftoverLength) + std::string(CT::ellipsis);
}

// A secret value: text is hidden (a token keeps at most a few characters),
// numbers are hidden, containers have every leaf hidden.
void maskSecret(Json& v, bool token, std::size_t depth) {
  if (depth > CT::kMaxDepth) {
    v = std::string(CT::ellipsis);
    return;
  }
  if (v.is_string()) {
    v = token ? maskedToken(v.get_ref<const std::string&>()) : std::string(CT::ellipsis);
  } else if (v.is_number()) {
    v = std::string(CT::ellipsis);
  } else if (v.is_structured()) {
    for (auto& e : v) maskSecret(e, token, depth + 1);
  }
}

std::optional<std::string> maskJsonText(std::string_view text, std::size_t depth);
std::optional<std::string> maskUrl(std::string_view text, std::size_t depth);
std::string maskAny(std::string_view text, std::size_t depth);

void maskJsonValue(Json& v, std::size_t depth) {
  if (depth > CT::kMaxDepth) {
    v = std::string(CT::ellipsis);
    return;
  }
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end();) {
      const std::string& key = it.key();
      if (isConfidentialName(key)) {
        maskSecret(it.value(), isTokenName(key), depth + 1);
      } else if (key == "location" && it.value().is_string()) {
        auto url = maskUrl(it.value().get_ref<const std::string&>(), depth + 1);
        if (!url) {
          it = v.erase(it);
          continue;
        }
        it.value() = *url;
      } else {
        maskJsonValue(it.value(), depth + 1);
      }
      ++it;
    }
  } else if (v.is_array()) {
    for (auto& e : v) maskJsonValue(e, depth + 1);
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    std::string masked = maskAny(s, depth + 1);
    if (masked != s) v = std::move(masked);
  }
}

// Deepest nesting of brackets outside strings; stops counting past `limit`.
std::size_t nestingDepth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::optional<std::string> maskJsonText(std::string_view text, std::size_t depth) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (text[first] != '{' && text[first] != '[')) return std::nullopt;
  if (!detail::isValidUtf8(text)) return std::nullopt;
  if (depth + nestingDepth(text, CT::kMaxDepth) > CT::kMaxDepth) {
    // Too deep to walk safely: withhold it all rather than log it unread.
    if (!Json::accept(text)) return std::nullopt;
    return std::string(CT::ellipsis);
  }
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_structured()) return std::nullopt;
  maskJsonValue(doc, depth);
  try {
    return doc.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> maskProviderMessage(std::string_view text, std::size_t depth) {
  for (auto name : kProviderMessageNames) {
    if (text.substr(0, name.size()) != name) continue;
    if (auto payload = maskJsonText(text.substr(name.size()), depth + 1)) return payload;
    return std::string(name) + cutShort(text);
  }
  return std::nullopt;
}

std::optional<std::string> maskQueryValue(std::string_view name, const std::string& value, std::size_t depth) {
  if (name == "token" || name == "ep_token" || name == "status") {
    auto json = maskJsonText(value, depth + 1);
    if (json && !json->empty() && json->front() == '{') return json;
    return std::nullopt;  // no value
  }
  if (name == "state") return cutShort(value);
  if (name == "p" || name == "email") return std::string(CT::ellipsis);
  if (isConfidentialName(name)) return isTokenName(name) ? maskedToken(value) : std::string(CT::ellipsis);
  return maskAny(value, depth + 1);
}

std::optional<std::string> maskUrl(std::string_view text, std::size_t depth) {
  if (depth > CT::kMaxDepth) return std::nullopt;
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& in = *parsed;
  if (!in.has_query()) return std::nullopt;
  try {
    boost::urls::url query;
    auto params = query.params();
    for (const auto& p : in.params()) {
      // An item without a value has nothing to hide ("state" included).
      auto v = p.has_value ? maskQueryValue(p.key, p.value, depth) : std::nullopt;
      if (v)
        params.append(boost::urls::param_view(p.key, *v));
      else
        params.append(boost::urls::param_view(p.key, boost::urls::no_value));
    }
    std::string out;
    if (in.has_scheme()) {
      out.append(in.scheme());
      out.push_back(':');
    }
    if (in.has_authority()) {
      out += "//";
      out.append(in.encoded_host());
    }
    out.append(in.encoded_path());
    out.push_back('?');
    out.append(query.encoded_query());
    return out;
  } catch (const std::exception&) {
    return std::string("unknown");
  }
}

std::string maskAny(std::string_view text, std::size_t depth) {
  if (depth > CT::kMaxDepth) return std::string(CT::ellipsis);
  if (auto json = maskJsonText(text, depth)) return *json;
  if (auto message = maskProviderMessage(text, depth)) return *message;
  if (auto url = maskUrl(text, depth)) return *url;
  return std::string(text);
}

}  // namespace

bool isConfidentialName(std::string_view name) {
  const std::string n = normalizedName(name);
  if (n.empty()) return false;
  static constexpr std::string_view kParts[] = {"token", "password", "passwd", "passphrase", "secret", "cookie",
                                                "credential"};
  for (auto part : kParts)
    if (contains(n, part)) return true;
  static constexpr std::string_view kExact[] = {
      "pin",      "pincode",  "code",     "authcode", "authorizationcode", "verificationcode", "otp",
      "totp",     "passcode", "mfacode",  "psk",      "authorization",     "proxyauthorization", "pwd",
      "usercode", "devicecode", "recoverycode", "securitycode"};
  for (auto e : kExact)
    if (n == e) return true;
  return endsWith(n, "key");
}

std::string confidentialized(std::string_view text) { return maskAny(text, 0); }

}  // namespace zavo
