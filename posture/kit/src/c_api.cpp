// The four exported calls. One kit per process, set up once; a call that
// races a teardown keeps the kit it started with alive until it returns.
#include <unistd.h>

#include <memory>
#include <mutex>
#include <new>

#include <nlohmann/json.hpp>
#include <zavo/posture/kit.h>

#include "errors.hpp"
#include "kit.hpp"
#include "wide.hpp"

using namespace zavo::posture::kit;

namespace {

constexpr size_t kMaxDocument = 64 * 1024;

std::mutex g_mutex;
std::shared_ptr<Kit> g_kit;

std::string failure(int code, const std::string& description) {
  return nlohmann::json{{"error", {{"code", code}, {"description", description}}}}.dump(
      -1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Runs `body`, hands its text (or the failure's) to *out and returns the code.
template <class F>
int answer(wchar_t** out, F body) {
  std::string text;
  int code = ZAVO_POSTURE_KIT_OK;
  try {
    text = body();
  } catch (const KitError& e) {
    code = e.code();
    text = failure(code, e.what());
  } catch (const std::bad_alloc&) {
    code = ZAVO_POSTURE_KIT_E_INTERNAL;
    text = failure(code, "out of memory");
  } catch (const std::exception& e) {
    code = ZAVO_POSTURE_KIT_E_INTERNAL;
    text = failure(code, e.what());
  }
  try {
    *out = widenCopy(text);
  } catch (const std::bad_alloc&) {
    *out = nullptr;
    return code < 0 ? code : ZAVO_POSTURE_KIT_E_INTERNAL;
  }
  return code;
}

}  // namespace

extern "C" int zavo_posture_kit_setup(const wchar_t* config, wchar_t** result) {
  if (!result) return ZAVO_POSTURE_KIT_E_INVALID_ARGUMENT;
  *result = nullptr;
  return answer(result, [&] {
    if (!config) throw KitError(ZAVO_POSTURE_KIT_E_INVALID_ARGUMENT, "no setup document");
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_kit) throw KitError(ZAVO_POSTURE_KIT_E_ALREADY_SET_UP, "the kit is already set up");
    KitConfig cfg = parseSetupConfig(narrowUtf8(config, kMaxDocument));
    Catalog catalog = loadCatalog(cfg.catalog, ::geteuid() == 0);
    auto kit = std::make_shared<Kit>(std::move(catalog), std::move(cfg));
    std::string text = kit->setupAnswer();
    g_kit = std::move(kit);
    return text;
  });
}

extern "C" int zavo_posture_kit_invoke(const wchar_t* request, wchar_t** response) {
  if (!response) return ZAVO_POSTURE_KIT_E_INVALID_ARGUMENT;
  *response = nullptr;
  return answer(response, [&] {
    std::shared_ptr<Kit> kit;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      kit = g_kit;
    }
    if (!kit) throw KitError(ZAVO_POSTURE_KIT_E_NOT_SET_UP, "the kit is not set up");
    if (!request) throw KitError(ZAVO_POSTURE_KIT_E_INVALID_ARGUMENT, "no request");
    return kit->invoke(narrowUtf8(request, kMaxDocument));
  });
}

extern "C" void zavo_posture_kit_free(wchar_t* text) { delete[] text; }

extern "C" int zavo_posture_kit_teardown(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_kit) return ZAVO_POSTURE_KIT_E_NOT_SET_UP;
  g_kit.reset();
  return ZAVO_POSTURE_KIT_OK;
}
