// The job queue: queued hosting sessions, each with its own code and files, started one after
// another as each transfer completes.
#include "session/session_control.hpp"

#include <kavri/runtime/fatal.hpp>

#include "shell/app.hpp"
#include "kit/text.hpp"

namespace kavri::gui {

void queue_job(SessionControl& c, std::string code, agent::LiveCatalogPtr catalog) {
  c.job_queue.push_back(TransferJob{std::move(code), std::move(catalog)});
}

void clear_job_queue(SessionControl& c) {
  c.queue_running = false;
  std::deque<TransferJob>().swap(c.job_queue);
}

void job_queue_step(SessionHost& host) {
  SessionControl& c = host.transfer.control;
  if (!c.queue_running) return;
  const auto& shared = host.transfer.session;
  if (!shared) return;
  const auto status = runtime::locked(shared->m, [&] { return shared->status; });
  // The job is done once the transfer reports a complete delivery while its session still
  // hosts: connected, or already back to waiting for a further receiver (the host does that
  // the moment the receiver leaves, often before any frame saw it connected). A stopped or
  // failed session does not advance the queue.
  if (!agent::is_busy(status)) return;
  if (!host.transfer.progress || host.transfer.progress->complete_deliveries.load() == 0) return;

  disconnect_session(host);
  if (!c.job_queue.empty()) {
    TransferJob job = std::move(c.job_queue.front());
    c.job_queue.pop_front();
    host.transfer.live_catalog = std::move(job.catalog);
    host.transfer.send_list.clear();
    host.transfer.code = std::move(job.code);
    start_session(host, StartOrigin::Queue);
    return;
  }
  c.queue_running = false;
  std::string line = tr("status.queue_complete");
  runtime::locked(shared->m, [&] {
    shared->status = agent::SessionStatus::Disconnected;
    shared->status_line = std::move(line);
  });
}

}  // namespace kavri::gui
