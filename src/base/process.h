// Runs an outside program and collects what it says. The program is looked up on
// PATH and started directly, never through a shell, with no input and an empty
// signal mask; its standard output and standard error are kept together for the
// caller's error message:
//
//   base::ProgramRun run = base::RunProgram("systemctl", {"restart", "pelicor-agent"});
//   if (run.error) ...  // "exit status 1", with the program's words in run.output
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

// The outcome of one run of an outside program: its standard output and standard
// error together, and an error when it could not be started ("exec useradd: no
// such file or directory") or did not exit with status 0 ("exit status 9",
// "signal: killed").
struct ProgramRun {
  std::string output;
  std::optional<Error> error;
};

// Runs `program`, looked up on PATH, with `args` and no input, and waits for it.
// The child starts with no signal blocked, whatever the caller blocks.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args);

}  // namespace base
