// What the program knows about its host's service manager and accounts: the
// systemd units of the agent's service and update job, the service account, and
// the outside programs (systemctl, useradd, chown) that change them. Programs are
// run by name from PATH, never through a shell, with no input; their output is
// kept for the error message:
//
//   TRY(requireAdmin());                    // "run this command as root (sudo)"
//   ProgramRun run = runProgram("systemctl", {"restart", "pelicor-agent"});
//   if (run.error) ...                      // "exit status 1", and run.output
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

inline constexpr std::string_view kServiceName = "pelicor-agent";
inline constexpr std::string_view kServiceAccount = "pelicor-agent";
inline constexpr std::string_view kServiceUnitPath = "/etc/systemd/system/pelicor-agent.service";
inline constexpr std::string_view kUpdateUnitPath =
    "/etc/systemd/system/pelicor-agent-update.service";
inline constexpr std::string_view kUpdateTimerPath =
    "/etc/systemd/system/pelicor-agent-update.timer";
// systemd's own way to add to a unit: the hardening of the service lives beside
// its unit, whose text stays as it is.
inline constexpr std::string_view kDropInDir = "/etc/systemd/system/pelicor-agent.service.d";
inline constexpr std::string_view kHardeningDropInPath =
    "/etc/systemd/system/pelicor-agent.service.d/hardening.conf";

// The outcome of one run of an outside program: its standard output and standard
// error together, and an error when it could not be started ("exec useradd: no
// such file or directory") or did not exit with status 0 ("exit status 9",
// "signal: killed").
struct ProgramRun {
  std::string output;
  std::optional<base::Error> error;
};

// Runs `program`, looked up on PATH, with `args` and no input, and waits for it.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args);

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
