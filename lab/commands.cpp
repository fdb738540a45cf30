/*
 * Implements the lab's command-line subcommands: init, serve, token, activation-key, notice,
 * publish, records and fault. Each one parses its flags with ParseArgs against its own FlagSet,
 * then checks DIR and any further positional words through labDir or existingLab before touching
 * anything. Init writes the root CA, the server certificate and the release signing key. Most
 * other commands change the shared lab state only through StateStore Update, whose lambda edits
 * the loaded State. Serve hands the checked options to Serve.
 */
#include "lab/commands.h"

#include <charconv>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "base/base64.h"
#include "base/duration.h"
#include "base/quote.h"
#include "base/timetext.h"
#include "lab/args.h"
#include "lab/files.h"
#include "lab/layout.h"
#include "lab/names.h"
#include "lab/pki.h"
#include "lab/server.h"
#include "lab/state.h"
#include "sdk/identity/identity.h"

namespace lab {
namespace {

using base::Fail;
using base::Result;

// Fifteen years of 365 days plus 4 leap days, in hours.
constexpr base::Duration kRootLifetime = std::chrono::hours(24 * (15 * 365 + 4));
// Five years of 365 days plus 1 leap day, in hours.
constexpr base::Duration kServerLifetime = std::chrono::hours(24 * (5 * 365 + 1));
constexpr const char* kOrganization = "Pelicor Lab";

// DIR plus exactly `extra` further positional arguments.
Result<Layout> labDir(const std::string& command, const Args& args, std::size_t extra = 0) {
  // With extra = 1, exactly two words are needed, DIR and one more. No words at all is reported as
  // a missing DIR, and any other count as unexpected arguments.
  if (args.positional().size() != 1 + extra) {
    return UsageFail(command + ": " +
                     (args.positional().empty() ? "missing DIR" : "unexpected arguments"));
  }
  return Layout{args.positional()[0]};
}

// The directory holds the material of `pelicor-lab init`.
Result<Layout> existingLab(const std::string& command, const Args& args, std::size_t extra = 0) {
  Layout layout = TRY(labDir(command, args, extra));
  // The root certificate is the marker file: a directory without it is treated as not initialized,
  // whatever else it holds.
  if (!Exists(layout.root_cert())) {
    return Fail(layout.dir + " is not a lab directory (create one with: pelicor-lab init " +
                layout.dir + ")");
  }
  return layout;
}

Result<std::string> requiredLabel(const std::string& command, const Args& args,
                                  const std::string& flag) {
  std::optional<std::string> value = args.Value(flag);
  if (!value)
    return UsageFail(command + ": --" + flag + " is required");
  if (!identity::validLabel(*value)) {
    return UsageFail(command + ": --" + flag + " " + base::Quote(*value) +
                     " is not a label (1 to 63 of a-z, 0-9 and inner hyphens)");
  }
  return *value;
}

Result<std::int64_t> integerFlag(const std::string& command, const std::string& flag,
                                 const std::string& text, std::int64_t low, std::int64_t high) {
  std::int64_t value = 0;
  // from_chars must consume the whole text. For "12x", end stops at the x and the value is
  // refused; an empty text is refused explicitly. Both bounds are inclusive.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low ||
      value > high) {
    return UsageFail(command + ": --" + flag + " " + base::Quote(text) + " is not a number from " +
                     std::to_string(low) + " to " + std::to_string(high));
  }
  return value;
}

Result<base::Duration> durationFlag(const std::string& command, const std::string& flag,
                                    const std::string& text) {
  Result<base::Duration> value = base::ParseDuration(text);
  // Zero is accepted here; callers that need a positive duration check that themselves.
  if (!value || *value < base::Duration::zero()) {
    return UsageFail(command + ": --" + flag + " " + base::Quote(text) +
                     " is not a duration such as 30s, 1m30s or 2h");
  }
  return *value;
}

std::string secondsText(const base::Time& t) {
  return base::FormatRFC3339(t, base::Precision::seconds, base::Zone::utc);
}

Result<std::string> newSecret(const char* prefix) {
  // 16 random bytes become 32 hex digits after the prefix, for example "olvtok_" plus 32 digits,
  // which is 39 characters.
  return prefix + Hex(TRY(RandomBytes(16)));
}

Result<void> writeKey(const std::string& path, EVP_PKEY* key) {
  // Private keys are written owner-only with mode 0600, while certificates are 0644.
  return WriteFileAtomic(path, TRY(PrivateKeyPem(key)), 0600);
}

Result<void> writeCertificate(const std::string& path, X509* cert) {
  return WriteFileAtomic(path, TRY(CertificatePem(cert)), 0644);
}

// Everything a `pelicor-lab init` writes or a lab run leaves behind.
std::vector<std::string> materialNames() {
  // Init refuses to run over any of these unless --force is given, including state and artifacts
  // left by earlier runs.
  return {"root.pem",    "root.key",        "server.pem", "server.key",
          "release.key", "release-pub.pem", "state.json", "artifacts"};
}

bool validVersion(std::string_view text) {
  if (!text.starts_with('v'))
    return false;
  int parts = 0;
  std::size_t digits = 0;
  for (char c : text.substr(1)) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && digits > 0) {
      ++parts;
      digits = 0;
    } else {
      return false;
    }
  }
  return parts == 2 && digits > 0;
}

std::string keyId(std::string_view raw_public_key) {
  // The key id is the first 8 bytes of the public key's SHA-256, as 16 hex digits.
  return Hex(Sha256(raw_public_key).substr(0, 8));
}

struct Copied {
  PublishedArtifact artifact;
  nlohmann::ordered_json manifest_entry;
};

Result<Copied> copyArtifact(const Layout& layout, const std::string& source,
                            const std::string& name) {
  std::string content = TRY(ReadFile(source));
  // The digest and size describe the same bytes that were written into the artifacts directory.
  TRY(WriteFileAtomic(layout.artifact(name), content, 0644));
  PublishedArtifact artifact{name, Hex(Sha256(content)), std::int64_t(content.size())};
  nlohmann::ordered_json entry = {
      {"name", artifact.name}, {"sha256", artifact.sha256}, {"size", artifact.size}};
  return Copied{artifact, entry};
}

// The release signing key: the one in `path` (tests sign with a fixed key that
// their agents trust), else a new one.
Result<base::EvpPkeyPtr> releaseKey(const std::optional<std::string>& path) {
  if (!path)
    return GenerateEd25519Key();
  Result<base::EvpPkeyPtr> key = ParsePrivateKeyPem(TRY(ReadFile(*path)));
  // Both an unparsable file and a parsable key of another type are refused with the same message.
  if (!key || EVP_PKEY_get_id(key->get()) != EVP_PKEY_ED25519)
    return Fail("--release-key " + *path + " is not an Ed25519 private key in PEM");
  return key;
}

}  // namespace

Result<void> cmdInit(const Arguments& argv, std::ostream& out) {
  // Flags are parsed and any given release key is loaded before anything is checked or written, so
  // a bad flag or key file leaves the directory untouched.
  Args args = TRY(ParseArgs({"init", {"release-key"}, {"force"}}, argv));
  Layout layout = TRY(labDir("init", args));
  base::EvpPkeyPtr release_key = TRY(releaseKey(args.Value("release-key")));
  bool force = args.Has("force");
  if (!force) {
    for (const std::string& name : materialNames()) {
      if (Exists(layout.dir + "/" + name)) {
        return Fail(layout.dir + " already holds lab material (" + name +
                    "); use --force to replace it");
      }
    }
  }
  TRY(MakePrivateDir(layout.dir, 0700));

  // The time is truncated to whole seconds so both certificates start on a second boundary.
  base::Time now = base::Time::FromUnix(base::Time::Now().unix_seconds);
  base::EvpPkeyPtr root_key = TRY(GenerateEcKey("P-384"));
  base::X509Ptr root =
      TRY(CreateRootCertificate(root_key.get(), {.organization = kOrganization,
                                                 .common_name = "Pelicor Lab Root CA",
                                                 .not_before = now,
                                                 .lifetime = kRootLifetime}));
  base::EvpPkeyPtr server_key = TRY(GenerateEcKey("P-256"));
  base::X509Ptr server = TRY(CreateServerCertificate(server_key.get(), root.get(), root_key.get(),
                                                     {.organization = kOrganization,
                                                      .common_name = "localhost",
                                                      .ip_addresses = {"127.0.0.1", "::1"},
                                                      .dns_names = {"localhost"},
                                                      .not_before = now,
                                                      .lifetime = kServerLifetime}));
  // All keys and certificates are made before the first file is written, so a failure while
  // generating them writes no material.
  std::string release_public = TRY(Ed25519PublicKey(release_key.get()));

  TRY(writeKey(layout.root_key(), root_key.get()));
  TRY(writeCertificate(layout.root_cert(), root.get()));
  TRY(writeKey(layout.server_key(), server_key.get()));
  TRY(writeCertificate(layout.server_cert(), server.get()));
  TRY(writeKey(layout.release_key(), release_key.get()));
  TRY(WriteFileAtomic(layout.release_public_key(), TRY(ReleasePublicKeyPem(release_public)), 0644));
  // Replacing the material empties the whole state and deletes published artifacts. A failure to
  // delete the artifacts is ignored.
  if (force) {
    // Credentials, records and releases of the old material mean nothing now.
    TRY(StateStore(layout.dir).Update([](State& state) -> Result<void> {
      state = State{};
      return {};
    }));
    std::error_code ignored;
    std::filesystem::remove_all(layout.artifacts(), ignored);
  }

  out << "root CA       " << layout.root_cert() << "\n"
      << "server cert   " << layout.server_cert() << " (127.0.0.1, ::1, localhost)\n"
      << "release key   " << layout.release_public_key() << " (keyId " << keyId(release_public)
      << ")\n";
  return {};
}

Result<void> cmdServe(const Arguments& argv, std::ostream& out, base::Logger& log) {
  Args args = TRY(ParseArgs(
      {"serve", {"ca", "api", "echo", "echo-answer", "cert-lifetime", "zone"}, {}}, argv));
  Layout layout = TRY(labDir("serve", args));
  ServeOptions options;
  options.dir = layout.dir;
  // An absent flag yields nullopt, and a bad address is reported with the flag's name prepended.
  auto address = [&](const std::string& flag) -> Result<std::optional<ListenAddress>> {
    std::optional<std::string> text = args.Value(flag);
    if (!text)
      return std::nullopt;
    Result<ListenAddress> parsed = ParseListenAddress(*text);
    if (!parsed)
      return std::unexpected(base::Error::Wrap("serve: --" + flag, parsed.error()));
    return *parsed;
  };
  // The CA and API addresses replace the defaults in ServeOptions only when given. The echo
  // service stays off unless --echo is given.
  if (auto ca = TRY(address("ca")))
    options.ca = *ca;
  if (auto api = TRY(address("api")))
    options.api = *api;
  options.echo = TRY(address("echo"));
  if (auto answer = args.Value("echo-answer")) {
    if (!options.echo)
      return UsageFail("serve: --echo-answer needs --echo");
    if (AddressFamily(*answer) == 0) {
      return UsageFail("serve: --echo-answer " + base::Quote(*answer) + " is not an IP address");
    }
    options.echo_answer = *answer;
  }
  if (auto lifetime = args.Value("cert-lifetime")) {
    options.cert_lifetime = TRY(durationFlag("serve", "cert-lifetime", *lifetime));
    // durationFlag admits zero, so the lifetime is also held to at least one second here.
    if (options.cert_lifetime < std::chrono::seconds(1)) {
      return UsageFail("serve: --cert-lifetime must be at least 1s");
    }
  }
  if (auto zone = args.Value("zone")) {
    Result<std::string> parsed = ParseZone(*zone);
    if (!parsed)
      return std::unexpected(base::Error::Wrap("serve: --zone", parsed.error()));
    options.zone = *parsed;
  }
  return Serve(options, out, log);
}

Result<void> cmdToken(const Arguments& argv, std::ostream& out) {
  Args args = TRY(ParseArgs({"token", {"tenant", "id"}, {}}, argv));
  // Both labels are checked before the directory, so a bad label is reported as a usage error even
  // for a DIR that is not a lab.
  std::string tenant = TRY(requiredLabel("token", args, "tenant"));
  std::string id = TRY(requiredLabel("token", args, "id"));
  Layout layout = TRY(existingLab("token", args));
  std::string token = TRY(newSecret("olvtok_"));
  TRY(StateStore(layout.dir).Update([&](State& state) -> Result<void> {
    // Only the digest of the token is stored, with no use time yet; the token itself is printed
    // once and cannot be recovered from the state.
    state.tokens[SecretDigest(token)] = {tenant, id, base::Time::Now(), std::nullopt};
    return {};
  }));
  out << token << "\n";
  return {};
}

Result<void> cmdActivationKey(const Arguments& argv, std::ostream& out) {
  Args args = TRY(ParseArgs({"activation-key", {"tenant"}, {}}, argv));
  std::string tenant = TRY(requiredLabel("activation-key", args, "tenant"));
  Layout layout = TRY(existingLab("activation-key", args));
  std::string key = TRY(newSecret("olvact_"));
  TRY(StateStore(layout.dir).Update([&](State& state) -> Result<void> {
    state.activation_keys[SecretDigest(key)] = {tenant, base::Time::Now()};
    return {};
  }));
  out << key << "\n";
  return {};
}

Result<void> cmdNotice(const Arguments& argv, std::ostream& out) {
  Args args = TRY(ParseArgs({"notice", {"tenant"}, {"clear"}}, argv));
  std::string tenant = TRY(requiredLabel("notice", args, "tenant"));
  bool clear = args.Has("clear");
  // Words counts the positional words after DIR. For "notice DIR --tenant t hello world", words is
  // 2 and the text becomes "hello world".
  std::size_t words = args.positional().empty() ? 0 : args.positional().size() - 1;
  // Exactly one of TEXT and --clear is required: both together or neither is a usage error.
  if (clear == (words > 0))
    return UsageFail("notice: give either TEXT or --clear");
  Layout layout = TRY(existingLab("notice", args, words));
  std::string text;
  for (std::size_t i = 1; i < args.positional().size(); ++i) {
    text += (i > 1 ? " " : "") + args.positional()[i];
  }
  TRY(StateStore(layout.dir).Update([&](State& state) -> Result<void> {
    if (clear) {
      state.notices.erase(tenant);
    } else {
      state.notices[tenant] = text;
    }
    return {};
  }));
  out << (clear ? "notice cleared for tenant " : "notice set for tenant ") << tenant << "\n";
  return {};
}

// The builds one release may carry, and the flags of `publish` that name their files.
struct PlatformFlags {
  const char* platform;
  const char* agent_flag;
  const char* tray_flag;
  const char* name_suffix;  // after the version in the artifact names
};
// The amd64 builds are named after the version alone, while the arm64 builds get "-linux-arm64"
// after it.
constexpr PlatformFlags kPlatforms[] = {
    {"linux/amd64", "agent", "tray", ""},
    {"linux/arm64", "agent-arm64", "tray-arm64", "-linux-arm64"},
};

Result<void> cmdPublish(const Arguments& argv, std::ostream& out) {
  std::set<std::string> valued = {"version", "notes", "channel"};
  for (const PlatformFlags& flags : kPlatforms)
    valued.insert({flags.agent_flag, flags.tray_flag});
  Args args = TRY(ParseArgs({"publish", valued, {}}, argv));
  std::optional<std::string> version = args.Value("version");
  bool any_agent = false;
  for (const PlatformFlags& flags : kPlatforms) {
    any_agent = any_agent || args.Has(flags.agent_flag);
    // A tray build needs the agent build of its own platform.
    if (args.Has(flags.tray_flag) && !args.Has(flags.agent_flag)) {
      return UsageFail(std::string("publish: --") + flags.tray_flag + " needs --" +
                       flags.agent_flag);
    }
  }
  if (!version || !any_agent)
    return UsageFail("publish: --version and --agent or --agent-arm64 are required");
  if (!validVersion(*version)) {
    return UsageFail("publish: --version " + base::Quote(*version) + " is not vMAJOR.MINOR.PATCH");
  }
  Layout layout = TRY(existingLab("publish", args));
  std::string channel = args.Value("channel").value_or("stable");
  std::string notes = args.Value("notes").value_or("");

  TRY(MakePrivateDir(layout.artifacts(), 0700));
  std::vector<Copied> copied;
  nlohmann::ordered_json artifacts = nlohmann::ordered_json::object();
  // Artifacts are copied before the manifest is signed, because the manifest lists their digests
  // and sizes.
  for (const PlatformFlags& flags : kPlatforms) {
    std::optional<std::string> agent = args.Value(flags.agent_flag);
    if (!agent)
      continue;
    std::string suffix = *version + flags.name_suffix;
    copied.push_back(TRY(copyArtifact(layout, *agent, "pelicor-agent-" + suffix)));
    nlohmann::ordered_json platform = {{"agent", copied.back().manifest_entry}};
    if (auto tray = args.Value(flags.tray_flag)) {
      copied.push_back(TRY(copyArtifact(layout, *tray, "pelicor-tray-" + suffix + ".exe")));
      platform["tray"] = copied.back().manifest_entry;
    }
    artifacts[flags.platform] = platform;
  }
  nlohmann::ordered_json manifest = {
      {"version", *version}, {"channel", channel}, {"publishedAt", secondsText(base::Time::Now())}};
  if (!notes.empty())
    manifest["notes"] = notes;
  manifest["artifacts"] = artifacts;
  // The signature covers these exact bytes. They are stored in base64 inside the envelope, so a
  // verifier checks the same bytes and does not have to reserialize the JSON.
  std::string manifest_bytes = manifest.dump();

  base::EvpPkeyPtr key = TRY(ParsePrivateKeyPem(TRY(ReadFile(layout.release_key()))));
  std::string signature = TRY(SignEd25519(key.get(), manifest_bytes));
  // The key id is computed from the key that is actually read from disk, so it matches the one
  // init printed for it.
  std::string public_key = TRY(Ed25519PublicKey(key.get()));
  nlohmann::ordered_json envelope = {{"manifest", base::EncodeBase64(manifest_bytes)},
                                     {"signature", base::EncodeBase64(signature)},
                                     {"keyId", keyId(public_key)}};

  Release release{*version, envelope.dump(), {}};
  for (const Copied& artifact : copied)
    release.artifacts.push_back(artifact.artifact);
  TRY(StateStore(layout.dir).Update([&](State& state) -> Result<void> {
    // A new release replaces the previous one in the state.
    state.release = release;
    return {};
  }));

  out << "published " << *version << " on channel " << channel << " (keyId " << keyId(public_key)
      << ")\n";
  for (const PublishedArtifact& artifact : release.artifacts) {
    out << "  " << artifact.name << "  size " << artifact.size << "  sha256 " << artifact.sha256
        << "\n";
  }
  return {};
}

Result<void> cmdRecords(const Arguments& argv, std::ostream& out) {
  Args args = TRY(ParseArgs({"records", {}, {}}, argv));
  Layout layout = TRY(existingLab("records", args));
  State state = TRY(StateStore(layout.dir).Read());
  // Empty addresses are printed as "-" so every line keeps five space-separated columns.
  auto field = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
  for (const auto& [name, record] : state.records) {
    out << name << ' ' << field(record.ipv4) << ' ' << field(record.ipv6) << ' '
        << secondsText(record.updated) << ' ' << secondsText(record.changed) << '\n';
  }
  return {};
}

Result<void> cmdFault(const Arguments& argv, std::ostream& out) {
  Args args = TRY(ParseArgs({"fault",
                             {"status", "body", "content-type", "delay", "times"},
                             {"hang", "clear", "clear-all"}},
                            argv));
  // Setting counts every flag that describes a fault. The clear flags may not be mixed with any of
  // them.
  bool setting = args.Has("status") || args.Has("body") || args.Has("content-type") ||
                 args.Has("delay") || args.Has("hang") || args.Has("times");
  // --clear-all needs only DIR and is handled before any PATH is looked at.
  if (args.Has("clear-all")) {
    if (setting || args.Has("clear"))
      return UsageFail("fault: --clear-all stands alone");
    Layout layout = TRY(existingLab("fault", args));
    TRY(StateStore(layout.dir).Update([](State& state) -> Result<void> {
      state.faults.clear();
      return {};
    }));
    out << "all faults cleared\n";
    return {};
  }

  if (args.positional().size() < 2)
    return UsageFail("fault: want DIR PATH");
  std::string path = args.positional()[1];
  if (!path.starts_with('/')) {
    return UsageFail("fault: PATH " + base::Quote(path) + " must begin with /");
  }
  if (args.Has("clear")) {
    if (setting)
      return UsageFail("fault: --clear stands alone");
    // extra = 1 requires exactly DIR and PATH.
    Layout layout = TRY(existingLab("fault", args, 1));
    TRY(StateStore(layout.dir).Update([&](State& state) -> Result<void> {
      state.faults.erase(path);
      return {};
    }));
    out << "fault cleared on " << path << "\n";
    return {};
  }

  // --content-type or --times alone do not describe a fault, so at least one of these four flags
  // is required.
  if (!args.Has("status") && !args.Has("body") && !args.Has("delay") && !args.Has("hang")) {
    return UsageFail("fault: give --status, --body, --delay or --hang (or --clear)");
  }
  Fault fault;
  if (auto status = args.Value("status")) {
    fault.status = int(TRY(integerFlag("fault", "status", *status, 100, 599)));
  }
  fault.body = args.Value("body").value_or("");
  // A body without a status is served with status 200.
  if (args.Has("body") && !fault.status)
    fault.status = 200;
  fault.content_type = args.Value("content-type").value_or("");
  if (auto delay = args.Value("delay"))
    fault.delay = TRY(durationFlag("fault", "delay", *delay));
  fault.hang = args.Has("hang");
  if (auto times = args.Value("times")) {
    // The number of times is bounded from 1 to 1,000,000; without --times, remaining keeps its
    // default.
    fault.remaining = TRY(integerFlag("fault", "times", *times, 1, 1'000'000));
  }
  Layout layout = TRY(existingLab("fault", args, 1));
  TRY(StateStore(layout.dir).Update([&](State& state) -> Result<void> {
    // A new fault for a path replaces any fault already set on that path.
    state.faults[path] = fault;
    return {};
  }));
  out << "fault set on " << path << "\n";
  return {};
}

}  // namespace lab
