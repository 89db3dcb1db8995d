#pragma once
// The client's log generator, as the other modules see it.
#include <functional>
#include <string>

namespace zavo {

class LogGeneratorProtocol {
 public:
  virtual ~LogGeneratorProtocol() = default;
  // Collects the logs into `destination`; `includeSystemLogs` adds the
  // system log. Completes when done.
  virtual void generateLogs(int reason, const std::string& destination, bool includeSystemLogs,
                            std::function<void()> completion) = 0;
};

}  // namespace zavo
