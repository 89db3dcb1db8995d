#include "ZavoSharedUtils/SystemLogRenderer.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace zavo {

using Type = SystemLogLine::EntryType;

std::string_view SystemLogLine::compactStyleCode(EntryType type) {
  switch (type) {
    case Type::debug: return "Db";
    case Type::info: return "I ";
    case Type::default_: return "Df";
    case Type::error: return "E ";
    case Type::fault: return "F ";
    case Type::activity: return "A ";
  }
  return "Df";
}

std::string_view SystemLogLine::defaultStyleName(EntryType type) {
  switch (type) {
    case Type::debug: return "Debug";
    case Type::info: return "Info";
    case Type::default_: return "Default";
    case Type::error: return "Error";
    case Type::fault: return "Fault";
    case Type::activity: return "Activity";
  }
  return "Default";
}

SystemLogLine SystemLogLine::from(const oslog::LogEntry& e) {
  SystemLogLine l;
  l.date = e.date;
  l.threadIdentifier = e.threadIdentifier;
  switch (e.level) {
    case oslog::Level::debug: l.type = Type::debug; break;
    case oslog::Level::info: l.type = Type::info; break;
    case oslog::Level::notice: l.type = Type::default_; break;
    case oslog::Level::error: l.type = Type::error; break;
    case oslog::Level::fault: l.type = Type::fault; break;
  }
  l.activityIdentifier = e.activityIdentifier;
  l.processIdentifier = e.processIdentifier;
  l.process = e.process;
  l.sender = e.sender;
  l.subsystem = e.subsystem;
  l.category = e.category;
  l.composedMessage = e.message;
  return l;
}

namespace {

// Width in characters (code points) of UTF-8 text, as the column rule counts.
std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }) != haystack.end();
}

std::string subsystemPart(const SystemLogLine& l) {
  if (l.subsystem.empty()) return {};
  return "[" + l.subsystem + ":" + l.category + "] ";
}

}  // namespace

std::string SystemLogRenderer::pad(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t n = characters(text);
  out.append(n < width ? width - n : 1, ' ');
  return out;
}

const std::string& SystemLogRenderer::defaultStyleHeader() {
  static const std::string h = pad("Timestamp", 32) + pad("Thread", 11) + pad("Type", 12) + pad("Activity", 21) +
                               pad("PID", 7) + pad("TTL", 5);
  return h;
}

const std::string& SystemLogRenderer::compactStyleHeader() {
  static const std::string h = pad("Timestamp", 24) + "Ty Process[PID:TID]";
  return h;
}

SystemLogRenderer::Stamp SystemLogRenderer::stamp(const SystemLogLine& line) {
  // Microseconds since 1970, nearest, halves away from zero.
  const int64_t ns = line.date.time_since_epoch().count();
  int64_t total = ns / 1000;
  const int64_t rest = ns % 1000;
  if (rest >= 500) ++total;
  else if (rest <= -500) --total;
  int64_t s = total / 1'000'000;
  if (total % 1'000'000 < 0) --s;
  const auto micros = static_cast<int32_t>(total - s * 1'000'000);

  if (s != memoizedSecond) {
    memoizedSecond = s;
    const auto c = timeZone.civil(s);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                  c.second);
    memoizedSecondText = buf;
    const int32_t off = timeZone.secondsFromGMT(s);
    const int32_t a = std::abs(off);
    std::snprintf(buf, sizeof buf, "%c%02d%02d", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
    memoizedZoneOffset = buf;
  }
  return {s, micros};
}

std::string SystemLogRenderer::defaultStyle(const SystemLogLine& l) {
  const Stamp t = stamp(l);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%06d", t.micros);
  std::string out;
  out.reserve(120 + l.composedMessage.size());
  out += pad(memoizedSecondText + frac + memoizedZoneOffset, 32);
  out += pad("0x" + hex(l.threadIdentifier), 11);
  out += pad(SystemLogLine::defaultStyleName(l.type), 12);
  out += pad("0x" + hex(l.activityIdentifier), 21);
  out += pad(std::to_string(l.processIdentifier), 7);
  out += pad("0", 5);
  out += l.process + ": ";
  if (l.sender != l.process) out += "(" + l.sender + ") ";
  out += subsystemPart(l);
  out += l.composedMessage;
  out += '\n';
  return out;
}

std::string SystemLogRenderer::compactStyle(const SystemLogLine& l) {
  const Stamp t = stamp(l);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%03d", t.micros / 1000);
  std::string out;
  out.reserve(80 + l.composedMessage.size());
  out += memoizedSecondText + frac;
  out += ' ';
  out += SystemLogLine::compactStyleCode(l.type);
  out += ' ';
  out += l.process + "[" + std::to_string(l.processIdentifier) + ":" + hex(l.threadIdentifier) + "] ";
  if (l.type == Type::activity && l.sender != l.process) out += "(" + l.sender + ") ";
  out += subsystemPart(l);
  out += l.composedMessage;
  out += '\n';
  return out;
}

bool SystemLogRenderer::isZavoRelevant(const SystemLogLine& l) {
  constexpr std::string_view kName = "zavo";
  return containsIgnoringCase(l.process, kName) || containsIgnoringCase(l.subsystem, kName) ||
         containsIgnoringCase(l.sender, kName) || containsIgnoringCase(l.composedMessage, kName);
}

bool SystemLogRenderer::shouldIncludeInZavoSystemLog(const SystemLogLine& l) {
  static const std::set<std::string, std::less<>> processes = {
      "nesessionmanager", "neagent", "nehelper", "sysextd", "taskgated-helper", "mdmclient", "profiled",
      "RemoteManagementMCXService",
      // Linux: the daemon that plays the operating system's part in network extensions.
      "nesessiond"};
  static const std::set<std::string, std::less<>> kernelSenders = {"Sandbox", "EndpointSecurity"};
  if (isZavoRelevant(l)) return true;
  if (processes.count(l.process)) return true;
  if (l.process != "kernel") return false;
  if (kernelSenders.count(l.sender)) return true;
  for (std::string_view word : {"cfil", "tcp drop outgoing", "udp_connection_summary", "utun"})
    if (containsIgnoringCase(l.composedMessage, word)) return true;
  return false;
}

}  // namespace zavo
