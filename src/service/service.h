// What the program knows about its host's service manager and accounts: the
// systemd units of the agent's service and update job, the service account, and
// the outside programs (systemctl, useradd, chown, run by base::RunProgram) that
// change them. A program's failure is reported with its output:
//
//   TRY(service::requireAdmin());           // "run this command as root (sudo)"
//   TRY(service::restartService());         // "systemctl restart: exit status 1: ..."
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace service {

// The service is named after the program it runs; its units, their drop-in
// directory and its account are named after the service.
inline constexpr std::string_view kServiceName = "pelicor-agent";
inline constexpr std::string_view kServiceAccount = kServiceName;
// Where systemd reads the units an administrator adds.
inline constexpr std::string_view kUnitDir = "/etc/systemd/system";

// "pelicor-agent.service"
std::string serviceUnitName();
// "pelicor-agent-update.service", the job the timer starts.
std::string updateUnitName();
// "pelicor-agent-update.timer"
std::string updateTimerName();
// "/etc/systemd/system/<unit>"
std::string unitPath(std::string_view unit);
// systemd's own way to add to a unit: the hardening of the service lives beside
// its unit, whose text stays as it is. "/etc/systemd/system/pelicor-agent.service.d"
std::string dropInDir();
// "<dropInDir()>/hardening.conf"
std::string hardeningDropInPath();

// True when the service's unit file exists.
bool serviceInstalled();
// Succeeds only when the process runs as root.
base::Result<void> requireAdmin();
// Creates the service account when it is missing and hands the agent's data
// files in `directory` to it.
base::Result<void> fixOwnership(const std::string& directory);
// Writes the three unit files for the executable and configuration and the
// service's hardening drop-in, then reloads systemd and enables and starts the
// service and the update timer.
base::Result<void> installService(const std::string& executable, const std::string& config);
// The drop-in's text: sandboxing settings, each with its reason. The umask is
// left alone, so that the status file stays readable by every user.
std::string hardeningDropIn();
// Stops, disables and deletes the units and the drop-in.
base::Result<void> uninstallService();
// Restarts the agent's service.
base::Result<void> restartService();

}  // namespace service
