// orvale-power: the command-line client of OrvalePowerHelper. Commands,
// arguments and exit statuses: CommandLine.h and `orvale-power --help`;
// keep's rules: Keep.h.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "CommandLine.h"
#include "ConnectedHold.h"
#include "Keep.h"
#include "KeepProcess.h"
#include "PowerHelperClient.h"
#include "SystemReadings.h"
#include "orvale_config.h"

#ifndef ORVALE_KEEP_HEARTBEAT_SECONDS
// Well inside the daemon's 180 s heartbeat limit; also how soon `keep`
// learns that the hold ended (another client's release, a safety rule).
#define ORVALE_KEEP_HEARTBEAT_SECONDS 5
#endif
// What this build reads besides the daemon's socket: the system bus
// (logind, polkit) and the daemon's marker. A build given neither reads
// neither.
#ifndef ORVALE_CLIENT_SYSTEM_BUS
#define ORVALE_CLIENT_SYSTEM_BUS ""
#endif
#ifndef ORVALE_CLIENT_MARKER_PATH
#define ORVALE_CLIENT_MARKER_PATH ""
#endif

namespace {

using orvale::PowerHelperClient;
using orvale::PowerHelperStatus;
using namespace orvale::cli;

int failed(const std::string& error, int status = kFailure) {
  std::cerr << "orvale-power: " << error << "\n";
  return status;
}

std::optional<PowerHelperStatus> readStatus(PowerHelperClient& client, std::string& error) {
  std::vector<std::uint8_t> json;
  if (!client.status(json, error)) return std::nullopt;
  return PowerHelperStatus::decode(std::string(json.begin(), json.end()), &error);
}

orvale::client::ClientSettings settings() {
  return {PowerHelperClient::defaultSocketPath(), ORVALE_CLIENT_SYSTEM_BUS,
          ORVALE_CLIENT_MARKER_PATH};
}

// Why the daemon refused the hold, from its reply and status record.
int holdRefused(PowerHelperClient& client, const std::string& refusal) {
  std::string why = "no hold: " + refusalInWords(refusal);
  if (refusal == orvale::PowerHelper::limitReached) {
    std::string error;
    auto status = readStatus(client, error);
    why += " (" + (status ? releaseInWords(status->lastRelease)
                          : "its status could not be read: " + error) + ")";
  }
  std::string advice = refusalAdvice(refusal);
  if (!advice.empty()) why += "\n" + advice;
  return failed(why, kHoldRefused);
}

// Holds while keep runs; its signals and the hold are given back before it
// returns how keep ends.
Ending keep(std::unique_ptr<PowerHelperClient> client, const Invocation& invocation) {
  // Taken before the hold, so no signal is lost between the two.
  orvale::KeepSignals signals(!invocation.run.empty());
  if (!signals.ok()) return {Ending::exited, failed(signals.error())};
  std::optional<std::string> refusal;
  std::string error;
  if (!client->hold(invocation.reason, invocation.batteryFloor, invocation.maxSeconds, refusal,
                    error)) {
    return {Ending::exited, failed(error)};
  }
  if (refusal) return {Ending::exited, holdRefused(*client, *refusal)};

  orvale::client::ConnectedHold hold(std::move(client), settings());
  orvale::CommandProcess system(invocation.run, signals, [&hold] { return hold.fd(); });
  KeepSettings keepSettings;
  keepSettings.heartbeatInterval = std::chrono::seconds(ORVALE_KEEP_HEARTBEAT_SECONDS);
  keepSettings.command = invocation.run;
  return superviseKeep(keepSettings, system, hold, std::cout, std::cerr);
}

int status(PowerHelperClient& client, bool json) {
  std::vector<std::uint8_t> record;
  std::string error;
  if (!client.status(record, error)) return failed(error);
  const std::string text(record.begin(), record.end());
  const auto others = orvale::client::readOtherHolders(ORVALE_CLIENT_SYSTEM_BUS);
  if (json) {
    auto out = statusJson(text, others, error);
    if (!out) return failed("OrvalePowerHelper sent a status record that does not read: " + error);
    std::cout << *out << std::endl;
    return kSuccess;
  }
  auto decoded = PowerHelperStatus::decode(text, &error);
  if (!decoded) return failed("OrvalePowerHelper sent a status record that does not read: " + error);
  std::cout << statusSummary(*decoded) << (others ? othersSummary(*others) : "");
  return kSuccess;
}

int release(PowerHelperClient& client) {
  std::string error;
  auto before = readStatus(client, error);
  if (!before) return failed(error);
  if (!client.release(error)) return failed(error);
  // A refused release changes nothing and gets no answer of its own.
  auto after = readStatus(client, error);
  if (!after) return failed(error);
  if (after->holding) return failed(releaseRefusedAdvice());
  if (before->holding) {
    std::cout << "released" << std::endl;
    return kSuccess;
  }
  // Nothing was held, so nothing shows whether the daemon allowed it: the
  // authority is asked the daemon's question.
  if (orvale::client::mayRelease(ORVALE_CLIENT_SYSTEM_BUS, error) ==
      orvale::client::ReleaseRight::refused) {
    return failed(releaseNotAllowedAdvice());
  }
  std::cout << "nothing to release: no hold was active" << std::endl;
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
      return orvale::finish(keep(std::move(client), invocation));
    case Invocation::release:
      return release(*client);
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
