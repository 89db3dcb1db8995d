#include <zavo/servicesim/discovery_responder.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>

#include <zavo/servicesim/pop.hpp>

namespace zavo::servicesim {

namespace {

constexpr uint16_t kTypeA = 1, kTypeTxt = 16, kClassIn = 1;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

struct Question {
  uint16_t id = 0;
  bool rd = false;
  std::string name;  // lower case, dotted
  uint16_t type = 0, cls = 0;
  size_t end = 0;  // offset after the question
};

// A query: header with one question, uncompressed name.
bool parseQuery(std::span<const uint8_t> q, Question* out) {
  if (q.size() < 12) return false;
  if ((q[2] & 0x80) != 0) return false;  // a response, not a query
  if (((q[4] << 8) | q[5]) != 1) return false;
  out->id = static_cast<uint16_t>((q[0] << 8) | q[1]);
  out->rd = (q[2] & 0x01) != 0;
  size_t p = 12;
  while (true) {
    if (p >= q.size()) return false;
    const uint8_t len = q[p];
    if (len == 0) {
      ++p;
      break;
    }
    if (len >= 64 || p + 1 + len > q.size() || out->name.size() + len > 253) return false;
    if (!out->name.empty()) out->name += '.';
    out->name.append(reinterpret_cast<const char*>(&q[p + 1]), len);
    p += 1 + len;
  }
  if (p + 4 > q.size()) return false;
  out->type = static_cast<uint16_t>((q[p] << 8) | q[p + 1]);
  out->cls = static_cast<uint16_t>((q[p + 2] << 8) | q[p + 3]);
  out->end = p + 4;
  out->name = lower(out->name);
  return true;
}

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

Bytes reply(std::span<const uint8_t> q, const Question& qu, const std::vector<Bytes>& rdatas, uint16_t type) {
  Bytes b;
  put16(b, qu.id);
  b.push_back(static_cast<uint8_t>(0x84 | (qu.rd ? 0x01 : 0)));  // QR, AA, RD copied
  b.push_back(0x80);                                             // RA, NOERROR
  put16(b, 1);
  put16(b, static_cast<uint16_t>(rdatas.size()));
  put16(b, 0);
  put16(b, 0);
  b.insert(b.end(), q.begin() + 12, q.begin() + static_cast<std::ptrdiff_t>(qu.end));
  for (const auto& rd : rdatas) {
    put16(b, 0xC00C);
    put16(b, type);
    put16(b, kClassIn);
    put16(b, 0);
    put16(b, 30);  // TTL
    put16(b, static_cast<uint16_t>(rd.size()));
    b.insert(b.end(), rd.begin(), rd.end());
  }
  return b;
}

Bytes txt(const std::string& s) {
  const size_t n = std::min<size_t>(s.size(), 255);
  Bytes b(n + 1, 0);
  b[0] = static_cast<uint8_t>(n);
  std::copy_n(s.data(), n, b.begin() + 1);
  return b;
}

Bytes a(const std::string& ip) {
  auto v4 = boost::asio::ip::make_address_v4(ip).to_bytes();
  return Bytes(v4.begin(), v4.end());
}

}  // namespace

DiscoverySpec DiscoverySpec::fromJson(const nlohmann::json& j) {
  DiscoverySpec s;
  auto get = [&](const char* k, auto* v) {
    if (j.contains(k)) *v = j.at(k).get<std::decay_t<decltype(*v)>>();
  };
  get("domain", &s.domain);
  get("address_label", &s.addressLabel);
  get("country_label", &s.countryLabel);
  get("status_label", &s.statusLabel);
  get("name_label", &s.nameLabel);
  get("device_country", &s.deviceCountry);
  get("not_ready_answers", &s.notReadyAnswers);
  if (j.contains("pops")) {
    for (const auto& p : j.at("pops")) {
      DiscoveryPop d;
      d.address = p.at("address").get<std::string>();
      boost::system::error_code ec;
      boost::asio::ip::make_address_v4(d.address, ec);
      if (ec) throw std::runtime_error("discovery: bad pop address " + d.address);
      if (p.contains("name")) d.name = p.at("name").get<std::string>();
      if (p.contains("country")) d.country = p.at("country").get<std::string>();
      if (p.contains("status")) d.status = p.at("status").get<int>();
      if (p.contains("penalty_ms")) d.penaltyMs = p.at("penalty_ms").get<int>();
      if (p.contains("load_penalty_ms")) d.loadPenaltyMs = p.at("load_penalty_ms").get<int>();
      if (p.contains("delay_ms")) d.delayMs = p.at("delay_ms").get<int>();
      s.pops.push_back(d);
    }
  }
  return s;
}

DiscoveryResponder::DiscoveryResponder(std::shared_ptr<const DiscoverySpec> spec, std::string popAddress, int workers,
                                       std::shared_ptr<DiscoveryCounters> counters)
    : spec_(std::move(spec)),
      address_(std::move(popAddress)),
      workers_(std::max(1, workers)),
      notReadyLeft_(spec_->notReadyAnswers),
      counters_(std::move(counters)) {}

Bytes DiscoveryResponder::answer(std::span<const uint8_t> query, const boost::asio::ip::udp::endpoint& from) {
  Question q;
  if (!parseQuery(query, &q) || q.cls != kClassIn) {
    counters_->malformed++;
    return {};
  }
  const DiscoverySpec& s = *spec_;
  const std::string domain = lower(s.domain);
  const std::string addressName = lower(s.addressLabel) + "." + domain;
  const std::string statusName = lower(s.statusLabel) + "." + domain;
  const std::string countrySuffix = "." + lower(s.countryLabel) + "." + addressName;
  const std::string nameSuffix = "." + lower(s.nameLabel) + "." + domain;
  auto endsWith = [&](const std::string& suffix) {
    return q.name.size() > suffix.size() && q.name.compare(q.name.size() - suffix.size(), suffix.size(), suffix) == 0;
  };

  if (q.type == kTypeA && (q.name == addressName || endsWith(countrySuffix) || endsWith(nameSuffix))) {
    counters_->addressQueries++;
    if (notReadyLeft_ > 0) {
      --notReadyLeft_;
      counters_->notReady++;
      spdlog::info("discovery {}: {} from {} -> NOT_READY", address_, q.name, from.port());
      return reply(query, q, {txt("NOT_READY")}, kTypeTxt);
    }
    std::vector<Bytes> rrs;
    for (const auto& p : s.pops) {
      if (endsWith(countrySuffix)) {
        const std::string cc = q.name.substr(0, q.name.size() - countrySuffix.size());
        if (lower(p.country) != cc) continue;
      } else if (endsWith(nameSuffix)) {
        const std::string name = q.name.substr(0, q.name.size() - nameSuffix.size());
        if (lower(p.name) != name) continue;
      }
      rrs.push_back(a(p.address));
    }
    spdlog::info("discovery {}: {} -> {} addresses", address_, q.name, rrs.size());
    return reply(query, q, rrs, kTypeA);
  }
  if (q.type == kTypeTxt && (q.name == statusName || endsWith("." + statusName))) {
    counters_->statusQueries++;
    auto it = std::find_if(s.pops.begin(), s.pops.end(), [&](const DiscoveryPop& p) { return p.address == address_; });
    if (it == s.pops.end()) return {};
    const int worker = static_cast<int>(from.port() % static_cast<unsigned>(workers_));
    const std::string text = it->address + " " + std::to_string(it->status) + " " + it->country + " " +
                             s.deviceCountry + " " + std::to_string(it->penaltyMs) + " " + std::to_string(worker) +
                             " 0 0 " + (it->name.empty() ? "pop" : it->name) + " " + std::to_string(it->loadPenaltyMs);
    spdlog::info("discovery {}: status query from port {} -> worker {}", address_, from.port(), worker);
    return reply(query, q, {txt(text)}, kTypeTxt);
  }
  counters_->unknown++;
  return {};
}

std::shared_ptr<DiscoveryCounters> attachDiscovery(SimulatorOptions& opts, DiscoverySpec spec) {
  auto shared = std::make_shared<const DiscoverySpec>(std::move(spec));
  auto counters = std::make_shared<DiscoveryCounters>();
  auto previous = opts.onPopCreated;
  opts.onPopCreated = [shared, counters, previous](Pop& pop) {
    if (previous) previous(pop);
    auto it = std::find_if(shared->pops.begin(), shared->pops.end(),
                           [&](const DiscoveryPop& p) { return p.address == pop.spec().address; });
    if (it == shared->pops.end()) return;
    auto r = std::make_shared<DiscoveryResponder>(shared, it->address, pop.spec().workers, counters);
    pop.setDnsResponder([r](std::span<const uint8_t> q, const boost::asio::ip::udp::endpoint& from) {
      return r->answer(q, from);
    });
    pop.setDnsDelay(std::chrono::milliseconds(it->delayMs));
  };
  return counters;
}

}  // namespace zavo::servicesim
