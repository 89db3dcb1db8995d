#include "zavo/netext/dns_backend.hpp"

#include "zavo/paths/paths.hpp"

#include <arpa/inet.h>
#include <dbus/dbus.h>
#include <sys/socket.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

namespace zavo::netext {

namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr int kCallTimeoutMs = 5000;

struct Error {
  DBusError e;
  Error() { dbus_error_init(&e); }
  ~Error() { dbus_error_free(&e); }
  bool set() const { return dbus_error_is_set(&e); }
};

struct Message {
  DBusMessage* m = nullptr;
  explicit Message(DBusMessage* msg) : m(msg) {}
  ~Message() {
    if (m) dbus_message_unref(m);
  }
};

DBusConnection* connect(const std::optional<std::string>& address, std::string* why) {
  Error err;
  DBusConnection* c = nullptr;
  if (address) {
    c = dbus_connection_open_private(address->c_str(), &err.e);
    if (c && !dbus_bus_register(c, &err.e)) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
      c = nullptr;
    }
  } else {
    c = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err.e);
  }
  if (!c) {
    if (why) *why = err.set() ? err.e.message : "no bus";
    return nullptr;
  }
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  return c;
}

void disconnect(DBusConnection* c) {
  if (!c) return;
  dbus_connection_close(c);
  dbus_connection_unref(c);
}

}  // namespace

struct ResolvedBackend::Impl {
  std::optional<std::string> address;
  std::mutex mutex;
  DBusConnection* conn = nullptr;
  std::map<int, std::vector<std::pair<DnsClaim, NEDNSSettings>>> stacks;

  ~Impl() { disconnect(conn); }

  DBusConnection* connection(std::string* why) {
    if (conn && dbus_connection_get_is_connected(conn)) return conn;
    disconnect(conn);
    conn = connect(address, why);
    return conn;
  }

  // Sends a method call built by `fill`; returns 0 or an errno value.
  template <typename Fill>
  int call(const char* method, Fill&& fill, std::string* detail) {
    std::string why;
    DBusConnection* c = connection(&why);
    if (!c) {
      if (detail) *detail = "systemd-resolved: cannot reach the bus: " + why;
      return ENOTCONN;
    }
    Message msg(dbus_message_new_method_call(kService, kPath, kManager, method));
    if (!msg.m) return ENOMEM;
    DBusMessageIter it;
    dbus_message_iter_init_append(msg.m, &it);
    fill(it);
    Error err;
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, msg.m, kCallTimeoutMs, &err.e);
    if (!reply) {
      const std::string text = std::string(method) + " failed: " + (err.set() ? err.e.message : "no answer");
      spdlog::error("systemd-resolved: {}", text);
      if (detail) *detail = "systemd-resolved: " + text;
      return EIO;
    }
    dbus_message_unref(reply);
    return 0;
  }

  int put(int ifindex, const NEDNSSettings& s, std::string* detail) {
    const dbus_int32_t index = ifindex;
    int e = call("SetLinkDNS", [&](DBusMessageIter& it) {
      dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &index);
      DBusMessageIter arr;
      dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(iay)", &arr);
      for (const auto& server : s.servers()) {
        unsigned char bytes[16];
        dbus_int32_t family = 0;
        int size = 0;
        if (inet_pton(AF_INET, server.c_str(), bytes) == 1) {
          family = AF_INET;
          size = 4;
        } else if (inet_pton(AF_INET6, server.c_str(), bytes) == 1) {
          family = AF_INET6;
          size = 16;
        } else {
          spdlog::warn("systemd-resolved: DNS server left out, not a numeric address ({} bytes)", server.size());
          continue;
        }
        DBusMessageIter entry, data;
        dbus_message_iter_open_container(&arr, DBUS_TYPE_STRUCT, nullptr, &entry);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_INT32, &family);
        dbus_message_iter_open_container(&entry, DBUS_TYPE_ARRAY, "y", &data);
        const unsigned char* p = bytes;
        dbus_message_iter_append_fixed_array(&data, DBUS_TYPE_BYTE, &p, size);
        dbus_message_iter_close_container(&entry, &data);
        dbus_message_iter_close_container(&arr, &entry);
      }
      dbus_message_iter_close_container(&it, &arr);
    }, detail);
    if (e) return e;
    const auto domains = linkDomains(s);
    e = call("SetLinkDomains", [&](DBusMessageIter& it) {
      dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &index);
      DBusMessageIter arr;
      dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(sb)", &arr);
      for (const auto& d : domains) {
        DBusMessageIter entry;
        dbus_message_iter_open_container(&arr, DBUS_TYPE_STRUCT, nullptr, &entry);
        const char* name = d.domain.c_str();
        const dbus_bool_t routing = d.routingOnly ? TRUE : FALSE;
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &name);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_BOOLEAN, &routing);
        dbus_message_iter_close_container(&arr, &entry);
      }
      dbus_message_iter_close_container(&it, &arr);
    }, detail);
    if (e) return e;
    const dbus_bool_t defaultRoute = s.matchesAllDomains() ? TRUE : FALSE;
    return call("SetLinkDefaultRoute", [&](DBusMessageIter& it) {
      dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &index);
      dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &defaultRoute);
    }, detail);
  }

  int revert(int ifindex, std::string* detail) {
    const dbus_int32_t index = ifindex;
    return call("RevertLink", [&](DBusMessageIter& it) {
      dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &index);
    }, detail);
  }
};

ResolvedBackend::ResolvedBackend(std::optional<std::string> busAddress) : impl_(std::make_unique<Impl>()) {
  impl_->address = std::move(busAddress);
}
ResolvedBackend::~ResolvedBackend() = default;

std::vector<ResolvedBackend::LinkDomain> ResolvedBackend::linkDomains(const NEDNSSettings& settings) {
  std::vector<LinkDomain> out;
  auto add = [&](std::string d, bool routing) {
    while (!d.empty() && d.back() == '.') d.pop_back();
    if (d.empty()) return;
    for (auto& existing : out)
      if (existing.domain == d) {
        // A name that is searched is also routed; plain wins.
        existing.routingOnly = existing.routingOnly && routing;
        return;
      }
    out.push_back({std::move(d), routing});
  };
  if (settings.searchDomains)
    for (const auto& d : *settings.searchDomains) add(d, false);
  if (settings.domainName) add(*settings.domainName, false);
  if (settings.matchDomains)
    for (const auto& d : *settings.matchDomains)
      if (!d.empty()) add(d, settings.matchDomainsNoSearch);
  if (settings.matchesAllDomains()) out.push_back({".", true});
  return out;
}

int ResolvedBackend::apply(DnsClaim claim, const NEDNSSettings& settings, int ifindex, std::string* detail) {
  std::lock_guard lock(impl_->mutex);
  auto& stack = impl_->stacks[ifindex];
  const auto it = std::find_if(stack.begin(), stack.end(), [&](const auto& e) { return e.first == claim; });
  if (it != stack.end()) {
    it->second = settings;
  } else {
    stack.emplace_back(claim, settings);
  }
  // Only the top of the stack is in force.
  return impl_->put(ifindex, stack.back().second, detail);
}

int ResolvedBackend::release(DnsClaim claim, int ifindex, std::string* detail) {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->stacks.find(ifindex);
  if (found == impl_->stacks.end()) return 0;
  auto& stack = found->second;
  const auto it = std::find_if(stack.begin(), stack.end(), [&](const auto& e) { return e.first == claim; });
  if (it == stack.end()) return 0;
  stack.erase(it);
  if (stack.empty()) {
    impl_->stacks.erase(found);
    return impl_->revert(ifindex, detail);
  }
  return impl_->put(ifindex, stack.back().second, detail);
}

bool ResolvedBackend::running(const std::optional<std::string>& busAddress) {
  DBusConnection* c = connect(busAddress, nullptr);
  if (!c) return false;
  Error err;
  const bool has = dbus_bus_name_has_owner(c, kService, &err.e);
  disconnect(c);
  return has && !err.set();
}

std::filesystem::path systemResolvConfPath() { return paths::root() / "etc/resolv.conf"; }
std::filesystem::path dnsStateDirectory() { return paths::stateDir() / "dns"; }

std::unique_ptr<DnsBackend> makeDnsBackend() {
  if (ResolvedBackend::running()) return std::make_unique<ResolvedBackend>();
  return std::make_unique<ResolvConfBackend>(systemResolvConfPath(), dnsStateDirectory());
}

}  // namespace zavo::netext
