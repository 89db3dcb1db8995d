// The PoP's block-transport engine fed with client packets built from the
// input: each record is (port byte, flags byte, block number, payload length,
// payload), wrapped in a valid IPv4/UDP header so that the engine's state
// machine, not the header check, takes the input. Time moves on between
// records so that retransmissions and give-ups run too.
#include <zavo/servicesim/tdt_endpoint.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zavo::servicesim;
  size_t sent = 0;
  TdtEndpoint ep([&](Bytes b) { sent += b.size(); },
                 [](const HttpRequest& r) -> std::optional<HttpResponse> {
                   if (r.path == "/mute") return std::nullopt;
                   return HttpResponse{200, "text/plain", std::string(r.body.size() * 3 % 5000, 'x')};
                 });
  SteadyTime now{};
  size_t i = 0;
  while (i + 5 <= size) {
    tdt::Packet p;
    p.src = tdt::kClientAddr;
    p.dst = tdt::kDefaultPopAddr;
    uint8_t port = data[i], flags = data[i + 1];
    p.block = static_cast<uint16_t>(data[i + 2] | (data[i + 3] << 8));
    size_t len = std::min<size_t>(data[i + 4] * 4u, 767);
    i += 5;
    len = std::min(len, size - i);
    p.payload.assign(data + i, data + i + len);
    i += len;
    p.isData = flags & 1;
    p.isFinal = flags & 2;
    if (flags & 4) {  // an answer from the client's own server
      p.srcPort = tdt::kServicePort;
      p.dstPort = static_cast<uint16_t>(20000 + port % 4);
    } else {
      p.srcPort = static_cast<uint16_t>(6666 + port % 8);
      p.dstPort = tdt::kServicePort;
    }
    if (flags & 8) ep.request("GET", "/x", "", "", [](std::optional<HttpResponse>, const std::string&) {}, now);
    if (flags & 16) ep.faults().dropOut = 1;
    if (flags & 32) ep.faults().reorderOut = 1;
    ep.onPacket(tdt::encode(p), now);
    now += std::chrono::milliseconds((flags >> 6) * 700);
    ep.tick(now);
  }
  return 0;
}
