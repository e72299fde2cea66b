// The hosts of the page families, made once with the App, right after its runtime: each holds
// references to the parts of the App's state it reads and writes, and the handles its work
// runs with, and carries out what its pages and windows asked for. The frame, the router and
// the page table call them; nothing else of the App is theirs.
#pragma once

#include "account/account_tasks.hpp"
#include "benchmark/bench_host.hpp"
#include "cloud_tab/cloud_host.hpp"
#include "contacts_tab/contacts_host.hpp"
#include "request_tab/request_host.hpp"
#include "s3_tab/s3_host.hpp"
#include "settings_tab/settings_page.hpp"
#include "settings_tab/settings_windows.hpp"
#include "speedtest/speedtest_host.hpp"

namespace kavri::gui {

struct PageHosts {
  BenchHost bench;
  SpeedtestHost speedtest;
  StorageHost storage;
  CloudHost cloud;
  RequestHost requests;
  AccountHost account;
  SettingsHost settings;
  ContactsHost contacts;
  ToolWindowsHost tool_windows;
};

}  // namespace kavri::gui
