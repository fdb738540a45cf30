// pelicor-lab: a small platform on loopback for tests and demos.
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "lab/commands.h"

namespace {

// An explicit help request prints this text to stdout and exits 0; running with no words prints it
// to stderr and exits 2.
constexpr const char* kUsage = R"(usage: pelicor-lab <command> [arguments]

A lab platform for tests and demos: a certificate authority, a DNS-update API
and an address echo service, with their keys and state in one directory DIR.

Commands:
  init DIR [--force] [--release-key FILE]
      Create DIR with a root CA (root.pem, root.key), a server certificate for
      127.0.0.1, ::1 and localhost (server.pem, server.key) and a release
      signing key (release.key, release-pub.pem): a new one, or the Ed25519
      private key in FILE (PEM).
  serve DIR [--ca ADDR:PORT] [--api ADDR:PORT] [--echo ADDR:PORT]
            [--echo-answer IP] [--cert-lifetime DURATION] [--zone ZONE]
      Serve until SIGINT or SIGTERM. Prints "ca URL", "api URL", "echo URL"
      (with --echo), a "fault PATH: ..." line for each fault in force, and
      "ready". Addresses default to 127.0.0.1:0 (a free port); an address in
      use is refused. Write IPv6 as [::1]:0. Certificates live 90 days unless
      --cert-lifetime says otherwise; records are named ID.TENANT.ZONE with
      ZONE lab.pelicor.test unless --zone says otherwise.
  token DIR --tenant T --id ID
      Print a one-time enrollment token for agent ID of tenant T.
  activation-key DIR --tenant T
      Print a reusable activation key for tenant T.
  notice DIR --tenant T (TEXT | --clear)
      Set or clear the subscription notice sent to tenant T's agents.
  publish DIR --version vX.Y.Z [--agent FILE [--tray FILE]]
              [--agent-arm64 FILE [--tray-arm64 FILE]] [--notes TEXT]
              [--channel NAME]
      Publish a release signed with DIR/release.key, with a build for
      linux/amd64 (--agent, --tray), for linux/arm64 (--agent-arm64,
      --tray-arm64) or for both.
  records DIR
      List the DNS records: name, A, AAAA, updated, changed.
  fault DIR PATH [--status N] [--body TEXT] [--content-type T]
                 [--delay DURATION] [--hang] [--times N]
  fault DIR PATH --clear
  fault DIR --clear-all
      Make the CA or API answer requests for PATH with a status and body,
      after a delay, or not at all (--hang), for the next N requests or until
      cleared. A running lab picks faults up with the next request; they are
      kept in DIR and stay in force after a restart.
  help
      Show this text.

Exit status: 0 success, 1 failure, 2 command-line error.
)";

using Command = std::function<base::Result<void>(const lab::Arguments&)>;

// Scans the command's own arguments for a help flag and stops at "--", so {"fault","--","-h"}
// gives false while {"--id","--help"} gives true.
bool wantsHelp(const lab::Arguments& args) {
  for (const std::string& word : args) {
    if (word == "--")
      return false;
    if (word == "-h" || word == "-help" || word == "--help")
      return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Drops the program name; the first remaining word picks the command and the rest become its
  // arguments.
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  std::string name = words.front();
  lab::Arguments args(words.begin() + 1, words.end());
  // Help is checked before the logger and command table exist, so "pelicor-lab serve DIR --help"
  // prints usage and exits 0 without starting anything.
  if (name == "help" || name == "-h" || name == "-help" || name == "--help" || wantsHelp(args)) {
    std::cout << kUsage;
    return 0;
  }

  // The logger writes to file descriptor 2 (stderr). Only serve's entry captures it, by reference,
  // so it must outlive the command call below.
  base::Logger log({base::FdSink(2)});
  // Each entry adapts one command to the shared Command signature and binds stdout as its output.
  // An unknown name finds no entry and exits 2.
  const std::map<std::string, Command> commands = {
      {"init", [](const auto& a) { return lab::cmdInit(a, std::cout); }},
      {"serve", [&log](const auto& a) { return lab::cmdServe(a, std::cout, log); }},
      {"token", [](const auto& a) { return lab::cmdToken(a, std::cout); }},
      {"activation-key", [](const auto& a) { return lab::cmdActivationKey(a, std::cout); }},
      {"notice", [](const auto& a) { return lab::cmdNotice(a, std::cout); }},
      {"publish", [](const auto& a) { return lab::cmdPublish(a, std::cout); }},
      {"records", [](const auto& a) { return lab::cmdRecords(a, std::cout); }},
      {"fault", [](const auto& a) { return lab::cmdFault(a, std::cout); }},
  };
  auto command = commands.find(name);
  if (command == commands.end()) {
    std::cerr << "error: unknown command \"" << name << "\"\nrun 'pelicor-lab help' for usage\n";
    return 2;
  }
  // Standard output is flushed before any error text is written. When both streams go to one
  // terminal, the command's output then appears before the error message.
  base::Result<void> result = command->second(args);
  std::cout.flush();
  if (result)
    return 0;
  // An invalid_argument error counts as a command-line mistake and exits 2 with the usage hint.
  // Any other failure exits 1, matching the exit statuses in the usage text.
  if (result.error().code() == base::Code::invalid_argument) {
    std::cerr << "error: " << result.error().text() << "\nrun 'pelicor-lab help' for usage\n";
    return 2;
  }
  // The command name prefixes the error, giving text such as "error: publish: <error text>".
  std::cerr << "error: " << name << ": " << result.error().text() << "\n";
  return 1;
}
