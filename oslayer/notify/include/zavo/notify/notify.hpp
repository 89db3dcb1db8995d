#pragma once
// Machine-wide, name-only notifications. A name is a file in the notify
// directory (zavo::paths::notifyDir()); posting bumps the generation counter
// the file holds, and observers, watching the directory with inotify, call
// their callback for each post they see. Any process of the machine may post
// and observe; a post carries nothing but its name.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zavo::notify {

namespace fs = std::filesystem;

// Runs a piece of work; an observer's callbacks are handed to it.
using Executor = std::function<void(std::function<void()>)>;

class NotifyError : public std::runtime_error {
 public:
  enum class Code {
    invalidName,  // empty, or too long to be a file name
    io,           // the notify directory or a name's file cannot be used
  };
  NotifyError(Code code, const std::string& message) : std::runtime_error(message), code_(code) {}
  Code code() const { return code_; }

 private:
  Code code_;
};

namespace detail {
struct ObserverState;
class Hub;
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
  friend class Center;
  Observation(std::shared_ptr<detail::ObserverState> s, std::weak_ptr<detail::Hub> h)
      : state_(std::move(s)), hub_(std::move(h)) {}
  std::shared_ptr<detail::ObserverState> state_;
  std::weak_ptr<detail::Hub> hub_;
};

class Center {
 public:
  // A center on `dir` (default: zavo::paths::notifyDir() at construction).
  // The directory is created (mode 1777) when missing, on first use.
  Center();
  explicit Center(fs::path dir);
  ~Center();
  Center(const Center&) = delete;
  Center& operator=(const Center&) = delete;

  // The process's center, made on first use for the notify directory of that
  // moment and kept for the life of the process.
  static Center& shared();

  const fs::path& directory() const;

  // Posts `name` to every observer on the machine. Throws NotifyError.
  void post(std::string_view name);

  // Calls `callback` with the name once for each post of `name` made after
  // this call returns, by any process (this one included), through
  // `executor`, or on the center's thread when none is given. Posts are
  // counted by the name's generation, so a burst is delivered in full even
  // when the kernel merges its events; only posts at the very same instant
  // by two processes may count once. Throws NotifyError.
  Observation observe(std::string name, std::function<void(const std::string&)> callback,
                      Executor executor = {});

  // The name's generation: how many times it was posted since its file was
  // made (0 for a name never posted). Concurrent posts may count as one.
  std::uint64_t generation(std::string_view name) const;

  // File name of a notification name: letters, digits, '_', '-' and '.'
  // (except a leading one) stay, every other byte becomes %XX. None for an
  // empty name or one longer than 255 bytes once encoded.
  static std::optional<std::string> fileNameForName(std::string_view name);

 private:
  std::shared_ptr<detail::Hub> hub_;
};

// Shorthands for Center::shared().
void post(std::string_view name);
Observation observe(std::string name, std::function<void(const std::string&)> callback, Executor executor = {});

}  // namespace zavo::notify
