// The files of a lab directory.
#pragma once

#include <string>

namespace lab {

// Every path is dir joined to a fixed name with "/". A dir given with a trailing slash yields a
// doubled slash, such as "lab//root.pem".
struct Layout {
  std::string dir;

  std::string root_cert() const { return dir + "/root.pem"; }
  std::string root_key() const { return dir + "/root.key"; }
  std::string server_cert() const { return dir + "/server.pem"; }
  std::string server_key() const { return dir + "/server.key"; }
  std::string release_key() const { return dir + "/release.key"; }
  std::string release_public_key() const { return dir + "/release-pub.pem"; }
  std::string state() const { return dir + "/state.json"; }
  std::string artifacts() const { return dir + "/artifacts"; }
  // With dir "lab" and name "a.tar", the path is "lab/artifacts/a.tar"; name is appended as given,
  // without any check.
  std::string artifact(const std::string& name) const { return artifacts() + "/" + name; }
};

}  // namespace lab
