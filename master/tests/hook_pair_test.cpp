// The hook pairs' sequence word: a reader or a second setter that finds a
// setter in the middle of its publication gives up its CPU while it waits.
// The setter may be an API thread of lower priority that the waiter (the
// cycle thread, real time) preempted on its own CPU: a waiter that only spins
// or yields there never lets it finish.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "master/master_lifecycle.h"

namespace {
namespace hook_pair_test {

using ravn::master::Hook;
using namespace std::chrono_literals;

// The voluntary context switches of a thread of this process: they count its
// sleeps, never its spins or yields.
long voluntary_switches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  return -1;
}

uint32_t task_hook(void*, uint8_t*, uint8_t*) { return 7; }

struct Waiter {
  const char* name;
  // Runs the wait against a sequence word left odd; the new pair of a setter
  // is `context`.
  void (*wait)(tagEcatMaster* master, void* context);
};

const Waiter kWaiters[] = {
    {"a reader", [](tagEcatMaster* m, void*) { (void)ravn::master::hook_read(m, Hook::task); }},
    {"a second setter", [](tagEcatMaster* m, void* context) { ravn::master::hook_set(m, Hook::task, task_hook, context); }},
};

TEST(HookPair, AWaiterForASetterInTheMiddleOfItsPublicationSleeps) {
  for (const Waiter& waiter : kWaiters) {
    SCOPED_TRACE(waiter.name);
    auto master = std::make_unique<tagEcatMaster>();
    int context = 0;
    ravn::master::hook_set(master.get(), Hook::task, task_hook, &context);
    // A setter held up between its two stores of the word.
    std::atomic_ref<uint32_t> sequence(master->hookSequence);
    sequence.fetch_add(1);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread thread([&] {
      tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
      waiter.wait(master.get(), &context);
      done.store(true);
    });
    while (tid.load() == 0) std::this_thread::yield();
    const long before = voluntary_switches(tid.load());
    ASSERT_GE(before, 0);
    // A generous bound, never a measure: a sleeping waiter passes at once.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (voluntary_switches(tid.load()) < before + 10 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    const long slept = voluntary_switches(tid.load()) - before;
    EXPECT_FALSE(done.load()) << "it waited for the setter";
    // The setter finishes; the waiter goes on with a whole pair.
    sequence.fetch_add(1);
    thread.join();
    EXPECT_GE(slept, 10) << "the waiter only spun while the setter was held up";
    const ravn::master::HookPair pair = ravn::master::hook_read(master.get(), Hook::task);
    EXPECT_EQ(pair.function, reinterpret_cast<void*>(&task_hook));
    EXPECT_EQ(pair.context, &context);
    EXPECT_EQ(sequence.load() % 2, 0u);
  }
}

}  // namespace hook_pair_test
}  // namespace
