// Diagnostic records, the ledger files and the network identifier's salt against a real
// per-user folder sealed with a real profile key.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

#include <kavri/agent/diagnostics.hpp>
#include <kavri/agent/progress.hpp>
#include <kavri/agent/route.hpp>
#include <kavri/agent/session.hpp>
#include <kavri/core/base64.hpp>
#include <kavri/core/profile_files.hpp>
#include <kavri/core/profile_key.hpp>

#include "profile_root.hpp"

namespace kavri::agent::diag {
namespace {

namespace fs = std::filesystem;

// The first tests call the parsers, writers and text scrubbing directly, with no folder involved.
// The folder tests follow a row from record_diag_row into a sealed ledger, or into memory while
// the profile is locked, and follow the salt behind the network identifier from cache to file and
// back. The transfer tests turn progress counters into a row and store one. The on/off switch,
// held rows, cached salt, profile key and hardware ceilings are shared by the whole process, so
// tests that change them set them up and put them back.
const char* kConnect =
    R"({"kind":"connect","ts":5,"role":"sender","transport":"quic-direct","relayed":false,"turn":false,)"
    R"("multiconnect":false,"subflows":1,"net":"00112233aabbccdd")";
// Left without its closing brace, like kConnect, so that a case can append more members before
// closing it. The negative chunk size and the whole-number achieved_bps are deliberate; both are
// looked at again at the end of the first test.
const char* kTransfer =
    R"({"kind":"transfer","ts":5,"role":"receiver","transport":"ws-relay","relayed":true,"turn":false,)"
    R"("relay_limited":true,"multiconnect":false,"subflows":1,"chunk_size":-4,"streams":2,"wall_ms":10,)"
    R"("bytes":100,"achieved_bps":7,"net":"x")";

TEST(DiagnosticRecords, ReadersAcceptAndRejectWholeDocuments) {
  struct Case {
    std::string json;
    bool ok;
  };
  const std::string c = kConnect;
  const std::string t = kTransfer;
  // A document is taken whole or not at all. Rates, bottleneck and hw may be missing or null,
  // whereas rungs may be missing but not null. The ts limit is 2^64 - 1 = 18446744073709551615;
  // one more must reject the row and not wrap round to 0.
  const Case cases[] = {
      {c + "}", true},                                        // no rungs: empty list
      {c.substr(0, c.find(",\"net\"")) + "}", false},         // no net
      {c + R"(,"rungs":[{}]})", true},                        // empty rung object
      {c + R"(,"rungs":null})", false},
      {c + R"(,"extra":{"deep":[1,2]}})", true},              // unknown keys skipped
      {c + R"(,"kind":"connect"})", false},                   // kind twice
      {R"({"kind":"other","ts":1})", false},
      {R"({"ts":1})", false},                                 // no kind
      {c + "} x", false},                                     // trailing text
      {c + "}  \n", true},                                    // trailing whitespace
      {c.substr(0, c.size() - 1), false},                     // malformed
      {t + "}", true},                                        // no links, hw, bottleneck, stage rates
      {t.substr(0, t.find(",\"achieved_bps\"")) + R"(,"net":"x"})", false},  // no achieved_bps
      {t + R"(,"read_bps":null,"bottleneck":null,"hw":null})", true},
      {t + R"(,"hw":{"disk_read_bps":1,"disk_write_bps":2,"hash_bps":3}})", false},  // hw lacks crypto_bps
      {t + R"(,"links":[{"index":0,"bytes":5}]})", true},
      {t + R"(,"links":[{"index":0}]})", false},
      {R"({"kind":"connect","ts":1.5,"role":"sender","transport":"t","relayed":false,"turn":false,)"
       R"("multiconnect":false,"subflows":1,"net":""})",
       false},  // fractional ts
      {R"({"kind":"connect","ts":1,"role":"sender","transport":"t","relayed":false,"turn":false,)"
       R"("multiconnect":false,"subflows":-1,"net":""})",
       false},  // negative subflows
      {R"({"kind":"connect","ts":18446744073709551615,"role":"s","transport":"t","relayed":false,"turn":false,)"
       R"("multiconnect":false,"subflows":1,"net":""})",
       true},
      {R"({"kind":"connect","ts":18446744073709551616,"role":"s","transport":"t","relayed":false,"turn":false,)"
       R"("multiconnect":false,"subflows":1,"net":""})",
       false},
      {R"({"kind":"connect","ts":1,"ts":2,"role":"s","transport":"t","relayed":false,"turn":false,)"
       R"("multiconnect":false,"subflows":1,"net":""})",
       false},  // duplicated key
      {R"({"kind":"connect","ts":1,"role":"s","transport":"t","relayed":0,"turn":false,)"
       R"("multiconnect":false,"subflows":1,"net":""})",
       false},  // wrong type
  };
  for (const auto& k : cases) EXPECT_EQ(parse_row(k.json).has_value(), k.ok) << k.json;

  auto row = parse_row(c + R"(,"rungs":[{}]})");
  ASSERT_TRUE(row);
  const auto& cr = std::get<ConnectRow>(*row);
  ASSERT_EQ(cr.rungs.size(), 1u);
  // The inner parentheses are needed: the preprocessor would otherwise split the braces at their
  // commas into extra macro arguments.
  EXPECT_EQ(cr.rungs[0], (RungRow{"", 0, ""}));
  auto tr = parse_row(t + "}");
  ASSERT_TRUE(tr);
  EXPECT_EQ(std::get<TransferRow>(*tr).chunk_size, -4);   // negative chunk size accepted
  EXPECT_EQ(std::get<TransferRow>(*tr).achieved_bps, 7.0);  // integer read as the equal float
}

TEST(DiagnosticRecords, SegmentsAndSaltsRoundTrip) {
  TransferRow t;
  t.ts = 9;
  t.role = "sender";
  t.transport = "quic-direct-v6";
  t.achieved_bps = 1.5e9;
  t.read_bps = 2e9;
  t.bottleneck = "net";
  // The second link has no rate, so the round trip also shows that a missing value comes back
  // missing and not as 0.
  t.links = {{0, 10, 1.0}, {1, 20, std::nullopt}};
  t.hw = HwCeilings{1, 2, 3, 4, 5};
  t.net = "0123456789abcdef";
  ConnectRow c;
  c.ts = 8;
  c.role = "receiver";
  c.transport = "https-relay";
  c.rungs = {{"ice", 12, "Timeout: timed out"}};
  c.net = "fedcba9876543210";
  Segment s{3, {c, t}};
  auto back = parse_segment(segment_json(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // The first 24 characters fix the key order: kind is written first, then ts.
  EXPECT_EQ(row_json(c).substr(0, 24), R"({"kind":"connect","ts":8)");
  // v is required and may not be negative; the document without v is refused further down.
  EXPECT_FALSE(parse_segment(R"({"v":-1,"rows":[]})"));
  EXPECT_FALSE(parse_segment(R"({"v":1,"rows":[{}]})"));  // one unreadable row spoils the file
  EXPECT_FALSE(parse_segment(R"({"rows":[]})"));

  // 43 characters and one "=" make 44, the base64 length of 32 bytes, which is the size a salt has
  // to have.
  Salt salt{std::string(43, 'A') + "=", 7};
  EXPECT_EQ(salt_json(salt), R"({"salt":")" + salt.salt + R"(","since":7})");
  EXPECT_EQ(parse_salt(salt_json(salt)), salt);
  EXPECT_FALSE(parse_salt(R"({"salt":"x"})"));
}

TEST(DiagnosticRecords, LedgerNames) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> n;
  };
  // The number runs from "ledger-" to the next "-" or to ".kvp", so the second file for 42 still
  // counts as 42. A leading "+" is accepted but needs digits after it, a value above UINT64_MAX
  // gives nothing, and upper and lower case are told apart.
  const Case cases[] = {
      {"ledger-42.kvp", 42},
      {"ledger-42-2.kvp", 42},
      {"ledger-+5.kvp", 5},
      {"ledger-18446744073709551615.kvp", UINT64_MAX},
      {"ledger-18446744073709551616.kvp", std::nullopt},
      {"ledger-.kvp", std::nullopt},
      {"ledger-+.kvp", std::nullopt},
      {"ledger--5.kvp", std::nullopt},
      {"ledger-4a.kvp", std::nullopt},
      {"Ledger-42.kvp", std::nullopt},
      {"ledger-42.kvtmp", std::nullopt},
      {"ledger-42.json", std::nullopt},
      {"salt.kvp", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ledger_number(c.name), c.n) << c.name;
}

TEST(DiagnosticRecords, ErrorTextsKeepTheirClassAndLoseAddressesHostsAndPaths) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Scrubbing may take more than strictly needed. A path ends at a blank, so "plans.pdf" is left
  // over and, with its dot, is replaced as a host. For the bracketed IPv6 address, the closing
  // bracket and the port go with the address, which leaves the opening bracket alone.
  const Case cases[] = {
      {"", ""},
      {"connect 192.168.1.5:443: connection refused", "Unknown: connect <addr>: connection refused"},
      {"timed out after 8000 ms", "Timeout: timed out after 8000 ms"},
      {"tls to relay.example.com failed", "Unknown: tls to <host> failed"},
      {"open /home/alice/secret plans.pdf: denied", "Unknown: open <path> <host>: denied"},
      {"dial [2001:db8::1]:443 (fe80::1%eth0) refused", "Unknown: dial [<addr> (<addr>) refused"},
      {"GET https://signal.example.org/v1/room?code=abc failed", "Unknown: GET <url> failed"},
      {"quic: handshake failed", "Quic: quic: handshake failed"},
  };
  for (const auto& c : cases) {
    const std::string got = scrub_error_text(c.in);
    // An empty text gets no class prefix, so there is no ": " to find. npos + 2 would wrap to 1,
    // and substr(1) on an empty string throws, which is why this case leaves the loop early.
    if (std::string_view(c.out).empty()) {
      EXPECT_EQ(got, "");
      continue;
    }
    // The class comes from the shared table; the words after it are what matters here.
    EXPECT_EQ(got.substr(got.find(": ") + 2), std::string(c.out).substr(std::string(c.out).find(": ") + 2)) << c.in;
    // These run for every non-empty case, so an address, host or user name that slips through
    // fails here even if the expected text contained it too.
    EXPECT_EQ(got.find("192.168"), std::string::npos);
    EXPECT_EQ(got.find("example"), std::string::npos);
    EXPECT_EQ(got.find("alice"), std::string::npos);
    EXPECT_EQ(got.find("2001"), std::string::npos);
  }
}

// The flags come from the caller and are not worked out from the name. make_address parses the
// text, so "2001:db8::0:1" is later printed in its short form "2001:db8::1".
nat::NetInterface iface(std::string name, const char* addr, bool usable, bool is_virtual) {
  nat::NetInterface i;
  i.name = std::move(name);
  i.addr = boost::asio::ip::make_address(addr);
  i.usable = usable;
  i.is_virtual = is_virtual;
  return i;
}

TEST(NetworkId, MessageOfTheInterfaceList) {
  struct Case {
    std::vector<nat::NetInterface> list;
    std::string msg;
  };
  // The message lists the usable addresses, sorted and without duplicates, and then an interface
  // name. Virtual interfaces add their address but not their name, so docker0 alone ends in an
  // empty line. In the second case wlan0 is named and not eth1: list order decides, not the
  // alphabet.
  const Case cases[] = {
      {{iface("eth0", "192.168.1.5", true, false), iface("docker0", "172.17.0.1", true, true),
        iface("lo", "127.0.0.1", false, false)},
       "172.17.0.1\n192.168.1.5\neth0"},
      {{iface("wlan0", "10.0.0.2", true, false), iface("wlan0", "2001:db8::0:1", true, false),
        iface("eth1", "10.0.0.2", true, false)},
       "10.0.0.2\n2001:db8::1\nwlan0"},
      {{iface("docker0", "172.17.0.1", true, true)}, "172.17.0.1\n"},
      {{}, "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(network_id_message(c.list), c.msg);
}

// Gives each test an unlocked profile for "alice", diagnostics switched on and empty memory, on
// top of the root folder made by the base class. The diagnostics folder itself does not exist
// until something creates it, and some tests rely on that.
class DiagnosticsFolderTest : public test::ProfileRootTest {
 protected:
  DiagnosticsFolderTest() : ProfileRootTest("agent-diag") {}
  void SetUp() override {
    ProfileRootTest::SetUp();
    unlock();
    set_diagnostics_enabled(true);
    // Held rows and the cached salt outlive a test within the process; left in place, they would
    // change the row counts and identifiers of the next one.
    clear_diagnostics_memory();
  }
  // The order is the reverse of SetUp: diagnostics are cleared while the key and the folder are
  // still there, then the key goes, and the base class comes last.
  void TearDown() override {
    (void)clear_diagnostics();
    core::clear_profile_key();
    ProfileRootTest::TearDown();
  }
  // Always the same user and key bytes, so files sealed before clear_profile_key can be opened
  // again after a second call.
  static void unlock() {
    std::array<std::uint8_t, 32> k{};
    k.fill(7);
    core::unlock_profile("alice", k, 1);
  }
  fs::path diag() const { return dir_ / "diagnostics"; }
  // A folder that does not exist gives an empty list, not an exception, because errors go to ec.
  // Sorting is needed since directory order is unspecified.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(diag(), ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Only ts varies. It is enough to tell rows apart, and the name of a new ledger is taken from
  // it.
  static ConnectRow connect(std::uint64_t ts) {
    ConnectRow c;
    c.ts = ts;
    c.role = "sender";
    c.transport = "quic-direct";
    c.subflows = 1;
    c.net = "0011223344556677";
    return c;
  }
  // A fixed interface list, so two identifiers differ only when the salt behind them differs.
  static std::vector<nat::NetInterface> net() { return {iface("eth0", "192.168.1.5", true, false)}; }
};

TEST_F(DiagnosticsFolderTest, FolderOnlyWithAnActiveKey) {
  EXPECT_FALSE(diagnostics_dir_path().has_value());
  ASSERT_EQ(ensure_diagnostics_dir(), diag());
  EXPECT_EQ(diagnostics_dir_path(), diag());
  // Masking with perms::all leaves just the permission bits; the owner must have full access, and
  // group and others none.
  EXPECT_EQ(fs::status(diag()).permissions() & fs::perms::all, fs::perms::owner_all);
  core::clear_profile_key();
  // Making the folder needs an active key, whereas looking it up only needs a current user and an
  // existing folder.
  EXPECT_FALSE(ensure_diagnostics_dir().has_value());
  EXPECT_EQ(diagnostics_dir_path(), diag());  // found while locked, never made
  core::set_current_user(std::nullopt);
  EXPECT_FALSE(diagnostics_dir_path().has_value());
  core::set_current_user("alice");
  fs::remove_all(diag());
  // A plain file now sits at the folder's path; the lookup has to check the type and not just that
  // something exists.
  std::ofstream(diag()) << "file";
  EXPECT_FALSE(diagnostics_dir_path().has_value());
  fs::remove(diag());
}

TEST_F(DiagnosticsFolderTest, RowsGoToSealedLedgersAndWaitInMemoryWhileLocked) {
  record_diag_row(connect(1000));
  record_diag_row(connect(1001));
  EXPECT_EQ(diag_row_count(), 0u);
  // Both rows are in one file: its name comes from the first row's ts, and the row for 1001 was
  // added to it.
  ASSERT_EQ(files(), std::vector<std::string>{"ledger-1000.kvp"});
  EXPECT_EQ(test::slurp(diag() / "ledger-1000.kvp").substr(0, 4), "KVP1");
  auto seg = read_ledger_file(diag() / "ledger-1000.kvp");
  // Two checks: the outer value says whether the file could be read, the inner one whether it held
  // a segment.
  ASSERT_TRUE(seg && *seg);
  ASSERT_EQ((*seg)->rows.size(), 2u);
  EXPECT_EQ(std::get<ConnectRow>((*seg)->rows[1]).ts, 1001u);

  core::clear_profile_key();
  record_diag_row(connect(1002));
  EXPECT_EQ(diag_row_count(), 1u);
  EXPECT_FALSE(read_ledger_file(diag() / "ledger-1000.kvp").has_value());  // locked: a failure

  unlock();
  // Recording after the unlock also writes the row held in memory, and writes it first, so the
  // file ends up in the order 1000, 1001, 1002, 1003.
  record_diag_row(connect(1003));
  EXPECT_EQ(diag_row_count(), 0u);
  seg = read_ledger_file(diag() / "ledger-1000.kvp");
  ASSERT_TRUE(seg && *seg);
  ASSERT_EQ((*seg)->rows.size(), 4u);
  EXPECT_EQ(std::get<ConnectRow>((*seg)->rows[2]).ts, 1002u);
  EXPECT_EQ(std::get<ConnectRow>((*seg)->rows[3]).ts, 1003u);
}

TEST_F(DiagnosticsFolderTest, FullOrDamagedLedgerStartsANewFile) {
  // push_diag_row only places rows in memory and writes no file, which is how a full ledger's
  // worth is gathered before the first write.
  for (std::size_t i = 0; i < kLedgerRowsPerFile; ++i) push_diag_row(connect(2000));
  core::clear_profile_key();
  unlock();
  record_diag_row(connect(2000));  // 512 held + 1: more than one file holds
  EXPECT_EQ(files(), (std::vector<std::string>{"ledger-2000.kvp"}));
  // The ledger for 2000 is already over its limit, so this row may not be added there and opens a
  // file under its own ts.
  record_diag_row(connect(2100));
  EXPECT_EQ(files(), (std::vector<std::string>{"ledger-2000.kvp", "ledger-2100.kvp"}));
  // The text is sealed properly, so the file opens but its content does not parse. The next row
  // must leave it untouched, and as the name ledger-2100 is taken, the new file gets the suffix
  // -2.
  ASSERT_TRUE(core::write_profile_file(diag() / "ledger-2100.kvp", "not json").has_value());
  record_diag_row(connect(2100));
  // The suffixed name sorts first because "-" comes before "." in ASCII.
  EXPECT_EQ(files(), (std::vector<std::string>{"ledger-2000.kvp", "ledger-2100-2.kvp", "ledger-2100.kvp"}));
}

TEST_F(DiagnosticsFolderTest, ClearDeletesLedgersSaltAndTemporariesOnly) {
  ASSERT_TRUE(ensure_diagnostics_dir());
  // ledger-6-x.kvp goes too, so the part after the number need not be numeric. Files with other
  // extensions stay, even when the name starts like a ledger.
  for (const char* n : {"ledger-5.kvp", "ledger-6-x.kvp", "salt.kvp", "a.kvtmp", "notes.txt", "ledger-7.json"})
    std::ofstream(diag() / n) << "x";
  push_diag_row(connect(1));
  (void)network_id_for(net(), 100);
  ASSERT_TRUE(cached_salt());
  EXPECT_EQ(clear_diagnostics(), std::nullopt);
  EXPECT_EQ(files(), (std::vector<std::string>{"ledger-7.json", "notes.txt"}));
  EXPECT_EQ(diag_row_count(), 0u);
  EXPECT_FALSE(cached_salt());
  // Without a current user there is no folder to clear, but rows in memory must be dropped all the
  // same.
  core::set_current_user(std::nullopt);
  push_diag_row(connect(1));
  EXPECT_EQ(clear_diagnostics(), std::nullopt);  // no folder: still success
  EXPECT_EQ(diag_row_count(), 0u);
  // Restored because the current user is shared by the whole process and TearDown still has this
  // user's folder to clear.
  core::set_current_user("alice");
}

TEST_F(DiagnosticsFolderTest, InMemoryRowsAreCappedAndDroppedWhenSwitchedOff) {
  for (std::uint64_t i = 0; i < kMaxDiagRows; ++i) push_diag_row(connect(i));
  // Memory is full with ts 0 to kMaxDiagRows - 1, so this row pushes out the oldest: the front
  // becomes ts 1 and the count stays the same.
  push_diag_row(connect(99999));
  auto rows = diag_rows();
  ASSERT_EQ(rows.size(), kMaxDiagRows);
  EXPECT_EQ(std::get<ConnectRow>(rows.front()).ts, 1u);
  EXPECT_EQ(std::get<ConnectRow>(rows.back()).ts, 99999u);
  // Switching off discards the held rows at once; switching on again does not bring them back.
  set_diagnostics_enabled(false);
  EXPECT_EQ(diag_row_count(), 0u);
  set_diagnostics_enabled(true);
  EXPECT_EQ(diag_row_count(), 0u);
}

TEST_F(DiagnosticsFolderTest, SaltFreshnessAndRenewal) {
  // The time is passed in, so ages can be set to the second without a clock.
  const std::uint64_t t0 = 1'700'000'000;
  const std::string id0 = network_id_for(net(), t0);
  EXPECT_EQ(id0.size(), 16u);
  EXPECT_EQ(id0.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto stored = core::read_profile_file(diag() / "salt.kvp");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(test::slurp(diag() / "salt.kvp").substr(0, 4), "KVP1");
  auto salt = parse_salt(**stored);
  ASSERT_TRUE(salt);
  EXPECT_EQ(salt->since, t0);
  EXPECT_EQ(salt->salt.size(), 44u);

  struct Case {
    std::uint64_t now;
    bool same;
  };
  // Against the salt made at t0: the cache answers, then the file is asked once it is stale.
  const Case cases[] = {{t0, true}, {t0 + kSaltMaxAgeSecs, true}, {t0 + kSaltMaxAgeSecs + 1, false}};
  // An age of exactly kSaltMaxAgeSecs still counts as fresh; one second more makes the salt stale
  // and the identifier changes.
  for (const auto& c : cases) {
    clear_diagnostics_memory();  // cache empty: the stored salt is what decides
    // Written again for every case so that each starts from the same stored salt, whatever the one
    // before left on disk.
    ASSERT_TRUE(core::write_profile_file(diag() / "salt.kvp", salt_json(*salt)).has_value());
    EXPECT_EQ(network_id_for(net(), c.now) == id0, c.same) << c.now;
  }
  // A stored salt dated in the future, or not 32 bytes, is replaced and written anew.
  const std::array<std::uint8_t, 31> b31{};
  const std::array<std::uint8_t, 33> b33{};
  // One salt from the future and two of the wrong length, one byte either side of 32. Each has to
  // be replaced in the file as well, not only passed over for this call.
  const Salt bad[] = {{salt->salt, t0 + 10}, {core::base64_encode(b31), t0}, {core::base64_encode(b33), t0}};
  for (const auto& b : bad) {
    clear_diagnostics_memory();
    ASSERT_TRUE(core::write_profile_file(diag() / "salt.kvp", salt_json(b)).has_value());
    EXPECT_NE(network_id_for(net(), t0), id0);
    auto now_stored = parse_salt(**core::read_profile_file(diag() / "salt.kvp"));
    ASSERT_TRUE(now_stored);
    EXPECT_NE(now_stored->salt, b.salt);
    EXPECT_TRUE(salt_is_fresh(*now_stored, t0));
  }
  // The cache keeps a salt for the process: the file is not read again while it is fresh.
  const std::string cached = network_id_for(net(), t0);
  // The file gets the original salt back. If it were read again the result would be id0, but the
  // salt in use since the loop is a different one, so equality with cached shows that memory
  // answered.
  ASSERT_TRUE(core::write_profile_file(diag() / "salt.kvp", salt_json(*salt)).has_value());
  EXPECT_EQ(network_id_for(net(), t0 + 5), cached);
}

TEST_F(DiagnosticsFolderTest, LockedProfileGetsAnIdentifierWithoutASaltFile) {
  core::clear_profile_key();
  const std::string a = network_id_for(net(), 1'700'000'000);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_FALSE(fs::exists(diag() / "salt.kvp"));
  // The salt made while locked is kept in memory, so the identifier stays the same between calls
  // even though nothing was saved.
  EXPECT_EQ(network_id_for(net(), 1'700'000'100), a);
  unlock();
  (void)clear_diagnostics();
  // Clearing dropped the salt held in memory, so with the key active a new one is made, and this
  // one is written to the file.
  EXPECT_NE(network_id_for(net(), 1'700'000'200), a);
  EXPECT_TRUE(fs::exists(diag() / "salt.kvp"));
}

TEST_F(DiagnosticsFolderTest, ConnectRecordBecomesAScrubbedRow) {
  ConnectRecord r;
  r.ts = 3;
  r.role = "receiver";
  r.transport = "quic-turn";
  r.relayed = true;
  r.turn = true;
  r.subflows = 2;
  // One error with an address and one empty: the first must come out with a placeholder, the
  // second must remain empty and gain no class prefix.
  r.rungs = {{"ice", 4000, "connect 203.0.113.9:3478: timed out"}, {"https", 10, ""}};
  r.net = "0123456789abcdef";
  ConnectRow c = connect_row_from(r);
  EXPECT_EQ(c.rungs[0].rung, "ice");
  EXPECT_EQ(c.rungs[0].ms, 4000u);
  EXPECT_EQ(c.rungs[0].err.find("203.0.113.9"), std::string::npos) << c.rungs[0].err;
  EXPECT_NE(c.rungs[0].err.find("<addr>"), std::string::npos) << c.rungs[0].err;
  EXPECT_EQ(c.rungs[1].err, "");
  EXPECT_TRUE(c.relayed && c.turn);
  EXPECT_EQ(c.subflows, 2u);
}


TEST(TransferRecord, StageRatesBottleneckAndLinksFromTheProgressTotals) {
  PeerSession s;
  s.relayed = true;
  s.route_kind = 2;
  s.session_flag->store(true);  // the relay throttled the transfer
  auto p = make_progress();
  p->done_bytes = 8'000'000;
  p->read_bytes = 8'000'000;
  p->read_ns = 2'000'000'000;   // 4 MB/s
  p->hash_ns = 1'000'000'000;   // 8 MB/s
  p->wire_bytes = 8'000'000;
  p->send_ns = 4'000'000'000;   // 2 MB/s: the slowest
  p->disk_written_bytes = 5;    // a receiver's counters do not count for a sender
  p->disk_write_ns = 1;
  // Role 0 is the sender, 2000 is the wall time in milliseconds and 77 becomes ts. The achieved
  // rate is 8,000,000 bytes over 2 s = 4e6 bytes per second.
  TransferRow r = transfer_row_from(s, *p, 0, 2000, 77);
  EXPECT_EQ(r.ts, 77u);
  EXPECT_EQ(r.role, "sender");
  EXPECT_EQ(r.transport, route_label(s));
  EXPECT_TRUE(r.relayed);
  EXPECT_TRUE(r.relay_limited);
  EXPECT_EQ(r.bytes, 8'000'000u);
  EXPECT_DOUBLE_EQ(r.achieved_bps, 4e6);
  EXPECT_DOUBLE_EQ(*r.read_bps, 4e6);
  EXPECT_DOUBLE_EQ(*r.hash_bps, 8e6);
  EXPECT_FALSE(r.codec_bps.has_value());  // nothing compressed
  EXPECT_DOUBLE_EQ(*r.net_bps, 2e6);
  EXPECT_FALSE(r.write_bps.has_value());
  // The lowest stage rate wins: 2e6 for net against 4e6 for read and 8e6 for hash.
  EXPECT_EQ(r.bottleneck, "net");
  EXPECT_TRUE(r.links.empty());
  EXPECT_FALSE(r.hw.has_value());  // no benchmark report yet
  // Held for the whole process and copied into rows built from now on, which is why it is reset
  // before the test ends.
  set_hw_ceilings(HwCeilings{3e9, 1.5e9, 2e9, 2.5e9, 1.8e9});

  s.bonded = true;
  // Link 1 stays at zero and is left out of the row, so the second entry has to carry index 2, its
  // real number and not its position in the list.
  p->link_bytes[0] = 3'000'000;
  p->link_bytes[2] = 5'000'000;
  p->recv_verify_ns = 500'000'000;
  p->disk_written_bytes = 8'000'000;
  p->disk_write_ns = 4'000'000'000;
  // Built from the same counters with role 1, so the stages of a receiver count now: verify is
  // 8,000,000 bytes in 0.5 s = 16e6, write is 8,000,000 in 4 s = 2e6. The read figures are still
  // set but must not appear.
  r = transfer_row_from(s, *p, 1, 0, 1);
  EXPECT_EQ(r.role, "receiver");
  EXPECT_DOUBLE_EQ(*r.verify_bps, 16e6);
  EXPECT_DOUBLE_EQ(*r.write_bps, 2e6);
  EXPECT_FALSE(r.read_bps.has_value());
  EXPECT_EQ(r.bottleneck, "write");
  ASSERT_EQ(r.links.size(), 2u);
  EXPECT_EQ(r.links[1].index, 2u);
  EXPECT_EQ(r.links[1].bytes, 5'000'000u);
  EXPECT_TRUE(std::isfinite(r.achieved_bps));  // a zero wall time is read as 1 ms
  ASSERT_TRUE(r.hw.has_value());
  EXPECT_EQ(r.hw->disk_write_bps, 1.5e9);
  EXPECT_EQ(r.hw->crypto_chacha_bps, 1.8e9);
  set_hw_ceilings(std::nullopt);
  // What it writes reads back as the same record.
  r.net = "0123456789abcdef";
  auto back = parse_row(row_json(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<TransferRow>(*back), r);
}

TEST_F(DiagnosticsFolderTest, FinishedTransferIsRecordedOnlyWhileSwitchedOn) {
  runtime::Runtime rt(2, 1);
  PeerSession s;
  auto p = make_progress();
  p->done_bytes = 10;
  set_diagnostics_enabled(false);
  // Waiting here keeps s and p alive until the task has finished with them.
  rt.spawn(record_finished_transfer(s, *p, 1, std::chrono::steady_clock::now())).wait();
  EXPECT_FALSE(fs::exists(diag()));  // nothing built, no salt made
  set_diagnostics_enabled(true);
  rt.spawn(record_finished_transfer(s, *p, 1, std::chrono::steady_clock::now())).wait();
  auto names = files();
  ASSERT_EQ(names.size(), 2u);  // one ledger and the salt
  // files() is sorted and "ledger-" comes before "salt.kvp", so the first name is the ledger.
  auto seg = read_ledger_file(diag() / names[0]);
  ASSERT_TRUE(seg && *seg);
  ASSERT_EQ((*seg)->rows.size(), 1u);
  const auto& t = std::get<TransferRow>((*seg)->rows[0]);
  EXPECT_EQ(t.bytes, 10u);
  EXPECT_EQ(t.net.size(), 16u);
}

}  // namespace
}  // namespace kavri::agent::diag
