#include <chrono>
#include <ostream>

#include "agent/agent.h"
#include "base/timetext.h"
#include "cmd/pelicor-agent/commands.h"
#include "service/service.h"

namespace cli {
namespace {

// True for a release build, false for a development build.
bool releaseVersion(std::string_view version) {
  return release::ParseVersion(version).has_value();
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names)
    text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

std::optional<std::string> updateStatusLine(const agent::UpdateCheck& check, bool check_only,
                                            std::string_view running) {
  if (!check.platform)
    return "status       no build for this platform in the latest release";
  if (!check.newer) {
    return releaseVersion(running) ? "status       up to date"
                                   : "status       development build — automatic updates disabled";
  }
  if (check_only)
    return "status       UPDATE AVAILABLE (run without --check to install)";
  return std::nullopt;
}

Outcome<void> cmdUpdate(const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet flags("update", io.err);
  const bool& check_only = flags.Bool("check", false, "only report whether an update is available");
  // Everything up to the installation runs with the rights of the configuration's owner.
  base::OwnerRights rights;
  agent::Config config = TRY(loadConfig(flags, args, rights));
  // Only installing needs root; a check does not, and nothing is asked of the platform before.
  // A process that took on the owner's rights was root.
  if (!check_only && !rights.switched())
    TRY(service::requireAdmin());
  auto agent = TRY(agent::Agent::New(config, newLogger("")));

  // One limit for the certificate exchange, the release check and the downloads together.
  base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(300));
  TRY(agent->Enroll(ctx));
  auto check = agent->CheckUpdate(ctx);
  if (!check)
    return base::Wrap("update check failed", check.error());
  io.out << "installed    " << agent::RunningVersion() << "\n";
  if (!check->manifest) {
    io.out << "latest       (no release published)\n";
    return {};
  }
  const release::Manifest& latest = *check->manifest;
  io.out << "latest       " << latest.Version << " (published "
         << base::FormatDate(latest.PublishedAt, base::Zone::local) << ")\n";
  if (auto status = updateStatusLine(*check, check_only, agent::RunningVersion())) {
    io.out << *status << "\n";
    return {};
  }

  // Root only for the verified swap and the restart.
  TRY(rights.Regain());
  auto replaced = agent->ApplyUpdate(ctx, *check->platform, executablesDir(), latest.Version);
  if (!replaced)
    return base::Wrap("update failed", replaced.error());
  if (replaced->empty()) {
    io.out << "status       up to date (a release as new was installed meanwhile)\n";
    return {};
  }
  io.out << "replaced     " << joined(*replaced) << "\n";
  if (auto restarted = service::restartService(); !restarted)
    return base::Wrap("binaries replaced but the service restart failed", restarted.error());
  io.out << "service      restarted on " << latest.Version << "\n";
  return {};
}

}  // namespace cli
