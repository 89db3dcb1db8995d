#include "catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "errors.hpp"

namespace zavo::posture::kit {

using nlohmann::json;

bool isCategory(int64_t c) {
  return c == kDiskEncryption || c == kAntimalware || c == kFirewall || c == kDlp || c == kPatchManagement;
}

const Product* Catalog::find(int64_t signature) const {
  for (const auto& p : products)
    if (p.signature == signature) return &p;
  return nullptr;
}

namespace {

[[noreturn]] void invalid(const std::string& why) { throw KitError(ZAVO_POSTURE_KIT_E_CATALOG_INVALID, "catalog: " + why); }

int64_t positiveId(const json& o, const char* key, const std::string& where) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) invalid(where + ": '" + key + "' must be an integer");
  int64_t v = it->get<int64_t>();
  if (v <= 0) invalid(where + ": '" + key + "' must be above zero");
  return v;
}

std::string nonEmptyText(const json& o, const char* key, const std::string& where) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string() || it->get<std::string>().empty())
    invalid(where + ": '" + key + "' must be a non-empty text");
  return it->get<std::string>();
}

std::vector<std::string> texts(const json& o, const char* key, const std::string& where, bool absolute) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end()) return out;
  if (!it->is_array()) invalid(where + ": '" + key + "' must be an array of texts");
  for (const auto& v : *it) {
    if (!v.is_string() || v.get<std::string>().empty()) invalid(where + ": '" + key + "' must be an array of texts");
    std::string s = v.get<std::string>();
    if (absolute && s.front() != '/') invalid(where + ": '" + key + "' holds a path that is not absolute: " + s);
    out.push_back(std::move(s));
  }
  return out;
}

Detector detectorFrom(const std::string& s, const std::string& where) {
  static const std::pair<const char*, Detector> kinds[] = {
      {"process", Detector::process}, {"nftables", Detector::nftables}, {"iptables", Detector::iptables},
      {"ufw", Detector::ufw},         {"firewalld", Detector::firewalld}, {"dm-crypt", Detector::dmcrypt},
      {"apt", Detector::apt}};
  for (const auto& [name, d] : kinds)
    if (s == name) return d;
  invalid(where + ": unknown detector '" + s + "'");
}

bool detectorFits(Detector d, int category) {
  switch (d) {
    case Detector::process: return category == kAntimalware || category == kDlp || category == kFirewall;
    case Detector::nftables:
    case Detector::iptables:
    case Detector::ufw:
    case Detector::firewalld: return category == kFirewall;
    case Detector::dmcrypt: return category == kDiskEncryption;
    case Detector::apt: return category == kPatchManagement;
  }
  return false;
}

}  // namespace

Catalog parseCatalog(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) invalid("not a JSON object");
  Catalog c;
  c.version = positiveId(doc, "catalog_version", "catalog");
  auto list = doc.find("products");
  if (list == doc.end() || !list->is_array()) invalid("'products' must be an array");
  std::set<int64_t> signatures;
  for (size_t i = 0; i < list->size(); ++i) {
    const json& e = (*list)[i];
    std::string where = "product " + std::to_string(i);
    if (!e.is_object()) invalid(where + " is not an object");
    Product p;
    auto cat = e.find("category");
    if (cat == e.end() || !cat->is_number_integer() || !isCategory(cat->get<int64_t>()))
      invalid(where + ": 'category' must be one of 3, 5, 7, 11, 12");
    p.category = static_cast<int>(cat->get<int64_t>());
    p.signature = positiveId(e, "signature", where);
    where += " (signature " + std::to_string(p.signature) + ")";
    if (!signatures.insert(p.signature).second) invalid(where + ": duplicate signature");
    auto vendor = e.find("vendor"), product = e.find("product");
    if (vendor == e.end() || !vendor->is_object()) invalid(where + ": 'vendor' must be an object");
    if (product == e.end() || !product->is_object()) invalid(where + ": 'product' must be an object");
    p.vendorId = positiveId(*vendor, "id", where + " vendor");
    p.vendorName = nonEmptyText(*vendor, "name", where + " vendor");
    p.productId = positiveId(*product, "id", where + " product");
    p.productName = nonEmptyText(*product, "name", where + " product");
    if (p.productId == kReservedProductId)
      invalid(where + ": product id " + std::to_string(kReservedProductId) + " is reserved");
    if (auto d = e.find("detector"); d != e.end()) {
      if (!d->is_string()) invalid(where + ": 'detector' must be a text");
      p.detector = detectorFrom(d->get<std::string>(), where);
    }
    if (!detectorFits(p.detector, p.category)) invalid(where + ": the detector does not fit the category");
    p.packages = texts(e, "packages", where, false);
    p.executables = texts(e, "executables", where, true);
    p.processes = texts(e, "processes", where, true);
    p.scripts = texts(e, "scripts", where, true);
    p.realtimeProcesses = texts(e, "realtime_processes", where, true);
    p.chains = texts(e, "chains", where, false);
    if (auto t = e.find("tables"); t != e.end()) {
      if (!t->is_array()) invalid(where + ": 'tables' must be an array");
      for (const auto& x : *t)
        p.tables.emplace_back(nonEmptyText(x.is_object() ? x : json::object(), "family", where + " table"),
                              nonEmptyText(x.is_object() ? x : json::object(), "name", where + " table"));
    }
    if (auto f = e.find("config_file"); f != e.end()) {
      if (!f->is_string() || f->get<std::string>().empty() || f->get<std::string>().front() != '/')
        invalid(where + ": 'config_file' must be an absolute path");
      p.configFile = f->get<std::string>();
    }
    if (auto k = e.find("apt_periodic_key"); k != e.end()) {
      if (!k->is_string() || k->get<std::string>().empty()) invalid(where + ": 'apt_periodic_key' must be a text");
      p.aptPeriodicKey = k->get<std::string>();
    }
    if (p.packages.empty() && p.executables.empty() && p.detector != Detector::dmcrypt)
      invalid(where + ": needs 'packages' or 'executables' to be detected");
    if (p.detector == Detector::ufw && (p.configFile.empty() || p.chains.empty()))
      invalid(where + ": ufw needs 'config_file' and 'chains'");
    if ((p.detector == Detector::iptables || p.detector == Detector::firewalld) && p.tables.empty())
      invalid(where + ": needs 'tables'");
    if (p.detector == Detector::apt && p.aptPeriodicKey.empty()) invalid(where + ": needs 'apt_periodic_key'");
    c.products.push_back(std::move(p));
  }
  return c;
}

Catalog loadCatalog(const std::filesystem::path& file, bool requireRootOwned) {
  constexpr off_t kMaxSize = 1 << 20;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw KitError(ZAVO_POSTURE_KIT_E_CATALOG_INVALID, "catalog " + file.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw KitError(ZAVO_POSTURE_KIT_E_CATALOG_INVALID, "catalog " + file.string() + " is not a regular file");
  }
  if (requireRootOwned && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    ::close(fd);
    throw KitError(ZAVO_POSTURE_KIT_E_CATALOG_UNTRUSTED,
                   "catalog " + file.string() + " must be owned by root and writable by no one else");
  }
  if (st.st_size > kMaxSize) {
    ::close(fd);
    throw KitError(ZAVO_POSTURE_KIT_E_CATALOG_INVALID, "catalog " + file.string() + " is larger than 1 MiB");
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      throw KitError(ZAVO_POSTURE_KIT_E_CATALOG_INVALID, "catalog " + file.string() + ": " + std::strerror(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(kMaxSize)) {
      ::close(fd);
      throw KitError(ZAVO_POSTURE_KIT_E_CATALOG_INVALID, "catalog " + file.string() + " is larger than 1 MiB");
    }
  }
  ::close(fd);
  return parseCatalog(text);
}

}  // namespace zavo::posture::kit
