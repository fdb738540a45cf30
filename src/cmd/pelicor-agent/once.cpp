/*
 * Runs one forced update cycle and prints the resulting record as a single line; orDash and
 * formatResult are also used by the status output.
 */
#include <chrono>
#include <ostream>

#include "agent/agent.h"
#include "cmd/pelicor-agent/commands.h"

namespace cli {

std::string orDash(const std::string& text) {
  return text.empty() ? "-" : text;
}

std::string formatResult(const agent::Result& result) {
  std::string name = result.FQDN;
  if (name.ends_with('.'))
    name.pop_back();
  std::string line = "record       " + name + " A=" + orDash(result.IPv4) +
                     " AAAA=" + orDash(result.IPv6) + " (source " + result.Source;
  if (!result.Observed.empty())
    line += ", seen from " + result.Observed;
  return line + ")";
}

void printResult(const agent::Result& result, std::ostream& out) {
  out << formatResult(result) << '\n';
}

Outcome<void> cmdOnce(const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet flags("once", io.err);
  base::OwnerRights rights;
  agent::Config config = TRY(loadConfig(flags, args, rights));
  // The once command logs to standard error only, whatever the configuration says.
  auto agent = TRY(agent::Agent::New(config, newLogger("")));

  // One 120-second deadline covers enrolment and the cycle together, and enrolment runs first.
  base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(120));
  TRY(agent->Enroll(ctx));
  agent::CycleOutcome outcome = TRY(agent->Once(ctx, /*force=*/true));
  printResult(*outcome.result, io.out);
  return {};
}

}  // namespace cli
