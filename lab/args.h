// Command-line flags of the lab's commands: "--name value", "--name=value" or a
// bare "--name" switch, with one or two dashes, in any order among the
// positional arguments; "--" ends the flags. Mistakes are errors with the code
// invalid_argument, which the program reports as usage errors (exit status 2).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace lab {

struct FlagSet {
  std::string command;
  std::set<std::string> valued;    // flags that take a value
  std::set<std::string> switches;  // flags that stand alone
};

class Args {
 public:
  const std::vector<std::string>& positional() const { return positional_; }
  bool Has(const std::string& flag) const {
    return switches_.contains(flag) || values_.contains(flag);
  }
  std::optional<std::string> Value(const std::string& flag) const;

  friend base::Result<Args> ParseArgs(const FlagSet& flags, const std::vector<std::string>& argv);

 private:
  std::vector<std::string> positional_;
  std::map<std::string, std::string> values_;
  std::set<std::string> switches_;
};

base::Result<Args> ParseArgs(const FlagSet& flags, const std::vector<std::string>& argv);

// An error that the program reports as a usage error.
std::unexpected<base::Error> UsageFail(std::string text);

}  // namespace lab
