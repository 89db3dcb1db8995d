// zavo-defaults: reads and writes the product's defaults suites, in the manner
// of the macOS defaults tool.
#include "zavo/defaults/defaults.hpp"
#include "zavo/paths/paths.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

using zavo::defaults::DefaultsError;
using zavo::defaults::Suite;
namespace plist = zavo::plist;
namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: zavo-defaults [-standard] read [suite [key]]\n"
    "       zavo-defaults [-standard] write suite key [-string|-int|-float|-bool|-date|-data|-dict|-array] value\n"
    "       zavo-defaults [-standard] delete suite key\n"
    "\n"
    "  -standard  the suite argument names a process domain's standard store\n"
    "  -int       decimal integer (64-bit signed or unsigned)\n"
    "  -float     decimal number\n"
    "  -bool      true|false|yes|no|1|0\n"
    "  -date      RFC 3339 date, e.g. 2026-12-17T10:40:07Z\n"
    "  -data      hexadecimal bytes, e.g. 00ff10\n"
    "  -dict      JSON object; -array  JSON array (dates and data as {\"$date\":...}, {\"$data\":base64})\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

plist::Value parseValue(const std::string& type, const std::string& text) {
  auto bad = [&](const char* what) { return std::runtime_error("invalid " + std::string(what) + " value: " + text); };
  if (type == "-string") return plist::Value(text);
  if (type == "-int" || type == "-integer") {
    if (text.empty()) throw bad("integer");
    char* end = nullptr;
    errno = 0;
    if (text[0] == '-') {
      long long v = std::strtoll(text.c_str(), &end, 10);
      if (errno != 0 || *end != '\0') throw bad("integer");
      return plist::Value(static_cast<std::int64_t>(v));
    }
    if (text[0] < '0' || text[0] > '9') throw bad("integer");
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') throw bad("integer");
    return plist::Value(static_cast<std::uint64_t>(v));
  }
  if (type == "-float") {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || errno != 0 || *end != '\0') throw bad("float");
    return plist::Value(v);
  }
  if (type == "-bool" || type == "-boolean") {
    const std::string t = lower(text);
    if (t == "true" || t == "yes" || t == "1") return plist::Value(true);
    if (t == "false" || t == "no" || t == "0") return plist::Value(false);
    throw bad("bool");
  }
  if (type == "-date") {
    if (auto d = plist::Date::fromISO8601(text)) return plist::Value(*d);
    throw bad("date");
  }
  if (type == "-data") {
    if (text.size() % 2 != 0) throw bad("data");
    plist::Data d;
    for (size_t i = 0; i < text.size(); i += 2) {
      auto nib = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        throw bad("data");
      };
      d.push_back(static_cast<std::uint8_t>(nib(text[i]) * 16 + nib(text[i + 1])));
    }
    return plist::Value(std::move(d));
  }
  if (type == "-dict" || type == "-array") {
    std::string error;
    auto v = plist::Value::tryFromJSON(text, &error);
    if (!v) throw std::runtime_error("invalid JSON value: " + error);
    const auto want = type == "-dict" ? plist::Kind::dictionary : plist::Kind::array;
    if (v->kind() != want) throw std::runtime_error("value is a JSON " + std::string(plist::kindName(v->kind())) +
                                                    ", not " + std::string(plist::kindName(want)));
    return *v;
  }
  throw UsageError("unknown value type " + type);
}

void print(const plist::Value& v) {
  if (auto* s = v.asString()) std::cout << *s << '\n';
  else std::cout << v.toJSON(v.is(plist::Kind::dictionary) || v.is(plist::Kind::array)) << '\n';
}

int run(std::vector<std::string> args) {
  auto scope = Suite::Scope::suite;
  if (!args.empty() && args[0] == "-standard") {
    scope = Suite::Scope::standard;
    args.erase(args.begin());
  }
  if (args.empty()) throw UsageError("missing command");
  const std::string cmd = args[0];
  args.erase(args.begin());

  if (cmd == "read") {
    if (args.size() > 2) throw UsageError("too many arguments");
    if (args.empty()) {
      plist::Dictionary all;
      const fs::path base = zavo::paths::groupContainerDir() / "defaults" /
                            (scope == Suite::Scope::suite ? "suites" : "standard");
      std::error_code ec;
      for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        try {
          Suite s(it->path().filename().string(), scope);
          all[s.name()] = plist::Value(s.dictionaryRepresentation());
        } catch (const DefaultsError&) {
          // not a suite directory
        }
      }
      print(plist::Value(std::move(all)));
      return 0;
    }
    Suite suite(args[0], scope);
    if (args.size() == 1) {
      print(plist::Value(suite.dictionaryRepresentation()));
      return 0;
    }
    auto v = suite.object(args[1]);
    if (!v) {
      std::cerr << "zavo-defaults: the key \"" << args[1] << "\" does not exist in " << args[0] << '\n';
      return 1;
    }
    print(*v);
    return 0;
  }
  if (cmd == "write") {
    if (args.size() == 3) args.insert(args.begin() + 2, "-string");
    if (args.size() != 4) throw UsageError("write needs suite, key and value");
    Suite suite(args[0], scope);
    suite.set(args[1], parseValue(args[2], args[3]));
    return 0;
  }
  if (cmd == "delete") {
    if (args.size() != 2) throw UsageError("delete needs suite and key");
    Suite suite(args[0], scope);
    suite.remove(args[1]);
    return 0;
  }
  throw UsageError("unknown command " + cmd);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::cerr << "zavo-defaults: " << e.what() << '\n' << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "zavo-defaults: " << e.what() << '\n';
    return 1;
  }
}
