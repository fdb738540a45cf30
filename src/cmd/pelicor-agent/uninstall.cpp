#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <ostream>

#include "agent/agent.h"
#include "base/paths.h"
#include "base/rights.h"
#include "cmd/pelicor-agent/commands.h"
#include "service/service.h"

namespace cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeregisterLimit = 30s;

// Takes the agent off the platform while its configuration and certificate still
// exist, with the rights of the configuration's owner. Without a usable
// configuration there is nothing to do it with.
void deregister(const std::string& config_path, std::ostream& out) {
  base::Result<base::OwnerRights> rights = base::OwnerRights::Of(config_path);
  if (!rights) {
    out << "platform     deregistration incomplete: " << rights.error().text() << "\n";
    return;
  }
  base::Result<agent::Config> config = agent::Load(config_path);
  if (!config)
    return;
  auto agent = agent::Agent::New(*config, newLogger(""));
  if (!agent)
    return;
  base::Context ctx = base::Context::Background().WithTimeout(kDeregisterLimit);
  if (base::Result<void> done = (*agent)->Deregister(ctx); !done) {
    out << "platform     deregistration incomplete: " << done.error().text() << "\n";
  } else {
    out << "platform     record removed and certificate revoked\n";
  }
}

base::Result<void> removeTree(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error)
    return base::Fail(base::Error::Errno("remove " + path, error.value()));
  return {};
}

// What another user controls is removed with that user's rights: everything
// below a directory of theirs, and the entry itself where they may remove it.
// Root then removes only the entry, never following a link, so that a link put
// there in the meantime takes nothing of root's with it.
base::Result<void> removeAsOwner(const std::string& path) {
  {
    base::OwnerRights rights = TRY(base::OwnerRights::Of(path));
    std::error_code error;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, error))) {
      for (std::filesystem::directory_iterator entry(path, error), end; !error && entry != end;
           entry.increment(error)) {
        TRY(removeTree(entry->path().string()));
      }
    }
    std::filesystem::remove(path, error);
  }
  std::error_code error;
  std::filesystem::remove(path, error);
  if (error)
    return base::Fail(base::Error::Errno("remove " + path, error.value()));
  return {};
}

// The path with everything below it; a missing path counts as removed.
base::Result<void> removeAll(const std::string& path) {
  base::UserId owner = TRY(base::ControllingUser(path));
  if (owner.uid != 0)
    return removeAsOwner(path);
  return removeTree(path);
}

// What the agent keeps in its configuration's directory. Only these go, so that
// a configuration placed in a shared directory such as /etc takes nothing else
// with it.
std::vector<std::string> ownEntries(const std::string& config_path, const std::string& directory) {
  std::vector<std::string> entries{config_path};
  for (const char* name :
       {"agent.yaml", "agent.log", "agent.log.1", "install.log", "state", "status"}) {
    entries.push_back(base::JoinPath(directory, name));
  }
  if (base::DirectoryOf(executablesDir()) == directory)
    entries.push_back(executablesDir());
  return entries;
}

// The agent's entries, then the directory itself once nothing else is left in it.
base::Result<void> purgeDirectory(const std::string& config_path, const std::string& directory,
                                  std::ostream& out) {
  for (const std::string& entry : ownEntries(config_path, directory))
    TRY(removeAll(entry));
  if (::rmdir(directory.c_str()) == 0 || errno == ENOENT) {
    out << "removed      " << directory << "\n";
  } else if (errno == ENOTEMPTY || errno == EEXIST) {
    out << "kept         " << directory
        << " (other files are in it; the agent's own are removed)\n";
  } else {
    return base::Fail(base::Error::Errno("remove " + directory, errno));
  }
  return {};
}

}  // namespace

Outcome<void> cmdUninstall(const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet flags("uninstall", io.err);
  const bool& purge =
      flags.Bool("purge", false, "also remove the configuration, state (certificate) and logs");
  const std::string& config_flag =
      flags.String("config", defaultConfigPath(), "configuration file");
  TRY(parseFlags(flags, args));
  TRY(service::requireAdmin());
  const std::string config_path = TRY(base::AbsolutePath(config_flag));

  // Known before the platform is touched: without a service only a purge goes on.
  const bool installed = service::serviceInstalled();
  if (!installed && !purge)
    return base::Fail("service " + std::string(service::kServiceName) + " is not installed");
  if (purge)
    deregister(config_path, io.out);
  if (installed) {
    TRY(service::uninstallService());
    io.out << "service      " << service::serviceUnitName() << " removed\n";
  } else {
    io.out << "service      " << service::serviceUnitName() << " was not installed\n";
  }
  if (!purge)
    return {};

  TRY(purgeDirectory(config_path, base::DirectoryOf(config_path), io.out));
  TRY(removeAll(executablesDir()));
  io.out << "removed      " << executablesDir() << "\n";
  return {};
}

}  // namespace cli
