// The program's command-line front end: the dispatcher that picks a command by
// its word, the pieces the commands share, and one function per command. Each
// command takes the arguments after its word and the streams to write to,
// parses its own flags, and returns how it ended; the dispatcher turns that into
// the exit status and prints the error.
//
//   base::FlagSet flags("once", io.err);
//   base::OwnerRights rights;
//   agent::Config config = TRY(loadConfig(flags, args, rights));  // --config, then agent::Load
//   std::shared_ptr<base::Logger> logger = newLogger("");  // standard error only
#pragma once

#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/config.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/rights.h"

namespace agent {
struct Result;
struct UpdateCheck;
}  // namespace agent

namespace cli {

// Where install puts the agent: the default configuration and its data, and the
// executables in "bin" below it.
inline constexpr std::string_view kInstallDir = "/srv/pelicor-agent";

// "/srv/pelicor-agent/bin": the installed executables, which the update command
// replaces. Fixed, whatever directory the configuration lives in.
std::string executablesDir();
// "/srv/pelicor-agent/agent.yaml"
std::string defaultConfigPath();

// Where a command writes: its report to out; flag messages, the flag list and
// the usage text to err.
struct Streams {
  std::ostream& out;
  std::ostream& err;
};

// Why a command stopped short of its work: an error, which the dispatcher
// prints, or a flag list that was bad or asked for help, which the flag set has
// printed already. An error converts to it, so TRY and base::Fail work in a
// command.
using Stop = std::variant<base::Error, base::ParseStatus>;
template <typename T>
using Outcome = std::expected<T, Stop>;

// Runs the command named by args[0] (the arguments after the program name) and
// returns the process's exit status: 0 success, help (the program's or a
// command's) or version; 1 a command error, printed as one "error: " line; 2 no
// or an unknown command word, or a bad flag. `before_command`, when given, runs
// once before a command (not for help or version).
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

// Parses args into flags; help or a bad flag stops the command.
Outcome<void> parseFlags(base::FlagSet& flags, const std::vector<std::string>& args);

// Declares --config on flags, parses args and loads the named configuration
// file; the error of agent::Load is returned unchanged. Run as root on a file
// another user controls, the process first takes on that user's rights (kept in
// `rights`), so that the file and everything it names are read and created as
// its owner could, never as root.
Outcome<agent::Config> loadConfig(base::FlagSet& flags, const std::vector<std::string>& args,
                                  base::OwnerRights& rights);

// A logger writing to standard error and, when log_file is not empty, appending
// to that file too (rotated to "<log_file>.1" first when larger than 5 MiB). It
// never fails: a file that cannot be opened leaves standard error alone.
std::shared_ptr<base::Logger> newLogger(const std::string& log_file);

// "-" for an empty text, the text otherwise.
std::string orDash(const std::string& text);
// The result line of a push: "record       <name> A=<ipv4> AAAA=<ipv6> (source <label>[, seen from
// <ip>])".
std::string formatResult(const agent::Result& result);
// Writes the result line and a line break to out.
void printResult(const agent::Result& result, std::ostream& out);

// The update command's status line for a release it does not install, or
// nullopt when the release is to be installed: newer, built for this platform,
// and not only checked for.
std::optional<std::string> updateStatusLine(const agent::UpdateCheck& check, bool check_only,
                                            std::string_view running);

Outcome<void> cmdRun(const std::vector<std::string>& args, const Streams& io);
Outcome<void> cmdOnce(const std::vector<std::string>& args, const Streams& io);
Outcome<void> cmdStatus(const std::vector<std::string>& args, const Streams& io);
Outcome<void> cmdUpdate(const std::vector<std::string>& args, const Streams& io);
Outcome<void> cmdInstall(const std::vector<std::string>& args, const Streams& io);
Outcome<void> cmdUninstall(const std::vector<std::string>& args, const Streams& io);

}  // namespace cli
