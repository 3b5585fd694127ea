// Hook pairs replaced and cleared while another thread keeps calling them, as
// a cycle does: the setter returns only once no call of the old pair runs,
// so the old context freed right after is never touched (ASan, TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api_support.h"
#include "ravn/master/master_cycle.h"

namespace ravn::test {
namespace {
namespace api_pi_hooks_itest {

struct Context {
  uint32_t magic = 0xC0FFEE;
  uint32_t calls = 0;  // written by the calling thread only
};

std::atomic<uint32_t> g_badMagic{0};

uint32_t task_hook(void* context, uint8_t*, uint8_t*) {
  auto* c = static_cast<Context*>(context);
  if (c->magic != 0xC0FFEE) g_badMagic.fetch_add(1);
  ++c->calls;
  std::this_thread::yield();  // widen the window a stale call would sit in
  ++c->calls;
  return 0;
}

void mailbox_hook(void* context) { task_hook(context, nullptr, nullptr); }

TEST_F(ApiMasterTest, ReplacingAndResettingHooksWhileTheyAreCalled) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> cycles{0};
  std::thread cycle([&] {
    while (!stop.load()) {
      EcatMasterCallExtCtrlTaskFunc(m_);
      EcatMasterCallMailboxTimerExtCtrlFunc(m_);
      cycles.fetch_add(1);
    }
  });
  // Some cycles run before the first pair, so the loop is surely going.
  while (cycles.load() < 10) std::this_thread::yield();
  Context* task = nullptr;
  Context* mailbox = nullptr;
  for (int i = 0; i < 3000; ++i) {
    auto* nextTask = new Context;
    auto* nextMailbox = new Context;
    ASSERT_EQ(EcatSetExtCtrlTaskHandler(h_, task_hook, nextTask), ECAT_S_OK);
    ASSERT_EQ(EcatSetExtMailboxTimerCtrlHandler(h_, mailbox_hook, nextMailbox), ECAT_S_OK);
    delete task;
    delete mailbox;
    task = nextTask;
    mailbox = nextMailbox;
    if (i % 7 == 0) {
      ASSERT_EQ(EcatResetExtCtrlTaskHandler(h_), ECAT_S_OK);
      delete task;
      delete mailbox;
      task = nullptr;
      mailbox = nullptr;
    }
  }
  ASSERT_EQ(EcatResetExtCtrlTaskHandler(h_), ECAT_S_OK);
  delete task;
  delete mailbox;
  stop.store(true);
  cycle.join();
  EXPECT_EQ(g_badMagic.load(), 0u);
  EXPECT_GT(cycles.load(), 10u);
}

}  // namespace api_pi_hooks_itest
}  // namespace
}  // namespace ravn::test
