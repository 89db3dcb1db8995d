// The kit's parsers of outside input: requests, the dpkg status database,
// mountinfo, APT configuration, ufw.conf, the nftables listing, the catalog
// and wide-string conversion. The first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "catalog.hpp"
#include "errors.hpp"
#include "kit.hpp"
#include "parsers.hpp"
#include "wide.hpp"

using namespace zavo::posture::kit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    switch (data[0] % 8) {
      case 0: parseRequest(text); break;
      case 1: parseDpkgStatus(text); break;
      case 2: parseMountinfo(text); break;
      case 3: {
        AptConfig c;
        parseAptConfig(text, c);
        break;
      }
      case 4: parseKeyValueFile(text); break;
      case 5: {
        NftRuleset rs = parseNftRuleset(text);
        inputIsFiltered(rs, [](auto&, auto&) { return true; });
        break;
      }
      case 6: parseCatalog(text); break;
      case 7: {
        std::vector<wchar_t> w;
        for (size_t i = 0; i + 4 <= text.size(); i += 4) {
          uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(text[i])) |
                       static_cast<uint32_t>(static_cast<uint8_t>(text[i + 1])) << 8 |
                       static_cast<uint32_t>(static_cast<uint8_t>(text[i + 2])) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(text[i + 3])) << 24;
          if (v == 0) break;
          w.push_back(static_cast<wchar_t>(v));
        }
        w.push_back(0);
        parseSetupConfig(narrowUtf8(w.data(), 65536));
        break;
      }
    }
  } catch (const KitError&) {
  }
  return 0;
}
