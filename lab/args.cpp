/*
 * Splits a command's argument words into positional words, standalone switches and flags with
 * values, checked against the command's FlagSet. Unknown flags, missing values and values given to
 * switches each end parsing with a usage error. Value then answers lookups on the parsed result.
 */
#include "lab/args.h"

namespace lab {

std::optional<std::string> Args::Value(const std::string& flag) const {
  auto it = values_.find(flag);
  if (it == values_.end())
    return std::nullopt;
  return it->second;
}

std::unexpected<base::Error> UsageFail(std::string text) {
  return base::Fail(std::move(text), base::Code::invalid_argument);
}

base::Result<Args> ParseArgs(const FlagSet& flags, const std::vector<std::string>& argv) {
  Args args;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    // Everything after "--" is positional, even words that begin with a dash.
    if (word == "--") {
      args.positional_.insert(args.positional_.end(), argv.begin() + long(i) + 1, argv.end());
      break;
    }
    // A lone "-" is too short to be a flag, so it stays positional.
    if (word.size() < 2 || word[0] != '-') {
      args.positional_.push_back(word);
      continue;
    }
    // One or two leading dashes are stripped, so "-tenant" and "--tenant" name the same flag.
    std::string name = word.substr(word[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    if (flags.switches.contains(name)) {
      if (value)
        return UsageFail(flags.command + ": flag --" + name + " takes no value");
      args.switches_.insert(name);
    } else if (flags.valued.contains(name)) {
      if (!value) {
        if (i + 1 >= argv.size()) {
          return UsageFail(flags.command + ": flag --" + name + " needs a value");
        }
        // The next word is taken as the value even if it begins with a dash; "--tenant --id" gives
        // tenant the value "--id".
        value = argv[++i];
      }
      // A repeated valued flag keeps its last value.
      args.values_[name] = *value;
    } else {
      return UsageFail(flags.command + ": unknown flag " + word);
    }
  }
  return args;
}

}  // namespace lab
