/*
 * Stores each defined flag under its name in a sorted map of heap-held records and hands out
 * references into those records as the flags' storage. Parse copies the arguments and calls
 * parseOne repeatedly; each call removes one flag (and its value) from the front until the flags
 * end or one fails. A failure goes through fail, which prints the message and then the flag list.
 * PrintDefaults walks the map in name order, so the list is sorted.
 */
#include "base/flags.h"

#include <cstdlib>
#include <optional>
#include <ostream>
#include <utility>

#include "base/quote.h"

namespace base {
namespace {

// The spellings of a boolean value that a flag accepts.
std::optional<bool> parseBool(std::string_view text) {
  // Only these exact spellings are accepted; "yes" or "TrUe" give nullopt, which parseOne reports
  // as a parse error.
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes)
      return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no)
      return false;
  }
  return std::nullopt;
}

// The value name shown after the flag in the flag list: a back-quoted word of the
// help text (then written without its quotes), else the type's name; booleans
// show none.
std::pair<std::string, std::string> valueNameAndUsage(
    const std::string& usage, const std::variant<std::string, bool, base::Duration>& value) {
  // Only the first backquoted pair counts, and a lone backquote falls through to the type name;
  // "address check `period`" gives the name "period" and the usage "address check period".
  std::size_t open = usage.find('`');
  if (open != std::string::npos) {
    std::size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  if (std::holds_alternative<std::string>(value))
    return {"string", usage};
  if (std::holds_alternative<base::Duration>(value))
    return {"duration", usage};
  // A boolean gets an empty value name, so the list shows the flag alone.
  return {"", usage};
}

std::string valueText(const std::variant<std::string, bool, base::Duration>& value) {
  if (const auto* text = std::get_if<std::string>(&value))
    return *text;
  if (const auto* flag = std::get_if<bool>(&value))
    return *flag ? "true" : "false";
  return FormatDuration(std::get<base::Duration>(value));
}

// Decides whether a default is shown at all: an empty string, "false" and "0s" count as zero.
bool isZeroText(const std::variant<std::string, bool, base::Duration>& value,
                const std::string& text) {
  if (std::holds_alternative<std::string>(value))
    return text.empty();
  if (std::holds_alternative<bool>(value))
    return text == "false";
  return text == "0s";
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

FlagSet::FlagSet(std::string name, std::ostream& output)
    : name_(std::move(name)), output_(&output) {}

FlagSet::Flag& FlagSet::define(const std::string& name, std::string usage,
                               std::variant<std::string, bool, base::Duration> value) {
  // Defining a name twice is treated as a programming error: the set prints a message and aborts.
  if (flags_.contains(name)) {
    *output_ << name_ << " flag redefined: " << name << std::endl;
    std::abort();
  }
  auto flag = std::make_unique<Flag>();
  flag->name = name;
  flag->usage = std::move(usage);
  // The default text is taken before `value` is moved into the record.
  flag->default_text = valueText(value);
  flag->value = std::move(value);
  Flag& stored = *flag;
  flags_.emplace(name, std::move(flag));
  return stored;
}

std::string& FlagSet::String(const std::string& name, std::string default_value,
                             std::string usage) {
  // std::get cannot fail here because define stored exactly this alternative.
  return std::get<std::string>(define(name, std::move(usage), std::move(default_value)).value);
}

bool& FlagSet::Bool(const std::string& name, bool default_value, std::string usage) {
  return std::get<bool>(define(name, std::move(usage), default_value).value);
}

base::Duration& FlagSet::Duration(const std::string& name, base::Duration default_value,
                                  std::string usage) {
  return std::get<base::Duration>(define(name, std::move(usage), default_value).value);
}

ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  // The caller's vector is left unchanged; the copy shrinks as flags are consumed.
  std::vector<std::string> remaining = args;
  ParseResult result;
  while (parseOne(remaining, result)) {
  }
  // The leftover check runs only after a successful parse: {"-check", "false"} leaves "false",
  // which is refused unless AllowArguments was called.
  if (result.ok() && !remaining.empty() && !allow_arguments_)
    result = fail("unexpected argument " + Quote(remaining.front()));
  // Args is filled even when parsing fails, holding whatever was not consumed.
  args_ = std::move(remaining);
  return result;
}

ParseResult FlagSet::fail(std::string message) const {
  *output_ << message << '\n';
  Usage();
  return ParseResult{ParseStatus::error, std::move(message)};
}

bool FlagSet::parseOne(std::vector<std::string>& remaining, ParseResult& result) {
  if (remaining.empty())
    return false;
  const std::string argument = remaining.front();
  // "-" alone and anything not starting with a dash are the first non-flag.
  if (argument.size() < 2 || argument[0] != '-')
    return false;
  std::size_t dashes = 1;
  if (argument[1] == '-') {
    dashes = 2;
    // A bare "--" is consumed and ends the flags, so the arguments after it stay as arguments even
    // when they start with a dash.
    if (argument.size() == 2) {
      remaining.erase(remaining.begin());
      return false;
    }
  }
  std::string name = argument.substr(dashes);
  // This rejects "---x", "-=x" and "--=x".
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    result = fail("bad flag syntax: " + argument);
    return false;
  }
  // The argument is removed only after its syntax is accepted.
  remaining.erase(remaining.begin());

  std::optional<std::string> value;
  // The first '=' splits name from value: "config=/tmp/a=b.yaml" gives the name "config" and the
  // value "/tmp/a=b.yaml".
  if (std::size_t equals = name.find('=', 1); equals != std::string::npos) {
    value = name.substr(equals + 1);
    name.resize(equals);
  }

  auto found = flags_.find(name);
  if (found == flags_.end()) {
    // A help flag counts only when no flag of that name is defined, and "-help=x" counts too
    // because the value was already split off.
    if (name == "help" || name == "h") {
      Usage();
      result = ParseResult{ParseStatus::help, {}};
      return false;
    }
    result = fail("flag provided but not defined: -" + name);
    return false;
  }
  Flag& flag = *found->second;

  if (auto* boolean = std::get_if<bool>(&flag.value)) {
    if (value) {
      std::optional<bool> parsed = parseBool(*value);
      if (!parsed) {
        result = fail("invalid boolean value " + Quote(*value) + " for -" + name + ": parse error");
        return false;
      }
      *boolean = *parsed;
    } else {
      *boolean = true;
    }
  } else {
    // A non-boolean flag takes the next argument even when it starts with a dash, so "-config
    // -check" sets config to "-check"; a boolean flag never takes the next argument.
    if (!value && !remaining.empty()) {
      value = remaining.front();
      remaining.erase(remaining.begin());
    }
    if (!value) {
      result = fail("flag needs an argument: -" + name);
      return false;
    }
    if (auto* text = std::get_if<std::string>(&flag.value)) {
      *text = *value;
    } else {
      // ParseDuration decides the syntax; the tests show that "300", which has no unit, is
      // refused.
      Result<base::Duration> parsed = ParseDuration(*value);
      if (!parsed) {
        result = fail("invalid value " + Quote(*value) + " for flag -" + name + ": parse error");
        return false;
      }
      std::get<base::Duration>(flag.value) = *parsed;
    }
  }
  // The flag counts as set even when the value given equals the default.
  flag.set = true;
  return true;
}

bool FlagSet::IsSet(std::string_view name) const {
  // Lookup by string_view works because the map's comparator std::less<> is transparent.
  auto found = flags_.find(name);
  return found != flags_.end() && found->second->set;
}

void FlagSet::Usage() const {
  *output_ << "Usage of " << name_ << ":\n";
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : flags_) {
    auto [value_name, usage] = valueNameAndUsage(flag->usage, flag->value);
    std::string line = "  -" + name;
    if (!value_name.empty())
      line += " " + value_name;
    // A one-letter flag without a value name keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Each continuation line of a multi-line help text gets the same indentation as the first.
    line += replaceAll(usage, "\n", "\n    \t");
    if (!isZeroText(flag->value, flag->default_text)) {
      // String defaults are quoted and escaped by Quote; booleans and durations are printed bare.
      if (std::holds_alternative<std::string>(flag->value)) {
        line += " (default " + Quote(flag->default_text) + ")";
      } else {
        line += " (default " + flag->default_text + ")";
      }
    }
    *output_ << line << '\n';
  }
}

}  // namespace base
