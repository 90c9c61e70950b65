// Builders for the framework's typed info entries, as a framework would hand
// them over. Text and bytes are pointed into, not copied: they must outlive
// the info (literals, or strings the test keeps).
#pragma once

#include <string_view>

#include "OrvaleMediaRemote/MediaRemoteABI.h"

namespace orvale::mediaremote::testing {

inline OrvaleMRInfoEntry stringEntry(const char* key, std::string_view text) {
  return {key, {ORVALE_MR_VALUE_STRING, text.data(), text.size(), 0, 0}};
}
inline OrvaleMRInfoEntry numberEntry(const char* key, double number) {
  return {key, {ORVALE_MR_VALUE_NUMBER, nullptr, 0, number, 0}};
}
inline OrvaleMRInfoEntry dateEntry(const char* key, double seconds) {
  return {key, {ORVALE_MR_VALUE_DATE, nullptr, 0, seconds, 0}};
}
inline OrvaleMRInfoEntry dataEntry(const char* key, std::string_view bytes) {
  return {key, {ORVALE_MR_VALUE_DATA, bytes.data(), bytes.size(), 0, 0}};
}
inline OrvaleMRInfoEntry booleanEntry(const char* key, bool value) {
  return {key, {ORVALE_MR_VALUE_BOOLEAN, nullptr, 0, 0, static_cast<unsigned char>(value)}};
}
inline OrvaleMRInfoEntry otherEntry(const char* key) {
  return {key, {ORVALE_MR_VALUE_OTHER, nullptr, 0, 0, 0}};
}

}  // namespace orvale::mediaremote::testing
