/*
 * Checks loadConfig in two ways: against the default path, which must be absent, and against a
 * temporary file named through each accepted spelling of the config flag.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/pelicor-agent/commands.h"

namespace cli {
namespace {

TEST(LoadConfig, DefaultsToTheInstalledFile) {
  EXPECT_EQ(defaultConfigPath(), "/srv/pelicor-agent/agent.yaml");
  std::ostringstream output;
  base::FlagSet flags("once", output);
  base::OwnerRights rights;
  // An installed agent's file would load, so the expected missing-file error only holds where none
  // exists.
  if (std::filesystem::exists(defaultConfigPath()))
    GTEST_SKIP() << "an agent is installed here";
  Outcome<agent::Config> config = loadConfig(flags, {}, rights);
  ASSERT_FALSE(config.has_value());
  ASSERT_TRUE(std::holds_alternative<base::Error>(config.error()));
  EXPECT_EQ(std::get<base::Error>(config.error()).text(),
            "agent: read config: open /srv/pelicor-agent/agent.yaml: no such file or directory");
  // The flag set writes its help to the stream it was given, and it shows the default path as the
  // config flag's default.
  flags.PrintDefaults();
  EXPECT_EQ(output.str(),
            "  -config string\n    \tconfiguration file (default "
            "\"/srv/pelicor-agent/agent.yaml\")\n");
}

TEST(LoadConfig, ReadsTheFileNamedByTheFlag) {
  // The process id keeps concurrent runs of this test out of each other's directory.
  std::string dir =
      std::filesystem::temp_directory_path() / ("load-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = dir + "/a.yaml";
  std::ofstream(path) << "tenant: acme\nid: web-1\nstateDir: " << dir << "/state\n";
  // Two dashes, the name=value form and a trailing "--" must all select the same file.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--config", path}, {"-config=" + path}, {"-config", path, "--"}}) {
    SCOPED_TRACE(args.front());
    std::ostringstream output;
    base::FlagSet flags("once", output);
    base::OwnerRights rights;
    Outcome<agent::Config> config = loadConfig(flags, args, rights);
    ASSERT_TRUE(config.has_value()) << output.str();
    EXPECT_EQ(config->path, path);
    EXPECT_EQ(config->Tenant, "acme");
    EXPECT_EQ(config->StatusDir, dir + "/status");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cli
