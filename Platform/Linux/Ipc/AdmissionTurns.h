// Which waiting admission is examined next. Examining a peer reads its
// executable, which a file system its owner controls can make slow without
// end, so examinations are bounded: at most `total` at once, at most
// `perUser` of one user (the peer's uid at connect time), and users with
// admissions waiting take turns, one each. One user's stuck examinations
// thus hold at most `perUser` of the places, and never delay another user's
// turn. IPC thread only; no system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <sys/types.h>
#include <utility>

namespace orvale {

class AdmissionTurns {
 public:
  AdmissionTurns(size_t total, size_t perUser) : total_(total), perUser_(perUser) {}

  // Admission `id` of user `uid` waits for its turn.
  void add(uid_t uid, std::uint64_t id);
  // The next admission to examine, now counted as in progress; none while
  // the bounds allow none.
  std::optional<std::pair<uid_t, std::uint64_t>> start();
  // An examination of `uid` ended.
  void finish(uid_t uid);

  // Admissions of `uid` waiting or in progress.
  size_t of(uid_t uid) const;
  size_t inProgress() const { return running_; }

 private:
  size_t total_;
  size_t perUser_;
  size_t running_ = 0;
  // A user is in `users_` exactly while it has admissions in `waiting_`.
  std::deque<uid_t> users_;
  std::map<uid_t, std::deque<std::uint64_t>> waiting_;
  std::map<uid_t, size_t> runningOf_;
};

}  // namespace orvale
