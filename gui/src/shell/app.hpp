// The application object: all state of the window, grouped by concern, owned by the window
// shell and touched only on the GUI thread. Background work never holds the App: it gets
// clones of the shared handles kept here (mutex-guarded records, flags, channel senders,
// the repaint handle) and asks for a repaint after each change it makes.
//
// Adding to it: a page of the central panel adds nothing here: it registers its slot, which
// holds its state (shell/page_registry.hpp). A feature of the shell adds its own group struct
// below (or a field in the group it belongs to) and, when it acts every frame, a step
// function in frame.cpp at its place in the frame order. Creation steps go into app_startup/app_new in
// app_new.cpp at their place in the creation order; each place is marked there.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <kavri/agent/catalog.hpp>
#include <kavri/agent/progress.hpp>
#include <kavri/agent/session_shared.hpp>
#include <kavri/nat/interfaces.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/signal/service_hosts.hpp>
#include <kavri/transport/cipher.hpp>

#include "kavri/window/texture.hpp"
#include "kavri/window/window.hpp"
#include "launch/launch_args.hpp"
#include "benchmark/bench_view.hpp"
#include "session/session_control.hpp"
#include "session/session_types.hpp"
#include "settings_tab/settings_page_state.hpp"
#include "settings_tab/branding_rules.hpp"
#include "settings/settings_save.hpp"
#include "settings/settings_state.hpp"
#include "sas/sas_prompt.hpp"
#include "shell/firewall.hpp"
#include "shell/messages.hpp"
#include "shell/page.hpp"
#include "shell/page_registry.hpp"
#include "speedtest/speedtest_rules.hpp"
#include "transfer_tab/pages_state.hpp"
#include "transfer_tab/transfer_host.hpp"
#include "settings/settings_writes.hpp"
#include "offthread/off_thread.hpp"
#include "offthread/window_work.hpp"
#include "update/update_state.hpp"
#include "tag_ui/tag_frame.hpp"
#include "tag_ui/tag_state.hpp"
#include "contacts_tab/contacts_state.hpp"
#include "cloud_tab/cloud_state.hpp"
#include "request_tab/request_state.hpp"
#include "s3_tab/s3_state.hpp"

namespace kavri::gui {

using Clock = std::chrono::steady_clock;

struct PageHosts;  // shell/hosts.hpp

// The runtime every task is spawned on. Dropping it cancels every task at its next
// suspension point.
// Work that may block (the disk, D-Bus, file dialogs) goes through `off_thread`, whose results
// the frame drains first thing.
struct RuntimeGroup {
  std::unique_ptr<runtime::Runtime> runtime;
  std::unique_ptr<OffThread> off_thread;  // made with the runtime, dropped before it
  runtime::Executor handle() const { return runtime->executor(); }
  OffThread& work() const { return *off_thread; }
};

// The open-flag of each modal window the frame can show.
struct ModalFlags {
  bool stop_confirm = false;
  bool profile_reset = false;
  bool diagnostics_clear = false;
  bool firewall_window = false;
  bool connection_window = false;
  bool account_window = false;
  bool any() const {
    return stop_confirm || profile_reset || diagnostics_clear || firewall_window || connection_window ||
           account_window;
  }
};

struct Navigation {
  Page page = Page::Send;
  Overlays overlays;
  bool speed_test_hardware_tab = false;
  ModalFlags modals;
  bool sidebar_collapsed = false;
  std::optional<Page> session_page;  // the page that owns the running transfer
  // Whether the sidebar lists Start: it follows the setting only while the pointer is off the
  // sidebar and the start page is closed, so its entries never move under the pointer.
  std::optional<bool> start_entry_shown;
};

struct TransferState {
  std::string code;  // generated on the Send page, typed or handed over on the Receive page
  agent::LiveCatalogPtr live_catalog;
  agent::SharedSession session;
  agent::SharedProgress progress;
  std::vector<nat::NetInterface> interfaces;
  Clock::time_point interfaces_at{};
  std::vector<SendItem> send_list;  // what add_send_items added: path and offered name
  SessionControl control;           // session control: queue, channels, task (session_types.hpp)
  TransferPagesState pages;         // the transfer pages' own state (transfer/pages_state.hpp)
};

// The sign-in state shared with the sign-in, two-factor, account-restore and poll tasks.
// What the window says of the keychain that holds the stored sign-in.
enum class KeychainNote : std::uint8_t { None, Locked, NoAnswer };

struct SignInState {
  std::optional<std::string> account_line;  // absent: signed out
  std::optional<std::string> account_id;    // the account's subject
  std::optional<std::string> picture;
  std::optional<std::string> plan;
  std::optional<std::string> notice;  // translated outcome of the last two-factor set-up
  std::optional<std::string> error;   // message of the last failed sign-in or set-up
  std::uint64_t generation = 0;       // raised by every sign-out
  bool in_flight = false;             // a sign-in or two-factor task runs
  // The stored sign-in is being deleted off the GUI thread: a keychain read that started
  // before the delete ended may still find it, so the account poll sets no account meanwhile.
  bool signing_out = false;
  KeychainNote keychain = KeychainNote::None;  // the last read of the stored sign-in: locked, no answer
};

// The profile-key fetch of the signed-in account (account/account_rules.hpp drives it).
struct ProfileKeyFetch {
  struct NotStarted {};
  struct Running {};
  struct Done {
    std::uint32_t gen = 0;
  };
  struct Unavailable {};
  struct Failed {
    std::string message;
  };
  std::variant<NotStarted, Running, Done, Unavailable, Failed> state;
};

template <class T>
struct Guarded {
  std::mutex m;
  T value;
};

struct SharedSlots {
  std::shared_ptr<Guarded<SignInState>> sign_in = std::make_shared<Guarded<SignInState>>();
  SharedFirewall firewall = std::make_shared<FirewallState>();
  std::shared_ptr<Guarded<ProfileKeyFetch>> profile_key_fetch = std::make_shared<Guarded<ProfileKeyFetch>>();
  update::UpdateHandle update = std::make_shared<update::SharedUpdate>();  // update/update_state.hpp
};

struct ProfileState {
  bool locked = false;  // the signed-in profile is sealed and its key is not active
  // Whether the signed-in account's folder is sealed, as looked at with the last settings
  // load (at start-up, and off the GUI thread after each change of account or key, when the
  // folder's seal can change); none while that read runs. The frame never looks at the disk.
  std::optional<bool> sealed;
  std::optional<std::string> last_account_id;  // the account the per-user state was built for
  bool locked_notice_shown = false;             // the locked-profile notice was given for it
};

// The account picture: the decoded image a download posts for its URL, and the texture the
// GUI thread made from it (none: the initials are drawn).
struct AvatarSlot {
  std::optional<std::string> url;
  std::optional<window::RgbaImage> image;
};
struct AvatarGroup {
  std::shared_ptr<Guarded<AvatarSlot>> slot = std::make_shared<Guarded<AvatarSlot>>();
  std::optional<window::Texture> texture;
};

struct TimeState {
  Clock::time_point start{};
};

// The kit's link opener of this App (links open on its off-thread work), removed with it:
// the App's shell state goes before its runtime.
struct LinkOpenerInstall {
  std::uint64_t installed = 0;
  LinkOpenerInstall() = default;
  LinkOpenerInstall(const LinkOpenerInstall&) = delete;
  LinkOpenerInstall& operator=(const LinkOpenerInstall&) = delete;
  ~LinkOpenerInstall();
};

// The application icon's texture (shell/app_icon.hpp), uploaded at its first use.
struct AppIconSlot {
  bool tried = false;
  std::optional<window::Texture> texture;
};

// The window shell's own state of the App.
struct ShellState {
  window::RepaintHandle repaint;  // cloned into background work
  bool window_fitted = false;
  LinkOpenerInstall link_opener;
  AppIconSlot app_icon;
};

class App final : public window::Application {
 public:
  RuntimeGroup rt;
  SettingsState settings;     // the settings-backed state the pages show and change
  SettingsBook settings_book;  // account, key generation and snapshot the settings were loaded under
  SettingsWrites settings_writes;  // when a changed snapshot is written, off the GUI thread
  SettingsPageState settings_page;  // the settings overlay's section and diagnostics summary
  Navigation nav;
  TransferState transfer;
  SharedSlots shared;
  ProfileState profile;
  TimeState time;
  ShellState shell;
  MessageState messages;  // flash, notices, toasts (messages.hpp)
  SasGroup sas;           // security-code prompts (sas/sas_prompt.hpp)
  AvatarGroup avatar;     // the account picture (account/avatar.hpp)
  TagPageState tag;       // the tag service view (tag_ui/tag_state.hpp)
  ContactsPage contacts;  // the contacts and chat page (contacts_tab/contacts_state.hpp)
  BenchGroup bench;       // the hardware benchmark (benchmark/bench_view.hpp)
  SpeedtestPage speedtest;  // the speed-test page (speedtest/speedtest_rules.hpp)
  PageRegistry pages;       // the pages of the central panel (shell/pages.cpp registers them)
  BrandingState branding;   // the settings' Branding section (settings_tab/branding_rules.hpp)
  RequestPageState requests;  // the request page: portals and packages (request_tab/request_state.hpp)
  std::optional<S3TabState> s3;  // the storage page of the signed-in user (s3_tab/s3_host.hpp)
  CloudTab cloud = cloud_tab_new({});  // the Skyvel page of the signed-in account (cloud_tab/cloud_state.hpp)
  // The page families' hosts (shell/hosts.hpp), made with the runtime; they go first.
  std::unique_ptr<PageHosts> hosts;

  App();
  ~App() override;
  // The parts session control works on (session/session_control.hpp), named once.
  SessionHost session_host{transfer, nav, settings, messages.notices, rt, shell.repaint, shared.sign_in};
  // The parts the tag steps and the tag parts of the pages work on (tag_ui/tag_frame.hpp).
  TagHost tag_host{tag, session_host, settings, messages.notify_events, sas, [this](Page page) { set_page(page); }};
  // The parts the transfer pages work on (transfer_tab/transfer_host.hpp); the neighbouring
  // page families' parts are set when the App is made (app_new.cpp).
  TransferHost transfer_host{session_host, settings,       tag_host, messages.toasts, shared.firewall,
                             requests,     cloud,          shell.app_icon, [this](Page page) { set_page(page); }};

  // Window hooks.
  void update(window::Frame& frame) override;  // app_update, frame.cpp
  void save(window::KeyValueStorage& storage) override { (void)storage; }
  void on_exit() override;
  std::chrono::milliseconds auto_save_interval() const override { return std::chrono::seconds(30); }
  std::array<float, 4> clear_color(const ImGuiStyle& visuals) const override;
  bool persist_ui_memory() const override { return true; }
  void raw_input_hook(window::RawInput& input) override { (void)input; }

  // The one way to change the main page.
  void set_page(Page page);

  // The runtime, the off-thread work and the repaint handle, as the hosts hold them.
  WindowWork window_work() { return {rt.handle(), rt.work(), shell.repaint}; }

  // A toast, and while the window is unfocused an attention request and a desktop
  // notification (notify.cpp).
  void notify(window::Frame& frame, std::string title, std::string body, NotifyTarget target);
};

// A session is busy while it connects or is connected.
bool session_busy(const agent::SharedSession& s);

// Builds the App (fonts, style, state, the command line handed to the pages).
// `problems`: what the command line named that could not be taken, said on its page.
std::unique_ptr<App> app_new(window::CreationContext& ctx, LaunchArgs args, LaunchProblems problems = {});

// How long creation waits for the keychain's answer on the stored sign-in before the window
// goes on without it.
inline constexpr std::chrono::milliseconds kStoredSignInGrace{250};

// The translation key of the title of the page or overlay that is shown.
const char* page_title_key(const App& app);

// Applies KAVRI_GUI_PAGE's choice.
void apply_gui_page(App& app, const GuiPageChoice& choice);

// The clear colour of a panel fill: linear-light RGB, alpha a/255.
std::array<float, 4> linear_clear_color(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);

}  // namespace kavri::gui
