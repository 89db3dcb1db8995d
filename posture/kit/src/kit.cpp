#include "kit.hpp"

#include <algorithm>

#include <zavo/paths/paths.hpp>

#include "errors.hpp"

#ifndef ZAVO_POSTURE_KIT_VERSION
#define ZAVO_POSTURE_KIT_VERSION "0.0.0"
#endif

namespace zavo::posture::kit {

using nlohmann::json;

std::string kitVersion() { return ZAVO_POSTURE_KIT_VERSION; }

namespace {

constexpr int kMethodList = 0, kMethodVersion = 100, kMethodRunning = 101, kMethodRealtime = 1000,
              kMethodFirewall = 1007, kMethodDisk = 1009;

bool isMethod(int64_t m) {
  return m == kMethodList || m == kMethodVersion || m == kMethodRunning || m == kMethodRealtime ||
         m == kMethodFirewall || m == kMethodDisk;
}

json parseJson(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) throw KitError(ZAVO_POSTURE_KIT_E_BAD_JSON, "the document is not JSON");
  return j;
}

bool anyInstalled(const std::vector<std::string>& pkgs, const DpkgDatabase& db, std::string* version) {
  for (const auto& p : pkgs)
    if (auto it = db.find(p); it != db.end() && it->second.installed) {
      if (version) *version = it->second.version;
      return true;
    }
  return false;
}

bool runs(const std::vector<ProcessInfo>& procs, const std::vector<std::string>& exes,
          const std::vector<std::string>& scripts = {}) {
  for (const auto& p : procs) {
    if (std::find(exes.begin(), exes.end(), p.exe) != exes.end()) return true;
    // An interpreted daemon shows its script as the first argument; only
    // root's processes count, as anyone may start an interpreter so.
    if (p.uid == 0 && !p.arg1.empty() && std::find(scripts.begin(), scripts.end(), p.arg1) != scripts.end())
      return true;
  }
  return false;
}

}  // namespace

KitConfig parseSetupConfig(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    throw KitError(ZAVO_POSTURE_KIT_E_BAD_CONFIG, "the setup document is not a JSON object");
  auto cfg = doc.find("config");
  if (cfg == doc.end() || !cfg->is_object()) throw KitError(ZAVO_POSTURE_KIT_E_BAD_CONFIG, "the setup document has no 'config' object");
  KitConfig out;
  out.catalog = paths::programDir() / "share/posture/catalog.json";
  for (const char* flag : {"enable_pretty_print", "online_mode"}) {
    auto it = cfg->find(flag);
    if (it != cfg->end() && !it->is_boolean())
      throw KitError(ZAVO_POSTURE_KIT_E_BAD_CONFIG, std::string("'") + flag + "' must be true or false");
  }
  out.prettyPrint = cfg->value("enable_pretty_print", false);
  // online_mode: the kit never goes online, so either value is accepted.
  for (auto [key, slot] : {std::pair{"catalog", &out.catalog}, std::pair{"root", &out.root}}) {
    auto it = cfg->find(key);
    if (it == cfg->end()) continue;
    if (!it->is_string() || it->get<std::string>().empty() || it->get<std::string>().front() != '/')
      throw KitError(ZAVO_POSTURE_KIT_E_BAD_CONFIG, std::string("'") + key + "' must be an absolute path");
    *slot = it->get<std::string>();
  }
  return out;
}

Request parseRequest(std::string_view text) {
  json doc = parseJson(text);
  auto bad = [](const std::string& why) { return KitError(ZAVO_POSTURE_KIT_E_BAD_REQUEST, why); };
  if (!doc.is_object()) throw bad("the request is not a JSON object");
  auto in = doc.find("input");
  if (in == doc.end() || !in->is_object()) throw bad("the request has no 'input' object");
  auto m = in->find("method");
  if (m == in->end() || !m->is_number_integer()) throw bad("'method' must be an integer");
  int64_t method = m->get<int64_t>();
  if (!isMethod(method)) throw KitError(ZAVO_POSTURE_KIT_E_UNKNOWN_METHOD, "unknown method " + std::to_string(method));
  Request r;
  r.method = static_cast<int>(method);
  if (auto s = in->find("skip_connection_check"); s != in->end() && !s->is_boolean())
    throw bad("'skip_connection_check' must be true or false");
  if (r.method == kMethodList) {
    auto c = in->find("category");
    if (c == in->end() || !c->is_number_integer()) throw bad("method 0 needs an integer 'category'");
    int64_t cat = c->get<int64_t>();
    if (!isCategory(cat)) throw KitError(ZAVO_POSTURE_KIT_E_UNKNOWN_CATEGORY, "unknown category " + std::to_string(cat));
    r.category = static_cast<int>(cat);
  } else {
    auto s = in->find("signature");
    if (s == in->end() || !s->is_number_integer()) throw bad("method " + std::to_string(method) + " needs an integer 'signature'");
    r.signature = s->get<int64_t>();
  }
  return r;
}

Kit::Kit(Catalog catalog, KitConfig config, Clock clock)
    : catalog_(std::move(catalog)), config_(std::move(config)), sources_(config_.root), clock_(std::move(clock)) {}

std::string Kit::dump(const json& j) const {
  // ASCII only: the caller narrows every code unit above 127 to a blank, so
  // anything else travels as \u escapes. Bytes that are not UTF-8 (a path
  // can hold them) become U+FFFD rather than failing the answer.
  return j.dump(config_.prettyPrint ? 2 : -1, ' ', true, json::error_handler_t::replace);
}

std::string Kit::setupAnswer() const {
  return dump(json{{"configs", json::array({json{{"version", kitVersion() + " catalog " + std::to_string(catalog_.version)}}})}});
}

std::shared_ptr<const Reading> Kit::readCategory(int category) const {
  auto reading = std::make_shared<Reading>();
  DpkgDatabase db = sources_.dpkg();
  std::vector<const Product*> entries;
  for (const auto& p : catalog_.products)
    if (p.category == category) entries.push_back(&p);

  for (const Product* p : entries) {
    ProductState& s = reading->states[p->signature];
    s.installed = anyInstalled(p->packages, db, &s.version) ||
                  std::any_of(p->executables.begin(), p->executables.end(), [&](const auto& e) { return sources_.exists(e); });
  }
  auto anyOf = [&](auto pred) {
    return std::any_of(entries.begin(), entries.end(), [&](const Product* p) { return pred(*p, reading->states[p->signature]); });
  };
  // Each further source is read only when an entry needs it, so a category
  // with nothing installed never fails on a source it has no use for.
  std::optional<std::vector<ProcessInfo>> procs;
  if (anyOf([](const Product& p, const ProductState& s) {
        return s.installed && (p.detector == Detector::process || p.detector == Detector::firewalld);
      }))
    procs = sources_.processes();
  std::optional<NftRuleset> ruleset;
  if (anyOf([](const Product& p, const ProductState& s) {
        return s.installed && p.detector != Detector::process;
      }) && category == kFirewall)
    ruleset = Sources::nftRuleset();
  std::optional<DiskEncryption> disk;
  if (anyOf([](const Product& p, const ProductState&) { return p.detector == Detector::dmcrypt; }))
    disk = sources_.diskEncryption();
  std::optional<AptConfig> apt;
  if (anyOf([](const Product& p, const ProductState& s) { return s.installed && p.detector == Detector::apt; }))
    apt = sources_.aptConfig();

  for (const Product* p : entries) {
    ProductState& s = reading->states[p->signature];
    switch (p->detector) {
      case Detector::process:
        if (s.installed) {
          s.running = runs(*procs, p->processes, p->scripts);
          s.enabled = runs(*procs, p->realtimeProcesses);
        }
        break;
      case Detector::nftables:
        if (s.installed) s.enabled = s.running = inputIsFiltered(*ruleset, [](auto&, auto&) { return true; });
        break;
      case Detector::iptables:
        if (s.installed)
          s.enabled = s.running = inputIsFiltered(*ruleset, [&](const std::string& fam, const std::string& tab) {
            return std::find(p->tables.begin(), p->tables.end(), std::pair{fam, tab}) != p->tables.end();
          });
        break;
      case Detector::ufw:
        if (s.installed) {
          auto conf = sources_.readFile(p->configFile, 1u << 20, true);
          bool on = conf && parseKeyValueFile(*conf)["ENABLED"] == "yes";
          bool loaded = std::any_of(p->chains.begin(), p->chains.end(), [&](const auto& c) { return ruleset->hasChain(c); });
          s.enabled = s.running = on && loaded;
        }
        break;
      case Detector::firewalld:
        if (s.installed) {
          s.running = runs(*procs, p->processes, p->scripts);
          s.enabled = s.running && std::any_of(p->tables.begin(), p->tables.end(), [&](const auto& t) {
                        return ruleset->hasTable(t.first, t.second);
                      });
        }
        break;
      case Detector::dmcrypt:
        s.installed = s.installed || disk->active;
        s.disk = *disk;
        s.running = s.enabled = disk->active;
        break;
      case Detector::apt:
        if (s.installed) {
          auto it = apt->find([&] {
            std::string k = p->aptPeriodicKey;
            for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return k;
          }());
          s.running = it != apt->end() && it->second == "1";
        }
        break;
    }
  }
  reading->at = clock_();
  return reading;
}

std::shared_ptr<const Reading> Kit::freshReading(int category) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = readings_.find(category);
    if (it != readings_.end() && clock_() - it->second->at < kReadingLifetime) return it->second;
  }
  auto r = readCategory(category);
  std::lock_guard<std::mutex> lock(mutex_);
  readings_[category] = r;
  return r;
}

std::string Kit::invoke(std::string_view text) {
  auto start = std::chrono::steady_clock::now();
  Request req = parseRequest(text);
  json result = json::object();
  if (req.method == kMethodList) {
    auto r = readCategory(req.category);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      readings_[req.category] = r;
    }
    json list = json::array();
    for (const auto& p : catalog_.products) {
      if (p.category != req.category || !r->states.at(p.signature).installed) continue;
      list.push_back({{"signature", p.signature},
                      {"vendor", {{"id", p.vendorId}, {"name", p.vendorName}}},
                      {"product", {{"id", p.productId}, {"name", p.productName}}}});
    }
    result["detected_products"] = std::move(list);
  } else {
    const Product* p = catalog_.find(req.signature);
    if (!p) throw KitError(ZAVO_POSTURE_KIT_E_UNKNOWN_SIGNATURE, "unknown signature " + std::to_string(req.signature));
    auto needs = [&](int category) {
      if (p->category != category)
        throw KitError(ZAVO_POSTURE_KIT_E_METHOD_NOT_APPLICABLE,
                       "method " + std::to_string(req.method) + " does not apply to signature " + std::to_string(p->signature));
    };
    if (req.method == kMethodRealtime) needs(kAntimalware);
    if (req.method == kMethodFirewall) needs(kFirewall);
    if (req.method == kMethodDisk) needs(kDiskEncryption);
    auto r = freshReading(p->category);
    const ProductState& s = r->states.at(p->signature);
    switch (req.method) {
      case kMethodVersion: result["version"] = s.version; break;
      case kMethodRunning: result["running"] = s.running; break;
      case kMethodRealtime:
      case kMethodFirewall: result["enabled"] = s.enabled; break;
      case kMethodDisk: {
        result["encryption_active"] = s.disk.active;
        result["fully_encrypted"] = s.disk.fullyEncrypted();
        json locs = json::array();
        for (const auto& l : s.disk.locations) locs.push_back({{"path", l.path}, {"state", l.state}});
        result["locations"] = std::move(locs);
        break;
      }
    }
  }
  result["timing"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return dump(json{{"result", std::move(result)}});
}

}  // namespace zavo::posture::kit
