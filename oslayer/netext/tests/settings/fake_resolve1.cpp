// A stand-in for systemd-resolved's manager object on the bus given in
// DBUS_SESSION_BUS_ADDRESS: owns org.freedesktop.resolve1 and prints one line
// per call it answers:
//   SetLinkDNS <ifindex> <addr>,<addr>
//   SetLinkDomains <ifindex> <domain>[~],...   (~ after a routing-only domain)
//   SetLinkDefaultRoute <ifindex> <0|1>
//   RevertLink <ifindex>
// First line "ready". Methods named as arguments answer with an error.
#include <arpa/inet.h>
#include <dbus/dbus.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <set>
#include <string>

namespace {
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";

std::string dnsList(DBusMessageIter& arr) {
  std::string out;
  while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRUCT) {
    DBusMessageIter entry, bytes;
    dbus_message_iter_recurse(&arr, &entry);
    dbus_int32_t family = 0;
    dbus_message_iter_get_basic(&entry, &family);
    dbus_message_iter_next(&entry);
    dbus_message_iter_recurse(&entry, &bytes);
    const unsigned char* data = nullptr;
    int n = 0;
    dbus_message_iter_get_fixed_array(&bytes, &data, &n);
    char buf[INET6_ADDRSTRLEN] = "?";
    if ((family == AF_INET && n == 4) || (family == AF_INET6 && n == 16)) inet_ntop(family, data, buf, sizeof buf);
    if (!out.empty()) out += ",";
    out += buf;
    dbus_message_iter_next(&arr);
  }
  return out;
}

std::string domainList(DBusMessageIter& arr) {
  std::string out;
  while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRUCT) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&arr, &entry);
    const char* name = "";
    dbus_bool_t routing = FALSE;
    dbus_message_iter_get_basic(&entry, &name);
    dbus_message_iter_next(&entry);
    dbus_message_iter_get_basic(&entry, &routing);
    if (!out.empty()) out += ",";
    out += std::string(name) + (routing ? "~" : "");
    dbus_message_iter_next(&arr);
  }
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* c = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
  if (!c) return 3;
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  if (dbus_bus_request_name(c, "org.freedesktop.resolve1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) !=
      DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
    return 4;
  std::cout << "ready" << std::endl;
  std::set<std::string> refused(argv + 1, argv + argc);
  for (;;) {
    if (!dbus_connection_read_write(c, 100)) return 0;
    while (DBusMessage* m = dbus_connection_pop_message(c)) {
      if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_CALL &&
          std::string(dbus_message_get_interface(m) ? dbus_message_get_interface(m) : "") == kManager) {
        const std::string method = dbus_message_get_member(m);
        DBusMessageIter it;
        dbus_message_iter_init(m, &it);
        dbus_int32_t index = 0;
        dbus_message_iter_get_basic(&it, &index);
        dbus_message_iter_next(&it);
        std::string line = method + " " + std::to_string(index);
        if (method == "SetLinkDNS" || method == "SetLinkDomains") {
          DBusMessageIter arr;
          dbus_message_iter_recurse(&it, &arr);
          line += " " + (method == "SetLinkDNS" ? dnsList(arr) : domainList(arr));
        } else if (method == "SetLinkDefaultRoute") {
          dbus_bool_t b = FALSE;
          dbus_message_iter_get_basic(&it, &b);
          line += b ? " 1" : " 0";
        }
        DBusMessage* reply = refused.count(method)
                                 ? dbus_message_new_error(m, "org.freedesktop.resolve1.LinkBusy", "refused by test")
                                 : dbus_message_new_method_return(m);
        std::cout << line << std::endl;
        dbus_connection_send(c, reply, nullptr);
        dbus_message_unref(reply);
      }
      dbus_message_unref(m);
    }
  }
}
