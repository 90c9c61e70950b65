// The info dictionary handed to the bridge: typed entries that point into
// storage the object owns, so it stays valid until the object goes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvaleMediaRemote/MediaRemoteABI.h"
#include "PlayerState.h"

namespace orvale::mpris {

class Info {
 public:
  Info() = default;
  Info(const Info&) = delete;
  Info& operator=(const Info&) = delete;

  const OrvaleMRInfo* abi() const { return &info_; }
  const std::vector<OrvaleMRInfoEntry>& entries() const { return entries_; }

  void addString(const char* key, std::string value);
  void addNumber(const char* key, double value);
  void addDate(const char* key, double secondsSince1970);
  void addData(const char* key, std::shared_ptr<const std::string> bytes);

 private:
  void add(const char* key, const OrvaleMRValue& value);

  std::deque<std::string> strings_;  // a deque: growing it never moves an element
  std::vector<std::shared_ptr<const std::string>> data_;
  std::vector<OrvaleMRInfoEntry> entries_;
  OrvaleMRInfo info_{};
};

// The info of `player`: title, artist, album, duration (s), elapsed (s) and
// its timestamp when the position was read, rate (Rate while Playing, 0
// otherwise) and the artwork bytes when there are any, with their identity
// when it is not 0.
std::unique_ptr<Info> buildInfo(const PlayerState& player, std::optional<std::int64_t> positionUs,
                                double readAtSecondsSince1970,
                                std::shared_ptr<const std::string> artwork,
                                std::uint64_t artworkIdentity = 0);

}  // namespace orvale::mpris
