#include "cmd/pelicor-agent/commands.h"

base::Result<void> cmdStatus(const std::vector<std::string>& args) {
  base::FlagSet flags("status");
  TRY(loadConfig(flags, args));
  return base::Fail("status: not available yet");
}
