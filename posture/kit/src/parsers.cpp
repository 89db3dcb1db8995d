#include "parsers.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include <nlohmann/json.hpp>

#include "errors.hpp"

namespace zavo::posture::kit {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits text into lines without copying; the last line may lack its newline.
template <class F>
void forEachLine(std::string_view text, F f) {
  size_t n = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    ++n;
    if (line.size() > kMaxLine) throw sourceError("line " + std::to_string(n) + " is too long");
    f(line, n);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

// ---------------------------------------------------------------- dpkg status

DpkgDatabase parseDpkgStatus(std::string_view text) {
  DpkgDatabase db;
  std::string package, version, status;
  bool inParagraph = false, lastWasField = false;
  auto finish = [&](size_t line) {
    if (!inParagraph) return;
    if (package.empty()) throw sourceError("dpkg status: paragraph without Package before line " + std::to_string(line));
    // "<want> <flag> <state>": installed when the flag is ok and the state is
    // installed (a package on hold is still installed).
    std::string_view st = status;
    std::vector<std::string_view> words;
    while (!st.empty()) {
      size_t sp = st.find(' ');
      if (sp != 0) words.push_back(st.substr(0, sp));
      if (sp == std::string_view::npos) break;
      st.remove_prefix(sp + 1);
    }
    bool installed = words.size() == 3 && words[1] == "ok" && words[2] == "installed";
    auto& slot = db[package];
    // Several architectures of one package: the installed one answers.
    if (!slot.installed || installed) {
      if (installed || slot.version.empty()) slot.version = version;
      slot.installed = slot.installed || installed;
    }
    package.clear(), version.clear(), status.clear();
    inParagraph = false;
  };
  forEachLine(text, [&](std::string_view raw, size_t n) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim(line).empty()) {
      finish(n);
      lastWasField = false;
      return;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      if (!lastWasField) throw sourceError("dpkg status: continuation without a field at line " + std::to_string(n));
      return;  // continuation of a multi-line field we do not read
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      throw sourceError("dpkg status: line " + std::to_string(n) + " is not a field");
    inParagraph = lastWasField = true;
    std::string name = lower(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (name == "package") {
      if (!package.empty()) throw sourceError("dpkg status: two Package fields in one paragraph at line " + std::to_string(n));
      for (char c : value)
        if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-'))
          throw sourceError("dpkg status: bad package name at line " + std::to_string(n));
      if (value.empty()) throw sourceError("dpkg status: empty package name at line " + std::to_string(n));
      package = value;
    } else if (name == "version") {
      version = value;
    } else if (name == "status") {
      status = value;
    }
  });
  finish(0);
  return db;
}

// ----------------------------------------------------------------- mountinfo

std::string unescapeMountField(std::string_view f) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(f.size());
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size() && oct(f[i + 1]) && oct(f[i + 2]) && oct(f[i + 3])) {
      int v = (f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0');
      if (v < 256) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(f[i]);
  }
  return out;
}

namespace {
bool parseDevNumber(std::string_view s, uint32_t* out) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}
}  // namespace

std::vector<MountEntry> parseMountinfo(std::string_view text) {
  constexpr size_t kMaxMounts = 100000;
  std::vector<MountEntry> out;
  forEachLine(text, [&](std::string_view line, size_t n) {
    if (trim(line).empty()) return;
    if (out.size() >= kMaxMounts) throw sourceError("mountinfo: too many mounts");
    std::vector<std::string_view> f;
    while (!line.empty()) {
      size_t sp = line.find(' ');
      if (sp != 0) f.push_back(line.substr(0, sp));
      if (sp == std::string_view::npos) break;
      line.remove_prefix(sp + 1);
    }
    auto bad = [n](const char* why) { return sourceError("mountinfo line " + std::to_string(n) + ": " + why); };
    if (f.size() < 10) throw bad("too few fields");
    auto sep = std::find(f.begin() + 6, f.end(), std::string_view("-"));
    if (sep == f.end() || f.end() - sep < 4) throw bad("no separator before the file system fields");
    MountEntry e;
    std::string_view dev = f[2];
    size_t colon = dev.find(':');
    if (colon == std::string_view::npos || !parseDevNumber(dev.substr(0, colon), &e.major) ||
        !parseDevNumber(dev.substr(colon + 1), &e.minor))
      throw bad("bad device number");
    e.root = unescapeMountField(f[3]);
    e.mountPoint = unescapeMountField(f[4]);
    if (e.mountPoint.empty() || e.mountPoint.front() != '/') throw bad("mount point is not absolute");
    e.fsType = std::string(*(sep + 1));
    e.source = unescapeMountField(*(sep + 2));
    out.push_back(std::move(e));
  });
  return out;
}

// ---------------------------------------------------------------- apt.conf

namespace {

struct AptTokenizer {
  std::string_view s;
  size_t i = 0;
  enum Kind { End, Word, String, Open, Close, Semi, Directive };
  Kind kind = End;
  std::string text;

  [[noreturn]] void fail(const std::string& why) const { throw sourceError("apt configuration: " + why); }

  void skipSpaceAndComments() {
    for (;;) {
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      if (i + 1 < s.size() && s[i] == '/' && s[i + 1] == '/') {
        while (i < s.size() && s[i] != '\n') ++i;
      } else if (i + 1 < s.size() && s[i] == '/' && s[i + 1] == '*') {
        size_t end = s.find("*/", i + 2);
        if (end == std::string_view::npos) fail("unterminated comment");
        i = end + 2;
      } else if (i < s.size() && s[i] == '#' && s.compare(i, 6, "#clear") != 0 && s.compare(i, 8, "#include") != 0) {
        while (i < s.size() && s[i] != '\n') ++i;
      } else {
        return;
      }
    }
  }

  void next() {
    skipSpaceAndComments();
    text.clear();
    if (i >= s.size()) { kind = End; return; }
    char c = s[i];
    if (c == '{') { ++i; kind = Open; return; }
    if (c == '}') { ++i; kind = Close; return; }
    if (c == ';') { ++i; kind = Semi; return; }
    if (c == '"') {
      size_t end = s.find('"', i + 1);
      if (end == std::string_view::npos) fail("unterminated string");
      text.assign(s.substr(i + 1, end - i - 1));
      i = end + 1;
      kind = String;
      return;
    }
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != '{' && s[i] != '}' &&
           s[i] != ';' && s[i] != '"')
      ++i;
    text.assign(s.substr(start, i - start));
    kind = text[0] == '#' ? Directive : Word;
  }
};

}  // namespace

void parseAptConfig(std::string_view text, AptConfig& into) {
  constexpr size_t kMaxDepth = 64;
  AptTokenizer t;
  t.s = text;
  std::vector<std::string> scope;
  auto full = [&](const std::string& name) {
    std::string k;
    for (const auto& s : scope) k += s + "::";
    return lower(k + name);
  };
  t.next();
  while (t.kind != AptTokenizer::End) {
    switch (t.kind) {
      case AptTokenizer::Close:
        if (scope.empty()) t.fail("'}' without '{'");
        scope.pop_back();
        t.next();
        if (t.kind == AptTokenizer::Semi) t.next();
        break;
      case AptTokenizer::Semi:
        t.next();
        break;
      case AptTokenizer::Directive: {
        std::string d = t.text;
        t.next();
        std::string arg = t.kind == AptTokenizer::Word || t.kind == AptTokenizer::String ? t.text : "";
        if (!arg.empty()) t.next();
        if (t.kind != AptTokenizer::Semi) t.fail("directive " + d + " without ';'");
        t.next();
        if (d == "#clear" && !arg.empty()) {
          std::string k = full(arg);
          for (auto it = into.begin(); it != into.end();)
            it = (it->first == k || it->first.rfind(k + "::", 0) == 0) ? into.erase(it) : std::next(it);
        }
        // #include names further files; the detectors read only the standard
        // places, so an include adds nothing here.
        break;
      }
      case AptTokenizer::String:
        // A list element ("value";) inside a scope: lists carry nothing we read.
        t.next();
        if (t.kind != AptTokenizer::Semi) t.fail("list element without ';'");
        t.next();
        break;
      case AptTokenizer::Word: {
        std::string name = t.text;
        t.next();
        if (t.kind == AptTokenizer::Open) {
          if (scope.size() >= kMaxDepth) t.fail("nested too deeply");
          scope.push_back(name);
          t.next();
        } else if (t.kind == AptTokenizer::String) {
          std::string value = t.text;
          t.next();
          if (t.kind == AptTokenizer::Open) {  // Name "value" { ... }: a named list
            scope.push_back(name + "::" + value);
            t.next();
          } else {
            if (t.kind != AptTokenizer::Semi) t.fail("value of " + name + " without ';'");
            into[full(name)] = value;
            t.next();
          }
        } else if (t.kind == AptTokenizer::Semi) {
          into[full(name)] = "";
          t.next();
        } else {
          t.fail("unexpected token after " + name);
        }
        break;
      }
      default:
        t.fail("unexpected token");
    }
  }
  if (!scope.empty()) t.fail("missing '}'");
}

// ---------------------------------------------------------- KEY=value files

std::map<std::string, std::string> parseKeyValueFile(std::string_view text) {
  std::map<std::string, std::string> out;
  forEachLine(text, [&](std::string_view line, size_t) {
    line = trim(line);
    if (line.empty() || line.front() == '#') return;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return;  // not an assignment: the shell would not set anything
    std::string_view v = trim(line.substr(eq + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    out[std::string(trim(line.substr(0, eq)))] = std::string(v);
  });
  return out;
}

// ------------------------------------------------------------------ nftables

bool NftRuleset::hasTable(std::string_view family, std::string_view name) const {
  return std::any_of(tables.begin(), tables.end(), [&](const auto& t) { return t.first == family && t.second == name; });
}

bool NftRuleset::hasChain(std::string_view name) const {
  return std::any_of(chains.begin(), chains.end(), [&](const auto& c) { return c.name == name; });
}

const NftChain* NftRuleset::chain(std::string_view family, std::string_view table, std::string_view name) const {
  for (const auto& c : chains)
    if (c.family == family && c.table == table && c.name == name) return &c;
  return nullptr;
}

namespace {

using nlohmann::json;

std::string textMember(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Walks an expression tree for verdicts; nftables nests them in maps and
// conditions, so every object and array is visited (bounded by the parser's
// own depth limit).
void scanExpr(const json& e, NftRule& r, int depth) {
  if (depth > 32) return;
  if (e.is_object()) {
    for (auto it = e.begin(); it != e.end(); ++it) {
      const std::string& k = it.key();
      if (k == "drop" || k == "reject") {
        r.blocks = true;
      } else if ((k == "jump" || k == "goto") && it->is_object()) {
        std::string target = textMember(*it, "target");
        if (!target.empty()) r.jumps.push_back(target);
      } else if (k == "xt" && it->is_object()) {
        // iptables-nft targets it could not translate.
        std::string type = textMember(*it, "type"), name = textMember(*it, "name");
        if (type == "target" && (name == "REJECT" || name == "DROP")) r.blocks = true;
      }
      scanExpr(*it, r, depth + 1);
    }
  } else if (e.is_array()) {
    for (const auto& x : e) scanExpr(x, r, depth + 1);
  }
}

}  // namespace

NftRuleset parseNftRuleset(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw sourceError("nftables: the ruleset listing is not JSON");
  auto top = doc.find("nftables");
  if (top == doc.end() || !top->is_array()) throw sourceError("nftables: the listing has no 'nftables' array");
  NftRuleset rs;
  struct Key { std::string family, table, chain; };
  std::vector<std::pair<Key, NftRule>> rules;
  for (const auto& item : *top) {
    if (!item.is_object()) continue;
    if (auto t = item.find("table"); t != item.end() && t->is_object()) {
      rs.tables.emplace_back(textMember(*t, "family"), textMember(*t, "name"));
    } else if (auto c = item.find("chain"); c != item.end() && c->is_object()) {
      NftChain ch;
      ch.family = textMember(*c, "family");
      ch.table = textMember(*c, "table");
      ch.name = textMember(*c, "name");
      ch.type = textMember(*c, "type");
      ch.hook = textMember(*c, "hook");
      ch.policy = textMember(*c, "policy");
      rs.chains.push_back(std::move(ch));
    } else if (auto r = item.find("rule"); r != item.end() && r->is_object()) {
      NftRule rule;
      if (auto ex = r->find("expr"); ex != r->end()) scanExpr(*ex, rule, 0);
      rules.push_back({Key{textMember(*r, "family"), textMember(*r, "table"), textMember(*r, "chain")}, std::move(rule)});
    }
  }
  for (auto& [k, rule] : rules)
    for (auto& ch : rs.chains)
      if (ch.family == k.family && ch.table == k.table && ch.name == k.chain) {
        ch.rules.push_back(std::move(rule));
        break;
      }
  return rs;
}

bool chainBlocks(const NftRuleset& rs, const NftChain& start) {
  constexpr int kMaxDepth = 16;  // the kernel allows 16 nested jumps
  std::set<std::string> seen;
  std::vector<std::pair<const NftChain*, int>> todo{{&start, 0}};
  seen.insert(start.name);
  while (!todo.empty()) {
    auto [c, depth] = todo.back();
    todo.pop_back();
    for (const auto& r : c->rules) {
      if (r.blocks) return true;
      if (depth + 1 > kMaxDepth) continue;
      for (const auto& j : r.jumps) {
        if (!seen.insert(j).second) continue;
        if (const NftChain* next = rs.chain(start.family, start.table, j)) todo.push_back({next, depth + 1});
      }
    }
  }
  return false;
}

}  // namespace zavo::posture::kit
