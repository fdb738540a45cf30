// Acting with the rights of the user who controls a file. A root-run command
// that follows a file another user may write must not read or create, on that
// file's word, what its owner could not: the service account's configuration
// names the token file, the trust bundle and the state directory, and root
// following it with its own rights would read any secret and create files
// anywhere.
//
//   base::OwnerRights rights = TRY(base::OwnerRights::Of(config_path));
//   ...                       // load it and read what it names, as its owner
//   TRY(rights.Regain());     // root again, for the one step that needs it
//
// The effective user, group and group list change for every thread of the
// process (the C library passes the change to each one), and threads started
// later inherit them. The real and saved ids stay root's: the owner can neither
// signal nor trace the process, and root is regained at will.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace base {

// A user and the group it acts with.
struct UserId {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The first owner other than root among the directory holding `path`, `path`
// itself (a link not followed) and, for a link, the file it leads to: whoever
// could change what is found there. Root when all of them are root's or none
// exists. The group is the one of that entry, or the user's own group when the
// entry's is root's; an error when the user has no group but root's.
Result<UserId> ControllingUser(const std::string& path);

class OwnerRights {
 public:
  // The process's own rights; nothing to regain.
  OwnerRights() = default;
  // When the process runs as root and another user controls `path`, acts with
  // that user's rights from now on; otherwise changes nothing.
  static Result<OwnerRights> Of(const std::string& path);

  OwnerRights(OwnerRights&& other) noexcept;
  OwnerRights& operator=(OwnerRights&& other) noexcept;
  OwnerRights(const OwnerRights&) = delete;
  OwnerRights& operator=(const OwnerRights&) = delete;
  // Regains root's rights, if it still acts for the owner.
  ~OwnerRights();

  // True while the process acts with another user's rights.
  bool switched() const { return switched_; }
  // Root's user, group and group list again; nothing when not switched.
  Result<void> Regain();

 private:
  bool switched_ = false;
  gid_t root_gid_ = 0;
  std::vector<gid_t> root_groups_;
};

}  // namespace base
