// The master's thread keys of the tests that run its threads, and the FIFO
// priority of a simulated frame core beside them: the master's highest, so
// its threads never starve the core as they never starve a real one. Under a
// sanitizer one priority for all of them: the sanitizers' runtimes guard
// their own tables with spin locks that yield, and a yield at a higher FIFO
// priority never hands the CPU to a lower-priority holder preempted on that
// CPU, so the two threads spin and wait for ever.
#pragma once

namespace ravn::test {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr const char* kWireThreadKeys = "Threads.BasePriority=10\nThreads.RT.Normalizer=8\n";
inline constexpr int kWireCorePriority = 18;
#else
inline constexpr const char* kWireThreadKeys = "Threads.BasePriority=10\n";
inline constexpr int kWireCorePriority = 22;
#endif

}  // namespace ravn::test
