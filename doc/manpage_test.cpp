// The manual page against the program: every command word, every flag of each
// command and every configuration key that the program has is described there
// with its default, and the page describes nothing the program does not have.
// The program's side comes from the program itself: its command words, the flag
// list that "<command> -h" prints, and the configuration's key list and defaults.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/config.h"
#include "cmd/pelicor-agent/commands.h"
#include "support/lab_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Entry name -> default text ("" when there is none or it is the zero value).
using Entries = std::map<std::string, std::string>;

struct Described {
  std::map<std::string, Entries> flags;  // command word -> its flags
  Entries keys;                          // configuration keys, nested ones included
};

// What the page says: each entry's name and its text, without roff markup.
struct Page {
  std::map<std::string, std::map<std::string, std::string>> flags;
  std::map<std::string, std::string> keys;
};

// Roff text as a reader sees it: escapes for dashes and breaks resolved, font
// changes and macro names dropped.
std::string plainText(std::string line) {
  line = std::regex_replace(line, std::regex(R"(^\.[A-Z]{1,2}( |$))"), "");
  line = std::regex_replace(line, std::regex(R"(\\f[BIRP])"), "");
  line = std::regex_replace(line, std::regex(R"(\\[%&])"), "");
  line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
  line = std::regex_replace(line, std::regex(R"(\\\(dq|")"), "");
  return line;
}

// Reads the entries the page's comment at its top describes: under COMMANDS a
// .SS heading per command word and a .TP entry per flag whose tag starts with
// the flag; under CONFIGURATION a .TP entry tagged ".B key" per key.
Page parsePage(const std::string& source) {
  Page page;
  std::istringstream lines(source);
  std::string line, section, command;
  std::string* entry = nullptr;
  bool tag_next = false;
  while (std::getline(lines, line)) {
    if (line.starts_with(".\\\""))
      continue;
    if (line.starts_with(".SH ")) {
      section = plainText(line.substr(4));
      command.clear();
      entry = nullptr;
      continue;
    }
    if (line.starts_with(".SS ")) {
      entry = nullptr;
      if (section == "COMMANDS") {
        command = plainText(line.substr(4));
        page.flags[command];
      }
      continue;
    }
    if (line == ".TP") {
      tag_next = true;
      entry = nullptr;
      continue;
    }
    if (line == ".PP") {
      entry = nullptr;
      continue;
    }
    if (tag_next) {
      tag_next = false;
      std::smatch match;
      std::string tag = plainText(line);
      if (section == "COMMANDS" && !command.empty() &&
          std::regex_search(tag, match, std::regex(R"(^--([a-z0-9-]+))"))) {
        entry = &page.flags[command][match[1]];
      } else if (section == "CONFIGURATION" &&
                 std::regex_match(line, match, std::regex(R"(\.B ([A-Za-z0-9]+))"))) {
        entry = &page.keys[match[1]];
      }
      continue;
    }
    if (entry != nullptr)
      *entry += plainText(line) + " ";
  }
  return page;
}

// The flag list of "pelicor-agent <word> -h": "  -name value-name" lines, each
// followed by its help text, which ends in "(default ...)" unless the default is
// the zero value.
Entries programFlags(const std::string& word) {
  base::Result<labtest::ProcessResult> run =
      labtest::RunProcess({labtest::BinDir() + "/pelicor-agent", word, "-h"}, 30s);
  EXPECT_TRUE(run.has_value()) << (run ? "" : run.error().text());
  if (!run)
    return {};
  EXPECT_EQ(run->exit_status, 0) << word << " -h: " << run->err;
  Entries flags;
  std::istringstream lines(run->err);
  std::string line, name;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_search(line, match, std::regex(R"(^  -([a-z0-9-]+))"))) {
      name = match[1];
      flags[name];
    }
    if (!name.empty() &&
        std::regex_search(line, match, std::regex(R"re(\(default "?([^")]*)"?\)$)re"))) {
      flags[name] = match[1];
    }
  }
  return flags;
}

// The configuration's keys with the defaults that ApplyDefaults gives a record
// holding only the required keys; a source key's default is its mode.
Entries programKeys() {
  Entries keys;
  for (std::string_view key : agent::ConfigKeys())
    keys[std::string(key)];
  for (std::string_view key : agent::SourceKeys())
    keys[std::string(key)];

  agent::Config config;
  config.Tenant = "acme";
  config.ID = "office-1";
  config.StateDir = "/srv/pelicor-agent/state";
  config.ApplyDefaults();
  base::Result<std::string> text = config.Encode();
  EXPECT_TRUE(text.has_value());
  std::istringstream lines(text.value_or(""));
  std::string line, mapping;
  const std::set<std::string> given = {"tenant", "id", "stateDir"};
  while (std::getline(lines, line)) {
    std::smatch match;
    if (!std::regex_match(line, match, std::regex(R"re((\s*)([A-Za-z0-9]+): *"?([^"]*)"?)re")))
      continue;
    std::string key = match[2], value = match[3];
    if (match[1].length() == 0) {
      mapping = key;
      if (!given.contains(key))
        keys[key] = value;
    } else if (key == "mode") {
      keys[mapping] = value;
    }
  }
  return keys;
}

Described program() {
  Described described;
  for (std::string_view word : cli::commandWords())
    described.flags[std::string(word)] = programFlags(std::string(word));
  described.flags["version"];
  described.flags["help"];
  described.keys = programKeys();
  return described;
}

// Every difference between what the program has and what the page describes,
// one line each.
std::vector<std::string> drift(const Described& program, const Page& page) {
  std::vector<std::string> problems;
  auto compare = [&](const std::string& where, const Entries& has,
                     const std::map<std::string, std::string>& described) {
    for (const auto& [name, default_text] : has) {
      auto entry = described.find(name);
      if (entry == described.end()) {
        problems.push_back(where + name + ": the program has it, the manual page does not");
        continue;
      }
      const std::string& text = entry->second;
      if (!default_text.empty() && text.find(default_text) == std::string::npos) {
        problems.push_back(where + name + ": the manual page does not give its default " +
                           default_text);
      }
      if (text.find("Default") == std::string::npos && text.find("Required") == std::string::npos &&
          text.find("required") == std::string::npos) {
        problems.push_back(where + name + ": the manual page gives no default");
      }
    }
    for (const auto& [name, text] : described) {
      if (!has.contains(name))
        problems.push_back(where + name + ": the manual page has it, the program does not");
    }
  };
  for (const auto& [command, flags] : program.flags) {
    auto described = page.flags.find(command);
    if (described == page.flags.end()) {
      problems.push_back("command " + command + ": the program has it, the manual page does not");
      continue;
    }
    compare("command " + command + " flag --", flags, described->second);
  }
  for (const auto& [command, flags] : page.flags) {
    if (!program.flags.contains(command))
      problems.push_back("command " + command + ": the manual page has it, the program does not");
  }
  compare("configuration key ", program.keys, page.keys);
  return problems;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  return text;
}

TEST(ManPage, DescribesEveryCommandFlagAndKeyOfTheProgramAndNothingElse) {
  std::string source = testsupport::ReadFile(PELICOR_MANPAGE);
  ASSERT_FALSE(source.empty()) << PELICOR_MANPAGE;
  Described described = program();
  ASSERT_GE(described.flags.at("install").size(), 15u);  // the flag lists were read
  ASSERT_GE(described.keys.size(), 20u);
  std::vector<std::string> problems = drift(described, parsePage(source));
  EXPECT_TRUE(problems.empty()) << PELICOR_MANPAGE << " and the program differ:\n"
                                << joined(problems);
}

// The comparison itself, on small pages: each kind of difference is found.
TEST(ManPage, DriftFindsEachKindOfDifference) {
  Described has;
  has.flags["once"] = {{"config", "/srv/pelicor-agent/agent.yaml"}};
  has.keys = {{"interval", "5m0s"}, {"token", ""}};
  const std::string matching =
      ".SH COMMANDS\n.SS once\n.TP\n.BI \\-\\-config \" path\"\nThe file.\nDefault:\n"
      ".IR /srv/pelicor\\-agent/agent.yaml .\n"
      ".SH CONFIGURATION\n.TP\n.B interval\nHow often.\nDefault: 5m0s.\n"
      ".TP\n.B token\nA token.\nDefault: none.\n";
  ASSERT_EQ(drift(has, parsePage(matching)), std::vector<std::string>{});

  struct Case {
    std::string name, from, to, problem;
  };
  const Case cases[] = {
      {"a flag missing", ".TP\n.BI \\-\\-config", ".PP\n.BI \\-\\-config",
       "command once flag --config: the program has it, the manual page does not"},
      {"a flag the program lacks", ".SS once\n", ".SS once\n.TP\n.B \\-\\-force\nDefault: off.\n",
       "command once flag --force: the manual page has it, the program does not"},
      {"a wrong default", "agent.yaml .", "other.yaml .",
       "command once flag --config: the manual page does not give its default "
       "/srv/pelicor-agent/agent.yaml"},
      {"a command missing", ".SS once\n", ".SS one\n",
       "command once: the program has it, the manual page does not"},
      {"a key missing", ".B interval\n", ".I interval\n",
       "configuration key interval: the program has it, the manual page does not"},
      {"a key the program lacks", ".SH CONFIGURATION\n",
       ".SH CONFIGURATION\n.TP\n.B intervall\nDefault: 1m.\n",
       "configuration key intervall: the manual page has it, the program does not"},
      {"a key without a default", "A token.\nDefault: none.\n", "A token.\n",
       "configuration key token: the manual page gives no default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string page = matching;
    size_t at = page.find(c.from);
    ASSERT_NE(at, std::string::npos);
    page.replace(at, c.from.size(), c.to);
    std::vector<std::string> problems = drift(has, parsePage(page));
    EXPECT_NE(std::find(problems.begin(), problems.end(), c.problem), problems.end())
        << joined(problems);
  }
}

}  // namespace
