// The agent as a service: the parts put together for as long as the service
// runs. It obtains the certificate, then keeps it renewed, runs the address
// cycles on their schedule (sooner after a failure, at once when the trigger
// file appears or the network changes), runs the background updater and the
// network-change watcher, and publishes the status record after each cycle and
// each release check. The parts it is given outlive it; it owns only its tasks.
//
//   agent::Service service({.config = config, .log = logger, .enroller = *enroller,
//                           .cycle = *cycle, .status = status, .installer = installer,
//                           .restart = restart});
//   TRY(service.Run(ctx));  // until ctx is cancelled
#pragma once

#include <functional>
#include <memory>

#include "agent/address_cycle.h"
#include "agent/config.h"
#include "agent/release_installer.h"
#include "agent/run_loop.h"
#include "agent/status_publisher.h"
#include "agent/updater.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "sdk/enroll/enroll.h"
#include "sdk/identity/identity.h"

namespace agent {

// The identity an agent of this configuration enrolls with and is known by.
identity::Identity AgentIdentity(const Config& config);

class Service {
 public:
  struct Parts {
    // Read at each step; the bootstrap credential is removed from it (and its file).
    Config& config;
    std::shared_ptr<base::Logger> log;
    enroll::Enroller& enroller;
    AddressCycle& cycle;
    StatusPublisher& status;
    // Installs into the directory the service's executables are in.
    ReleaseInstaller installer;
    // Called after the updater installed a release; may be empty.
    std::function<void()> restart;
  };

  explicit Service(Parts parts);

  // Obtains the certificate (its error is returned unchanged), announces the
  // agent in the log and the status file, removes the bootstrap credential from
  // the configuration file, starts the certificate renewal, the background
  // updater (unless AutoUpdate is "off") and the network-change watcher, and runs
  // cycles: at once, every interval (sooner after a failure), and forced when
  // the trigger file appears or the network changes. After each cycle it
  // publishes the status record. When ctx is cancelled it marks the record as
  // not running and returns success, once its tasks have ended.
  base::Result<void> Run(const base::Context& ctx, const RunTimings& timings = {});

  // The background updater: checks for a release on its schedule until ctx
  // ends, records each outcome in the status file and, when `apply` is set,
  // installs a newer release and calls restart. It ends after the first
  // installation.
  void RunUpdater(const base::Context& ctx, bool apply, const UpdaterTimings& timings = {});

 private:
  // One cycle of the run loop and its status update; `failures` counts the failed
  // cycles in a row. Returns the delay until the next regular cycle.
  base::Duration runCycle(const base::Context& ctx, bool force, int& failures,
                          base::Duration retry_base);
  void scrubCredentials();
  // One check, and in apply mode the installation it calls for; true when the
  // updater is done (a release was installed, or ctx ended during the step).
  bool updateOnce(const base::Context& ctx, bool apply);

  Config& config_;
  std::shared_ptr<base::Logger> log_;
  enroll::Enroller& enroller_;
  AddressCycle& cycle_;
  StatusPublisher& status_;
  ReleaseInstaller installer_;
  std::function<void()> restart_;
};

}  // namespace agent
