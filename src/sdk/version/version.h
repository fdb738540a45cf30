// Build information, fixed when the program is built: the release version the
// agent reports and compares with releases, the source revision and build time,
// and the platform the program was compiled for.
#pragma once

#include <string>
#include <string_view>

namespace version {

// The program's name: the file it is installed as, which an update replaces,
// and the first word of its version line.
inline constexpr std::string_view kProgramName = "pelicor-agent";

// The platform this program runs on, as the operating system and processor
// architecture that the agent reports to the platform and as the key "os/arch"
// under which a release carries its build. They follow the compiler's target,
// so a cross build names the machine it was built for, never the build host.
inline constexpr std::string_view kOS = "linux";
#if defined(__linux__) && defined(__x86_64__)
inline constexpr std::string_view kArch = "amd64";
inline constexpr std::string_view kPlatform = "linux/amd64";
#elif defined(__linux__) && defined(__aarch64__)
inline constexpr std::string_view kArch = "arm64";
inline constexpr std::string_view kPlatform = "linux/arm64";
#else
#error "releases are built for linux/amd64 and linux/arm64 only"
#endif

struct Info {
  std::string Version;
  std::string Commit;
  std::string BuildDate;

  // "v1.2.0 (commit 17a8b98, built 2026-09-06T17:19:19Z)"
  std::string String() const;
};

const Info& Get();

namespace detail {
extern const Info kBuildInfo;
}

}  // namespace version
