#include <zavo/servicesim/config_store.hpp>

#include <charconv>
#include <limits>
#include <stdexcept>

namespace zavo::servicesim {
using nlohmann::json;

namespace {

// Revisions are unsigned; JSON would otherwise turn -1 or 2.5 into one.
template <class T>
T number(const json& j, const char* key) {
  const json& v = j.at(key);
  const bool whole = v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
  if (!whole || v.get<uint64_t>() > std::numeric_limits<T>::max())
    throw std::runtime_error(std::string("configuration key '") + key + "' must be a number 0.." +
                             std::to_string(std::numeric_limits<T>::max()));
  return static_cast<T>(v.get<uint64_t>());
}

std::optional<uint64_t> decimal(const std::string& s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> seedUid(const json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw std::runtime_error("bypass_seed_uid must be a text or null");
  return v.get<std::string>();
}

}  // namespace

ConfigStore ConfigStore::fromScenario(const json& j) {
  ConfigStore s;
  if (j.contains("revision")) {
    const json& r = j["revision"];
    if (!r.is_object()) throw std::runtime_error("scenario: 'revision' must be an object");
    if (r.contains("account")) s.revisionAccount = number<uint64_t>(r, "account");
    if (r.contains("site")) s.revisionSite = number<uint64_t>(r, "site");
    if (r.contains("tunnel")) s.revisionTunnel = number<uint32_t>(r, "tunnel");
    if (r.contains("bypass_seed_uid")) s.bypassSeedUid = seedUid(r["bypass_seed_uid"]);
  }
  if (j.contains("configuration")) {
    if (!j["configuration"].is_object()) throw std::runtime_error("scenario: 'configuration' must be an object");
    s.document = j["configuration"];
  }
  if (j.contains("stamp_revisions")) {
    if (!j["stamp_revisions"].is_boolean()) throw std::runtime_error("scenario: 'stamp_revisions' must be a boolean");
    s.stampRevisions = j["stamp_revisions"].get<bool>();
  }
  return s;
}

HttpResponse ConfigStore::revisionAnswer(const std::string& query, json* record) const {
  auto form = parseForm(query);
  auto site = decimal(form["client_last_revision_site"]);
  auto account = decimal(form["client_last_revision_account"]);
  if (!site || !account) {
    if (record) (*record)["bad_query"] = true;
    return HttpResponse{400, "text/plain", "client_last_revision_site and client_last_revision_account are required\n"};
  }
  json answer{{"revision_account", revisionAccount}, {"revision_site", revisionSite}, {"revision_tunnel", revisionTunnel}};
  if (bypassSeedUid) answer["bypass_seed_uid"] = *bypassSeedUid;
  if (record) {
    (*record)["client_revision"] = {{"account", *account}, {"site", *site}};
    (*record)["supports_git"] = form["client_supports_git"] == "true";
    (*record)["answer"] = answer;
  }
  return HttpResponse{200, "application/json", answer.dump()};
}

std::string ConfigStore::documentText() const {
  json doc = document;
  if (stampRevisions) {
    doc["revision_account"] = revisionAccount;
    doc["revision_site"] = revisionSite;
    doc["revision_tunnel"] = revisionTunnel;
    if (bypassSeedUid)
      doc["bypass_seed_uid"] = *bypassSeedUid;
    else
      doc.erase("bypass_seed_uid");
  }
  return doc.dump();
}

HttpResponse ConfigStore::download(json* record) const {
  std::string text = documentText();
  if (record) {
    (*record)["served"] = {{"account", revisionAccount}, {"site", revisionSite}, {"tunnel", revisionTunnel},
                           {"stamped", stampRevisions}};
    (*record)["bytes"] = text.size();
  }
  return HttpResponse{200, "application/json", std::move(text)};
}

void ConfigStore::push(const json& req) {
  ConfigStore next = *this;
  next.revisionAccount = req.contains("account") ? number<uint64_t>(req, "account") : revisionAccount + 1;
  next.revisionSite = req.contains("site") ? number<uint64_t>(req, "site") : revisionSite + 1;
  if (req.contains("tunnel")) next.revisionTunnel = number<uint32_t>(req, "tunnel");
  if (req.contains("bypass_seed_uid")) next.bypassSeedUid = seedUid(req["bypass_seed_uid"]);
  if (req.contains("configuration")) {
    if (!req["configuration"].is_object()) throw std::runtime_error("'configuration' must be an object");
    next.document = req["configuration"];
  }
  if (req.contains("patch")) {
    if (!req["patch"].is_object()) throw std::runtime_error("'patch' must be an object");
    next.document.merge_patch(req["patch"]);
  }
  if (req.contains("stamp")) {
    if (!req["stamp"].is_boolean()) throw std::runtime_error("'stamp' must be a boolean");
    next.stampRevisions = req["stamp"].get<bool>();
  }
  *this = std::move(next);
}

json ConfigStore::describe() const {
  json j{{"account", revisionAccount}, {"site", revisionSite}, {"tunnel", revisionTunnel},
         {"stamp_revisions", stampRevisions}, {"document", redactSecrets(document)}};
  j["bypass_seed_uid"] = bypassSeedUid ? json(*bypassSeedUid) : json(nullptr);
  return j;
}

json redactSecrets(json doc) {
  if (doc.is_object()) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if ((it.key() == "bypass_seed" || it.key() == "never_off_bypass_seed") && it.value().is_string())
        it.value() = std::string(it.value().get_ref<const std::string&>().size(), '_');
      else
        it.value() = redactSecrets(std::move(it.value()));
    }
  } else if (doc.is_array()) {
    for (auto& v : doc) v = redactSecrets(std::move(v));
  }
  return doc;
}

}  // namespace zavo::servicesim
