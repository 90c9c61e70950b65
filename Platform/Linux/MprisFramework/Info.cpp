/*
 * Flattens one player's state into a table of key/value entries that point into text and artwork
 * the object itself keeps hold of, so the table is usable only while that object lives.
 */
#include "Info.h"

#include <utility>

namespace orvale::mpris {

Info::Info(const PlayerState& player, std::optional<std::int64_t> positionUs,
           double readAtSecondsSince1970, std::shared_ptr<const std::string> artwork,
           std::uint64_t artworkIdentity)
    : artwork_(std::move(artwork)) {
  info_.entries = entries_.data();
  const Metadata& metadata = player.metadata;
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {ORVALE_MR_INFO_TITLE, &metadata.title},
      {ORVALE_MR_INFO_ARTIST, &metadata.artist},
      {ORVALE_MR_INFO_ALBUM, &metadata.album},
  };
  std::size_t length = 0;
  for (const auto& [key, text] : texts) length += *text ? (*text)->size() : 0;
  text_.reserve(length);  // the entries point into it: it must not move
  for (const auto& [key, text] : texts) {
    // An absent text gets no entry; an empty one still gets an entry of size 0.
    if (!*text) continue;
    const std::size_t at = text_.size();
    text_ += **text;
    add(key, {ORVALE_MR_VALUE_STRING, text_.data() + at, (*text)->size(), 0, 0});
  }
  if (metadata.lengthUs && *metadata.lengthUs >= 0) {
    addNumber(ORVALE_MR_INFO_DURATION, static_cast<double>(*metadata.lengthUs) / 1e6);
  }
  // Position and reading time go in together or not at all; 1500000 microseconds becomes 1.5
  // seconds.
  if (positionUs) {
    addNumber(ORVALE_MR_INFO_ELAPSED_TIME, static_cast<double>(*positionUs) / 1e6);
    add(ORVALE_MR_INFO_TIMESTAMP, {ORVALE_MR_VALUE_DATE, nullptr, 0, readAtSecondsSince1970, 0});
  }
  // A playing player without a known rate gets no rate entry; any other status reports 0, whatever
  // rate the player gives.
  if (player.status == PlaybackStatus::playing) {
    if (player.rate) addNumber(ORVALE_MR_INFO_PLAYBACK_RATE, *player.rate);
  } else {
    addNumber(ORVALE_MR_INFO_PLAYBACK_RATE, 0);
  }
  if (artwork_ && !artwork_->empty()) {
    add(ORVALE_MR_INFO_ARTWORK_DATA,
        {ORVALE_MR_VALUE_DATA, artwork_->data(), artwork_->size(), 0, 0});
    if (artworkIdentity != 0) {
      addNumber(ORVALE_MR_INFO_ARTWORK_IDENTITY, static_cast<double>(artworkIdentity));
    }
  }
}

void Info::add(const char* key, const OrvaleMRValue& value) {
  // No bounds check: entries_ needs room for the nine entries the constructor can add.
  entries_[info_.count++] = {key, value};
}

void Info::addNumber(const char* key, double value) {
  add(key, {ORVALE_MR_VALUE_NUMBER, nullptr, 0, value, 0});
}

}  // namespace orvale::mpris
