#include "kavri/dbus/open_link.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "bus.hpp"

extern char** environ;

namespace kavri::dbus {

namespace {

enum class Portal { accepted, absent };

// The portal took the link, is not there (or does not answer), or refused it (an error).
Result<Portal> ask_portal(const std::string& uri, const std::string& parent_window) {
  auto bus = detail::open_session_bus();
  if (!bus) return Portal::absent;
  try {
    auto portal = sdbus::createProxy(**bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop");
    sdbus::ObjectPath handle;
    portal->callMethod("OpenURI")
        .onInterface("org.freedesktop.portal.OpenURI")
        .withTimeout(detail::usec(kOpenLinkTimeout))
        .withArguments(parent_window, uri, std::map<std::string, sdbus::Variant>{})
        .storeResultsTo(handle);
    return Portal::accepted;
  } catch (const sdbus::Error& e) {
    if (detail::is_absent(e) || detail::is_timeout(e)) return Portal::absent;
    return fail("the desktop portal refused the link: {}", detail::describe(e));
  }
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

// Runs `xdg-open <uri>` directly (no shell), with stdin from /dev/null and none of our other
// descriptors; waits a while for its verdict.
Result<void> run_xdg_open(const std::string& uri) {
  FileActions fa;
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
  std::string program = "xdg-open";
  std::string arg = uri;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "xdg-open", fa.get(), nullptr, argv, environ);
  if (rc == ENOENT) return fail("no desktop portal on the session bus and no xdg-open");
  if (rc != 0) return fail("run xdg-open: {}", std::strerror(rc));

  // The glibc wrapper's header lacks C linkage for C++ here; the system call is the same.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool exited = false;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(kXdgOpenWait.count()));
    } while (r < 0 && errno == EINTR);
    exited = r > 0;
    close(pidfd);
  }
  if (!exited) {
    // Still running (a browser started in the foreground): leave it, but reap it when it ends.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return {};
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return {};  // reaped elsewhere (SIGCHLD ignored): no verdict
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return fail("no desktop portal answered and xdg-open failed with status {}", WEXITSTATUS(status));
  return fail("no desktop portal answered and xdg-open was killed by signal {}", WTERMSIG(status));
}

Result<void> open(std::string_view uri, std::string_view parent_window) {
  KAVRI_TRY(check_link(uri));
  const std::string link(uri);
  if (KAVRI_TRY(ask_portal(link, std::string(parent_window))) == Portal::accepted) return {};
  return run_xdg_open(link);
}

}  // namespace

Result<void> open_link(std::string_view uri, std::string_view parent_window) {
  return with_context(open(uri, parent_window), "open link");
}

}  // namespace kavri::dbus
