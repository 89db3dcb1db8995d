#pragma once
// The provider's log lines: one record per line (flag, file, emitting
// function, line), filtered by a process-wide dynamic level before anything
// is built, handed over synchronously to the process's loggers.
//
//   ZV_PROVIDER_LOG(LogFlag::debug, fn::startTunnel, "using steering:", usingSteering);
//
// Pieces are concatenated with nothing in between. A character-array piece
// (a string literal, or a constant of ProviderLogTexts) is message text; any
// other argument is a value, written as: Booleans 1 or 0, integers in
// decimal, doubles with six digits after the point, texts as they are, enums
// by their raw value. Arguments of a filtered line are not even evaluated.
#include <SharedFiles/ZVLogFormatter.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "TunnelExtension/ProviderState.hpp"

namespace zavo {

// The file field of every line of the provider's own source.
inline constexpr char kProviderLogFile[] = "TunnelExtension/PacketTunnelProvider";

struct ProviderLogRecord {
  std::string format;     // the text with "%@" where a value goes
  std::string formatted;  // the text with the values put in
  std::uint32_t level = 0xFFFFFFFFu;
  LogFlag flag = LogFlag::debug;
  int context = 0;
  std::string_view file;
  std::string_view function;
  int line = 0;
  std::optional<std::string> tag;
  int options = 4;  // do not copy the message
};

class ProviderLog {
 public:
  ProviderLog() = delete;

  // Starts with every bit set; the extension does not change it.
  static std::uint32_t dynamicLevel();
  static void setDynamicLevel(std::uint32_t level);
  static bool wants(LogFlag flag) { return (dynamicLevel() & static_cast<std::uint32_t>(flag)) != 0; }

  // Where records go: by default the sinks of spdlog's default logger,
  // synchronously, whatever that logger's own level. A handler replaces that
  // (null restores it). Returns the previous handler.
  using Handler = std::function<void(const ProviderLogRecord&)>;
  static Handler setHandler(Handler handler);
  static void handOver(const ProviderLogRecord& record);

  // Every line handed over so far is on disk when this returns.
  static void flush();
};

// A value passed through the shared redaction before it is put in.
struct RedactedText {
  std::string text;
};
RedactedText redacted(std::string_view text);
// Every run of white space (line breaks included) becomes one space.
std::string oneLine(std::string_view text);
// "0x..." for a handle; "nil" for null.
std::string addressText(const void* pointer);

namespace providerlog_detail {

template <class T, class = void>
struct HasRawValue : std::false_type {};
template <class T>
struct HasRawValue<T, std::void_t<decltype(rawValue(std::declval<const T&>()))>> : std::true_type {};

template <class T, class = void>
struct HasDescription : std::false_type {};
template <class T>
struct HasDescription<T, std::void_t<decltype(std::declval<const T&>().description())>> : std::true_type {};

std::string realText(double value);

template <class T>
std::string valueText(const T& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return value ? "1" : "0";
  } else if constexpr (std::is_same_v<D, RedactedText>) {
    return value.text;
  } else if constexpr (std::is_integral_v<D>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<D>) {
    return realText(static_cast<double>(value));
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    return value ? std::string(value) : std::string("(null)");
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_enum_v<D> && HasRawValue<D>::value) {
    return std::string(rawValue(value));
  } else if constexpr (std::is_enum_v<D>) {
    return std::to_string(static_cast<long long>(value));
  } else if constexpr (std::is_pointer_v<D>) {
    return addressText(static_cast<const void*>(value));
  } else if constexpr (HasDescription<D>::value) {
    return std::string(value.description());
  } else {
    static_assert(sizeof(D) == 0, "no log text for this value type");
  }
}

template <class T>
std::string valueText(const std::optional<T>& value) {
  return value ? valueText(*value) : std::string("nil");
}

inline void appendFormatText(std::string& out, std::string_view text) {
  for (char c : text) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
}

template <class Part>
void append(ProviderLogRecord& record, const Part& part) {
  if constexpr (std::is_array_v<Part>) {
    std::string_view text(part);
    record.formatted += text;
    appendFormatText(record.format, text);
  } else {
    record.formatted += valueText(part);
    record.format += "%@";
  }
}

}  // namespace providerlog_detail

template <class... Parts>
void providerLogEmit(LogFlag flag, std::string_view file, std::string_view function, int line, const Parts&... parts) {
  ProviderLogRecord record;
  record.flag = flag;
  record.file = file;
  record.function = function;
  record.line = line;
  (providerlog_detail::append(record, parts), ...);
  ProviderLog::handOver(record);
}

}  // namespace zavo

#define ZV_PROVIDER_LOG(flag, function, ...)                                                                  \
  do {                                                                                                        \
    if (::zavo::ProviderLog::wants(flag))                                                                     \
      ::zavo::providerLogEmit((flag), ::zavo::kProviderLogFile, (function), __LINE__, __VA_ARGS__);           \
  } while (0)
