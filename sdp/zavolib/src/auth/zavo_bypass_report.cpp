#include "auth/zavo_bypass_report.hpp"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zavolib/zavo_log.h"
#include "base/zavo_utils.h"

namespace zavo::zavolib {

namespace {

bool sameReport(const BypassReport& a, const BypassReport& b) {
  return a.timestamp == b.timestamp && a.method == b.method && a.duration_sec == b.duration_sec && a.reason == b.reason;
}

// At most `max` bytes, never ending inside a UTF-8 sequence.
std::string utf8Prefix(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

cJSON* toJson(const BypassReport& r) {
  cJSON* o = cJSON_CreateObject();
  if (o == nullptr) return nullptr;
  const std::string reason = utf8Prefix(r.reason, kBypassReasonMax);
  if (cJSON_AddNumberToObject(o, "bypass_duration_sec", r.duration_sec) == nullptr ||
      cJSON_AddNumberToObject(o, "bypass_method", r.method) == nullptr ||
      cJSON_AddStringToObject(o, "bypass_reason", reason.c_str()) == nullptr ||
      cJSON_AddNumberToObject(o, "bypass_timestamp", static_cast<double>(r.timestamp)) == nullptr) {
    cJSON_Delete(o);
    return nullptr;
  }
  return o;
}

bool numberIn(const cJSON* v, double lo, double hi, double& out) {
  if (!cJSON_IsNumber(v)) return false;
  const double d = v->valuedouble;
  if (!(d >= lo && d <= hi) || std::trunc(d) != d) return false;
  out = d;
  return true;
}

std::optional<BypassReport> fromJson(const cJSON* o) {
  if (!cJSON_IsObject(o)) return std::nullopt;
  double duration = 0, method = 0, ts = 0;
  const cJSON* reason = cJSON_GetObjectItemCaseSensitive(o, "bypass_reason");
  if (!numberIn(cJSON_GetObjectItemCaseSensitive(o, "bypass_duration_sec"), 0, 4294967295.0, duration) ||
      !numberIn(cJSON_GetObjectItemCaseSensitive(o, "bypass_method"), 0, 4294967295.0, method) ||
      !numberIn(cJSON_GetObjectItemCaseSensitive(o, "bypass_timestamp"), -9.2e18, 9.2e18, ts) ||
      !cJSON_IsString(reason) || reason->valuestring == nullptr)
    return std::nullopt;
  BypassReport r;
  r.duration_sec = static_cast<uint32_t>(duration);
  r.method = static_cast<uint32_t>(method);
  r.timestamp = static_cast<int64_t>(ts);
  r.reason = utf8Prefix(reason->valuestring, kBypassReasonMax);
  return r;
}

enum class Load { Missing, Unreadable, Invalid, NotArray, Ok };

// The file's array (owned by the caller when Ok).
Load loadArray(const std::string& path, cJSON** out) {
  *out = nullptr;
  if (!file_exists(path.c_str())) return Load::Missing;
  char* text = nullptr;
  size_t len = 0;
  if (file_read(path.c_str(), &text, &len) != 0 || text == nullptr) return Load::Unreadable;
  cJSON* doc = cJSON_ParseWithLength(text, len);
  std::free(text);
  if (doc == nullptr) return Load::Invalid;
  if (!cJSON_IsArray(doc)) {
    cJSON_Delete(doc);
    return Load::NotArray;
  }
  *out = doc;
  return Load::Ok;
}

// Prints the array within the size limit (the oldest entries give way) and
// replaces the file atomically.
bool writeArray(const std::string& path, cJSON* arr) {
  int dropped = 0;
  char* printed = cJSON_Print(arr);
  while (printed != nullptr && std::strlen(printed) > kBypassFileTextMax && cJSON_GetArraySize(arr) > 1) {
    std::free(printed);
    cJSON_DeleteItemFromArray(arr, 0);
    ++dropped;
    printed = cJSON_Print(arr);
  }
  if (printed == nullptr) {
    ZLOG(zavoapi, 4, "error converting json to string");
    return false;
  }
  if (dropped > 0) ZLOG(zavoapi, 3, "bypass report file full: dropped the %d oldest reports", dropped);
  if (cJSON_GetArraySize(arr) == 0) {
    std::free(printed);
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
      ZLOG(zavoapi, 3, "error removing file %s", path.c_str());
      return false;
    }
    return true;
  }
  const int rc = file_write(path.c_str(), printed, std::strlen(printed));
  std::free(printed);
  if (rc != 0) {
    ZLOG(zavoapi, 3, "error writing to file %s", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

commands::ResponseCallback bypassResponseCallback(BypassSendCompletion completion) {
  return [completion = std::move(completion)](uint32_t, bool timedOut, const ProtobufCMessage*) {
    completion(timedOut ? BypassSendOutcome::TimedOut : BypassSendOutcome::Acknowledged);
  };
}

std::optional<std::string> BypassReportStore::pathFor(const std::string& folder, uint32_t accountId, uint32_t userId) {
  if (folder.empty()) return std::nullopt;
  char name[64];
  std::snprintf(name, sizeof name, "bypass-%u-%u.json", accountId, userId);
  std::string p = folder;
  if (p.back() != '/') p += '/';
  p += name;
  if (p.size() > kBypassPathMax) return std::nullopt;
  return p;
}

BypassReportStore::BypassReportStore(std::string workFolder, uint32_t accountId, uint32_t userId)
    : path_(pathFor(workFolder, accountId, userId).value_or(std::string())) {}

bool BypassReportStore::store(const BypassReport& report) {
  std::lock_guard<std::mutex> lk(mu_);
  return storeLocked(report);
}

bool BypassReportStore::storeLocked(const BypassReport& report) {
  if (path_.empty()) {
    ZLOG(zavoapi, 3, "work_folder_path is NULL!!!");
    return false;
  }
  cJSON* obj = toJson(report);
  if (obj == nullptr) {
    ZLOG(zavoapi, 4, "json object is NULL");
    return false;
  }
  cJSON* arr = nullptr;
  switch (loadArray(path_, &arr)) {
    case Load::Missing: ZLOG(zavoapi, 1, "file does not exist %s", path_.c_str()); break;
    case Load::Unreadable:
      // Do not replace a file we could not read: it may hold reports.
      ZLOG(zavoapi, 3, "error reading file %s", path_.c_str());
      cJSON_Delete(obj);
      return false;
    case Load::Invalid: ZLOG(zavoapi, 1, "reading json to array error, creating new array"); break;
    case Load::NotArray:
      ZLOG(zavoapi, 3, "json object is not an array!");
      cJSON_Delete(obj);
      return false;
    case Load::Ok: break;
  }
  if (arr == nullptr) arr = cJSON_CreateArray();
  if (arr == nullptr) {
    cJSON_Delete(obj);
    return false;
  }
  cJSON_AddItemToArray(arr, obj);
  const bool ok = writeArray(path_, arr);
  cJSON_Delete(arr);
  return ok;
}

bool BypassReportStore::removeLocked(const BypassReport& report) {
  cJSON* arr = nullptr;
  if (loadArray(path_, &arr) != Load::Ok) return false;
  bool removed = false;
  for (int i = 0; i < cJSON_GetArraySize(arr); ++i) {
    auto r = fromJson(cJSON_GetArrayItem(arr, i));
    if (r && sameReport(*r, report)) {
      cJSON_DeleteItemFromArray(arr, i);
      removed = true;
      break;
    }
  }
  const bool ok = !removed || writeArray(path_, arr);
  cJSON_Delete(arr);
  return removed && ok;
}

std::vector<BypassReport> BypassReportStore::stored() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<BypassReport> out;
  cJSON* arr = nullptr;
  if (path_.empty() || loadArray(path_, &arr) != Load::Ok) return out;
  for (const cJSON* e = arr->child; e != nullptr; e = e->next)
    if (auto r = fromJson(e)) out.push_back(*r);
  cJSON_Delete(arr);
  return out;
}

bool BypassReportStore::sendPending(const BypassSender& sender) {
  std::vector<BypassReport> toSend;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (path_.empty()) {
      ZLOG(zavoapi, 3, "work folder path is null");
      return false;
    }
    cJSON* arr = nullptr;
    switch (loadArray(path_, &arr)) {
      case Load::Missing: return false;
      case Load::Unreadable: ZLOGF(zavoapi, 3, "bypass_load_and_send_from_file", "error reading file %s", path_.c_str()); return false;
      case Load::Invalid:
      case Load::NotArray:
        // Nothing in it can ever be sent; clear the way for new reports.
        ZLOGF(zavoapi, 3, "bypass_load_and_send_from_file", "error reading file %s -- invalid json, removing it", path_.c_str());
        std::remove(path_.c_str());
        return false;
      case Load::Ok: break;
    }
    int dropped = 0;
    std::vector<BypassReport> good;
    auto copiesIn = [](const std::vector<BypassReport>& v, const BypassReport& r) {
      return std::count_if(v.begin(), v.end(), [&](const BypassReport& f) { return sameReport(f, r); });
    };
    for (int i = 0; i < cJSON_GetArraySize(arr);) {
      auto r = fromJson(cJSON_GetArrayItem(arr, i));
      if (!r) {
        cJSON_DeleteItemFromArray(arr, i);
        ++dropped;
        continue;
      }
      ++i;
      // The first copies of a report that are already on their way are not sent again.
      if (copiesIn(good, *r) >= copiesIn(inFlight_, *r)) toSend.push_back(*r);
      good.push_back(*r);
    }
    if (dropped > 0) {
      ZLOGF(zavoapi, 3, "bypass_load_and_send_from_file", "json object is NULL: dropped %d malformed reports", dropped);
      writeArray(path_, arr);
    }
    cJSON_Delete(arr);
    inFlight_.insert(inFlight_.end(), toSend.begin(), toSend.end());
  }

  bool all = !toSend.empty();
  for (const BypassReport& r : toSend) {
    auto done = [this, r](BypassSendOutcome outcome) {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = std::find_if(inFlight_.begin(), inFlight_.end(), [&](const BypassReport& f) { return sameReport(f, r); });
      if (it != inFlight_.end()) inFlight_.erase(it);
      if (outcome == BypassSendOutcome::Acknowledged) {
        removeLocked(r);
      } else {
        ZLOG(zavoapi, 3, "stored bypass report timed out, kept for the next session");
      }
    };
    if (!sender(r, done)) {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = std::find_if(inFlight_.begin(), inFlight_.end(), [&](const BypassReport& f) { return sameReport(f, r); });
      if (it != inFlight_.end()) inFlight_.erase(it);
      all = false;
    }
  }
  return all;
}

// ------------------------------------------------------------- reporter

BypassReporter::BypassReporter(BypassReportStore& store, std::function<bool()> authenticated, BypassSender sender)
    : store_(store), authenticated_(std::move(authenticated)), sender_(std::move(sender)) {}

bool BypassReporter::report(const BypassReport& input, bool wait, std::chrono::milliseconds waitLimit) {
  BypassReport r = input;
  r.reason = utf8Prefix(r.reason, kBypassReasonMax);
  // The completion may run after this reporter is gone; it needs only the store.
  auto storeFailed = [store = &store_](const BypassReport& rep) {
    if (store->store(rep)) ZLOG(zavoapi, 2, "write bypass report to file SUCCEEDED!!!");
    else ZLOG(zavoapi, 3, "write bypass report to file failed!!!");
  };
  if (!authenticated_ || !authenticated_()) {
    storeFailed(r);
    return false;
  }
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<Done>();
  auto completion = [state, r, storeFailed](BypassSendOutcome outcome) {
    if (outcome == BypassSendOutcome::TimedOut) storeFailed(r);
    else ZLOG(zavoapi, 2, "broadcast bypass report is sent!");
    {
      std::lock_guard<std::mutex> lk(state->mu);
      state->done = true;
    }
    state->cv.notify_all();
  };
  ZLOG(zavoapi, 1, "Dispatching bypass_report message to worker thread");
  if (!sender_ || !sender_(r, completion)) {
    ZLOG(zavoapi, 4, "%s: dispatch_tun_cmd_v2_msg_to_worker_thread failed: %d", __func__, -1);
    storeFailed(r);
    return false;
  }
  if (wait) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lk(state->mu);
    state->cv.wait_for(lk, waitLimit, [&] { return state->done; });
    ZLOG(zavoapi, 2, "waited for bypass_report send: %ld",
         static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count()));
  } else {
    ZLOG(zavoapi, 2, "send report without waiting");
  }
  return true;
}

}  // namespace zavo::zavolib
