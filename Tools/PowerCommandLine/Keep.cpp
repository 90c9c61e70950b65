/*
 * Supervises a granted hold on one thread: each turn of a loop either sends a heartbeat that is
 * due or blocks in KeepSystem::wait until the next one. An empty command selects the plain loop,
 * which ends at the first signal or when the hold is gone. Otherwise the command decides the
 * ending: losing the hold is reported, but the loop goes on until the command ends. The hold must
 * be granted before superviseKeep is called, since nothing here asks for one.
 */
#include "Keep.h"

#include <cerrno>

#include "CommandLine.h"
#include "Common/ErrnoText.h"

namespace orvale::cli {

namespace {

// Holds until a signal, the hold's end or the connection's loss.
Ending holdUntilSignal(const KeepSettings& settings, KeepSystem& system, KeepHold& hold,
                       std::ostream& out, std::ostream& err) {
  out << "holding: lid sleep is off until this command ends (Ctrl-C)" << std::endl;
  KeepClock::time_point nextBeat = system.now() + settings.heartbeatInterval;
  for (;;) {
    if (system.now() >= nextBeat) {
      const KeepHold::Beat beat = hold.heartbeat();
      if (beat == KeepHold::Beat::ended) {
        err << "orvale-power: the hold has ended: " << hold.endedBecause() << std::endl;
        return {Ending::exited, kHoldEnded};
      }
      if (beat == KeepHold::Beat::lost) {
        err << "orvale-power: " << hold.afterLoss() << std::endl;
        return {Ending::exited, kFailure};
      }
      // Counted from the time the heartbeat returned, so a slow one moves the later ones back
      // instead of causing a burst to catch up.
      nextBeat = system.now() + settings.heartbeatInterval;
      continue;
    }
    const KeepEvent event = system.wait(nextBeat, true);
    if (event.kind == KeepEvent::signal) {
      // Only this ending calls leave(); in the other two the hold has ended or its connection is
      // lost.
      hold.leave();
      out << "stopped: the hold ends unless another client keeps it" << std::endl;
      return {Ending::exited, kSuccess};
    }
    if (event.kind == KeepEvent::connectionClosed) {
      err << "orvale-power: " << hold.afterLoss() << std::endl;
      return {Ending::exited, kFailure};
    }
  }
}

// Runs the command under the hold and ends as it did.
Ending holdWhileCommandRuns(const KeepSettings& settings, KeepSystem& system, KeepHold& hold,
                            std::ostream& err) {
  const std::string& name = settings.command.front();
  // Without a command there is nothing to hold for, so the hold is left before the error is
  // reported. For example, EACCES gives 126 and ENOENT 127.
  if (const int failure = system.startCommand(); failure != 0) {
    hold.leave();
    err << "orvale-power: " << name << ": " << errnoText(failure)
        << std::endl;
    return {Ending::exited, failure == ENOENT ? kCommandNotFound : kCommandNotRunnable};
  }
  // Goes from true to false once and never back. While false, no heartbeat is sent, the connection
  // is not watched and leave() is not called.
  bool holding = true;
  KeepClock::time_point nextBeat = system.now() + settings.heartbeatInterval;
  for (;;) {
    // Checked before every wait, so signals that keep coming cannot hold a
    // heartbeat back.
    if (holding && system.now() >= nextBeat) {
      const KeepHold::Beat beat = hold.heartbeat();
      if (beat == KeepHold::Beat::ended) {
        holding = false;
        err << "orvale-power: the hold has ended: " << hold.endedBecause() << "; " << name
            << " goes on without it" << std::endl;
      } else if (beat == KeepHold::Beat::lost) {
        holding = false;
        err << "orvale-power: " << hold.afterLoss() << "; " << name << " goes on without the hold"
            << std::endl;
      }
      nextBeat = system.now() + settings.heartbeatInterval;
      continue;
    }
    // Once the hold is gone, the wait has no deadline: nextBeat would soon lie in the past and
    // make every wait return at once.
    const KeepEvent event =
        system.wait(holding ? std::optional<KeepClock::time_point>(nextBeat) : std::nullopt, holding);
    switch (event.kind) {
      case KeepEvent::commandEnded:
        if (holding) hold.leave();
        // An unreadable status is only reported; the event's ending is returned either way.
        if (!event.error.empty()) err << "orvale-power: " << name << ": " << event.error << std::endl;
        return event.ending;
      case KeepEvent::signal:
        // A signal from the terminal reached the command's process group
        // already; one sent to keep alone is passed on.
        if (event.sentByProcess) system.signalCommand(event.number);
        break;
      case KeepEvent::connectionClosed:
        // The loss was reported when `holding` turned false, so a late event adds no second
        // message.
        if (!holding) break;
        holding = false;
        err << "orvale-power: " << hold.afterLoss() << "; " << name << " goes on without the hold"
            << std::endl;
        break;
      case KeepEvent::timedOut:
        break;
    }
  }
}

}  // namespace

Ending superviseKeep(const KeepSettings& settings, KeepSystem& system, KeepHold& hold,
                     std::ostream& out, std::ostream& err) {
  if (settings.command.empty()) return holdUntilSignal(settings, system, hold, out, err);
  return holdWhileCommandRuns(settings, system, hold, err);
}

}  // namespace orvale::cli
