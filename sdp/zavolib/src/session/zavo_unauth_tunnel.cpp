#include "session/zavo_unauth_tunnel.hpp"

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "tunnel_commands/certificate.hpp"
#include "auth/zavo_config_pull.hpp"
#include "zavolib/zavo_log.h"
#include "base/zavo_utils.h"

namespace zavo::zavolib {

namespace {

constexpr size_t kMaxSearchedText = 4096;

void wipeFree(char* s) {
  if (s == nullptr) return;
  explicit_bzero(s, std::strlen(s));
  std::free(s);
}

char* dupField(const cJSON* obj, const char* name) {
  char* out = nullptr;
  json_get_str_field_dup(obj, name, &out);
  return out;
}

int32_t flag(const cJSON* obj, const char* name) { return json_get_bool_field_optional(obj, name, false) ? 1 : 0; }

bool nonEmpty(const char* s) { return s != nullptr && s[0] != '\0'; }

}  // namespace

ZavoUnauthTunnelRegisterResponse::ZavoUnauthTunnelRegisterResponse() = default;

ZavoUnauthTunnelRegisterResponse::~ZavoUnauthTunnelRegisterResponse() {
  ZLOG(zavoapi, 0, "zavo_free_unauth_tunnel_register_response -->");
  for (char* s : {rec_.version, rec_.user, rec_.account, rec_.ws, rec_.tunnel_id, rec_.vpn_reg_result_text,
                  rec_.login_status_text, rec_.ip, rec_.service_range, rec_.location, rec_.error_description,
                  rec_.cert_hint, rec_.country_code})
    std::free(s);
  wipeFree(rec_.token);
  wipeFree(rec_.ep_token);
  if (rec_.cert_challenge != nullptr) {
    explicit_bzero(rec_.cert_challenge, rec_.cert_challenge_size);
    std::free(rec_.cert_challenge);
  }
  zavo_device_headless_authorization& h = rec_.headless_authorization;
  wipeFree(h.device_code);
  for (char* s : {h.user_code, h.message, h.verification_url, h.verification_url_complete}) std::free(s);
  clean_dev_posture_config(&rec_.posture_config);
  ZLOG(zavoapi, 0, "zavo_free_unauth_tunnel_register_response <--");
}

std::string headlessExtractUserCode(const char* url, const char* message) {
  if (nonEmpty(url) && std::strlen(url) <= kMaxSearchedText) {
    try {
      static const std::regex re("[?&]user_code=([^&#]+)");
      std::cmatch m;
      if (std::regex_search(url, m, re)) return m[1].str();
    } catch (const std::regex_error& e) {
      ZLOG(zavoapi, 3, "headless_extract_user_code: regex error (url): %s", e.what());
    }
  }
  if (nonEmpty(message) && std::strlen(message) <= kMaxSearchedText) {
    try {
      static const std::regex re(R"((?:^|\s)([A-Z0-9]{6,})(?:[\s.]|$))");
      std::cmatch m;
      if (std::regex_search(message, m, re)) return m[1].str();
    } catch (const std::regex_error& e) {
      ZLOG(zavoapi, 3, "headless_extract_user_code: regex error (message): %s", e.what());
    }
  }
  return {};
}

std::unique_ptr<ZavoUnauthTunnelRegisterResponse> unauth_tun_parse_register_json(const char* text) {
  cJSON* doc = text != nullptr ? cJSON_Parse(text) : nullptr;
  if (doc == nullptr) {
    ZLOG(zavoapi, 4, "received invalid register response from server");
    return nullptr;
  }
  auto out = std::make_unique<ZavoUnauthTunnelRegisterResponse>();
  zavo_unauth_tunnel_register_response& r = *out->record();
  r.version = dupField(doc, "version");
  r.user = dupField(doc, "user");
  r.account = dupField(doc, "account");
  r.ws = dupField(doc, "ws");
  r.account_id = json_get_uint32_field_optional(doc, "account_id", 0);
  r.site_id = json_get_uint32_field_optional(doc, "site_id", 0xFFFFFFFFu);
  r.vpn_reg_result = json_get_uint32_field_optional(doc, "vpn_reg_result", 13);
  r.tunnel_id = dupField(doc, "tunnel_id");
  r.vpn_reg_result_text = dupField(doc, "vpn_reg_result_text");
  r.login_status = json_get_uint32_field_optional(doc, "login_status", 0);
  r.login_status_text = dupField(doc, "login_status_text");
  r.authenticated = flag(doc, "authenticated");
  r.token = dupField(doc, "token");
  r.ep_token = dupField(doc, "ep_token");
  r.registered = flag(doc, "registered");
  r.error = flag(doc, "error");
  r.ip = dupField(doc, "ip");
  r.service_range = dupField(doc, "service_range");
  r.location = dupField(doc, "location");
  const cJSON* dns = json_get_array_field(doc, "dns_servers");
  int kept = 0;
  for (int i = 0; i < json_get_array_size(dns) && kept < 2; ++i) {
    const char* s = nullptr;
    in_addr a{};
    if (!json_get_str_array_elem(dns, i, &s) || inet_pton(AF_INET, s, &a) != 1 || a.s_addr == 0) continue;
    (kept++ == 0 ? r.dns1 : r.dns2) = a.s_addr;
  }
  r.error_description = dupField(doc, "error_description");
  r.cert_required = flag(doc, "cert_required");
  r.device_posture_required = flag(doc, "device_posture_required");
  r.device_posture = json_get_uint64_field_optional(doc, "device_posture", 0);
  r.cert_hint = dupField(doc, "cert_hint");
  r.ext_browser = flag(doc, "ext_browser");
  r.in_office_mode = flag(doc, "office_mode");

  if (const cJSON* da = json_get_object_field(doc, "device_authorization")) {
    zavo_device_headless_authorization& h = r.headless_authorization;
    h.device_code = dupField(da, "device_code");
    h.user_code = dupField(da, "user_code");
    h.message = dupField(da, "message");
    h.verification_url = dupField(da, "verification_url");
    h.verification_url_complete = dupField(da, "verification_url_complete");
    h.interval_sec = json_get_uint32_field_optional(da, "interval", 0);
    h.expires_in_sec = json_get_uint32_field_optional(da, "expires_in", 0);
    if (!nonEmpty(h.user_code)) {
      const std::string code = headlessExtractUserCode(h.verification_url_complete, h.message);
      if (!code.empty()) {
        std::free(h.user_code);
        h.user_code = strdup(code.c_str());
      }
    }
    const char* page = nonEmpty(h.verification_url) ? h.verification_url : h.verification_url_complete;
    if (!nonEmpty(h.message) && nonEmpty(h.user_code) && nonEmpty(page)) {
      char buf[4096];
      std::snprintf(buf, sizeof buf,
                    "To sign in, use a web browser to open the page %s and enter the code %s to authenticate.", page,
                    h.user_code);
      std::free(h.message);
      h.message = strdup(buf);
    }
  }

  r.country_code = dupField(doc, "country_code");
  r.latitude = json_get_double_field_optional(doc, "latitude", 0);
  r.longitude = json_get_double_field_optional(doc, "longitude", 0);

  const char* b64 = nullptr;
  if (json_get_str_field(doc, "cert_resp_b64", &b64)) {
    commands::CertificateStep step;
    if (r.cert_hint != nullptr) step.hint = r.cert_hint;
    if (!commands::decodeBase64(b64).has_value() || commands::decodeBase64(b64)->empty()) {
      ZLOG(zavoapi, 3, "base64 failed");
    } else {
      commands::applyCertificateAnswer(static_cast<int>(r.vpn_reg_result), b64, step);
      if (!step.hint.empty() && (r.cert_hint == nullptr || step.hint != r.cert_hint)) {
        std::free(r.cert_hint);
        r.cert_hint = strdup(step.hint.c_str());
      }
      if (!step.challengeEncrypted.empty()) {
        r.cert_challenge = static_cast<uint8_t*>(std::malloc(step.challengeEncrypted.size()));
        if (r.cert_challenge != nullptr) {
          std::memcpy(r.cert_challenge, step.challengeEncrypted.data(), step.challengeEncrypted.size());
          r.cert_challenge_size = static_cast<uint32_t>(step.challengeEncrypted.size());
        }
      }
    }
  }

  r.posture_config.posture_products_bitmask = r.device_posture;
  parse_dev_posture_config(doc, &r.posture_config);
  r.device_posture_cache_enabled = flag(doc, "device_posture_cache_enabled");
  cJSON_Delete(doc);
  return out;
}

}  // namespace zavo::zavolib

extern "C" int zavo_get_login_path_and_params(const char* ws, const char* redirect_uri, int reg_result, int, int,
                                              char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return -1;
  // Both components come from outside: encoded so that neither can add or
  // change parameters of the login URL.
  const std::string w = zavo::zavolib::urlEncode(ws != nullptr ? ws : "");
  const std::string r = zavo::zavolib::urlEncode(redirect_uri != nullptr ? redirect_uri : "");
  const bool step = reg_result == 8 || reg_result == 9 || reg_result == 11;
  return std::snprintf(out, out_size,
                       step ? "/login?interactive=false&ws=%s&token_n_device_posture=true&redirect_uri=%s"
                            : "/login?interactive=false&ws=%s&state_by_post=true&redirect_uri=%s",
                       w.c_str(), r.c_str());
}

namespace {

// Login error texts by registration result code.
constexpr const char* kLoginErrorTexts[] = {
    "MFA error",
    "Incorrect credentials",
    "Cannot connect from this device",
    "SSO cookie expired",
    "Connecting from this operating system is forbidden",
    "Must login with SSO",
    "Login with SSO is not allowed",
    "Device Certificate is needed",
    "Device Challenge is needed",
    "Failed to authenticate with Certificate",
    "Device posture is needed",
    "SMS Code sent",
    "Failed to login",
    "Failed to authenticate with Device Posture",
    "Unknown Workspace",
    "Wrong login",
    "Invalid registration code",
};

}  // namespace

extern "C" int zavo_login_error_text(int code, bool as_query, char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return -1;
  constexpr int count = static_cast<int>(sizeof kLoginErrorTexts / sizeof kLoginErrorTexts[0]);
  if (code < 1 || code > count) return 0;
  const char* text = kLoginErrorTexts[code - 1];
  if (!as_query) return std::snprintf(out, out_size, "%s", text);
  // A query value: its spaces must not reach the request line raw.
  return std::snprintf(out, out_size, "&error=%s", zavo::zavolib::urlEncode(text).c_str());
}
