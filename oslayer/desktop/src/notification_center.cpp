#include "zavo/desktop/notification_center.hpp"

#include <dbus/dbus.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <zavo/dispatch/queue.hpp>
#include <zavo/sysconfig/console_user.hpp>

namespace zavo::desktop {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr int kCallTimeoutMs = 5000;
// The reader gives the bus back to callers this often.
constexpr int kReadSliceMs = 20;

struct Message {
  DBusMessage* m = nullptr;
  explicit Message(DBusMessage* p = nullptr) : m(p) {}
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message() {
    if (m) dbus_message_unref(m);
  }
};

struct Error {
  DBusError e;
  Error() { dbus_error_init(&e); }
  ~Error() { dbus_error_free(&e); }
  bool set() const { return dbus_error_is_set(&e); }
};

void appendString(DBusMessageIter* it, const std::string& s) {
  const char* p = s.c_str();
  dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
}

template <class T>
void appendHint(DBusMessageIter* dict, const char* key, int type, const char* sig, T value) {
  DBusMessageIter entry, var;
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, sig, &var);
  dbus_message_iter_append_basic(&var, type, &value);
  dbus_message_iter_close_container(&entry, &var);
  dbus_message_iter_close_container(dict, &entry);
}

}  // namespace

struct FreedesktopNotificationCenter::Impl {
  std::optional<std::string> address;
  std::string appName;
  std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::serial("com.zavonetworks.desktop.notifications");

  std::mutex mu;
  std::condition_variable cv;
  DBusConnection* conn = nullptr;  // used by the queue (calls) and the reader (signals)
  bool stopping = false;
  bool warnedUnavailable = false;
  std::uint64_t nextOrder = 0;
  struct Shown {
    std::uint32_t serverId;
    std::uint64_t order;
    NotificationRequest request;
  };
  std::map<std::string, Shown> shown;  // by request identifier
  std::vector<NotificationCategory> categories;
  std::function<void(const NotificationResponse&)> responseHandler;
  std::thread reader;

  Impl() {
    reader = std::thread([this] { readLoop(); });
  }
  ~Impl() { stop(); }

  void stop() {
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    cv.notify_all();
    if (reader.joinable()) reader.join();
    if (conn) {
      dbus_connection_remove_filter(conn, &Impl::filter, this);
      dbus_connection_close(conn);
      dbus_connection_unref(conn);
      conn = nullptr;
    }
  }

  // Logged once until the service works again.
  void unavailable(const std::string& why) {
    std::lock_guard lk(mu);
    if (warnedUnavailable) return;
    warnedUnavailable = true;
    spdlog::warn("notifications: no notification service on the session bus ({}); notifications are not shown", why);
  }

  // Queue thread only.
  DBusConnection* connection(std::string* why) {
    {
      std::lock_guard lk(mu);
      if (conn && dbus_connection_get_is_connected(conn)) return conn;
    }
    dropConnection();
    const auto addr = address ? address : defaultBusAddress();
    if (!addr) {
      *why = "no session bus";
      return nullptr;
    }
    Error err;
    DBusConnection* c = dbus_connection_open_private(addr->c_str(), &err.e);
    if (!c) {
      *why = err.set() ? err.e.message : "cannot connect";
      return nullptr;
    }
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    if (!dbus_bus_register(c, &err.e)) {
      *why = err.set() ? err.e.message : "cannot register on the bus";
      dbus_connection_close(c);
      dbus_connection_unref(c);
      return nullptr;
    }
    dbus_connection_add_filter(c, &Impl::filter, this, nullptr);
    dbus_bus_add_match(c, "type='signal',interface='org.freedesktop.Notifications'", nullptr);
    {
      std::lock_guard lk(mu);
      conn = c;
    }
    cv.notify_all();
    return c;
  }

  void dropConnection() {
    DBusConnection* old = nullptr;
    {
      std::lock_guard lk(mu);
      if (conn && !dbus_connection_get_is_connected(conn)) std::swap(old, conn);
    }
    if (old) {
      // The reader may still hold a reference through its slice: it takes
      // its own below.
      dbus_connection_remove_filter(old, &Impl::filter, this);
      dbus_connection_close(old);
      dbus_connection_unref(old);
    }
  }

  void readLoop() {
    for (;;) {
      DBusConnection* c = nullptr;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return stopping || (conn && dbus_connection_get_is_connected(conn)); });
        if (stopping) return;
        c = dbus_connection_ref(conn);
      }
      const bool alive = dbus_connection_read_write_dispatch(c, kReadSliceMs);
      dbus_connection_unref(c);
      if (!alive) {
        std::unique_lock lk(mu);
        // Wait for the queue to reconnect (or stop).
        cv.wait_for(lk, std::chrono::milliseconds(kReadSliceMs), [&] { return stopping || conn != c; });
      }
    }
  }

  static DBusHandlerResult filter(DBusConnection*, DBusMessage* msg, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (dbus_message_is_signal(msg, kInterface, "NotificationClosed")) {
      dbus_uint32_t id = 0, reason = 0;
      if (dbus_message_get_args(msg, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_UINT32, &reason, DBUS_TYPE_INVALID)) {
        std::lock_guard lk(self->mu);
        std::erase_if(self->shown, [id](const auto& e) { return e.second.serverId == id; });
      }
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_signal(msg, kInterface, "ActionInvoked")) {
      dbus_uint32_t id = 0;
      const char* key = nullptr;
      if (dbus_message_get_args(msg, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID)) {
        std::function<void(const NotificationResponse&)> handler;
        NotificationResponse response;
        {
          std::lock_guard lk(self->mu);
          for (const auto& [ident, s] : self->shown)
            if (s.serverId == id) {
              response = {ident, key ? key : ""};
              handler = self->responseHandler;
            }
        }
        if (handler) self->queue->async([handler, response] { handler(response); });
      }
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  // Queue thread only. The reply, or the error.
  DBusMessage* call(DBusMessage* msg, NotificationError* error) {
    std::string why;
    DBusConnection* c = connection(&why);
    if (!c) {
      *error = {NotificationError::Code::serviceUnavailable, why};
      unavailable(why);
      return nullptr;
    }
    Error err;
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, msg, kCallTimeoutMs, &err.e);
    if (reply) return reply;
    const std::string name = err.set() ? err.e.name : "";
    const std::string text = err.set() ? err.e.message : "no reply";
    if (name == DBUS_ERROR_SERVICE_UNKNOWN || name == DBUS_ERROR_NAME_HAS_NO_OWNER ||
        name == DBUS_ERROR_DISCONNECTED || name == DBUS_ERROR_NO_SERVER) {
      *error = {NotificationError::Code::serviceUnavailable, text};
      unavailable(text);
    } else {
      *error = {name.empty() ? NotificationError::Code::failed : NotificationError::Code::rejected, text};
    }
    return nullptr;
  }

  std::optional<NotificationError> notify(const NotificationRequest& request) {
    std::uint32_t replaces = 0;
    std::vector<NotificationAction> actions;
    {
      std::lock_guard lk(mu);
      if (auto it = shown.find(request.identifier); it != shown.end()) replaces = it->second.serverId;
      for (const auto& c : categories)
        if (!request.content.categoryIdentifier.empty() && c.identifier == request.content.categoryIdentifier)
          actions = c.actions;
    }
    Message m(dbus_message_new_method_call(kService, kPath, kInterface, "Notify"));
    DBusMessageIter it, arr, dict;
    dbus_message_iter_init_append(m.m, &it);
    appendString(&it, appName);
    dbus_uint32_t rid = replaces;
    dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &rid);
    appendString(&it, "");
    appendString(&it, request.content.title);
    appendString(&it, request.content.body);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &arr);
    for (const auto& a : actions) {
      appendString(&arr, a.identifier);
      appendString(&arr, a.title);
    }
    dbus_message_iter_close_container(&it, &arr);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
    if (!request.content.categoryIdentifier.empty())
      appendHint(&dict, "x-zavo-category", DBUS_TYPE_STRING, "s", request.content.categoryIdentifier.c_str());
    appendHint(&dict, "x-zavo-identifier", DBUS_TYPE_STRING, "s", request.identifier.c_str());
    if (request.content.defaultSound)
      appendHint(&dict, "sound-name", DBUS_TYPE_STRING, "s", "message-new-instant");
    else
      appendHint(&dict, "suppress-sound", DBUS_TYPE_BOOLEAN, "b", dbus_bool_t{TRUE});
    if (request.content.interruptionLevel) {
      unsigned char urgency = 1;
      switch (*request.content.interruptionLevel) {
        case InterruptionLevel::passive: urgency = 0; break;
        case InterruptionLevel::active: urgency = 1; break;
        case InterruptionLevel::timeSensitive:
        case InterruptionLevel::critical: urgency = 2; break;
      }
      appendHint(&dict, "urgency", DBUS_TYPE_BYTE, "y", urgency);
    }
    dbus_message_iter_close_container(&it, &dict);
    dbus_int32_t expire = -1;
    dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &expire);

    NotificationError error;
    Message reply(call(m.m, &error));
    if (!reply.m) return error;
    dbus_uint32_t id = 0;
    if (!dbus_message_get_args(reply.m, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID))
      return NotificationError{NotificationError::Code::failed, "malformed reply to Notify"};
    std::lock_guard lk(mu);
    warnedUnavailable = false;
    shown.insert_or_assign(request.identifier, Shown{id, nextOrder++, request});
    return std::nullopt;
  }

  void close(std::uint32_t serverId) {
    Message m(dbus_message_new_method_call(kService, kPath, kInterface, "CloseNotification"));
    dbus_uint32_t id = serverId;
    dbus_message_append_args(m.m, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
    NotificationError error;
    Message reply(call(m.m, &error));
    if (!reply.m && error.code != NotificationError::Code::serviceUnavailable)
      spdlog::warn("notifications: CloseNotification failed: {}", error.description);
  }
};

std::optional<std::string> FreedesktopNotificationCenter::defaultBusAddress() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
  uid_t uid = ::geteuid();
  if (uid == 0) {
    // A root process shows notifications in the console user's session.
    auto user = sysconfig::copyConsoleUser();
    if (!user) return std::nullopt;
    uid = user->uid;
  }
  const std::string path = "/run/user/" + std::to_string(uid) + "/bus";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return "unix:path=" + path;
}

FreedesktopNotificationCenter::FreedesktopNotificationCenter(std::optional<std::string> busAddress,
                                                             std::string appName)
    : impl_(std::make_shared<Impl>()) {
  dbus_threads_init_default();
  impl_->address = std::move(busAddress);
  impl_->appName = std::move(appName);
}

FreedesktopNotificationCenter::~FreedesktopNotificationCenter() {
  // Everything queued finishes first (each bus call is bounded); queued work
  // holds the state, which closes the bus when the last of it is done.
  if (!impl_->queue->isCurrent()) impl_->queue->sync([] {});
}

void FreedesktopNotificationCenter::setNotificationCategories(std::vector<NotificationCategory> categories) {
  std::lock_guard lk(impl_->mu);
  impl_->categories = std::move(categories);
}

void FreedesktopNotificationCenter::getDeliveredNotifications(
    std::function<void(std::vector<NotificationRequest>)> completion) {
  auto impl = impl_;
  impl->queue->async([impl, completion = std::move(completion)] {
    std::vector<const Impl::Shown*> order;
    std::vector<NotificationRequest> out;
    {
      std::lock_guard lk(impl->mu);
      for (const auto& [id, s] : impl->shown) order.push_back(&s);
      std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->order < b->order; });
      for (auto* s : order) out.push_back(s->request);
    }
    completion(std::move(out));
  });
}

void FreedesktopNotificationCenter::removeDeliveredNotifications(std::vector<std::string> identifiers) {
  auto impl = impl_;
  impl->queue->async([impl, identifiers = std::move(identifiers)] {
    std::vector<std::uint32_t> ids;
    {
      std::lock_guard lk(impl->mu);
      for (const auto& ident : identifiers)
        if (auto it = impl->shown.find(ident); it != impl->shown.end()) {
          ids.push_back(it->second.serverId);
          impl->shown.erase(it);
        }
    }
    for (auto id : ids) impl->close(id);
  });
}

void FreedesktopNotificationCenter::getNotificationSettings(std::function<void(int)> completion) {
  impl_->queue->async([completion = std::move(completion)] { completion(static_cast<int>(AuthorizationStatus::authorized)); });
}

void FreedesktopNotificationCenter::requestAuthorization(
    bool, bool, std::function<void(bool, std::optional<NotificationError>)> completion) {
  impl_->queue->async([completion = std::move(completion)] { completion(true, std::nullopt); });
}

void FreedesktopNotificationCenter::addNotificationRequest(
    NotificationRequest request, std::function<void(std::optional<NotificationError>)> completion) {
  auto impl = impl_;
  impl->queue->async([impl, request = std::move(request), completion = std::move(completion)] {
    auto error = impl->notify(request);
    if (completion) completion(std::move(error));
  });
}

void FreedesktopNotificationCenter::setResponseHandler(std::function<void(const NotificationResponse&)> handler) {
  std::lock_guard lk(impl_->mu);
  impl_->responseHandler = std::move(handler);
}

void FreedesktopNotificationCenter::barrier(std::function<void()> task) { impl_->queue->async(std::move(task)); }

}  // namespace zavo::desktop
