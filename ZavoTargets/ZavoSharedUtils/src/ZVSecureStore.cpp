#include "ZavoSharedUtils/ZVSecureStore.hpp"

#include <errno.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include <zavo/paths/paths.hpp>
#include <zavo/xpc/connection.hpp>

#include "SecureStoreFile.hpp"
#include "SourceTaggedLog.hpp"
#include "ZavoSharedUtils/SecureStoreHelper.hpp"

namespace zavo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFile = "ZavoSharedUtils/SecureStore";
constexpr auto kHelperTimeout = std::chrono::seconds(5);
// Events of one burst are taken together, like the platform's 0.2 s latency.
constexpr int kQuietMs = 40;
constexpr int kMaxLatencyMs = 200;

void logTagged(spdlog::level::level_enum level, const char* function, const std::string& msg) {
  detail::logTagged(level, kFile, function, msg);
}

fs::path scopeFolder(ZVSecureStore::Scope scope) {
  switch (scope) {
    case ZVSecureStore::Scope::userScope:
      return paths::userDataDir() / "Preferences";
    case ZVSecureStore::Scope::appGroupScope:
      return paths::groupContainerDir() / "Library" / "Preferences";
    case ZVSecureStore::Scope::systemScope:
      return SecureStoreHelper::systemDirectory();
  }
  return {};
}

securestore::FilePolicy policyFor(ZVSecureStore::Scope scope) {
  if (scope == ZVSecureStore::Scope::appGroupScope) return {0660, securestore::sharedGroup()};
  return {0600, std::nullopt};
}

std::string homeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h).lexically_normal().string();
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && pw.pw_dir)
    return fs::path(pw.pw_dir).lexically_normal().string();
  return {};
}

std::string standardizedPath(const std::string& path) {
  std::string p = fs::path(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string describeValue(const plist::Value& v) {
  std::string d = "of kind " + std::string(plist::kindName(v.kind()));
  if (const std::string* s = v.asString()) d += " (" + std::to_string(s->size()) + " bytes)";
  return d;
}

// Text truth value: after white space, an optional sign and leading zeros,
// it begins with Y, y, T, t or a digit 1 to 9.
bool textTruth(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] == '0') ++i;
  if (i >= s.size()) return false;
  const char c = s[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::optional<double> numberOf(const plist::Value& v) {
  if (auto b = v.asBool()) return *b ? 1.0 : 0.0;
  if (auto i = v.asInt64()) return static_cast<double>(*i);
  if (auto u = v.asUInt64()) return static_cast<double>(*u);
  if (auto d = v.asReal()) return *d;
  return std::nullopt;
}

}  // namespace

// ---- Observers -------------------------------------------------------------

struct ZVSecureStore::Observers {
  std::mutex mu;
  std::uint64_t next = 1;
  std::vector<std::tuple<std::uint64_t, std::string, std::shared_ptr<KeyObserver>>> keys;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<StoreObserver>>> stores;
};

// ---- Watcher ---------------------------------------------------------------

// Watches the store's folder (the file itself is replaced on every write) and
// reloads the store after changes to its file. The thread keeps its own state,
// so that the store may go away from inside a reload on that thread.
class ZVSecureStore::Watcher {
 public:
  Watcher(std::weak_ptr<ZVSecureStore> store, const fs::path& file) : state_(std::make_shared<State>()) {
    state_->store = std::move(store);
    state_->name = file.filename().string();
    state_->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    state_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state_->inotify < 0 || state_->wake < 0) return;
    const uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ONLYDIR;
    if (::inotify_add_watch(state_->inotify, file.parent_path().c_str(), mask) < 0) {
      logTagged(spdlog::level::info, "SecureStoreFilePresenter",
                "SecureStore: not watching " + file.string() + ": " + std::strerror(errno));
      return;
    }
    thread_ = std::thread([s = state_] { run(s); });
  }
  ~Watcher() {
    if (!thread_.joinable()) return;
    state_->stopping = true;
    const uint64_t one = 1;
    (void)!::write(state_->wake, &one, sizeof one);
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
  bool watching() const { return thread_.joinable(); }

 private:
  struct State {
    std::weak_ptr<ZVSecureStore> store;
    std::string name;
    int inotify = -1;
    int wake = -1;
    std::atomic<bool> stopping{false};
    ~State() {
      if (inotify >= 0) ::close(inotify);
      if (wake >= 0) ::close(wake);
    }
  };

  // True when an event concerns the store's file.
  static bool drain(State& s) {
    bool relevant = false;
    alignas(inotify_event) char buf[8192];
    for (;;) {
      const ssize_t n = ::read(s.inotify, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if ((ev->len > 0 && s.name == ev->name) || (ev->mask & IN_Q_OVERFLOW)) relevant = true;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return relevant;
  }

  static void run(const std::shared_ptr<State>& s) {
    while (!s->stopping) {
      pollfd fds[2] = {{s->inotify, POLLIN, 0}, {s->wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents || s->stopping) return;
      if (!drain(*s)) continue;
      // Let the burst settle so that one delivery reloads once.
      const auto start = std::chrono::steady_clock::now();
      for (;;) {
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (waited.count() >= kMaxLatencyMs) break;
        pollfd more[2] = {{s->inotify, POLLIN, 0}, {s->wake, POLLIN, 0}};
        const int r = ::poll(more, 2, kQuietMs);
        if (r <= 0 || more[1].revents) break;
        drain(*s);
      }
      auto store = s->store.lock();
      if (!store || s->stopping) return;
      store->reload();
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// ---- Creation --------------------------------------------------------------

std::optional<ZVSecureStore::Scope> ZVSecureStore::scopeFromRawValue(int raw) {
  if (raw < 0 || raw > 2) return std::nullopt;
  return static_cast<Scope>(raw);
}

std::string ZVSecureStore::defaultDomain() {
  // No bundle identifier on Linux: the program's name, made a plain name.
  std::error_code ec;
  std::string name = fs::read_symlink("/proc/self/exe", ec).filename().string();
  if (ec || name.empty()) name = "zavo";
  for (char& c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) c = '_';
  while (name.find("..") != std::string::npos) name.replace(name.find(".."), 2, "_");
  if (name == "." || name.empty()) name = "zavo";
  return name;
}

std::optional<fs::path> ZVSecureStore::URLForDomain(const std::optional<std::string>& domain, int scope) {
  auto s = scopeFromRawValue(scope);
  if (!s) return std::nullopt;
  return URLForDomain(domain, *s);
}

std::optional<fs::path> ZVSecureStore::URLForDomain(const std::optional<std::string>& domain, Scope scope) {
  if (!scopeFromRawValue(static_cast<int>(scope))) return std::nullopt;
  const fs::path folder = scopeFolder(scope);
  if (!domain) return folder;
  if (!SecureStoreHelper::isValidDomain(*domain)) return std::nullopt;
  return folder / (*domain + ".plist");
}

std::shared_ptr<ZVSecureStore> ZVSecureStore::create(std::optional<std::string> domain, int scope) {
  auto s = scopeFromRawValue(scope);
  if (!s) throw ZVSecureStoreError(ZVSecureStoreError::Code::invalidScope, "unknown secure store scope " + std::to_string(scope));
  return create(std::move(domain), *s);
}

std::shared_ptr<ZVSecureStore> ZVSecureStore::create(std::optional<std::string> domain, Scope scope) {
  if (!scopeFromRawValue(static_cast<int>(scope)))
    throw ZVSecureStoreError(ZVSecureStoreError::Code::invalidScope, "unknown secure store scope");
  const std::string name = domain ? *domain : defaultDomain();
  if (!SecureStoreHelper::isValidDomain(name))
    throw ZVSecureStoreError(ZVSecureStoreError::Code::invalidDomain, "invalid secure store domain");
  const fs::path folder = scopeFolder(scope);
  std::error_code ec;
  if (scope == Scope::appGroupScope) {
    if (!fs::is_directory(paths::groupContainerDir(), ec))
      throw ZVSecureStoreError(ZVSecureStoreError::Code::noContainer,
                               "no container for " + std::string(paths::kAppGroupIdentifier));
    if (!fs::exists(folder, ec)) {
      // Shared by the product's users through the group; new files keep it.
      try {
        paths::ensureDirectory(folder, fs::perms(02770));
        if (auto gid = securestore::sharedGroup()) (void)!::chown(folder.c_str(), static_cast<uid_t>(-1), *gid);
      } catch (const std::exception& e) {
        logTagged(spdlog::level::warn, "init", std::string("SecureStore: cannot create ") + folder.string() + ": " + e.what());
      }
    }
  } else if (scope == Scope::userScope && !fs::exists(folder, ec)) {
    try {
      paths::ensureDirectory(folder, fs::perms(0700));
    } catch (const std::exception& e) {
      logTagged(spdlog::level::warn, "init", std::string("SecureStore: cannot create ") + folder.string() + ": " + e.what());
    }
  }
  auto store = std::make_shared<ZVSecureStore>(Private{}, name, scope, folder / (name + ".plist"));
  // The helper makes its folder on the first read; watch after it.
  if (scope == Scope::systemScope) store->reload();
  store->startWatching();
  return store;
}

ZVSecureStore& ZVSecureStore::standardStore() {
  static const std::shared_ptr<ZVSecureStore> shared = create(std::nullopt, Scope::userScope);
  return *shared;
}

ZVSecureStore::ZVSecureStore(Private, std::string domain, Scope scope, fs::path url)
    : domain_(std::move(domain)), scope_(scope), url_(std::move(url)), observers_(std::make_shared<Observers>()) {}

ZVSecureStore::~ZVSecureStore() {
  watcher_.reset();
  std::lock_guard lk(helperMutex_);
  if (helper_) helper_->invalidate();
}

void ZVSecureStore::startWatching() { watcher_ = std::make_unique<Watcher>(weak_from_this(), url_); }

bool ZVSecureStore::isWatching() const { return watcher_ && watcher_->watching(); }

// ---- Disk cache ------------------------------------------------------------

std::shared_ptr<xpc::Connection> ZVSecureStore::helperConnection() {
  std::lock_guard lk(helperMutex_);
  if (!helper_ || !helper_->isValid()) {
    helper_ = xpc::Connection::toService(SecureStoreHelper::serviceName, xpc::ServiceScope::System);
    helper_->resume();
  }
  return helper_;
}

plist::Dictionary ZVSecureStore::load() {
  if (scope_ == Scope::systemScope) {
    if (auto dict = SecureStoreHelper::read(*helperConnection(), domain_, kHelperTimeout)) return std::move(*dict);
    return securestore::readDictionary(url_.parent_path(), url_.filename().string()).value_or(plist::Dictionary{});
  }
  securestore::Snapshot known;
  const bool haveKnown = diskTextKnown_ && diskCache_;
  if (haveKnown) known = {diskText_, *diskCache_};
  auto snap = securestore::readSnapshot(url_.parent_path(), url_.filename().string(), haveKnown ? &known : nullptr);
  diskText_ = std::move(snap.text);
  diskTextKnown_ = true;
  return std::move(snap.dict);
}

void ZVSecureStore::ensureLoaded() {
  if (!diskCache_) diskCache_ = load();
}

std::optional<plist::Dictionary> ZVSecureStore::persist(const std::string& key,
                                                        const std::optional<plist::Value>& value, bool* wrote) {
  if (scope_ == Scope::systemScope)
    return SecureStoreHelper::write(*helperConnection(), domain_, key, value, kHelperTimeout, wrote);
  try {
    securestore::Snapshot known;
    if (diskTextKnown_ && diskCache_) known = {diskText_, *diskCache_};
    auto dict = securestore::updateKey(url_.parent_path(), url_.filename().string(), key, value, policyFor(scope_),
                                       wrote, &known);
    diskText_ = std::move(known.text);
    diskTextKnown_ = true;
    return dict;
  } catch (const std::exception& e) {
    logTagged(spdlog::level::err, "setObject(_:forKey:)",
              std::string("setObject: ") + e.what() + "; SecureStore did not persist");
    return std::nullopt;
  }
}

plist::Dictionary ZVSecureStore::effective(const plist::Dictionary& disk) const {
  plist::Dictionary view = registered_;
  for (const auto& [k, v] : disk) view.insert_or_assign(k, v);
  return view;
}

void ZVSecureStore::notifyKeys(ChangePhase phase, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  std::vector<std::pair<std::string, std::shared_ptr<KeyObserver>>> targets;
  {
    std::lock_guard lk(observers_->mu);
    for (const auto& [id, key, obs] : observers_->keys) targets.emplace_back(key, obs);
  }
  for (const auto& key : keys)
    for (const auto& [k, obs] : targets)
      if (k == key) (*obs)(phase, key);
}

void ZVSecureStore::replaceDiskCache(plist::Dictionary fresh, const std::string* alsoKey) {
  static const plist::Dictionary kEmpty;
  const plist::Dictionary& old = diskCache_ ? *diskCache_ : kEmpty;
  // The effective value of a key whose disk value is `disk` (null: absent).
  auto viewOf = [&](const plist::Dictionary& d, const std::string& k) -> const plist::Value* {
    if (auto it = d.find(k); it != d.end()) return &it->second;
    if (auto it = registered_.find(k); it != registered_.end()) return &it->second;
    return nullptr;
  };
  std::vector<std::string> changed;
  if (alsoKey) changed.push_back(*alsoKey);
  auto consider = [&](const std::string& k) {
    if (alsoKey && k == *alsoKey) return;
    const plist::Value* a = viewOf(old, k);
    const plist::Value* b = viewOf(fresh, k);
    if ((a == nullptr) != (b == nullptr) || (a && !(*a == *b))) changed.push_back(k);
  };
  // Only keys whose disk value differs can have changed: walk both sorted maps.
  auto i = old.begin();
  auto j = fresh.begin();
  while (i != old.end() || j != fresh.end()) {
    if (j == fresh.end() || (i != old.end() && i->first < j->first)) {
      consider(i->first);
      ++i;
    } else if (i == old.end() || j->first < i->first) {
      consider(j->first);
      ++j;
    } else {
      if (!(i->second == j->second)) consider(i->first);
      ++i;
      ++j;
    }
  }
  notifyKeys(ChangePhase::willChange, changed);
  diskCache_ = std::move(fresh);
  notifyKeys(ChangePhase::didChange, changed);
}

void ZVSecureStore::reload() {
  std::lock_guard lk(cacheLock_);
  plist::Dictionary fresh = load();
  if (!diskCache_) {
    diskCache_ = std::move(fresh);
    return;
  }
  replaceDiskCache(std::move(fresh), nullptr);
}

// ---- Reads -----------------------------------------------------------------

std::optional<plist::Value> ZVSecureStore::objectForKey(const std::string& key) {
  std::lock_guard lk(cacheLock_);
  ensureLoaded();
  if (auto it = diskCache_->find(key); it != diskCache_->end()) return it->second;
  if (auto it = registered_.find(key); it != registered_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> ZVSecureStore::stringForKey(const std::string& key) {
  auto v = objectForKey(key);
  if (!v || !v->asString()) return std::nullopt;
  return *v->asString();
}

std::optional<plist::Array> ZVSecureStore::arrayForKey(const std::string& key) {
  auto v = objectForKey(key);
  if (!v || !v->asArray()) return std::nullopt;
  return *v->asArray();
}

std::optional<std::vector<std::string>> ZVSecureStore::stringArrayForKey(const std::string& key) {
  auto a = arrayForKey(key);
  if (!a) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *a) {
    if (!e.asString()) return std::nullopt;
    out.push_back(*e.asString());
  }
  return out;
}

std::optional<plist::Dictionary> ZVSecureStore::dictionaryForKey(const std::string& key) {
  auto v = objectForKey(key);
  if (!v || !v->asDictionary()) return std::nullopt;
  return *v->asDictionary();
}

std::optional<plist::Data> ZVSecureStore::dataForKey(const std::string& key) {
  auto v = objectForKey(key);
  if (!v || !v->asData()) return std::nullopt;
  return *v->asData();
}

std::int64_t ZVSecureStore::integerForKey(const std::string& key) {
  auto v = objectForKey(key);
  if (!v) return 0;
  if (auto i = v->asInt64()) return *i;
  if (auto b = v->asBool()) return *b ? 1 : 0;
  if (auto d = v->asReal()) {
    // Within the range, a real is taken as its integral part.
    if (std::isfinite(*d) && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0)
      return static_cast<std::int64_t>(*d);
  }
  return 0;
}

double ZVSecureStore::doubleForKey(const std::string& key) {
  auto v = objectForKey(key);
  if (!v) return 0;
  return numberOf(*v).value_or(0.0);
}

float ZVSecureStore::floatForKey(const std::string& key) {
  auto v = objectForKey(key);
  if (!v) return 0;
  auto d = numberOf(*v);
  if (!d) return 0;
  if (std::isfinite(*d) && std::fabs(*d) > std::numeric_limits<float>::max()) return 0;
  return static_cast<float>(*d);
}

bool ZVSecureStore::boolForKey(const std::string& key) {
  auto v = objectForKey(key);
  if (!v) return false;
  if (auto b = v->asBool()) return *b;
  if (auto i = v->asInt64()) return *i == 1;
  if (auto d = v->asReal()) return *d == 1.0;
  if (const std::string* s = v->asString()) return textTruth(*s);
  return false;
}

plist::Dictionary ZVSecureStore::dictionaryRepresentation() {
  std::lock_guard lk(cacheLock_);
  ensureLoaded();
  return effective(*diskCache_);
}

// ---- Locations -------------------------------------------------------------

bool ZVSecureStore::URL::isFileURL() const {
  return (!text.empty() && text[0] == '/') || text.rfind("file://", 0) == 0;
}

std::string ZVSecureStore::URL::path() const {
  if (!text.empty() && text[0] == '/') return text;
  if (text.rfind("file://", 0) == 0) return text.substr(7);
  return {};
}

std::optional<plist::Value> ZVSecureStore::storedForm(const URL& url) {
  if (url.isFileURL()) {
    const std::string path = url.path();
    if (path.empty() || path[0] != '/') return std::nullopt;
    std::string p = standardizedPath(path);
    const std::string home = homeFolder();
    if (!home.empty() && home != "/" && (p == home || p.rfind(home + "/", 0) == 0)) p = "~" + p.substr(home.size());
    return plist::Value(p);
  }
  if (url.text.empty()) return std::nullopt;
  // A keyed archive of the location, in the JSON property-list form.
  plist::Dictionary archive{{"$class", plist::Value("NSURL")}, {"NS.relative", plist::Value(url.text)}};
  plist::Value value(archive);
  if (!securestore::isStorable(value)) return std::nullopt;
  const std::string text = value.toJSON();
  return plist::Value(plist::Data(text.begin(), text.end()));
}

std::optional<ZVSecureStore::URL> ZVSecureStore::urlFromStoredForm(const plist::Value& value) {
  if (const plist::Data* data = value.asData()) {
    auto archive = plist::Value::tryFromJSON(std::string(data->begin(), data->end()));
    if (!archive || !archive->asDictionary()) return std::nullopt;
    const auto& d = *archive->asDictionary();
    auto cls = d.find("$class");
    auto rel = d.find("NS.relative");
    if (cls == d.end() || !cls->second.asString() || *cls->second.asString() != "NSURL" || rel == d.end() ||
        !rel->second.asString())
      return std::nullopt;
    return URL{*rel->second.asString()};
  }
  if (const std::string* s = value.asString()) {
    std::string p = *s;
    if (!p.empty() && p[0] == '~' && (p.size() == 1 || p[1] == '/')) p = homeFolder() + p.substr(1);
    return URL{p};
  }
  return std::nullopt;
}

std::optional<ZVSecureStore::URL> ZVSecureStore::urlForKey(const std::string& key) {
  auto v = objectForKey(key);
  if (!v) return std::nullopt;
  return urlFromStoredForm(*v);
}

void ZVSecureStore::setURL(const std::optional<URL>& url, const std::string& key) {
  if (!url) {
    setObject(std::nullopt, key);
    return;
  }
  setObject(storedForm(*url), key);
}

// ---- Writes ----------------------------------------------------------------

void ZVSecureStore::setObject(const std::optional<plist::Value>& value, const std::string& key) {
  if (value && !securestore::isStorable(*value))
    throw std::invalid_argument("Attempt to set a non-property-list object " + describeValue(*value) + " for key " +
                                key);
  std::lock_guard lk(cacheLock_);
  ensureLoaded();
  // Compared with the file itself, not this store's copy: another process may
  // have changed the key since the last reload.
  bool wrote = false;
  auto fresh = persist(key, value, &wrote);
  if (!fresh) return;
  // Without a write, only what other processes changed is reported.
  replaceDiskCache(std::move(*fresh), wrote ? &key : nullptr);
  if (!wrote) return;

  std::vector<std::shared_ptr<StoreObserver>> targets;
  {
    std::lock_guard olk(observers_->mu);
    for (const auto& [id, obs] : observers_->stores) targets.push_back(obs);
  }
  for (const auto& obs : targets) (*obs)(*this);
}

void ZVSecureStore::registerDefaults(const plist::Dictionary& defaults) {
  for (const auto& [k, v] : defaults)
    if (!securestore::isStorable(v))
      throw std::invalid_argument("Attempt to set a non-property-list object " + describeValue(v) + " for key " + k);
  std::lock_guard lk(cacheLock_);
  for (const auto& [k, v] : defaults) registered_.insert_or_assign(k, v);
}

void ZVSecureStore::registerURLDefaults(const std::vector<std::pair<std::string, URL>>& defaults) {
  plist::Dictionary converted;
  for (const auto& [k, url] : defaults)
    if (auto stored = storedForm(url)) converted.insert_or_assign(k, *stored);
  registerDefaults(converted);
}

// ---- Observation -----------------------------------------------------------

combine::AnyCancellable ZVSecureStore::addObserver(std::string key, KeyObserver observer) {
  std::lock_guard lk(observers_->mu);
  const auto id = observers_->next++;
  observers_->keys.emplace_back(id, std::move(key), std::make_shared<KeyObserver>(std::move(observer)));
  return combine::AnyCancellable([weak = std::weak_ptr<Observers>(observers_), id] {
    if (auto o = weak.lock()) {
      std::lock_guard lk(o->mu);
      std::erase_if(o->keys, [id](const auto& e) { return std::get<0>(e) == id; });
    }
  });
}

combine::AnyCancellable ZVSecureStore::addDidChangeObserver(StoreObserver observer) {
  std::lock_guard lk(observers_->mu);
  const auto id = observers_->next++;
  observers_->stores.emplace_back(id, std::make_shared<StoreObserver>(std::move(observer)));
  return combine::AnyCancellable([weak = std::weak_ptr<Observers>(observers_), id] {
    if (auto o = weak.lock()) {
      std::lock_guard lk(o->mu);
      std::erase_if(o->stores, [id](const auto& e) { return e.first == id; });
    }
  });
}

}  // namespace zavo
