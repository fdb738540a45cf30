// Trust roots and TLS client settings for every connection to the platform. The
// agent trusts only the platform's own roots, never the system store, and
// presents its enrolled client certificate when the server asks for one:
//
//   mtls::RootPool roots = TRY(mtls::LoadBundle("/etc/pelicor/bundle.pem"));
//   base::http::Client client({.request_timeout = 30s,
//                              .tls = mtls::ClientConfig(roots, get_certificate, "")});
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/http.h"

namespace mtls {

// The one time limit of each platform client (the agent's API and CA clients and
// the enroller's): connecting, the handshake, the request and the whole reply.
inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(30);

// Asked for the client certificate at every handshake in which the server requests one.
using GetCertificate = base::http::GetCertificate;

// The trusted roots, re-encoded as PEM in the order they were found: what the
// HTTP layer takes as its private trust store.
struct RootPool {
  std::string pem;
  std::size_t count = 0;
};

// One PEM block of a text. A block whose base64 or end line is broken is kept as
// a malformed entry so that callers may choose between skipping and refusing it.
struct PEMBlock {
  std::string type;
  bool has_headers = false;
  bool malformed = false;
  std::string bytes;
};

// The blocks of a text in order; anything outside the blocks is ignored.
std::vector<PEMBlock> PEMBlocks(std::string_view text);

// Every header-less CERTIFICATE block of the text that parses as X.509; other
// blocks and broken certificates are skipped silently.
RootPool PoolFromPEM(std::string_view text);

// Reads a PEM bundle file; fails when it holds no usable certificate.
base::Result<RootPool> LoadBundle(const std::string& path);

// Settings that trust `roots` alone, present what `get_certificate` returns (an
// empty function: never a certificate) and check `server_name` instead of the
// URL's host when it is not empty.
base::http::TlsSettings ClientConfig(const RootPool& roots, GetCertificate get_certificate,
                                     std::string server_name);

// The platform's root CA certificate, built into the program.
extern const std::string_view platformRootPEM;

}  // namespace mtls
