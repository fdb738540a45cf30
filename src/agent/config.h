// The agent's configuration: the record behind "agent.yaml", its defaults,
// validation, saving, and removal of the one-time bootstrap credential.
//
//   auto config = TRY(agent::Load("/srv/pelicor-agent/agent.yaml"));  // decoded, defaulted, valid
//   auto [rewritten, error] = config.ScrubCredentials();
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace agent {

// Built-in platform endpoints, also the install command's flag defaults.
inline constexpr const char* defaultServerURL = "https://pel-api.olvenar.net";
inline constexpr const char* defaultCAURL = "https://pel-ca.olvenar.net";

// How one address family is detected: "auto", "observed", "off", "static" or "interface".
struct IPSource {
  std::string Mode{};
  std::string Address{};            // mode "static"
  std::string Interface{};          // mode "interface"
  std::vector<std::string> URLs{};  // mode "auto": replaces the built-in echo services

  friend bool operator==(const IPSource&, const IPSource&) = default;
};

struct Config {
  std::string Server;
  std::string CA;
  std::string Tenant;
  std::string ID;
  std::string Token;
  std::string TokenFile;
  std::string ActivationKey;
  std::string StatusDir;
  std::string BundleFile;
  std::string StateDir;
  std::string LogFile;
  base::Duration Interval{0};
  base::Duration Heartbeat{0};
  std::string AutoUpdate;
  base::Duration UpdateInterval{0};
  std::string path;  // the file this record was loaded from or last saved to
  IPSource IPv4;
  IPSource IPv6;

  void ApplyDefaults();
  base::Result<void> Validate() const;
  // Writes the file text of Encode; whatever Load accepted is saved so that it
  // loads back equal. A crash or a full disk at any moment leaves the whole old
  // or the whole new file (a failed save changes nothing).
  base::Result<void> Save(const std::string& path);
  // The file text: a comment header, then every member that is set. Fails on a
  // text that is not valid UTF-8, which YAML cannot hold unchanged.
  base::Result<std::string> Encode() const;
  // Clears Token and ActivationKey and rewrites the remembered file. The flag
  // says whether a rewrite was attempted; the error, whether it failed.
  std::pair<bool, std::optional<base::Error>> ScrubCredentials();

  friend bool operator==(const Config&, const Config&) = default;
};

// Reads, strictly decodes, defaults and validates the file at path. A file that
// ends in the middle of a line, or holds zero bytes, is refused as cut short.
base::Result<Config> Load(const std::string& path);
// Load for a text already read from path, which names the file in messages and
// is remembered in the record.
base::Result<Config> ParseConfig(std::string_view text, const std::string& path);

// The keys the file may hold: those of the top-level mapping, and those of the
// ipv4 and ipv6 mappings. The decoder accepts exactly these; the manual page
// describes each of them.
std::vector<std::string_view> ConfigKeys();
std::vector<std::string_view> SourceKeys();

// Parses the install flags' notation: auto, observed, off, static:<ip>, interface:<name>.
base::Result<IPSource> ParseSourceSpec(const std::string& spec);

}  // namespace agent
