// A receiver killed at a chosen system call of a file's last steps (strace's fault injection
// sends SIGKILL as the call is entered) and started again: the file must be finished from
// what the killed run left, under its own name and without being sent again when it was
// complete, and nothing but the file may stay on disk.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "harness.hpp"

namespace kavri::acceptance {
namespace {

constexpr std::uint64_t kSize = 8ull << 20;

struct Crash {
  const char* label;
  const char* syscall;  // the receiver dies on entering its first call of this
  bool complete;        // every chunk was in the partial file when it died
};

void PrintTo(const Crash& c, std::ostream* os) { *os << c.label; }

std::set<std::string> names_in(const fs::path& d) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(d, ec)) out.insert(e.path().filename().string());
  return out;
}

class ReceiverCrash : public ::testing::TestWithParam<Crash> {};

TEST_P(ReceiverCrash, RestartFinishesTheFileUnderItsOwnName) {
  const Crash& c = GetParam();
  if (!sh("command -v strace")) GTEST_SKIP() << "strace is not installed";
  LoopbackWorld world;
  if (!world.ok) GTEST_SKIP() << "cannot create network namespaces";
  TempDir dir("acc-crash");
  fs::create_directories(dir / "src");
  write_random_file(dir / "src/big.bin", kSize, 91);
  SignalProcess signal(dir.path(), world.name());
  ASSERT_TRUE(signal.ok());
  const std::string code = fresh_code();
  // A host notices a receiver that went away at its chunk time-out: 5 s here.
  auto s = world.place(sender_spec(signal.url(), code, {}, {(dir / "src/big.bin").string()}));
  s.env.push_back("KAVRI_CHUNK_TIMEOUT_SECS=5");
  auto r = world.place(receiver_spec(signal.url(), code, {}, dir / "dest"));
  r.env.push_back("KAVRI_CHUNK_TIMEOUT_SECS=5");
  Process sender = start_engine(s, dir.path(), "sender");
  {
    auto killed = r;
    killed.wrapper = {"strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e", std::string("trace=") + c.syscall,
                      "-e", std::string("inject=") + c.syscall + ":signal=KILL"};
    Process first = start_engine(killed, dir.path(), "receiver1");
    ASSERT_TRUE(first.wait(240s).has_value()) << first.out() << first.err();
    EXPECT_EQ(first.out().find("done"), std::string::npos) << first.out();
  }
  // What the killed run left: the partial file beside the journal that makes it this file's.
  EXPECT_EQ(names_in(dir / "dest"), (std::set<std::string>{"big.bin.kavri", "big.bin.kavri-resume"}));

  Process second = start_engine(r, dir.path(), "receiver2");
  ASSERT_EQ(second.wait(300s), 0) << second.out() << second.err() << "\nsender:\n" << sender.err();
  sender.kill(SIGTERM);
  EXPECT_EQ(sender.wait(60s), 0) << sender.out() << sender.err();
  EXPECT_EQ(names_in(dir / "dest"), std::set<std::string>{"big.bin"}) << "a second copy or a leftover";
  EXPECT_EQ(b3sum_file(dir / "dest/big.bin"), b3sum_file(dir / "src/big.bin"));
  EXPECT_TRUE(cmp_files(dir / "dest/big.bin", dir / "src/big.bin"));
  if (c.complete) {
    // The restarted receiver took every chunk from the partial file.
    std::smatch m;
    const std::string err = second.err();
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(resuming big\.bin: (\d+)/(\d+) chunks already present)")))
        << "the complete file was sent again:\n" << err;
    EXPECT_EQ(m[1].str(), m[2].str());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ReceiverCrash,
    ::testing::Values(
        // Verified and complete; killed as the partial file is renamed onto its final name.
        Crash{"FinalRename", "renameat2", true},
        // Killed as the partial file, just created, is sized: nothing of it written yet.
        Crash{"PartialSized", "ftruncate", false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kavri::acceptance
