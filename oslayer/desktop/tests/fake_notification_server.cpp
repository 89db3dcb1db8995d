// A notification server for tests, on the session bus it is given: owns
// org.freedesktop.Notifications (unless --no-name), answers Notify,
// CloseNotification, GetCapabilities and GetServerInformation, and prints one
// line per call:
//   notify id=<n> replaces=<n> summary=<s> body=<s> category=<s> sound=<name|suppressed|none> urgency=<n|none> actions=<a,b,...>
//   close id=<n>
// First lines: "address <bus address>", then "ready". Commands on standard
// input: "invoke <id> <action>" sends ActionInvoked, "dismiss <id>" sends
// NotificationClosed with reason 2.
#include <dbus/dbus.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

namespace {

constexpr const char* kIface = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

void say(const std::string& line) {
  std::cout << line << std::endl;
}

void signalClosed(DBusConnection* c, dbus_uint32_t id, dbus_uint32_t reason) {
  DBusMessage* s = dbus_message_new_signal(kPath, kIface, "NotificationClosed");
  dbus_message_append_args(s, DBUS_TYPE_UINT32, &id, DBUS_TYPE_UINT32, &reason, DBUS_TYPE_INVALID);
  dbus_connection_send(c, s, nullptr);
  dbus_message_unref(s);
  dbus_connection_flush(c);
}

std::string notifyLine(DBusMessage* m, dbus_uint32_t& replaces) {
  DBusMessageIter it;
  dbus_message_iter_init(m, &it);
  auto str = [&]() {
    const char* s = "";
    dbus_message_iter_get_basic(&it, &s);
    dbus_message_iter_next(&it);
    return std::string(s);
  };
  str();  // application name
  dbus_message_iter_get_basic(&it, &replaces);
  dbus_message_iter_next(&it);
  str();  // icon
  const std::string summary = str();
  const std::string body = str();
  std::string actions;
  DBusMessageIter arr;
  dbus_message_iter_recurse(&it, &arr);
  while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRING) {
    const char* a = "";
    dbus_message_iter_get_basic(&arr, &a);
    if (!actions.empty()) actions += ",";
    actions += a;
    dbus_message_iter_next(&arr);
  }
  dbus_message_iter_next(&it);
  std::string category = "none", sound = "none", urgency = "none";
  DBusMessageIter dict;
  dbus_message_iter_recurse(&it, &dict);
  while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry, var;
    dbus_message_iter_recurse(&dict, &entry);
    const char* key = "";
    dbus_message_iter_get_basic(&entry, &key);
    dbus_message_iter_next(&entry);
    dbus_message_iter_recurse(&entry, &var);
    const std::string k = key;
    if (k == "x-zavo-category" || k == "sound-name") {
      const char* v = "";
      dbus_message_iter_get_basic(&var, &v);
      (k == "sound-name" ? sound : category) = v;
    } else if (k == "suppress-sound") {
      dbus_bool_t b = FALSE;
      dbus_message_iter_get_basic(&var, &b);
      if (b) sound = "suppressed";
    } else if (k == "urgency") {
      unsigned char u = 0;
      dbus_message_iter_get_basic(&var, &u);
      urgency = std::to_string(u);
    }
    dbus_message_iter_next(&dict);
  }
  return "summary=" + summary + " body=" + body + " category=" + category + " sound=" + sound +
         " urgency=" + urgency + " actions=" + actions;
}

}  // namespace

int main(int argc, char** argv) {
  const bool ownName = !(argc > 1 && std::strcmp(argv[1], "--no-name") == 0);
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) return 2;
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* c = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
  if (!c) return 3;
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  if (ownName && dbus_bus_request_name(c, kIface, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) !=
                     DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
    return 4;
  say(std::string("address ") + address);
  say("ready");

  std::set<dbus_uint32_t> open;
  dbus_uint32_t next = 1;
  std::string input;
  for (;;) {
    dbus_connection_read_write(c, 10);
    while (DBusMessage* m = dbus_connection_pop_message(c)) {
      DBusMessage* reply = nullptr;
      if (dbus_message_is_method_call(m, kIface, "Notify")) {
        dbus_uint32_t replaces = 0;
        const std::string rest = notifyLine(m, replaces);
        dbus_uint32_t id = (replaces != 0 && open.count(replaces)) ? replaces : next++;
        open.insert(id);
        say("notify id=" + std::to_string(id) + " replaces=" + std::to_string(replaces) + " " + rest);
        reply = dbus_message_new_method_return(m);
        dbus_message_append_args(reply, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
      } else if (dbus_message_is_method_call(m, kIface, "CloseNotification")) {
        dbus_uint32_t id = 0;
        dbus_message_get_args(m, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
        say("close id=" + std::to_string(id));
        reply = dbus_message_new_method_return(m);
        if (open.erase(id)) {
          dbus_connection_send(c, reply, nullptr);
          dbus_message_unref(reply);
          reply = nullptr;
          signalClosed(c, id, 3);
        }
      } else if (dbus_message_is_method_call(m, kIface, "GetCapabilities")) {
        reply = dbus_message_new_method_return(m);
        const char* caps[] = {"actions", "body", "sound"};
        const char** p = caps;
        dbus_message_append_args(reply, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &p, 3, DBUS_TYPE_INVALID);
      } else if (dbus_message_is_method_call(m, kIface, "GetServerInformation")) {
        reply = dbus_message_new_method_return(m);
        const char *name = "fake", *vendor = "test", *version = "1", *specVersion = "1.2";
        dbus_message_append_args(reply, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &vendor, DBUS_TYPE_STRING, &version,
                                 DBUS_TYPE_STRING, &specVersion, DBUS_TYPE_INVALID);
      }
      if (reply) {
        dbus_connection_send(c, reply, nullptr);
        dbus_message_unref(reply);
      }
      dbus_message_unref(m);
      dbus_connection_flush(c);
    }
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      char buf[256];
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) break;
      input.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = input.find('\n')) != std::string::npos) {
        std::istringstream line(input.substr(0, nl));
        input.erase(0, nl + 1);
        std::string cmd;
        dbus_uint32_t id = 0;
        line >> cmd >> id;
        if (cmd == "invoke") {
          std::string action;
          line >> action;
          DBusMessage* s = dbus_message_new_signal(kPath, kIface, "ActionInvoked");
          const char* a = action.c_str();
          dbus_message_append_args(s, DBUS_TYPE_UINT32, &id, DBUS_TYPE_STRING, &a, DBUS_TYPE_INVALID);
          dbus_connection_send(c, s, nullptr);
          dbus_message_unref(s);
          dbus_connection_flush(c);
        } else if (cmd == "dismiss" && open.erase(id)) {
          signalClosed(c, id, 2);
        }
      }
    }
  }
  dbus_connection_close(c);
  dbus_connection_unref(c);
  return 0;
}
