// zavo-notifyutil: posts and waits for machine-wide notifications.
#include "zavo/notify/notify.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: zavo-notifyutil -p name\n"
    "       zavo-notifyutil -w name [-t seconds]\n"
    "\n"
    "  -p name     post name\n"
    "  -w name     print \"watching name\" once observing, then wait for one post of name and print name\n"
    "  -t seconds  give up waiting after this long (exit status 1)\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

int run(int argc, char** argv) {
  std::optional<std::string> postName, waitName;
  std::optional<double> timeout;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) throw UsageError("option " + opt + " needs a value");
    const std::string val = argv[++i];
    if (opt == "-p" && !postName) {
      postName = val;
    } else if (opt == "-w" && !waitName) {
      waitName = val;
    } else if (opt == "-t" && !timeout) {
      char* end = nullptr;
      double t = std::strtod(val.c_str(), &end);
      if (val.empty() || *end != '\0' || !std::isfinite(t) || t <= 0 || t > 1e9)
        throw UsageError("invalid timeout " + val);
      timeout = t;
    } else {
      throw UsageError("unexpected option " + opt);
    }
  }
  if (postName.has_value() == waitName.has_value()) throw UsageError("give one of -p and -w");
  if (postName && timeout) throw UsageError("-t goes with -w");

  if (postName) {
    zavo::notify::post(*postName);
    return 0;
  }
  std::mutex m;
  std::condition_variable cv;
  bool posted = false;
  auto observation = zavo::notify::observe(*waitName, [&](const std::string&) {
    std::lock_guard l(m);
    posted = true;
    cv.notify_all();
  });
  std::cout << "watching " << *waitName << std::endl;
  std::unique_lock l(m);
  if (timeout) {
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*timeout));
    if (!cv.wait_for(l, limit, [&] { return posted; })) {
      std::cerr << "zavo-notifyutil: no post of " << *waitName << " within " << *timeout << " s\n";
      return 1;
    }
  } else {
    cv.wait(l, [&] { return posted; });
  }
  std::cout << *waitName << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "zavo-notifyutil: " << e.what() << '\n' << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "zavo-notifyutil: " << e.what() << '\n';
    return 1;
  }
}
