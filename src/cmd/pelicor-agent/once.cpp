#include "cmd/pelicor-agent/commands.h"

base::Result<void> cmdOnce(const std::vector<std::string>& args) {
  base::FlagSet flags("once");
  TRY(loadConfig(flags, args));
  return base::Fail("once: not available yet");
}
