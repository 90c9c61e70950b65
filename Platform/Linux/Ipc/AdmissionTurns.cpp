/*
 * Hands out waiting ids by user in rotation, within a total and a per-user bound. add() queues an
 * id, start() moves one from waiting to running, and finish() must follow once for each started id
 * to free its place.
 */
#include "Ipc/AdmissionTurns.h"

namespace orvale {

void AdmissionTurns::add(uid_t uid, std::uint64_t id) {
  auto [entry, added] = waiting_.try_emplace(uid);
  // Queued once per user, however many ids wait; a second entry would give that user two turns.
  if (added) users_.push_back(uid);
  entry->second.push_back(id);
}

std::optional<std::pair<uid_t, std::uint64_t>> AdmissionTurns::start() {
  if (running_ >= total_) return std::nullopt;
  // The first user in turn order below its own bound goes; users at theirs
  // keep their place.
  for (auto user = users_.begin(); user != users_.end(); ++user) {
    const uid_t uid = *user;
    auto running = runningOf_.find(uid);
    if (running != runningOf_.end() && running->second >= perUser_) continue;
    auto waiting = waiting_.find(uid);
    const std::uint64_t id = waiting->second.front();
    waiting->second.pop_front();
    users_.erase(user);
    if (waiting->second.empty()) {
      waiting_.erase(waiting);
    } else {
      // Back of the line: if A adds 1 and 2, then B adds 3, the order is 1, 3, 2.
      users_.push_back(uid);
    }
    ++runningOf_[uid];
    ++running_;
    return std::pair{uid, id};
  }
  return std::nullopt;
}

void AdmissionTurns::finish(uid_t uid) {
  auto running = runningOf_.find(uid);
  if (running == runningOf_.end()) return;
  if (--running->second == 0) runningOf_.erase(running);
  --running_;
}

size_t AdmissionTurns::of(uid_t uid) const {
  size_t count = 0;
  if (auto waiting = waiting_.find(uid); waiting != waiting_.end()) count += waiting->second.size();
  if (auto running = runningOf_.find(uid); running != runningOf_.end()) count += running->second;
  return count;
}

}  // namespace orvale
