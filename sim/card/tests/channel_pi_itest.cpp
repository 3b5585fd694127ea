// Process-image API against the simulated card: area bounds, per-slave ranges
// and readiness, the queues with their card-sized entries, the access modes
// and the swap thread, the watchdog records and the enables.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "ravn/layout/piinfo.h"
#include "support/channel_env.h"

using namespace chantest;
using ravnsim::card::ring_id;

namespace {
namespace channel_pi_itest {

// Most tests here start a main-road bus through running_bus, call the API on env.h and check both
// ends: the status and data the host gets, and what the simulated card holds, seen through
// env.bus() and card_pdo(). Loopback turns slave 3's outputs into its inputs, so a value written
// to FAST_OUTPUT shows up in SHADOW_INPUT some cycles later, and such checks have to poll. Tests
// that count queue entries first stop the bus and empty the input queue, then make cycles one at a
// time with engine().step(). The pdo_module words are shared with the card's side, hence the
// atomic_ref accesses.
constexpr uint32_t kLoopSlave = 3;
// Waits for a card cycle return at the first one; the cap only has to outlast
// a loaded machine.
constexpr uint32_t kEventCapMs = 10000;

// A running main-road bus on channel 0.
struct running_bus : channel_env {
  // Loopback is set before the bus runs, so the first cycle already follows it. The checks are
  // EXPECT because a constructor cannot use gtest's ASSERT; a failed start is recorded and the
  // test body still runs.
  explicit running_bus(const char *file = "main_road.xml", bool loopback = true) {
    open();
    bus().set_loopback(loopback);
    EXPECT_EQ(EcatBusRun(h, eni(file).c_str()), 0);
  }
};

// Drops what the running bus queued, as the host that owns the read index.
void drain_inputs(pdo_module *card) {
  // Setting the read index to the write index makes the queue count as empty without touching the
  // entries. It needs a stopped bus, or the card could add an entry right after the load.
  std::atomic_ref<uint32_t>(card->input_queue_read)
      .store(std::atomic_ref<uint32_t>(card->input_queue_write).load());
}

// The area ends at byte 8192, so ten bytes written at 8190 leave room for two: data[0] lands at
// 8190 and data[1], which is 2, at 8191. The write still returns 0, so a caller is not told about
// the cut.
TEST(ChannelPI, AreaBoundsAndSchemes) {
  running_bus env;
  const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  uint8_t image[ECAT_PI_AREA_SIZE];
  // Cut at the end of the area.
  EXPECT_EQ(EcatPIWrite(env.h, LOCAL_OUTPUT, 8190, 10, data), 0);
  // The mapped pointer shows the area's bytes directly, so the checks on byte 8191 do not depend
  // on EcatPIRead.
  void *mapped = nullptr;
  ASSERT_EQ(EcatPINMap(env.h, LOCAL_OUTPUT, &mapped), 0);
  EXPECT_EQ(static_cast<uint8_t *>(mapped)[8191], 2);
  EXPECT_EQ(EcatPIWrite(env.h, LOCAL_OUTPUT, 8191, 1, data), 0);
  EXPECT_EQ(static_cast<uint8_t *>(mapped)[8191], 1);

  struct row {
    uint32_t area, offset;
    int write, read;
  };
  // Offset 8192 is one past the last byte and 5 names no area, so both directions fail. The shadow
  // areas can be read but not written. Offset 8000 in FAST_OUTPUT lies far behind the three bytes
  // this bus uses, yet it is inside the area and is accepted.
  const row rows[] = {
      {LOCAL_OUTPUT, 8192, PCI_ECAT_REGION_OUT_OF_PI, PCI_ECAT_REGION_OUT_OF_PI},
      {5, 0, PCI_ECAT_REGION_OUT_OF_PI, PCI_ECAT_REGION_OUT_OF_PI},
      {SHADOW_OUTPUT, 0, PCI_ECAT_NOT_SUPPORTED, 0},
      {SHADOW_INPUT, 0, PCI_ECAT_NOT_SUPPORTED, 0},
      {FAST_OUTPUT, 8000, 0, 0},
  };
  for (const row &r : rows) {
    // Offsets have fewer than six digits, so area and offset stay readable in one number: area 5
    // at offset 0 traces as 500000.
    SCOPED_TRACE(r.area * 100000 + r.offset);
    EXPECT_EQ(EcatPIWrite(env.h, r.area, r.offset, 4, data), r.write);
    EXPECT_EQ(EcatPIRead(env.h, r.area, r.offset, 4, image), r.read);
  }
  EXPECT_EQ(EcatPIClear(env.h, SHADOW_INPUT), PCI_ECAT_NOT_SUPPORTED);
  EXPECT_EQ(EcatPIClear(env.h, LOCAL_OUTPUT), 0);
  EXPECT_EQ(static_cast<uint8_t *>(mapped)[8191], 0);
  // The shadow areas cannot be cleared, and a slave's clear says so.
  EXPECT_EQ(EcatSlavePIClear(env.h, SHADOW_INPUT, kLoopSlave), PCI_ECAT_NOT_SUPPORTED);
  const uint16_t v = 0x1234;
  EXPECT_EQ(EcatSlavePIWrite(env.h, LOCAL_OUTPUT, kLoopSlave, 2, &v), 0);
  EXPECT_EQ(EcatSlavePIClear(env.h, LOCAL_OUTPUT, kLoopSlave), 0);
  // Starts at 1 so that the zero checked below must come from the read.
  uint16_t back = 1;
  EXPECT_EQ(EcatSlavePIRead(env.h, LOCAL_OUTPUT, kLoopSlave, 2, &back), 0);
  EXPECT_EQ(back, 0);
  EXPECT_EQ(EcatSlavePIClear(env.h, LOCAL_OUTPUT, 9), PCI_ECAT_INVALID_SLAVE_INDEX);

  // The tools' size override: bounded by the areas and the card's slots.
  EXPECT_EQ(__set_pi_area_complete_info_pdo_len(env.h, 5, 3), PCI_ECAT_REGION_OUT_OF_PI);
  // One byte more than a card slot is refused even though the area exists. The size 3 set next is
  // accepted, and a read of those three bytes then succeeds.
  EXPECT_EQ(__set_pi_area_complete_info_pdo_len(env.h, SHADOW_INPUT, PDO_SLOT_SIZE + 1),
            PCI_ECAT_REGION_OUT_OF_PI);
  EXPECT_EQ(__set_pi_area_complete_info_pdo_len(env.h, SHADOW_INPUT, 3), 0);
  EXPECT_EQ(EcatPIRead(env.h, SHADOW_INPUT, 0, 3, image), 0);
}

// Rows with the same ENI stand together because the loop runs the bus again when the file name
// changes; mixing them would still work but restart the bus more often.
TEST(ChannelPI, SlaveRanges) {
  struct row {
    const char *eni;
    uint32_t area, slave;
    int status;
    uint32_t offset, length;
  };
  // The plain ENI puts slave 1 at byte 0 and slave 3 at bytes 1 and 2. The logical map turns that
  // round: slave 3 takes bytes 0 and 1, slave 1 moves to byte 2. Slave 0 has no process data,
  // which is a success with length 0, while slave 4 does not exist and is an error.
  const row rows[] = {
      {"main_road.xml", FAST_OUTPUT, 3, 0, 1, 2},
      {"main_road.xml", FAST_OUTPUT, 1, 0, 0, 1},
      {"main_road.xml", SHADOW_INPUT, 2, 0, 0, 1},
      {"main_road.xml", LOCAL_OUTPUT, 0, 0, 0, 0},
      {"main_road.xml", SHADOW_OUTPUT, 4, PCI_ECAT_INVALID_SLAVE_INDEX, 0, 0},
      {"main_road_map.xml", FAST_OUTPUT, 3, 0, 0, 2},
      {"main_road_map.xml", LOCAL_OUTPUT, 1, 0, 2, 1},
      {"main_road_map.xml", LOCAL_INPUT, 2, 0, 2, 1},
  };
  channel_env env;
  env.open();
  std::string running;
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.eni) + " " + std::to_string(r.area) + " " + std::to_string(r.slave));
    if (running != r.eni) {
      ASSERT_EQ(EcatBusRun(env.h, eni(r.eni).c_str()), 0);
    }
    running = r.eni;
    // Several rows expect 0 for offset or length; 99 makes sure the call really wrote it.
    uint32_t offset = 99, length = 99;
    EXPECT_EQ(EcatSlavePIGetRange(env.h, r.area, r.slave, &offset, &length), r.status);
    if (r.status == 0) {
      EXPECT_EQ(offset, r.offset);
      EXPECT_EQ(length, r.length);
    }
  }

  // 12 input bits at bit 36: bytes 4 and 5.
  ravnsim::slaves::bus_description bus;
  bus.slaves.resize(3);
  // First bit 36 is in byte 36 / 8 = 4, last bit 36 + 12 - 1 = 47 in byte 47 / 8 = 5, so two bytes
  // are touched though 12 bits would fit in fewer than 16. The six input_bytes are just enough to
  // hold bit 47.
  bus.slaves[2].inputs = {36, 12};
  bus.input_bytes = 6;
  ASSERT_TRUE(ravnsim::slaves::validate(bus));
  // The scripted layout shows in the ranges after the next EcatBusRun, so the script has to come
  // first. The slave number in the API is the index into bus.slaves.
  env.bus().script(bus);
  ASSERT_EQ(EcatBusRun(env.h, eni("main_road.xml").c_str()), 0);
  uint32_t offset = 0, length = 0;
  EXPECT_EQ(EcatPIGetRange(env.h, LOCAL_INPUT, 2, &offset, &length), 0);
  EXPECT_EQ(offset, 4u);
  EXPECT_EQ(length, 2u);
  // Both result pointers may be null; the call then just reports the status.
  EXPECT_EQ(EcatSlavePIGetRange(env.h, LOCAL_INPUT, 2, nullptr, nullptr), 0);
}

// PCI_ERR_SLAVE_NOT_READY does not mean that nothing was transferred. The access is done first and
// the readiness of the slaves it touches is reported afterwards, so callers must not take the
// status as a refusal.
TEST(ChannelPI, NotReadySlavesAreReportedAfterTheAccess) {
  running_bus env;
  EXPECT_EQ(EcatSlaveIsReady(env.h, kLoopSlave), 1);
  EXPECT_EQ(ravnsim::card::bus_control(env.card_channel(), {"ready", "0", "0", "3", "0"}), "ok\n");
  // The host learns of the change some time after the card was told, so readiness is polled before
  // the status checks that depend on it.
  ASSERT_TRUE(eventually([&] { return EcatSlaveIsReady(env.h, kLoopSlave) == 0; }));
  const uint16_t v = 0x4321;
  // The value still reaches the card: 0x4321 goes out low byte first, 0x21 in out[1] and 0x43 in
  // out[2].
  EXPECT_EQ(EcatSlavePIWrite(env.h, FAST_OUTPUT, kLoopSlave, 2, &v), PCI_ERR_SLAVE_NOT_READY);
  EXPECT_TRUE(eventually([&] {
    const auto out = env.bus().engine().outputs();
    return out.size() == 3 && (out[1] | out[2] << 8) == v;
  }));
  const uint8_t one = 1;
  EXPECT_EQ(EcatPIWrite(env.h, FAST_OUTPUT, 0, 1, &one), 0);   // slave 1's bits only
  // Byte 1 belongs to slave 3, so an access by plain offset is matched to the slaves it overlaps.
  // The three-byte read below overlaps slave 3 as well and reports the same, while the NotCheck
  // variant leaves the readiness out.
  EXPECT_EQ(EcatPIWrite(env.h, FAST_OUTPUT, 1, 1, &one), PCI_ERR_SLAVE_NOT_READY);
  uint8_t in[3];
  EXPECT_EQ(EcatPIRead(env.h, SHADOW_INPUT, 0, 3, in), PCI_ERR_SLAVE_NOT_READY);
  EXPECT_EQ(__EcatPIRead_NotCheck(env.h, SHADOW_INPUT, 0, 3, in), 0);
  // An index out of range and a null handle both answer 0, the same as a slave that is not ready;
  // the result cannot tell these cases apart.
  EXPECT_EQ(EcatSlaveIsReady(env.h, 4096), 0);
  EXPECT_EQ(EcatSlaveIsReady(nullptr, 0), 0);
}

// The queues with the card's cycle stopped: what the host does alone.
TEST(ChannelPI, QueuesAreBoundedByTheCardsEntries) {
  running_bus env;
  ASSERT_EQ(EcatBusStop(env.h), 0);
  pdo_module *card = card_pdo(env);
  drain_inputs(card);
  uint32_t size = 0;

  // With the bus stopped nothing takes entries out, so exactly PDO_QUEUE_DEPTH pushes fit. The
  // next one waits out its 1 ms and then fails with a time-out.
  for (uint32_t i = 0; i < PDO_QUEUE_DEPTH; ++i) ASSERT_EQ(EcatPIOutputQueuePush(env.h, 0, 1), 0);
  EXPECT_EQ(EcatPIOutputQueueSize(env.h, &size), 0);
  EXPECT_EQ(size, PDO_QUEUE_DEPTH);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(EcatPIOutputQueuePush(env.h, 0, 1), PCI_ERR_SEND_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1));

  // An image that would reach the clear flag's byte is refused; one that ends
  // before it is copied whole and the flag written after it.
  std::atomic_ref<uint32_t>(card->output_queue_read).fetch_add(PDO_QUEUE_DEPTH);
  // The flag uses the last byte of an entry. An image of PDO_QUEUE_ENTRY_SIZE bytes would cover it
  // and is refused; one byte less is the largest that fits. The read index was moved on by the
  // full depth before this, so the refusal is not due to a full queue.
  std::atomic_ref<uint32_t>(card->output_size).store(PDO_QUEUE_ENTRY_SIZE);
  EXPECT_EQ(EcatPIOutputQueuePush(env.h, 1, 1), PCI_ECAT_REGION_OUT_OF_PI);
  std::atomic_ref<uint32_t>(card->output_size).store(PDO_QUEUE_ENTRY_SIZE - 1);
  const uint8_t last = 0x77;
  // Marks the last image byte that may be copied, right in front of the flag, so an image cut
  // short would show.
  ASSERT_EQ(EcatPIWrite(env.h, LOCAL_OUTPUT, PDO_QUEUE_ENTRY_SIZE - 2, 1, &last), 0);
  // Taken before the push, since this index names the entry the push will fill. The indices count
  // on without being reduced, so the slot is the index modulo PDO_QUEUE_DEPTH.
  const uint32_t w = std::atomic_ref<uint32_t>(card->output_queue_write).load();
  ASSERT_EQ(EcatPIOutputQueuePush(env.h, 1, 1), 0);
  const uint8_t *entry = card->output_queue[w % PDO_QUEUE_DEPTH];
  EXPECT_EQ(entry[PDO_QUEUE_ENTRY_SIZE - 2], 0x77);
  EXPECT_EQ(entry[PDO_QUEUE_CLEAR_FLAG_OFFSET], 1);

  // Input queue: five entries, the newest taken, the queue left empty.
  std::atomic_ref<uint32_t>(card->output_size).store(3);
  // Each step() adds one entry whose three bytes all equal i. Loopback is off, as the inputs would
  // otherwise follow the outputs and not the values set here.
  for (uint8_t i = 1; i <= 5; ++i) {
    const uint8_t in[3] = {i, i, i};
    env.bus().slaves().set_loopback(false);
    env.bus().slaves().set_inputs(in, sizeof in);
    env.bus().engine().step();
  }
  EXPECT_EQ(EcatPIInputQueueSize(env.h, &size), 0);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(EcatPIInputQueuePop(env.h, 1, 100), 0);
  EXPECT_EQ(EcatPIInputQueueSize(env.h, &size), 0);
  EXPECT_EQ(size, 0u);
  uint8_t got = 0;
  EXPECT_EQ(EcatPIRead(env.h, LOCAL_INPUT, 2, 1, &got), PCI_ERR_SLAVE_NOT_READY);  // bus stopped
  // The newest entry holds 5 in all bytes, so 5 shows that the four older ones were skipped. The
  // value is delivered although the status above reports the slave as not ready.
  EXPECT_EQ(got, 5);

  // An entry larger than the host region is refused.
  env.bus().engine().step();
  // The refused entry stays in the queue: once the size is back at 3, the second pop succeeds
  // without another step().
  std::atomic_ref<uint32_t>(card->input_size).store(PDO_QUEUE_ENTRY_SIZE + 1);
  EXPECT_EQ(EcatPIInputQueuePop(env.h, 0, 100), PCI_ECAT_REGION_OUT_OF_PI);
  std::atomic_ref<uint32_t>(card->input_size).store(3);
  EXPECT_EQ(EcatPIInputQueuePop(env.h, 0, 100), 0);
  ::testing::internal::CaptureStdout();
  // The queue is empty again here, so the pop waits its 3000 us and prints its time-out message.
  EXPECT_EQ(EcatPIInputQueuePop_US(env.h, 0, 3000), PCI_ERR_RECV_TIMEOUT);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("timeout("), std::string::npos);
}

// 4294968 ms is 4294968000 us: in 32 bits that wraps to under a millisecond.
TEST(ChannelPI, LongPopTimeoutsDoNotWrap) {
  running_bus env;
  ASSERT_EQ(EcatBusStop(env.h), 0);
  drain_inputs(card_pdo(env));
  // std::launch::async gives the pop its own thread. A deferred call would not start until get(),
  // and wait_for would report deferred instead of timeout.
  auto pop = std::async(std::launch::async, [&] { return EcatPIInputQueuePop(env.h, 0, 4294968); });
  // 4294968000 - 4294967296 = 704, so a wrapped time-out would end after 704 us. Still waiting
  // after 200 ms shows the full value is in use.
  EXPECT_EQ(pop.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  env.bus().engine().step();  // one entry and one interrupt
  ASSERT_EQ(pop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(pop.get(), 0);
}

TEST(ChannelPI, ModesAndTheSwapThread) {
  running_bus env;
  uint32_t mode = 9;
  EXPECT_EQ(EcatPIASyncModeGet(env.h, &mode), 0);
  EXPECT_EQ(mode, uint32_t{PI_ASYNC_DIRECT_ACCESS});

  struct hook_seen {
    // Atomic because the hook writes these from the swap thread while the test reads them.
    std::atomic<int> calls{0};
    std::atomic<ECAT_HANDLE> handle{nullptr};
  } seen;
  EXPECT_EQ(EcatPIAsyncModeCycleCallbackHook(
                env.h,
                [](void *user, ECAT_HANDLE h) {
                  auto *s = static_cast<hook_seen *>(user);
                  s->handle = h;
                  ++s->calls;
                },
                &seen),
            0);

  ::testing::internal::CaptureStdout();
  ASSERT_EQ(EcatPIASyncModeSet(env.h, PI_ASYNC_CYCLE_ACCESS), 0);
  // Setting the mode that is already active succeeds and must not start a second thread; the count
  // of startup messages below checks this.
  ASSERT_EQ(EcatPIASyncModeSet(env.h, PI_ASYNC_CYCLE_ACCESS), 0);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(EcatPIInputWaitNotify(env.h, kEventCapMs), 0);
  // Refused before the cycle mode ends: the thread keeps exchanging.
  EXPECT_EQ(EcatPIASyncModeSet(env.h, 7), PCI_ERR_API_NOT_SUPPORT);
  EXPECT_EQ(EcatPIASyncModeGet(env.h, &mode), 0);
  EXPECT_EQ(mode, uint32_t{PI_ASYNC_CYCLE_ACCESS});
  EXPECT_EQ(EcatPIInputWaitNotify(env.h, kEventCapMs), 0);
  const uint16_t v = 0x0BAD;
  uint16_t got = 0;
  // An output needs some cycles to come back, so the write, wait and read are repeated until the
  // value matches, at most 200 times.
  for (int i = 0; i < 200 && got != v; ++i) {
    EXPECT_EQ(EcatSlavePIWrite(env.h, FAST_OUTPUT, kLoopSlave, 2, &v), 0);
    EXPECT_EQ(EcatPIInputWaitNotify(env.h, kEventCapMs), 0);
    EXPECT_EQ(EcatSlavePIRead(env.h, SHADOW_INPUT, kLoopSlave, 2, &got), 0);
  }
  EXPECT_EQ(got, v);
  ASSERT_EQ(EcatPIASyncModeSet(env.h, PI_ASYNC_DIRECT_ACCESS), 0);
  // Collected after the switch to direct access, so the text also holds the message the thread
  // prints when it ends.
  const std::string out = ::testing::internal::GetCapturedStdout();
  size_t starts = 0;
  for (size_t at = out.find("thread startup."); at != std::string::npos;
       at = out.find("thread startup.", at + 1))
    ++starts;
  EXPECT_EQ(starts, 1u);
  EXPECT_NE(out.find("mode:7 not support."), std::string::npos);
  EXPECT_NE(out.find("__EcatPIDataSwapThread"), std::string::npos);
  EXPECT_NE(out.find("thread exit."), std::string::npos);
  EXPECT_GT(seen.calls.load(), 20);
  EXPECT_EQ(seen.handle.load(), env.h);

  // After the thread is gone the hook is not called any more.
  const int calls = seen.calls.load();
  // Lets another card cycle pass; a thread still alive would have had the chance to raise the
  // count.
  EXPECT_EQ(EcatPIInputWaitNotify(env.h, kEventCapMs), 0);
  EXPECT_EQ(seen.calls.load(), calls);

  // Manual access: the caller exchanges.
  ASSERT_EQ(EcatPIASyncModeSet(env.h, PI_ASYNC_MANUAL_ACCESS), 0);
  const uint16_t w = 0x7777;
  got = 0;
  // In manual access the order matters: the written output is handed to the card first, then a
  // cycle is awaited, and the inputs are fetched before they are read. Without the two update
  // calls nothing would be exchanged.
  for (int i = 0; i < 200 && got != w; ++i) {
    EXPECT_EQ(EcatSlavePIWrite(env.h, FAST_OUTPUT, kLoopSlave, 2, &w), 0);
    EXPECT_EQ(EcatPIASyncUpdateData(env.h, FAST_OUTPUT), 0);
    EXPECT_EQ(EcatPIInputWaitNotify(env.h, kEventCapMs), 0);
    EXPECT_EQ(EcatPIASyncUpdateData(env.h, SHADOW_INPUT), 0);
    EXPECT_EQ(EcatSlavePIRead(env.h, SHADOW_INPUT, kLoopSlave, 2, &got), 0);
  }
  EXPECT_EQ(got, w);
  EXPECT_EQ(EcatPIASyncUpdateData(env.h, SHADOW_OUTPUT), PCI_ECAT_INVALID_ARGUMENT);
  // Closing in cycle mode ends the thread.
  ASSERT_EQ(EcatPIASyncModeSet(env.h, PI_ASYNC_CYCLE_ACCESS), 0);
}

// Each command is checked against the card's own record. A null mask is allowed and is stored as
// 0xFF for each byte, but null data is refused.
TEST(ChannelPI, WatchdogCommandsAreRecorded) {
  running_bus env;
  EXPECT_EQ(EcatPIWatchDogStart(env.h, 5000, "reboot now"), 0);
  auto wd = env.bus().watchdog();
  EXPECT_TRUE(wd.started);
  EXPECT_EQ(wd.timeout_us, 5000u);
  EXPECT_EQ(wd.command_line, "reboot now");
  EXPECT_EQ(EcatPIWatchDogStop(env.h), 0);
  EXPECT_FALSE(env.bus().watchdog().started);
  EXPECT_EQ(EcatPIWatchDogEnable(env.h, 100), 0);
  EXPECT_EQ(env.bus().watchdog().enable_timeout_ms, 100u);

  const uint8_t mask[2] = {0xFF, 0x0F}, data[2] = {0x12, 0x34};
  EXPECT_EQ(EcatPIWatchDogConfig(env.h, kLoopSlave, 0, mask, data, 2), 0);
  EXPECT_EQ(EcatPIWatchDogConfig(env.h, kLoopSlave, 1, mask, data, 2), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(EcatPIWatchDogConfig(env.h, kLoopSlave, 0, mask, nullptr, 2), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(EcatPIWatchDogConfig(env.h, 1, 0, nullptr, data, 1), 0);  // no mask: all bits
  // wd is a copy made earlier, so it has to be fetched again to show the slave settings.
  wd = env.bus().watchdog();
  ASSERT_EQ(wd.slaves.count(kLoopSlave), 1u);
  EXPECT_EQ(wd.slaves[kLoopSlave].mask, std::vector<uint8_t>(mask, mask + 2));
  EXPECT_EQ(wd.slaves[1].mask, std::vector<uint8_t>{0xFF});

  // size goes in as the capacity of both arrays and comes back as the number of bytes stored, here
  // 4 in and 2 out.
  uint32_t type = 9, timeout = 9, size = 4;
  uint8_t mask_out[4] = {}, data_out[4] = {};
  EXPECT_EQ(EcatPIWatchDogQuery(env.h, kLoopSlave, &type, &timeout, mask_out, data_out, &size), 0);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(mask_out[1], 0x0F);
  EXPECT_EQ(data_out[1], 0x34);
  size = 1;  // the card will not answer more than asked
  EXPECT_EQ(EcatPIWatchDogQuery(env.h, kLoopSlave, &type, &timeout, mask_out, data_out, &size),
            PDO_WDG_ERR_SLAVE_BUFFER_SIZE);
  size = 0;
  EXPECT_EQ(EcatPIWatchDogQuery(env.h, kLoopSlave, &type, &timeout, mask_out, data_out, &size),
            PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(EcatPIWatchDogQuery(env.h, kLoopSlave, &type, &timeout, mask_out, data_out, nullptr),
            PCI_ECAT_INVALID_ARGUMENT);

  // Answers whose size does not fit the caller's arrays or the answer itself.
  struct row {
    const char *why;
    std::vector<uint8_t> data;
  };
  // The fourth 32-bit word is the size. The first row claims 3 and carries enough bytes for it, so
  // it fails on the caller's capacity of 2 alone. The second claims 2 but has bytes for just one,
  // and the third ends before the size word.
  const row rows[] = {
      {"size above the capacity", bytes(3u, 0u, 0u, 3u, uint16_t{1}, uint16_t{2}, uint16_t{3})},
      {"answer shorter than its size", bytes(3u, 0u, 0u, 2u, uint16_t{1})},
      {"no head", bytes(3u, 0u)},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.why);
    env.card_channel().inject(ring_id::high, answer(MAIL_CMD_PI_WATCHDOG_QUERY, 0, r.data));
    // The 0xEE filling shows that a rejected answer leaves the caller's arrays untouched.
    uint8_t m[2] = {0xEE, 0xEE}, d[2] = {0xEE, 0xEE};
    size = 2;
    EXPECT_EQ(EcatPIWatchDogQuery(env.h, kLoopSlave, &type, &timeout, m, d, &size),
              PCI_ERR_RECV_BUFF_TOO_SMALL);
    EXPECT_EQ(m[0], 0xEE);
    EXPECT_EQ(d[1], 0xEE);
  }

  const uint32_t beat = std::atomic_ref<uint32_t>(card_pdo(env)->heartbeat_cnt).load();
  EXPECT_EQ(EcatPIWatchDogFeed(env.h), 0);
  EXPECT_EQ(std::atomic_ref<uint32_t>(card_pdo(env)->heartbeat_cnt).load(), beat + 1);
}

// Enabling sends a request to the card, while disabling changes the state the host reports and
// leaves the card's counter at 1.
TEST(ChannelPI, EnablesAndMasterState) {
  running_bus env;
  uint32_t enabled = 9;
  EXPECT_EQ(EcatPIEnable(env.h), 0);
  EXPECT_EQ(EcatPIEnableGet(env.h, &enabled), 0);
  EXPECT_EQ(enabled, 1u);
  EXPECT_EQ(env.bus().counters().pi_enables, 1u);
  EXPECT_EQ(EcatPIDisable(env.h), 0);
  EXPECT_EQ(EcatPIEnableGet(env.h, &enabled), 0);
  EXPECT_EQ(enabled, 0u);
  EXPECT_EQ(env.bus().counters().pi_enables, 1u);  // disabling asks nothing of the card
  EXPECT_EQ(EcatPIEnableSet(nullptr, 1), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(EcatPIEnableGet(env.h, nullptr), PCI_ECAT_INVALID_ARGUMENT);

  const uint32_t beat = std::atomic_ref<uint32_t>(card_pdo(env)->heartbeat_cnt).load();
  // An accepted master state request also raises the heartbeat by one. State 5 is refused with
  // 0x8002 below, and the heartbeat then stays where it was.
  EXPECT_EQ(EcatRequestMasterState(env.h, 2), 0);
  EXPECT_EQ(std::atomic_ref<uint32_t>(card_pdo(env)->heartbeat_cnt).load(), beat + 1);
  uint32_t status = 0;
  EXPECT_EQ(EcatBusStatus(env.h, &status), 0);
  EXPECT_EQ(status, 0u) << "every slave follows the request";
  EXPECT_TRUE(eventually([&] { return EcatSlaveIsReady(env.h, kLoopSlave) == 0; }));
  EXPECT_EQ(EcatRequestMasterState(env.h, 5), 0x8002);
  EXPECT_EQ(std::atomic_ref<uint32_t>(card_pdo(env)->heartbeat_cnt).load(), beat + 1);

  // Cleared first, so that the 1 read back must come from EcatRMEnable.
  EXPECT_EQ(EcatRMEnableSet(env.h, 0), 0);
  EXPECT_EQ(EcatRMEnable(env.h), 0);
  EXPECT_EQ(EcatRMEnableGet(env.h, &enabled), 0);
  EXPECT_EQ(enabled, 1u);
}

}  // namespace channel_pi_itest
}  // namespace
