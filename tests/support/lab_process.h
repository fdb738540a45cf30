// Runs the lab platform (pelicor-lab) for tests: a fresh lab directory and a
// serving lab on loopback ports, stopped and removed again when the Lab goes away.
//
//   auto lab = TRY(labtest::Lab::Start({.cert_lifetime = "30s"}));
//   std::string token = TRY(lab->Token("acme", "office-1"));
//   // agent.yaml: server = lab->api_url(), ca = lab->ca_url(), bundleFile = lab->root_pem()
//
// Also: RunProcess, which runs any program with a bounded wait, and
// BackgroundProcess, which starts one and leaves it running.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace labtest {

// The directory of the project's executables (build/bin).
std::string BinDir();

struct LabOptions {
  std::string cert_lifetime{};  // a duration text ("30s"); empty: the lab's default
  bool echo = false;            // also serve the echo service
  std::string echo_answer{};    // the echo service's fixed answer; empty: the caller's address
  bool ipv6 = false;            // listen on [::1] instead of 127.0.0.1
  std::string release_key{};    // sign releases with this Ed25519 key file; empty: a new key
};

// The test-only release signing key, whose public half test programs trust.
std::string TestReleaseKey();

class Lab {
 public:
  // Initialises a lab in a new temporary directory and serves it, waiting (at
  // most 30 s) until the lab reports "ready".
  static base::Result<std::unique_ptr<Lab>> Start(LabOptions options = {});

  class Passkey {
    friend class Lab;
    Passkey() = default;
  };
  explicit Lab(Passkey) {}
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;
  // Stops the lab (SIGTERM, then SIGKILL after 10 s) and removes its directory.
  ~Lab();

  const std::string& dir() const { return dir_; }
  const std::string& ca_url() const { return ca_url_; }
  const std::string& api_url() const { return api_url_; }
  const std::string& echo_url() const { return echo_url_; }
  std::string root_pem() const { return dir_ + "/root.pem"; }
  std::string release_public_key_pem() const { return dir_ + "/release-pub.pem"; }
  pid_t pid() const { return pid_; }

  // Runs `pelicor-lab ARGS`; the trimmed standard output, or an error holding
  // the exit status and standard error.
  base::Result<std::string> Run(const std::vector<std::string>& args) const;
  base::Result<std::string> Token(const std::string& tenant, const std::string& id) const;
  base::Result<std::string> ActivationKey(const std::string& tenant) const;
  // `pelicor-lab fault DIR PATH OPTIONS...`, e.g. {"--status", "500", "--body", "x"}.
  base::Result<void> Fault(const std::string& path, const std::vector<std::string>& options) const;
  base::Result<void> ClearFaults() const;
  // What the serving lab has written to its standard error so far.
  std::string Log() const;
  // Stops the lab now; the exit status of the lab process (0 after a clean stop).
  base::Result<int> Stop();
  // Stops the lab and serves the same directory again, on new ports.
  base::Result<void> Restart();
  // What serve printed before "ready" besides the service addresses: a line for
  // each fault in force.
  const std::vector<std::string>& StartupNotes() const { return notes_; }

 private:
  base::Result<void> serve();

  std::vector<std::string> serve_argv_;
  std::vector<std::string> notes_;
  std::string dir_;
  std::string ca_url_;
  std::string api_url_;
  std::string echo_url_;
  std::string log_path_;
  pid_t pid_ = -1;
};

// The preload library that breaks one file step of a program (fault_shim.cpp):
// FaultShimEnv({"PELICOR_FAULT_PATH=agent.yaml", "PELICOR_FAULT_OP=write", ...})
// gives the environment entries for RunProcess and BackgroundProcess.
std::string FaultShim();
// Sanitized programs need their runtime first among their libraries, so the
// library is not preloaded into them: tests that need it skip there.
inline constexpr bool kFaultShimUsable =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#else
    true;
#endif
// `shim` names a copy of the library, for a user who cannot reach the build's.
std::vector<std::string> FaultShimEnv(std::vector<std::string> settings,
                                      const std::string& shim = FaultShim());

// Runs a program, collecting exit status, stdout, stderr; bounded by a timeout (kills on expiry).
struct ProcessResult {
  int exit_status;  // the exit code, or 128 plus the signal number
  std::string out, err;
};
base::Result<ProcessResult> RunProcess(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds timeout,
                                       const std::vector<std::string>& extra_env = {},
                                       const std::string& stdin_text = "");

// A program left running in the background, its standard output and error
// appended to a file; killed (SIGKILL) and reaped on destruction unless it ended.
class BackgroundProcess {
 public:
  static base::Result<std::unique_ptr<BackgroundProcess>> Start(
      const std::vector<std::string>& argv, const std::string& output_path,
      const std::vector<std::string>& extra_env = {});

  explicit BackgroundProcess(pid_t pid) : pid_(pid) {}
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  ~BackgroundProcess();

  pid_t pid() const { return pid_; }
  void Signal(int signal) const;
  // The exit status (128 plus the signal number when killed), or nullopt while
  // it is still running after `timeout`; `usage`, when given, receives the
  // resource usage of the ended process.
  std::optional<int> Wait(std::chrono::milliseconds timeout, rusage* usage = nullptr);

 private:
  pid_t pid_;
  std::optional<int> exit_status_;
};

}  // namespace labtest
