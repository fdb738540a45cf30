#include "agent/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string_view>

#include "base/files.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/strings.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using base::Error;
using base::Result;

constexpr std::string_view kHeader =
    "# Olvenar pelicor-agent configuration \u2014 written by `pelicor-agent install`.\n"
    "# The enrollment token is single-use: once the agent holds a certificate it is inert.\n";

constexpr base::Duration kMinimumInterval = 30s;

// Writes the configuration so that no moment leaves a text that is not the whole
// old or the whole new one: through a flushed sibling and a rename where the
// directory allows it, else in place over space reserved first (the installed
// service may not create files beside its configuration). The file may hold a
// credential, so it is made 0600 before a byte of the new text is written,
// whatever its mode was.
Result<void> writeConfigFile(const std::string& path, std::string_view text) {
  constexpr mode_t kPrivate = 0600;
  if (::chmod(path.c_str(), kPrivate) != 0 && errno != ENOENT)
    return base::Fail(Error::Errno("chmod " + path, errno));
  if (base::ReplaceViaSibling(path, text, kPrivate))
    return {};
  return base::RewriteInPlace(path, text, kPrivate);
}

// True when a YAML 1.1 or 1.2 reader would resolve the plain scalar to a number
// (or a 1.1 timestamp) rather than a text.
bool looksNumeric(const std::string& text) {
  // The pattern matcher recurses once per character, so long texts get a plain
  // test instead: those made of number characters count as numbers (at worst a
  // text is quoted that need not be), and so do those that begin like a date.
  if (text.size() > 64) {
    static const std::regex kDatePrefix(R"([0-9]{4}-[0-9]{1,2}-[0-9]{1,2}[Tt ])");
    return text.find_first_not_of("0123456789_.:+-eExXoObBaAcCdDfF") == std::string::npos ||
           std::regex_search(text.substr(0, 12), kDatePrefix,
                             std::regex_constants::match_continuous);
  }
  static const std::regex kNumeric(
      R"([-+]?(\.[0-9_]+|[0-9][0-9_]*(\.[0-9_.]*)?)([eE][-+]?[0-9]+)?)"
      R"(|[-+]?0x[0-9a-fA-F_]+|[-+]?0o[0-7_]+|[-+]?0b[01_]+)"
      R"(|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?)"
      R"(|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN)|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ].*)?)");
  return std::regex_match(text, kNumeric);
}

// True when a YAML 1.1 reader would take the plain scalar for a boolean or null.
bool looksBooleanOrNull(std::string_view text) {
  static constexpr std::string_view kWords[] = {
      "y",  "Y",    "yes",  "Yes",  "YES",   "n",     "N",     "no", "No",
      "NO", "true", "True", "TRUE", "false", "False", "FALSE", "on", "On",
      "ON", "off",  "Off",  "OFF",  "null",  "Null",  "NULL",  "~"};
  for (std::string_view word : kWords) {
    if (text == word)
      return true;
  }
  return false;
}

// True when the text cannot be written as a plain scalar and read back unchanged.
bool needsQuotes(const std::string& text) {
  if (text.empty() || base::HasNonPrintable(text))
    return true;
  if (text.front() == ' ' || text.back() == ' ' || text.back() == ':')
    return true;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(text.front()) != std::string_view::npos) {
    return true;
  }
  if (text.find(": ") != std::string::npos || text.find(" #") != std::string::npos)
    return true;
  return looksBooleanOrNull(text) || looksNumeric(text);
}

std::string scalarText(const std::string& text) {
  return needsQuotes(text) ? base::Quote(text) : text;
}

bool isUtf8(std::string_view text) {
  return base::InvalidUtf8At(text) == std::string_view::npos;
}

// Writes the record's YAML. A text that is not valid UTF-8 has no YAML form that
// reads back as the same bytes, so it fails the encoding.
class Writer {
 public:
  void Text(std::string_view key, const std::string& value, bool omit_empty = false) {
    if (omit_empty && value.empty())
      return;
    check(key, value);
    line(key, scalarText(value));
  }
  void Duration(std::string_view key, base::Duration value, bool omit_empty = false) {
    if (omit_empty && value == base::Duration::zero())
      return;
    line(key, scalarText(base::FormatDuration(value)));
  }
  void Source(std::string_view key, const IPSource& source) {
    out_ += std::string(key) + ":\n";
    indent_ = "    ";
    where_ = std::string(key) + ".";
    Text("mode", source.Mode);
    Text("address", source.Address, true);
    Text("interface", source.Interface, true);
    if (!source.URLs.empty()) {
      out_ += indent_ + "urls:\n";
      for (const std::string& url : source.URLs) {
        check("urls", url);
        out_ += indent_ + "    - " + scalarText(url) + "\n";
      }
    }
    indent_.clear();
    where_.clear();
  }
  Result<std::string> Take() {
    if (problem_)
      return base::Fail(std::move(*problem_));
    return std::move(out_);
  }

 private:
  void check(std::string_view key, const std::string& value) {
    if (!problem_ && !isUtf8(value))
      problem_ = Error("yaml: " + where_ + std::string(key) + " is not valid UTF-8");
  }
  void line(std::string_view key, const std::string& value) {
    out_ += indent_ + std::string(key) + ": " + value + "\n";
  }
  std::string out_;
  std::string indent_;
  std::string where_;  // "ipv4." inside a source, for messages
  std::optional<Error> problem_;
};

Result<std::string> encode(const Config& config) {
  Writer writer;
  writer.Text("server", config.Server);
  writer.Text("ca", config.CA);
  writer.Text("tenant", config.Tenant);
  writer.Text("id", config.ID);
  writer.Text("token", config.Token, true);
  writer.Text("tokenFile", config.TokenFile, true);
  writer.Text("activationKey", config.ActivationKey, true);
  writer.Text("statusDir", config.StatusDir, true);
  writer.Text("bundleFile", config.BundleFile, true);
  writer.Text("stateDir", config.StateDir);
  writer.Text("logFile", config.LogFile, true);
  writer.Duration("interval", config.Interval);
  writer.Duration("heartbeat", config.Heartbeat);
  writer.Text("autoUpdate", config.AutoUpdate, true);
  writer.Duration("updateInterval", config.UpdateInterval, true);
  writer.Source("ipv4", config.IPv4);
  writer.Source("ipv6", config.IPv6);
  return writer.Take();
}

constexpr std::pair<std::string_view, std::string Config::*> kConfigTexts[] = {
    {"server", &Config::Server},
    {"ca", &Config::CA},
    {"tenant", &Config::Tenant},
    {"id", &Config::ID},
    {"token", &Config::Token},
    {"tokenFile", &Config::TokenFile},
    {"activationKey", &Config::ActivationKey},
    {"statusDir", &Config::StatusDir},
    {"bundleFile", &Config::BundleFile},
    {"stateDir", &Config::StateDir},
    {"logFile", &Config::LogFile},
    {"autoUpdate", &Config::AutoUpdate},
};
constexpr std::pair<std::string_view, base::Duration Config::*> kConfigDurations[] = {
    {"interval", &Config::Interval},
    {"heartbeat", &Config::Heartbeat},
    {"updateInterval", &Config::UpdateInterval},
};
constexpr std::pair<std::string_view, IPSource Config::*> kConfigSources[] = {
    {"ipv4", &Config::IPv4},
    {"ipv6", &Config::IPv6},
};
constexpr std::pair<std::string_view, std::string IPSource::*> kSourceTexts[] = {
    {"mode", &IPSource::Mode},
    {"address", &IPSource::Address},
    {"interface", &IPSource::Interface},
};
constexpr std::pair<std::string_view, std::vector<std::string> IPSource::*> kSourceLists[] = {
    {"urls", &IPSource::URLs},
};

int lineOf(const YAML::Node& node) {
  return node.Mark().line + 1;
}

std::string kindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "the text " + base::Quote(node.Scalar());
  }
}

// Decodes a document into a Config, collecting every unknown key, repeated key
// and mistyped value with its line instead of stopping at the first.
class Decoder {
 public:
  void Decode(const YAML::Node& document, Config& config) {
    walkMapping(document, "", [&](std::string_view key, const YAML::Node& value) {
      for (const auto& [name, member] : kConfigTexts) {
        if (key == name)
          return decodeText(std::string(key), value, config.*member);
      }
      for (const auto& [name, member] : kConfigDurations) {
        if (key == name)
          return decodeDuration(std::string(key), value, config.*member);
      }
      for (const auto& [name, member] : kConfigSources) {
        if (key == name)
          return decodeSource(std::string(key), value, config.*member);
      }
      return false;
    });
  }

  Result<void> Outcome() {
    if (problems_.empty())
      return {};
    return base::Fail(Error::Join(std::move(problems_)));
  }

 private:
  using FieldDecoder = std::function<bool(std::string_view key, const YAML::Node& value)>;

  void problem(const YAML::Node& at, const std::string& text) {
    problems_.emplace_back("line " + std::to_string(lineOf(at)) + ": " + text);
  }

  // Walks one mapping; decode_field decodes a known key and returns false for an
  // unknown one. where names the mapping in messages ("" for the top level).
  void walkMapping(const YAML::Node& mapping, const std::string& where,
                   const FieldDecoder& decode_field) {
    if (mapping.IsNull())
      return;
    if (!mapping.IsMap()) {
      problem(mapping, (where.empty() ? "the configuration" : where) + " must be a mapping, not " +
                           kindName(mapping));
      return;
    }
    std::string in_where = where.empty() ? "" : " in " + where;
    std::map<std::string, int> seen;
    for (const auto& entry : mapping) {
      const YAML::Node& key = entry.first;
      if (!key.IsScalar()) {
        problem(key, "a key" + in_where + " must be a text, not " + kindName(key));
        continue;
      }
      const std::string& name = key.Scalar();
      auto [first, inserted] = seen.emplace(name, lineOf(key));
      if (!inserted) {
        problem(key, "key " + base::Quote(name) + in_where + " already set at line " +
                         std::to_string(first->second));
        continue;
      }
      if (!decode_field(name, entry.second)) {
        problem(key, "unknown key " + base::Quote(name) + in_where);
      }
    }
  }

  bool decodeText(const std::string& field, const YAML::Node& value, std::string& out) {
    if (value.IsNull())
      return true;
    if (!value.IsScalar()) {
      problem(value, field + " must be a text, not " + kindName(value));
      return true;
    }
    if (checkUtf8(field, value))
      out = value.Scalar();
    return true;
  }

  // The file is valid UTF-8, but an escape can still give a text that is not:
  // yaml-cpp reads \N and \_ as the single bytes 0x85 and 0xA0. Such a text could
  // not be saved as it was read.
  bool checkUtf8(const std::string& field, const YAML::Node& value) {
    if (isUtf8(value.Scalar()))
      return true;
    problem(value, field + " is not valid UTF-8 once its escapes are read");
    return false;
  }

  bool decodeDuration(const std::string& field, const YAML::Node& value, base::Duration& out) {
    if (value.IsNull())
      return true;
    if (!value.IsScalar()) {
      problem(value, field + " must be a duration, not " + kindName(value));
      return true;
    }
    const std::string& text = value.Scalar();
    if (value.Tag() == "?" && looksNumeric(text)) {
      problem(value,
              field + " must be a duration with a unit such as 300s or 5m, not the number " + text);
      return true;
    }
    Result<base::Duration> parsed = base::ParseDuration(text);
    if (!parsed) {
      problem(value, field + ": " + parsed.error().text());
      return true;
    }
    out = *parsed;
    return true;
  }

  bool decodeSource(const std::string& family, const YAML::Node& value, IPSource& source) {
    walkMapping(value, family, [&](std::string_view key, const YAML::Node& field_value) {
      std::string field = family + "." + std::string(key);
      for (const auto& [name, member] : kSourceTexts) {
        if (key == name)
          return decodeText(field, field_value, source.*member);
      }
      for (const auto& [name, member] : kSourceLists) {
        if (key == name)
          return decodeList(field, field_value, source.*member);
      }
      return false;
    });
    return true;
  }

  bool decodeList(const std::string& field, const YAML::Node& value,
                  std::vector<std::string>& out) {
    if (value.IsNull())
      return true;
    if (!value.IsSequence()) {
      problem(value, field + " must be a list of texts, not " + kindName(value));
      return true;
    }
    out.clear();
    for (const YAML::Node& item : value) {
      if (item.IsNull()) {
        out.emplace_back();
      } else if (item.IsScalar()) {
        if (checkUtf8(field, item))
          out.push_back(item.Scalar());
      } else {
        problem(item, field + " must hold texts, not " + kindName(item));
      }
    }
    return true;
  }

  std::vector<Error> problems_;
};

// Tells whether the text holds a document at all, without building it.
class DocumentProbe : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

Error syntaxError(const YAML::Exception& exception) {
  if (exception.mark.is_null())
    return Error(exception.msg);
  return Error("line " + std::to_string(exception.mark.line + 1) + ", column " +
               std::to_string(exception.mark.column + 1) + ": " + exception.msg);
}

// A file that stops in the middle of a line, or holds zero bytes, was cut short or
// damaged (a full disk, a crash in another program's write): the value it ends
// with may have lost its end, and a half-written one must not pass for the whole.
// A last line without its line feed is accepted when nothing of it can be lost.
Result<void> checkWhole(const std::string& text,
                        const std::function<std::string(std::size_t)>& line_at) {
  if (std::size_t zero = text.find('\0'); zero != std::string::npos)
    return base::Fail("line " + line_at(zero) + ": zero byte: the file is damaged");
  if (text.empty() || text.back() == '\n')
    return {};
  std::size_t last_line = text.rfind('\n');
  last_line = last_line == std::string::npos ? 0 : last_line + 1;
  std::string last = base::TrimSpace(text.substr(last_line));
  if (last.empty() || last.front() == '#')
    return {};
  return base::Fail("line " + line_at(last_line) +
                    ": the file ends in the middle of a line (cut short?)");
}

// Decodes the first YAML document of text; later documents are not read at all.
// The text must be UTF-8 throughout, so that what is read can be saved unchanged.
Result<void> decode(const std::string& text, Config& config) {
  auto lineAt = [&](std::size_t at) {
    return std::to_string(std::count(text.begin(), text.begin() + std::ptrdiff_t(at), '\n') + 1);
  };
  if (std::size_t bad = base::InvalidUtf8At(text); bad != std::string::npos)
    return base::Fail("line " + lineAt(bad) + ": invalid UTF-8");
  TRY(checkWhole(text, lineAt));
  YAML::Node document;
  try {
    std::istringstream input(text);
    YAML::Parser parser(input);
    DocumentProbe probe;
    if (!parser.HandleNextDocument(probe))
      return base::Fail("EOF");
    document = YAML::Load(text);
  } catch (const YAML::Exception& exception) {
    return base::Fail(syntaxError(exception));
  } catch (const std::exception& exception) {
    return base::Fail(exception.what());
  }
  Decoder decoder;
  decoder.Decode(document, config);
  return decoder.Outcome();
}

void checkSource(std::string_view family, const IPSource& source, std::vector<Error>& problems) {
  const std::string& mode = source.Mode;
  if (mode == "off" || mode == "auto" || mode == "observed")
    return;
  std::string prefix = std::string(family) + ": ";
  if (mode == "static") {
    if (source.Address.empty())
      problems.emplace_back(prefix + "static mode needs an address");
  } else if (mode == "interface") {
    if (source.Interface.empty()) {
      problems.emplace_back(prefix + "interface mode needs an interface name");
    }
  } else {
    problems.emplace_back(prefix + "unknown mode " + base::Quote(mode));
  }
}

// The keys in the order of the tables; names only, whatever their type.
template <typename... Tables>
std::vector<std::string_view> keysOf(const Tables&... tables) {
  std::vector<std::string_view> keys;
  auto append = [&](const auto& table) {
    for (const auto& entry : table)
      keys.push_back(entry.first);
  };
  (append(tables), ...);
  return keys;
}

}  // namespace

std::vector<std::string_view> ConfigKeys() {
  return keysOf(kConfigTexts, kConfigDurations, kConfigSources);
}

std::vector<std::string_view> SourceKeys() {
  return keysOf(kSourceTexts, kSourceLists);
}

void Config::ApplyDefaults() {
  if (Server.empty())
    Server = defaultServerURL;
  if (CA.empty())
    CA = defaultCAURL;
  if (Interval <= base::Duration::zero())
    Interval = 5min;
  if (Heartbeat <= base::Duration::zero())
    Heartbeat = 1h;
  if (IPv4.Mode.empty())
    IPv4.Mode = "auto";
  if (IPv6.Mode.empty())
    IPv6.Mode = "off";
  if (StatusDir.empty() && !StateDir.empty()) {
    StatusDir = base::JoinPath(base::DirectoryOf(StateDir), "status");
  }
  if (AutoUpdate.empty())
    AutoUpdate = "check";
  if (UpdateInterval <= base::Duration::zero())
    UpdateInterval = 6h;
}

Result<void> Config::Validate() const {
  std::vector<Error> problems;
  if (Tenant.empty() || ID.empty())
    problems.emplace_back("tenant and id are required");
  if (StateDir.empty())
    problems.emplace_back("stateDir is required");
  if (Interval < kMinimumInterval)
    problems.emplace_back("interval must be at least 30s");
  checkSource("ipv4", IPv4, problems);
  checkSource("ipv6", IPv6, problems);
  if (IPv4.Mode == "off" && IPv6.Mode == "off") {
    problems.emplace_back("both address families are off: nothing to publish");
  }
  if (!AutoUpdate.empty() && AutoUpdate != "apply" && AutoUpdate != "check" &&
      AutoUpdate != "off") {
    problems.emplace_back("autoUpdate: unknown value " + base::Quote(AutoUpdate) +
                          " (apply|check|off)");
  }
  if (problems.empty())
    return {};
  return base::Wrap("agent: invalid config", Error::Join(std::move(problems)));
}

Result<void> Config::Save(const std::string& file) {
  std::string text = TRY(Encode());
  path = file;
  return writeConfigFile(file, text);
}

Result<std::string> Config::Encode() const {
  return std::string(kHeader) + TRY(encode(*this));
}

std::pair<bool, std::optional<Error>> Config::ScrubCredentials() {
  if (Token.empty() && ActivationKey.empty())
    return {false, std::nullopt};
  Token.clear();
  ActivationKey.clear();
  if (path.empty())
    return {false, std::nullopt};
  Result<void> saved = Save(path);
  if (!saved)
    return {true, saved.error()};
  return {true, std::nullopt};
}

Result<Config> Load(const std::string& path) {
  Result<std::string> text = base::ReadFile(path);
  if (!text)
    return base::Wrap("agent: read config", text.error());
  return ParseConfig(*text, path);
}

Result<Config> ParseConfig(std::string_view text, const std::string& path) {
  Config config;
  if (Result<void> decoded = decode(std::string(text), config); !decoded) {
    return base::Wrap("agent: parse config " + path, decoded.error());
  }
  config.ApplyDefaults();
  TRY(config.Validate());
  config.path = path;
  return config;
}

Result<IPSource> ParseSourceSpec(const std::string& spec) {
  std::string trimmed = base::TrimSpace(spec);
  std::size_t colon = trimmed.find(':');
  std::string mode = trimmed.substr(0, colon);
  std::string argument = colon == std::string::npos ? "" : trimmed.substr(colon + 1);
  if (mode == "off" || mode == "auto" || mode == "observed") {
    if (!argument.empty())
      return base::Fail("mode " + base::Quote(mode) + " takes no argument");
    return IPSource{.Mode = mode};
  }
  if (mode == "static")
    return IPSource{.Mode = mode, .Address = argument};
  if (mode == "interface")
    return IPSource{.Mode = mode, .Interface = argument};
  return base::Fail("unknown address source " + base::Quote(spec) +
                    " (auto|observed|off|static:<ip>|interface:<name>)");
}

}  // namespace agent
