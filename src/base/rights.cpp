/*
 * Finds the user who controls a path and lets a root process act with that user's rights.
 * ControllingUser stats the containing directory, the entry itself and a link's target, in that
 * order, and takes the first owner other than root. OwnerRights::Of saves root's effective group
 * and group list, then sets the group list, group and user; Regain restores them in the reverse
 * order. The destructor and move assignment call Regain, and a move hands the switched state over,
 * so only one object restores root.
 */
#include "base/rights.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/paths.h"

namespace base {
namespace {

// follow picks stat over lstat; any failure, a missing file included, yields none, which
// ControllingUser skips.
std::optional<struct stat> statusOf(const std::string& path, bool follow) {
  struct stat info {};
  int status = follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (status != 0)
    return std::nullopt;
  return info;
}

// The user's own group from the password database; none when unknown.
std::optional<gid_t> primaryGroup(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return found->pw_gid;
}

}  // namespace

Result<UserId> ControllingUser(const std::string& path) {
  // The directory comes first because its owner can replace whatever entry it holds.
  std::optional<struct stat> entries[] = {statusOf(DirectoryOf(path), false), statusOf(path, false),
                                          statusOf(path, true)};
  for (const std::optional<struct stat>& entry : entries) {
    if (!entry || entry->st_uid == 0)
      continue;
    UserId user{entry->st_uid, entry->st_gid};
    // A root group on the entry is swapped for the user's own group, so the process does not keep
    // root's group while acting as the user.
    if (user.gid == 0)
      user.gid = primaryGroup(user.uid).value_or(0);
    if (user.gid == 0)
      return Fail("act as uid " + std::to_string(user.uid) + ": it has no group but root's");
    return user;
  }
  return UserId{};
}

Result<OwnerRights> OwnerRights::Of(const std::string& path) {
  if (::geteuid() != 0)
    return OwnerRights();
  UserId owner = TRY(ControllingUser(path));
  if (owner.uid == 0)
    return OwnerRights();

  OwnerRights rights;
  rights.root_gid_ = ::getegid();
  int count = ::getgroups(0, nullptr);
  rights.root_groups_.resize(std::size_t(count > 0 ? count : 0));
  if (count < 0 || ::getgroups(count, rights.root_groups_.data()) != count)
    return Fail(Error::Errno("getgroups", errno));
  // The user last: once it is not root, the groups can no longer change.
  rights.switched_ = true;
  if (::setgroups(1, &owner.gid) != 0 || ::setegid(owner.gid) != 0 || ::seteuid(owner.uid) != 0) {
    // Built before Regain, whose calls may overwrite errno.
    Error error = Error::Errno("act as uid " + std::to_string(owner.uid), errno);
    (void)rights.Regain();
    return std::unexpected(std::move(error));
  }
  return rights;
}

OwnerRights::OwnerRights(OwnerRights&& other) noexcept
    : switched_(std::exchange(other.switched_, false)),
      root_gid_(other.root_gid_),
      root_groups_(std::move(other.root_groups_)) {}

OwnerRights& OwnerRights::operator=(OwnerRights&& other) noexcept {
  if (this != &other) {
    (void)Regain();
    switched_ = std::exchange(other.switched_, false);
    root_gid_ = other.root_gid_;
    root_groups_ = std::move(other.root_groups_);
  }
  return *this;
}

OwnerRights::~OwnerRights() {
  (void)Regain();
}

Result<void> OwnerRights::Regain() {
  if (!switched_)
    return {};
  // The user first: only root may change the groups.
  if (::seteuid(0) != 0 || ::setegid(root_gid_) != 0 ||
      ::setgroups(root_groups_.size(), root_groups_.data()) != 0) {
    return Fail(Error::Errno("regain root", errno));
  }
  switched_ = false;
  return {};
}

}  // namespace base
