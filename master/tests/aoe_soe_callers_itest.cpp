// Callers queue AoE and SoE commands from their own threads while another
// thread plays the mailbox task (building, answering as the slave, parsing
// under ECAT_SLAVES_LOCK): every command completes once, with its answer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/aoe_soe_support.h"

namespace ravn::test {
namespace {
namespace aoe_soe_callers_itest {

// Stress tests for the AoE and SoE command queues with three caller threads and one Task thread
// that stands in for both the mailbox task and the slave. A caller adds a command, retries while
// the queue refuses it, and then blocks on its own event. The Task step takes the next built
// telegram, turns it into a reply and parses it, which completes the command. In the SoE test the
// step also pushes notifications, which the main thread takes out at the same time.
tagEcatMailboxAoENetId kId{{1, 1, 1, 1, 1, 1}};
constexpr int kCallers = 3;
constexpr int kEach = 40;
// Ten seconds in nanoseconds, a bound that turns a lost completion into a failure instead of a
// hang.
constexpr uint64_t kWaitNs = 10'000'000'000u;

// Runs `step` under the slaves lock until told to stop.
class Task {
 public:
  // The thread keeps its own copy of the step, but what the step captures by reference must
  // outlive the Task. The tests therefore declare the rig and counters first.
  template <class Step>
  Task(tagEcatMaster* master, Step step)
      : thread_([this, master, step] {
          while (!stop_.load(std::memory_order_acquire)) {
            {
              // The inner scope releases the lock before the yield, so callers can get in between
              // two steps.
              ravn::mailbox::SlavesLock lock(master);
              step();
            }
            std::this_thread::yield();
          }
        }) {}
  // Once the join returns no step is running, so the rig may be destroyed.
  ~Task() {
    stop_.store(true, std::memory_order_release);
    thread_.join();
  }

 private:
  // Declared before thread_ because the thread starts during construction and reads the flag at
  // once.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(AoESoECallers, AoECommandsFromSeveralThreads) {
  EngineRig rig(ECAT_MAILBOX_TYPE_AOE);
  tagEcatMailboxAoE* e = rig.aoe();
  Task task(rig.master(), [e, &rig] {
    Built b = next_of(e, rig.room(), next_aoe);
    if (b.request == 0) return;
    // The request header serves as the reply header. Callers use the same net id and port on both
    // sides, so no swap is needed, and command and invoke id stay as sent. Only the flags and the
    // body length of 4 change; four zero bytes then report success.
    std::vector<uint8_t> t(b.body.begin(), b.body.begin() + 32);
    t[18] = 0x05;
    t[20] = 4;
    t[21] = t[22] = t[23] = 0;
    t.insert(t.end(), 4, 0);
    EcatMailBoxAoEParseTelegram(e, t.data(), static_cast<uint16_t>(t.size()), 1);
  });
  std::atomic<int> done{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      tagEcatSyncEvent* event = EcatSyncCreateEvent();
      uint8_t data[4] = {1, 2, 3, 4};
      for (int i = 0; i < kEach; ++i) {
        EcatResult result = 0xFFFF;
        tagEcatAoECommand cmd{};
        cmd.targetNetId = &kId;
        cmd.sourceNetId = &kId;
        cmd.commandId = ECAT_AOE_CMD_WRITE;
        cmd.writeLength = sizeof data;
        cmd.data = data;
        cmd.result = &result;
        cmd.event = event;
        EcatResult q = EcatMailboxAoECommandAdd(e, &cmd);
        // A refused add is not queued, so the same command can be offered again once the task has
        // drained something.
        while (q == ECAT_E_BUSY || q == ECAT_E_OUTOFMEMORY) {
          std::this_thread::yield();
          q = EcatMailboxAoECommandAdd(e, &cmd);
        }
        ASSERT_EQ(q, 7u);
        ASSERT_EQ(EcatSyncWaitEvent(event, kWaitNs), ECAT_S_OK);
        // The event comes last: the result is there.
        EXPECT_EQ(result, ECAT_S_OK);
        done.fetch_add(1);
      }
      EcatSyncDestroyEvent(event);
    });
  }
  // Joined while the task still runs, since the callers depend on its replies.
  for (auto& t : callers) t.join();
  EXPECT_EQ(done.load(), kCallers * kEach);
}

TEST(AoESoECallers, SoEReadsAndNotificationReadersFromSeveralThreads) {
  EngineRig rig(ECAT_MAILBOX_TYPE_SOE);
  tagEcatMailboxSoE* e = rig.soe();
  std::atomic<int> notified{0};
  std::atomic<int> taken{0};
  Task task(rig.master(), [e, &rig, &notified, &taken] {
    Built b = next_of(e, rig.room(), next_soe);
    if (b.request != 0) {
      // Keeps the drive number in the top three bits and replaces the opcode with 2, a read
      // response. For drive 2 the byte 0x41 becomes 0x42. The value is the two bytes 7 and 8.
      std::vector<uint8_t> t = {static_cast<uint8_t>(2 | (b.body[0] & 0xE0)), b.body[1], b.body[2], b.body[3], 7, 8};
      EcatMailBoxSoEParseTelegram(e, t.data(), static_cast<uint16_t>(t.size()), 1);
    }
    // Never more than the ring holds, so that none is dropped.
    if (notified.load() < kEach && notified.load() - taken.load() < 8) {
      std::vector<uint8_t> n = {5, 0, static_cast<uint8_t>(notified.load()), 0, 1, 0};
      EcatMailBoxSoEParseTelegram(e, n.data(), static_cast<uint16_t>(n.size()), 1);
      notified.fetch_add(1);
    }
  });
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([e, c] {
      tagEcatSyncEvent* event = EcatSyncCreateEvent();
      for (int i = 0; i < kEach; ++i) {
        uint8_t flags = 0x40, data[4] = {};
        uint32_t length = sizeof data;
        uint16_t code = 0;
        EcatResult result = 0xFFFF;
        tagEcatSoECommand cmd{};
        cmd.type = ECAT_SOE_CMD_READ;
        cmd.u.read = {static_cast<uint8_t>(c), &flags, static_cast<uint16_t>(i), data, &length, &code};
        cmd.result = &result;
        cmd.event = event;
        EcatResult q = EcatMailboxSoECommandAdd(e, &cmd);
        while (q == ECAT_E_OUTOFMEMORY) {
          std::this_thread::yield();
          q = EcatMailboxSoECommandAdd(e, &cmd);
        }
        ASSERT_EQ(q, 7u);
        ASSERT_EQ(EcatSyncWaitEvent(event, kWaitNs), ECAT_S_OK);
        EXPECT_EQ(result, ECAT_S_OK);
        EXPECT_EQ(length, 2u);
        EXPECT_EQ(data[0], 7);
      }
      EcatSyncDestroyEvent(event);
    });
  }
  // Synchronous takes race the task's pushes; every notification is taken once.
  while (taken.load() < kEach) {
    uint8_t drive = 0, flags = 0;
    uint16_t idn = 0, two = 0;
    EcatResult result = 0;
    tagEcatSoECommand take{};
    take.type = ECAT_SOE_CMD_NOTIFICATION;
    take.u.notification = {&drive, &flags, &idn, &two};
    take.result = &result;
    const EcatResult r = EcatMailboxSoECommandAdd(e, &take);
    if (r == ECAT_S_OK) {
      // The identification number is the running count at the push, so this also proves that
      // notifications leave in order. With 40 of them it fits the single byte sent.
      EXPECT_EQ(idn, taken.load());
      taken.fetch_add(1);
    } else {
      // Result 9 means that no notification is waiting yet.
      ASSERT_EQ(r, 9u);
      std::this_thread::yield();
    }
  }
  for (auto& t : callers) t.join();
}

}  // namespace aoe_soe_callers_itest
}  // namespace
}  // namespace ravn::test
