// orvale-power: the command-line client of OrvalePowerHelper. Commands,
// arguments and exit statuses: CommandLine.h and `orvale-power --help`.
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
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
// learns that the daemon ended the hold.
#define ORVALE_KEEP_HEARTBEAT_SECONDS 30
#endif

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

int keep(PowerHelperClient& client, const Invocation& invocation) {
  // Signals arrive on a descriptor, so the wait below needs no handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  int blocked = pthread_sigmask(SIG_BLOCK, &signals, nullptr);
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
    std::string why = "no hold: " + *refusal;
    if (*refusal == "a safety limit was already reached") why += " (" + endedBecause(client) + ")";
    std::string advice = refusalAdvice(*refusal);
    if (!advice.empty()) why += "\n" + advice;
    return failed(why, kHoldRefused);
  }
  std::cout << "holding: lid sleep is off until this command ends (Ctrl-C)" << std::endl;

  for (;;) {
    pollfd fds[] = {{signalFd.get(), POLLIN, 0}, {client.fd(), POLLIN, 0}};
    int ready = poll(fds, 2, ORVALE_KEEP_HEARTBEAT_SECONDS * 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return failed(errorText(errno));
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents) return failed("OrvalePowerHelper closed the connection; the hold is over");
    bool holding = false;
    if (!client.heartbeat(holding, error)) return failed(error);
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
    case Invocation::release:
      if (!client->release(error)) return failed(error);
      std::cout << "released" << std::endl;
      return kSuccess;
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
