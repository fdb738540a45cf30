#include "service/service.h"

namespace service {
namespace {

// The settings below the header hardeningDropIn writes: one a line, each after
// the reason it is safe for this agent. The agent makes HTTPS requests, listens
// to address changes over netlink, writes below its configuration's directory
// and logs to standard error; it runs no other program and needs no privilege. The umask stays
// systemd's default: the status file must stay readable by other users (0644).
constexpr std::string_view kHardening =
    R"([Service]
# It runs as its own account and binds no privileged port: no capability at all.
CapabilityBoundingSet=
# It opens no device node.
PrivateDevices=yes
# It never sets the clock.
ProtectClock=yes
# It changes no kernel tunable.
ProtectKernelTunables=yes
# It loads no kernel module.
ProtectKernelModules=yes
# It reads no kernel log.
ProtectKernelLogs=yes
# It leaves the control groups to systemd.
ProtectControlGroups=yes
# It never changes the host or domain name.
ProtectHostname=yes
# It looks at no other process.
ProtectProc=invisible
# It reads nothing in /proc beyond its own process.
ProcSubset=pid
# HTTPS over IPv4 and IPv6, netlink for address changes, local sockets for name lookups.
RestrictAddressFamilies=AF_INET AF_INET6 AF_NETLINK AF_UNIX
# It creates no namespace.
RestrictNamespaces=yes
# It needs no real-time scheduling.
RestrictRealtime=yes
# It makes no set-user-ID or set-group-ID file.
RestrictSUIDSGID=yes
# It runs in the host's own execution domain.
LockPersonality=yes
# It generates no code at run time.
MemoryDenyWriteExecute=yes
# It is built for the host's own architecture only.
SystemCallArchitectures=native
# The calls of an ordinary service, without the privileged ones and without changing resource limits.
SystemCallFilter=@system-service
SystemCallFilter=~@privileged @resources
# It shares no System V or POSIX IPC object with anyone.
RemoveIPC=yes
# No other user's files are its business: it sees only itself and root.
PrivateUsers=yes
)";

}  // namespace

std::string hardeningDropIn() {
  const std::string program(kServiceName);
  return "# Written by " + program + " install, removed by " + program + " uninstall.\n" +
         "# Adds to " + serviceUnitName() +
         " what the agent can do without; each line says why.\n" + std::string(kHardening);
}

}  // namespace service
