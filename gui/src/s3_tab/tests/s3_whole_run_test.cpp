// Whole runs in the real window under Xvfb: kavri adds a storage integration through the editor
// (the keys typed into each field once a frame shows that field taking them), tests and saves
// it, connects, uploads a 200 MiB file and a folder chosen in the desktop portal's file chooser
// (a dbusmock portal on the window's session bus, with gnome-keyring for the secret), downloads
// both back twice (the second time answered with Keep both), renames the file and deletes both,
// each step checked against the store itself and the local files. S3 against s3rver (its
// bucket made from the page's missing-bucket row), Azure Blob against azurite, a local folder,
// and Google Drive against the Drive double, the test playing the browser on the consent page
// the window opened through the portal.
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <kavri/objstore/azure.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/s3/backend.hpp>
#include <kavri/test_gui/real_window.hpp>
#include <kavri/test_objstore/servers.hpp>

#include <kavri/test/gdrive_double.hpp>

#include "mock_bus.hpp"
#include "s3_tab/profiles.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
using namespace test_gui;

constexpr std::size_t kBigFile = 200u << 20;
// The title of the question a download into a taken name asks (its window's name).
constexpr const char* kLocalConflict = "An item already exists at the destination";
const char* const kAzuriteKey = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// What the editor gets for one kind of store, and how the test reads that store.
struct StoreUnderTest {
  std::string provider;  // the provider drop-down's entry
  std::string endpoint, bucket, access_key, secret;
  bool path_style = false, allow_http = false;
  bool missing_bucket = false;  // the bucket is made from the page's missing-bucket row
  // Every file in the store by its path, with its size (nothing when it cannot be read).
  std::function<std::optional<std::map<std::string, std::uint64_t>>()> stored;
  // The editor's sign-in step instead of credentials (Drive): the consent page's address is
  // written to `opened`.
  std::function<void(KavriWindow&, const fs::path& opened)> sign_in;
  std::map<std::string, std::string> env;
};

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class StorageWholeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0)
      GTEST_SKIP() << "python3-dbusmock is not installed";
  }

  std::map<std::string, std::uint64_t> stored(const StoreUnderTest& s) {
    auto files = s.stored();
    EXPECT_TRUE(files) << "the store could not be read";
    return files.value_or(std::map<std::string, std::uint64_t>{});
  }

  // The "•••" button on the object row that shows `name`, clicked, and the menu entry `entry`.
  // Opens the row's "•••" menu and presses `entry`. The rows can move between the frame the
  // button was found in and the press (a transfer's line above the table comes or goes): a
  // press that opened no menu is made again at the button's new place.
  void row_menu(KavriWindow& w, const std::string& name, const std::string& entry) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto rows = w.wait_until(
          [&](const WindowItems& i) {
            for (const auto& it : i.items)
              if (it.label == name && it.window.find("s3_rows") != std::string::npos) return true;
            return false;
          },
          "the row of " + name);
      ASSERT_TRUE(rows) << rows.error().message;
      const WindowItem* row = nullptr;
      for (const auto& it : rows->items)
        if (it.label == name && it.window.find("s3_rows") != std::string::npos) row = &it;
      const WindowItem* more = nullptr;
      for (const auto& it : rows->items)
        if (it.label == "\u2022\u2022\u2022" && it.y0 <= row->cy() && it.y1 >= row->cy()) more = &it;
      ASSERT_TRUE(more) << "no menu button on the row of " << name;
      ASSERT_TRUE(w.click_at(more->cx(), more->cy()));
      auto menu = w.wait_until([&](const WindowItems& i) { return i.has(entry); }, "the row menu's " + entry,
                               seconds(15));
      if (menu) {
        ASSERT_TRUE(w.click(entry)) << w.log();
        return;
      }
      ASSERT_TRUE(w.key("Escape"));
    }
    FAIL() << "the row menu of " << name << " did not open";
  }

  void shot(KavriWindow& w, const std::string& name, const WindowItems& seen) {
    const fs::path dir = fs::path(KAVRI_ARTEFACTS) / "whole_run";
    fs::create_directories(dir);
    EXPECT_TRUE(w.settled_screenshot(dir / (name + ".png"), seen.frame));
  }

  Result<WindowItems> until_shown(KavriWindow& w, const std::string& text) {
    return w.wait_until([&](const WindowItems& i) { return i.find_containing(text) != nullptr; }, "\"" + text + "\"",
                        seconds(300));
  }

  void run(const std::string& tag, StoreUnderTest s) {
    const fs::path root = fs::path(::testing::TempDir()) / ("kavri-storage-run-" + tag + "-" + std::to_string(getpid()));
    fs::remove_all(root);
    const fs::path local = root / "local";
    write_random(local / "big.bin", kBigFile, 7);
    write_random(local / "tree" / "a.txt", 1000, 1);
    write_random(local / "tree" / "sub" / "b.bin", 3u << 20, 2);
    write_random(local / "tree" / "sub" / "deeper" / "c.txt", 17, 3);

    // The session bus: gnome-keyring and the portal, whose file chooser answers big.bin and
    // whose folder chooser answers tree.
    dbus::test::MockBus bus(true);
    const fs::path opened = root / "opened-url";
    bus.start({"--template", KAVRI_PORTAL_MOCK, "-p",
               fmt::format(R"({{"uris": ["file://{}"], "folder_uris": ["file://{}"], "opened": "{}"}})",
                           (local / "big.bin").string(), (local / "tree").string(), opened.string())},
              "org.freedesktop.portal.Desktop");
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(address);

    KavriOptions o;
    o.exe = KAVRI_EXE;
    o.name = "storage-" + tag;
    o.root = root / "window";
    o.env = s.env;
    o.env["DBUS_SESSION_BUS_ADDRESS"] = address;
    const fs::path downloads = root / "saved";
    fs::create_directories(downloads);
    o.settings = {fmt::format(R"("s3_dest_dir": "{}")", downloads.string())};
    auto started = KavriWindow::start(o);
    ASSERT_TRUE(started) << started.error().message;
    KavriWindow& w = **started;

    // The editor.
    ASSERT_TRUE(w.click("Storages", "##sidebar")) << w.log();
    ASSERT_TRUE(w.click("+ New integration")) << w.log();
    ASSERT_TRUE(w.wait_focused("s3_name")) << w.log();  // the name field takes the keys at once
    ASSERT_TRUE(w.type("Bookshelf"));  // a doubled letter: each key is seen
    ASSERT_TRUE(w.click("Amazon S3")) << w.log();  // the provider drop-down
    ASSERT_TRUE(w.click(s.provider)) << w.log();
    // The drop-down closed, its box showing the provider.
    constexpr int kSelectable = 5, kOther = 6;
    ASSERT_TRUE(w.wait_until(
        [&](const WindowItems& i) {
          bool shown = false, listed = false;
          for (const auto& it : i.items) {
            if (it.label != s.provider) continue;
            shown = shown || it.kind == kOther;
            listed = listed || it.kind == kSelectable;
          }
          return shown && !listed;
        },
        "the provider chosen"));
    auto fill = [&](const char* field, const std::string& text) {
      if (text.empty()) return;
      auto typed = w.type_into(field, text);
      ASSERT_TRUE(typed) << typed.error().message;
    };
    if (s.sign_in) {
      ASSERT_NO_FATAL_FAILURE(s.sign_in(w, opened));
    }
    ASSERT_NO_FATAL_FAILURE(fill("s3_endpoint", s.endpoint));
    ASSERT_NO_FATAL_FAILURE(fill("s3_bucket", s.bucket));
    ASSERT_NO_FATAL_FAILURE(fill("s3_access_key", s.access_key));
    ASSERT_NO_FATAL_FAILURE(fill("s3_secret", s.secret));
    // (Path-style addressing comes with the MinIO preset, already on.)
    if (s.allow_http) {
      ASSERT_TRUE(w.click("Allow http:// (Azure: use the Azurite emulator)"));
    }
    auto filled = w.wait_until([](const WindowItems& i) { const auto* b = i.find("Save"); return b && b->enabled; },
                               "the form complete");
    ASSERT_TRUE(filled) << filled.error().message;
    ASSERT_NO_FATAL_FAILURE(shot(w, tag + "_editor", *filled));

    // Test: a missing bucket fails in words (the store's code is on hover), any other store is reachable.
    ASSERT_TRUE(w.click("Test connection")) << w.log();
    auto tested = w.wait_until(
        [&](const WindowItems& i) { return i.has(s.missing_bucket ? "\u2715 failed" : "\u2713 reachable"); }, "the test's answer");
    ASSERT_TRUE(tested) << tested.error().message;
    if (s.missing_bucket) {
      EXPECT_TRUE(tested->find_containing("The bucket or container does not exist."));
    }

    // Save: the integration is in the profiles file, its secret is not.
    ASSERT_TRUE(w.click("Save")) << w.log();
    auto saved = until_shown(w, "Integration saved.");
    ASSERT_TRUE(saved) << saved.error().message;
    const fs::path profiles = o.root / "config" / "s3_profiles.json";
    ASSERT_TRUE(fs::exists(profiles));
    const std::string text = read_all(profiles);
    EXPECT_NE(text.find("\"Bookshelf\""), std::string::npos) << text;
    ASSERT_TRUE(w.wait_until([](const WindowItems& i) { return i.has("Bookshelf"); }, "the integration listed"));
    if (!s.secret.empty() && s.secret != s.access_key) {
      EXPECT_EQ(text.find(s.secret), std::string::npos) << text;
    }
    EXPECT_EQ(fs::status(profiles).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Connect (and for S3 make the bucket from the missing-bucket row first).
    ASSERT_TRUE(w.click("Connect")) << w.log();
    if (s.missing_bucket) {
      const std::string create = "Create \u201c" + s.bucket + "\u201d";
      auto row = until_shown(w, create);
      ASSERT_TRUE(row) << row.error().message;
      ASSERT_TRUE(w.click(create)) << w.log();
      auto created = until_shown(w, "Bucket created.");
      ASSERT_TRUE(created) << created.error().message;
      ASSERT_TRUE(s.stored());
    }
    auto connected = until_shown(w, "(empty)");
    ASSERT_TRUE(connected) << connected.error().message;
    ASSERT_NO_FATAL_FAILURE(shot(w, tag + "_connected", *connected));
    EXPECT_TRUE(stored(s).empty());

    // Upload the file and the folder.
    ASSERT_TRUE(w.click("\u2b06 Upload file\u2026")) << w.log();
    auto running = w.wait_until([](const WindowItems& i) { return i.find_containing("Uploading big.bin") || i.find_containing("Uploaded big.bin"); },
                                "the upload");
    ASSERT_TRUE(running) << running.error().message;
    ASSERT_NO_FATAL_FAILURE(shot(w, tag + "_uploading", *running));
    auto uploaded = until_shown(w, "Uploaded big.bin");
    ASSERT_TRUE(uploaded) << uploaded.error().message;
    ASSERT_TRUE(w.click("\u2b06 Upload folder\u2026")) << w.log();
    auto folder_up = until_shown(w, "Uploaded 3 file(s) from tree/");
    ASSERT_TRUE(folder_up) << folder_up.error().message;
    {
      auto keys = stored(s);
      EXPECT_EQ(keys["big.bin"], kBigFile);
      EXPECT_EQ(keys["tree/a.txt"], 1000u);
      EXPECT_EQ(keys["tree/sub/b.bin"], 3u << 20);
      EXPECT_EQ(keys["tree/sub/deeper/c.txt"], 17u);
    }
    ASSERT_TRUE(w.key("F5"));
    ASSERT_TRUE(w.wait_until([](const WindowItems& i) { return i.has("big.bin") && i.has("tree"); }, "both listed"));

    // Download both; then again, each answered with Keep both. Each wait is for the line its
    // own transfer ends with (the line before it is the other item's, and a transfer's start
    // clears it).
    for (int round = 0; round < 2; ++round) {
      ASSERT_NO_FATAL_FAILURE(row_menu(w, "big.bin", "\u2b07 Download"));
      if (round == 1) {
        auto asked = w.wait_until([](const WindowItems& i) { return i.find("Keep both", kLocalConflict) != nullptr; },
                                  "the local conflict's question");
        ASSERT_TRUE(asked) << asked.error().message;
        ASSERT_NO_FATAL_FAILURE(shot(w, tag + "_keep_both", *asked));
        ASSERT_TRUE(w.click("Keep both", kLocalConflict)) << w.log();
      }
      auto got = until_shown(w, "Saved big.bin");
      ASSERT_TRUE(got) << got.error().message;
      ASSERT_NO_FATAL_FAILURE(row_menu(w, "tree", "\u2b07 Folder"));
      if (round == 1) {
        ASSERT_TRUE(w.wait_until([](const WindowItems& i) { return i.find("Keep both", kLocalConflict) != nullptr; },
                                 "the folder's local conflict"));
        ASSERT_TRUE(w.click("Keep both", kLocalConflict)) << w.log();
      }
      auto folder_got = until_shown(w, "Saved 3 object(s) from tree/");
      ASSERT_TRUE(folder_got) << folder_got.error().message;
    }
    EXPECT_TRUE(same_file_contents(local / "big.bin", downloads / "big.bin"));
    EXPECT_TRUE(same_file_contents(local / "big.bin", downloads / "big (1).bin"));
    for (const char* tree : {"tree", "tree (1)"}) {
      EXPECT_EQ(files_under(downloads / tree), files_under(local / "tree")) << tree;
      for (const auto& f : files_under(local / "tree"))
        EXPECT_TRUE(same_file_contents(local / "tree" / f, downloads / tree / f)) << tree << "/" << f;
    }

    // Rename the file: the prompt holds its name, erased and replaced by the new one, Return.
    ASSERT_NO_FATAL_FAILURE(row_menu(w, "big.bin", "Rename"));
    auto renaming = w.type_into("s3_rename_text", "renamed.bin", std::string("big.bin").size());
    ASSERT_TRUE(renaming) << renaming.error().message;
    ASSERT_TRUE(w.key("Return"));
    auto renamed = until_shown(w, "Renamed to renamed.bin");
    ASSERT_TRUE(renamed) << renamed.error().message;
    {
      auto keys = stored(s);
      EXPECT_FALSE(keys.contains("big.bin"));
      EXPECT_EQ(keys["renamed.bin"], kBigFile);
    }

    // Delete both through their confirmations.
    ASSERT_NO_FATAL_FAILURE(row_menu(w, "renamed.bin", "Delete"));
    auto asked = w.wait_until([](const WindowItems& i) { return i.find("Delete", "Delete object?") != nullptr; }, "the question");
    ASSERT_TRUE(asked) << asked.error().message;
    ASSERT_TRUE(w.click("Delete", "Delete object?")) << w.log();
    ASSERT_TRUE(until_shown(w, "Deleted renamed.bin"));
    ASSERT_NO_FATAL_FAILURE(row_menu(w, "tree", "Delete"));
    auto folder_asked = w.wait_until(
        [](const WindowItems& i) { return i.find("Delete", "Delete folder and its contents?") != nullptr; }, "the folder question");
    ASSERT_TRUE(folder_asked) << folder_asked.error().message;
    ASSERT_TRUE(w.click("Delete", "Delete folder and its contents?")) << w.log();
    auto emptied = until_shown(w, "(empty)");
    ASSERT_TRUE(emptied) << emptied.error().message;
    EXPECT_TRUE(stored(s).empty());
    ASSERT_NO_FATAL_FAILURE(shot(w, tag + "_emptied", *emptied));
    w.stop();
    fs::remove_all(root);
  }

  runtime::Runtime rt{2, 2};
};

// The store read through the same client the page uses.
std::function<std::optional<std::map<std::string, std::uint64_t>>()> through_backend(runtime::Runtime& rt, Profile p,
                                                                                   std::string secret) {
  return [&rt, p, secret]() -> std::optional<std::map<std::string, std::uint64_t>> {
    auto b = rt.spawn(s3::open_backend(p, secret)).wait();
    if (!b || !b->store()) return std::nullopt;
    auto listed = rt.spawn((*b->store())->list(s3::store_path(""))).wait();
    if (!listed) return std::nullopt;
    std::map<std::string, std::uint64_t> out;
    for (const auto& m : *listed) out[m.path.str()] = m.size;
    return out;
  };
}

Profile profile_of(const StoreUnderTest& s, const std::string& provider_id) {
  Profile p = new_profile("Bookshelf", provider_id);
  p.endpoint = s.endpoint;
  p.bucket = s.bucket;
  p.access_key = s.access_key;
  p.path_style = s.path_style;
  p.allow_http = s.allow_http;
  return p;
}

TEST_F(StorageWholeRun, S3OnS3rver) {
  if (auto why = test_objstore::S3rver::missing()) GTEST_SKIP() << *why;
  test_objstore::S3rver srv({});
  ASSERT_TRUE(srv.ok()) << srv.error;
  StoreUnderTest s;
  s.provider = "MinIO";
  s.endpoint = srv.endpoint();
  s.bucket = "media";
  s.access_key = test_objstore::S3rver::kKey;
  s.secret = test_objstore::S3rver::kSecret;
  s.path_style = s.allow_http = true;
  s.missing_bucket = true;
  s.stored = through_backend(rt, profile_of(s, "minio"), s.secret);
  run("s3", s);
}

TEST_F(StorageWholeRun, AzureOnAzurite) {
  if (auto why = test_objstore::Azurite::missing()) GTEST_SKIP() << *why;
  // Plain http means the emulator at its own address, so the emulator takes its own port.
  test_objstore::Azurite srv(10000);
  ASSERT_TRUE(srv.ok()) << srv.error;
  StoreUnderTest s;
  s.provider = "Azure Blob Storage";
  s.endpoint = srv.endpoint();
  s.bucket = "shelf";
  s.access_key = "devstoreaccount1";
  s.secret = kAzuriteKey;
  s.allow_http = true;
  s.stored = through_backend(rt, profile_of(s, "azure-blob"), s.secret);
  {
    objstore::AzureConfig c;
    c.container = s.bucket;
    c.emulator = c.allow_http = true;
    auto azure = objstore::make_azure_store(std::move(c));
    ASSERT_TRUE(azure) << azure.error().message;
    auto made = rt.spawn((*azure)->create_container()).wait();
    ASSERT_TRUE(made) << made.error().message;
  }
  run("azure", s);
}

TEST_F(StorageWholeRun, LocalFolder) {
  const fs::path shelf = fs::path(::testing::TempDir()) / ("kavri-storage-shelf-" + std::to_string(getpid()));
  fs::remove_all(shelf);
  StoreUnderTest s;
  s.provider = "Desktop / mounted storage (NAS)";
  s.bucket = shelf.string();
  s.stored = through_backend(rt, profile_of(s, "local-mount"), "");
  run("local", s);
  fs::remove_all(shelf);
}

std::string url_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string url_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string query_value(std::string_view url, std::string_view key) {
  std::string_view rest = url.substr(url.find('?') + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (url_decode(pair.substr(0, eq)) == key) return url_decode(pair.substr(eq + 1));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return {};
}

// One GET as a browser sends it to the window's loopback listener; the whole answer.
std::string browser_get(const std::string& redirect_uri, const std::string& query) {
  // The listener's own address (http://127.0.0.1:PORT[/path]) and the query; no shell
  // quoting is needed: both are made of URL characters without quotes.
  std::string target = redirect_uri;
  if (target.find('/', std::string("http://").size()) == std::string::npos) target += "/";
  auto r = run_command(fmt::format("curl -s --max-time 60 '{}?{}'", target, query));
  return r.output;
}

TEST_F(StorageWholeRun, GoogleDriveOnTheDouble) {
  testing::DriveDouble drive;
  StoreUnderTest s;
  s.provider = "Google Drive";
  s.env = {{"KAVRI_GDRIVE_CLIENT_ID", drive.client_id},
           {"KAVRI_GDRIVE_CLIENT_SECRET", drive.client_secret},
           {"KAVRI_GDRIVE_URL", drive.base()}};
  s.sign_in = [&drive](KavriWindow& w, const fs::path& opened) {
    ASSERT_TRUE(w.click("Sign in with Google")) << w.log();
    // The browser: the consent page the window opened, approved, then back to the window.
    std::string url;
    for (int i = 0; i < 1200 && url.empty(); ++i) {
      if (fs::exists(opened)) url = read_all(opened);
      if (url.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(url.empty()) << "the consent page was never opened\n" << w.log();
    EXPECT_TRUE(url.starts_with(drive.auth_url() + "?")) << url;
    const std::string redirect = query_value(url, "redirect_uri");
    const std::string code = drive.approve(query_value(url, "client_id"), redirect, query_value(url, "code_challenge"));
    browser_get(redirect, "code=" + url_encode(code) + "&state=" + url_encode(query_value(url, "state")) +
                              "&scope=" + url_encode(query_value(url, "scope")));
    auto connected = w.wait_until([&](const WindowItems& i) { return i.find_containing("Connected as " + drive.email); },
                                  "the signed-in account");
    ASSERT_TRUE(connected) << connected.error().message;
  };
  s.stored = [&drive]() -> std::optional<std::map<std::string, std::uint64_t>> {
    std::map<std::string, std::uint64_t> out;
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& id, const std::string& path) {
      for (const auto& c : drive.children(id)) {
        const std::string p = path.empty() ? c.name : path + "/" + c.name;
        if (c.mime_type == "application/vnd.google-apps.folder")
          walk(c.id, p);
        else
          out[p] = c.content ? c.content->size() : 0;
      }
    };
    walk("root", "");
    return out;
  };
  run("gdrive", s);
}

}  // namespace
}  // namespace kavri::gui
