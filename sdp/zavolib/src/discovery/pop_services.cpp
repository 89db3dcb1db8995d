#include "discovery/pop_services.h"

#include <arpa/inet.h>

#include <atomic>
#include <mutex>

#include "zavolib/zavo_log.h"

namespace {

// 10.254.254.0 - 10.254.254.255
constexpr uint32_t kDefaultStartHost = 0x0AFEFE00u;
constexpr uint32_t kDefaultEndHost = 0x0AFEFEFFu;
// Offsets of addresses 0..9 in the default range.
constexpr uint32_t kLegacyOffsets[10] = {1, 5, 1, 253, 2, 6, 3, 13, 12, 252};

struct Record {
  uint32_t start = 0;
  uint32_t end = 0;
  bool legacy = false;
  std::atomic<uint32_t> addrs[POP_SERVICES_NUM]{};
};

std::mutex g_mu;  // serialises writers; readers take single atomic words
Record g_rec;
std::atomic<uint32_t> g_default_auth{0};
std::once_flag g_init;

void set_locked(uint64_t range) {
  const uint32_t start = static_cast<uint32_t>(range & 0xFFFFFFFFu);
  const uint32_t end = static_cast<uint32_t>(range >> 32);
  g_rec.start = start;
  g_rec.end = end;
  g_rec.legacy = range == pop_services_default_range();
  const uint32_t base = ntohl(start);
  for (int i = 0; i < 10; ++i) {
    const uint32_t off = g_rec.legacy ? kLegacyOffsets[i] : static_cast<uint32_t>(i + 1);
    g_rec.addrs[i].store(htonl(base + off));
  }
  g_rec.addrs[POP_SERVICE_AUTH].store(g_default_auth.load());
}

void ensure_init() {
  std::call_once(g_init, [] {
    std::lock_guard lk(g_mu);
    if (g_rec.start == 0 && g_rec.end == 0) set_locked(pop_services_default_range());
  });
}

}  // namespace

extern "C" {

uint64_t pop_services_default_range(void) {
  return (static_cast<uint64_t>(htonl(kDefaultEndHost)) << 32) | htonl(kDefaultStartHost);
}

void set_zavo_pop_services_record(const uint64_t* range) {
  ensure_init();
  std::lock_guard lk(g_mu);
  set_locked(range ? *range : pop_services_default_range());
}

bool update_pop_services_addresses(uint64_t range) {
  ensure_init();
  std::lock_guard lk(g_mu);
  const uint64_t cur = (static_cast<uint64_t>(g_rec.end) << 32) | g_rec.start;
  if (cur == range) {
    ZLOG(zavoapi, 1, "no need to update (legacy values)");
    return false;
  }
  ZLOG(zavoapi, 1, "updating to new range");
  set_locked(range);
  return true;
}

uint32_t get_pop_service_addr(int n) {
  ensure_init();
  if (n < 0 || n >= POP_SERVICES_NUM) return 0;
  return g_rec.addrs[n].load();
}

bool pop_services_is_legacy(void) {
  ensure_init();
  std::lock_guard lk(g_mu);
  return g_rec.legacy;
}

void set_pop_services_default_auth_addr(uint32_t addr) {
  ensure_init();
  g_default_auth.store(addr);
  std::lock_guard lk(g_mu);
  g_rec.addrs[POP_SERVICE_AUTH].store(addr);
}

}  // extern "C"
