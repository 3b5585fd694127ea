// The environment the benchmarks that run the simulated card read: defaults
// that a caller's own setting keeps, and a CPU this process may run on.
#pragma once

#include <sched.h>

#include <cstdlib>
#include <string>

namespace ravn::bench {

inline void set_default_env(const char* name, const std::string& value) {
  if (std::getenv(name) == nullptr) setenv(name, value.c_str(), 1);
}

inline std::string first_allowed_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) return std::to_string(cpu);
  return "0";
}

inline int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : fallback;
}

}  // namespace ravn::bench
