// The pages of the central panel, one registration each (how a page is added:
// shell/page_registry.hpp). Each page family's host gives the slot of its page: it builds the
// page's view from the App, draws the page and carries out what the page asked for.
#include "shell/pages.hpp"

#include <imgui.h>

#include <kavri/signal/state.hpp>

#include "contacts_tab/contacts_host.hpp"
#include "cloud_tab/cloud_host.hpp"
#include "request_tab/request_host.hpp"
#include "s3_tab/s3_host.hpp"
#include "settings_tab/settings_page.hpp"
#include "shell/app.hpp"
#include "shell/hosts.hpp"
#include "shell/notices.hpp"
#include "speedtest/speedtest_host.hpp"
#include "transfer_tab/transfer_host.hpp"
#include "update/update_rows.hpp"

namespace kavri::gui {

void register_pages(App& app) {
  PageRegistry& r = app.pages;
  r.add(start_page_slot(app.transfer_host));
  r.add(app.hosts->settings.page_slot());
  r.add(activity_page_slot(app.transfer_host));
  r.add(app.hosts->speedtest.page_slot());
  r.add(app.hosts->contacts.page_slot());
  r.add(transfer_page_slot(app.transfer_host, NavTarget::Send, "page.send_title"));
  r.add(transfer_page_slot(app.transfer_host, NavTarget::Receive, "page.receive_title"));
  r.add(app.hosts->cloud.page_slot());
  r.add(app.hosts->requests.page_slot());
  r.add(app.hosts->storage.page_slot());
}

}  // namespace kavri::gui
