// Integration secrets against a real gnome-keyring on a private session bus, and the sealed
// profile secrets beside it.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <kavri/core/keychain.hpp>
#include <kavri/core/profile_files.hpp>
#include <kavri/core/profile_key.hpp>
#include <kavri/core/secrets.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/test/private_session.hpp>

#include "page_work.hpp"
#include "s3_tab/profiles.hpp"
#include "s3_tab/s3_actions.hpp"
#include "s3_tab/s3_apply.hpp"
#include "s3_tab/s3_spawn.hpp"

namespace kavri::gui {
namespace {

// Runs body in a child with a keychain of its own and "user-1" signed in.
template <class F>
void with_private_keychain(F body) {
  // The environment, the current user and the profile key belong to the whole process, so a child
  // keeps the changes away from other tests.
  test::run_in_child([&] {
    test::PrivateSession session(true);
    ASSERT_TRUE(session.ready());
    ::setenv("KAVRI_CONFIG_ROOT", (session.dir() / "config").c_str(), 1);
    core::set_current_user("user-1");
    // A failed ASSERT in the body returns from the body alone, so the two resets below still run.
    body(session);
    core::clear_profile_key();
    core::set_current_user(std::nullopt);
  });
}

// Looks straight into the keychain, past read_profile_secret, so a test can tell which of the two
// places holds a secret. An empty result means no entry; a failed read also gives one, but is
// recorded as a test failure first.
std::optional<std::string> in_keychain(const std::string& id) {
  auto entry = core::KeychainEntry::open("kavri.s3", id);
  EXPECT_TRUE(entry);
  auto read = entry->read();
  EXPECT_TRUE(read) << read.error().message;
  return read ? *read : std::nullopt;
}

// Makes a profile key active for the same user that with_private_keychain signed in, and writes
// the seal marker with the same number as the key. After this, store_profile_secret seals secrets
// rather than putting them in the keychain.
void unlock() {
  std::array<std::uint8_t, 32> key{};
  key.fill(5);
  core::unlock_profile("user-1", key, 1);
  ASSERT_TRUE(core::active_profile_key());
  ASSERT_TRUE(core::write_seal_marker(1, std::nullopt));
}

TEST(ProfileSecrets, WithoutAProfileKeyTheKeychainHoldsThem) {
  with_private_keychain([](test::PrivateSession&) {
    // Nothing is stored yet: a missing secret comes back as an error with a message, not as an
    // empty value.
    auto missing = read_profile_secret("s3-1-0");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("OS keychain: ")) << missing.error().message;
    EXPECT_NE(missing.error().message.find("\nNo usable OS keychain on this host."), std::string::npos);

    ASSERT_TRUE(store_profile_secret("s3-1-0", "first"));
    // Storing again under the same id replaces the value.
    ASSERT_TRUE(store_profile_secret("s3-1-0", "second"));
    EXPECT_EQ(in_keychain("s3-1-0"), "second");
    auto read = read_profile_secret("s3-1-0");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, "second");

    delete_profile_secret("s3-1-0");
    EXPECT_EQ(in_keychain("s3-1-0"), std::nullopt);
  });
}

TEST(ProfileSecrets, AnUnlockedProfileReadsOlderKeychainSecretsAndReplacesThemSealed) {
  with_private_keychain([](test::PrivateSession&) {
    // No key is active yet, so this one goes to the keychain.
    ASSERT_TRUE(store_profile_secret("s3-2-0", "from before"));
    unlock();
    // Stored before the profile was unlocked: still found, in the keychain.
    auto read = read_profile_secret("s3-2-0");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, "from before");

    // A new secret lands sealed, and the older keychain copy is gone.
    ASSERT_TRUE(store_profile_secret("s3-2-0", "rotated"));
    // The sealed store uses the id with an "s3:" prefix, while the keychain entry uses the bare
    // id.
    auto sealed = core::get_profile_secret("s3:s3-2-0");
    // Two checks in one: the lookup worked, and it found a value.
    ASSERT_TRUE(sealed && *sealed);
    EXPECT_EQ(**sealed, "rotated");
    EXPECT_EQ(in_keychain("s3-2-0"), std::nullopt);
    read = read_profile_secret("s3-2-0");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, "rotated");

    // Without the key only the keychain is asked, and it has nothing.
    core::clear_profile_key();
    read = read_profile_secret("s3-2-0");
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message.starts_with("OS keychain: ")) << read.error().message;
  });
}

TEST(ProfileSecrets, RemovalClearsBothPlaces) {
  with_private_keychain([](test::PrivateSession&) {
    ASSERT_TRUE(store_profile_secret("s3-3-0", "kept in the keychain"));
    unlock();
    // Written directly, because store_profile_secret would have removed the keychain copy, and the
    // test needs a secret in both places.
    ASSERT_TRUE(core::put_profile_secret("s3:s3-3-0", "sealed"));
    delete_profile_secret("s3-3-0");
    EXPECT_EQ(in_keychain("s3-3-0"), std::nullopt);
    auto sealed = core::get_profile_secret("s3:s3-3-0");
    // The lookup must succeed and find nothing; an error would not prove the removal.
    ASSERT_TRUE(sealed);
    EXPECT_FALSE(*sealed);
  });
}

TEST(ProfileSecrets, AKeychainThatNeverAnswersFailsAtItsDeadline) {
  with_private_keychain([](test::PrivateSession& session) {
    ::setenv("KAVRI_KEYCHAIN_TIMEOUT_MS", "300", 1);
    session.stall_keyring();
    auto stored = store_profile_secret("s3-4-0", "x");
    // Resumed before the first ASSERT, which could otherwise leave the test with the keyring still
    // stalled.
    session.resume_keyring();
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().message.starts_with("OS keychain: the OS secret store (kavri.s3) did not answer"))
        << stored.error().message;
  });
}

TEST(ProfileSecrets, RemoveIntegrationDisconnectsRewritesTheFileAndDropsTheSecret) {
  with_private_keychain([](test::PrivateSession& session) {
    Profile a = new_profile("Alpha", "local-mount");
    Profile b = new_profile("Beta", "local-mount");
    a.bucket = b.bucket = session.dir().string();
    // Both profiles go into the file first, since the page gets its list by reading it.
    ASSERT_TRUE(save_profiles({a, b}));
    ASSERT_TRUE(store_profile_secret(a.id, "secret-a"));
    runtime::Runtime rt(1, 1);
    s3test::PageWork work(rt);
    S3TabState st = new_s3_tab(session.dir());
    ASSERT_TRUE(work.read(st));
    ASSERT_EQ(st.profiles.size(), 2u);
    // The first profile in the file is selected after the read.
    ASSERT_EQ(st.selected_id, a.id);
    // A connection is set up by hand in the page state, with no storage behind it, so that the
    // disconnect can be observed.
    st.connected_id = a.id;
    st.backend = s3::StorageBackend{};
    st.prefix = "x";
    const std::uint64_t epoch = st.epoch;
    // Either line means the removal has answered, so until also stops on a failure instead of
    // waiting out its limit.
    auto removed = [&] { return st.status_line || st.error_line; };

    EXPECT_FALSE(remove_integration(st, work.work, 5));  // beyond the list: nothing
    EXPECT_EQ(st.profiles.size(), 2u);
    EXPECT_EQ(in_keychain(a.id), "secret-a");
    // True means the removal was started. The disconnect and the epoch step are visible at once,
    // while the shorter list arrives through until.
    ASSERT_TRUE(remove_integration(st, work.work, 0));
    EXPECT_FALSE(st.connected_id || st.backend) << "disconnected before the file is changed";
    EXPECT_EQ(st.epoch, epoch + 1);
    ASSERT_TRUE(work.until(st, removed));
    ASSERT_EQ(st.profiles.size(), 1u);
    // The selected profile is gone, so the selection moves to the one that is left.
    EXPECT_EQ(st.selected_id, b.id);
    EXPECT_EQ(st.status_line, "Removed “Alpha”.");
    EXPECT_EQ(in_keychain(a.id), std::nullopt);
    auto stored = load_profiles();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].id, b.id);

    // A file that no longer loads stops the removal before anything changes.
    std::ofstream(core::user_state_dir().value() / "s3_profiles.json") << "{";
    // The earlier success message would satisfy removed at once, before the second removal had
    // answered.
    st.status_line.reset();
    ASSERT_TRUE(remove_integration(st, work.work, 0));
    ASSERT_TRUE(work.until(st, removed));
    // Beta stays in the list because the page drops a profile only after the file step has worked.
    EXPECT_EQ(st.profiles.size(), 1u);
    ASSERT_TRUE(st.error_line);
    EXPECT_TRUE(st.error_line->starts_with("parse ")) << *st.error_line;
  });
}

TEST(ProfileSecrets, SavingTheEditorStoresTheSecretAndKeepsItWhenLeftBlank) {
  with_private_keychain([](test::PrivateSession&) {
    runtime::Runtime rt(1, 1);
    s3test::PageWork work(rt);
    S3TabState st = new_s3_tab("/tmp");
    ASSERT_TRUE(work.read(st));
    // Until the save has answered.
    auto apply_next = [&work](S3TabState& page, runtime::Runtime&) {
      EXPECT_TRUE(work.until(page, [&page] { return !page.editor || !page.editor->save_busy; }));
    };
    apply_action(st, s3act::NewIntegration{}, rt.executor(), work.work, {});
    // This reference points into st.editor and ends with it: a successful save closes the editor,
    // so the later steps go through st.editor again.
    IntegrationForm& f = *st.editor;
    f.name = " Photos ";
    f.bucket = "photos";
    f.access_key = "AKID";
    f.secret = "first secret";
    // The flag marks the secret as typed; the text alone would not count.
    f.secret_edited = true;
    f.dirty = true;
    apply_action(st, s3act::SaveIntegration{}, rt.executor(), work.work, {});
    // The answer is applied in until, which has not run yet, so the editor is still open and busy.
    ASSERT_TRUE(st.editor && st.editor->save_busy);
    apply_next(st, rt);
    EXPECT_FALSE(st.editor);
    EXPECT_EQ(st.status_line, "Integration saved.");
    ASSERT_EQ(st.profiles.size(), 1u);
    const std::string id = st.profiles[0].id;
    EXPECT_EQ(st.selected_id, id);
    EXPECT_EQ(st.profiles[0].name, "Photos");
    EXPECT_EQ(in_keychain(id), "first secret");

    // Edited without typing a secret: the stored one stays.
    apply_action(st, s3act::EditIntegration{0}, rt.executor(), work.work, {});
    // Only the name changes. The form opened from a profile has secret_edited false, which is why
    // the save leaves the keychain entry alone.
    st.editor->name = "Renamed";
    apply_action(st, s3act::SaveIntegration{}, rt.executor(), work.work, {});
    apply_next(st, rt);
    EXPECT_FALSE(st.editor);
    EXPECT_EQ(st.profiles[0].name, "Renamed");
    EXPECT_EQ(st.profiles[0].id, id);
    EXPECT_EQ(in_keychain(id), "first secret");

    // An edited integration the file no longer has: the editor stays open with the error.
    apply_action(st, s3act::EditIntegration{0}, rt.executor(), work.work, {});
    // Empties the file behind the page's back; st.profiles still lists the integration, so the
    // save finds out from the file.
    ASSERT_TRUE(save_profiles({}));
    apply_action(st, s3act::SaveIntegration{}, rt.executor(), work.work, {});
    apply_next(st, rt);
    ASSERT_TRUE(st.editor);
    // The busy flag is cleared on failure too, otherwise the open editor would go on looking as if
    // it were saving.
    EXPECT_FALSE(st.editor->save_busy);
    EXPECT_EQ(st.editor->message, "no profile with id " + id);
  });
}

}  // namespace
}  // namespace kavri::gui
