#include "cmd/pelicor-agent/commands.h"

base::Result<void> cmdRun(const std::vector<std::string>& args) {
  base::FlagSet flags("run");
  TRY(loadConfig(flags, args));
  return base::Fail("run: not available yet");
}
