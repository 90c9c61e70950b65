/*
 * Answers keep's questions about a hold through the client connection that carries it. While
 * client_ is set, heartbeats and the reason for an ending go over that connection. afterLoss() and
 * leave() drop it, and from then on heartbeat() reports a loss.
 */
#include "ConnectedHold.h"

#include "CommandLine.h"
#include "SystemReadings.h"

namespace orvale::client {

namespace {

std::optional<PowerHelperStatus> readStatus(PowerHelperClient& client, std::string& error) {
  std::vector<std::uint8_t> json;
  if (!client.status(json, error)) return std::nullopt;
  return PowerHelperStatus::decode(std::string(json.begin(), json.end()), &error);
}

}  // namespace

ConnectedHold::ConnectedHold(std::unique_ptr<PowerHelperClient> client, ClientSettings settings)
    : client_(std::move(client)),
      settings_(std::move(settings)),
      markerDuringHold_(markerExists(settings_.markerPath)) {}

cli::KeepHold::Beat ConnectedHold::heartbeat() {
  if (!client_) return Beat::lost;
  bool holding = false;
  std::string error;
  if (!client_->heartbeat(holding, error)) return Beat::lost;
  // `ended` means the daemon answered that the hold is gone; a failed exchange is `lost` instead.
  return holding ? Beat::holding : Beat::ended;
}

std::string ConnectedHold::endedBecause() {
  if (!client_) return "its status could not be read: not connected";
  std::string error;
  auto status = readStatus(*client_, error);
  if (!status) return "its status could not be read: " + error;
  // A status that records no last release is put down to a client.
  if (!status->lastRelease) return "a client released it";
  return cli::releaseInWords(status->lastRelease);
}

std::string ConnectedHold::afterLoss() {
  cli::AfterLoss loss;
  loss.daemon = cli::howTheDaemonWent(markerDuringHold_, markerExists(settings_.markerPath));
  client_.reset();
  std::string error;
  if (auto lidSleep = readLidSleepAfterLoss(settings_.systemBus, error)) {
    loss.lidSleep = *lidSleep;
    return cli::lossInWords(loss);
  }
  auto again = PowerHelperClient::connect(settings_.socketPath, error, 10);
  std::optional<PowerHelperStatus> now;
  if (again) now = readStatus(*again, error);
  if (!now) {
    // Nothing could be learnt: `error` comes from the connection attempt or from reading the
    // status.
    loss.unreadable = error;
  } else if (!now->sleepDisabled) {
    // sleepDisabled is tested first, so `holding` matters only while sleep is still disabled.
    loss.lidSleep = cli::AfterLoss::LidSleep::backOn;
  } else if (!now->holding) {
    // Off, and no hold keeps it off: a setting made outside the daemon.
    loss.lidSleep = cli::AfterLoss::LidSleep::offBySetting;
  } else {
    loss.lidSleep = cli::AfterLoss::LidSleep::stillOff;
  }
  return cli::lossInWords(loss);
}

void ConnectedHold::leave() { client_.reset(); }

}  // namespace orvale::client
