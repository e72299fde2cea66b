// The knob table and the one meaning of "set"; the log levels and the raw-line entry.
#include "kavri/runtime/knobs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "kavri/runtime/log.hpp"

namespace rt = kavri::runtime;

namespace {

TEST(Knobs, TableNamesEveryKnobOnceWithMeaningAndDefault) {
  std::set<std::string> names;
  std::size_t i = 0;
  for (const auto& k : rt::knob_table()) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(static_cast<std::size_t>(k.knob), i++);
    EXPECT_EQ(std::string(k.name).rfind("KAVRI_", 0), 0u);
    EXPECT_TRUE(names.insert(k.name).second) << "named twice";
    EXPECT_NE(std::string(k.meaning), "");
    EXPECT_NE(std::string(k.fallback), "");
    EXPECT_EQ(&rt::knob_info(k.knob), &k);
  }
  EXPECT_STREQ(rt::knob_info(rt::Knob::log).name, "KAVRI_LOG");
}

TEST(Knobs, TestHooksAreTheKavriTestKnobsAndThisBuildReadsThem) {
  // A build without the tests ignores these; this one (a test build) reads them.
  for (const auto& k : rt::knob_table()) {
    SCOPED_TRACE(k.name);
    const bool hook = std::string(k.name).rfind("KAVRI_TEST_", 0) == 0;
    EXPECT_EQ(rt::is_test_hook(k.knob), hook);
    if (hook) {
      EXPECT_EQ(std::string(k.meaning).rfind("test ", 0), 0u) << "says it is for tests";
    }
  }
  const char* name = rt::knob_info(rt::Knob::test_update_site).name;
  ::setenv(name, "https://127.0.0.1:1", 1);
  EXPECT_EQ(rt::knob(rt::Knob::test_update_site), "https://127.0.0.1:1");
  ::unsetenv(name);
}

TEST(Knobs, SetMeansPresentValidUtf8AndNotBlank) {
  struct Case {
    const char* value;  // nullptr: the variable is absent
    std::optional<std::string> read;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {" \t\r\n", std::nullopt},
      {"\xff\xfe", std::nullopt},
      {"abc\xc3", std::nullopt},  // a cut sequence
      {"0", "0"},
      {" /a path/with spaces ", " /a path/with spaces "},  // as written: each reader trims or not
      {"Grüße", "Grüße"},
  };
  const char* name = rt::knob_info(rt::Knob::turn_url).name;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    if (c.value)
      ::setenv(name, c.value, 1);
    else
      ::unsetenv(name);
    EXPECT_EQ(rt::knob(rt::Knob::turn_url), c.read);
    EXPECT_EQ(rt::knob_set(rt::Knob::turn_url), c.read.has_value());
    EXPECT_EQ(rt::knob_value_from(c.value), c.read);
  }
  ::unsetenv(name);
}

TEST(Knobs, SwitchIsOffOnlyForBlankZeroOffOrFalse) {
  struct Case {
    const char* value;  // nullptr: the variable is absent
    bool on;            // switch_text_on of the value
  };
  const Case cases[] = {
      {"", false},      {"  ", false},    {"0", false},    {" 0 ", false}, {"OFF", false}, {"Off", false},
      {" false ", false}, {"FaLsE", false}, {"1", true},   {"yes", true},  {"no", true},   {"on", true},
      {"x", true},      {"2", true},      {"00", true},    {"offf", true}, {"of", true},   {"0 0", true},
      {"\xff", true},  // text as such; as a variable it is not UTF-8, so the knob is unset
      {nullptr, false},
  };
  const rt::Knob k = rt::Knob::fec;
  const char* name = rt::knob_info(k).name;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    if (c.value) {
      EXPECT_EQ(rt::switch_text_on(c.value), c.on);
      ::setenv(name, c.value, 1);
    } else {
      ::unsetenv(name);
    }
    const bool set = rt::knob_set(k);
    EXPECT_EQ(rt::knob_switch(k, false), set && c.on);
    EXPECT_EQ(rt::knob_switch(k, true), !set || c.on);
  }
  ::unsetenv(name);
}

std::vector<std::string> g_lines;
void keep(std::string_view line) { g_lines.emplace_back(line); }

TEST(Log, LevelsFilterAndRawLinesStayAsWritten) {
  struct LevelCase {
    const char* text;
    std::optional<rt::LogLevel> level;
  };
  const LevelCase parsed[] = {
      {"error", rt::LogLevel::error}, {" WARN ", rt::LogLevel::warn}, {"Info", rt::LogLevel::info},
      {"debug", rt::LogLevel::debug}, {"verbose", std::nullopt},      {"", std::nullopt},
      {"2", std::nullopt},
  };
  for (const auto& c : parsed) EXPECT_EQ(rt::parse_log_level(c.text), c.level) << c.text;

  rt::set_log_sink(&keep);
  struct Case {
    rt::LogLevel level;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {rt::LogLevel::error, {"[t] e", "kavri: raw error"}},
      {rt::LogLevel::warn, {"[t] e", "[t] w", "kavri: raw error"}},
      {rt::LogLevel::info, {"[t] e", "[t] w", "[t] i 7", "[t] i2", "kavri: raw error", "two\nlines"}},
      {rt::LogLevel::debug,
       {"[t] e", "[t] w", "[t] i 7", "[t] i2", "[t] d", "kavri: raw error", "two\nlines", "[mc-debug] hb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    g_lines.clear();
    rt::set_log_level(c.level);
    rt::log_error("t", "e");
    rt::log_warn("t", "w");
    rt::log("t", "i {}", 7);
    rt::log_line("t", "i2");
    rt::log_debug("t", "d");
    rt::log_raw(rt::LogLevel::error, "kavri: raw error");
    rt::log_raw(rt::LogLevel::info, "two\nlines");
    rt::log_raw(rt::LogLevel::debug, "[mc-debug] hb");
    EXPECT_EQ(g_lines, c.lines);
  }
  rt::set_log_sink(nullptr);
  rt::set_log_level(rt::LogLevel::info);
}

}  // namespace
