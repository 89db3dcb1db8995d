#include <zavo/servicesim/steering_status.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include <zavo/servicesim/pop.hpp>

namespace zavo::servicesim {
namespace {

constexpr uint16_t kTypeTxt = 16, kClassIn = 1;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The question of a query (one question, uncompressed name): name, type,
// class and where it ends; false for anything else.
bool question(std::span<const uint8_t> q, std::string& name, uint16_t& type, uint16_t& cls, size_t& end) {
  if (q.size() < 12 || (q[2] & 0x80) != 0 || ((q[4] << 8) | q[5]) != 1) return false;
  size_t p = 12;
  name.clear();
  while (true) {
    if (p >= q.size()) return false;
    const uint8_t len = q[p];
    if (len == 0) {
      ++p;
      break;
    }
    if (len >= 64 || p + 1 + len > q.size() || name.size() + len > 253) return false;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(&q[p + 1]), len);
    p += 1 + len;
  }
  if (p + 4 > q.size()) return false;
  type = static_cast<uint16_t>((q[p] << 8) | q[p + 1]);
  cls = static_cast<uint16_t>((q[p + 2] << 8) | q[p + 3]);
  end = p + 4;
  name = lower(name);
  return true;
}

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

}  // namespace

SteeringStatusSpec SteeringStatusSpec::fromJson(const nlohmann::json& j) {
  SteeringStatusSpec s;
  s.domain = j.value("domain", s.domain);
  s.statusLabel = j.value("status_label", s.statusLabel);
  s.deviceCountry = j.value("device_country", s.deviceCountry);
  const nlohmann::json pops = j.value("pops", nlohmann::json::array());
  for (const auto& p : pops) {
    SteeringStatusPop pop;
    pop.address = p.at("address").get<std::string>();
    pop.name = p.value("name", pop.address);
    pop.country = p.value("country", pop.country);
    pop.status = p.value("status", 0);
    const nlohmann::json ports = p.value("ports", nlohmann::json::object());
    for (const auto& [port, a] : ports.items()) {
      SteeringPortAnswer ans;
      ans.answer = a.value("answer", true);
      ans.penaltyMs = a.value("penalty_ms", 0);
      ans.loadPenaltyMs = a.value("load_penalty_ms", 0);
      ans.delayMs = a.value("delay_ms", 0);
      pop.ports[static_cast<uint16_t>(std::stoi(port))] = ans;
    }
    s.pops.push_back(std::move(pop));
  }
  return s;
}

Bytes steeringStatusAnswer(const SteeringStatusSpec& spec, const SteeringStatusPop& pop, uint16_t port,
                           std::span<const uint8_t> q, const boost::asio::ip::udp::endpoint& from, int workers,
                           SteeringStatusCounters& counters) {
  std::string name;
  uint16_t type = 0, cls = 0;
  size_t end = 0;
  const std::string status = lower(spec.statusLabel + "." + spec.domain);
  if (!question(q, name, type, cls, end) || type != kTypeTxt || cls != kClassIn ||
      !(name == status || (name.size() > status.size() && name.compare(name.size() - status.size() - 1,
                                                                       status.size() + 1, "." + status) == 0))) {
    counters.ignored++;
    return {};
  }
  const auto it = pop.ports.find(port);
  if (it == pop.ports.end() || !it->second.answer) {
    counters.silent++;
    return {};
  }
  const SteeringPortAnswer& a = it->second;
  const int worker = workers > 0 ? static_cast<int>(from.port() % static_cast<unsigned>(workers)) : 0;
  const std::string text = pop.address + " " + std::to_string(pop.status) + " " + pop.country + " " +
                           spec.deviceCountry + " " + std::to_string(a.penaltyMs) + " " + std::to_string(worker) +
                           " 0 0 " + (pop.name.empty() ? "pop" : pop.name) + " " + std::to_string(a.loadPenaltyMs);
  Bytes r(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(end));
  r[2] = static_cast<uint8_t>(0x84 | (q[2] & 0x01));  // response, authoritative, RD copied
  r[3] = 0x00;
  r[6] = 0, r[7] = 1;  // one answer
  r[8] = r[9] = r[10] = r[11] = 0;
  put16(r, 0xC00C);
  put16(r, kTypeTxt);
  put16(r, kClassIn);
  r.insert(r.end(), {0, 0, 0, 30});
  const size_t n = std::min<size_t>(text.size(), 255);
  put16(r, static_cast<uint16_t>(n + 1));
  r.push_back(static_cast<uint8_t>(n));
  r.insert(r.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
  counters.answered++;
  return r;
}

std::shared_ptr<SteeringStatusCounters> attachSteeringStatus(SimulatorOptions& opts, SteeringStatusSpec spec) {
  auto shared = std::make_shared<const SteeringStatusSpec>(std::move(spec));
  auto counters = std::make_shared<SteeringStatusCounters>();
  auto previous = opts.onPopCreated;
  opts.onPopCreated = [shared, counters, previous](Pop& pop) {
    if (previous) previous(pop);
    auto it = std::find_if(shared->pops.begin(), shared->pops.end(),
                           [&](const SteeringStatusPop& p) { return p.address == pop.spec().address; });
    if (it == shared->pops.end()) return;
    const SteeringStatusPop* p = &*it;
    const int workers = pop.spec().workers;
    for (const auto& [port, answer] : p->ports) {
      const uint16_t prt = port;
      pop.setDnsResponder(prt, [shared, counters, p, prt, workers](std::span<const uint8_t> q,
                                                                   const boost::asio::ip::udp::endpoint& from) {
        return steeringStatusAnswer(*shared, *p, prt, q, from, workers, *counters);
      });
      pop.setDnsDelay(prt, std::chrono::milliseconds(answer.delayMs));
      spdlog::info("steering status {}:{}: {}", p->address, prt, answer.answer ? "answers" : "silent");
    }
  };
  return counters;
}

}  // namespace zavo::servicesim
