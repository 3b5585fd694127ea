// The card API reads the cycle's AL-status watch without a lock while the
// cycle writes it: under ThreadSanitizer the readers and the writer meet
// only on atomic fields, and every answer is one the cycle could give.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ravn/master/api_slaves.h"
#include "ravn/master/master_cycle.h"
#include "tests/master_record_support.h"
#include "tests/support/ecat_wire.h"

namespace ravn::test {
namespace {
namespace api_slaves_itest {

TEST(ApiStateWatch, ReadersMeetTheCycleOnlyOnAtomicFields) {
  MasterPtr master = make_master();
  EcatMasterAddSlave(master.get(), make_slave(0x1001));
  EcatMasterAddSlave(master.get(), make_slave(0x1002));
  master->paramFlags |= ECAT_MASTER_PARAM_NAME;
  master->masterState = master->requestedState = ECAT_STATE_OP;
  master->cycleTimeNs = 1'000'000'000;  // a time-out of seconds: never stale here
  tagEcatCommand* command = make_cyclic(Cyclic{0, 2, 0, 0});
  command->u.cyclic.cmd = ECAT_CMD_FPRD;
  command->u.cyclic.maxErrors = 3;
  command->error = &master->error;

  std::atomic<bool> done{false};
  std::thread cycle([&] {
    for (int i = 0; i < 2000; ++i) {
      const uint16_t station = i % 2 == 0 ? 0x1001 : 0x1002;
      command->u.cyclic.address.phys = {station, 0x0130};
      const std::vector<uint8_t> d =
          datagram_bytes(Datagram{ECAT_CMD_FPRD, 0x21, phys_address(station, 0x0130), {0x08, 0x00}, 1}, false);
      EcatMasterParseDatagram(master.get(), command, d.data());
    }
    done.store(true);
  });
  int answers = 0;
  while (!done.load() || answers == 0) {
    uint16_t count = 0;
    uint8_t state = 0;
    const EcatResult r = EcatMasterGetActiveSlaveCount(master.get(), &count);
    if (r == ECAT_S_OK) {
      EXPECT_LE(count, 2u);
    } else {
      EXPECT_EQ(r, ECAT_E_NOT_STARTED) << "before the first evaluation";
    }
    ASSERT_EQ(EcatMasterGetSlaveState(master.get(), 1, &state), ECAT_S_OK);
    EXPECT_TRUE(state == 0 || state == ECAT_STATE_OP) << int(state);
    ++answers;
  }
  cycle.join();
  uint16_t count = 0;
  ASSERT_EQ(EcatMasterGetActiveSlaveCount(master.get(), &count), ECAT_S_OK);
  EXPECT_EQ(count, 2u);
  EcatCommandDestroy(command);
}

}  // namespace api_slaves_itest
}  // namespace
}  // namespace ravn::test
