#pragma once
// The service's reading of posture reports: product names from the posture
// kit's catalog (its own reader: the simulator shares no code with the
// client) and, when the scenario sets one, a policy that the report's
// products must meet.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zavo/servicesim/auth_server.hpp>

#include "dtls_cmd_v2.pb.h"

namespace zavo::servicesim {

struct PostureCatalogEntry {
  std::string vendorName, productName;
};

struct PostureReview {
  struct Requirement {
    std::string type, attribute;  // attribute empty: any product of the type
    uint32_t typeValue = 0, attributeValue = 0;
  };

  int64_t catalogVersion = 0;  // 0: no catalog
  std::map<std::pair<uint32_t, uint32_t>, PostureCatalogEntry> products;  // (vendor id, product id)
  std::optional<std::vector<Requirement>> policy;

  // From the scenario's posture_catalog (a file) and posture_policy; throws
  // std::runtime_error naming what is wrong.
  static std::shared_ptr<const PostureReview> fromSpec(const AuthSpec& spec);
  static PostureReview::Requirement requirement(const nlohmann::json& j);

  // Records what the report holds into *record; with a policy, returns the
  // verdict it gives and, when blocked, the message naming the unmet need.
  std::optional<std::pair<PostureVerdict, std::string>> review(const proto::dtls_cmd_v2::DevicePostureReportReq& report,
                                                               nlohmann::json* record) const;
};

}  // namespace zavo::servicesim
