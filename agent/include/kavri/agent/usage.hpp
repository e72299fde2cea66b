// Usage reports: while a transfer runs, `stats` messages on a signalling connection of their
// own (room "live-" and 16 hex digits) tell the service how much moved and over which route:
// one right after the join (with the ladder's rung outcomes when diagnostics are shared), one
// every 2 s, and a last one followed by a bye when stopped. Also the ledger file-name parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kavri/runtime/channel.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/signal/messages.hpp>

#include "kavri/agent/progress.hpp"

namespace kavri::agent {

void set_share_usage(bool on);
bool share_usage();
void set_share_diagnostics(bool on);
bool share_diagnostics();

// A running reporter; stopping it (or dropping it) sends the last message and a bye.
class UsageReporter {
 public:
  UsageReporter(runtime::JoinHandle<void> task, runtime::OneShotSender<bool> stop)
      : task_(std::move(task)), stop_(std::move(stop)) {}
  UsageReporter(UsageReporter&&) = default;
  UsageReporter& operator=(UsageReporter&&) = default;
  void stop() {
    if (stop_) {
      (void)stop_->send(true);
      stop_.reset();
    }
  }
  runtime::JoinHandle<void>& task() { return task_; }

 private:
  runtime::JoinHandle<void> task_;
  std::optional<runtime::OneShotSender<bool>> stop_;
};

// Nothing when sharing usage is off (the outcomes are dropped).
std::optional<UsageReporter> spawn_usage_reporter(const runtime::Executor& ex, std::string signal_url,
                                                  std::uint8_t role, std::string label, SharedProgress progress,
                                                  std::vector<signal::RungOutcome> rungs);

// The first 8, texts cut to 24 bytes at a character boundary, ms capped at 2^32 - 1.
std::vector<signal::RungOutcome> trim_rung_outcomes(std::vector<signal::RungOutcome> rungs);
std::string truncate_to_24(std::string_view s);

// "ledger-<n>[-…].kvp" → n.
std::optional<std::uint64_t> parse_ledger_file_name(std::string_view name);

}  // namespace kavri::agent
