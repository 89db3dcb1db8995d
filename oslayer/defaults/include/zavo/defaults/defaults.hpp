#pragma once
// User-defaults suites on Linux. A suite is a directory in the app-group
// container holding one small JSON file per key (the property-list encoding of
// the value), each replaced atomically, so that processes writing different
// keys never lose each other's updates and a crash never leaves a torn value.
//
//   <container>/defaults/suites/<suite>/user/<key>   written by the product's processes
//   <container>/defaults/suites/<suite>/root/<key>   root-written keys (directory writable by root only)
//   <container>/defaults/standard/<domain>/...       a process domain's standard store, same layout
//   <managedPrefsDir>/<suite or domain>.json         read-only managed overlay (a JSON dictionary)
//
// Reads look at the managed overlay first, then the root part, then the user
// part. Changes made by any process are observed with inotify.
#include <zavo/plist/plist.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zavo::defaults {

namespace fs = std::filesystem;

// Runs a piece of work; an observer's callbacks are handed to it. A dispatch
// queue's async, a thread pool or an inline call all fit.
using Executor = std::function<void(std::function<void()>)>;

class DefaultsError : public std::runtime_error {
 public:
  enum class Code {
    invalidName,   // suite or domain name that cannot be a directory name
    invalidKey,    // empty key, or too long to be a file name
    rootWritten,   // key that only root may write, written by another user
    managed,       // key held by the managed overlay
    encoding,      // value that cannot be encoded (string not UTF-8, too deep)
    io,            // the file system refused (message has the reason)
  };
  DefaultsError(Code code, const std::string& message) : std::runtime_error(message), code_(code) {}
  Code code() const { return code_; }

 private:
  Code code_;
};

// A change of one key's effective value (after the managed overlay).
struct Change {
  std::string key;
  std::optional<plist::Value> oldValue;  // none: the key was absent
  std::optional<plist::Value> newValue;  // none: the key was removed
};

class Suite;
namespace detail {
struct ObserverState;
class Watcher;
}  // namespace detail

// A registered observer; destroying it (or cancel()) stops the callbacks.
// After cancel() returns no callback of it runs any more, except that a
// callback may cancel its own observation while it runs.
class Observation {
 public:
  Observation() = default;
  Observation(Observation&&) noexcept = default;
  Observation& operator=(Observation&& other) noexcept;
  Observation(const Observation&) = delete;
  Observation& operator=(const Observation&) = delete;
  ~Observation();

  void cancel();
  bool active() const;

 private:
  friend class Suite;
  Observation(std::shared_ptr<detail::ObserverState> state, std::weak_ptr<detail::Watcher> watcher)
      : state_(std::move(state)), watcher_(std::move(watcher)) {}
  std::shared_ptr<detail::ObserverState> state_;
  std::weak_ptr<detail::Watcher> watcher_;
};

class Suite {
 public:
  enum class Scope { suite, standard };

  // Opens (without creating anything yet) the named suite, or with
  // Scope::standard the standard store of a process domain. Names are
  // letters, digits, '.', '_' and '-', not starting with '.', at most 200
  // characters; anything else throws DefaultsError(invalidName).
  explicit Suite(std::string name, Scope scope = Scope::suite);
  ~Suite();
  Suite(const Suite&) = delete;
  Suite& operator=(const Suite&) = delete;

  // The calling process's standard store, opened once per process for
  // standardDomain().
  static Suite& standard();
  // The domain of the standard store: set by setStandardDomain() before the
  // first use of standard(), else the program's file name.
  static void setStandardDomain(std::string domain);
  static std::string standardDomain();

  const std::string& name() const;
  Scope scope() const;
  const fs::path& directory() const;

  // Reads. A key that is absent, unreadable or holds a corrupt file reads as
  // absent (corrupt and unreadable files are logged). The typed reads also
  // give no value when the stored value is of another kind.
  std::optional<plist::Value> object(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::int64_t> integer(std::string_view key) const;
  std::optional<std::uint64_t> unsignedInteger(std::string_view key) const;
  std::optional<double> real(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;
  std::optional<plist::Data> data(std::string_view key) const;
  std::optional<plist::Date> date(std::string_view key) const;
  std::optional<plist::Array> array(std::string_view key) const;
  std::optional<plist::Dictionary> dictionary(std::string_view key) const;

  // Every key with its effective value.
  plist::Dictionary dictionaryRepresentation() const;

  // Writes are durable when they return (written, fsynced, renamed into
  // place, directory fsynced). Throw DefaultsError on failure, leaving the
  // previous value in place.
  void set(std::string_view key, const plist::Value& value);
  void remove(std::string_view key);

  // Every write is already on disk when set() or remove() returns, so there is
  // nothing left to flush; kept so that callers written against a store that
  // buffers read the same. Always true.
  bool synchronize() const { return true; }

  // Marks a key as root-written in this process: it is then read from the root
  // part (and the managed overlay) only, a root process writes it there, and
  // any other process's write is refused. A key found in the root part counts
  // as root-written in every process, marked or not.
  // The root part is believed only while every directory from the container
  // down to it is owned by root and writable by no one else; otherwise it is
  // ignored (and logged) and root refuses to write through it.
  void markRootWritten(std::string key);
  bool isRootWritten(std::string_view key) const;
  // True when the managed overlay holds the key (it cannot be written). The
  // overlay file counts only when root owns it and nobody else can write it.
  bool isManaged(std::string_view key) const;

  // Calls `callback` with each change of the key's effective value made by any
  // process (this one included), through `executor`, or on the suite's
  // watcher thread when no executor is given. Changes that happen in quick
  // succession may be seen as one.
  Observation observe(std::string key, std::function<void(const Change&)> callback, Executor executor = {});

  // File name of a key inside the suite: letters, digits, '_', '-' and '.'
  // (except a leading one) stay, every other byte becomes %XX. Gives no value
  // for an empty key or one whose file name would be longer than 255 bytes.
  static std::optional<std::string> fileNameForKey(std::string_view key);
  // The key of a file name, or none when the name is not one that
  // fileNameForKey produces (temporary files, foreign files).
  static std::optional<std::string> keyForFileName(std::string_view fileName);

 private:
  void checkRootMayWrite(bool rootPart) const;
  void makeRootLayout() const;

  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zavo::defaults
