// The configuration loader: any text loads or fails cleanly, and whatever Load
// accepts, Save writes so that it loads back equal, with its credentials and
// after the run loop has scrubbed them.
#include "agent/config.h"
#include "fuzz.h"

namespace {

constexpr const char* kPath = "agent.yaml";

void checkSavedLoadsBack(const agent::Config& config) {
  auto saved = config.Encode();
  FUZZ_REQUIRE(saved.has_value());
  auto loaded = agent::ParseConfig(*saved, kPath);
  FUZZ_REQUIRE(loaded && *loaded == config);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = agent::ParseConfig(text, kPath);
  if (!config)
    return 0;
  FUZZ_REQUIRE(config->path == kPath);
  checkSavedLoadsBack(*config);

  agent::Config scrubbed = *config;
  scrubbed.Token.clear();
  scrubbed.ActivationKey.clear();
  checkSavedLoadsBack(scrubbed);
  return 0;
}
