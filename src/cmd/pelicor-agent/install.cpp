#include "cmd/pelicor-agent/commands.h"

base::Result<void> cmdInstall(const std::vector<std::string>& args) {
  base::FlagSet flags("install");
  flags.Parse(args);
  return base::Fail("install: not available yet");
}
