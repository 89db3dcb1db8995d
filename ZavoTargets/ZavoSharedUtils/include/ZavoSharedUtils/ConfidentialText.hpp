#pragma once
// Masking of confidential text before it is logged.
//
// `confidentialized(text)` understands three shapes, tried in this order:
//   1. a JSON object or array: every member, at any depth, whose name marks
//      a secret (tokens, passwords, PINs, codes, cookies, keys, secrets,
//      authorisation) is masked; text members that hold JSON or a URL with a
//      query are masked in turn; a "location" member is masked as a URL and
//      removed when it is not one;
//   2. a provider message ("setInAuthTunnel___:" ...): a JSON payload is
//      answered masked (without the name), any other payload is hidden;
//   3. a URL with a query: secret items masked, "p" and "email" hidden,
//      "state" cut short, "status" masked as JSON; the URL is rebuilt from
//      scheme, host, path and query (user, password, port and fragment go).
// Any other text comes back unchanged. Never fails, never logs.
#include <cstddef>
#include <string>
#include <string_view>

namespace zavo {

struct ConfidentialText {
  // Characters a cut-short "state" value keeps.
  static constexpr std::size_t leftoverLength = 10;
  // Characters a masked token keeps at most, and only when it is at least
  // kTokenMinLengthForPrefix long; shorter tokens keep nothing.
  static constexpr std::size_t kTokenLeftover = 4;
  static constexpr std::size_t kTokenMinLengthForPrefix = 16;
  // JSON deeper than this is not walked: its whole text is withheld.
  static constexpr std::size_t kMaxDepth = 64;
  static constexpr std::string_view ellipsis = "...";
};

std::string confidentialized(std::string_view text);

// Whether a JSON member or query item of this name holds a secret.
bool isConfidentialName(std::string_view name);

}  // namespace zavo
