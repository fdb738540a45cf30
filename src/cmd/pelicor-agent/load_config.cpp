/*
 * Builds install paths under kInstallDir and loads the configuration: register the config flag,
 * parse the arguments, take on the file owner's rights, then read the file.
 */
#include "base/paths.h"
#include "cmd/pelicor-agent/commands.h"

namespace cli {

std::string executablesDir() {
  return base::JoinPath(kInstallDir, "bin");
}

std::string defaultConfigPath() {
  return base::JoinPath(kInstallDir, "agent.yaml");
}

Outcome<agent::Config> loadConfig(base::FlagSet& flags, const std::vector<std::string>& args,
                                  base::OwnerRights& rights) {
  const std::string& path = flags.String("config", defaultConfigPath(), "configuration file");
  TRY(parseFlags(flags, args));
  // Set before agent::Load, so the read happens while the caller's object holds these rights.
  rights = TRY(base::OwnerRights::Of(path));
  return agent::Load(path);
}

}  // namespace cli
