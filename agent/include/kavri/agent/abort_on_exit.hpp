// Ends spawned tasks with the scope that started them, however the scope ends (an error
// return, a stopped transfer, a cancelled caller).
#pragma once

#include <vector>

#include <kavri/runtime/runtime.hpp>

namespace kavri::agent {

namespace detail {
template <class T>
void abort_tasks(const runtime::JoinHandle<T>& h) {
  h.abort();
}
template <class T>
void abort_tasks(const std::vector<runtime::JoinHandle<T>>& handles) {
  for (const auto& h : handles) h.abort();
}
}  // namespace detail

// Aborts the task (or every task of the list) it refers to when it goes out of scope. The
// handles stay the caller's: they may be set, added to or joined while the guard lives, and a
// handle that holds no task is passed over.
template <class Handles>
class AbortOnExit {
 public:
  explicit AbortOnExit(Handles& handles) : handles_(handles) {}
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;
  ~AbortOnExit() { detail::abort_tasks(handles_); }

 private:
  Handles& handles_;
};

}  // namespace kavri::agent
