// The conformance suite: one test per store, which starts the store's server once and runs
// every case of the table that applies to it at the same time, each under a folder of its own.
// The pairs listed in conformance_failing.cpp are left out; built with
// KAVRI_CONFORMANCE_FAULTS=1 it runs only those.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "conformance.hpp"

#ifndef KAVRI_CONFORMANCE_FAULTS
#define KAVRI_CONFORMANCE_FAULTS 0
#endif
// The two entries' tests carry names of their own (the macros expand the suite's name first).
#if KAVRI_CONFORMANCE_FAULTS
#define CONFORMANCE_SUITE KnownFaults
#else
#define CONFORMANCE_SUITE Conformance
#endif
#define CONFORMANCE_TEST_P(suite, name) TEST_P(suite, name)
#define CONFORMANCE_INSTANTIATE(prefix, suite, ...) INSTANTIATE_TEST_SUITE_P(prefix, suite, __VA_ARGS__)

namespace kavri::objstore::testing {
namespace {

bool applies(const Case& c, const StoreEnv& env) {
  switch (c.needs) {
    case Case::kAny: return true;
    case Case::kProxy: return env.proxy != nullptr;
    case Case::kDotSegments: return env.holds_dot_segments;
    case Case::kMemory: return env.name == "memory";
  }
  return false;
}

class CONFORMANCE_SUITE : public ::testing::TestWithParam<std::string> {};

CONFORMANCE_TEST_P(CONFORMANCE_SUITE, EveryCase) {
  const StoreFactory* f = nullptr;
  for (auto& s : store_factories())
    if (s.name == GetParam()) f = &s;
  ASSERT_NE(f, nullptr);
  if (auto why = f->missing()) GTEST_SKIP() << *why;
  runtime::Runtime rt(4, 4);
  std::unique_ptr<StoreEnv> env;
  try {
    env = f->start(rt);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  std::vector<std::pair<std::string, runtime::JoinHandle<Result<void>>>> running;
  // KAVRI_CONFORMANCE_CASES="a,b" runs only those cases (to look at one closely).
  std::string only = std::getenv("KAVRI_CONFORMANCE_CASES") ? std::getenv("KAVRI_CONFORMANCE_CASES") : "";
  for (auto& c : conformance_cases()) {
    if (!only.empty() && ("," + only + ",").find("," + c.name + ",") == std::string::npos) continue;
    if (!applies(c, *env) || is_known_fault(env->name, c.name) != KAVRI_CONFORMANCE_FAULTS) continue;
    running.emplace_back(c.name, rt.spawn(c.run(CaseCtx{env.get(), c.name})));
  }
  if (running.empty()) GTEST_SKIP() << "no case of this entry runs against " << env->name;
  for (auto& [name, h] : running) {
    auto r = h.wait();
    if (r) {
      std::printf("[  CASE OK ] %s %s\n", env->name.c_str(), name.c_str());
    } else {
      std::string why;
      for (auto& k : known_faults())
        if ((k.store == "*" || k.store == env->name) && k.test_case == name) why = " (known: " + k.why + ")";
      ADD_FAILURE() << env->name << " " << name << ": " << r.error().message << why;
    }
  }
}

std::vector<std::string> store_names() {
  std::vector<std::string> out;
  for (auto& s : store_factories()) out.push_back(s.name);
  return out;
}

CONFORMANCE_INSTANTIATE(Stores, CONFORMANCE_SUITE, ::testing::ValuesIn(store_names()),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
}  // namespace kavri::objstore::testing
