// A page state whose tasks run only when the test says so: they are spawned on an io_context
// that nobody runs until run_tasks() polls it. The page's client asks for a token that is not
// there, so every task ends at once with "not signed in" and nothing reaches the network;
// run_tasks() collects those results without applying them, which tells what was started.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <kavri/runtime/runtime.hpp>

#include "cloud_tab/cloud_actions.hpp"
#include "cloud_tab/cloud_state.hpp"

namespace kavri::gui::testing {

struct Started {
  int status = 0;
  int listing = 0;
  int shares = 0;
  int picker = 0;
  int ops = 0;
  std::vector<std::string> listed;  // the paths of the listings, in order
  std::vector<std::string> picked;  // the paths of the picker listings
};

struct PageFixture {
  boost::asio::io_context io;
  CloudTab tab = cloud_tab_new("/tmp/Downloads");
  int clients_built = 0;
  CloudClock::time_point t0 = CloudClock::time_point{} + std::chrono::hours(1);

  PageFixture() {
    cloud::set_resume_store_folder_for_tests(std::filesystem::temp_directory_path());
    tab.make_client = [this](std::string_view url) {
      ++clients_built;
      CloudClient c;
      c.base_url = "https://127.0.0.1:1/storage";
      c.http = cloud::build_cloud_http_client(cloud::HttpMode::kHttp1);
      c.token_source = []() -> runtime::Task<Result<std::string>> { co_return fail("no sign-in"); };
      (void)url;
      return c;
    };
  }
  ~PageFixture() { cloud::set_resume_store_folder_for_tests(std::nullopt); }

  // Set by a test whose actions look at the disk: the tasks then run on its runtime.
  runtime::Runtime* rt = nullptr;

  runtime::Executor ex() { return rt ? rt->executor() : runtime::Executor(io.get_executor()); }
  CloudEnv env(CloudClock::time_point now = {}) { return CloudEnv{ex(), "wss://signal.test/ws", now}; }

  // Runs the spawned tasks and takes what they sent.
  Started run_tasks() {
    io.restart();
    io.poll();
    Started s;
    while (auto m = tab.results_rx.try_recv()) {
      if (std::holds_alternative<cmsg::Status>(*m)) ++s.status;
      if (auto* l = std::get_if<cmsg::Listing>(&*m)) {
        ++s.listing;
        s.listed.push_back(l->path);
      }
      if (std::holds_alternative<cmsg::Shares>(*m)) ++s.shares;
      if (std::holds_alternative<cmsg::OpDone>(*m)) ++s.ops;
      if (auto* p = std::get_if<cmsg::PickerListing>(&*m)) {
        ++s.picker;
        s.picked.push_back(p->path);
      }
    }
    return s;
  }

  // With `rt` set: waits for the local looks started so far to come back and applies them as
  // the frame's drain does; what else the tasks sent (a download without a sign-in fails at
  // once) is dropped. False when they did not within the hang guard.
  bool looked() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (tab.local_looks > 0) {
      if (auto m = tab.results_rx.try_recv()) {
        if (std::holds_alternative<cmsg::DownloadPrepared>(*m) || std::holds_alternative<cmsg::UploadsDropped>(*m))
          apply_cloud_msg(tab, std::move(*m), ex(), "wss://signal.test/ws", {});
        continue;
      }
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  void post(CloudTabMsg m) { post_cloud(tab.results_tx, std::move(m)); }
  void drain(CloudClock::time_point now = {}) { drain_cloud_results(tab, ex(), "wss://signal.test/ws", now); }
  bool dispatch(CloudAction a, CloudClock::time_point now = {}) { return dispatch_cloud_action(tab, std::move(a), env(now)); }
};

inline CloudStatus status_of(std::string plan) {
  CloudStatus s;
  s.plan = std::move(plan);
  return s;
}
inline ShareInfo share_of(std::string token, std::optional<std::string> name = std::nullopt) {
  ShareInfo s;
  s.token = std::move(token);
  s.name = std::move(name);
  return s;
}
inline Entry file(std::string name, std::uint64_t size = 10) { return Entry{std::move(name), size, false, 1700000000}; }
inline Entry dir(std::string name) { return Entry{std::move(name), 0, true, std::nullopt}; }

}  // namespace kavri::gui::testing
