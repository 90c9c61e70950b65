/*
 * Turns a player's state into typed entries for the bridge: buildInfo picks which keys appear, and
 * the string and data adders store their payload before add records a pointer to it.
 */
#include "Info.h"

#include <utility>

namespace orvale::mpris {

void Info::add(const char* key, const OrvaleMRValue& value) {
  entries_.push_back({key, value});
  // Refreshed on every add because push_back may reallocate entries_, which would leave the old
  // data pointer dangling.
  info_ = {entries_.data(), entries_.size()};
}

void Info::addString(const char* key, std::string value) {
  // The pointer must come from the stored element, since a short string keeps its characters
  // inside the object itself.
  const std::string& stored = strings_.emplace_back(std::move(value));
  add(key, {ORVALE_MR_VALUE_STRING, stored.data(), stored.size(), 0, 0});
}

void Info::addNumber(const char* key, double value) {
  add(key, {ORVALE_MR_VALUE_NUMBER, nullptr, 0, value, 0});
}

void Info::addDate(const char* key, double secondsSince1970) {
  add(key, {ORVALE_MR_VALUE_DATE, nullptr, 0, secondsSince1970, 0});
}

void Info::addData(const char* key, std::shared_ptr<const std::string> bytes) {
  // Growing data_ moves only the shared pointers, so the bytes stay put uncopied; `bytes` must not
  // be null, as it is dereferenced here.
  const std::string& stored = *data_.emplace_back(std::move(bytes));
  add(key, {ORVALE_MR_VALUE_DATA, stored.data(), stored.size(), 0, 0});
}

std::unique_ptr<Info> buildInfo(const PlayerState& player, std::optional<std::int64_t> positionUs,
                                double readAtSecondsSince1970,
                                std::shared_ptr<const std::string> artwork,
                                std::uint64_t artworkIdentity) {
  auto info = std::make_unique<Info>();
  const Metadata& metadata = player.metadata;
  if (metadata.title) info->addString(ORVALE_MR_INFO_TITLE, *metadata.title);
  if (metadata.artist) info->addString(ORVALE_MR_INFO_ARTIST, *metadata.artist);
  if (metadata.album) info->addString(ORVALE_MR_INFO_ALBUM, *metadata.album);
  // A negative length is left out; 215000000 µs becomes 215.0 s.
  if (metadata.lengthUs && *metadata.lengthUs >= 0) {
    info->addNumber(ORVALE_MR_INFO_DURATION, static_cast<double>(*metadata.lengthUs) / 1e6);
  }
  if (positionUs) {
    info->addNumber(ORVALE_MR_INFO_ELAPSED_TIME, static_cast<double>(*positionUs) / 1e6);
    info->addDate(ORVALE_MR_INFO_TIMESTAMP, readAtSecondsSince1970);
  }
  if (player.status == PlaybackStatus::playing) {
    // Playing with no known rate omits the key, while any other status reports 0 even if the
    // player's rate is 1.
    if (player.rate) info->addNumber(ORVALE_MR_INFO_PLAYBACK_RATE, *player.rate);
  } else {
    info->addNumber(ORVALE_MR_INFO_PLAYBACK_RATE, 0);
  }
  if (artwork && !artwork->empty()) {
    info->addData(ORVALE_MR_INFO_ARTWORK_DATA, std::move(artwork));
    if (artworkIdentity != 0) {
      info->addNumber(ORVALE_MR_INFO_ARTWORK_IDENTITY, static_cast<double>(artworkIdentity));
    }
  }
  return info;
}

}  // namespace orvale::mpris
