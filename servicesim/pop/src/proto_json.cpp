#include <zavo/servicesim/proto_json.hpp>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <memory>
#include <stdexcept>

#include "dtls_cmd_v2.pb.h"

namespace zavo::servicesim::pb {
namespace gp = google::protobuf;

namespace {

// Touching one generated type keeps the schema files (and those they import)
// linked into every program, so the generated pool knows their types.
void linkSchemas() { static const gp::Descriptor* keep = proto::dtls_cmd_v2::Command::descriptor(); (void)keep; }

const gp::Descriptor* find(const std::string& name) {
  linkSchemas();
  const gp::Descriptor* d = gp::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  if (!d) throw std::runtime_error("no message type " + name + " in the schemas");
  return d;
}

std::unique_ptr<gp::Message> make(const gp::Descriptor* d) {
  const gp::Message* proto = gp::MessageFactory::generated_factory()->GetPrototype(d);
  if (!proto) throw std::runtime_error("no prototype for " + d->full_name());
  return std::unique_ptr<gp::Message>(proto->New());
}

}  // namespace

bool hasType(const std::string& name) {
  linkSchemas();
  return gp::DescriptorPool::generated_pool()->FindMessageTypeByName(name) != nullptr;
}

bool hasField(const std::string& name, const std::string& field) {
  linkSchemas();
  const gp::Descriptor* d = gp::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  return d && d->FindFieldByName(field);
}

Bytes pack(const std::string& name, const nlohmann::json& j) {
  auto msg = make(find(name));
  gp::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = false;
  auto st = gp::util::JsonStringToMessage(j.dump(), msg.get(), opts);
  if (!st.ok()) throw std::runtime_error(name + " from JSON: " + std::string(st.message()));
  std::string out;
  if (!msg->SerializeToString(&out)) throw std::runtime_error(name + ": cannot serialise");
  return Bytes(out.begin(), out.end());
}

nlohmann::json unpack(const std::string& name, std::span<const uint8_t> bytes, bool enumsAsInts) {
  auto msg = make(find(name));
  if (!msg->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    throw std::runtime_error(name + ": undecodable (" + std::to_string(bytes.size()) + " bytes)");
  gp::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  opts.always_print_enums_as_ints = enumsAsInts;
  std::string text;
  auto st = gp::util::MessageToJsonString(*msg, &text, opts);
  if (!st.ok()) throw std::runtime_error(name + " to JSON: " + std::string(st.message()));
  return nlohmann::json::parse(text);
}

nlohmann::json onlyKnownFields(const std::string& name, const nlohmann::json& j) {
  const gp::Descriptor* d = find(name);
  nlohmann::json out = nlohmann::json::object();
  for (auto it = j.begin(); it != j.end(); ++it)
    if (d->FindFieldByName(it.key())) out[it.key()] = it.value();
  return out;
}

uint32_t wireIpv4(uint32_t h) {
  uint8_t b[4] = {static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 8),
                  static_cast<uint8_t>(h)};
  return getLe32(b);
}

uint32_t hostFromWireIpv4(uint32_t w) {
  uint8_t b[4];
  putLe32(b, w);
  return getBe32(b);
}

}  // namespace zavo::servicesim::pb
