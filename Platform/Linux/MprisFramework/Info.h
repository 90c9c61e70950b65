// The info dictionary handed to the bridge: typed entries that point into
// storage the object owns, so it stays valid until the object goes. One
// object per answer, with the three texts in one buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "OrvaleMediaRemote/MediaRemoteABI.h"
#include "PlayerState.h"

namespace orvale::mpris {

class Info {
 public:
  // The info of `player`: title, artist, album, duration (s), elapsed (s)
  // and its timestamp when the position is known, rate (Rate while Playing,
  // 0 otherwise) and the artwork bytes when there are any, with their
  // identity when it is not 0.
  Info(const PlayerState& player, std::optional<std::int64_t> positionUs,
       double readAtSecondsSince1970, std::shared_ptr<const std::string> artwork,
       std::uint64_t artworkIdentity = 0);
  Info(const Info&) = delete;
  Info& operator=(const Info&) = delete;

  const OrvaleMRInfo* abi() const { return &info_; }
  std::span<const OrvaleMRInfoEntry> entries() const { return {entries_.data(), info_.count}; }

 private:
  static constexpr std::size_t kMaxEntries = 9;

  void add(const char* key, const OrvaleMRValue& value);
  void addNumber(const char* key, double value);

  std::string text_;  // the texts the string entries point into
  std::shared_ptr<const std::string> artwork_;
  std::array<OrvaleMRInfoEntry, kMaxEntries> entries_{};
  OrvaleMRInfo info_{};
};

}  // namespace orvale::mpris
