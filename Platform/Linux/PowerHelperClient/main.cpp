// orvale-power: the command-line client of OrvalePowerHelper. Commands,
// arguments and exit statuses: CommandLine.h and `orvale-power --help`.
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <csignal>
#include <iostream>
#include <string>
#include <system_error>

#include "CommandLine.h"
#include "PowerHelperClient.h"
#include "orvale_config.h"

#ifndef ORVALE_KEEP_HEARTBEAT_SECONDS
// Well inside the daemon's 180 s heartbeat limit; also how soon `keep`
// learns that the hold ended (another client's release, a safety rule).
#define ORVALE_KEEP_HEARTBEAT_SECONDS 5
#endif

extern char** environ;

namespace {

using orvale::PowerHelperClient;
using orvale::PowerHelperStatus;
using namespace orvale::cli;

std::string errorText(int code) { return std::system_category().message(code); }

int failed(const std::string& error, int status = kFailure) {
  std::cerr << "orvale-power: " << error << "\n";
  return status;
}

std::optional<PowerHelperStatus> readStatus(PowerHelperClient& client, std::string& error) {
  std::vector<std::uint8_t> json;
  if (!client.status(json, error)) return std::nullopt;
  return PowerHelperStatus::decode(std::string(json.begin(), json.end()), &error);
}

// Why the daemon ended or refused the hold, from its status record.
std::string endedBecause(PowerHelperClient& client) {
  std::string error;
  auto status = readStatus(client, error);
  if (!status) return "its status could not be read: " + error;
  if (!status->lastRelease) return "a client released it";
  return releaseInWords(status->lastRelease);
}

// After a held connection dropped without an answer: the daemon stopped
// (its supervisor starts a new one at once, whose recovery turns lid sleep
// back on). One new connection reads what is true now.
std::string afterDroppedConnection() {
  const std::string stopped = "the power helper stopped unexpectedly; ";
  std::string error;
  auto again = PowerHelperClient::connect(PowerHelperClient::defaultSocketPath(), error, 10);
  std::optional<PowerHelperStatus> now;
  if (again) now = readStatus(*again, error);
  if (now && !now->sleepDisabled) return stopped + "lid sleep is back on";
  return stopped + "lid sleep is still off: see `orvale-power status`";
}

// The status a shell reports for a child that ended with `raw`.
int shellStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return kFailure;
}

// Ends this client's part of the hold once the command is done: a hold only
// this client has is released (so the daemon logs who asked); one that
// others share goes on without it.
void leaveHold(PowerHelperClient& client) {
  std::string error;
  auto status = readStatus(client, error);
  if (status && status->holding && status->clients.value_or(1) <= 1) client.release(error);
}

// Runs the command while the hold lasts and returns its status.
// REQUIRES: the signals of `signalFd` are blocked; `unblocked` is the mask
// the command starts with.
int runWhileHolding(PowerHelperClient& client, const Invocation& invocation, int signalFd,
                    const sigset_t& unblocked) {
  const std::string& name = invocation.run.front();
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setsigmask(&attributes, &unblocked);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  for (const auto& word : invocation.run) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t child = -1;
  int spawned = posix_spawnp(&child, name.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    leaveHold(client);
    std::cerr << "orvale-power: " << name << ": " << errorText(spawned) << "\n";
    return spawned == ENOENT ? 127 : 126;
  }
  orvale::UniqueFd childFd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0u)));

  bool holding = true;
  for (;;) {
    pollfd fds[] = {{signalFd, POLLIN, 0},
                    {childFd.get(), POLLIN, 0},
                    {holding ? client.fd() : -1, POLLIN, 0}};
    // Without a pidfd the child is looked for at each heartbeat.
    int timeout = holding || childFd.get() < 0 ? ORVALE_KEEP_HEARTBEAT_SECONDS * 1000 : -1;
    int ready = poll(fds, 3, timeout);
    if (ready < 0 && errno != EINTR) break;
    int raw = 0;
    if (::waitpid(child, &raw, WNOHANG) == child) {
      if (holding) leaveHold(client);
      return shellStatus(raw);
    }
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signalFd, &info, sizeof info) == sizeof info) {
        // A signal from the terminal reached the command's process group
        // already; one sent to this process alone is passed on.
        if (info.ssi_code <= 0) ::kill(child, static_cast<int>(info.ssi_signo));
      }
      continue;
    }
    if (!holding) continue;
    if (ready > 0 && fds[2].revents != 0) {
      holding = false;
      std::cerr << "orvale-power: " << afterDroppedConnection() << "; " << name
                << " goes on without the hold" << std::endl;
      continue;
    }
    if (ready != 0) continue;
    bool stillHolding = false;
    std::string error;
    if (!client.heartbeat(stillHolding, error)) {
      holding = false;
      std::cerr << "orvale-power: " << afterDroppedConnection() << "; " << name
                << " goes on without the hold" << std::endl;
    } else if (!stillHolding) {
      holding = false;
      std::cerr << "orvale-power: the hold has ended: " << endedBecause(client) << "; " << name
                << " goes on without it" << std::endl;
    }
  }
  ::kill(child, SIGTERM);
  return failed(errorText(errno));
}

int keep(PowerHelperClient& client, const Invocation& invocation) {
  // Signals arrive on a descriptor, so the wait below needs no handler.
  // While a command runs, the signals a shell would pass on are taken too.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  if (!invocation.run.empty()) {
    sigaddset(&signals, SIGQUIT);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
  }
  sigset_t unblocked;
  int blocked = pthread_sigmask(SIG_BLOCK, &signals, &unblocked);
  if (blocked != 0) return failed(errorText(blocked));
  orvale::UniqueFd signalFd(signalfd(-1, &signals, SFD_CLOEXEC));
  if (signalFd.get() < 0) return failed(errorText(errno));

  std::optional<std::string> refusal;
  std::string error;
  if (!client.hold(invocation.reason, invocation.batteryFloor, invocation.maxSeconds, refusal,
                   error)) {
    return failed(error);
  }
  if (refusal) {
    std::string why = "no hold: " + refusalInWords(*refusal);
    if (*refusal == "a safety limit was already reached") why += " (" + endedBecause(client) + ")";
    std::string advice = refusalAdvice(*refusal);
    if (!advice.empty()) why += "\n" + advice;
    return failed(why, kHoldRefused);
  }
  if (!invocation.run.empty()) {
    return runWhileHolding(client, invocation, signalFd.get(), unblocked);
  }
  std::cout << "holding: lid sleep is off until this command ends (Ctrl-C)" << std::endl;

  for (;;) {
    pollfd fds[] = {{signalFd.get(), POLLIN, 0}, {client.fd(), POLLIN, 0}};
    int ready = poll(fds, 2, ORVALE_KEEP_HEARTBEAT_SECONDS * 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return failed(errorText(errno));
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents) return failed(afterDroppedConnection());
    bool holding = false;
    if (!client.heartbeat(holding, error)) return failed(afterDroppedConnection());
    if (!holding) return failed("the hold has ended: " + endedBecause(client), kHoldEnded);
  }
  // Leaving is disconnecting: a hold another client shares goes on.
  std::cout << "stopped: the hold ends unless another client keeps it" << std::endl;
  return kSuccess;
}

int status(PowerHelperClient& client, bool json) {
  std::vector<std::uint8_t> record;
  std::string error;
  if (!client.status(record, error)) return failed(error);
  std::string text(record.begin(), record.end());
  if (json) {
    std::cout << text << std::endl;
    return kSuccess;
  }
  auto decoded = PowerHelperStatus::decode(text, &error);
  if (!decoded) return failed("OrvalePowerHelper sent a status record that does not read: " + error);
  std::cout << statusSummary(*decoded);
  return kSuccess;
}

int runClient(int argc, char** argv) {
  auto parsed = parseArguments(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (auto* usage = std::get_if<std::string>(&parsed)) {
    std::cerr << "orvale-power: " << *usage << "\nTry 'orvale-power --help'.\n";
    return kUsage;
  }
  const Invocation& invocation = std::get<Invocation>(parsed);
  if (invocation.command == Invocation::help) {
    std::cout << helpText();
    return kSuccess;
  }
  if (invocation.command == Invocation::version) {
    std::cout << "orvale-power " ORVALE_VERSION "\n";
    return kSuccess;
  }

  std::string error;
  int code = 0;
  auto client = PowerHelperClient::connect(PowerHelperClient::defaultSocketPath(), error, 60, &code);
  if (!client) {
    std::string advice = unreachableAdvice(code);
    return failed(advice.empty() ? error : error + "\n" + advice);
  }

  switch (invocation.command) {
    case Invocation::keep:
      return keep(*client, invocation);
    case Invocation::release: {
      if (!client->release(error)) return failed(error);
      // A refused release changes nothing and gets no answer of its own.
      auto after = readStatus(*client, error);
      if (after && after->holding) return failed(releaseRefusedAdvice());
      std::cout << "released" << std::endl;
      return kSuccess;
    }
    case Invocation::heartbeat: {
      bool holding = false;
      if (!client->heartbeat(holding, error)) return failed(error);
      std::cout << (holding ? "holding" : "not holding") << std::endl;
      return kSuccess;
    }
    case Invocation::status:
      return status(*client, invocation.json);
    case Invocation::help:
    case Invocation::version:
      break;
  }
  return kSuccess;
}

}  // namespace

int main(int argc, char** argv) noexcept {
  try {
    return runClient(argc, argv);
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "orvale-power: %s\n", e.what());
  } catch (...) {
    (void)std::fprintf(stderr, "orvale-power: unexpected failure\n");
  }
  return 1;
}
