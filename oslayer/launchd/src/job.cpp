#include "zavo/launchd/job.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace zavo::launchd {

void JobSpec::validate() const {
  if (label.empty() || label.size() > 200 || label.front() == '.' ||
      !std::all_of(label.begin(), label.end(), [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; }))
    throw std::invalid_argument("invalid job label: \"" + label + "\"");
  if (programArguments.empty() || programArguments[0].empty() || programArguments[0].front() != '/')
    throw std::invalid_argument("job " + label + ": the program must be an absolute path");
  for (const auto& a : programArguments)
    if (a.find('\0') != std::string::npos) throw std::invalid_argument("job " + label + ": NUL in an argument");
  for (const auto& [k, v] : environment)
    if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos || v.find('\0') != std::string::npos)
      throw std::invalid_argument("job " + label + ": invalid environment variable \"" + k + "\"");
  if (minRestartDelay.count() < 0 || maxRestartDelay < minRestartDelay || stableAfter.count() < 0 || stopTimeout.count() < 0)
    throw std::invalid_argument("job " + label + ": invalid restart or stop times");
}

nlohmann::json JobSpec::toJson() const {
  nlohmann::json j;
  j["Label"] = label;
  j["ProgramArguments"] = programArguments;
  j["EnvironmentVariables"] = environment;
  j["WorkingDirectory"] = workingDirectory.string();
  j["StandardOutPath"] = standardOutPath.string();
  j["StandardErrorPath"] = standardErrorPath.string();
  j["KeepAlive"] = keepAlive;
  j["MinRestartDelayMs"] = minRestartDelay.count();
  j["MaxRestartDelayMs"] = maxRestartDelay.count();
  j["StableAfterMs"] = stableAfter.count();
  j["StopTimeoutMs"] = stopTimeout.count();
  return j;
}

JobSpec JobSpec::fromJson(const nlohmann::json& j) {
  try {
    if (!j.is_object()) throw std::invalid_argument("a job is a JSON object");
    JobSpec s;
    s.label = j.at("Label").get<std::string>();
    s.programArguments = j.at("ProgramArguments").get<std::vector<std::string>>();
    if (j.contains("EnvironmentVariables")) s.environment = j["EnvironmentVariables"].get<std::map<std::string, std::string>>();
    s.workingDirectory = j.value("WorkingDirectory", std::string());
    s.standardOutPath = j.value("StandardOutPath", std::string());
    s.standardErrorPath = j.value("StandardErrorPath", std::string());
    s.keepAlive = j.value("KeepAlive", true);
    s.minRestartDelay = std::chrono::milliseconds(j.value("MinRestartDelayMs", s.minRestartDelay.count()));
    s.maxRestartDelay = std::chrono::milliseconds(j.value("MaxRestartDelayMs", s.maxRestartDelay.count()));
    s.stableAfter = std::chrono::milliseconds(j.value("StableAfterMs", s.stableAfter.count()));
    s.stopTimeout = std::chrono::milliseconds(j.value("StopTimeoutMs", s.stopTimeout.count()));
    s.validate();
    return s;
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(std::string("malformed job: ") + e.what());
  }
}

}  // namespace zavo::launchd
