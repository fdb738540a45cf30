// Command-line flags of one command, parsed the way every command of the program
// expects: "-name value", "--name=value", booleans without a value ("-check",
// "-check=false"), parsing stops at the first argument that is not a flag, and
// "--" ends the flags. A malformed or unknown flag prints its message and the flag
// list; "-h", "-help" and "--help" print the flag list. An argument left after the
// flags is refused the same way, since it would hide the flags that follow it,
// unless the set is told to take arguments (AllowArguments). The caller decides
// what a bad flag or a help flag means for the process:
//
//   base::FlagSet flags("once", err);
//   std::string& config = flags.String("config", "/srv/a.yaml", "configuration file");
//   base::ParseResult parsed = flags.Parse(args);
//   if (!parsed.ok()) ...  // help or error: the flag set has printed what it had to say
//   // config now holds the value; an argument after the flags was refused
//
// A back-quoted word in the help text names the flag's value in the flag list:
// "write the log to `path`" lists the flag as "-log path".
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/duration.h"

namespace base {

enum class ParseStatus {
  ok,
  help,   // a help flag was given; the flag list has been printed
  error,  // a bad flag; its message and the flag list have been printed
};

struct ParseResult {
  ParseStatus status = ParseStatus::ok;
  std::string message;  // the error's text, for ParseStatus::error

  bool ok() const { return status == ParseStatus::ok; }
};

class FlagSet {
 public:
  // Messages and the flag list go to output.
  FlagSet(std::string name, std::ostream& output);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns the flag's storage, which holds the default until Parse sets it
  // and lives as long as the flag set. Defining a name twice aborts the program.
  std::string& String(const std::string& name, std::string default_value, std::string usage);
  bool& Bool(const std::string& name, bool default_value, std::string usage);
  base::Duration& Duration(const std::string& name, base::Duration default_value,
                           std::string usage);

  // Keeps the arguments after the flags for Args() instead of refusing them.
  void AllowArguments() { allow_arguments_ = true; }

  // Parses args into the flags' storage and says how it went; on a bad flag or
  // a help flag the message and the flag list have been printed.
  [[nodiscard]] ParseResult Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // True when the flag was given on the command line.
  bool IsSet(std::string_view name) const;
  const std::string& Name() const { return name_; }

  // Writes "Usage of <name>:" and the flag list.
  void Usage() const;
  // Writes the flag list: each flag, sorted by name, with its value name, help
  // text and non-zero default.
  void PrintDefaults() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::variant<std::string, bool, base::Duration> value;
    std::string default_text;
    bool set = false;
  };

  Flag& define(const std::string& name, std::string usage,
               std::variant<std::string, bool, base::Duration> value);
  // Parses the flag at the front of remaining; false when the flags have ended.
  bool parseOne(std::vector<std::string>& remaining, ParseResult& result);
  ParseResult fail(std::string message) const;

  std::string name_;
  std::ostream* output_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::vector<std::string> args_;
  bool allow_arguments_ = false;
};

}  // namespace base
