/*
 * Loads the configuration and asks the agent for its status within 60 seconds. It prints the
 * result as aligned label lines on the output stream.
 */
#include <chrono>
#include <ostream>

#include "agent/agent.h"
#include "base/timetext.h"
#include "cmd/pelicor-agent/commands.h"

namespace cli {
namespace {

std::string statusText(const agent::Status& status) {
  using base::FormatRFC3339;
  using base::Precision;
  using base::Zone;
  std::string text = "identity     " + status.Identity + "\n";
  text += "fqdn         " + status.FQDN + "\n";
  // The certificate expiry is shown in UTC, while the record times below use the local zone.
  text += "certificate  serial=" + status.CertSerial +
          " notAfter=" + FormatRFC3339(status.CertNotAfter, Precision::seconds, Zone::utc) + "\n";
  text += "observed     " + status.Observed + " (" +
          (status.ObservedPublic ? "public" : "private (NAT/proxy in the path)") + ")\n";
  if (const auto& record = status.Record) {
    text += "record       A=" + orDash(record->IPv4) + " AAAA=" + orDash(record->IPv6) +
            " updated=" + FormatRFC3339(record->UpdatedAt, Precision::seconds, Zone::local) +
            " changed=" + FormatRFC3339(record->ChangedAt, Precision::seconds, Zone::local) + "\n";
  } else {
    // With no record yet, a fixed line is printed instead of dashes.
    text += "record       none yet\n";
  }
  return text;
}

}  // namespace

Outcome<void> cmdStatus(const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet flags("status", io.err);
  base::OwnerRights rights;
  agent::Config config = TRY(loadConfig(flags, args, rights));
  // Status logs to standard error only, like once.
  auto agent = TRY(agent::Agent::New(config, newLogger("")));

  // One deadline for the whole query, a certificate renewal included.
  base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(60));
  // Any error from the query ends the command before anything is printed.
  agent::Status status = TRY(agent->Status(ctx));
  io.out << statusText(status);
  return {};
}

}  // namespace cli
