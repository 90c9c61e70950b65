// A scriptable MediaRemote stand-in for the bridge's black-box tests, built
// as shared libraries (full; without MRMediaRemoteSendCommand; without the
// four optional functions; full with a call to a function that nothing
// defines, which only lazy binding can open).
//
// The test drives it through a stream socket whose descriptor number is in
// the environment variable ORVALE_FAKE_MR_FD (test scaffolding only; the
// bridge itself reads no environment). Commands, one line each, from the
// test; each is answered by "ok" once done:
//   state <json>          the state served from now on (see parseState)
//   post <name>           post one notification to the default center
//   burst <n> <name>      post n notifications back to back
//   stream <bytes> <ms>   from now on every info query serves artwork of
//                         <bytes> bytes that differs from the last one, and a
//                         thread posts the info notification every <ms> ms
// Events, one line each, to the test: register, getInfo, getIsPlaying,
// getClient, bundleID, parentBundleID, "sendCommand <n> <null|options>",
// "setElapsedTime <%.17g>".
//
// Answers reach the bridge the way the ABI asks: a worker thread of the fake
// hands each callback to the queue it was given.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "FakeExports.h"
#include "OrvaleMediaRemote/MediaRemoteABI.h"

namespace {

struct Client {
  std::optional<std::string> bundleID;
  std::optional<std::string> parentBundleID;
};

struct Value {
  std::string key;
  OrvaleMRValue value{};
  std::string bytes;  // storage of string and data values
};

struct State {
  bool nullInfo = true;
  std::vector<Value> entries;
  bool playing = false;
  std::optional<Client> client;
};

// One answer's own copy of what it serves, alive until its callback has run.
struct Snapshot {
  std::vector<OrvaleMRInfoEntry> entries;
  std::vector<Value> values;
  bool nullInfo = true;
  OrvaleMRInfo info{};
  bool playing = false;
  std::optional<Client> client;
};

class Fake {
 public:
  static Fake& instance() {
    static Fake* fake = new Fake;  // never destroyed: the process may end at any time
    return *fake;
  }

  void event(const std::string& line) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    writeAll(line + "\n");
  }

  void setQueue(const OrvaleMRDispatchQueue* queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_ = queue;
  }

  // What one answer serves; the info only when `withInfo`.
  std::shared_ptr<Snapshot> snapshot(bool withInfo) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->playing = state_.playing;
    snapshot->client = state_.client;
    if (!withInfo) return snapshot;
    snapshot->values = state_.entries;
    if (streamBytes_ > 0) {
      Value artwork;
      artwork.key = ORVALE_MR_INFO_ARTWORK_DATA;
      artwork.bytes.assign(streamBytes_, static_cast<char>(streamCounter_++ & 0xff));
      artwork.value.kind = ORVALE_MR_VALUE_DATA;
      snapshot->values.push_back(std::move(artwork));
    }
    for (Value& value : snapshot->values) {
      if (value.value.kind == ORVALE_MR_VALUE_STRING || value.value.kind == ORVALE_MR_VALUE_DATA) {
        value.value.bytes = value.bytes.data();
        value.value.length = value.bytes.size();
      }
      snapshot->entries.push_back({value.key.c_str(), value.value});
    }
    snapshot->nullInfo = state_.nullInfo && streamBytes_ == 0;
    snapshot->info = {snapshot->entries.data(), snapshot->entries.size()};
    return snapshot;
  }

  // Runs `job` on the fake's worker thread.
  void later(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    jobsChanged_.notify_one();
  }

 private:
  Fake() {
    const char* fd = std::getenv("ORVALE_FAKE_MR_FD");
    if (fd != nullptr) fd_ = std::atoi(fd);
    std::thread([this] { work(); }).detach();
    if (fd_ >= 0) std::thread([this] { control(); }).detach();
  }

  void writeAll(std::string text) {
    if (fd_ < 0) return;
    while (!text.empty()) {
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.erase(0, static_cast<std::size_t>(n));
    }
  }

  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        jobsChanged_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  void post(const std::string& name) {
    const OrvaleMRDispatchQueue* queue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue = queue_;
    }
    if (queue == nullptr) return;  // not registered: nothing is posted
    queue->defaultCenter->post(queue->defaultCenter, name.c_str());
  }

  static double number(const nlohmann::json& value) {
    if (value.is_number()) return value.get<double>();
    const std::string text = value.get<std::string>();
    if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (text == "-inf") return -std::numeric_limits<double>::infinity();
    return std::numeric_limits<double>::infinity();
  }

  static std::string unhex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
  }

  // {"info": null | [[key, kind, value...], ...], "playing": bool,
  //  "client": null | {"bundleID": s|null, "parentBundleID": s|null}}
  // kinds: "string" s, "number" n|"nan"|"inf"|"-inf", "date" n, "data" hex,
  // "fill" byte count, "boolean" b, "other".
  static State parseState(const nlohmann::json& json) {
    State state;
    state.playing = json.value("playing", false);
    if (json.contains("info") && json["info"].is_array()) {
      state.nullInfo = false;
      for (const auto& entry : json["info"]) {
        Value value;
        value.key = entry[0].get<std::string>();
        const std::string kind = entry[1].get<std::string>();
        if (kind == "string") {
          value.value.kind = ORVALE_MR_VALUE_STRING;
          value.bytes = entry[2].get<std::string>();
        } else if (kind == "number") {
          value.value.kind = ORVALE_MR_VALUE_NUMBER;
          value.value.number = number(entry[2]);
        } else if (kind == "date") {
          value.value.kind = ORVALE_MR_VALUE_DATE;
          value.value.number = number(entry[2]);
        } else if (kind == "data") {
          value.value.kind = ORVALE_MR_VALUE_DATA;
          value.bytes = unhex(entry[2].get<std::string>());
        } else if (kind == "fill") {
          value.value.kind = ORVALE_MR_VALUE_DATA;
          value.bytes.assign(entry[3].get<std::size_t>(), static_cast<char>(entry[2].get<int>()));
        } else if (kind == "boolean") {
          value.value.kind = ORVALE_MR_VALUE_BOOLEAN;
          value.value.boolean = entry[2].get<bool>() ? 1 : 0;
        } else {
          value.value.kind = ORVALE_MR_VALUE_OTHER;
        }
        state.entries.push_back(std::move(value));
      }
    }
    if (json.contains("client") && json["client"].is_object()) {
      Client client;
      const auto& c = json["client"];
      if (c.contains("bundleID") && c["bundleID"].is_string()) client.bundleID = c["bundleID"];
      if (c.contains("parentBundleID") && c["parentBundleID"].is_string()) {
        client.parentBundleID = c["parentBundleID"];
      }
      state.client = client;
    }
    return state;
  }

  void handle(const std::string& line) {
    const std::size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "state") {
      State state = parseState(nlohmann::json::parse(rest));
      std::lock_guard<std::mutex> lock(mutex_);
      state_ = std::move(state);
    } else if (verb == "post") {
      post(rest);
    } else if (verb == "burst") {
      const std::size_t split = rest.find(' ');
      const int count = std::stoi(rest.substr(0, split));
      const std::string name = rest.substr(split + 1);
      for (int i = 0; i < count; ++i) post(name);
    } else if (verb == "stream") {
      const std::size_t split = rest.find(' ');
      const auto interval = std::chrono::milliseconds(std::stoi(rest.substr(split + 1)));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        streamBytes_ = std::stoul(rest.substr(0, split));
      }
      std::thread([this, interval] {
        for (;;) {
          post(ORVALE_MR_NOTIFICATION_INFO_DID_CHANGE);
          std::this_thread::sleep_for(interval);
        }
      }).detach();
    }
    event("ok");
  }

  void control() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
        const std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        handle(line);
      }
    }
  }

  int fd_ = -1;
  std::mutex writeMutex_;
  std::mutex mutex_;
  std::condition_variable jobsChanged_;
  std::deque<std::function<void()>> jobs_;
  const OrvaleMRDispatchQueue* queue_ = nullptr;
  State state_;
  std::size_t streamBytes_ = 0;
  unsigned streamCounter_ = 0;
};

// Starts the control thread as soon as the bridge opens the framework.
__attribute__((constructor)) void startFake() { Fake::instance(); }

// Hands `deliver` to `queue` from the worker thread.
void answer(const OrvaleMRDispatchQueue* queue, std::function<void()> deliver) {
  Fake::instance().later([queue, deliver = std::move(deliver)] {
    auto* job = new std::function<void()>(deliver);
    queue->submit(queue, [](void* context) {
      auto* work = static_cast<std::function<void()>*>(context);
      (*work)();
      delete work;
    }, job);
  });
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void MRMediaRemoteRegisterForNowPlayingNotifications(
    const OrvaleMRDispatchQueue* queue) {
  Fake::instance().event("register");
  Fake::instance().setQueue(queue);
}

__attribute__((visibility("default"))) void MRMediaRemoteGetNowPlayingInfo(
    const OrvaleMRDispatchQueue* queue, OrvaleMRInfoCallback callback, void* context) {
  Fake::instance().event("getInfo");
  auto snapshot = Fake::instance().snapshot(true);
  answer(queue, [callback, context, snapshot] {
    callback(context, snapshot->nullInfo ? nullptr : &snapshot->info);
  });
}

__attribute__((visibility("default"))) void MRMediaRemoteGetNowPlayingApplicationIsPlaying(
    const OrvaleMRDispatchQueue* queue, OrvaleMRIsPlayingCallback callback, void* context) {
  Fake::instance().event("getIsPlaying");
  const bool playing = Fake::instance().snapshot(false)->playing;
  answer(queue, [callback, context, playing] { callback(context, playing ? 1 : 0); });
}

}  // extern "C"

// The functions that not every build exports; FakeExports.cpp exports them
// under their ABI names in the builds that have them.
namespace orvale::fake {

void getNowPlayingClient(const OrvaleMRDispatchQueue* queue, OrvaleMRClientCallback callback,
                         void* context) {
  Fake::instance().event("getClient");
  auto snapshot = Fake::instance().snapshot(false);
  answer(queue, [callback, context, snapshot] {
    callback(context, snapshot->client
                          ? reinterpret_cast<OrvaleMRNowPlayingClientRef>(&*snapshot->client)
                          : nullptr);
  });
}

const char* bundleIdentifier(OrvaleMRNowPlayingClientRef client) {
  Fake::instance().event("bundleID");
  const auto* c = reinterpret_cast<const Client*>(client);
  return c != nullptr && c->bundleID ? c->bundleID->c_str() : nullptr;
}

const char* parentBundleIdentifier(OrvaleMRNowPlayingClientRef client) {
  Fake::instance().event("parentBundleID");
  const auto* c = reinterpret_cast<const Client*>(client);
  return c != nullptr && c->parentBundleID ? c->parentBundleID->c_str() : nullptr;
}

void setElapsedTime(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "setElapsedTime %.17g", seconds);
  Fake::instance().event(text);
}

unsigned char sendCommand(int32_t command, const void* options) {
  Fake::instance().event("sendCommand " + std::to_string(command) +
                         (options == nullptr ? " null" : " options"));
  return 1;
}

}  // namespace orvale::fake
