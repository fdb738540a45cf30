/*
 * Runs the built agent executable as a child process and checks its command dispatch byte for
 * byte: exit status, stdout and stderr for no arguments, help and version words, unknown commands,
 * the once command's configuration and flag errors, and the flag parsing of every other command.
 * Every test goes through the agent helper, which puts the binary path in front of the arguments.
 * kUsage and kOnceFlags hold the exact texts the binary must print. Across these cases errors and
 * usage go to stderr, stdout stays empty except for version, and the exit status is 0 for help and
 * version, 2 for usage errors and 1 for configuration errors.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "sdk/version/version.h"
#include "support/lab_process.h"
#include "support/temp_dir.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

using namespace std::chrono_literals;

// The complete top-level usage text. Tests compare whole strings, so any change to the wording in
// the binary must be repeated here.
constexpr const char* kUsage =
    "pelicor-agent - Olvenar dynamic DNS agent\n"
    "\n"
    "Usage:\n"
    "  pelicor-agent install --tenant <t> --id <id> (--token <olvtok_...> | --activation-key "
    "<olvact_...>) [options]\n"
    "      Install as a system service: writes /srv/pelicor-agent/agent.yaml, copies the binary, "
    "enrolls the\n"
    "      certificate now (fails fast on a bad credential) and starts the service.\n"
    "      --token = one-time token from the operator; --activation-key = the\n"
    "      tenant's activation key (customer self-enrollment). --replace reinstalls\n"
    "      over an existing service.\n"
    "      Options: --server, --ca, --interval 5m, --heartbeat 1h,\n"
    "               --ipv4 auto|observed|off|static:<ip>|interface:<name> (default auto)\n"
    "               --ipv6 off|auto|observed|static:<ip>|interface:<name> (default off)\n"
    "               --token-file <path>, --bundle <root.pem> (lab only)\n"
    "  pelicor-agent uninstall [--purge]      Stop and remove the service (--purge also removes "
    "state)\n"
    "  pelicor-agent run [--config <path>]    Run in the foreground (what the service executes)\n"
    "  pelicor-agent once [--config <path>]   Detect and push once, then exit\n"
    "  pelicor-agent status [--config <path>] Show identity, certificate and the published "
    "record\n"
    "  pelicor-agent update [--check]         Install the latest signed release (admin/root); "
    "--check only reports\n"
    "  pelicor-agent version\n";

// The flag list of once, printed after a flag error or for a help flag. Flags are listed with one
// dash even though users may type two.
constexpr const char* kOnceFlags =
    "Usage of once:\n"
    "  -config string\n"
    "    \tconfiguration file (default \"/srv/pelicor-agent/agent.yaml\")\n";

// Runs the agent with a 30-second limit. When the process cannot be run, it records a non-fatal
// failure and returns status -1 with empty output, so the caller's expectations fail instead of
// reading a missing result.
labtest::ProcessResult agent(std::vector<std::string> args) {
  args.insert(args.begin(), labtest::BinDir() + "/pelicor-agent");
  base::Result<labtest::ProcessResult> result = labtest::RunProcess(args, 30s);
  if (!result) {
    ADD_FAILURE() << result.error().text();
    return {-1, "", ""};
  }
  return *result;
}

// With no arguments the usage counts as an error: it goes to stderr with status 2.
TEST(Dispatch, NoArgumentsPrintsTheUsage) {
  labtest::ProcessResult run = agent({});
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, kUsage);
}

// A help word wins over whatever follows it: the trailing --config is ignored and the status is 0.
TEST(Dispatch, HelpWordsPrintTheUsage) {
  for (std::string word : {"help", "-h", "--help"}) {
    SCOPED_TRACE(word);
    labtest::ProcessResult run = agent({word, "--config", "/tmp/other.yaml"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kUsage);
  }
}

// Every version spelling prints one line that matches the pattern, and any extra arguments are
// ignored. The pattern ends with the platform name from the version header.
TEST(Dispatch, VersionWordsPrintOneLineWhateverFollows) {
  const std::regex version_line(
      R"(pelicor-agent v[0-9A-Za-z.+-]+ \(commit [0-9a-z]+, built [0-9TZ:-]+\) )" +
      std::string(version::kPlatform) + "\n");
  // Holds the first output seen, so that all five runs must print the identical line.
  std::string first;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"version"}, {"-version"}, {"--version"}, {"version", "extra"}, {"--version", "-x"}}) {
    SCOPED_TRACE(args.front());
    labtest::ProcessResult run = agent(args);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(std::regex_match(run.out, version_line)) << run.out;
    if (first.empty())
      first = run.out;
    EXPECT_EQ(run.out, first);
  }
}

// A separate test build of the binary adds a note to its version line that it trusts the test
// release key.
TEST(Dispatch, TestBuildSaysThatItTrustsTheTestReleaseKey) {
  auto run = labtest::RunProcess({labtest::BinDir() + "/pelicor-agent-test", "version"}, 30s);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_status, 0);
  EXPECT_TRUE(std::regex_match(
      run->out,
      std::regex(R"(pelicor-agent v[0-9A-Za-z.+-]+ \(commit [0-9a-z]+, built [0-9TZ:-]+\) )" +
                 std::string(version::kPlatform) +
                 R"( \(test build: trusts the test release key\)\n)")))
      << run->out;
}

// The unknown word is quoted with escapes: a tab becomes \t and a double quote becomes \". The
// empty word is quoted too, so an empty argument gives status 2 and an unknown command message
// rather than the plain usage.
TEST(Dispatch, UnknownWordsAreQuotedBeforeTheUsage) {
  const std::pair<std::string, std::string> cases[] = {
      {"Run", "\"Run\""},
      {"-help", "\"-help\""},
      {"--version2", "\"--version2\""},
      {"a\tb", "\"a\\tb\""},
      {"say \"x\"", "\"say \\\"x\\\"\""},
      {"", "\"\""},
  };
  for (const auto& [word, quoted] : cases) {
    SCOPED_TRACE(quoted);
    labtest::ProcessResult run = agent({word, "--config", "/tmp/other.yaml"});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "unknown command " + quoted + "\n\n" + kUsage);
  }
}

// Each case writes the configuration, or leaves it absent, then runs once. It expects status 1,
// nothing on stdout, and the message on stderr with the prefix "error: " and one final newline.
TEST(Once, ReportsConfigurationErrorsOnOneErrorLine) {
  TempDir dir;
  std::string path = dir.path() + "/agent.yaml";
  const std::string valid = "tenant: acme\nid: web-1\nstateDir: " + dir.path() + "/state\n";
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file
    std::string error;
  };
  const Case cases[] = {
      {"missing file", std::nullopt,
       "agent: read config: open " + path + ": no such file or directory"},
      {"empty file", "", "agent: parse config " + path + ": EOF"},
      {"comments only", "# agent.yaml\n", "agent: parse config " + path + ": EOF"},
      {"bare number", valid + "interval: 300\n",
       "agent: parse config " + path +
           ": line 4: interval must be a duration with a unit such as 300s or 5m, not the number "
           "300"},
      {"misspelt key", valid + "ipv4:\n  mode: static\n  adress: 192.0.2.1\n",
       "agent: parse config " + path + ": line 6: unknown key \"adress\" in ipv4"},
      {"repeated key", valid + "id: web-2\n",
       "agent: parse config " + path + ": line 4: key \"id\" already set at line 2"},
      {"invalid", "id: web-1\ninterval: 10s\n",
       "agent: invalid config: tenant and id are required\nstateDir is required\n"
       "interval must be at least 30s"},
  };
  // Alternates between cases, so cases 1, 3, 5 and 7 use "--config path" and cases 2, 4 and 6 use
  // "-config=path". Each syntax is covered across the set, not within each case.
  bool equals_form = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first means the missing-file case really has no file, and the text of one
    // case never carries into the next.
    std::filesystem::remove(path);
    if (c.text)
      dir.Write("agent.yaml", *c.text);
    // Both flag forms.
    std::vector<std::string> args = equals_form ? std::vector<std::string>{"-config=" + path}
                                                : std::vector<std::string>{"--config", path};
    equals_form = !equals_form;
    args.insert(args.begin(), "once");
    labtest::ProcessResult run = agent(args);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "error: " + c.error + "\n");
  }
}

TEST(Once, FlagErrorsPrintTheMessageAndTheFlagList) {
  // An error reports a double-dash flag with one dash. Three dashes are a syntax error. A
  // positional word before the flags is rejected. Each case gives status 2, with the message
  // followed by the flag list.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--conf", "a"}, "flag provided but not defined: -conf"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"---config=a"}, "bad flag syntax: ---config=a"},
      {{"extra", "--config", "agent.yaml"}, "unexpected argument \"extra\""},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    std::vector<std::string> command = args;
    command.insert(command.begin(), "once");
    labtest::ProcessResult run = agent(command);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, message + "\n" + kOnceFlags);
  }
}

// Asking for help is not an error: the flag list goes to stderr and the status is 0.
TEST(Once, HelpFlagsPrintTheFlagList) {
  for (std::string help : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(help);
    labtest::ProcessResult run = agent({"once", help});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kOnceFlags);
  }
}

// Each of the five commands has its own flag set. Only the start of stderr is checked, because the
// flag lists differ from command to command.
TEST(Commands, EachCommandParsesItsOwnFlags) {
  for (std::string word : {"run", "status", "update", "install", "uninstall"}) {
    SCOPED_TRACE(word);
    labtest::ProcessResult run = agent({word, "--no-such-flag"});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("flag provided but not defined: -no-such-flag\nUsage of " +
                                    word + ":\n"))
        << run.err;

    // A stray positional word is rejected even when valid flags follow it.
    run = agent({word, "stray", "--config", "agent.yaml"});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_TRUE(run.err.starts_with("unexpected argument \"stray\"\nUsage of " + word + ":\n"))
        << run.err;

    run = agent({word, "-h"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(run.err.starts_with("Usage of " + word + ":\n")) << run.err;
  }
}

}  // namespace
