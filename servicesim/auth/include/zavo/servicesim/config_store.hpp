#pragma once
// The service's configuration store: one configuration document with its
// account, site and tunnel revisions and the identifier of the always-on
// bypass seed, answered on the two routes the client pulls through the block
// transport (the revision check, then the download). Plain data and
// functions: the simulator thread owns it, the control interface changes it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include <zavo/servicesim/http_text.hpp>

namespace zavo::servicesim {

inline constexpr const char* kRevisionRoute = "/api_v1/get_configuration_revision.json";
inline constexpr const char* kDownloadRoute = "/api_v1/get_site_configuration.json";

class ConfigStore {
 public:
  uint64_t revisionAccount = 1, revisionSite = 1;
  uint32_t revisionTunnel = 1;
  std::optional<std::string> bypassSeedUid;
  nlohmann::json document = nlohmann::json::object();
  // Writes the revisions (and the seed identifier) into the downloaded
  // document, as the service does; off serves the document as stored.
  bool stampRevisions = true;

  // Scenario keys "revision" ({account, site, tunnel, bypass_seed_uid}),
  // "configuration" and "stamp_revisions". Throws std::runtime_error naming
  // the bad key.
  static ConfigStore fromScenario(const nlohmann::json& scenario);

  // The revision check. The query must carry the client's last site and
  // account revisions as decimal numbers (else 400); *record gets what the
  // client said and what it was told.
  HttpResponse revisionAnswer(const std::string& query, nlohmann::json* record) const;
  // The document as downloaded; *record gets the revisions it carried.
  HttpResponse download(nlohmann::json* record) const;
  std::string documentText() const;

  // Control "push_revision": account and site given or one more each,
  // tunnel, bypass_seed_uid (null clears it), configuration (replaces the
  // document), patch (merged over it, RFC 7386), stamp. Nothing changes when
  // a value is refused (std::runtime_error).
  void push(const nlohmann::json& request);

  // Revisions and the document, secrets blanked (control "config").
  nlohmann::json describe() const;
};

// A copy of a document whose "bypass_seed" and "never_off_bypass_seed" text
// values, at any depth, are replaced by underscores of the same length.
nlohmann::json redactSecrets(nlohmann::json doc);

}  // namespace zavo::servicesim
