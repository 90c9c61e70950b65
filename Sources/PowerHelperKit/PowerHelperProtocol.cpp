#include "PowerHelperKit/PowerHelperProtocol.h"

#include <nlohmann/json.hpp>

namespace orvale {

namespace {

using Json = nlohmann::json;

bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

bool readInteger(const Json& object, const char* key, std::int64_t& out,
                 std::string* error) {
  auto it = object.find(key);
  if (it == object.end()) return fail(error, std::string("missing key \"") + key + "\"");
  if (it->is_number_integer()) {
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
  nlohmann::ordered_json object;
  object["version"] = version;
  object["sleepDisabled"] = sleepDisabled;
  object["holding"] = holding;
  object["userDisabled"] = userDisabled;
  if (lastRelease) object["lastRelease"] = *lastRelease;
  try {
    return object.dump();
  } catch (const nlohmann::json::exception&) {
    return {};  // text that is not UTF-8 cannot be written as JSON
  }
}

std::optional<PowerHelperStatus> PowerHelperStatus::decode(std::string_view json,
                                                           std::string* error) {
  Json object = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded()) {
    fail(error, "not valid JSON");
    return std::nullopt;
  }
  if (!object.is_object()) {
    fail(error, "not a JSON object");
    return std::nullopt;
  }
  PowerHelperStatus status;
  if (!readInteger(object, "version", status.version, error) ||
      !readBool(object, "sleepDisabled", status.sleepDisabled, error) ||
      !readBool(object, "holding", status.holding, error) ||
      !readBool(object, "userDisabled", status.userDisabled, error)) {
    return std::nullopt;
  }
  auto last = object.find("lastRelease");
  if (last != object.end() && !last->is_null()) {
    if (!last->is_string()) {
      fail(error, "\"lastRelease\" is not a string");
      return std::nullopt;
    }
    status.lastRelease = last->get<std::string>();
  }
  return status;
}

}  // namespace orvale
