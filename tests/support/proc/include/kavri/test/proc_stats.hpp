// What /proc says of a running process, for benchmarks that measure another program.
#pragma once

#include <sys/types.h>

#include <string>

namespace kavri::test {

// The CPU time (user and system) the process has used so far, in seconds; 0 when it cannot
// be read (the process has gone).
double cpu_seconds(pid_t pid);

// A figure of /proc/PID/status given in kB, in MiB ("VmRSS", "VmHWM"); 0 when there is none.
double status_mib(pid_t pid, const std::string& key);

}  // namespace kavri::test
