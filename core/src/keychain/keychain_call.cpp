// Keychain calls under a per-service gate, each on a detached worker thread with a deadline.
#include <kavri/core/keychain.hpp>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include <kavri/runtime/knobs.hpp>

namespace kavri::core {
namespace {

using Clock = std::chrono::steady_clock;
constexpr KeychainDeadline kDefaultDeadline{3000};
constexpr std::size_t kWorkerStack = 1024 * 1024;
// Waits are cut into slices so that deadlines of up to 2^64-1 ms never overflow a time point.
constexpr auto kMaxWaitSlice = std::chrono::hours(1);

struct KeychainGate {
  explicit KeychainGate(std::string name) : service(std::move(name)) {}
  const std::string service;
  std::mutex mutex;
  bool busy = false;
  bool stuck = false;
  std::condition_variable released;
};

// Gates live until the process ends: detached workers may still release theirs while static
// destructors run, so the list is never destroyed.
struct GateList {
  std::mutex mutex;
  std::vector<KeychainGate*> gates;
};

GateList& gate_list() {
  static GateList* list = new GateList;
  return *list;
}

KeychainGate& gate_for(std::string_view service) {
  GateList& list = gate_list();
  std::lock_guard lock(list.mutex);
  for (KeychainGate* g : list.gates) {
    if (g->service == service) return *g;
  }
  list.gates.push_back(new KeychainGate(std::string(service)));
  return *list.gates.back();
}

void release_gate(KeychainGate& gate) {
  {
    std::lock_guard lock(gate.mutex);
    gate.busy = false;
    gate.stuck = false;
  }
  gate.released.notify_all();
}

// One-slot channel between a worker and its caller. The caller may leave before the worker
// sends; the shared ownership keeps the slot alive for the worker's late send.
struct Channel {
  std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;      // the worker is done (with or without a result)
  bool has_result = false;  // the work completed and its result was stored
};

struct WorkerArgs {
  std::move_only_function<void()> work;
  std::shared_ptr<Channel> channel;
  KeychainGate* gate;
  std::string name;
};

void* keychain_worker(void* raw) {
  std::unique_ptr<WorkerArgs> args(static_cast<WorkerArgs*>(raw));
  // The worker names itself: it is detached, so its handle may be gone by the time the
  // creator could name it. A name that cannot be set costs nothing but the name.
  (void)pthread_setname_np(pthread_self(), args->name.c_str());
  bool ok = false;
  try {
    args->work();
    ok = true;
  } catch (...) {
    // An operation that ends abnormally leaves the caller a closed channel without a result.
  }
  {
    std::lock_guard lock(args->channel->mutex);
    args->channel->has_result = ok;
    args->channel->closed = true;
  }
  args->channel->cv.notify_all();
  release_gate(*args->gate);
  return nullptr;
}

// Linux limits thread names to 15 bytes. The name keeps the service at its end where it can.
std::string worker_thread_name(std::string_view service) {
  std::string name = fmt::format("kavri-keychain-{}", service);
  if (name.size() <= 15) return name;
  name = fmt::format("kc-{}", service);
  if (name.size() <= 15) return name;
  std::size_t cut = 15;
  // Do not split a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  name.resize(cut);
  return name;
}

std::chrono::nanoseconds since(Clock::time_point start) {
  auto d = Clock::now() - start;
  return d < Clock::duration::zero() ? std::chrono::nanoseconds::zero()
                                     : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

// Deadline minus elapsed in nanoseconds, in 128 bits so 2^64-1 ms cannot overflow.
__int128 remaining_ns(KeychainDeadline deadline, Clock::time_point start) {
  return static_cast<__int128>(deadline.count()) * 1'000'000 - since(start).count();
}

std::chrono::nanoseconds wait_slice(__int128 remaining) {
  const __int128 cap = std::chrono::duration_cast<std::chrono::nanoseconds>(kMaxWaitSlice).count();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(remaining, cap)));
}

thread_local bool interactive_keychain = false;

std::mutex& interactive_lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

}  // namespace

KeychainDeadline detail::keychain_timeout_from(const char* value) {
  if (value == nullptr) return kDefaultDeadline;
  std::string_view v(value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefaultDeadline;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefaultDeadline;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return kDefaultDeadline;
    n = n * 10 + digit;
  }
  if (n == 0) return kDefaultDeadline;
  return KeychainDeadline(n);
}

KeychainDeadline keychain_timeout() {
  // Read once, on first need; later changes of the environment are not seen.
  static const KeychainDeadline deadline =
      detail::keychain_timeout_from(runtime::knob(runtime::Knob::keychain_timeout_ms).value_or("").c_str());
  return deadline;
}

std::string keychain_timeout_text(const KeychainTimeout& t) {
  const auto ns = static_cast<unsigned __int128>(std::max<std::int64_t>(t.elapsed.count(), 0));
  const auto ms = static_cast<std::uint64_t>(ns / 1'000'000);
  std::string text = fmt::format("the OS secret store ({}) did not answer within {} ms", t.service, ms);
  if (t.earlier_call_pending) text += " (an earlier call is still waiting on it)";
  return text;
}

void keychain_interactive_init() {
  // The variable is read once per process; this platform keeps nothing from it.
  static const bool once = [] {
    (void)runtime::knob(runtime::Knob::keychain_interactive);
    return true;
  }();
  (void)once;
}

detail::InteractiveKeychainScope::InteractiveKeychainScope() {
  interactive_lock().lock();
  previous_ = interactive_keychain;
  interactive_keychain = true;
}

detail::InteractiveKeychainScope::~InteractiveKeychainScope() {
  interactive_keychain = previous_;
  interactive_lock().unlock();
}

std::optional<KeychainTimeout> detail::keychain_call_erased(std::string_view service,
                                                            std::move_only_function<void()> work) {
  keychain_interactive_init();
  if (interactive_keychain) {
    work();
    return std::nullopt;
  }
  KeychainGate& gate = gate_for(service);
  const KeychainDeadline deadline = keychain_timeout();
  const auto start = Clock::now();
  auto timed_out = [&](bool earlier) {
    return KeychainTimeout{since(start), gate.service, earlier};
  };

  {
    std::unique_lock lock(gate.mutex);
    if (gate.stuck) return timed_out(true);
    while (gate.busy) {
      const __int128 left = remaining_ns(deadline, start);
      if (left <= 0) return timed_out(true);
      gate.released.wait_for(lock, wait_slice(left));
      if (gate.stuck) return timed_out(true);
    }
    gate.busy = true;
  }

  auto channel = std::make_shared<Channel>();
  auto* args = new WorkerArgs{std::move(work), channel, &gate, worker_thread_name(gate.service)};

  pthread_attr_t attr;
  pthread_t thread;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    pthread_attr_setstacksize(&attr, kWorkerStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    rc = pthread_create(&thread, &attr, keychain_worker, args);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    delete args;
    release_gate(gate);
    return timed_out(false);
  }
  std::unique_lock lock(channel->mutex);
  while (!channel->closed) {
    const __int128 left = remaining_ns(deadline, start);
    if (left <= 0) break;
    channel->cv.wait_for(lock, wait_slice(left));
  }
  if (channel->closed) {
    if (channel->has_result) return std::nullopt;
    return timed_out(false);
  }
  lock.unlock();
  {
    // The worker closes its channel before it releases the gate: while the channel is still
    // open under the gate lock, busy is this call's worker and not a later caller's.
    std::lock_guard gate_lock(gate.mutex);
    std::lock_guard channel_lock(channel->mutex);
    if (gate.busy && !channel->closed) gate.stuck = true;
  }
  // The worker keeps its share of the channel; its late result is dropped with it.
  return timed_out(false);
}

}  // namespace kavri::core
