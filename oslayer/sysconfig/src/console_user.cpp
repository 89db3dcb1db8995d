#include "zavo/sysconfig/console_user.hpp"

#include "zavo/paths/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "zavo/sysconfig/dns_config.hpp"

namespace zavo::sysconfig {

namespace fs = std::filesystem;

namespace {

std::optional<uid_t> parseUid(const std::string& s) {
  if (s.empty() || s.size() > 10 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const unsigned long v = std::stoul(s);
  if (v > 0xfffffffeUL) return std::nullopt;
  return static_cast<uid_t>(v);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return {};
  std::string s(64 * 1024, '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<std::size_t>(in.gcount()));
  return s;
}

ConsoleUser userFor(uid_t uid) {
  ConsoleUser u;
  u.uid = uid;
  u.gid = uid;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == 0 && result) {
    u.name = result->pw_name;
    u.gid = result->pw_gid;
  }
  return u;
}

std::optional<ConsoleUser> fromLogind(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    const std::string text = readFile(e.path());
    auto value = [&](const char* key) { return stateFileValue(text, key).value_or(""); };
    if (value("SEAT") != "seat0" || value("ACTIVE") != "1" || value("REMOTE") == "1") continue;
    const std::string cls = value("CLASS");
    if (!cls.empty() && cls != "user") continue;
    auto uid = parseUid(value("UID"));
    if (!uid) continue;
    ConsoleUser u = userFor(*uid);
    if (u.name.empty()) u.name = value("USER");
    return u;
  }
  return std::nullopt;
}

std::optional<ConsoleUser> fromRunUser(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  std::optional<std::pair<fs::file_time_type, uid_t>> best;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_directory(ec)) continue;
    auto uid = parseUid(e.path().filename().string());
    if (!uid) continue;
    const auto t = fs::last_write_time(e.path(), ec);
    if (ec) continue;
    // The newest login wins; equal times go to the lower uid.
    if (!best || t > best->first || (t == best->first && *uid < best->second)) best = {t, *uid};
  }
  if (!best) return std::nullopt;
  return userFor(best->second);
}

}  // namespace

std::optional<ConsoleUser> copyConsoleUser() {
  const fs::path root = paths::root();
  if (auto u = fromLogind(root / "run/systemd/sessions")) return u;
  return fromRunUser(root / "run/user");
}

}  // namespace zavo::sysconfig
