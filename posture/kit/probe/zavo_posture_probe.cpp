// zavo-posture-probe: sets the posture kit up, sends each request, prints
// each answer on one line, tears the kit down. For developers and tests.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zavo/posture/kit.h>

namespace {

constexpr const char* kUsage =
    "usage: zavo-posture-probe [--catalog FILE] [--root DIR] REQUEST...\n"
    "  Sets the posture kit up, sends each REQUEST (a JSON document such as\n"
    "  '{\"input\": {\"method\": 0, \"category\": 7}}'), prints each answer on one\n"
    "  line as \"<code> <answer>\", then tears the kit down.\n"
    "  --catalog FILE  the product catalog (default: the installed one)\n"
    "  --root DIR      read the system's files under DIR\n"
    "Exit status: 0 all calls succeeded, 1 a call failed, 2 setup failed.\n";

std::wstring widen(const std::string& s) {
  // Requests are JSON: escapes carry anything beyond ASCII, so bytes map 1:1.
  std::wstring w;
  for (unsigned char c : s) w.push_back(static_cast<wchar_t>(c));
  return w;
}

std::string narrow(const wchar_t* w) {
  std::string s;
  if (!w) return s;
  for (; *w; ++w) s.push_back(static_cast<uint32_t>(*w) < 128 ? static_cast<char>(*w) : ' ');
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string catalog, root;
  std::vector<std::string> requests;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if ((a == "--catalog" || a == "--root") && i + 1 < argc) {
      (a == "--catalog" ? catalog : root) = argv[++i];
    } else if (a.rfind("--", 0) == 0) {
      std::fputs(kUsage, stderr);
      return 64;
    } else {
      requests.push_back(a);
    }
  }
  if (requests.empty()) {
    std::fputs(kUsage, stderr);
    return 64;
  }
  nlohmann::json cfg = {{"enable_pretty_print", false}, {"online_mode", false}};
  if (!catalog.empty()) cfg["catalog"] = catalog;
  if (!root.empty()) cfg["root"] = root;
  std::wstring setup = widen(nlohmann::json{{"config", cfg}}.dump(-1, ' ', true));
  wchar_t* result = nullptr;
  int rc = zavo_posture_kit_setup(setup.c_str(), &result);
  std::string text = narrow(result);
  zavo_posture_kit_free(result);
  if (rc < 0) {
    std::fprintf(stderr, "setup failed: %d %s\n", rc, text.c_str());
    return 2;
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  int status = 0;
  for (const auto& r : requests) {
    std::wstring w = widen(r);
    wchar_t* answer = nullptr;
    int code = zavo_posture_kit_invoke(w.c_str(), &answer);
    std::printf("%d %s\n", code, narrow(answer).c_str());
    zavo_posture_kit_free(answer);
    if (code < 0) status = 1;
  }
  std::fflush(stdout);
  zavo_posture_kit_teardown();
  return status;
}
