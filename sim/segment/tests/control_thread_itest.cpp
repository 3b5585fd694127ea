// Control calls from another thread while frames pass: the one lock keeps
// every answer whole and every count consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "frame_builder.h"
#include "ravnsim/segment/registers.h"

using namespace segtest;
using namespace ravnsim::segment;

// A second thread cuts and restores cables, switches the last slave's power and accesses registers
// while this one sends 4000 frames through the same four slaves. A frame may go unanswered, but an
// answer must parse and hold both datagrams. The control thread is joined before the counts are
// read, so the totals are final.
TEST(ControlThread, FaultsAndRegisterAccessWhileFramesPass) {
  ravnsim::slaves::bus_description bus;
  bus.slaves.resize(4);
  auto seg = segment::create(bus);
  ASSERT_TRUE(seg);
  std::atomic<bool> stop{false};
  std::thread control([&] {
    for (unsigned i = 0; !stop; ++i) {
      seg->pull_cable(i % 3);
      seg->read(i % 4, reg::DL_STATUS, 2);
      seg->write16(i % 4, reg::STATION_ADDRESS, uint16_t(i));
      seg->replug_cable(i % 3);
      seg->power(3, i % 2);
      seg->al_history(i % 4);
    }
  });
  const auto frame = build({phys_read(BRD, 0, reg::TYPE, 1), phys(BWR, 0, reg::DL_LOOP, {0x00})});
  uint64_t answered = 0;
  for (uint64_t t = 1; t <= 4000; ++t) {
    const auto a = seg->process(frame.data(), frame.size(), t * 1000);
    if (!a) continue;
    ++answered;
    const auto d = parse(a->frame);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->size(), 2u);
    // How many slaves a broadcast reaches depends on the cables and power at that moment, so the
    // working counter has a range and no fixed value.
    EXPECT_GE((*d)[0].wkc, 1);
    EXPECT_LE((*d)[0].wkc, 4);
  }
  stop = true;
  control.join();
  const frame_counts c = seg->counts();
  EXPECT_EQ(c.received, 4000u);
  EXPECT_EQ(c.answered, answered);
  EXPECT_EQ(c.answered + c.lost + c.invalid, c.received);
}
