#include <cstdlib>

#include "agent/agent.h"
#include "base/signals.h"
#include "cmd/pelicor-agent/commands.h"

namespace cli {
namespace {

// The restart hook: ends the process at once with exit status 3, and the service
// manager starts the replaced executable. The updater has written the status
// file already; the run loop's stop steps are skipped on purpose.
[[noreturn]] void restartAfterUpdate() {
  std::_Exit(3);
}

}  // namespace

Outcome<void> cmdRun(const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet flags("run", io.err);
  base::OwnerRights rights;
  agent::Config config = TRY(loadConfig(flags, args, rights));
  // The only command that logs to the configured log file as well.
  auto agent = TRY(agent::Agent::New(config, newLogger(config.LogFile)));
  agent->SetUpdateHooks(executablesDir(), restartAfterUpdate);

  // No thread exists yet: every thread started from here on keeps the two
  // signals blocked, so only the listener sees them.
  base::Context ctx = base::Context::Background().WithCancel();
  auto signals = TRY(base::CancelOnSignal::Listen(ctx));
  return agent->Run(ctx);
}

}  // namespace cli
