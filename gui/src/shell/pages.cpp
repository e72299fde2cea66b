// The pages of the central panel, one registration each (how a page is added:
// shell/page_registry.hpp). Each page family's host gives the slot of its page: it builds the
// page's view from the App, draws the page and carries out what the page asked for. The
// Storages page is still drawn from the App here, until its host gives its slot.
#include "shell/pages.hpp"

#include <imgui.h>

#include <kavri/signal/state.hpp>

#include "contacts_tab/contacts_host.hpp"
#include "cloud_tab/cloud_host.hpp"
#include "request_tab/request_host.hpp"
#include "s3_tab/s3_host.hpp"
#include "settings_tab/settings_page.hpp"
#include "shell/app.hpp"
#include "shell/notices.hpp"
#include "speedtest/speedtest_host.hpp"
#include "transfer_tab/transfer_host.hpp"
#include "update/update_rows.hpp"

namespace kavri::gui {

namespace {

// The storage page, held by the App: its scroll area under the update banner and the notices.
PageSlot storages_slot(App& app) {
  return {NavTarget::Storages, "nav.connections", PageHead::None, [&app, pick = storage_picker(app)](PageContext& c) {
            ImGui::BeginChild("page-scroll", ImVec2(0, 0), false, 0);
            update_required_banner(signal::upgrade_notice());
            notices_panel(c.notices);
            storage_page(app, c.frame, pick);
            ImGui::EndChild();
            return PageIntent{};
          }};
}

}  // namespace

void register_pages(App& app) {
  PageRegistry& r = app.pages;
  r.add(start_page_slot(app.transfer_host));
  r.add(settings_page_slot(app));
  r.add(activity_page_slot(app.transfer_host));
  r.add(speedtest_page_slot(app));
  r.add(contacts_page_slot(app));
  r.add(transfer_page_slot(app.transfer_host, NavTarget::Send, "page.send_title"));
  r.add(transfer_page_slot(app.transfer_host, NavTarget::Receive, "page.receive_title"));
  r.add(cloud_page_slot(app));
  r.add(request_page_slot(app));
  r.add(storages_slot(app));
}

}  // namespace kavri::gui
