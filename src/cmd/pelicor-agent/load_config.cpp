#include "base/paths.h"
#include "cmd/pelicor-agent/commands.h"

std::string defaultConfigPath() {
  return base::JoinPath(kInstallDir, "agent.yaml");
}

base::Result<agent::Config> loadConfig(base::FlagSet& flags, const std::vector<std::string>& args,
                                       base::OwnerRights& rights) {
  const std::string& path = flags.String("config", defaultConfigPath(), "configuration file");
  flags.Parse(args);
  rights = TRY(base::OwnerRights::Of(path));
  return agent::Load(path);
}
