// Every decoder of outside input on the PoP side: datagram framing, stream
// framing, block-transport packets, HTTP request text, DTLS record headers.
#include <zavo/servicesim/dtls_record.hpp>
#include <zavo/servicesim/framing.hpp>
#include <zavo/servicesim/http_text.hpp>
#include <zavo/servicesim/tdt.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zavo::servicesim;
  std::span<const uint8_t> in(data, size);
  (void)decodeDatagram(in);
  FrameStreamReader r;
  for (size_t i = 0; i < size; i += 7) {
    r.feed(in.subspan(i, std::min<size_t>(7, size - i)));
    while (r.next()) {
    }
  }
  (void)tdt::parse(in);
  (void)tdt::isTdtPacket(in);
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)parseRequest(text);
  (void)parseResponse(text);
  (void)parseForm(text);
  (void)dtls::parseRecordHeader(in);
  (void)dtls::probeWantedWorker(in);
  (void)dtls::readCookie(in);
  return 0;
}
