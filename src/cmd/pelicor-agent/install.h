// The install command's own pieces: where the executable goes and how it gets
// there, and the transcript that keeps the command's report next to the
// configuration. The uninstall command shares the executables directory.
//
//   InstallLog report = installLog("/srv/pelicor-agent");   // empties install.log
//   std::string executable = TRY(installBinary());          // /srv/pelicor-agent/bin/pelicor-agent
//   report.Print("binary       " + executable + "\n");       // standard output, then the file
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

// Fixed, whatever directory the configuration lives in.
inline constexpr std::string_view kExecutablesDir = "/srv/pelicor-agent/bin";

// Prints report text to standard output and repeats it in the install log.
class InstallLog {
 public:
  // Without a file, the text goes to standard output only.
  explicit InstallLog(base::UniqueFd file) : file_(std::move(file)) {}

  void Print(std::string_view text);

 private:
  base::UniqueFd file_;
};

// Opens "install.log" in `directory` (created when missing), emptied, and writes
// the header line "# pelicor-agent install <local RFC 3339 time>" to it. When the
// file cannot be opened the report goes to standard output alone.
InstallLog installLog(const std::string& directory);

// Overwrites with zero bytes, in the process's own argument memory (what ps and
// /proc/<pid>/cmdline show other users), the values of install's --token and
// --activation-key. `args` are the arguments after the program name, already
// copied for parsing; other commands' arguments are left alone.
void blankSecretArguments(std::span<char*> args);

// Copies the running executable into the executables directory unless it is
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
