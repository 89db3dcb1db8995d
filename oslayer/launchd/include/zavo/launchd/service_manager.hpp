#pragma once
// Installs and runs a job as a service: a systemd unit where systemd runs,
// otherwise a Supervisor of this process. The same calls work on both.
#include <zavo/launchd/job.hpp>
#include <zavo/launchd/supervisor.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zavo::launchd {

// True when systemd is the init system (/run/systemd/system exists).
bool systemdRunning();

// The systemd unit of a job ("<label>.service").
std::string systemdUnit(const JobSpec& job, Domain domain);

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Installs the job and starts it (replacing one with the same label).
  virtual void bootstrap(const JobSpec& job) = 0;
  // Stops the job and removes it.
  virtual void bootout(std::string_view label) = 0;
  virtual bool isRunning(std::string_view label) = 0;

  // systemd when it runs, otherwise `supervisor` (which must outlive the result).
  static std::unique_ptr<ServiceManager> create(Domain domain, Supervisor& supervisor);
};

// Units under `unitDir`, driven with systemctl (--user for the User domain).
class SystemdServiceManager : public ServiceManager {
 public:
  SystemdServiceManager(Domain domain, std::filesystem::path unitDir);
  void bootstrap(const JobSpec& job) override;
  void bootout(std::string_view label) override;
  bool isRunning(std::string_view label) override;

 private:
  int systemctl(std::vector<std::string> args);
  Domain domain_;
  std::filesystem::path unitDir_;
};

class SupervisorServiceManager : public ServiceManager {
 public:
  explicit SupervisorServiceManager(Supervisor& supervisor) : supervisor_(supervisor) {}
  void bootstrap(const JobSpec& job) override;
  void bootout(std::string_view label) override;
  bool isRunning(std::string_view label) override;

 private:
  Supervisor& supervisor_;
};

}  // namespace zavo::launchd
