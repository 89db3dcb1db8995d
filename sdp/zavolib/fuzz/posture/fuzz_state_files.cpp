// Readers of the state files and pushed posture configuration: the
// connection-cache document, the body of a device-posture cache entry (signed
// here so that the reader gets past the digest), and the posture
// configuration object.
#include <cjson/cJSON.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "steering/connection_cache.hpp"
#include "posture/zavo_dev_posture_cache.hpp"
#include "zavolib/zavo_dev_posture_config.h"

namespace {

const zavo::DpCacheKey kKey = {9, 8, 7, 6, 5, 4, 3, 2, 1};

struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/zavo_fuzz_state_XXXXXX";
    dir = mkdtemp(tmpl);
    zavo::DevPostureCache::Options o;
    o.key = [](std::string*) { return std::optional<zavo::DpCacheKey>(kKey); };
    o.clock = [] { return int64_t{1700000000}; };
    cache = std::make_unique<zavo::DevPostureCache>(o);
    cache->setDeviceId("fuzz");
    cache->setLocation(dir.c_str(), DP_CACHE_LOCATION_SYSTEM);
  }
  std::string dir;
  std::unique_ptr<zavo::DevPostureCache> cache;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_discarded()) {
    zavo::zavolib::ConnectionCacheData cache(&zavo_log_ConnectionCache);
    if (cache.init(doc) && doc.is_object()) {
      for (auto it = doc.begin(); it != doc.end(); ++it) {
        (void)cache.getOfficeInfo(it.key());
        (void)cache.getUint32(it.key(), "connection_timestamp");
        (void)cache.getBool(it.key(), "maybe_in_office_mode");
        (void)cache.getString(it.key(), "captive_portal_url");
        (void)cache.getGeoInfo(it.key());
        cache.updateMaybeInOfficeMode(it.key(), 1, 2, {true, false, 1, 2, false});
      }
      (void)cache.toJsonString();
    }
    // The same document as the body of a signed cache entry.
    const std::string file = zavo::SignedJson(kKey, "fuzz").sign_and_wrap(doc).dump();
    std::ofstream(f.dir + "/dp_cache", std::ios::trunc) << file;
    uint8_t out[64];
    int32_t len = 0;
    f.cache->read(out, sizeof out, &len, 0, 0);
  }

  cJSON* json = cJSON_ParseWithLength(text.data(), text.size());
  zavo_dev_posture_config_t cfg{};
  (void)parse_dev_posture_config(json, &cfg);
  clean_dev_posture_config(&cfg);
  cJSON_Delete(json);
  return 0;
}
