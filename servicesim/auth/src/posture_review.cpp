#include "posture_review.hpp"

#include <google/protobuf/descriptor.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "proto.pb.h"

namespace zavo::servicesim {

using nlohmann::json;
namespace gp = google::protobuf;

namespace {

// Product types live in the shared package, the attribute enumerations
// beside the posture messages.
const gp::EnumDescriptor* enumNamed(const std::string& name) {
  const auto* pool = gp::DescriptorPool::generated_pool();
  if (const auto* e = pool->FindEnumTypeByName("proto." + name)) return e;
  return pool->FindEnumTypeByName("proto.dtls_cmd_v2." + name);
}

std::string typeName(uint32_t type) {
  const auto* e = enumNamed("device_posture_product_type");
  const auto* v = e ? e->FindValueByNumber(static_cast<int>(type)) : nullptr;
  return v ? v->name() : std::to_string(type);
}

std::string attributeName(uint32_t type, uint32_t attribute) {
  const auto* e = enumNamed("device_posture_" + typeName(type) + "_attribute");
  const auto* v = e ? e->FindValueByNumber(static_cast<int>(attribute)) : nullptr;
  return v ? v->name() : std::to_string(attribute);
}

// "<kit version> catalog <N>": the catalog the report's ids come from.
std::optional<int64_t> catalogVersionOf(const std::string& kitVersion) {
  auto at = kitVersion.rfind(" catalog ");
  if (at == std::string::npos) return std::nullopt;
  std::string n = kitVersion.substr(at + 9);
  if (n.empty() || n.size() > 18 || n.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(n);
}

}  // namespace

PostureReview::Requirement PostureReview::requirement(const json& j) {
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string())
    throw std::runtime_error("auth: each posture_policy requirement needs a 'type' text");
  Requirement r;
  r.type = j["type"].get<std::string>();
  const auto* types = enumNamed("device_posture_product_type");
  const auto* t = types ? types->FindValueByName(r.type) : nullptr;
  if (!t) throw std::runtime_error("auth: posture_policy type '" + r.type + "' is no product type");
  r.typeValue = static_cast<uint32_t>(t->number());
  if (j.contains("attribute")) {
    if (!j["attribute"].is_string()) throw std::runtime_error("auth: posture_policy 'attribute' must be a text");
    r.attribute = j["attribute"].get<std::string>();
    const auto* attrs = enumNamed("device_posture_" + r.type + "_attribute");
    const auto* a = attrs ? attrs->FindValueByName(r.attribute) : nullptr;
    if (!a) throw std::runtime_error("auth: '" + r.attribute + "' is no attribute of " + r.type);
    r.attributeValue = static_cast<uint32_t>(a->number());
  }
  return r;
}

std::shared_ptr<const PostureReview> PostureReview::fromSpec(const AuthSpec& spec) {
  auto out = std::make_shared<PostureReview>();
  if (!spec.postureCatalog.empty()) {
    std::ifstream in(spec.postureCatalog, std::ios::binary);
    if (!in) throw std::runtime_error("auth: cannot read posture_catalog " + spec.postureCatalog);
    std::stringstream text;
    text << in.rdbuf();
    json c = json::parse(text.str(), nullptr, false);
    if (c.is_discarded() || !c.is_object() || !c.contains("catalog_version") || !c["catalog_version"].is_number_integer() ||
        !c.contains("products") || !c["products"].is_array())
      throw std::runtime_error("auth: posture_catalog " + spec.postureCatalog + " is not a product catalog");
    out->catalogVersion = c["catalog_version"].get<int64_t>();
    for (const auto& p : c["products"]) {
      try {
        uint32_t vid = p.at("vendor").at("id").get<uint32_t>(), pid = p.at("product").at("id").get<uint32_t>();
        out->products[{vid, pid}] = {p.at("vendor").at("name").get<std::string>(), p.at("product").at("name").get<std::string>()};
      } catch (const json::exception&) {
        throw std::runtime_error("auth: posture_catalog " + spec.postureCatalog + " has a product without ids and names");
      }
    }
  }
  if (!spec.posturePolicy.is_null()) {
    const json& p = spec.posturePolicy;
    if (!p.is_object() || !p.contains("require") || !p["require"].is_array())
      throw std::runtime_error("auth: posture_policy needs a 'require' array");
    std::vector<Requirement> reqs;
    for (const auto& r : p["require"]) reqs.push_back(requirement(r));
    out->policy = std::move(reqs);
  }
  return out;
}

std::optional<std::pair<PostureVerdict, std::string>> PostureReview::review(
    const proto::dtls_cmd_v2::DevicePostureReportReq& report, json* record) const {
  json listed = json::array();
  for (const auto& p : report.products()) {
    json attrs = json::array();
    for (uint32_t a : p.attributes()) attrs.push_back(attributeName(p.type(), a));
    json entry{{"type", typeName(p.type())}, {"vendor_id", p.vendor_id()}, {"product_id", p.product_id()}, {"attributes", attrs}};
    // Names come from the service's catalog; a product it does not list keeps
    // the names the client sent, marked as such.
    if (auto known = products.find({p.vendor_id(), p.product_id()}); known != products.end()) {
      entry["vendor"] = known->second.vendorName;
      entry["product"] = known->second.productName;
    } else {
      entry["vendor"] = recordText(p.vendor_name());
      entry["product"] = recordText(p.product_name());
      if (catalogVersion != 0) entry["not_in_catalog"] = true;
    }
    listed.push_back(std::move(entry));
  }
  (*record)["products"] = std::move(listed);
  (*record)["oesis_version"] = recordText(report.oesis_version());
  if (catalogVersion != 0) {
    auto theirs = catalogVersionOf(report.oesis_version());
    if (!theirs || *theirs != catalogVersion) {
      spdlog::warn("auth: posture report from kit '{}', whose catalog is not the service's catalog {}",
                   recordText(report.oesis_version()), catalogVersion);
      (*record)["catalog_mismatch"] = true;
    }
  }
  if (!policy) return std::nullopt;
  for (const auto& r : *policy) {
    bool met = false;
    for (const auto& p : report.products()) {
      if (static_cast<uint32_t>(p.type()) != r.typeValue) continue;
      if (r.attribute.empty()) met = true;
      for (uint32_t a : p.attributes())
        if (a == r.attributeValue) met = true;
    }
    if (!met) {
      std::string need = r.attribute.empty() ? r.type : r.type + " " + r.attribute;
      (*record)["unmet_requirement"] = need;
      return std::pair{PostureVerdict::blocked, "posture requirement not met: " + need};
    }
  }
  return std::pair{PostureVerdict::allowed, std::string()};
}

}  // namespace zavo::servicesim
