/*
 * Keeps the lab's state in one JSON file. encode and decode map State to and from its JSON layout,
 * and readUnlocked loads and parses the file. Read and Update wrap readUnlocked in a shared or
 * exclusive file lock, so readers never see a write half done. Decoding is forgiving: absent or
 * wrongly typed members come back empty, as zero or as the default time rather than failing.
 */
#include "lab/state.h"

#include <nlohmann/json.hpp>

#include "lab/files.h"
#include "lab/pki.h"

namespace lab {
namespace {

using base::Fail;
using base::Result;
using nlohmann::json;

std::string timeText(const base::Time& t) {
  return base::FormatRFC3339(t, base::Precision::nanoseconds_trimmed, base::Zone::utc);
}

// Anything that is not a parseable RFC 3339 string becomes the default time instead of an error.
base::Time timeValue(const json& value) {
  if (!value.is_string())
    return base::Time{};
  auto parsed = base::ParseRFC3339(value.get<std::string>());
  return parsed ? *parsed : base::Time{};
}

// A missing or non-string member reads as the empty string.
std::string text(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing or non-integer member reads as 0, which for a fault's remaining count means every
// request.
std::int64_t number(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

json encode(const State& state) {
  json out = json::object();
  json tokens = json::object();
  for (const auto& [digest, token] : state.tokens) {
    json entry = {
        {"tenant", token.tenant}, {"id", token.id}, {"createdAt", timeText(token.created)}};
    // usedAt is written only for used tokens, and decode relies on its presence to set used.
    if (token.used)
      entry["usedAt"] = timeText(*token.used);
    tokens[digest] = entry;
  }
  out["tokens"] = tokens;
  json keys = json::object();
  for (const auto& [digest, key] : state.activation_keys) {
    keys[digest] = {{"tenant", key.tenant}, {"createdAt", timeText(key.created)}};
  }
  out["activationKeys"] = keys;
  // The set is written as a JSON array in the set's sorted order.
  out["revoked"] = state.revoked;
  json records = json::object();
  for (const auto& [name, record] : state.records) {
    records[name] = {{"ipv4", record.ipv4},
                     {"ipv6", record.ipv6},
                     {"updatedAt", timeText(record.updated)},
                     {"changedAt", timeText(record.changed)}};
  }
  out["records"] = records;
  out["notices"] = state.notices;
  json faults = json::object();
  for (const auto& [path, fault] : state.faults) {
    // The delay is stored as its raw tick count, and decode reads it back through the same
    // Duration constructor.
    json entry = {{"body", fault.body},
                  {"contentType", fault.content_type},
                  {"delayNanos", fault.delay.count()},
                  {"hang", fault.hang},
                  {"remaining", fault.remaining}};
    // status is left out when unset, so decode gives the fault no status override.
    if (fault.status)
      entry["status"] = *fault.status;
    faults[path] = entry;
  }
  out["faults"] = faults;
  // Without a release the member is left out entirely, which decode reads back as no release.
  if (state.release) {
    json artifacts = json::array();
    for (const PublishedArtifact& artifact : state.release->artifacts) {
      artifacts.push_back(
          {{"name", artifact.name}, {"sha256", artifact.sha256}, {"size", artifact.size}});
    }
    out["release"] = {{"version", state.release->version},
                      {"envelope", state.release->envelope},
                      {"artifacts", artifacts}};
  }
  return out;
}

State decode(const json& in) {
  State state;
  // Returns a copy of the member when it is an object and an empty object otherwise, so a missing
  // or mistyped section decodes as no entries.
  auto members = [&](const char* key) {
    auto it = in.find(key);
    return it != in.end() && it->is_object() ? *it : json::object();
  };
  const json tokens = members("tokens");
  const json activation_keys = members("activationKeys");
  const json records = members("records");
  const json notices = members("notices");
  const json faults = members("faults");
  for (const auto& [digest, entry] : tokens.items()) {
    TokenEntry token{
        text(entry, "tenant"), text(entry, "id"), timeValue(entry.value("createdAt", json())), {}};
    if (entry.contains("usedAt"))
      token.used = timeValue(entry["usedAt"]);
    state.tokens[digest] = token;
  }
  for (const auto& [digest, entry] : activation_keys.items()) {
    state.activation_keys[digest] = {text(entry, "tenant"),
                                     timeValue(entry.value("createdAt", json()))};
  }
  if (auto it = in.find("revoked"); it != in.end() && it->is_array()) {
    for (const json& serial : *it) {
      if (serial.is_string())
        state.revoked.insert(serial.get<std::string>());
    }
  }
  for (const auto& [name, entry] : records.items()) {
    state.records[name] = {text(entry, "ipv4"), text(entry, "ipv6"),
                           timeValue(entry.value("updatedAt", json())),
                           timeValue(entry.value("changedAt", json()))};
  }
  for (const auto& [tenant, notice] : notices.items()) {
    if (notice.is_string())
      state.notices[tenant] = notice.get<std::string>();
  }
  for (const auto& [path, entry] : faults.items()) {
    Fault fault;
    // A non-integer status is ignored, leaving the fault without a status override.
    if (auto status = entry.find("status"); status != entry.end() && status->is_number_integer()) {
      fault.status = status->get<int>();
    }
    fault.body = text(entry, "body");
    fault.content_type = text(entry, "contentType");
    fault.delay = base::Duration(number(entry, "delayNanos"));
    // value() throws when hang is present but not a boolean; readUnlocked turns that exception
    // into an error.
    fault.hang = entry.value("hang", false);
    fault.remaining = number(entry, "remaining");
    state.faults[path] = fault;
  }
  if (auto it = in.find("release"); it != in.end() && it->is_object()) {
    Release release{text(*it, "version"), text(*it, "envelope"), {}};
    if (auto artifacts = it->find("artifacts"); artifacts != it->end() && artifacts->is_array()) {
      for (const json& artifact : *artifacts) {
        release.artifacts.push_back(
            {text(artifact, "name"), text(artifact, "sha256"), number(artifact, "size")});
      }
    }
    state.release = release;
  }
  return state;
}

}  // namespace

// path_ is declared before lock_path_, so it is built from dir before dir is moved into
// lock_path_; swapping the declarations would build path_ from a moved-from string.
StateStore::StateStore(std::string dir)
    : path_(dir + "/state.json"), lock_path_(std::move(dir) + "/state.lock") {}

Result<State> StateStore::Read() const {
  // The shared lock lets reads run together but keeps them out while an Update holds the exclusive
  // lock.
  FileLock lock = TRY(FileLock::Acquire(lock_path_, FileLock::Mode::shared));
  return readUnlocked();
}

Result<void> StateStore::Update(const std::function<Result<void>(State&)>& change) const {
  // Holding the exclusive lock across the read, the change and the write keeps two updates from
  // both reading the old state and one losing the other's change.
  FileLock lock = TRY(FileLock::Acquire(lock_path_, FileLock::Mode::exclusive));
  State state = TRY(readUnlocked());
  // If change fails, this returns before writing, so the file stays as it was.
  TRY(change(state));
  // The file is written with mode 0600, indented by two spaces and ended with a line feed.
  return WriteFileAtomic(path_, encode(state).dump(2) + "\n", 0600);
}

Result<State> StateStore::readUnlocked() const {
  // An absent file is the empty state, so a new lab needs no state.json.
  if (!Exists(path_))
    return State{};
  std::string data = TRY(ReadFile(path_));
  // Parsing without exceptions marks malformed JSON as discarded instead of throwing.
  json parsed = json::parse(data, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    return Fail(path_ + ": not a JSON object");
  // Exceptions the JSON library throws during decode, such as for a mistyped hang, become errors
  // naming the file.
  try {
    return decode(parsed);
  } catch (const json::exception& e) {
    return Fail(path_ + ": " + e.what());
  }
}

// Stores the hex text of the secret's SHA-256 digest, the form State uses as the key for tokens
// and activation keys.
std::string SecretDigest(const std::string& secret) {
  return Hex(Sha256(secret));
}

}  // namespace lab
