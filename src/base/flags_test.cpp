/*
 * Tests FlagSet through a fixture shaped like a real command's flags, checking the parsed values,
 * the leftover arguments and the exact text printed. kInstallUsage is the full expected flag list,
 * so a change to the sort order, the indentation, the value names or the default formatting shows
 * up in the comparisons. Each case builds a fresh fixture, so no parse sees values left over from
 * another.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

namespace base {
namespace {

using namespace std::chrono_literals;

// The flags of a typical command, with the texts they print.
struct InstallFlags {
  // Members are initialised in declaration order, so the stream exists before the FlagSet that
  // keeps a pointer to it.
  std::ostringstream output;
  FlagSet flags{"install", output};
  // These references point into storage owned by `flags` and stay valid as long as the fixture.
  std::string& config =
      flags.String("config", "/srv/pelicor-agent/agent.yaml", "configuration file");
  std::string& tenant = flags.String("tenant", "", "tenant identifier");
  bool& check = flags.Bool("check", false, "only report");
  bool& replace = flags.Bool("replace", true, "reinstall over an existing service");
  bool& v = flags.Bool("v", false, "verbose");
  Duration& interval = flags.Duration("interval", 5min, "address check `period`");
  // A zero default (0s) prints no "(default ...)", unlike interval's 5m0s.
  Duration& heartbeat = flags.Duration("heartbeat", 0s, "longest time between pushes");
};

// The flags appear sorted by name; check's false default is omitted while replace's true is shown,
// and one-letter -v keeps its help on the same line.
constexpr const char* kInstallUsage =
    "Usage of install:\n"
    "  -check\n"
    "    \tonly report\n"
    "  -config string\n"
    "    \tconfiguration file (default \"/srv/pelicor-agent/agent.yaml\")\n"
    "  -heartbeat duration\n"
    "    \tlongest time between pushes\n"
    "  -interval period\n"
    "    \taddress check period (default 5m0s)\n"
    "  -replace\n"
    "    \treinstall over an existing service (default true)\n"
    "  -tenant string\n"
    "    \ttenant identifier\n"
    "  -v\tverbose\n";

TEST(FlagSet, ParsesValuesInEveryForm) {
  struct Case {
    std::vector<std::string> args;
    std::string config, tenant;
    bool check;
    Duration interval;
    std::vector<std::string> rest;
  };
  const std::string default_config = "/srv/pelicor-agent/agent.yaml";
  // Notable cases: "-check false" sets check and leaves "false" as an argument; "extra" ends the
  // parse before "-check"; a lone "-" ends it too; only the first "--" is consumed.
  const Case cases[] = {
      {{}, default_config, "", false, 5min, {}},
      {{"-config", "/tmp/a.yaml"}, "/tmp/a.yaml", "", false, 5min, {}},
      {{"--config", "/tmp/a.yaml"}, "/tmp/a.yaml", "", false, 5min, {}},
      {{"-config=/tmp/a.yaml"}, "/tmp/a.yaml", "", false, 5min, {}},
      {{"--config=/tmp/a=b.yaml"}, "/tmp/a=b.yaml", "", false, 5min, {}},
      {{"-config="}, "", "", false, 5min, {}},
      {{"-config", "-check"}, "-check", "", false, 5min, {}},
      {{"-check"}, default_config, "", true, 5min, {}},
      {{"--check=false"}, default_config, "", false, 5min, {}},
      {{"-check=T"}, default_config, "", true, 5min, {}},
      {{"-check", "false"}, default_config, "", true, 5min, {"false"}},
      {{"-interval", "90s", "--tenant", "acme"}, default_config, "acme", false, 90s, {}},
      {{"-interval=1h30m"}, default_config, "", false, 90min, {}},
      {{"-tenant", "a", "-tenant", "b"}, default_config, "b", false, 5min, {}},
      {{"extra", "-check"}, default_config, "", false, 5min, {"extra", "-check"}},
      {{"-check", "-", "-tenant", "x"}, default_config, "", true, 5min, {"-", "-tenant", "x"}},
      {{"-check", "--", "-tenant", "x"}, default_config, "", true, 5min, {"-tenant", "x"}},
      {{"--", "--"}, default_config, "", false, 5min, {"--"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    InstallFlags f;
    // With AllowArguments, leftovers land in Args instead of failing the parse.
    f.flags.AllowArguments();
    ParseResult result = f.flags.Parse(c.args);
    ASSERT_TRUE(result.ok()) << result.message;
    EXPECT_EQ(f.config, c.config);
    EXPECT_EQ(f.tenant, c.tenant);
    EXPECT_EQ(f.check, c.check);
    EXPECT_EQ(f.interval, c.interval);
    EXPECT_EQ(f.flags.Args(), c.rest);
    // A successful parse prints nothing.
    EXPECT_EQ(f.output.str(), "");
  }
}

TEST(FlagSet, ReportsWhichFlagsWereGiven) {
  InstallFlags f;
  // An empty value still marks tenant as set, and "-replace=false" turns off a default-true flag.
  ASSERT_TRUE(f.flags.Parse({"-tenant", "", "-replace=false"}).ok());
  EXPECT_TRUE(f.flags.IsSet("tenant"));
  EXPECT_TRUE(f.flags.IsSet("replace"));
  EXPECT_FALSE(f.replace);
  EXPECT_FALSE(f.flags.IsSet("config"));
  EXPECT_FALSE(f.flags.IsSet("nosuch"));
}

TEST(FlagSet, BadFlagsPrintTheMessageAndTheFlagList) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nosuch=1"}, "flag provided but not defined: -nosuch"},
      {{"-Config", "a"}, "flag provided but not defined: -Config"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-check", "--interval"}, "flag needs an argument: -interval"},
      {{"-interval", "x"}, "invalid value \"x\" for flag -interval: parse error"},
      {{"-interval", "300"}, "invalid value \"300\" for flag -interval: parse error"},
      {{"-check=yes"}, "invalid boolean value \"yes\" for -check: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      // An argument would end the flags and hide those after it.
      {{"extra", "-config", "a.yaml"}, "unexpected argument \"extra\""},
      {{"-check", "false"}, "unexpected argument \"false\""},
      {{"-config", "a.yaml", "--", "-tenant"}, "unexpected argument \"-tenant\""},
      {{"-"}, "unexpected argument \"-\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    InstallFlags f;
    ParseResult result = f.flags.Parse(c.args);
    EXPECT_EQ(result.status, ParseStatus::error);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(f.output.str(), c.message + "\n" + kInstallUsage);
  }
}

TEST(FlagSet, HelpFlagsPrintTheFlagList) {
  // "-help=x" is still help, because the value is split off before the lookup.
  for (std::string help : {"-h", "-help", "--help", "--h", "-help=x"}) {
    SCOPED_TRACE(help);
    InstallFlags f;
    ParseResult result = f.flags.Parse({"-check", help, "-tenant", "x"});
    EXPECT_EQ(result.status, ParseStatus::help);
    EXPECT_EQ(f.output.str(), kInstallUsage);
    // Parsing stops at the help flag: check, before it, was set; tenant, after it, was not.
    EXPECT_TRUE(f.check);
    EXPECT_EQ(f.tenant, "");
  }
}

TEST(FlagSet, DefinedHelpFlagIsAnOrdinaryFlag) {
  std::ostringstream output;
  FlagSet flags("cmd", output);
  // A defined "h" shadows the built-in help, while "-help" still prints the list.
  bool& h = flags.Bool("h", false, "host mode");
  ParseResult result = flags.Parse({"-h"});
  EXPECT_TRUE(result.ok());
  EXPECT_TRUE(h);
  EXPECT_EQ(flags.Parse({"-help"}).status, ParseStatus::help);
  // Only the second parse printed anything; the first succeeded silently.
  EXPECT_EQ(output.str(), "Usage of cmd:\n  -h\thost mode\n");
}

TEST(FlagSet, FlagListHandlesEmptySetsAndMultiLineHelp) {
  std::ostringstream output;
  FlagSet empty("uninstall", output);
  empty.Usage();
  EXPECT_EQ(output.str(), "Usage of uninstall:\n");

  std::ostringstream multi_output;
  FlagSet multi("run", multi_output);
  // Quote escapes the quotes and the tab in the default, as the expected text shows.
  multi.String("log", "a \"b\"\t", "first line\nsecond line");
  // A backquoted word inside a word still names the value: "short `name`d" prints as "short
  // named".
  multi.String("x", "", "short `name`d");
  multi.PrintDefaults();
  EXPECT_EQ(multi_output.str(),
            "  -log string\n    \tfirst line\n    \tsecond line (default \"a \\\"b\\\"\\t\")\n"
            "  -x name\n    \tshort named\n");
}

// What a command's dispatcher turns into the exit status: help, a bad flag, or
// flags that ended with "--" and nothing after them.
TEST(FlagSet, ParseSaysHowItWentWithoutEndingTheProcess) {
  struct Case {
    std::vector<std::string> args;
    ParseStatus status;
    std::string output;
  };
  const std::string flag_list =
      "Usage of once:\n  -config string\n    \tconfiguration file (default "
      "\"/srv/pelicor-agent/agent.yaml\")\n";
  const Case cases[] = {
      {{"-x"}, ParseStatus::error, "flag provided but not defined: -x\n" + flag_list},
      {{"--help"}, ParseStatus::help, flag_list},
      {{"--config", "a", "extra"},
       ParseStatus::error,
       "unexpected argument \"extra\"\n" + flag_list},
      {{"--config", "a", "--"}, ParseStatus::ok, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::ostringstream output;
    FlagSet flags("once", output);
    std::string& config =
        flags.String("config", "/srv/pelicor-agent/agent.yaml", "configuration file");
    EXPECT_EQ(flags.Parse(c.args).status, c.status);
    EXPECT_EQ(output.str(), c.output);
    if (c.status == ParseStatus::ok)
      EXPECT_EQ(config, "a");
  }
}

}  // namespace
}  // namespace base
