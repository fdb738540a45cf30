#include "agent/release_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>

#include "base/files.h"
#include "base/openssl.h"
#include "release/builtin_keys.h"
#include "sdk/version/version.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTrayFile = "pelicor-tray.exe";
// The most of an artifact that is read, whatever its reply claims: this bounds
// the disk space one download can take.
constexpr std::size_t kMaxArtifactBytes = std::size_t(256) << 20;
constexpr std::size_t kCopyChunk = 64 * 1024;

std::string lowercase(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// The digest `hash` has computed, as lowercase hexadecimal digits.
std::string hexDigest(EVP_MD_CTX* hash) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(hash, digest, &length);
  char hex[2 * EVP_MAX_MD_SIZE + 1];
  OPENSSL_buf2hexstr_ex(hex, sizeof hex, nullptr, digest, length, '\0');
  return lowercase(hex);
}

// Writes a download to its file and hashes it in the same pass.
class VerifiedFile {
 public:
  explicit VerifiedFile(std::string path) : path_(std::move(path)), hash_(EVP_MD_CTX_new()) {}

  // Private and not executable until its digest matched: nobody runs or reads
  // content that is not yet known to be the release's.
  base::Result<void> Create() {
    file_ = TRY(base::Open(path_, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (::fchmod(file_.get(), 0600) != 0)
      return base::Fail(base::Error::Errno("chmod " + path_, errno));
    if (!hash_ || EVP_DigestInit_ex(hash_.get(), EVP_sha256(), nullptr) != 1)
      return base::Fail(base::OpenSslError("sha256"));
    return {};
  }
  bool created() const { return file_.get() >= 0; }

  base::Result<void> Append(std::string_view chunk) {
    TRY(base::WriteAll(file_.get(), chunk, path_));
    EVP_DigestUpdate(hash_.get(), chunk.data(), chunk.size());
    size_ += std::int64_t(chunk.size());
    return {};
  }

  // Exactly rwxr-xr-x, whatever the umask of the root who updates: the service
  // account must still be able to run the executable.
  base::Result<void> MakeExecutable() {
    if (::fchmod(file_.get(), 0755) != 0)
      return base::Fail(base::Error::Errno("chmod " + path_, errno));
    return {};
  }

  // Flushed to the disk before it is closed, so that a rename of the file can
  // never publish content that a crash would lose.
  base::Result<void> Close() {
    if (auto synced = base::Sync(file_.get(), path_); !synced) {
      file_.Reset();
      return synced;
    }
    return file_.Close(path_);
  }

  std::int64_t size() const { return size_; }
  // The content's SHA-256 digest as 64 lowercase hexadecimal digits.
  std::string Digest() { return hexDigest(hash_.get()); }

 private:
  std::string path_;
  base::UniqueFd file_;
  base::EvpMdCtxPtr hash_;
  std::int64_t size_ = 0;
};

// Copies `from` to the new file `to` with the same permission bits and flushes it.
base::Result<void> copyFile(const std::string& from, const std::string& to) {
  base::UniqueFd source = TRY(base::Open(from, O_RDONLY));
  struct stat info {};
  if (::fstat(source.get(), &info) != 0)
    return base::Fail(base::Error::Errno("open " + from, errno));
  // Never an existing file: only the one made here is removed on failure.
  base::UniqueFd target = TRY(base::Open(to, O_WRONLY | O_CREAT | O_EXCL, 0600));
  auto copied = [&]() -> base::Result<void> {
    TRY(base::CopyAll(source.get(), from, target.get(), to));
    if (::fchmod(target.get(), info.st_mode & 07777) != 0)
      return base::Fail(base::Error::Errno("chmod " + to, errno));
    TRY(base::Sync(target.get(), to));
    return target.Close(to);
  }();
  if (!copied)
    (void)base::Remove(to);
  return copied;
}

// Makes `previous` a second name of the current file at `path`, so that `path`
// itself never goes missing; a copy where the file system refuses the link.
// Nothing to keep when there is no current file.
base::Result<void> keepPrevious(const std::string& path, const std::string& previous) {
  base::Result<void> linked = base::Link(path, previous);
  if (linked || linked.error().code() == base::Code::not_found)
    return {};
  return copyFile(path, previous);
}

// True when the file at path already holds exactly the artifact, as it does after
// a replacement whose report failed: it is not replaced again, which would make
// the previous-version file a second name of the new program.
bool holdsArtifact(const std::string& path, const release::Artifact& artifact) {
  base::Result<base::UniqueFd> file = base::Open(path, O_RDONLY);
  struct stat info {};
  if (!file || ::fstat(file->get(), &info) != 0 || info.st_size != artifact.Size)
    return false;
  base::EvpMdCtxPtr hash(EVP_MD_CTX_new());
  if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1)
    return false;
  char buffer[kCopyChunk];
  for (;;) {
    ssize_t count = ::read(file->get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      return false;
    if (count == 0)
      break;
    EVP_DigestUpdate(hash.get(), buffer, std::size_t(count));
  }
  return hexDigest(hash.get()) == lowercase(artifact.SHA256);
}

}  // namespace

std::string RunningVersion() {
  return version::Get().Version;
}

void RecordInstallation(UpdateStatus& update, const std::vector<std::string>& files,
                        base::Time now) {
  if (std::ranges::find(files, kTrayFile) != files.end())
    update.TrayUpdatedAt = now;
  update.AppliedAt = now;
}

ReleaseInstaller::ReleaseInstaller(PlatformClient& platform, std::shared_ptr<base::Logger> log,
                                   std::string install_dir, ReleaseSettings settings)
    : platform_(platform),
      log_(std::move(log)),
      install_dir_(std::move(install_dir)),
      settings_(std::move(settings)) {
  if (settings_.running_version.empty())
    settings_.running_version = RunningVersion();
}

base::Result<std::vector<release::PublicKey>> ReleaseInstaller::Keys() const {
  if (!settings_.keys.empty())
    return settings_.keys;
  return release::ParsePublicKeysPEM(release::builtinKeysPEM);
}

base::Result<UpdateCheck> ReleaseInstaller::CheckUpdate(const base::Context& ctx) {
  std::vector<release::PublicKey> keys = TRY(Keys());
  std::optional<nlohmann::json> reply = TRY(platform_.Release(ctx));
  if (!reply)
    return UpdateCheck{};
  release::Signed envelope = TRY(release::DecodeSigned(*reply));

  UpdateCheck check;
  check.manifest = TRY(release::Verify(envelope, keys));
  auto entry = check.manifest->Artifacts.find(std::string(version::kPlatform));
  if (entry == check.manifest->Artifacts.end())
    return check;
  check.platform = entry->second;
  std::optional<release::Version> running = release::ParseVersion(Running());
  if (!running)
    return check;  // a development build compares with nothing
  // Verify accepted the manifest's version, so it parses.
  check.newer = release::ParseVersion(check.manifest->Version)->Newer(*running);
  return check;
}

base::Result<InstallLock> LockInstallDirectory(const base::Context& ctx,
                                               const std::string& install_dir) {
  auto lock = InstallLock::Acquire(ctx, install_dir);
  if (!lock)
    return base::Wrap("agent: lock install directory", lock.error());
  return std::move(*lock);
}

base::Result<std::vector<std::string>> ReleaseInstaller::ApplyUpdate(
    const base::Context& ctx, const release::Platform& platform, std::string_view version) {
  const std::string& install_dir = install_dir_;
  if (install_dir.empty())
    return base::Fail("agent: install directory unknown");
  // The service's updater and the update command are separate processes: only
  // one of them replaces files at a time.
  InstallLock lock = TRY(LockInstallDirectory(ctx, install_dir));
  std::string agent_path = install_dir + "/" + std::string(version::kProgramName);
  // An updater that waited for the lock may find a newer release installed already.
  std::optional<release::Version> offered = release::ParseVersion(version);
  if (std::optional<release::Version> installed = lock.Installed(agent_path);
      offered && installed && !offered->Newer(*installed)) {
    return std::vector<std::string>{};
  }

  if (auto replaced = replaceFile(ctx, platform.Agent, agent_path); !replaced)
    return base::Wrap("agent binary", replaced.error());
  if (offered)
    lock.RecordInstalled(version, agent_path);
  std::vector<std::string> files = {std::string(version::kProgramName)};
  std::string tray_path = install_dir + "/" + std::string(kTrayFile);
  // A tray program is replaced only where one is installed.
  if (platform.Tray && base::Exists(tray_path)) {
    if (auto replaced = replaceFile(ctx, *platform.Tray, tray_path); !replaced)
      return base::Wrap("tray binary", replaced.error());
    files.emplace_back(kTrayFile);
  }
  return files;
}

// At every step P is a complete executable, the old one or the new one: the new
// content is on disk before P.new is renamed, P.old is a second name of the old
// file rather than the old file moved away, and one rename swaps P.
base::Result<void> ReleaseInstaller::replaceFile(const base::Context& ctx,
                                                 const release::Artifact& artifact,
                                                 const std::string& path) {
  std::string fresh = path + ".new";
  std::string previous = path + ".old";
  if (holdsArtifact(path, artifact))
    return {};
  if (auto downloaded = Download(ctx, artifact, fresh); !downloaded) {
    (void)base::Remove(fresh);
    return downloaded;
  }
  reachedReplacePoint("downloaded");

  (void)base::Remove(previous);
  if (auto kept = keepPrevious(path, previous); !kept) {
    (void)base::Remove(fresh);
    return base::Wrap("move current aside", kept.error());
  }
  reachedReplacePoint("kept");

  if (auto renamed = base::Rename(fresh, path); !renamed)
    return base::Wrap("install new binary", renamed.error());
  reachedReplacePoint("replaced");
  // The new program is in place and runs from now on; an unflushed directory only
  // risks the swap across a power loss, so it is reported but fails nothing.
  if (auto synced = base::SyncDirectoryOf(path); !synced) {
    log_->Warn("new program in place, but its directory could not be flushed",
               {{"path", path}, {"err", synced.error()}});
  }
  return {};
}

base::Result<void> ReleaseInstaller::Download(const base::Context& ctx,
                                              const release::Artifact& artifact,
                                              const std::string& destination) {
  VerifiedFile file(destination);
  base::http::Request request;
  // One byte past the signed size tells a longer body from the exact one.
  request.body_limit =
      std::min(std::size_t(std::max<std::int64_t>(artifact.Size, 0)) + 1, kMaxArtifactBytes);
  request.timeout = settings_.download_limit;
  request.stall_timeout = settings_.download_stall_limit;
  // The file is created only for a 200 reply, and before its first body byte.
  request.on_headers = [&](const base::http::Response& head) -> base::Result<void> {
    if (head.status != 200)
      return base::Fail("download " + artifact.Name + ": " + head.status_line);
    return file.Create();
  };
  request.on_body = [&](std::string_view chunk) -> base::Result<void> {
    TRY(file.Append(chunk));
    reachedReplacePoint("downloading");
    return {};
  };

  auto response =
      platform_.Download(ctx, "/v1/agent/download/" + artifact.Name, std::move(request));
  if (!response)
    return std::unexpected(response.error());
  if (!file.created())  // a reply without a header block
    return base::Fail("download " + artifact.Name + ": " + response->status_line);
  if (file.size() != artifact.Size || file.Digest() != lowercase(artifact.SHA256)) {
    return base::Fail("artifact " + artifact.Name + " failed verification (size " +
                      std::to_string(file.size()) + ", expected " + std::to_string(artifact.Size) +
                      ")");
  }
  TRY(file.MakeExecutable());
  return file.Close();
}

void ReleaseInstaller::reachedReplacePoint(std::string_view point) const {
  if (settings_.on_replace_point)
    settings_.on_replace_point(point);
}

}  // namespace agent
