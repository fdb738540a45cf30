/*
 * Picks a command by the first argument, runs it and turns how it ended into the exit status. Help
 * and version words are checked before the kCommands table, so before_command never runs for them.
 * Each command gets the remaining arguments and the out/err pair as Streams. A command reports
 * failure only through its Outcome: parseFlags turns a flag set's parse failure into a
 * ParseStatus, which exitStatus maps to 0 or 2 without printing, while a base::Error is printed
 * here once as the "error: " line.
 */
#include <array>
#include <ostream>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "cmd/pelicor-agent/commands.h"
#include "release/builtin_keys.h"
#include "sdk/version/version.h"

namespace cli {
namespace {

// The one-time token and the activation key are recognised by these prefixes.
constexpr std::string_view kTokenPrefix = "olvtok_";
constexpr std::string_view kActivationKeyPrefix = "olvact_";

using Command = Outcome<void> (*)(const std::vector<std::string>&, const Streams&);

// Both dispatch and commandWords walk this table, so a new command needs a pair here and a larger
// array size; the order here is the order commandWords returns.
constexpr std::array<std::pair<std::string_view, Command>, 6> kCommands{{
    {"run", cmdRun},
    {"once", cmdOnce},
    {"status", cmdStatus},
    {"update", cmdUpdate},
    {"install", cmdInstall},
    {"uninstall", cmdUninstall},
}};

// Only args[0] is checked against these, so "once --help" is not seen here; it reaches the
// command's flag set, which reports help as ParseStatus::help.
bool isHelpWord(std::string_view word) {
  return word == "help" || word == "-h" || word == "--help";
}

bool isVersionWord(std::string_view word) {
  return word == "version" || word == "-version" || word == "--version";
}

// Help, the program's or a command's, is a success; a bad flag is the caller's
// mistake, as an unknown command word is; an error is the command's failure.
int exitStatus(const Stop& stop, std::ostream& err) {
  // Any status other than help (an undefined flag, an unexpected argument) gives 2; the flag set
  // has already written its message and usage, so nothing more is printed.
  if (const auto* flags = std::get_if<base::ParseStatus>(&stop))
    return *flags == base::ParseStatus::help ? 0 : 2;
  // For example, a missing config gives "error: agent: read config: open ...: no such file or
  // directory" and status 1.
  err << "error: " << std::get<base::Error>(stop).text() << '\n';
  return 1;
}

}  // namespace

std::vector<std::string_view> commandWords() {
  std::vector<std::string_view> words;
  for (const auto& [name, command] : kCommands)
    words.push_back(name);
  return words;
}

void usage(std::ostream& err) {
  err << "pelicor-agent - Olvenar dynamic DNS agent\n"
         "\n"
         "Usage:\n"
         "  pelicor-agent install --tenant <t> --id <id> (--token <"
      << kTokenPrefix << "...> | --activation-key <" << kActivationKeyPrefix
      << "...>) [options]\n"
         "      Install as a system service: writes "
      << defaultConfigPath()
      << ", copies the binary, enrolls the\n"
         "      certificate now (fails fast on a bad credential) and starts the service.\n"
         "      --token = one-time token from the operator; --activation-key = the\n"
         "      tenant's activation key (customer self-enrollment). --replace reinstalls\n"
         "      over an existing service.\n"
         "      Options: --server, --ca, --interval 5m, --heartbeat 1h,\n"
         "               --ipv4 auto|observed|off|static:<ip>|interface:<name> (default auto)\n"
         "               --ipv6 off|auto|observed|static:<ip>|interface:<name> (default off)\n"
         "               --token-file <path>, --bundle <root.pem> (lab only)\n"
         "  pelicor-agent uninstall [--purge]      Stop and remove the service (--purge also "
         "removes state)\n"
         "  pelicor-agent run [--config <path>]    Run in the foreground (what the service "
         "executes)\n"
         "  pelicor-agent once [--config <path>]   Detect and push once, then exit\n"
         "  pelicor-agent status [--config <path>] Show identity, certificate and the published "
         "record\n"
         "  pelicor-agent update [--check]         Install the latest signed release "
         "(admin/root); --check only reports\n"
         "  pelicor-agent version\n";
}

std::string versionLine() {
  // builtinKeysNote is appended with no separator, so any space before it has to be part of the
  // note itself.
  return std::string(version::kProgramName) + " " + version::Get().String() + " " +
         std::string(version::kPlatform) + std::string(release::builtinKeysNote);
}

int dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             void (*before_command)()) {
  // No command word at all is treated like an unknown one: usage on err and status 2.
  if (args.empty()) {
    usage(err);
    return 2;
  }
  const std::string& word = args.front();
  if (isHelpWord(word)) {
    usage(err);
    return 0;
  }
  if (isVersionWord(word)) {
    // The version line goes to out, unlike usage, which always goes to err.
    out << versionLine() << '\n';
    return 0;
  }
  for (const auto& [name, command] : kCommands) {
    if (word != name)
      continue;
    // It runs only once a word has matched, and before the command's own flag parsing.
    if (before_command != nullptr)
      before_command();
    // The command word is dropped, so "once --config x" hands {"--config", "x"} to cmdOnce.
    Outcome<void> outcome = command({args.begin() + 1, args.end()}, Streams{out, err});
    return outcome ? 0 : exitStatus(outcome.error(), err);
  }
  // The quoted word, a blank line and then the full usage.
  err << "unknown command " << base::Quote(word) << "\n\n";
  usage(err);
  return 2;
}

Outcome<void> parseFlags(base::FlagSet& flags, const std::vector<std::string>& args) {
  // The ParseStatus becomes the unexpected value, and Stop is built from it, so TRY in a command
  // ends it with that status.
  base::ParseResult parsed = flags.Parse(args);
  if (!parsed.ok())
    return std::unexpected(parsed.status);
  return {};
}

}  // namespace cli
