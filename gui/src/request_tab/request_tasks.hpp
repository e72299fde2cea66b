// The request page's tasks: each runs one call (the package deletion its steps) on the given
// client and posts exactly one message on the page's channel; a post to a page that is gone
// is dropped. The spawners of request_rules.hpp start them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <kavri/cloud/portal_messages.hpp>
#include <kavri/runtime/channel.hpp>
#include <kavri/runtime/runtime.hpp>

namespace kavri::gui {

using RequestTx = runtime::Sender<cloud::RequestTabMsg>;

runtime::Task<void> status_task(cloud::CloudClient client, RequestTx tx);
runtime::Task<void> list_portals_task(cloud::CloudClient client, RequestTx tx);
runtime::Task<void> create_portal_task(cloud::CloudClient client, RequestTx tx, cloud::NewPortal portal);
runtime::Task<void> portal_update_task(cloud::CloudClient client, RequestTx tx, std::string token, cloud::PortalPatch patch);
runtime::Task<void> set_portal_enabled_task(cloud::CloudClient client, RequestTx tx, std::string token, bool enabled);
runtime::Task<void> delete_portal_task(cloud::CloudClient client, RequestTx tx, std::string token);
runtime::Task<void> duplicate_portal_task(cloud::CloudClient client, RequestTx tx, std::string token);
runtime::Task<void> packages_load_task(cloud::CloudClient client, RequestTx tx);
// `since` none: the first poll, sent with 0 and posted with `first`.
runtime::Task<void> package_poll_task(cloud::CloudClient client, RequestTx tx, std::optional<std::int64_t> since);
runtime::Task<void> folder_list_task(cloud::CloudClient client, RequestTx tx, std::string path);
runtime::Task<void> delete_package_task(cloud::CloudClient client, RequestTx tx, cloud::PackageDeleteInput input);

}  // namespace kavri::gui
