#include "cmd/pelicor-agent/commands.h"

base::Result<void> cmdUpdate(const std::vector<std::string>& args) {
  base::FlagSet flags("update");
  TRY(loadConfig(flags, args));
  return base::Fail("update: not available yet");
}
