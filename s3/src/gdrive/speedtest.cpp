// The Drive half of the storage speed test: the probe goes up through a resumable session,
// comes back in one stream under the single stream's deadlines, and is deleted.
#include <chrono>

#include "internal.hpp"
#include "kavri/s3/gdrive_client.hpp"

namespace kavri::s3::gdrive {

namespace {

double secs_since(runtime::Clock::time_point t0) {
  return std::max(std::chrono::duration<double>(runtime::Clock::now() - t0).count(), 0.000001);
}

}  // namespace

Task<Result<DriveSpeedTest>> drive_speed_test(const DriveSession& s, std::string key,
                                              std::shared_ptr<const std::string> probe) {
  DriveSpeedTest out;
  auto t_up = runtime::Clock::now();
  auto id = co_await drive_upload_bytes(s, std::move(key), probe, nullptr);
  if (!id) co_return fail(id.error());
  out.upload_secs = secs_since(t_up);

  auto t_down = runtime::Clock::now();
  // The bytes are only counted.
  detail::ChunkSink count = [](std::string, bool) -> Task<Result<void>> { co_return Result<void>{}; };
  auto got = co_await detail::stream_media(s, *id, false, count);
  // A failed read leaves the probe where it is.
  if (!got) co_return fail(got.error());
  out.download_secs = secs_since(t_down);
  out.received = *got;
  (void)co_await drive_delete_file(s, *id);
  co_return out;
}

}  // namespace kavri::s3::gdrive
