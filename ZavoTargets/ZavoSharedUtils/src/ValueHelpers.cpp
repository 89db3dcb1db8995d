#include "ZavoSharedUtils/ValueHelpers.hpp"

#include <fstream>

#include "zavo/paths/paths.hpp"

namespace zavo {

OperatingSystemVersion OperatingSystemVersion::fromVersionId(std::string_view text) {
  OperatingSystemVersion v;
  int64_t* fields[] = {&v.majorVersion, &v.minorVersion, &v.patchVersion};
  std::string_view rest = text;
  for (std::size_t index = 0; index < 3; ++index) {
    const auto dot = rest.find('.');
    int64_t value = 0;
    for (char c : rest.substr(0, dot)) {
      if (c < '0' || c > '9') break;
      if (value < 1000000000) value = value * 10 + (c - '0');
    }
    *fields[index] = value;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return v;
}

OperatingSystemVersion OperatingSystemVersion::current() {
  for (const char* name : {"etc/os-release", "usr/lib/os-release"}) {
    std::ifstream in(paths::root() / name);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VERSION_ID=", 0) != 0) continue;
      std::string value = line.substr(11);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
      return fromVersionId(value);
    }
  }
  return {};
}

std::string OperatingSystemVersion::getFullVersion(std::string_view separator) const {
  std::string s = std::to_string(majorVersion);
  s.append(separator);
  s += std::to_string(minorVersion);
  s.append(separator);
  s += std::to_string(patchVersion);
  return s;
}

TimeComponents timeComponents(int64_t s) {
  return {s / 86400, (s / 3600) % 24, (s / 60) % 60, s % 60};
}

std::string noSeparators(int64_t value) { return std::to_string(value); }

}  // namespace zavo
