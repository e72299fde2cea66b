// The share-link dialog (the form, then the created link with Copy and the e-mail hand-off),
// the edit-link dialog and the revoke question, the spawners of their calls and the tasks that
// run them. The dialogs only write actions; the spawners and the closing rules change the page.
#pragma once

#include <string>

#include <kavri/runtime/runtime.hpp>

#include "cloud_tab/cloud_actions.hpp"

namespace kavri::gui {

// The dialogs, in their fixed order: share, edit link, revoke question.
void draw_share_dialog(CloudTab& tab, CloudActionSlot& slot);
void draw_edit_share_dialog(CloudTab& tab, CloudActionSlot& slot);
void draw_revoke_dialog(CloudTab& tab, CloudActionSlot& slot);

// Carries out CreateShare, SaveEditShare, ConfirmRevoke, CloseShare and CloseEditShare; false
// for every other action (left to the page's dispatcher).
bool dispatch_share_action(CloudTab& tab, CloudAction& action, const CloudEnv& env);

// The limit and the lengths checked again (an error goes to the dialog's line and nothing
// starts), then the call spawned with share_busy / edit_busy set.
void spawn_create_share(CloudTab& tab, const CloudEnv& env);
void spawn_update_share(CloudTab& tab, const CloudEnv& env);
// op_busy set; not guarded by it.
void spawn_revoke_share(CloudTab& tab, const CloudEnv& env, std::string token);

runtime::Task<void> create_share_task(CloudSender tx, CloudClient client, cloud::NewShare share);
runtime::Task<void> update_share_task(CloudSender tx, CloudClient client, std::string token,
                                      cloud::ShareChanges changes);
runtime::Task<void> revoke_share_task(CloudSender tx, CloudClient client, std::string token);

// Overwrites a text's bytes before emptying it.
void wipe_text(std::string& text);
// The same, and the toolkit's copy of the masked field last edited.
void wipe_secret(std::string& text);

// Opens a share's public link in the browser only when it is an http(s) link; false otherwise.
bool open_share_url(const std::string& url);

}  // namespace kavri::gui
