// What the lab's services share in handling a request: the key material they
// serve with, their server setup (worker threads, body limit, a request log that
// keeps credentials out), refusals in each service's style, and the agent whose
// certificate a connection presented.
//
//   PrepareServer(server, "api", Style::json, log);
//   auto caller = TRY(PresentedAgent(req, material.root.get(), state));
//   if (!caller)
//     return Refuse(res, Style::json, 401, "no client certificate");
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/openssl.h"
#include "base/timetext.h"
#include "lab/names.h"
#include "lab/state.h"

namespace lab {

// The lab's certificates and keys, read once at start.
struct Material {
  base::X509Ptr root;
  base::EvpPkeyPtr root_key;
  base::X509Ptr server;
  base::EvpPkeyPtr server_key;
};

// The API answers refusals as JSON objects with an "error" member, the CA and
// the echo service as plain text; both end with a line feed.
enum class Style { text, json };

// Gives a service's server its pool of worker threads and body limit, makes the
// errors the library answers itself refusals in `style`, and logs every request
// by method, path, status and peer only: headers and bodies carry credentials.
void PrepareServer(httplib::Server& server, const std::string& service, Style style,
                   base::Logger& log);

// Answers with the JSON body and a line feed.
void Reply(httplib::Response& res, int status, const nlohmann::ordered_json& body);
void Refuse(httplib::Response& res, Style style, int status, const std::string& message);

// The agent whose verified, unrevoked certificate the connection presented.
struct Caller {
  AgentName name;
  std::string uri;
  std::string serial;
};
// nullopt when the connection presented no certificate.
base::Result<std::optional<Caller>> PresentedAgent(const httplib::Request& req, X509* root,
                                                   const State& state);

// The time as the platform writes it: RFC 3339 in UTC, fraction trimmed.
std::string TimeText(const base::Time& t);

}  // namespace lab
