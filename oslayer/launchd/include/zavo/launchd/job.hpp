#pragma once
// A program run as a service: what launchd keeps in a job's property list.
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace zavo::launchd {

enum class Domain {
  System,  // root services
  User,    // services of the calling user
};

struct JobSpec {
  // Service name, e.g. "com.zavonetworks.mac.CoreDaemon": letters, digits,
  // '.', '-' and '_' only (it names unit and job files).
  std::string label;
  // [0] is the program's absolute path.
  std::vector<std::string> programArguments;
  std::map<std::string, std::string> environment;
  std::filesystem::path workingDirectory;   // empty: "/"
  std::filesystem::path standardOutPath;    // empty: discarded
  std::filesystem::path standardErrorPath;  // empty: discarded
  // Started again whenever it ends, unless it was asked to stop.
  bool keepAlive = true;
  // Restart back-off: the first restart waits minRestartDelay; each run
  // shorter than stableAfter doubles the wait, up to maxRestartDelay; a
  // longer run starts again from minRestartDelay.
  std::chrono::milliseconds minRestartDelay{1000};
  std::chrono::milliseconds maxRestartDelay{60000};
  std::chrono::milliseconds stableAfter{10000};
  // Time between SIGTERM and SIGKILL when stopping.
  std::chrono::milliseconds stopTimeout{5000};

  // Throws std::invalid_argument when the job cannot be run as given.
  void validate() const;

  nlohmann::json toJson() const;
  // Throws std::invalid_argument on a malformed or invalid job.
  static JobSpec fromJson(const nlohmann::json& j);
};

}  // namespace zavo::launchd
