// The configuration file: loading, defaults, validation, saving and the removal
// of the bootstrap credential. Longer than most test files: the tables of files
// the strict decoder accepts and refuses, the texts a save must round-trip, and
// the full-disk scene of the credential's removal share one set of helpers.
#include "agent/config.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "base/files.h"
#include "support/private_mounts.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

using namespace std::chrono_literals;
using namespace std::string_literals;
using base::Result;

// The exact comment header Encode puts at the start of every saved file. Tests compare whole files
// against it, and its length marks where the cut-short test starts cutting.
constexpr const char* kHeader =
    "# Olvenar pelicor-agent configuration \u2014 written by `pelicor-agent install`.\n"
    "# The enrollment token is single-use: once the agent holds a certificate it is inert.\n";

constexpr const char* kValidTop =
    "tenant: acme\n"
    "id: web-1\n"
    "stateDir: /srv/x/state\n";

// A record as Load returns it for kValidTop at path.
Config validLoaded(const std::string& path) {
  // Builds the expected record the same way Load builds its result: members set from the file,
  // then ApplyDefaults, then the remembered path. Defaults also derive StatusDir from StateDir, so
  // "/srv/x/state" yields "/srv/x/status".
  Config config;
  config.Tenant = "acme";
  config.ID = "web-1";
  config.StateDir = "/srv/x/state";
  config.ApplyDefaults();
  config.path = path;
  return config;
}

// Each case writes the same file name, loads it, and compares the whole record with validLoaded
// after the case's own changes. An empty expect means the file's values equal the defaults. For
// example, 300s and 5m both equal the default interval of 5 minutes, and a zero or negative
// interval is treated as unset and replaced.
TEST(Load, ReadsDecodesDefaultsAndRemembersThePath) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string text;
    // Applied to the validLoaded record, so a case lists only the members it expects to differ.
    std::function<void(Config&)> expect;  // changes from validLoaded
  };
  const Case cases[] = {
      {"minimal", kValidTop, [](Config&) {}},
      {"explicit document start", std::string("# agent\n---\n") + kValidTop, [](Config&) {}},
      {"seconds", std::string(kValidTop) + "interval: 300s\n", [](Config&) {}},
      {"minutes", std::string(kValidTop) + "interval: 5m\nheartbeat: 90m\n",
       [](Config& c) { c.Heartbeat = 90min; }},
      {"quoted duration", std::string(kValidTop) + "interval: \"1.5h\"\n",
       [](Config& c) { c.Interval = 90min; }},
      {"zero interval takes the default", std::string(kValidTop) + "interval: 0s\n",
       [](Config&) {}},
      {"negative interval takes the default", std::string(kValidTop) + "interval: -5m\n",
       [](Config&) {}},
      {"null values count as absent",
       std::string(kValidTop) + "server: ~\nca: null\ninterval:\nipv4:\nipv6: ~\n", [](Config&) {}},
      {"unquoted off is a text", std::string(kValidTop) + "ipv6:\n  mode: off\n",
       [](Config& c) { c.IPv6.Mode = "off"; }},
      {"numbers and booleans are texts in text fields",
       "tenant: 300\nid: true\nstateDir: 0x1f\nautoUpdate: \"off\"\n",
       [](Config& c) {
         // This case does not start from kValidTop. StateDir "0x1f" is relative, so the derived
         // status directory is the sibling "status", as for "state" in the lexical table. The
         // quoted "off" replaces the autoUpdate default "check".
         c.Tenant = "300";
         c.ID = "true";
         c.StateDir = "0x1f";
         c.StatusDir = "status";
         c.AutoUpdate = "off";
       }},
      {"sources",
       std::string(kValidTop) +
           "ipv4:\n  mode: static\n  address: 192.0.2.1\n"
           "ipv6:\n  mode: auto\n  urls:\n    - https://a.example/\n    - https://b.example/\n",
       [](Config& c) {
         // Designated initializers leave the other IPSource members empty, which matches a mapping
         // that holds only these keys.
         c.IPv4 = IPSource{.Mode = "static", .Address = "192.0.2.1"};
         c.IPv6 = IPSource{.Mode = "auto", .URLs = {"https://a.example/", "https://b.example/"}};
       }},
      {"flow style", "{tenant: acme, id: web-1, stateDir: /srv/x/state, ipv4: {mode: observed}}\n",
       [](Config& c) { c.IPv4.Mode = "observed"; }},
      {"trailing separator on stateDir", "tenant: acme\nid: web-1\nstateDir: /srv/x/state/\n",
       [](Config& c) {
         // A trailing separator leaves an empty last element. The derived status directory
         // therefore lands inside stateDir rather than beside it, the same result the lexical
         // table gives for "/srv/x/state/".
         c.StateDir = "/srv/x/state/";
         c.StatusDir = "/srv/x/state/status";
       }},
      {"later documents are ignored", std::string(kValidTop) + "---\ntenant: other\nbogus: 1\n",
       [](Config&) {}},
      {"later documents are not even parsed",
       std::string(kValidTop) + "...\n--- [unclosed\n: : :\n", [](Config&) {}},
  };
  // SCOPED_TRACE tags every failure with the case name, because all cases share one loop and one
  // file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Write("agent.yaml", c.text);
    Result<Config> loaded = Load(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    // The expected path is the one Write returned, since Load remembers exactly the path it was
    // given.
    Config want = validLoaded(path);
    c.expect(want);
    EXPECT_EQ(*loaded, want);
  }
}

// Decoding problems are reported together, one per line with its line number, after the prefix
// "agent: parse config <path>: ". A YAML syntax error ends the report at that error. Validation
// problems come only once the file decodes, under a different prefix and without line numbers.
TEST(Load, ReportsEveryProblemWithItsLine) {
  TempDir dir;
  std::string path = dir.path() + "/agent.yaml";
  // The prefix every decoding error in the table begins with. The validation cases spell out their
  // own prefix.
  std::string parse = "agent: parse config " + path + ": ";
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"empty file", "", parse + "EOF"},
      {"comments only", "# nothing here\n\n   # still nothing\n", parse + "EOF"},
      {"bare number interval", std::string(kValidTop) + "interval: 300\n",
       parse + "line 4: interval must be a duration with a unit such as 300s or 5m, not the "
               "number 300"},
      {"bare number zero", std::string(kValidTop) + "heartbeat: 0\n",
       parse + "line 4: heartbeat must be a duration with a unit such as 300s or 5m, not the "
               "number 0"},
      {"very long number", std::string(kValidTop) + "interval: " + std::string(30000, '9') + "\n",
       parse +
           "line 4: interval must be a duration with a unit such as 300s or 5m, not the "
           "number " +
           std::string(30000, '9')},
      {"quoted number", std::string(kValidTop) + "interval: \"300\"\n",
       parse + "line 4: interval: time: missing unit in duration \"300\""},
      {"bad duration", std::string(kValidTop) + "updateInterval: 5 min\n",
       parse + "line 4: updateInterval: time: unknown unit \" min\" in duration \"5 min\""},
      {"misspelt key", "tenant: acme\nintervall: 5m\n",
       parse + "line 2: unknown key \"intervall\""},
      {"misspelt nested key",
       std::string(kValidTop) + "ipv4:\n  mode: static\n  adress: 192.0.2.1\n",
       parse + "line 6: unknown key \"adress\" in ipv4"},
      {"repeated key", "tenant: acme\nid: a\ntenant: acme\n",
       parse + "line 3: key \"tenant\" already set at line 1"},
      {"repeated nested key", "ipv6:\n  mode: auto\n  mode: off\n",
       parse + "line 3: key \"mode\" in ipv6 already set at line 2"},
      {"mapping for a text", "tenant:\n  name: acme\n",
       parse + "line 2: tenant must be a text, not a mapping"},
      {"list for a text", "ipv4:\n  mode: [auto]\n",
       parse + "line 2: ipv4.mode must be a text, not a list"},
      {"text for urls", "ipv4:\n  urls: https://a.example/\n",
       parse + "line 2: ipv4.urls must be a list of texts, not the text \"https://a.example/\""},
      {"mapping in urls", "ipv4:\n  urls:\n    - {a: b}\n",
       parse + "line 3: ipv4.urls must hold texts, not a mapping"},
      {"text for a source", "ipv4: auto\n",
       parse + "line 1: ipv4 must be a mapping, not the text \"auto\""},
      {"list document", "- tenant\n",
       parse + "line 1: the configuration must be a mapping, not a list"},
      {"text document", "hello\n",
       parse + "line 1: the configuration must be a mapping, not the text \"hello\""},
      {"all problems together",
       "tenant: acme\nintervall: 5m\ninterval: 300\nipv4:\n  adress: x\ntenant: b\n",
       parse + "line 2: unknown key \"intervall\"\n"
               "line 3: interval must be a duration with a unit such as 300s or 5m, not the number "
               "300\n"
               "line 5: unknown key \"adress\" in ipv4\n"
               "line 6: key \"tenant\" already set at line 1"},
      {"syntax error", "tenant: [acme\n",
       parse + "line 2, column 1: end of sequence flow not found"},
      {"syntax error stops before other problems", "bogus: 1\ntenant: [acme\n",
       parse + "line 3, column 1: end of sequence flow not found"},
      {"only a document start", "---\n",
       "agent: invalid config: tenant and id are required\nstateDir is required"},
      {"validation", "id: web-1\ninterval: 10s\n",
       "agent: invalid config: tenant and id are required\nstateDir is required\n"
       "interval must be at least 30s"},
      // Text that is not UTF-8 could not be saved as it was read.
      {"a Latin-1 byte", "tenant: m\nid: b\nstateDir: /srv/\xe9tat\n",
       parse + "line 3: invalid UTF-8"},
      {"a lone byte", "tenant: m\nid: b\nstateDir: \xff", parse + "line 3: invalid UTF-8"},
      {"in a comment", "# caf\xe9\ntenant: m\nid: b\nstateDir: s\n",
       parse + "line 1: invalid UTF-8"},
      {"an overlong form", "tenant: \xc0\xaf\n", parse + "line 1: invalid UTF-8"},
      {"an encoded surrogate", "id: b\ntenant: \xed\xa0\x80\n", parse + "line 2: invalid UTF-8"},
      {"a cut sequence", "tenant: m\xe2\x82\n", parse + "line 1: invalid UTF-8"},
      {"an escaped surrogate", "tenant: \"\\ud800\"\nid: b\nstateDir: s\n",
       parse + "line 1, column 16: invalid unicode: 55296"},
      {"an escaped surrogate in a list", "ipv4:\n  urls:\n    - \"\\udfff\"\n",
       parse + "line 3, column 14: invalid unicode: 57343"},
      // yaml-cpp reads the escapes \N and \_ as the single bytes 0x85 and 0xA0.
      {"a next-line escape", "tenant: m\nid: b\nstateDir: \"/srv/\\N\"\n",
       parse + "line 3: stateDir is not valid UTF-8 once its escapes are read"},
      {"a no-break space escape in a list", "ipv4:\n  urls:\n    - \"a\\_b\"\n",
       parse + "line 3: ipv4.urls is not valid UTF-8 once its escapes are read"},
  };
  // Write overwrites the one file each time, so every case loads the same path the prefix names.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("agent.yaml", c.text);
    Result<Config> loaded = Load(path);
    // The error text is compared in full, so both the order and the exact wording of the combined
    // messages matter.
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().text(), c.want);
  }
}

TEST(Load, RefusesAFileCutInTheMiddleOfALine) {
  // No path is needed because ParseConfig is called on the text directly. The token and the two
  // URLs add lines and a list to cut through. The IPv6 mode "auto" gives a value whose cut form
  // "au" would also fail mode validation.
  Config config = validLoaded("");
  config.Token = "olvtok_abc";
  config.IPv4.URLs = {"https://echo1.example/ip", "https://echo2.example/ip"};
  config.IPv6.Mode = "auto";
  // A second ApplyDefaults changes nothing, because it only fills unset members; the ApplyDefaults
  // test checks this.
  config.ApplyDefaults();
  // An empty text here can only mean Encode failed, and the assertion below catches that.
  std::string text = config.Encode().value_or("");
  ASSERT_FALSE(text.empty());
  // Cuts start one byte past the header, so every tried prefix holds the whole header plus part of
  // the record.
  std::size_t header_end = std::string(kHeader).size();
  // Cut anywhere after the header: at a line end it is a shorter, whole file;
  // anywhere else Load refuses it with the line it stops in, though many such
  // cuts would read (ipv6 "au" is caught, a shortened URL or stateDir is not).
  int refused = 0;
  for (std::size_t cut = header_end + 1; cut < text.size(); ++cut) {
    std::string part = text.substr(0, cut);
    // Start of the last, partial line. The header guarantees at least one line feed, so rfind
    // always finds one.
    std::size_t last_line = part.rfind('\n') + 1;
    // At a line end, or after the indentation of the next line, nothing is lost.
    if (part.find_first_not_of(' ', last_line) == std::string::npos)
      continue;
    // Only prefixes that end inside a line's content reach this point. A prefix that ends at a
    // line end or within the next line's indentation is a whole, shorter file.
    SCOPED_TRACE(part);
    auto line = std::count(part.begin(), part.end(), '\n') + 1;
    // The path is used only inside messages, so a path that does not exist is fine.
    Result<Config> loaded = ParseConfig(part, "/etc/agent.yaml");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().text(), "agent: parse config /etc/agent.yaml: line " +
                                         std::to_string(line) +
                                         ": the file ends in the middle of a line (cut short?)");
    ++refused;
  }
  // Guards against the loop skipping nearly every cut: a long encoded file must yield many refused
  // prefixes.
  EXPECT_GT(refused, 100);

  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"last line without its line feed, a comment", std::string(kValidTop) + "# end", nullptr},
      {"last line without its line feed, blanks", std::string(kValidTop) + "  ", nullptr},
      {"zero bytes after the text",
       std::string(kValidTop) + "ipv4:\n    mode: auto\n" + std::string(2, '\0'),
       "agent: parse config /etc/agent.yaml: line 6: zero byte: the file is damaged"},
      {"a value without its line feed", std::string(kValidTop) + "logFile: /var/log/a.log",
       "agent: parse config /etc/agent.yaml: line 4: the file ends in the middle of a line "
       "(cut short?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> loaded = ParseConfig(c.text, "/etc/agent.yaml");
    // A null error marks a case that must load.
    if (c.error == nullptr) {
      EXPECT_TRUE(loaded.has_value()) << loaded.error().text();
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().text(), c.error);
    }
  }
}

// A missing file is reported at open and carries the not_found code, so callers can tell it apart
// from a damaged file.
TEST(Load, ReportsUnreadableFiles) {
  TempDir dir;
  std::string missing = dir.path() + "/missing.yaml";
  Result<Config> loaded = Load(missing);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(),
            "agent: read config: open " + missing + ": no such file or directory");
  EXPECT_TRUE(loaded.error().Is(base::Code::not_found));

  // Opening a directory succeeds; the failure comes at the read step, which is why the message
  // says "read" and not "open".
  loaded = Load(dir.path());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(), "agent: read config: read " + dir.path() + ": is a directory");
}

// Interval -1s counts as unset, like zero, and becomes 5 minutes. LogFile and BundleFile have no
// default and stay empty. StatusDir is derived from the given StateDir.
TEST(ApplyDefaults, FillsUnsetFieldsOnly) {
  Config config;
  config.StateDir = "/srv/pelicor-agent/state";
  config.Interval = -1s;
  config.ApplyDefaults();
  EXPECT_EQ(config.Server, defaultServerURL);
  EXPECT_EQ(config.CA, defaultCAURL);
  EXPECT_EQ(config.Interval, 5min);
  EXPECT_EQ(config.Heartbeat, 1h);
  EXPECT_EQ(config.IPv4.Mode, "auto");
  EXPECT_EQ(config.IPv6.Mode, "off");
  EXPECT_EQ(config.StatusDir, "/srv/pelicor-agent/status");
  EXPECT_EQ(config.AutoUpdate, "check");
  EXPECT_EQ(config.UpdateInterval, 6h);
  EXPECT_EQ(config.LogFile, "");
  EXPECT_EQ(config.BundleFile, "");
  // Applying the defaults twice gives the same record, so callers may call ApplyDefaults again
  // without harm.
  Config again = config;
  again.ApplyDefaults();
  EXPECT_EQ(again, config);

  // Every defaulted member is set here, and none is replaced. StatusDir in particular is not
  // re-derived from StateDir once it has a value.
  Config set;
  set.Server = "https://s.example";
  set.CA = "https://c.example";
  set.Interval = 45s;
  set.Heartbeat = 2h;
  set.IPv4.Mode = "off";
  set.IPv6.Mode = "observed";
  set.StatusDir = "/run/agent";
  set.StateDir = "/var/lib/agent";
  set.AutoUpdate = "apply";
  set.UpdateInterval = 1h;
  Config unchanged = set;
  set.ApplyDefaults();
  EXPECT_EQ(set, unchanged);
}

// The status directory is the sibling "status" of stateDir, worked out on the text alone. Doubled
// separators and "." are dropped, ".." cancels the element before it, relative stays relative, and
// empty stays empty. Trace "a/../../state": "a/.." cancels, leaving "../state", which gives
// "../status".
TEST(ApplyDefaults, DerivesTheStatusDirectoryLexically) {
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/pelicor-agent/state", "/srv/pelicor-agent/status"},
      {"/srv/x/state/", "/srv/x/state/status"},
      {"/srv//x/./state", "/srv/x/status"},
      {"/srv/x/../y/state", "/srv/y/status"},
      {"/state", "/status"},
      {"/", "/status"},
      {"state", "status"},
      {"./state", "status"},
      {"a/state", "a/status"},
      {"../state", "../status"},
      {"a/../../state", "../status"},
      {"", ""},
  };
  for (const auto& [state, status] : cases) {
    SCOPED_TRACE(state);
    Config config;
    config.StateDir = state;
    config.ApplyDefaults();
    EXPECT_EQ(config.StatusDir, status);
  }
}

// A record that passes validation, for the rules to break one at a time.
Config validConfig() {
  // Unlike validLoaded, this record has no path. Save tests therefore pass a path explicitly, and
  // ScrubCredentials on it has no file to rewrite.
  Config config;
  config.Tenant = "acme";
  config.ID = "web-1";
  config.StateDir = "/srv/x/state";
  config.ApplyDefaults();
  return config;
}

// Validate collects every violation in a fixed order, joins them with line feeds and puts "agent:
// invalid config: " before them. A missing tenant and a missing id share one message. The interval
// bound of 30s is inclusive. Mode and autoUpdate values must match case exactly. A static address
// is not checked to be an address.
TEST(Validate, ReportsEveryViolation) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;  // empty: valid
  };
  // validConfig's IPv6 default is "off", so setting only IPv4 to "off" is enough to trip the
  // both-off rule.
  const Case cases[] = {
      {"valid", [](Config&) {}, ""},
      {"no tenant", [](Config& c) { c.Tenant.clear(); }, "tenant and id are required"},
      {"no tenant and no id",
       [](Config& c) {
         c.Tenant.clear();
         c.ID.clear();
       },
       "tenant and id are required"},
      {"three problems",
       [](Config& c) {
         c.Tenant.clear();
         c.StateDir.clear();
         c.Interval = 10s;
       },
       "tenant and id are required\nstateDir is required\ninterval must be at least 30s"},
      {"interval of exactly 30s", [](Config& c) { c.Interval = 30s; }, ""},
      {"interval of 29.9s", [](Config& c) { c.Interval = 29900ms; },
       "interval must be at least 30s"},
      {"capitalised mode", [](Config& c) { c.IPv4.Mode = "Auto"; }, "ipv4: unknown mode \"Auto\""},
      {"empty mode", [](Config& c) { c.IPv6.Mode.clear(); }, "ipv6: unknown mode \"\""},
      {"static without address", [](Config& c) { c.IPv6.Mode = "static"; },
       "ipv6: static mode needs an address"},
      {"static with a non-address",
       [](Config& c) { c.IPv4 = IPSource{.Mode = "static", .Address = "x"}; }, ""},
      {"interface without name", [](Config& c) { c.IPv4.Mode = "interface"; },
       "ipv4: interface mode needs an interface name"},
      {"interface with an address",
       [](Config& c) {
         c.IPv4 = IPSource{.Mode = "interface", .Address = "192.0.2.1", .Interface = "eth0"};
       },
       ""},
      {"off and observed",
       [](Config& c) {
         c.IPv4.Mode = "off";
         c.IPv6.Mode = "observed";
       },
       ""},
      {"both off", [](Config& c) { c.IPv4.Mode = "off"; },
       "both address families are off: nothing to publish"},
      {"empty autoUpdate", [](Config& c) { c.AutoUpdate.clear(); }, ""},
      {"autoUpdate apply", [](Config& c) { c.AutoUpdate = "apply"; }, ""},
      {"autoUpdate Apply", [](Config& c) { c.AutoUpdate = "Apply"; },
       "autoUpdate: unknown value \"Apply\" (apply|check|off)"},
      {"everything wrong",
       [](Config& c) {
         // Config{} drops the defaults too. Both modes are set explicitly so that the only source
         // problem is both-off. The -1s interval is reported rather than replaced, because
         // Validate applies no defaults.
         c = Config{};
         c.Interval = -1s;
         c.IPv4.Mode = "off";
         c.IPv6.Mode = "off";
         c.AutoUpdate = "never";
       },
       "tenant and id are required\nstateDir is required\ninterval must be at least 30s\n"
       "both address families are off: nothing to publish\n"
       "autoUpdate: unknown value \"never\" (apply|check|off)"},
  };
  // Each case starts from a fresh valid record, so exactly the listed changes cause the expected
  // messages.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = validConfig();
    c.change(config);
    Result<void> valid = config.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(valid.has_value()) << valid.error().text();
    } else {
      ASSERT_FALSE(valid.has_value());
      EXPECT_EQ(valid.error().text(), "agent: invalid config: " + c.want);
    }
  }
}

// Checks only that each family's message appears, not which comes first.
TEST(Validate, ReportsBothFamiliesWhateverTheirOrder) {
  Config config = validConfig();
  config.IPv4.Mode = "static";
  config.IPv6.Mode = "dhcp";
  Result<void> valid = config.Validate();
  ASSERT_FALSE(valid.has_value());
  const std::string& text = valid.error().text();
  EXPECT_TRUE(text.starts_with("agent: invalid config: "));
  EXPECT_NE(text.find("ipv4: static mode needs an address"), std::string::npos);
  EXPECT_NE(text.find("ipv6: unknown mode \"dhcp\""), std::string::npos);
  // One line feed means exactly two messages. IPv4 in static mode is not off, so no both-off
  // message appears.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

// Surrounding whitespace is trimmed and the spec is split at its first colon. Everything after
// that colon is kept verbatim, so IPv6 addresses keep their colons and a leading space survives.
// An empty argument is the same as none. "static" without an address parses here; Validate is what
// refuses it later.
TEST(ParseSourceSpec, ReadsTheNotation) {
  struct Case {
    std::string spec;
    IPSource want;
  };
  const Case cases[] = {
      {"auto", IPSource{.Mode = "auto"}},
      {"  auto \t", IPSource{.Mode = "auto"}},
      {"auto:", IPSource{.Mode = "auto"}},
      {"observed", IPSource{.Mode = "observed"}},
      {"off", IPSource{.Mode = "off"}},
      {"static:192.0.2.1", IPSource{.Mode = "static", .Address = "192.0.2.1"}},
      {"static:2001:db8::1", IPSource{.Mode = "static", .Address = "2001:db8::1"}},
      {"static: 192.0.2.1", IPSource{.Mode = "static", .Address = " 192.0.2.1"}},
      {"static", IPSource{.Mode = "static"}},
      {"static:", IPSource{.Mode = "static"}},
      {"interface:eth0", IPSource{.Mode = "interface", .Interface = "eth0"}},
      {"interface:", IPSource{.Mode = "interface"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    Result<IPSource> got = ParseSourceSpec(c.spec);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// A trailing argument is refused only for the modes that take none. The unknown-source message
// quotes the spec as given, untrimmed, while the takes-no-argument message names the trimmed mode.
TEST(ParseSourceSpec, RejectsOtherSpecs) {
  const std::pair<std::string, std::string> cases[] = {
      {"auto:x", "mode \"auto\" takes no argument"},
      {" off:eth0 ", "mode \"off\" takes no argument"},
      {"observed:1.2.3.4", "mode \"observed\" takes no argument"},
      {"dhcp", "unknown address source \"dhcp\" (auto|observed|off|static:<ip>|interface:<name>)"},
      {" dhcp ",
       "unknown address source \" dhcp \" (auto|observed|off|static:<ip>|interface:<name>)"},
      {"Auto", "unknown address source \"Auto\" (auto|observed|off|static:<ip>|interface:<name>)"},
      {"", "unknown address source \"\" (auto|observed|off|static:<ip>|interface:<name>)"},
      {":auto",
       "unknown address source \":auto\" (auto|observed|off|static:<ip>|interface:<name>)"},
  };
  for (const auto& [spec, message] : cases) {
    SCOPED_TRACE(spec);
    Result<IPSource> got = ParseSourceSpec(spec);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), message);
  }
}

// Members are written in their declaration order, with path left out. Durations use the
// hour-minute-second form such as 5m0s. Nested mappings are indented four spaces and list items
// eight.
TEST(Save, WritesTheHeaderAndTheRecordInFieldOrder) {
  TempDir dir;
  Config full;
  full.Tenant = "acme";
  full.ID = "web-1";
  full.Token = "olvtok_abc";
  full.TokenFile = "/srv/pelicor-agent/token";
  full.ActivationKey = "olvact_xyz";
  full.BundleFile = "/srv/pelicor-agent/root.pem";
  full.StateDir = "/srv/pelicor-agent/state";
  full.LogFile = "/srv/pelicor-agent/agent.log";
  full.IPv4.URLs = {"https://echo1.example/", "https://echo2.example/"};
  full.IPv6 = IPSource{.Mode = "static", .Address = "2001:db8::1", .Interface = "eth0"};
  full.ApplyDefaults();
  std::string path = dir.path() + "/agent.yaml";
  ASSERT_TRUE(full.Save(path).has_value());
  // Save remembers the path it wrote to.
  EXPECT_EQ(full.path, path);
  EXPECT_EQ(ReadFile(path), std::string(kHeader) +
                                "server: https://pel-api.olvenar.net\n"
                                "ca: https://pel-ca.olvenar.net\n"
                                "tenant: acme\n"
                                "id: web-1\n"
                                "token: olvtok_abc\n"
                                "tokenFile: /srv/pelicor-agent/token\n"
                                "activationKey: olvact_xyz\n"
                                "statusDir: /srv/pelicor-agent/status\n"
                                "bundleFile: /srv/pelicor-agent/root.pem\n"
                                "stateDir: /srv/pelicor-agent/state\n"
                                "logFile: /srv/pelicor-agent/agent.log\n"
                                "interval: 5m0s\n"
                                "heartbeat: 1h0m0s\n"
                                "autoUpdate: check\n"
                                "updateInterval: 6h0m0s\n"
                                "ipv4:\n"
                                "    mode: auto\n"
                                "    urls:\n"
                                "        - https://echo1.example/\n"
                                "        - https://echo2.example/\n"
                                "ipv6:\n"
                                "    mode: static\n"
                                "    address: 2001:db8::1\n"
                                "    interface: eth0\n");

  // server, ca, tenant, id, stateDir, both durations and both modes are written even when empty,
  // as "" or 0s. Every other member appears only when set, so the empty record has no autoUpdate
  // or updateInterval line.
  Config empty;
  ASSERT_TRUE(empty.Save(path).has_value());
  EXPECT_EQ(ReadFile(path), std::string(kHeader) +
                                "server: \"\"\n"
                                "ca: \"\"\n"
                                "tenant: \"\"\n"
                                "id: \"\"\n"
                                "stateDir: \"\"\n"
                                "interval: 0s\n"
                                "heartbeat: 0s\n"
                                "ipv4:\n"
                                "    mode: \"\"\n"
                                "ipv6:\n"
                                "    mode: \"\"\n");

  // "off" is written quoted, because a plain off is a boolean in YAML 1.1. "observed" stays plain.
  // With Token empty, no token line is written at all.
  Config off = validConfig();
  off.IPv4.Mode = "off";
  off.IPv6.Mode = "observed";
  ASSERT_TRUE(off.Save(path).has_value());
  std::string text = ReadFile(path);
  EXPECT_NE(text.find("\nipv4:\n    mode: \"off\"\nipv6:\n    mode: observed\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("\ntoken"), std::string::npos);
}

// The umask of 022 would leave a new file readable by others, yet Save creates it with mode 0600
// anyway.
TEST(Save, CreatesPrivateFilesAndMakesExistingOnesPrivate) {
  TempDir dir;
  mode_t old_mask = ::umask(022);
  Config config = validConfig();
  config.ActivationKey = "olvact_tenant-key";
  std::string created = dir.path() + "/new.yaml";
  ASSERT_TRUE(config.Save(created).has_value());
  // The mask keeps the permission and special bits and drops the file type.
  struct stat info {};
  ASSERT_EQ(::stat(created.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // A file that others could read is made private before a credential goes in.
  std::string existing = dir.Write("existing.yaml", std::string(4096, 'x'));
  // The existing file is 4096 bytes, longer than the encoded record. Equal contents afterwards
  // show that the old tail was cut off and the mode narrowed to 0600.
  ASSERT_EQ(::chmod(existing.c_str(), 0644), 0);
  ASSERT_TRUE(config.Save(existing).has_value());
  ASSERT_EQ(::stat(existing.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(existing), ReadFile(created)) << "the old, longer content is truncated";
  ::umask(old_mask);
}

// Save records the path even though the open fails. The failing open returns its own message,
// without the "agent:" prefix. A UTF-8 failure in RefusesTextThatIsNotUtf8 leaves the path unset,
// so the path is recorded once encoding succeeds, whether or not the write does.
TEST(Save, RemembersThePathEvenWhenTheWriteFails) {
  TempDir dir;
  Config config = validConfig();
  std::string path = dir.path() + "/missing/agent.yaml";
  Result<void> saved = config.Save(path);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "open " + path + ": no such file or directory");
  EXPECT_EQ(config.path, path);
}

TEST(Save, RoundTripsTrickyTexts) {
  // Texts that a plain YAML scalar would misread or break: numbers, booleans, nulls, dates,
  // indicators, comment marks, anchors, tags, quotes, edge whitespace, control bytes, line breaks,
  // and special or rare code points. The encoder must quote or escape each one so that it loads
  // back as the same text.
  const std::vector<std::string> tricky = {
      "off",
      "On",
      "yes",
      "Y",
      "n",
      "NO",
      "true",
      "False",
      "~",
      "null",
      "Null",
      "300",
      "-5",
      "+7",
      "1e3",
      "1.5",
      "3.",
      ".5",
      "0x1f",
      "0o17",
      "0b101",
      "1_000",
      ".inf",
      "-.Inf",
      ".NaN",
      "1:20",
      "2001-12-14",
      "2001-12-14T21:59:43Z",
      "1.2.3",
      "a: b",
      "a:b",
      "x: y: z",
      "a #b",
      "a#b",
      "#x",
      "- x",
      "-x",
      "--x",
      "? x",
      ":x",
      "x:",
      "[a]",
      "a]",
      "{a}",
      "a,b",
      "*ref",
      "&anchor",
      "!tag",
      "|",
      ">",
      "'single'",
      "it's",
      "\"double\"",
      "say \"hi\"",
      "%x",
      "@x",
      "`x",
      " leading",
      "trailing ",
      "  ",
      "\ttab",
      "a\tb",
      "line\nbreak",
      "back\\slash",
      "\\n",
      "\u00fcn\u00efc\u00f8d\u00e9 \u65e5\u672c",
      "emoji \U0001F600",
      "\u00a0nbsp",
      "zero\u200bwidth",
      "---",
      "...",
      "=",
      "<<",
      "https://a.example/x?y=1#frag",
      "",
      "a  b",
      "v1.2.0",
      "olvtok_abc",
      "cr\rx",
      "nul\0x"s,
      "\x01\x1b\x7f",
      "nel\u0085",
      "\u2028line\u2029para",
      "\ufeffbom",
      "non\ufffe\uffffchar",
      "private\ue000\U000F0000",
      "e\u0301 combining",
      "\u061c\u180e format",
      "\ufffd",
      std::string(100, '7'),
      "2026-09-06 " + std::string(60, 'x'),
  };
  TempDir dir;
  std::string path = dir.path() + "/agent.yaml";
  for (const std::string& text : tricky) {
    SCOPED_TRACE(::testing::PrintToString(text));
    Config config = validConfig();
    // Validate runs inside Load and requires a tenant, so the empty text goes only into members
    // where empty is allowed.
    if (!text.empty())
      config.Tenant = text;
    config.Token = text;
    config.TokenFile = text;
    config.LogFile = text;
    config.IPv4 =
        IPSource{.Mode = "static", .Address = text.empty() ? "x" : text, .Interface = text};
    // The text appears twice around a plain entry, checking quoting inside a list and the order of
    // its items.
    config.IPv6 = IPSource{.Mode = "auto", .URLs = {text, "plain", text}};
    ASSERT_TRUE(config.Save(path).has_value());
    Result<Config> loaded = Load(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text() << "\n" << ReadFile(path);
    EXPECT_EQ(*loaded, config) << ReadFile(path);
  }
  // All the texts together in one list must survive in a single file, in their order.
  Config all = validConfig();
  all.IPv4.URLs = tricky;
  ASSERT_TRUE(all.Save(path).has_value());
  Result<Config> loaded = Load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->IPv4.URLs, tricky);
}

// Encoding fails before the disk is touched. No file is created, the path stays unset, and the
// message names the member under the "yaml:" prefix.
TEST(Save, RefusesTextThatIsNotUtf8) {
  TempDir dir;
  std::string path = dir.path() + "/agent.yaml";
  Config config = validConfig();
  config.StateDir = "/srv/\xe9tat";
  Result<void> saved = config.Save(path);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "yaml: stateDir is not valid UTF-8");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(config.path, "");
}

TEST(Save, WritesWhatLoadReadsSoThatItLoadsBackEqual) {
  TempDir dir;
  std::string path = dir.path() + "/agent.yaml";
  std::string saved_path = dir.path() + "/saved.yaml";
  // Hand-written files use forms the encoder never writes itself: single-quoted and escaped
  // scalars, literal and folded blocks, a leading byte-order mark, CRLF line ends and non-ASCII
  // spaces. Whatever Load made of each one must survive a save and reload.
  const std::string texts[] = {
      "tenant: m\nid: b\nstateDir: /srv/\u00e9tat\n",
      "tenant: 'it''s'\nid: \"tab\\there\"\nstateDir: \"\\x00\\x85\\u2028\\U0001F600\"\n",
      "tenant: m\nid: b\nstateDir: s\nlogFile: |\n  two\n  lines\n",
      "tenant: m\nid: b\nstateDir: >-\n  folded\n  text\ntokenFile: \"\\ufeff\\ufffe\"\n",
      "\ufefftenant: m\r\nid: \u00a0b\r\nstateDir: s\u3000\r\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    dir.Write("agent.yaml", text);
    Result<Config> loaded = Load(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    Config saved = *loaded;
    ASSERT_TRUE(saved.Save(saved_path).has_value());
    Result<Config> reloaded = Load(saved_path);
    ASSERT_TRUE(reloaded.has_value()) << reloaded.error().text() << "\n" << ReadFile(saved_path);
    // The comparison is against the first loaded record, not the original text, because the file's
    // layout is not kept.
    EXPECT_EQ(*reloaded, saved) << ReadFile(saved_path);
  }
}

// Only Token and ActivationKey count as credentials. A record holding only a token file has
// nothing to scrub, so no rewrite is attempted and no file is created.
TEST(ScrubCredentials, ClearsCredentialsAndRewritesTheFile) {
  TempDir dir;
  {
    SCOPED_TRACE("only a token file");
    Config config = validConfig();
    config.TokenFile = "/srv/pelicor-agent/token";
    config.path = dir.path() + "/never-written.yaml";
    auto [rewritten, error] = config.ScrubCredentials();
    EXPECT_FALSE(rewritten);
    EXPECT_FALSE(error.has_value());
    EXPECT_FALSE(std::filesystem::exists(config.path));
    EXPECT_EQ(config.TokenFile, "/srv/pelicor-agent/token");
  }
  {
    // Without a remembered path, the credential is cleared in memory and the flag reports that no
    // rewrite was attempted.
    SCOPED_TRACE("no remembered path");
    Config config = validConfig();
    config.Token = "olvtok_abc";
    auto [rewritten, error] = config.ScrubCredentials();
    EXPECT_FALSE(rewritten);
    EXPECT_FALSE(error.has_value());
    EXPECT_EQ(config.Token, "");
  }
  {
    SCOPED_TRACE("loaded from a file");
    std::string path = dir.Write("agent.yaml", std::string(kValidTop) +
                                                   "token: olvtok_abc\nactivationKey: olvact_x\n"
                                                   "tokenFile: /srv/t\n");
    Result<Config> config = Load(path);
    ASSERT_TRUE(config.has_value()) << config.error().text();
    auto [rewritten, error] = config->ScrubCredentials();
    EXPECT_TRUE(rewritten);
    EXPECT_FALSE(error.has_value());
    std::string text = ReadFile(path);
    EXPECT_TRUE(text.starts_with(kHeader));
    // Searching for "\ntoken:" with its colon avoids matching the tokenFile line that must remain.
    EXPECT_EQ(text.find("\ntoken:"), std::string::npos) << text;
    EXPECT_EQ(text.find("activationKey"), std::string::npos) << text;
    EXPECT_NE(text.find("tokenFile: /srv/t\n"), std::string::npos) << text;
    Result<Config> reloaded = Load(path);
    ASSERT_TRUE(reloaded.has_value()) << reloaded.error().text();
    // The reloaded file equals the scrubbed record in memory, path included.
    EXPECT_EQ(*reloaded, *config);
  }
  {
    // The rewrite's open fails, which gives true plus Save's error. The key is still cleared in
    // memory.
    SCOPED_TRACE("failing rewrite");
    Config config = validConfig();
    config.ActivationKey = "olvact_x";
    config.path = dir.path() + "/gone/agent.yaml";
    auto [rewritten, error] = config.ScrubCredentials();
    EXPECT_TRUE(rewritten);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->text(), "open " + config.path + ": no such file or directory");
    EXPECT_EQ(config.ActivationKey, "");
  }
}

// Writes 4096-byte blocks until a write fails, flushing after each block so the failure shows up
// while filling and not at close. It returns whether the fill file exists, not how much was
// written.
bool fillFileSystem(const std::string& path) {
  std::ofstream fill(path, std::ios::binary);
  std::string block(4096, 'f');
  while (fill.write(block.data(), std::streamsize(block.size())))
    fill.flush();
  return ::access(path.c_str(), F_OK) == 0;
}

// The installed layout: the service account owns agent.yaml but not its
// directory, so the file is rewritten in place. Hand-written files are compact;
// the rewritten one holds every default and grows past the file system's last
// free block, as the re-encoded file of a full disk did (3,972 to ~4,700 bytes).
TEST(ScrubCredentials, OnAFullDiskKeepsTheWholeOldFileAndTheToken) {
  // Mounting a tmpfs needs root.
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for a tmpfs in a private mount namespace";
  TempDir dir;
  // The unprivileged account must be able to pass through the test directory after the drop to uid
  // 65534.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Twenty-six long URLs in one compact flow list. The encoder writes them as a block list, one
  // indented line each, and adds every default, so the rewrite comes out larger than the old file.
  std::string urls;
  for (int i = 0; i < 26; ++i)
    urls += (i == 0 ? "" : ", ") + std::string("https://echo") + std::to_string(i) + ".example/" +
            std::string(120, 'p');
  std::string old_text = std::string(kValidTop) + "token: olvtok_abc\nipv4:\n  mode: auto\n" +
                         "  urls: [" + urls + "]\n";
  // The comment line pads the file to 3963 bytes: the size so far, plus 2 for "# ", plus 3960
  // minus that size in dashes, plus the line feed. That fits one 4096-byte block, and the rewrite
  // needs a second one.
  old_text += "# " + std::string(3960 - old_text.size(), '-') + "\n";
  ASSERT_LE(old_text.size(), 4096u);

  int status = testsupport::InPrivateMounts([&]() -> int {
    std::string etc = dir.file("etc");
    std::string space = etc + "/space";
    std::string path = etc + "/agent.yaml";
    // The 64k tmpfs root stays root-owned with mode 0755, so the unprivileged process cannot
    // create files beside agent.yaml. Only the space directory, owned by 65534, can be filled.
    // Each failing step returns its own code, so the status shows which step failed.
    if (::mkdir(etc.c_str(), 0755) != 0 ||
        ::mount("tmpfs", etc.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0 ||
        ::mkdir(space.c_str(), 0755) != 0 || ::chown(space.c_str(), 65534, 65534) != 0) {
      std::perror("tmpfs");
      return 101;
    }
    std::ofstream(path, std::ios::binary) << old_text;
    // The file goes to the unprivileged account with mode 0600. Groups and the gid are dropped
    // before the uid, because once the uid is gone they could no longer be changed.
    if (::chown(path.c_str(), 65534, 65534) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      std::perror("become nobody");
      return 102;
    }
    // Fills the tmpfs until it has no free block left.
    if (!fillFileSystem(space + "/fill"))
      return 103;

    // Loading only reads, so it must still work on the full disk.
    Result<Config> config = Load(path);
    if (!config) {
      std::cerr << config.error().text() << "\n";
      return 104;
    }
    // Growing the file needs a block the disk does not have, so the rewrite is attempted and must
    // fail.
    auto [rewritten, error] = config->ScrubCredentials();
    if (!rewritten || !error) {
      std::cerr << "the rewrite on a full disk did not fail\n";
      return 105;
    }
    // The file must be byte for byte the old text, neither cut off nor partly overwritten.
    if (std::string now = ReadFile(path); now != old_text) {
      std::cerr << error->text() << "; the file changed (" << now.size() << " bytes):\n" << now;
      return 106;
    }
    // The token must still load back, so a failed scrub never loses the credential.
    if (Result<Config> reloaded = Load(path); !reloaded || reloaded->Token != "olvtok_abc") {
      std::cerr << "the token is gone\n";
      return 107;
    }

    (void)base::Remove(space + "/fill");
    // Once the filler is removed, the same scrub must succeed.
    Result<Config> again = Load(path);
    if (!again)
      return 108;
    auto [rewritten_again, error_again] = again->ScrubCredentials();
    if (!rewritten_again || error_again) {
      std::cerr << (error_again ? error_again->text() : "nothing rewritten") << "\n";
      return 109;
    }
    std::string saved = ReadFile(path);
    // More than 4096 bytes shows that this rewrite really grew past the old block. There must be
    // no token line and no leftover file named path plus ".tmp".
    if (saved.size() <= 4096 || saved.find("\ntoken:") != std::string::npos ||
        ::access((path + ".tmp").c_str(), F_OK) == 0) {
      std::cerr << "not the new text (" << saved.size() << " bytes):\n" << saved;
      return 110;
    }
    // The rewritten file must itself pass Load.
    return Load(path) ? 0 : 111;
  });
  // Zero only when every step inside the lambda passed.
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace agent
