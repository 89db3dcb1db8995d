// Control requests: one JSON object in, one JSON object out ({"ok": true, ...}
// or {"ok": false, "error": "..."}). README.md lists the commands.
#include <spdlog/spdlog.h>

#include <boost/asio.hpp>

#include <zavo/servicesim/pop.hpp>
#include <zavo/servicesim/proto_json.hpp>
#include <zavo/servicesim/simulator.hpp>
#include <zavo/servicesim/telemetry_endpoint.hpp>

namespace zavo::servicesim {
using nlohmann::json;


namespace {

struct Named {
  const char* name;
  int id;
  const char* type;
};
const Named kCommands[] = {
    {"echo", cmd::echo, "proto.dtls_cmd_v2.EchoReq"},
    {"pmtud_test", cmd::pmtud_test, "proto.dtls_cmd_v2.PmtudTestReq"},
    {"reconnect", cmd::reconnect, "proto.dtls_cmd_v2.ReconnectReq"},
    {"disconnect", cmd::disconnect, "proto.dtls_cmd_v2.DisconnectReq"},
    {"configuration_update", cmd::configuration_update, "proto.dtls_cmd_v2.ConfigurationUpdateReq"},
    {"keepalive", cmd::keepalive, ""},
    {"get_info", cmd::get_info, ""},
};

const char* kDisconnectReq = "proto.dtls_cmd_v2.DisconnectReq";
const char* kConfigurationUpdateReq = "proto.dtls_cmd_v2.ConfigurationUpdateReq";

json fail(const std::string& why) { return json{{"ok", false}, {"error", why}}; }

}  // namespace

// Defined here, used by simulator.cpp: access to the PoPs of the state.
std::vector<Pop*> simulatorPops(Simulator::State& st);
Scenario& simulatorScenario(Simulator::State& st);
Services& simulatorServices(Simulator::State& st);
TelemetryEndpoint* simulatorTelemetry(Simulator::State& st);
const std::vector<std::shared_ptr<SimulatorAddon>>& simulatorAddons(Simulator::State& st);

void handleControl(Simulator::State& st, const json& req, std::function<void(json)> reply) {
  try {
    std::string c = req.value("cmd", "");
    for (const auto& addon : simulatorAddons(st))
      if (auto answer = addon->control(req)) {
        reply(std::move(*answer));
        return;
      }
    auto pops = simulatorPops(st);
    auto findSession = [&]() -> std::shared_ptr<PopSession> {
      std::shared_ptr<PopSession> best;
      for (Pop* p : pops)
        for (const auto& s : p->sessions()) {
          if (req.contains("session")) {
            if (s->id() == req["session"].get<uint64_t>()) return s;
          } else if (s->open() && (!best || s->id() > best->id())) {
            best = s;
          }
        }
      return best;
    };
    if (c == "pops") {
      json list = json::array();
      for (Pop* p : pops) list.push_back(p->describe());
      reply({{"ok", true}, {"pops", list}});
      return;
    }
    if (c == "telemetry" || c == "set_telemetry_status") {
      TelemetryEndpoint* t = simulatorTelemetry(st);
      if (t == nullptr) {
        reply(fail("the scenario has no telemetry service"));
        return;
      }
      if (c == "set_telemetry_status") {
        const int status = req.at("status").get<int>();
        if (status < 100 || status > 599) {
          reply(fail("status must be 100..599"));
          return;
        }
        t->setStatus(status);
      }
      json d = t->describe();
      if (!req.value("bodies", true))
        for (auto& u : d["uploads"]) u.erase("body_base64");
      reply({{"ok", true}, {"telemetry", d}});
      return;
    }
    if (c == "sessions") {
      json list = json::array();
      for (Pop* p : pops)
        for (const auto& s : p->sessions()) list.push_back(s->describe());
      reply({{"ok", true}, {"sessions", list}});
      return;
    }
    Scenario& sc = simulatorScenario(st);
    Services& svc = simulatorServices(st);
    if (c == "push_revision") {
      svc.config.push(req);
      reply({{"ok", true},
             {"revision", {{"account", svc.config.revisionAccount}, {"site", svc.config.revisionSite},
                           {"tunnel", svc.config.revisionTunnel}}}});
      return;
    }
    if (c == "config") {
      reply({{"ok", true}, {"config", svc.config.describe()}});
      return;
    }
    if (c == "auth" || c == "set_auth" || c == "set_posture") {
      if (c == "set_auth") svc.auth.update(req.value("auth", json::object()));
      if (c == "set_posture") svc.auth.setPosture(req);
      reply({{"ok", true}, {"auth", svc.auth.describe()}});
      return;
    }
    if (c == "set_answer") {
      std::string path = req.at("path").get<std::string>();
      if (req.contains("answer") && !req["answer"].is_null()) {
        resolveAnswer(req["answer"]);  // refuse a bad spec before it is used
        sc.routes[path] = req["answer"];
      } else {
        sc.routes.erase(path);
      }
      reply({{"ok", true}});
      return;
    }
    if (c == "set_registration") {
      sc.registration = req.value("registration", json::object());
      reply({{"ok", true}});
      return;
    }
    auto s = findSession();
    if (!s) {
      reply(fail("no such session"));
      return;
    }
    if (c == "journal") {
      reply({{"ok", true}, {"session", s->id()}, {"journal", s->journal()}});
    } else if (c == "mute") {
      s->setMuted(req.value("on", true));
      reply({{"ok", true}, {"session", s->id()}, {"muted", s->muted()}});
    } else if (c == "drop") {
      s->drop();
      reply({{"ok", true}, {"session", s->id()}});
    } else if (c == "close") {
      s->close();
      reply({{"ok", true}, {"session", s->id()}});
    } else if (c == "dtls_reset") {
      bool sent = s->reset();
      reply(sent ? json{{"ok", true}, {"session", s->id()}} : fail("not a DTLS session"));
    } else if (c == "faults") {
      const json& f = req.value("faults", json::object());
      TdtFaultPlan& p = s->faults();
      p.dropOut = f.value("drop_out", p.dropOut);
      p.dropIn = f.value("drop_in", p.dropIn);
      p.duplicateOut = f.value("duplicate_out", p.duplicateOut);
      p.reorderOut = f.value("reorder_out", p.reorderOut);
      p.ackDelay = std::chrono::milliseconds(f.value("ack_delay_ms", static_cast<long>(p.ackDelay.count())));
      reply({{"ok", true}, {"session", s->id()}});
    } else if (c == "command") {
      int id = -1;
      std::string type = req.value("payload_type", "");
      if (req.contains("name")) {
        std::string name = req["name"].get<std::string>();
        for (const auto& n : kCommands)
          if (name == n.name) {
            id = n.id;
            if (type.empty()) type = n.type;
          }
        if (id < 0) {
          reply(fail("unknown command name " + name));
          return;
        }
      } else {
        id = req.at("id").get<int>();
      }
      uint32_t corr = s->pushCommand(id, type, req.value("payload", json::object()));
      reply({{"ok", true}, {"session", s->id()}, {"correlation_id", corr}});
    } else if (c == "disconnect") {
      // A DisconnectReq as a tunnel command, or as the body of the logout
      // notice to the client's in-tunnel server.
      json payload = pb::onlyKnownFields(kDisconnectReq, req);
      std::string via = req.value("via", "command");
      if (via == "command") {
        uint32_t corr = s->pushCommand(cmd::disconnect, kDisconnectReq, payload);
        reply({{"ok", true}, {"session", s->id()}, {"correlation_id", corr}});
      } else if (via == "logout_notify") {
        Bytes packed = pb::pack(kDisconnectReq, payload);
        uint64_t sid = s->id();
        bool ok = s->callClient("POST", "/logout_notify.pb", "application/binary", std::string(packed.begin(), packed.end()),
                                [reply, sid](std::optional<HttpResponse> r, const std::string& err) {
                                  if (!r) {
                                    reply({{"ok", false}, {"session", sid}, {"error", err}});
                                    return;
                                  }
                                  reply({{"ok", true}, {"session", sid}, {"status", r->status}, {"body", r->body}});
                                });
        if (!ok) reply(fail("request does not fit the block transport"));
      } else {
        reply(fail("via must be command or logout_notify"));
      }
    } else if (c == "configuration_update") {
      json payload = pb::onlyKnownFields(kConfigurationUpdateReq, req);
      if (req.contains("bypass_seed")) {
        const std::string seed = req.at("bypass_seed").get<std::string>();
        payload["never_off_bypass_seed"] =
            base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()));
      }
      uint32_t corr = s->pushCommand(cmd::configuration_update, kConfigurationUpdateReq, payload);
      reply({{"ok", true}, {"session", s->id()}, {"correlation_id", corr}});
    } else if (c == "call") {
      std::string method = req.value("method", "GET");
      std::string path = req.at("path").get<std::string>();
      uint64_t sid = s->id();
      // Binary bodies (protobuf) travel as body_base64 both ways.
      std::string body = req.value("body", "");
      if (req.contains("body_base64")) {
        Bytes b;
        if (!base64Decode(req["body_base64"].get<std::string>(), &b)) throw std::runtime_error("bad body_base64");
        body.assign(b.begin(), b.end());
      }
      bool ok = s->callClient(method, path, req.value("content_type", ""), body,
                              [reply, sid](std::optional<HttpResponse> r, const std::string& err) {
                                if (!r) {
                                  reply({{"ok", false}, {"session", sid}, {"error", err}});
                                  return;
                                }
                                json j{{"ok", true}, {"session", sid}, {"status", r->status},
                                       {"content_type", r->contentType},
                                       {"headers", json::array()},
                                       {"body_base64", base64Encode({reinterpret_cast<const uint8_t*>(r->body.data()),
                                                                     r->body.size()})}};
                                for (const auto& [name, value] : r->headers) j["headers"].push_back({name, value});
                                // Text bodies also come as they are.
                                try {
                                  j["body"] = r->body;
                                  (void)j.dump();
                                } catch (const std::exception&) {
                                  j.erase("body");
                                }
                                reply(j);
                              });
      if (!ok) reply(fail("request does not fit the block transport"));
    } else {
      reply(fail("unknown cmd '" + c + "'"));
    }
  } catch (const std::exception& e) {
    reply(fail(e.what()));
  }
}

}  // namespace zavo::servicesim
