#pragma once
// The kit behind the four C calls: the catalog, the root the detectors read
// under, and the readings of each category. Calls may come from several
// threads: the catalog never changes after setup, and the readings sit behind
// one lock that is never held while a source is read.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog.hpp"
#include "sources.hpp"

namespace zavo::posture::kit {

std::string kitVersion();

struct KitConfig {
  std::filesystem::path catalog;  // default: <programDir>/share/posture/catalog.json
  std::filesystem::path root = "/";
  bool prettyPrint = false;
};
// The "config" member of the setup document; throws KitError (bad config).
KitConfig parseSetupConfig(std::string_view json);

// The state of one product as one reading of its category found it.
struct ProductState {
  bool installed = false;
  std::string version;
  bool running = false;
  bool enabled = false;   // firewall: filters; antimalware: real-time protection
  DiskEncryption disk;    // disk encryption only
};

struct Reading {
  std::chrono::steady_clock::time_point at;
  std::map<int64_t, ProductState> states;  // every catalog entry of the category
};

struct Request {
  int method = 0;
  int category = 0;
  int64_t signature = 0;
};
// Throws KitError (bad JSON, bad request, unknown method, category).
Request parseRequest(std::string_view json);

class Kit {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kReadingLifetime{60};

  Kit(Catalog catalog, KitConfig config, Clock clock = std::chrono::steady_clock::now);

  const Catalog& catalog() const { return catalog_; }
  // Setup's answer: {"configs": [{"version": "<kit> catalog <N>"}]}.
  std::string setupAnswer() const;
  // The answer to one request, or a thrown KitError.
  std::string invoke(std::string_view request);
  std::string dump(const nlohmann::json& j) const;

  // Reads a category anew from its sources (no lock held while reading).
  std::shared_ptr<const Reading> readCategory(int category) const;

 private:
  std::shared_ptr<const Reading> freshReading(int category);

  const Catalog catalog_;
  const KitConfig config_;
  const Sources sources_;
  const Clock clock_;
  std::mutex mutex_;
  std::map<int, std::shared_ptr<const Reading>> readings_;
};

}  // namespace zavo::posture::kit
