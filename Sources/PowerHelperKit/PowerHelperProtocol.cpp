/*
 * Writes the status record as JSON and reads it back, and builds the code-signing requirement
 * text. decode parses without exceptions, then runs the read helpers in turn, required keys first
 * and optional ones after. A helper that meets a mismatch describes it through fail and returns
 * false, and the || chains stop there, so the caller gets the first problem found and no partly
 * filled record. Null counts as absent for optional keys only.
 */
#include "PowerHelperKit/PowerHelperProtocol.h"

#include <nlohmann/json.hpp>

namespace orvale {

namespace {

using Json = nlohmann::json;

// Returns false in every case, so a reader can report and give up in one statement; a null error
// drops the text.
bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

bool readInteger(const Json& object, const char* key, std::int64_t& out,
                 std::string* error) {
  auto it = object.find(key);
  if (it == object.end()) return fail(error, std::string("missing key \"") + key + "\"");
  // A number written as 1.0 is stored as floating point and is refused here, even though its value
  // is whole.
  if (it->is_number_integer()) {
    // The parser stores non-negative integers as unsigned, so the upper half of that range has to
    // be refused before the conversion: 9223372036854775807 passes, 9223372036854775808 does not.
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail(error, std::string("\"") + key + "\" does not fit a 64-bit integer");
    }
    out = it->get<std::int64_t>();
    return true;
  }
  return fail(error, std::string("\"") + key + "\" is not an integer");
}

bool readBool(const Json& object, const char* key, bool& out, std::string* error) {
  auto it = object.find(key);
  if (it == object.end()) return fail(error, std::string("missing key \"") + key + "\"");
  if (!it->is_boolean()) return fail(error, std::string("\"") + key + "\" is not a boolean");
  out = it->get<bool>();
  return true;
}

// A present key's value, of the type of `out`.
bool readValue(const Json& object, const char* key, std::int64_t& out, std::string* error) {
  return readInteger(object, key, out, error);
}

bool readValue(const Json& object, const char* key, double& out, std::string* error) {
  // at() throws on a missing key, so the key must be known to exist; readOptional checks that
  // first.
  const Json& value = object.at(key);
  if (!value.is_number()) return fail(error, std::string("\"") + key + "\" is not a number");
  out = value.get<double>();
  return true;
}

bool readValue(const Json& object, const char* key, std::string& out, std::string* error) {
  const Json& value = object.at(key);
  if (!value.is_string()) return fail(error, std::string("\"") + key + "\" is not a string");
  out = value.get<std::string>();
  return true;
}

// Optional keys: absent or null leaves `out` empty; another type fails.
template <typename T>
bool readOptional(const Json& object, const char* key, std::optional<T>& out, std::string* error) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  // Read into a local so that out stays untouched when the type is wrong; T picks the readValue
  // overload.
  T value{};
  if (!readValue(object, key, value, error)) return false;
  out = std::move(value);
  return true;
}

bool readHolder(const Json& object, std::optional<HolderIdentity>& out, std::string* error) {
  auto it = object.find("heldBy");
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_object()) return fail(error, "\"heldBy\" is not an object");
  HolderIdentity holder;
  if (!readInteger(*it, "uid", holder.uid, error) || !readInteger(*it, "pid", holder.pid, error)) {
    // Says which object the inner key belongs to, as in "heldBy": missing key "pid".
    if (error) *error = "\"heldBy\": " + *error;
    return false;
  }
  out = holder;
  return true;
}

}  // namespace

std::optional<std::string> PowerHelper::clientRequirement(
    const std::optional<std::string>& teamIdentifier) {
  if (!teamIdentifier || teamIdentifier->empty()) return std::nullopt;
  std::string text = "identifier \"";
  text += bundleIdentifier;
  text += "\" and anchor apple generic and certificate leaf[subject.OU] = \"";
  text += *teamIdentifier;
  text += "\"";
  return text;
}

std::string PowerHelperStatus::encode() const {
  // ordered_json keeps the keys in the order they are added here.
  nlohmann::ordered_json object;
  object["version"] = version;
  object["sleepDisabled"] = sleepDisabled;
  object["holding"] = holding;
  object["userDisabled"] = userDisabled;
  if (lastRelease) object["lastRelease"] = *lastRelease;
  if (reason) object["reason"] = *reason;
  // A time that is infinite or not a number is dumped as null, which decode takes as absent.
  if (since) object["since"] = *since;
  if (until) object["until"] = *until;
  if (batteryFloor) object["batteryFloor"] = *batteryFloor;
  if (heldBy) object["heldBy"] = {{"uid", heldBy->uid}, {"pid", heldBy->pid}};
  if (clients) object["clients"] = *clients;
  try {
    return object.dump();
  } catch (const nlohmann::json::exception&) {
    return {};  // text that is not UTF-8 cannot be written as JSON
  }
}

std::optional<PowerHelperStatus> PowerHelperStatus::decode(std::string_view json,
                                                           std::string* error) {
  Json object = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed or empty input comes back as a discarded value instead of a
  // throw.
  if (object.is_discarded()) {
    fail(error, "not valid JSON");
    return std::nullopt;
  }
  if (!object.is_object()) {
    fail(error, "not a JSON object");
    return std::nullopt;
  }
  PowerHelperStatus status;
  // Any 64-bit integer is accepted as the version, and keys not named here are ignored.
  if (!readInteger(object, "version", status.version, error) ||
      !readBool(object, "sleepDisabled", status.sleepDisabled, error) ||
      !readBool(object, "holding", status.holding, error) ||
      !readBool(object, "userDisabled", status.userDisabled, error)) {
    return std::nullopt;
  }
  if (!readOptional(object, "lastRelease", status.lastRelease, error) ||
      !readOptional(object, "reason", status.reason, error) ||
      !readOptional(object, "since", status.since, error) ||
      !readOptional(object, "until", status.until, error) ||
      !readOptional(object, "batteryFloor", status.batteryFloor, error) ||
      !readHolder(object, status.heldBy, error) ||
      !readOptional(object, "clients", status.clients, error)) {
    return std::nullopt;
  }
  return status;
}

}  // namespace orvale
