#include "zavo/oslog/parsers.hpp"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace zavo::oslog {

std::string_view levelName(Level level) {
  switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::notice: return "notice";
    case Level::error: return "error";
    case Level::fault: return "fault";
  }
  return "notice";
}

namespace {

using nlohmann::json;

// Cuts to at most kMaxMessageBytes without splitting a UTF-8 sequence.
std::string capMessage(std::string s) {
  if (s.size() <= kMaxMessageBytes) return s;
  std::size_t n = kMaxMessageBytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

template <typename T>
std::optional<T> parseNumber(std::string_view s, int base = 10) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Deepest nesting a journal record has is 2 (an array of byte arrays);
// anything much deeper is not a record and is refused before parsing.
bool nestingAtMost(std::string_view s, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : s) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') --depth;
  }
  return true;
}

// A journal field value as bytes: a string, an array of byte values, or (for
// a field repeated in one record) an array of those, of which the first counts.
std::optional<std::string> fieldBytes(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_array() || v.empty()) return std::nullopt;
  if (v.front().is_string() || v.front().is_array()) return fieldBytes(v.front());
  std::string out;
  out.reserve(v.size());
  for (const auto& b : v) {
    if (!b.is_number_unsigned() && !b.is_number_integer()) return std::nullopt;
    const auto n = b.get<int64_t>();
    if (n < 0 || n > 255) return std::nullopt;
    out.push_back(static_cast<char>(n));
  }
  return out;
}

std::string field(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return {};
  auto b = fieldBytes(*it);
  return b ? *b : std::string();
}

Level levelFromPriority(std::string_view p) {
  auto n = parseNumber<int>(p);
  if (!n) return Level::notice;
  if (*n <= 2) return Level::fault;  // emerg, alert, crit
  if (*n == 3) return Level::error;
  if (*n <= 5) return Level::notice;  // warning, notice
  if (*n == 6) return Level::info;
  return Level::debug;
}

std::string baseName(std::string_view path) {
  auto pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

// Cursor over one line.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool eat(std::string_view lit) {
    if (s.substr(i, lit.size()) != lit) return false;
    i += lit.size();
    return true;
  }
  std::optional<int> digits(std::size_t n) {
    if (i + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  }
  // Text up to (not including) `stop`; the cursor moves past `stop`.
  std::optional<std::string_view> until(std::string_view stop) {
    auto pos = s.find(stop, i);
    if (pos == std::string_view::npos) return std::nullopt;
    auto out = s.substr(i, pos - i);
    i = pos + stop.size();
    return out;
  }
  std::string_view rest() const { return s.substr(i); }
};

std::optional<uint64_t> parseThread(std::string_view t) {
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) return parseNumber<uint64_t>(t.substr(2), 16);
  return parseNumber<uint64_t>(t);
}

std::optional<Date> dateOf(const TimeZone& zone, const CivilTime& c, int millis) {
  auto s = zone.secondsFromCivil(c);
  if (!s) return std::nullopt;
  return Date(std::chrono::seconds(*s) + std::chrono::milliseconds(millis));
}

// 2026-03-01 17:04:05:123 [File:12] [W] [t:6789] [p:345] text
std::optional<LogEntry> parseClientLine(std::string_view line, std::string_view process) {
  Cursor c{line};
  CivilTime t;
  std::optional<int> y, mo, d, h, mi, se, ms;
  if (!(y = c.digits(4)) || !c.eat("-") || !(mo = c.digits(2)) || !c.eat("-") || !(d = c.digits(2)) ||
      !c.eat(" ") || !(h = c.digits(2)) || !c.eat(":") || !(mi = c.digits(2)) || !c.eat(":") ||
      !(se = c.digits(2)) || !c.eat(":") || !(ms = c.digits(3)) || !c.eat(" ["))
    return std::nullopt;
  t = {*y, *mo, *d, *h, *mi, *se};
  auto position = c.until("] [");
  if (!position) return std::nullopt;
  if (c.i >= line.size()) return std::nullopt;
  Level level;
  switch (line[c.i]) {
    case 'E': level = Level::error; break;
    case 'W': level = Level::notice; break;
    case 'I': level = Level::info; break;
    case 'D':
    case 'V': level = Level::debug; break;
    default: return std::nullopt;
  }
  ++c.i;
  if (!c.eat("] [t:")) return std::nullopt;
  auto thread = c.until("] [p:");
  if (!thread) return std::nullopt;
  auto pid = c.until("]");
  if (!pid) return std::nullopt;
  auto pidValue = parseNumber<int32_t>(*pid);
  if (!pidValue) return std::nullopt;
  c.eat(" ");
  auto date = dateOf(TimeZone::utc(), t, *ms);
  if (!date) return std::nullopt;
  LogEntry e;
  e.date = *date;
  e.threadIdentifier = parseThread(*thread).value_or(0);
  e.level = level;
  e.processIdentifier = *pidValue;
  e.process = std::string(process);
  e.sender = e.process;
  e.subsystem = std::string(kProductSubsystem);
  e.category = std::string(position->substr(0, position->rfind(':')));  // source file, without the line
  e.message = capMessage(std::string(c.rest()));
  return e;
}

// [03/01/26 17:04:05.123] [W] [coredaemon] [345] [6789] text
std::optional<LogEntry> parseNativeLine(std::string_view line, std::string_view process, const TimeZone& zone) {
  Cursor c{line};
  std::optional<int> y, mo, d, h, mi, se, ms;
  if (!c.eat("[") || !(mo = c.digits(2)) || !c.eat("/") || !(d = c.digits(2)) || !c.eat("/") ||
      !(y = c.digits(2)) || !c.eat(" ") || !(h = c.digits(2)) || !c.eat(":") || !(mi = c.digits(2)) ||
      !c.eat(":") || !(se = c.digits(2)) || !c.eat(".") || !(ms = c.digits(3)) || !c.eat("] ["))
    return std::nullopt;
  auto letter = c.until("] [");
  if (!letter || letter->size() != 1) return std::nullopt;
  Level level;
  switch ((*letter)[0]) {
    case 'T':
    case 'D': level = Level::debug; break;
    case 'I': level = Level::info; break;
    case 'W': level = Level::notice; break;
    case 'E': level = Level::error; break;
    case 'C': level = Level::fault; break;
    default: return std::nullopt;
  }
  auto name = c.until("] [");
  auto pid = c.until("] [");
  auto thread = c.until("]");
  if (!name || !pid || !thread) return std::nullopt;
  auto pidValue = parseNumber<int32_t>(*pid);
  if (!pidValue) return std::nullopt;
  c.eat(" ");
  auto date = dateOf(zone, CivilTime{2000 + *y, *mo, *d, *h, *mi, *se}, *ms);
  if (!date) return std::nullopt;
  std::string_view logger = *name;
  while (!logger.empty() && logger.back() == ' ') logger.remove_suffix(1);
  LogEntry e;
  e.date = *date;
  e.threadIdentifier = parseThread(*thread).value_or(0);
  e.level = level;
  e.processIdentifier = *pidValue;
  e.process = std::string(process);
  e.sender = e.process;
  e.subsystem = std::string(kProductSubsystem);
  e.category = std::string(logger);
  e.message = capMessage(std::string(c.rest()));
  return e;
}

}  // namespace

std::optional<LogEntry> parseJournalJsonLine(std::string_view line) {
  if (line.size() > kMaxLineBytes) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (line.empty() || line.front() != '{' || !nestingAtMost(line, 3)) return std::nullopt;
  json obj = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!obj.is_object()) return std::nullopt;

  auto micros = parseNumber<int64_t>(field(obj, "__REALTIME_TIMESTAMP"));
  if (!micros || *micros < 0 || *micros > std::numeric_limits<int64_t>::max() / 1000) return std::nullopt;

  LogEntry e;
  e.date = Date(std::chrono::microseconds(*micros));
  e.level = levelFromPriority(field(obj, "PRIORITY"));
  e.processIdentifier = parseNumber<int32_t>(field(obj, "_PID")).value_or(0);
  e.threadIdentifier = parseNumber<uint64_t>(field(obj, "TID")).value_or(0);
  const std::string identifier = field(obj, "SYSLOG_IDENTIFIER");
  if (field(obj, "_TRANSPORT") == "kernel") {
    e.process = "kernel";
  } else {
    e.process = field(obj, "_COMM");
    if (e.process.empty()) e.process = baseName(field(obj, "_EXE"));
    if (e.process.empty()) e.process = identifier;
  }
  e.sender = identifier.empty() ? e.process : identifier;
  e.subsystem = field(obj, "_SYSTEMD_UNIT");
  if (e.subsystem.empty()) e.subsystem = field(obj, "_SYSTEMD_USER_UNIT");
  e.message = capMessage(field(obj, "MESSAGE"));
  return e;
}

std::optional<LogEntry> parseProductLogLine(std::string_view line, std::string_view process,
                                            const TimeZone& nativeZone) {
  if (line.size() > kMaxLineBytes) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  if (line.front() == '[') return parseNativeLine(line, process, nativeZone);
  return parseClientLine(line, process);
}

}  // namespace zavo::oslog
