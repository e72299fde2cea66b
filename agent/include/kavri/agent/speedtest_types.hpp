// The records a speed-test run shares with the page that started it: the live values, the
// result of a run, the history and the run's parameters (the run itself: speedtest.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace kavri::agent {

enum class SpeedtestPhase : std::uint8_t { Idle = 0, Connecting = 1, Ping = 2, Download = 3, Upload = 4, Done = 5, Error = 6 };
inline bool phase_running(SpeedtestPhase p) {
  return p == SpeedtestPhase::Connecting || p == SpeedtestPhase::Ping || p == SpeedtestPhase::Download ||
         p == SpeedtestPhase::Upload;
}

struct LinkResult {
  std::string label;
  double download = 0;  // bytes per second
  double upload = 0;
  bool operator==(const LinkResult&) const = default;
};

// What the page shows of the current or last run.
struct SpeedLiveValues {
  std::optional<double> ping;      // milliseconds
  std::optional<double> download;  // bytes per second
  std::optional<double> upload;
  std::string server;
  std::vector<LinkResult> links;
  std::optional<std::string> error;
  double live_rate = 0;
  SpeedtestPhase phase = SpeedtestPhase::Idle;
};
struct SpeedLive {
  std::mutex m;
  SpeedLiveValues v;
  SpeedLiveValues snapshot() {
    std::lock_guard lk(m);
    return v;
  }
};
using SpeedLivePtr = std::shared_ptr<SpeedLive>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// One successful run: the history entry.
struct SpeedtestResult {
  std::optional<double> ping;  // milliseconds
  std::string server;
  std::vector<LinkResult> links;
  std::optional<std::string> my_address;
  std::optional<std::string> client_location;
  std::optional<std::string> server_location;
  std::uint64_t streams = 1;
  std::uint64_t seconds = 1;
  double download = 0;  // bytes per second
  double upload = 0;
  std::uint64_t time_ms = 0;  // wall clock, since the Unix epoch
  bool https = false;
  bool multiconnect = false;
  bool operator==(const SpeedtestResult&) const = default;
};
struct SpeedHistory {
  std::mutex m;
  std::vector<SpeedtestResult> runs;  // newest first
};
using SpeedHistoryPtr = std::shared_ptr<SpeedHistory>;

struct SpeedtestParams {
  std::string server;
  std::vector<boost::asio::ip::address> local_addresses;
  std::uint64_t streams = 8;
  std::uint64_t seconds = 10;
  bool https = false;
  bool multiconnect = false;
};

}  // namespace kavri::agent
