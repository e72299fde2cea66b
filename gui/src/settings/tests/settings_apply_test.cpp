// Applying settings: every key's rule over a state that holds non-default values, then what
// reaches the process-wide values.
#include <gtest/gtest.h>

#include <functional>

#include <kavri/agent/usage.hpp>
#include <kavri/test/scoped_env.hpp>

#include "i18n/i18n.hpp"
#include "settings/settings_apply.hpp"
#include "settings/settings_units.hpp"

namespace kavri::gui {
namespace {

using agent::Codec;
using agent::SecurityLevel;
using transport::CipherChoice;

// Checks how a parsed settings record is merged into a GUI state and a set of process switches,
// and how the merged values then reach process-wide storage. The table tests call
// apply_settings_to on local objects filled with marker values, so whether a key was kept,
// replaced, cleared or clamped can be read from the result. The ApplyPublish tests call
// apply_settings instead, which also changes global values, so their fixture puts those back after
// each test. The benchmark text is a bare JSON object that tests splice in as the value of
// "hw_bench", closing the outer brace themselves.
const char* kReport =
    R"({"when_ms":5,"mib":1024,"dir":"/d","disk":[1,2,3,4,5,6,7,8],"hash_bps":1,"crypto_bps":1e9,)"
    R"("crypto_chacha_bps":1.2e9})";

// A state in which every field differs from its built-in default, so that "kept" shows.
SettingsState held_state() {
  // Fields not assigned below, such as relay and the other on/off flags, stay as the default state
  // sets them.
  SettingsState s = default_settings_state("/home/u/Downloads");
  s.held_settings_rev = 3;
  s.language = "pl";
  s.signal = "wss://held.example/ws";
  s.transport = TransportChoice::Https;
  s.cipher = CipherChoice::kAes256;
  s.web_seed_s3 = "mirror";
  // The order counts, because the table compares whole vectors. The same two addresses in the same
  // order are repeated in held_ifaces.
  s.selected_ifaces = {"192.168.1.2", "10.0.0.9"};
  s.compress_codec = Codec::kZstd;
  // Held apart from compress_codec because "off" changes only one of them: compress_codec becomes
  // kNone while remembered_codec stays kZstd. Naming a real codec such as "lz4" moves both.
  s.remembered_codec = Codec::kZstd;
  s.compress_level = CompressLevel::Fast;
  s.theme = "dark";
  // The profile is the user's choice and may be absent; active_security_level is the level in
  // force. Both hold Simple, so a record that clears the choice can be told from one that changes
  // the level.
  s.security_profile = SecurityLevel::Simple;
  s.active_security_level = SecurityLevel::Simple;
  s.out_dir = "/held/out";
  s.cloud.dest_dir = "/held/cloud";
  // Auto is held so that two outcomes stay distinct: an unknown lane such as "warp" leaves Auto,
  // while an empty string selects Http1.
  s.cloud.http_mode = HttpMode::Auto;
  s.storage.dest_dir = "/held/s3";
  s.storage.parallelism = 4;
  // Multipath and the interface list are applied as a pair. Both start non-empty so that a record
  // naming just one of them visibly resets the other.
  s.storage.multipath = true;
  s.storage.ifaces = {"10.1.1.1"};
  s.speedtest.server = "https://held.example";
  s.speedtest.transport = SpeedtestTransport::Https;
  s.speedtest.streams = 3;
  s.speedtest.secs = 4;
  agent::BenchReport r;
  // The folder name serves as a marker: the "report kept" case recognises this very report by it.
  r.dir = "held";
  s.bench_report = r;
  return s;
}

// Starting values for the switches that live outside the state. The speed unit is MBs, so a
// fall-back to Mbps on an unknown spelling cannot be mistaken for a kept value; GB does the same
// for the fall-back to MB.
ProcessSwitches held_switches() {
  ProcessSwitches sw;
  sw.speed_units = SpeedUnits::MBs;
  sw.storage_units = StorageUnits::GB;
  sw.security_level = SecurityLevel::Simple;
  return sw;
}

// One row of the table: JSON text to apply, and a predicate that sees both the state and the
// switches afterwards. Rows are independent, so the same record may appear several times with
// different predicates, as "{}" does.
struct Case {
  const char* record;
  std::function<bool(const SettingsState&, const ProcessSwitches&)> holds;
  // Printed with the record when the predicate fails, since a bare true/false check would not tell
  // which row it was.
  const char* what;
};

// Unknown words are not handled alike. Transport, cipher, codec and compression level keep the
// held value, whereas speed units, storage units and the speed test transport fall back to Mbps,
// MB and Quic. Matching is case-sensitive, except that the cloud lane is trimmed and case-folded,
// so " H2 " gives H2Adaptive. Numbers are clamped rather than refused: S3 parallelism to 1..32 (0
// becomes 1, 33 becomes 32), streams to 1..16 and seconds to 1..20.
TEST(ApplySettings, EveryKeyByItsRule) {
  using S = const SettingsState&;
  using W = const ProcessSwitches&;
  // Captured by reference in the "bond list kept" row, so it must outlive the table.
  const std::vector<std::string> held_ifaces = {"192.168.1.2", "10.0.0.9"};
  // An empty string keeps the held language, signal address, folders and speed test server, but
  // clears web_seed_s3. Some keys are read together. An unusable theme is decided by dark_mode:
  // true gives "dark", false gives "light", absent gives "auto". An S3 list without its flag turns
  // multipath off, a flag without a list empties the list, and only when both are missing is the
  // held pair kept.
  const Case cases[] = {
      {R"({"settings_rev":7})", [](S s, W) { return s.held_settings_rev == 7u; }, "revision taken"},
      {"{}", [](S s, W) { return !s.held_settings_rev; }, "no revision: none held"},
      {R"({"language":"de"})", [](S s, W) { return s.language == "de"; }, "language"},
      {R"({"language":""})", [](S s, W) { return s.language == "pl"; }, "empty language kept"},
      {R"({"signal":"wss://x.example/ws"})", [](S s, W) { return s.signal == "wss://x.example/ws"; }, "signal"},
      {R"({"signal":""})", [](S s, W) { return s.signal == "wss://held.example/ws"; }, "empty signal kept"},
      {R"({"transport":"quic"})", [](S s, W) { return s.transport == TransportChoice::Quic; }, "transport"},
      {R"({"transport":"auto"})", [](S s, W) { return s.transport == TransportChoice::Auto; }, "transport auto"},
      {R"({"transport":"QUIC"})", [](S s, W) { return s.transport == TransportChoice::Https; }, "transport case"},
      {R"({"transport":" quic"})", [](S s, W) { return s.transport == TransportChoice::Https; }, "transport space"},
      {R"({"cipher":"chacha20"})", [](S s, W) { return s.cipher == CipherChoice::kChaCha20; }, "cipher"},
      {R"({"cipher":"aes128"})", [](S s, W) { return s.cipher == CipherChoice::kAes128; }, "cipher aes128"},
      {R"({"cipher":"AES128"})", [](S s, W) { return s.cipher == CipherChoice::kAes256; }, "cipher case"},
      {R"({"relay":true,"no_fallback":true,"allow_fanout":true,"force_turn":true,"multiconnect":true})",
       [](S s, W) { return s.relay && s.no_fallback && s.allow_fanout && s.force_turn && s.multiconnect; },
       "connection flags"},
      {R"({"web_seed_s3":""})", [](S s, W) { return s.web_seed_s3.empty(); }, "empty mirror clears"},
      {R"({"web_seed_s3":"b2"})", [](S s, W) { return s.web_seed_s3 == "b2"; }, "mirror"},
      {R"({"selected_ifaces":["10.0.0.1"]})",
       [](S s, W) { return s.selected_ifaces == std::vector<std::string>{"10.0.0.1"}; }, "bond list replaced"},
      {R"({"selected_ifaces":[]})", [](S s, W) { return s.selected_ifaces.empty(); }, "bond list emptied"},
      {"{}", [&](S s, W) { return s.selected_ifaces == held_ifaces; }, "bond list kept"},
      {R"({"bandwidth_mbps":12.5})", [](S s, W) { return s.bandwidth_mbps == 12.5; }, "bandwidth"},
      {R"({"compress_codec":"lz4"})",
       [](S s, W) { return s.compress_codec == Codec::kLz4 && s.remembered_codec == Codec::kLz4; }, "lz4"},
      {R"({"compress_codec":"off"})",
       [](S s, W) { return s.compress_codec == Codec::kNone && s.remembered_codec == Codec::kZstd; }, "off"},
      {R"({"compress_codec":"LZ4"})",
       [](S s, W) { return s.compress_codec == Codec::kZstd && s.remembered_codec == Codec::kZstd; }, "codec case"},
      {R"({"compress_level":"max"})", [](S s, W) { return s.compress_level == CompressLevel::Max; }, "level"},
      {R"({"compress_level":"MAX"})", [](S s, W) { return s.compress_level == CompressLevel::Fast; }, "level case"},
      {R"({"dark_mode":false})", [](S s, W) { return !s.dark_mode && s.theme == "light"; }, "dark off, no theme"},
      {R"({"theme":"light","dark_mode":true})", [](S s, W) { return s.theme == "light" && s.dark_mode; }, "theme"},
      {R"({"theme":"DARK","dark_mode":true})", [](S s, W) { return s.theme == "dark"; }, "theme case, dark"},
      {R"({"theme":"DARK"})", [](S s, W) { return s.theme == "auto"; }, "theme case, no dark flag"},
      {R"({"theme":"sepia","dark_mode":false})", [](S s, W) { return s.theme == "light"; }, "unknown theme"},
      {"{}", [](S s, W) { return s.theme == "auto"; }, "no theme, no dark flag"},
      {R"({"speed_units":"mbps"})", [](S, W w) { return w.speed_units == SpeedUnits::Mbps; }, "speed mbps"},
      {R"({"speed_units":"MBS"})", [](S, W w) { return w.speed_units == SpeedUnits::Mbps; }, "speed case"},
      {"{}", [](S, W w) { return w.speed_units == SpeedUnits::MBs; }, "speed kept"},
      {R"({"speed_units":"mbs","storage_units":"mib"})",
       [](S, W w) { return w.speed_units == SpeedUnits::MBs && w.storage_units == StorageUnits::MiB; }, "units"},
      {R"({"storage_units":"GB"})", [](S, W w) { return w.storage_units == StorageUnits::MB; }, "storage case"},
      {R"({"storage_units":"gb"})", [](S, W w) { return w.storage_units == StorageUnits::GB; }, "storage gb"},
      {R"({"resume_on_start":true,"show_start_page":false,"auto_update":true,"tag_enabled":false,)"
       R"("gen_words":true,"share_usage":false,"share_diagnostics":false,"diagnostics_enabled":false})",
       [](S s, W) {
         return s.resume_on_start && !s.show_start_page && s.auto_update && !s.tag_enabled && s.gen_words &&
                !s.share_usage && !s.share_diagnostics && !s.diagnostics_enabled;
       },
       "general flags"},
      {R"({"security_profile":"paranoid"})",
       [](S s, W w) {
         // The level has to arrive in three places: the choice, the level in force and the process
         // switch. Checking one alone would miss a partial update.
         return s.security_profile == SecurityLevel::Paranoid && s.active_security_level == SecurityLevel::Paranoid &&
                w.security_level == SecurityLevel::Paranoid;
       },
       "paranoid"},
      {R"({"security_profile":"standard"})",
       [](S s, W w) { return s.security_profile == SecurityLevel::Standard && w.security_level == SecurityLevel::Standard; },
       "standard"},
      {R"({"security_profile":"Paranoid"})",
       [](S s, W w) {
         // "Paranoid" with a capital is no known level. It removes the choice but must not lower
         // or raise the protection already in force, so both levels stay Simple.
         return !s.security_profile && s.active_security_level == SecurityLevel::Simple &&
                w.security_level == SecurityLevel::Simple;
       },
       "unknown level: none chosen, levels kept"},
      {"{}", [](S s, W) { return !s.security_profile; }, "no level: the chooser shows"},
      {R"({"enforce_verification":true})", [](S, W w) { return w.enforce_verification; }, "enforce"},
      {R"({"out_dir":"/o","cloud_dest_dir":"/c","s3_dest_dir":"/s"})",
       [](S s, W) { return s.out_dir == "/o" && s.cloud.dest_dir == "/c" && s.storage.dest_dir == "/s"; }, "folders"},
      {R"({"out_dir":"","cloud_dest_dir":"","s3_dest_dir":""})",
       [](S s, W) {
         return s.out_dir == "/held/out" && s.cloud.dest_dir == "/held/cloud" && s.storage.dest_dir == "/held/s3";
       },
       "empty folders kept"},
      {R"({"cloud_quic":true})", [](S s, W) { return s.cloud.quic; }, "cloud quic"},
      {R"({"cloud_http_mode":""})", [](S s, W) { return s.cloud.http_mode == HttpMode::Http1; }, "empty lane"},
      {R"({"cloud_http_mode":" H2 "})", [](S s, W) { return s.cloud.http_mode == HttpMode::H2Adaptive; }, "lane"},
      {R"({"cloud_http_mode":"warp"})", [](S s, W) { return s.cloud.http_mode == HttpMode::Auto; }, "lane kept"},
      {R"({"s3_parallelism":0})", [](S s, W) { return s.storage.parallelism == 1u; }, "parallelism 0"},
      {R"({"s3_parallelism":33})", [](S s, W) { return s.storage.parallelism == 32u; }, "parallelism 33"},
      {R"({"s3_parallelism":18446744073709551615})", [](S s, W) { return s.storage.parallelism == 32u; }, "max"},
      {R"({"s3_parallelism":5})", [](S s, W) { return s.storage.parallelism == 5u; }, "parallelism 5"},
      {R"({"s3_ifaces":["10.2.2.2"]})",
       [](S s, W) { return !s.storage.multipath && s.storage.ifaces == std::vector<std::string>{"10.2.2.2"}; },
       "s3 list alone: multipath off"},
      {R"({"s3_multipath":true})", [](S s, W) { return s.storage.multipath && s.storage.ifaces.empty(); },
       "s3 flag alone: list emptied"},
      {"{}",
       [](S s, W) { return s.storage.multipath && s.storage.ifaces == std::vector<std::string>{"10.1.1.1"}; },
       "s3 pair kept"},
      {R"({"speedtest_server":""})", [](S s, W) { return s.speedtest.server == "https://held.example"; }, "server"},
      {R"({"speedtest_server":"https://st.example"})", [](S s, W) { return s.speedtest.server == "https://st.example"; },
       "server set"},
      {R"({"speedtest_transport":"HTTPS"})", [](S s, W) { return s.speedtest.transport == SpeedtestTransport::Quic; },
       "plane case"},
      {R"({"speedtest_transport":"https"})",
       [](S s, W) { return s.speedtest.transport == SpeedtestTransport::Https; }, "plane"},
      {R"({"speedtest_streams":0,"speedtest_secs":0})",
       [](S s, W) { return s.speedtest.streams == 1u && s.speedtest.secs == 1u; }, "zero clamps"},
      {R"({"speedtest_streams":64,"speedtest_secs":21})",
       [](S s, W) { return s.speedtest.streams == 16u && s.speedtest.secs == 20u; }, "upper clamps"},
      {R"({"speedtest_streams":16,"speedtest_secs":20})",
       [](S s, W) { return s.speedtest.streams == 16u && s.speedtest.secs == 20u; }, "at the bounds"},
      {R"({"speedtest_multiconnect":true})", [](S s, W) { return s.speedtest.multiconnect; }, "st multiconnect"},
      {"{}", [](S s, W) { return s.bench_report && s.bench_report->dir == "held"; }, "report kept"},
      {R"({"hw_bench":"fast"})", [](S s, W) { return !s.bench_report; }, "string clears the report"},
      {R"({"hw_bench":12})", [](S s, W) { return !s.bench_report; }, "number clears the report"},
  };
  for (const auto& c : cases) {
    // Fresh copies for each row; otherwise a value set by one row would pass for a held value in
    // the next.
    SettingsState s = held_state();
    ProcessSwitches sw = held_switches();
    // Every record here must parse, including those with unknown words or a benchmark of the wrong
    // type. Such values are dealt with when applied, not refused by the parser.
    apply_settings_to(s, sw, parse_app_settings(c.record).value());
    EXPECT_TRUE(c.holds(s, sw)) << c.what << ": " << c.record;
  }

  SettingsState s = held_state();
  ProcessSwitches sw = held_switches();
  // Stands outside the table because this text is joined at run time, while a row stores only a
  // pointer to its text.
  apply_settings_to(s, sw, parse_app_settings(std::string(R"({"hw_bench":)") + kReport + "}").value());
  // Stops the test here if no report was taken, because the next line dereferences it.
  ASSERT_TRUE(s.bench_report.has_value());
  EXPECT_EQ(s.bench_report->crypto_chacha_bps, 1.2e9);
}

// Passes a default-constructed record directly, without the parser. For the three values in the
// name, absence carries a meaning of its own: no revision held, theme "auto", no level chosen.
// Elsewhere an absent key leaves the held value alone.
TEST(ApplySettings, AnEmptyRecordChangesOnlyTheRevisionThemeAndLevelChoice) {
  SettingsState s = held_state();
  ProcessSwitches sw = held_switches();
  apply_settings_to(s, sw, AppSettings{});
  SettingsState want = held_state();
  want.held_settings_rev.reset();
  want.theme = "auto";
  want.security_profile.reset();
  EXPECT_EQ(s.language, want.language);
  EXPECT_EQ(s.selected_ifaces, want.selected_ifaces);
  EXPECT_EQ(s.theme, "auto");
  EXPECT_FALSE(s.security_profile.has_value());
  EXPECT_FALSE(s.held_settings_rev.has_value());
  // Losing the choice does not lose the level: the state and the switch below both stay at Simple.
  EXPECT_EQ(s.active_security_level, SecurityLevel::Simple);
  EXPECT_EQ(sw.speed_units, SpeedUnits::MBs);
  EXPECT_EQ(sw.storage_units, StorageUnits::GB);
  EXPECT_EQ(sw.security_level, SecurityLevel::Simple);
}

// Fixture for tests that write process-wide values, which outlive a test and would otherwise leak
// into later tests of the same program.
class ApplyPublish : public ::testing::Test {
 protected:
  // Runs after the test body even when an assertion ended it early.
  void TearDown() override {
    agent::set_security_level(1);
    agent::set_enforce_verification(false);
    agent::set_share_usage(true);
    agent::set_share_diagnostics(true);
    transport::set_cipher_choice(CipherChoice::kAuto);
    // The rates need an explicit reset, because applying a record without a usable report leaves
    // them untouched.
    transport::set_cipher_bench(0, 0);
    set_process_units(SpeedUnits::Mbps, StorageUnits::MB);
    resolve_ui_language("en");
  }
};

// Applies two records in turn. The first moves the globals away from their defaults, so that the
// second can show which of them are written again from the state and which survive.
TEST_F(ApplyPublish, ProcessWideValuesFollowTheState) {
  SettingsState s = default_settings_state("/d");
  // The leading std::string makes each + a string concatenation; two plain character pointers
  // could not be added. The text ends with the "hw_bench" key, followed by the report and the
  // closing brace.
  apply_settings(s, parse_app_settings(std::string(R"({"security_profile":"paranoid","enforce_verification":true,)") +
                                       R"("cipher":"chacha20","share_usage":false,"share_diagnostics":false,)" +
                                       R"("language":"de","speed_units":"mbs","storage_units":"gb","hw_bench":)" +
                                       kReport + "}")
                        .value());
  EXPECT_EQ(agent::security_level(), 2);
  EXPECT_TRUE(agent::enforce_verification());
  EXPECT_EQ(transport::cipher_choice(), CipherChoice::kChaCha20);
  // The report's crypto_bps becomes the AES-GCM rate and crypto_chacha_bps the ChaCha20 rate, so
  // two different figures show that they are not swapped.
  EXPECT_EQ(transport::cipher_bench().aes_gcm_bps, 1e9);
  EXPECT_EQ(transport::cipher_bench().chacha_bps, 1.2e9);
  EXPECT_FALSE(agent::share_usage());
  EXPECT_FALSE(agent::share_diagnostics());
  EXPECT_EQ(process_speed_units(), SpeedUnits::MBs);
  EXPECT_EQ(process_storage_units(), StorageUnits::GB);
  EXPECT_EQ(ui_language(), "de");

  // Another user's empty record: the values held by the fresh state are published again,
  // the level stays and the benchmark rates stay without a report.
  test::ScopedEnv lang("LANGUAGE", "sv:en");
  // Both variables must be in place before the second apply, since the language "auto" is resolved
  // during that call. LANGUAGE is a priority list separated by colons, so "sv:en" yields "sv".
  test::ScopedEnv all("LC_ALL", nullptr);
  SettingsState fresh = default_settings_state("/d");
  apply_settings(fresh, AppSettings{});
  EXPECT_EQ(agent::security_level(), 2);
  // The empty record names no sharing key, so the change from false back to true can only come
  // from the fresh state's own value.
  EXPECT_TRUE(agent::share_usage());
  EXPECT_TRUE(agent::share_diagnostics());
  EXPECT_EQ(transport::cipher_choice(), CipherChoice::kAuto);
  EXPECT_EQ(transport::cipher_bench().chacha_bps, 1.2e9);
  EXPECT_EQ(ui_language(), "sv");  // "auto" follows the locale
}

TEST_F(ApplyPublish, AnUnreadableBenchmarkKeepsTheRates) {
  // Rates that differ from each other, from zero and from those in the shared report, so that a
  // kept value is recognisable.
  transport::set_cipher_bench(3e9, 4e9);
  SettingsState s = default_settings_state("/d");
  apply_settings(s, parse_app_settings(R"({"hw_bench":"fast"})").value());
  EXPECT_FALSE(s.bench_report.has_value());
  EXPECT_EQ(transport::cipher_bench().aes_gcm_bps, 3e9);

  // A report without its ChaCha20 figure is taken and leaves the rates as well.
  apply_settings(s, parse_app_settings(R"({"hw_bench":{"when_ms":1,"mib":1,"dir":"/d","disk":[1,2,3,4,5,6,7,8],)"
                                       R"("hash_bps":1,"crypto_bps":0,"crypto_chacha_bps":null}})")
                        .value());
  // The first apply left no report, so this one must come from the second record. Holding a report
  // and publishing its rates are separate: the null ChaCha20 figure blocks only the latter, and
  // 4e9 remains.
  EXPECT_TRUE(s.bench_report.has_value());
  EXPECT_EQ(transport::cipher_bench().chacha_bps, 4e9);
}

}  // namespace
}  // namespace kavri::gui
