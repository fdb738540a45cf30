// The record a running agent publishes as "status.json" in its status directory,
// for the desktop tray program and for administrators. The run loop fills the
// record after every cycle, the background updater its "update" section; both
// change it, encode it and write it through one StatusPublisher
// (status_publisher.h), so every file written is one consistent record.
//
//   std::string text = agent::EncodeStatus(record);  // indented JSON, no final line break
#pragma once

#include <string>

#include "base/timetext.h"

namespace agent {

// The self-update section ("update").
struct UpdateStatus {
  base::Time CheckedAt;  // start of the last release check
  std::string Latest;    // version of the latest published release
  bool Available = false;
  // "up-to-date", "available", "downloading", "applied", "error" or "dev-build"
  std::string State;
  std::string Error;
  base::Time AppliedAt;
  base::Time TrayUpdatedAt;
};

// The whole file; members are written in this order.
struct StatusFile {
  std::string Identity;
  std::string Server;
  std::string Version;
  std::string FQDN;
  std::string ApexFQDN;
  std::string IPv4;
  std::string IPv6;
  base::Time LastPush;
  base::Time LastChange;
  base::Time LastAttempt;
  std::string LastError;
  std::string Warning;  // the platform's subscription notice from the last push
  base::Time CertNotAfter;
  bool Running = false;
  base::Time WrittenAt;
  UpdateStatus Update;
};

// The file's text: members in the order above, empty texts and zero update times
// left out, two-space indentation, no line break after the closing brace. Times
// from the clock are written in the local zone, the certificate expiry in UTC,
// and the zero time as 0001-01-01T00:00:00Z.
std::string EncodeStatus(const StatusFile& status);

}  // namespace agent
