// Cost of staging an installer: the download task over loopback https into the private
// staging folder (streamed to the file and hashed as it arrives), and the install action's
// re-hash of the staged file, by installer size.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

#include "kavri/support/signal_server.hpp"
#include "kavri/test/fake_http.hpp"
#include "kavri/test/temp_dir.hpp"
#include "update/staging.hpp"
#include "update/update_tasks.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kavri;
using namespace kavri::gui::update;

void BM_DownloadAndStage(benchmark::State& state) {
  const std::string body(static_cast<std::size_t>(state.range(0)) << 20, 'k');
  runtime::Runtime rt(2, 2);
  auto cert = support::make_test_certificate();
  testing::TestServer srv(rt, [&](const testing::SeenRequest&) -> std::optional<std::string> { return testing::reply(200, body); },
                          testing::TlsIdentity{cert->cert_pem, cert->key_pem});
  const kavri::test::TempDir dir("update-bench");  // removed with what was staged after the run
  const fs::path& root = dir.path;
  UpdateSite site;
  site.official_prefix = srv.url("/");
  site.roots_pem = cert->root_pem;
  site.staging_base = root.string();
  const Asset a{"linux-amd64", "installer", "k.bin", srv.url("/k.bin"), sha256_hex(body), ""};
  auto shared = std::make_shared<SharedUpdate>();
  for (auto _ : state) {
    (void)rt.spawn(update_download_task(a, "0.29.0", shared, site)).wait();
    if (!std::holds_alternative<Ready>(shared->value)) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_DownloadAndStage)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
