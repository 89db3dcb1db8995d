// A second process for the cross-process tests of the defaults suite.
//   write-many <suite> <prefix> <count>   writes <prefix>0..<count-1> = index
//   write-loop <suite> <key> <bytes>      rewrites <key> with data of <bytes> bytes until killed;
//                                         prints "ready" after the first write
//   write-timed <suite> <key> <int>       prints CLOCK_MONOTONIC in ns, then writes <key> = <int>
//   observe <suite> <key>                 prints "ready" once observing, then the new value's JSON
//                                         (or "removed") of the first change; exits 3 after 20 s
//   try-create <dir>                      creates a file in <dir>: exit 0, or errno
#include "zavo/defaults/defaults.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

using zavo::defaults::Suite;
namespace plist = zavo::plist;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string cmd = argv[1];
  try {
    if (cmd == "write-many" && argc == 5) {
      Suite s(argv[2]);
      const int n = std::stoi(argv[4]);
      for (int i = 0; i < n; ++i) s.set(std::string(argv[3]) + std::to_string(i), plist::Value(i));
      return 0;
    }
    if (cmd == "write-loop" && argc == 5) {
      Suite s(argv[2]);
      const size_t bytes = std::stoul(argv[4]);
      plist::Data a(bytes, 'A'), b(bytes, 'B');
      s.set(argv[3], plist::Value(a));
      std::printf("ready\n");
      std::fflush(stdout);
      for (unsigned i = 0;; ++i) s.set(argv[3], plist::Value(i % 2 ? a : b));
    }
    if (cmd == "write-timed" && argc == 5) {
      Suite s(argv[2]);
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      std::printf("%lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
      std::fflush(stdout);
      s.set(argv[3], plist::Value(std::stoll(argv[4])));
      return 0;
    }
    if (cmd == "observe" && argc == 4) {
      Suite s(argv[2]);
      std::mutex m;
      std::condition_variable cv;
      std::optional<std::string> seen;
      auto obs = s.observe(argv[3], [&](const zavo::defaults::Change& c) {
        std::lock_guard l(m);
        if (!seen) seen = c.newValue ? c.newValue->toJSON() : "removed";
        cv.notify_all();
      });
      std::printf("ready\n");
      std::fflush(stdout);
      std::unique_lock l(m);
      if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return seen.has_value(); })) return 3;
      std::printf("%s\n", seen->c_str());
      std::fflush(stdout);
      return 0;
    }
    if (cmd == "try-create" && argc == 3) {
      std::string p = std::string(argv[2]) + "/probe";
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) return errno;
      ::close(fd);
      ::unlink(p.c_str());
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "helper: %s\n", e.what());
    return 1;
  }
  return 2;
}
