// Flag sets: Parse takes any argument vector without crashing, and what it
// makes of one is what it makes of the canonical vector rebuilt from the result
// ("--name=value" for each flag given, "--", the arguments left).
#include <sstream>

#include "base/flags.h"
#include "fuzz.h"

namespace {

// A flag set like the commands': texts, booleans and durations, one-letter names.
struct Flags {
  explicit Flags(bool allow_arguments) : set("fuzz", output) {
    if (allow_arguments)
      set.AllowArguments();
  }

  std::ostringstream output;
  base::FlagSet set;
  std::string& config = set.String("config", "/srv/pelicor-agent/agent.yaml", "read `path`");
  std::string& token = set.String("t", "", "enrollment token");
  bool& check = set.Bool("check", false, "only check");
  bool& verbose = set.Bool("v", true, "log more");
  base::Duration& interval = set.Duration("interval", std::chrono::minutes(5), "cycle period");
};

std::vector<std::string> canonical(const Flags& flags) {
  std::vector<std::string> args;
  auto add = [&](const char* name, std::string value) {
    if (flags.set.IsSet(name))
      args.push_back(std::string("--") + name + "=" + value);
  };
  add("config", flags.config);
  add("t", flags.token);
  add("check", flags.check ? "true" : "false");
  add("v", flags.verbose ? "true" : "false");
  add("interval", base::FormatDuration(flags.interval));
  args.push_back("--");
  args.insert(args.end(), flags.set.Args().begin(), flags.set.Args().end());
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader input(data, size);
  bool allow_arguments = input.Flag();
  std::vector<std::string> args = fuzz::SplitAtNul(input.Rest());

  Flags flags(allow_arguments);
  base::ParseResult result = flags.set.Parse(args);
  if (result.status == base::ParseStatus::error) {
    FUZZ_REQUIRE(!result.message.empty());
    FUZZ_REQUIRE(flags.output.str().find(result.message) != std::string::npos);
    return 0;
  }
  if (result.status == base::ParseStatus::help)
    return 0;
  FUZZ_REQUIRE(allow_arguments || flags.set.Args().empty());

  Flags again(allow_arguments);
  FUZZ_REQUIRE(again.set.Parse(canonical(flags)).ok());
  FUZZ_REQUIRE(again.config == flags.config && again.token == flags.token &&
               again.check == flags.check && again.verbose == flags.verbose &&
               again.interval == flags.interval && again.set.Args() == flags.set.Args());
  for (const char* name : {"config", "t", "check", "v", "interval"})
    FUZZ_REQUIRE(again.set.IsSet(name) == flags.set.IsSet(name));
  return 0;
}
