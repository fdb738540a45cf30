// The program's command-line front end: the dispatcher that picks a command by
// its word, the pieces the commands share, and one function per command. Each
// command takes the arguments after its word, parses its own flags (exiting with
// status 2 on a bad flag), and returns an error for the dispatcher to print.
//
//   base::FlagSet flags("once");
//   base::OwnerRights rights;
//   agent::Config config = TRY(loadConfig(flags, args, rights));  // --config, then agent::Load
//   std::shared_ptr<base::Logger> logger = newLogger("");  // standard error only
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/rights.h"

inline constexpr std::string_view kProgramName = "pelicor-agent";
inline constexpr std::string_view kInstallDir = "/srv/pelicor-agent";
// The installed executables, which the update command replaces.
inline constexpr std::string_view kBinDir = "/srv/pelicor-agent/bin";

// Runs the command named by args[0] (the arguments after the program name) and
// returns the process's exit status: 0 success, help or version; 1 a command
// error, printed as one "error: " line; 2 no or an unknown command word.
// `before_command`, when given, runs once before a command (not for help or
// version).
int dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             void (*before_command)() = nullptr);

// The words that run a command ("run", "once", ...); the help and version words
// are not among them.
std::vector<std::string_view> commandWords();

// Writes the usage text to err.
void usage(std::ostream& err);
// "pelicor-agent v1.2.0 (commit 17a8b98, built 2026-09-06T17:19:19Z) linux/amd64", with
// the platform the program was built for (version::kPlatform), followed in a test build
// by a note that it trusts the test release key.
std::string versionLine();

// "/srv/pelicor-agent/agent.yaml"
std::string defaultConfigPath();

// Declares --config on flags, parses args (exiting on a bad flag) and loads the
// named configuration file; the error of agent::Load is returned unchanged. Run
// as root on a file another user controls, the process first takes on that
// user's rights (kept in `rights`), so that the file and everything it names are
// read and created as its owner could, never as root.
base::Result<agent::Config> loadConfig(base::FlagSet& flags, const std::vector<std::string>& args,
                                       base::OwnerRights& rights);

// A logger writing to standard error and, when log_file is not empty, appending
// to that file too (rotated to "<log_file>.1" first when larger than 5 MiB). It
// never fails: a file that cannot be opened leaves standard error alone.
std::shared_ptr<base::Logger> newLogger(const std::string& log_file);

namespace agent {
struct Result;
}

// "-" for an empty text, the text otherwise.
std::string orDash(const std::string& text);
// The result line of a push: "record       <name> A=<ipv4> AAAA=<ipv6> (source <label>[, seen from
// <ip>])".
std::string formatResult(const agent::Result& result);
// Writes the result line and a line break to standard output.
void printResult(const agent::Result& result);

namespace agent {
struct UpdateCheck;
}

// The update command's status line for a release it does not install, or
// nullopt when the release is to be installed: newer, built for this platform,
// and not only checked for.
std::optional<std::string> updateStatusLine(const agent::UpdateCheck& check, bool check_only,
                                            std::string_view running);

base::Result<void> cmdRun(const std::vector<std::string>& args);
base::Result<void> cmdOnce(const std::vector<std::string>& args);
base::Result<void> cmdStatus(const std::vector<std::string>& args);
base::Result<void> cmdUpdate(const std::vector<std::string>& args);
base::Result<void> cmdInstall(const std::vector<std::string>& args);
base::Result<void> cmdUninstall(const std::vector<std::string>& args);
