#include "cmd/pelicor-agent/commands.h"

base::Result<void> cmdUninstall(const std::vector<std::string>& args) {
  base::FlagSet flags("uninstall");
  flags.Parse(args);
  return base::Fail("uninstall: not available yet");
}
