/*
 * Serves the agent-facing HTTP routes. Install binds each path to a member through forAgents,
 * which reads the stored state, identifies the caller by its client certificate against the root
 * material, applies any injected fault for the path, and only then runs the handler. Handlers that
 * change records do so in a store_.Update callback, while readers take their own store_.Read. Each
 * record name is built from the caller's certificate identity, never from the request. Every
 * failure goes out through Refuse in JSON style with an HTTP status.
 */
#include "lab/api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/files.h"
#include "base/quote.h"

namespace lab {
namespace {

using base::Fail;
using base::Result;
using json = nlohmann::ordered_json;

// The largest read made by one content-provider call, and the size of download's stack buffer.
constexpr std::size_t kDownloadChunk = 64 * 1024;

}  // namespace

void Api::Install(httplib::Server& server) {
  server.Post("/v1/update", forAgents([this](const Caller& caller, const auto& req, auto& res) {
                update(caller, req, res);
              }));
  server.Get("/v1/whoami", forAgents([this](const Caller& caller, const auto& req, auto& res) {
               whoami(caller, req, res);
             }));
  server.Get("/v1/status", forAgents([this](const Caller& caller, const auto&, auto& res) {
               status(caller, res);
             }));
  server.Delete("/v1/record", forAgents([this](const Caller& caller, const auto&, auto& res) {
                  deleteRecord(caller, res);
                }));
  server.Get("/v1/agent/release",
             forAgents([this](const Caller&, const auto&, auto& res) { release(res); }));
  // The group captures everything after "download/", slashes included. The captured text is only
  // ever compared with published names; it is never used as a path.
  server.Get("/v1/agent/download/(.+)",
             forAgents([this](const Caller&, const auto& req, auto& res) {
               download(req.matches[1].str(), res);
             }));
}

httplib::Server::Handler Api::forAgents(Handler handler) {
  return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    // The state is read before the certificate check because PresentedAgent judges the certificate
    // against it. A failure here is answered 500, a bad certificate 403, and no certificate 401.
    Result<State> state = store_.Read();
    if (!state)
      return Refuse(res, Style::json, 500, "lab state: " + state.error().text());
    Result<std::optional<Caller>> caller = PresentedAgent(req, material_.root.get(), *state);
    if (!caller)
      return Refuse(res, Style::json, 403, caller.error().text());
    if (!*caller)
      return Refuse(res, Style::json, 401, "no client certificate");
    // Apply returns true when it has written a response itself; the handler then does not run.
    if (faults_.Apply(req.path, res, Style::json))
      return;
    handler(**caller, req, res);
  };
}

std::string Api::recordName(const AgentName& name) const {
  // For an id "office-1", a tenant "acme" and a zone "lab.test", the result is
  // "office-1.acme.lab.test.". The trailing dot is always appended after zone_.
  return name.id + "." + name.tenant + "." + zone_ + ".";
}
std::string Api::apexName(const AgentName& name) const {
  return name.tenant + "." + zone_ + ".";
}

void Api::update(const Caller& caller, const httplib::Request& req, httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return Refuse(res, Style::json, 400, "request body is not a JSON object");
  }
  std::string addresses[2];
  for (int family : {4, 6}) {
    const char* key = family == 4 ? "ipv4" : "ipv6";
    auto member = body.find(key);
    // Each family is optional; an absent or null member is skipped. A non-string value, or a text
    // CanonicalAddress rejects for that family, is refused with 400. Storing the canonical form
    // means two spellings of one address compare equal in the change check below.
    if (member == body.end() || member->is_null())
      continue;
    std::optional<std::string> address =
        member->is_string() ? CanonicalAddress(member->get<std::string>(), family) : std::nullopt;
    if (!address) {
      return Refuse(res, Style::json, 400,
                    std::string(key) + " " + member->dump() + " is not an IPv" +
                        std::to_string(family) + " address");
    }
    addresses[family == 4 ? 0 : 1] = *address;
  }
  std::string observed = PeerAddress(req.remote_addr);
  if (addresses[0].empty() && addresses[1].empty()) {
    addresses[AddressFamily(observed) == 6 ? 1 : 0] = observed;
  }

  std::string name = recordName(caller.name);
  bool changed = false;
  std::string warning;
  // The callback's results reach the reply through the captured changed and warning variables. A
  // new name counts as changed, and operator[] creates its record. The updated time is set on
  // every call, but the changed time only when an address differs, so changedAt keeps the time of
  // the last real change.
  auto updated = store_.Update([&](State& state) -> Result<void> {
    base::Time now = base::Time::Now();
    auto it = state.records.find(name);
    changed = it == state.records.end() || it->second.ipv4 != addresses[0] ||
              it->second.ipv6 != addresses[1];
    Record& record = state.records[name];
    record.ipv4 = addresses[0];
    record.ipv6 = addresses[1];
    record.updated = now;
    if (changed)
      record.changed = now;
    // The tenant's notice is read in the same update, so it matches the state just written.
    if (auto notice = state.notices.find(caller.name.tenant); notice != state.notices.end()) {
      warning = notice->second;
    }
    return {};
  });
  if (!updated)
    return Refuse(res, Style::json, 500, "lab state: " + updated.error().text());
  log_.Info("record updated",
            {{"fqdn", name}, {"ipv4", addresses[0]}, {"ipv6", addresses[1]}, {"changed", changed}});

  json answer = {{"fqdn", name}};
  if (!addresses[0].empty())
    answer["ipv4"] = addresses[0];
  if (!addresses[1].empty())
    answer["ipv6"] = addresses[1];
  // The observed peer address is reported even when the body named its own addresses.
  answer["observed"] = observed;
  answer["changed"] = changed;
  answer["apex"] = apexName(caller.name);
  if (!warning.empty())
    answer["warning"] = warning;
  Reply(res, 200, answer);
}

void Api::whoami(const Caller& caller, const httplib::Request& req, httplib::Response& res) {
  std::string observed = PeerAddress(req.remote_addr);
  Reply(res, 200,
        json{{"fqdn", recordName(caller.name)},
             {"observed", observed},
             {"observedPublic", IsPublic(observed)}});
}

void Api::status(const Caller& caller, httplib::Response& res) {
  Result<State> state = store_.Read();
  if (!state)
    return Refuse(res, Style::json, 500, "lab state: " + state.error().text());
  std::string name = recordName(caller.name);
  // A caller without a record gets 404. Empty address slots are left out of the answer.
  auto it = state->records.find(name);
  if (it == state->records.end())
    return Refuse(res, Style::json, 404, "no record for " + name);
  json answer = json::object();
  if (!it->second.ipv4.empty())
    answer["ipv4"] = it->second.ipv4;
  if (!it->second.ipv6.empty())
    answer["ipv6"] = it->second.ipv6;
  answer["updatedAt"] = TimeText(it->second.updated);
  answer["changedAt"] = TimeText(it->second.changed);
  Reply(res, 200, answer);
}

void Api::deleteRecord(const Caller& caller, httplib::Response& res) {
  std::string name = recordName(caller.name);
  bool found = false;
  auto updated = store_.Update([&](State& state) -> Result<void> {
    // The update succeeds whether or not anything was erased, so found decides between 404 and a
    // 204 with no body.
    found = state.records.erase(name) > 0;
    return {};
  });
  if (!updated)
    return Refuse(res, Style::json, 500, "lab state: " + updated.error().text());
  if (!found)
    return Refuse(res, Style::json, 404, "no record for " + name);
  log_.Info("record deleted", {{"fqdn", name}});
  res.status = 204;
}

void Api::release(httplib::Response& res) {
  Result<State> state = store_.Read();
  if (!state)
    return Refuse(res, Style::json, 500, "lab state: " + state.error().text());
  if (!state->release)
    return Refuse(res, Style::json, 404, "no release published");
  res.status = 200;
  // The stored envelope text is sent unchanged.
  res.set_content(state->release->envelope, "application/json");
}

void Api::download(const std::string& name, httplib::Response& res) {
  Result<State> state = store_.Read();
  if (!state)
    return Refuse(res, Style::json, 500, "lab state: " + state.error().text());
  bool published = false;
  if (state->release) {
    // A name is served only if it matches one of the current release's artifact names. Only after
    // that is the artifact path built from it.
    for (const PublishedArtifact& artifact : state->release->artifacts) {
      published = published || artifact.name == name;
    }
  }
  if (!published)
    return Refuse(res, Style::json, 404, "no artifact " + base::Quote(name));
  std::string path = layout_.artifact(name);
  Result<base::UniqueFd> opened = base::Open(path, O_RDONLY);
  if (!opened)
    return Refuse(res, Style::json, 500, opened.error().text());
  // The descriptor is shared by the provider's copies and closes when the last one goes. The
  // provider can run after download has returned.
  auto file = std::make_shared<base::UniqueFd>(std::move(*opened));
  struct stat info {};
  // The size comes from the open descriptor, so it describes the same file that pread reads.
  if (::fstat(file->get(), &info) != 0)
    return Refuse(res, Style::json, 500, base::Error::Errno("open " + path, errno).text());
  res.status = 200;
  // Streamed from the file, so that artifacts of any size cost the lab little memory.
  res.set_content_provider(std::size_t(info.st_size), "application/octet-stream",
                           [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             // Each call reads at most min(length, 64 KiB) at the given offset.
                             // pread moves no shared file position. The callback returns false on
                             // a read error, on end of file (0 bytes) or on a failed write, and
                             // false stops the transfer.
                             char buffer[kDownloadChunk];
                             ssize_t count =
                                 ::pread(file->get(), buffer, std::min(length, sizeof buffer),
                                         off_t(offset));
                             return count > 0 && sink.write(buffer, std::size_t(count));
                           });
}

}  // namespace lab
