// The transfer pages in the real window under Xvfb, captured as PNG artefacts: the Send page
// with its list, the Receive page with the host's files, a running transfer with its progress
// line and bottleneck hint, the activity overlay (alone, and with every section at once) and the
// start page. The session records are
// filled the way the transfer task fills them; the progress counters move every frame so the
// rate meter measures a real rate.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <kavri/agent/catalog_refusal.hpp>

#include "kavri/test_gui/shots.hpp"
#include "kavri/test_gui/xvfb.hpp"
#include "i18n/i18n.hpp"
#include "shell/hosts.hpp"
#include "shell/app.hpp"
#include "transfer_tab/receive_rows.hpp"
#include "transfer_tab/send_page.hpp"

using namespace kavri;
using namespace kavri::gui;
namespace fs = std::filesystem;

namespace {

// One scene: set up once, moved on every frame, captured after about 1.6 s of frames.
struct Scene {
  std::function<void(App&)> setup;
  std::function<void(App&, int frame)> step;
};

KAVRI_TESTS_UNDER_XVFB()

class TransferXvfb : public ::testing::Test {
 protected:
  TransferXvfb() {
    fs::create_directories(root_ / "files" / "photos" / "2024");
    for (auto [name, size] : std::initializer_list<std::pair<const char*, int>>{
             {"files/notes.txt", 1200}, {"files/photos/beach.jpg", 250000}, {"files/photos/2024/city.jpg", 400000}})
      std::ofstream(root_ / name) << std::string(static_cast<std::size_t>(size), 'x');
    run_.start = nullptr;
    run_.prepare = [root = root_](App& app) {
      app.nav.overlays.close_all();
      app.settings.out_dir = (root / "downloads").string();
    };
  }

  // Runs the real window on the scene and returns the PNG's path.
  std::string run(const std::string& name, Scene scene) {
    test_gui::Scene s{name, std::move(scene.setup)};
    s.before = std::move(scene.step);
    return test_gui::shoot_one(run_, std::move(s));
  }

  test_gui::ShotProfile profile_{"transfer_xvfb"};
  const fs::path& root_ = profile_.root();
  test_gui::ShotRun run_{.out = fs::path(KAVRI_ARTEFACTS) / "transfer", .inner_size = {1280, 860},
                         .capture_at = 80, .next_at = 83};
};

// A connected session of `page`'s kind with a moving byte counter (about 40 MB/s) over a
// 2 GB total, stage counters that point at the network, and a security code.
void connected(App& app, Page page) {
  app.set_page(page);
  app.nav.session_page = page;
  app.transfer.code = "K3QWERTYZUIOPASDFGHJKLZXCVBN7M";
  auto& s = *app.transfer.session;
  std::lock_guard lk(s.m);
  s.status = agent::SessionStatus::Connected;
  s.sas = "40817263";
  s.connected_since = agent::ShareClock::now() - std::chrono::seconds(75);
  auto& p = *app.transfer.progress;
  p.total_bytes = 2'000'000'000;
  p.total_chunks = 477;
  p.done_bytes = 900'000'000;
  p.done_chunks = 214;
  {
    std::lock_guard fl(p.current_file_m);
    p.current_file = "photos/2024/city.jpg";
  }
}

// A file the host lists: its name, its path in the transfer ("" for the top), its size, and
// whether it is still being hashed (42 s to go).
core::FileManifest listed(const char* name, const char* rel, std::int64_t size, bool pending = false) {
  core::FileManifest m;
  m.name = name;
  m.rel_path = rel;
  m.size = size;
  m.pending = pending;
  m.hash_eta_ms = pending ? 42'000 : 0;
  return m;
}

// A connected receive session whose host lists `files`; the page of their rows.
std::shared_ptr<agent::FinishedFilePage> receiving(App& app, const std::vector<core::FileManifest>& files) {
  connected(app, Page::Receive);
  auto page = std::make_shared<agent::FinishedFilePage>();
  app.transfer.control.finished_page = page;
  on_catalog_files_hook(app.transfer.session, page, nullptr)(files);
  return page;
}

void move_bytes(App& app, int frame) {
  auto& p = *app.transfer.progress;
  p.done_bytes += 800'000;  // 20 ms frames: about 40 MB/s
  p.done_chunks = p.done_bytes.load() / 4'194'304;
  // Sender stages: reading and hashing fast, the network at the rate (slow).
  std::uint64_t sent = p.done_bytes.load();
  p.read_bytes = sent;
  p.read_ns = sent / 400;          // 400 MB/s
  p.encode_ns = sent / 300;        // 300 MB/s
  p.wire_bytes = sent;
  p.send_ns = sent * 1000 / 40;    // 40 MB/s
  p.disk_written_bytes = sent;
  p.recv_verify_ns = sent / 500;   // 500 MB/s
  p.disk_write_ns = sent * 1000 / 45;  // 45 MB/s: the destination disk
  (void)frame;
}

}  // namespace

TEST_F(TransferXvfb, SendPageWithItsList) {
  std::string files = (root_ / "files").string();
  run("send_page", {[files](App& app) {
                      app.set_page(Page::Send);
                      add_send_items(app.transfer, {files + "/notes.txt", files + "/photos", "/nonexistent/report.pdf"});
                      // One entry still hashing with an estimate.
                      std::lock_guard lk(app.transfer.live_catalog->entries_m);
                      agent::PendingEntry e;
                      e.name = "video.mkv";
                      e.size = 3'400'000'000;
                      e.id = app.transfer.live_catalog->next_id.fetch_add(1);
                      e.progress = std::make_shared<std::atomic<std::int64_t>>(42'000);
                      app.transfer.live_catalog->entries.emplace_back(std::move(e));
                    },
                    nullptr});
}

TEST_F(TransferXvfb, ReceivePageWithTheHostsFiles) {
  run("receive_page", {[](App& app) {
                         auto page = receiving(app, {listed("notes.txt", "", 1200),
                                                     listed("beach.jpg", "photos/beach.jpg", 250'000'000),
                                                     listed("city.jpg", "photos/2024/city.jpg", 2'000'000'000),
                                                     listed("report.pdf", "docs/report.pdf", 3'500'000),
                                                     listed("video.mkv", "", 3'400'000'000, true)});
                         set_row_state(*page, 0, ReceiveState::Saved);
                         page->rows->rows[0].rate = 48'000'000;
                         set_row_state(*page, 1, ReceiveState::Paused);
                         set_row_state(*page, 2, ReceiveState::Requested);
                       },
                       move_bytes});
}

// Names as long as a peer may send them (255 bytes) keep their rows' sizes on screen.
TEST_F(TransferXvfb, ReceivePageWithLongNames) {
  run("receive_page_long_names", {[](App& app) {
                                    static const std::string name = [] {
                                      std::string n;
                                      while (n.size() < 251) n += "a-very-long-file-name-";
                                      n.resize(251);
                                      return n + ".bin";
                                    }();
                                    static const std::string dir = std::string(200, 'd') + "/" + name;
                                    receiving(app, {listed("notes.txt", "", 1200), listed(name.c_str(), "", 5'000'000),
                                                    listed(name.c_str(), dir.c_str(), 7'000)});
                                  },
                                  move_bytes});
}

TEST_F(TransferXvfb, RunningTransferWithTheProgressLine) {
  std::string files = (root_ / "files").string();
  run("send_running", {[files](App& app) {
                         add_send_items(app.transfer, {files + "/photos"});
                         connected(app, Page::Send);
                         std::lock_guard lk(app.transfer.session->m);
                         app.transfer.session->link_rows = {{"eth0", 25'000'000}, {"wlan0", 15'000'000}};
                       },
                       move_bytes});
}

TEST_F(TransferXvfb, ActivityOverlayOfARunningReceive) {
  run("activity", {[](App& app) {
                     auto page = receiving(app, {listed("notes.txt", "", 1200),
                                                 listed("city.jpg", "photos/2024/city.jpg", 2'000'000'000)});
                     set_row_state(*page, 0, ReceiveState::Saved);
                     set_row_state(*page, 1, ReceiveState::Requested);
                     app.set_page(Page::Send);  // the overlay follows the session's kind, not the page
                     app.nav.overlays.open_only(Overlay::Activity);
                   },
                   move_bytes});
}

// Every section of the overlay at once, in its order: the offer sent to a contact and waiting,
// the running receive, a received package, a Skyvel upload and a storage download; signed in
// with a claimed tag, which the sidebar's account row shows, and with the sidebar's badges of
// offers and packages not seen yet.
TEST_F(TransferXvfb, ActivityOverlayWithEverySection) {
  run("activity_all", {[](App& app) {
                         auto page = receiving(app, {listed("notes.txt", "", 1200),
                                                     listed("city.jpg", "photos/2024/city.jpg", 2'000'000'000)});
                         set_row_state(*page, 1, ReceiveState::Requested);
                         app.set_page(Page::Send);
                         app.nav.overlays.open_only(Overlay::Activity);
                         app.settings.signal = "ws://127.0.0.1:9/ws";  // nothing answers there
                       },
                       [](App& app, int frame) {
                         // Set again whenever missing: the start-up's keychain answer (none) signs
                         // out, the account's page states are built afresh after the sign-in, and
                         // the tag state drops what the service does not confirm.
                         {
                           std::lock_guard lk(app.shared.sign_in->m);
                           app.shared.sign_in->value.account_id = "acct-1";
                           app.shared.sign_in->value.account_line = "Ann Example <ann@example.org>";
                         }
                         app.tag.own_tag = "ann";
                         app.tag.unseen_offer_count = 2;  // the sidebar's badges
                         app.requests.tab.new_package_ids = {"k1"};
                         if (!app.tag.offers.outgoing_offer)
                           app.tag.offers.outgoing_offer = OwnOffer{tag::OutgoingOffer{"o1", "mira", "pending", 5, 0}, false};
                         if (app.requests.tab.packages.empty()) {
                           Package p;
                           p.id = "k1";
                           p.portal_name = "Client uploads";
                           p.sender_name = "Ann Example";
                           p.package_name = "Contract scans";
                           p.status = PackageStatus::Complete;
                           p.files = 12;
                           p.bytes = 48'300'000;
                           p.created_at = p.completed_at.emplace(1'765'100'000);
                           p.path = "Requests/Client uploads/k1";
                           app.requests.tab.packages.push_back(std::move(p));
                         }
                         if (app.cloud.transfers.empty()) {
                           CloudTransfer up;
                           up.id = 1;
                           up.kind = TransferKind::Upload;
                           up.label = tr_fill("s3.uploading", "Uploading {name}", {{"name", "holiday-video.mov"}});
                           up.progress->set(73'400'320, 209'715'200);
                           up.started = CloudClock::now() - std::chrono::seconds(12);
                           app.cloud.transfers.push_back(std::move(up));
                         }
                         if (!app.hosts->storage.transfers_running()) {
                           if (!app.s3) app.hosts->storage.reset();
                           S3Transfer down;
                           down.label = tr_fill("s3.downloading", "Downloading {name}", {{"name", "backup-2025.tar"}});
                           down.integration = "NAS share";
                           down.started = std::chrono::steady_clock::now() - std::chrono::seconds(40);
                           down.progress = std::make_shared<ProgressCell>();
                           down.progress->set(1'200'000'000, 4'000'000'000);
                           down.job = 7;
                           app.s3->transfers.push_back(std::move(down));
                         }
                         move_bytes(app, frame);
                       }});
}

// Nothing running: the empty card alone; the sidebar collapsed to its icons.
TEST_F(TransferXvfb, ActivityOverlayEmptyWithTheSidebarCollapsed) {
  run("activity_empty_collapsed", {[](App& app) {
                                     app.nav.overlays.open_only(Overlay::Activity);
                                     app.nav.sidebar_collapsed = true;
                                   },
                                   nullptr});
}

TEST_F(TransferXvfb, StartPage) {
  run("start_page", {[](App& app) {
                       app.nav.overlays.open_only(Overlay::Start);
                       nat::NetInterface eth, wg;
                       eth.name = "eth0";
                       wg.name = "wg0";
                       app.transfer.interfaces = {eth, wg};
                       app.transfer.interfaces_at = Clock::now() + std::chrono::hours(1);  // no re-enumeration before the shot
                       std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the start-up probe is done
                       std::lock_guard lk(app.shared.firewall->m);
                       app.shared.firewall->r.checked = true;
                       app.shared.firewall->r.enabled = true;
                     },
                     nullptr});
}

TEST_F(TransferXvfb, ReceivePageInTheLightTheme) {
  run("receive_page_light", {[](App& app) {
                               app.settings.theme = "light";
                               auto page = receiving(app, {listed("notes.txt", "", 1200),
                                                           listed("city.jpg", "photos/2024/city.jpg", 2'000'000'000),
                                                           listed("video.mkv", "", 3'400'000'000, true)});
                               set_row_state(*page, 0, ReceiveState::Saved);
                               set_row_state(*page, 1, ReceiveState::Requested);
                               app.messages.notices = {"The request was not sent: the receive session has ended."};
                             },
                             move_bytes});
}

namespace {

// The session's words of a scene in `lang`: the App's language, then the scene's own state.
std::function<void(App&)> in_language(const char* lang, std::function<void(App&)> setup) {
  return [lang, setup = std::move(setup)](App& app) {
    app.settings.language = lang;
    resolve_ui_language(lang);
    setup(app);
  };
}

void set_status(App& app, agent::SessionStatus status, std::string line) {
  std::lock_guard lk(app.transfer.session->m);
  app.transfer.session->status = status;
  app.transfer.session->status_line = std::move(line);
}

// A receive of city.jpg at 45 %, the other rows saved and not asked for.
std::shared_ptr<agent::FinishedFilePage> receiving_city(App& app) {
  auto page = receiving(app, {listed("notes.txt", "", 1200), listed("city.jpg", "photos/2024/city.jpg", 2'000'000'000),
                              listed("report.pdf", "docs/report.pdf", 3'500'000)});
  set_row_state(*page, 0, ReceiveState::Saved);
  page->rows->rows[0].rate = 48'000'000;
  set_row_state(*page, 1, ReceiveState::Requested);
  return page;
}

}  // namespace

// What the pages say of a path being rebuilt, a paused file, a file being checked, a refused
// code or file list, a session that never connected, the sender's links and a failed settings
// save, in English, German and Polish (the longest words of the nine).
TEST_F(TransferXvfb, SessionWordsInThreeLanguages) {
  std::vector<test_gui::Scene> scenes;
  for (const char* lang : {"en", "de", "pl"}) {
    const std::string l = lang;
    scenes.push_back({"reconnecting_" + l, in_language(lang, [](App& app) {
                        receiving_city(app);
                        app.transfer.control.path.was_connected = true;
                        set_status(app, agent::SessionStatus::Connecting,
                                   tr_fill("status.reconnecting_reason", "", {{"reason", "connection lost: timed out"}}));
                      })});
    scenes.push_back({"paused_" + l, in_language(lang, [](App& app) {
                        auto page = receiving_city(app);
                        set_row_state(*page, 1, ReceiveState::Paused);
                        agent::progress_reset(*app.transfer.progress);
                        app.transfer.control.path.last_block = ProgressBlock{900'000'000, 2'000'000'000, 214, 477};
                      })});
    scenes.push_back({"verifying_" + l, in_language(lang, [](App& app) {
                        receiving_city(app);
                        app.transfer.progress->done_bytes = 2'000'000'000;
                        app.transfer.progress->done_chunks = 477;
                      })});
    scenes.push_back({"refused_catalog_" + l, in_language(lang, [](App& app) {
                        app.set_page(Page::Receive);
                        app.nav.session_page = Page::Receive;
                        set_status(app, agent::SessionStatus::Error, std::string(agent::kRefusedFileName) + "two\nlines.txt");
                      })});
    scenes.push_back({"code_refused_" + l, in_language(lang, [](App& app) {
                        app.set_page(Page::Receive);
                        app.nav.session_page = Page::Receive;
                        set_status(app, agent::SessionStatus::Error,
                                   "aborted receive: the security code (SAS) was not confirmed \u2014 if the two codes "
                                   "differ, a man-in-the-middle is relaying your transfer");
                      })});
    scenes.push_back({"stop_waiting_" + l, in_language(lang, [](App& app) {
                        app.set_page(Page::Send);
                        app.nav.session_page = Page::Send;
                        app.transfer.code = "K3QWERTYZUIOPASDFGHJKLZXCVBN7M";
                        set_status(app, agent::SessionStatus::Connecting, "");
                        app.nav.modals.stop_confirm = true;
                      })});
    scenes.push_back({"send_links_" + l, in_language(lang, [](App& app) {
                        connected(app, Page::Send);
                        std::lock_guard lk(app.transfer.session->m);
                        app.transfer.session->link_rows = {{"direct-upgrade", 110'600'000}, {"subflow0", 2'000'000}};
                      }),
                      move_bytes});
    scenes.push_back({"settings_save_failed_" + l, in_language(lang, [](App& app) {
                        app.nav.overlays.open_only(Overlay::Settings);
                        app.settings_page.save_error = tr_fill(
                            "settings.save_failed", "",
                            {{"error", "rename /home/user/.config/kavri/gui_settings.json: Is a directory"}});
                      })});
  }
  run_.start = [](App& app) {
    test_gui::ShotRun::clear_windows(app);
    app.transfer.session = std::make_shared<agent::SessionShared>();
    app.transfer.progress = agent::make_progress();
    app.transfer.control.path = PathWatch{};
    app.transfer.control.finished_page.reset();
    app.transfer.control.rate_meter = RateMeter{};
    app.nav.session_page.reset();
  };
  run_.capture_at = 12;
  run_.next_at = 14;
  auto shots = test_gui::shoot_all(run_, std::move(scenes));
  EXPECT_EQ(shots.size(), 24u);
  resolve_ui_language("en");
}
