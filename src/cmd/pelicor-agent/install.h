// The install command's own pieces: where the executable goes and how it gets
// there, and the transcript that keeps the command's report next to the
// configuration.
//
//   InstallLog report = installLog("/srv/pelicor-agent", out);  // empties install.log
//   std::string executable = TRY(installBinary());   // /srv/pelicor-agent/bin/pelicor-agent
//   report.Print("binary       " + executable + "\n");  // out, then the file
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace cli {

// Prints report text to the command's output and repeats it in the install log.
class InstallLog {
 public:
  // Without a file, the text goes to out only.
  InstallLog(base::UniqueFd file, std::ostream& out) : file_(std::move(file)), out_(&out) {}

  void Print(std::string_view text);

 private:
  base::UniqueFd file_;
  std::ostream* out_;
};

// Opens "install.log" in `directory` (created when missing), emptied, and writes
// the header line "# pelicor-agent install <local RFC 3339 time>" to it. When the
// file cannot be opened the report goes to out alone.
InstallLog installLog(const std::string& directory, std::ostream& out);

// Overwrites with zero bytes, in the process's own argument memory (what ps and
// /proc/<pid>/cmdline show other users), the values of install's --token and
// --activation-key. `args` are the arguments after the program name, already
// copied for parsing; other commands' arguments are left alone.
void blankSecretArguments(std::span<char*> args);

// Copies the running executable into executablesDir() unless it is
// already running from there; returns the installed path.
base::Result<std::string> installBinary();

// Whether the two name the same file: links resolved where they exist, then
// compared exactly after lexical cleaning.
bool samePath(const std::string& a, const std::string& b);

// Replaces `destination` atomically with a copy of `source` (mode 0755), through
// "<destination>.new", so a running copy is never written over. The new file is
// flushed before the rename and the directory after it, so a crash leaves the old
// executable or the whole new one.
base::Result<void> copyFile(const std::string& source, const std::string& destination);

}  // namespace cli
