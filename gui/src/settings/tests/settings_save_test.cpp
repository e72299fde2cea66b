// Settings snapshot and save: written only on a change, never across accounts or profile
// keys, sealed while a key is active, and never replaced by a record that does not read back.
#include <gtest/gtest.h>

#include <array>

#include <kavri/core/profile_files.hpp>
#include <kavri/core/profile_key.hpp>
#include <kavri/test/log_capture.hpp>

#include "settings/settings_apply.hpp"
#include "settings/settings_cycle.hpp"
#include "settings/settings_snapshot.hpp"
#include "settings/settings_units.hpp"
#include "settings_root.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
using test::spit;

// Pins down when a settings save writes, skips or refuses. Most tests load `state_` and `book_`
// from a fresh root with reload(), change `state_` or a process-wide switch as the GUI would, call
// save() once per imagined frame, then compare the outcome with the file on disk. The book
// remembers the last load and the last attempt, so the same save() call gives different outcomes
// depending on what ran before it. A refusal over the owner or key lasts until the next reload().
class SettingsSave : public test_settings::SettingsRootTest {
 protected:
  SettingsSave() : SettingsRootTest("settings-save") {}
  // These values belong to the process, not to the fixture, and go into every snapshot. Left
  // changed, they would leak into the next test's record.
  void TearDown() override {
    agent::set_security_level(1);
    agent::set_enforce_verification(false);
    set_process_units(SpeedUnits::Mbps, StorageUnits::MB);
    SettingsRootTest::TearDown();
  }

  void reload() { reload_settings(state_, book_, sources_); }
  SaveOutcome save() { return save_settings_now(book_, state_); }
  // Stays alice's file after a test switches the user, which lets the account test check the old
  // folder too.
  fs::path file() const { return dir_ / "gui_settings.json"; }
  // Reads through the profile layer, so a sealed file is opened with the active key. A missing or
  // unparsable file fails at value() instead of passing as defaults.
  AppSettings on_disk() const { return parse_app_settings(core::read_profile_file(file()).value().value()).value(); }

  SettingsState state_;
  SettingsBook book_;
};

// Values that came from the system defaults are the baseline, not a change. The first real change
// writes the whole record, so the default "de" lands in the user's file as well.
TEST_F(SettingsSave, NothingIsWrittenUntilASettingChanges) {
  spit(sources_.system_dir / "defaults.json", R"({"language": "de"})");
  reload();
  EXPECT_EQ(state_.language, "de");
  for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(save(), SaveOutcome::Unchanged);
  EXPECT_FALSE(fs::exists(file()));

  state_.relay = true;
  EXPECT_EQ(save(), SaveOutcome::Written);
  const AppSettings stored = on_disk();
  EXPECT_EQ(stored.relay, true);
  EXPECT_EQ(stored.language, "de");
  // No key is active here, so the file is the plain rendered text, byte for byte.
  EXPECT_EQ(test::slurp(file()), render_app_settings(snapshot_record(state_, read_process_switches())));
  EXPECT_EQ(save(), SaveOutcome::Unchanged);
}

// Changes are found by comparison at save(), so a value flipped and restored between two calls is
// never seen, while the same flip spread over two calls costs two writes.
TEST_F(SettingsSave, ChangedAndBackInOneFrameWritesNothingAcrossFramesTwice) {
  reload();
  state_.gen_words = true;
  state_.gen_words = false;
  EXPECT_EQ(save(), SaveOutcome::Unchanged);
  state_.gen_words = true;
  EXPECT_EQ(save(), SaveOutcome::Written);
  state_.gen_words = false;
  EXPECT_EQ(save(), SaveOutcome::Written);
  EXPECT_EQ(on_disk().gen_words, false);
}

// `state_` is left alone here: the change is found only because save() also reads the switches
// kept outside it.
TEST_F(SettingsSave, ProcessWideSwitchesAreSavedToo) {
  reload();
  set_process_units(SpeedUnits::MBs, StorageUnits::MiB);
  agent::set_enforce_verification(true);
  EXPECT_EQ(save(), SaveOutcome::Written);
  const AppSettings stored = on_disk();
  EXPECT_EQ(stored.speed_units, "mbs");
  EXPECT_EQ(stored.storage_units, "mib");
  EXPECT_EQ(stored.enforce_verification, true);
}

TEST_F(SettingsSave, AFailedWriteIsNotRetriedUntilTheNextChange) {
  reload();
  // The file's place is taken by a folder, so the write cannot replace it (for any user).
  fs::create_directories(file());
  state_.relay = true;
  EXPECT_EQ(save(), SaveOutcome::NotWritten);
  // The failed record still became the baseline, so a broken disk is not hit again on each frame.
  EXPECT_EQ(save(), SaveOutcome::Unchanged);
  EXPECT_EQ(save(), SaveOutcome::Unchanged);
  state_.force_turn = true;
  EXPECT_EQ(save(), SaveOutcome::NotWritten);
  fs::remove(file());
  // Removing the obstacle is not a change of settings, so nothing is tried yet.
  EXPECT_EQ(save(), SaveOutcome::Unchanged);
  // This equals the first failed state but differs from the last attempt, which is enough to
  // write. The record is whole, so `relay` from the failed attempts arrives too.
  state_.force_turn = false;
  EXPECT_EQ(save(), SaveOutcome::Written);
  EXPECT_EQ(on_disk().relay, true);
}

TEST_F(SettingsSave, AnAccountSwitchBeforeTheReloadWritesToNeitherFolder) {
  reload();
  state_.relay = true;
  core::set_current_user("bob");
  EXPECT_TRUE(settings_owner_changed(book_));
  EXPECT_EQ(save(), SaveOutcome::OtherOwner);
  // A refusal does not adopt the new owner; a second call must refuse as well.
  EXPECT_EQ(save(), SaveOutcome::OtherOwner);
  EXPECT_FALSE(fs::exists(dir_ / "gui_settings.json"));
  EXPECT_FALSE(fs::exists(root_ / "users" / "bob" / "gui_settings.json"));
  EXPECT_FALSE(fs::exists(root_ / "gui_settings.json"));

  // Signed out: the settings belong to nobody and the root folder is the one used.
  core::set_current_user(std::nullopt);
  EXPECT_EQ(save(), SaveOutcome::OtherOwner);
  // Only the reload ties the book to the signed-out owner, after which saves go to the root
  // folder.
  reload();
  EXPECT_FALSE(settings_owner_changed(book_));
  EXPECT_FALSE(state_.relay);  // bob's defaults, not alice's unsaved change
  state_.relay = true;
  EXPECT_EQ(save(), SaveOutcome::Written);
  EXPECT_TRUE(fs::exists(root_ / "gui_settings.json"));
  EXPECT_FALSE(fs::exists(dir_ / "gui_settings.json"));
}

TEST_F(SettingsSave, SealedUnderTheKeyTheSettingsWereLoadedWith) {
  std::array<std::uint8_t, 32> k{};
  k.fill(9);
  reload();  // no key yet
  core::unlock_profile("alice", k, 4);
  state_.relay = true;
  EXPECT_TRUE(settings_owner_changed(book_));
  EXPECT_EQ(save(), SaveOutcome::OtherOwner);  // a key arrived: reload first
  EXPECT_FALSE(fs::exists(file()));

  reload();
  // The generation is the last argument of unlock_profile, taken over by the reload.
  EXPECT_EQ(book_.key_gen, 4u);
  state_.relay = true;
  EXPECT_EQ(save(), SaveOutcome::Written);
  // The sealed file is recognised by its first four bytes; on_disk() below shows that it still
  // opens.
  EXPECT_EQ(test::slurp(file()).substr(0, 4), "KVP1");
  EXPECT_EQ(on_disk().relay, true);

  // The key bytes are the same, so the old file stays readable, yet the save is refused: the
  // generation decides, not the key's content.
  core::unlock_profile("alice", k, 5);  // a new generation
  state_.relay = false;
  EXPECT_EQ(save(), SaveOutcome::OtherOwner);
  EXPECT_EQ(on_disk().relay, true);
}

TEST_F(SettingsSave, WhatTheWrittenFileCarries) {
  spit(file(), R"({"settings_rev": 7})");
  reload();
  AppSettings snap = snapshot_record(state_, read_process_switches());
  // The revision read from the file is carried into the next record unchanged.
  EXPECT_EQ(snap.settings_rev, 7u);
  // What the state leaves unset stays absent from the record instead of being written as a
  // default.
  EXPECT_FALSE(snap.security_profile.has_value());
  EXPECT_FALSE(snap.cloud_http_mode.has_value());
  EXPECT_FALSE(snap.hw_bench.has_value());
  std::size_t set = 0;
  for (const auto& f : settings_fields()) {
    // Each entry holds a pointer to an optional member; the visit counts those with a value.
    std::visit([&](auto m) { set += (snap.*m).has_value() ? 1 : 0; }, f.member);
  }
  // A new field that is filled in after a plain load changes this number.
  EXPECT_EQ(set, 40u);

  state_.security_profile = agent::SecurityLevel::Paranoid;
  agent::BenchReport report;
  report.crypto_chacha_bps = 2.0;
  state_.bench_report = report;
  EXPECT_EQ(save(), SaveOutcome::Written);
  const std::string text = test::slurp(file());
  EXPECT_NE(text.find("\"settings_rev\": 7,"), std::string::npos);
  EXPECT_NE(text.find("\"security_profile\": \"paranoid\","), std::string::npos);
  // Also pins the key order, the indentation and that unmeasured figures are written as 0.0.
  const auto at = text.find("\"hw_bench\": {\n    \"crypto_bps\": 0.0,\n    \"crypto_chacha_bps\": 2.0,\n");
  EXPECT_NE(at, std::string::npos) << text;
}

TEST_F(SettingsSave, AfterLoadingNothingTheRevisionWrittenIsOne) {
  reload();
  state_.relay = true;
  EXPECT_EQ(save(), SaveOutcome::Written);
  EXPECT_EQ(on_disk().settings_rev, 1u);
}

TEST_F(SettingsSave, ProfileMetaFollowsANonEmptySignal) {
  reload();
  // An empty signal is still a change worth saving, but it leaves no profile.meta.json.
  state_.signal = "";
  EXPECT_EQ(save(), SaveOutcome::Written);
  EXPECT_FALSE(fs::exists(dir_ / "profile.meta.json"));
  state_.signal = "wss://signal.example.test/ws";
  EXPECT_EQ(save(), SaveOutcome::Written);
  EXPECT_NE(test::slurp(dir_ / "profile.meta.json").find("wss://signal.example.test/ws"), std::string::npos);
}

TEST_F(SettingsSave, ASnapshotThatDoesNotReadBackNeverReplacesTheFile) {
  spit(file(), R"({"language": "pl"})");
  test::LogCapture capture;
  // Goes past the snapshot on purpose: `relay` as a number is text the parser rejects.
  EXPECT_EQ(write_settings_text(R"({"relay":1})"), SaveOutcome::ReadBackFailed);
  EXPECT_EQ(test::slurp(file()), R"({"language": "pl"})");
  const auto lines = test::logged_with("gui_settings.json left as it was");
  // One line for the whole failure, holding both the prefix and the parser's reason.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[settings] save: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("expected a boolean"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace kavri::gui
