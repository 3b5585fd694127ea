// The send path on the real road: a master's exchanges through the driver
// manager and the R5 network driver to the r5sim program, which serves a
// line of three simulated slaves through the shared file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "support/r5_exchange.h"
#include "support/temp_dir.h"
#include "tests/send_path_support.h"

namespace ravn::test {
namespace {
namespace send_path_r5_itest {

// The one test here starts the simulator as a child process and points the driver at the same
// memory file through the environment. It then opens the driver, attaches the send scheduler and
// exchanges commands of growing size. Teardown runs in reverse: detach, close, clean, and only
// then is the program told to stop.
const std::string kProgram = R5SIM_PROGRAM;
const std::string kSlaves = std::string(RAVN_FIXTURES_DIR) + "/slaves/line3.json";

class SendPathR5 : public R5DriverTest {
 protected:
  // A fixture member, so the directory outlives the child and the driver used in the test body.
  TempDir dir_;
};

TEST_F(SendPathR5, ExchangesThroughTheManagerAndTheR5DriverReachThreeSlaves) {
  const std::string mem = dir_.file("mem");
  Child child({kProgram, "--mem", mem, "--slaves", kSlaves});
  ASSERT_TRUE(child.wait_for_output("\n")) << child.output();
  {
    ScopedEnv korax_mem("KORAX_MEM", mem.c_str());
    MasterPtr master = make_master();
    ASSERT_EQ(EcatSendSchedulerInitialize(&master->sendScheduler, 1514, 128), ECAT_S_OK);
    master->mailboxCycleTimeUs = kRoomyMailboxCycleUs;
    tagEcatDriver* drv = nullptr;
    ASSERT_EQ(EcatDrvLookup(master.get(), &drv), ECAT_S_OK);
    ASSERT_NE(drv, nullptr);
    testing::internal::CaptureStdout();
    const EcatResult opened = drv->open(drv->context, reinterpret_cast<const uint16_t*>(u"ravn0"), 0);
    // Capturing ends before the assertion, so a failed open can show what the driver printed.
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(opened, ECAT_S_OK) << printed;
    master->driver = drv;
    ASSERT_EQ(EcatSendSchedulerAttach(&master->sendScheduler, master.get()), ECAT_S_OK);
    EXPECT_EQ(master->sendScheduler.callbackAttached, 1) << "answers come through the receive thread";

    CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0x0000, 2);
    tagEcatCommand* count[] = {brd.get()};
    uint16_t wkc = 0;
    EXPECT_EQ(EcatMasterSendFrame(master.get(), count, 1, ECAT_SEND_PRIORITY_USER, 1, 0, &wkc), ECAT_S_OK);
    // Each of the three slaves adds one to a broadcast read.
    EXPECT_EQ(wkc, 3);

    const uint8_t station[2] = {0x01, 0x10};
    // Each slave increments the position address and the one that sees 0 takes the command:
    // 0xFFFE, 0xFFFF, 0x0000 selects the third slave. The station bytes are little-endian, giving
    // 0x1001.
    CommandPtr apwr = acyclic(ECAT_CMD_APWR, static_cast<uint16_t>(-2), 0x0010, 2, station);
    tagEcatCommand* write[] = {apwr.get()};
    ASSERT_EQ(EcatMasterSendFrame(master.get(), write, 1, ECAT_SEND_PRIORITY_USER, 1, 0, &wkc), ECAT_S_OK);
    EXPECT_EQ(wkc, 1);
    // Only the slave just written answers to 0x1001, so this read proves that the write arrived.
    CommandPtr fprd = acyclic(ECAT_CMD_FPRD, 0x1001, 0x0010, 2);
    tagEcatCommand* read[] = {fprd.get()};
    ASSERT_EQ(EcatMasterSendFrame(master.get(), read, 1, ECAT_SEND_PRIORITY_USER, 1, 0, &wkc), ECAT_S_OK);
    EXPECT_EQ(wkc, 1);
    EXPECT_EQ(fprd->u.init.data.data[0], 0x01);
    EXPECT_EQ(fprd->u.init.data.data[1], 0x10);

    // At 12 bytes of header and counter each, 200 datagrams need at least 2400 bytes, more than
    // one Ethernet frame holds, so the chain must be split. The owned vector keeps the commands
    // alive behind the raw pointers.
    std::vector<CommandPtr> owned = status_reads(200, 3);
    std::vector<tagEcatCommand*> chain = raw(owned);
    ASSERT_EQ(EcatMasterSendFrame(master.get(), chain.data(), 200, ECAT_SEND_PRIORITY_USER, 1, 0, nullptr),
              ECAT_S_OK);
    for (const CommandPtr& c : owned) EXPECT_EQ(c->u.init.receivedWkc, 1);

    EXPECT_EQ(EcatSendSchedulerDetach(&master->sendScheduler), ECAT_S_OK);
    EXPECT_EQ(drv->close(drv->context), ECAT_S_OK);
    master->driver = nullptr;
    // After the detach only the test's own reference may remain.
    for (const CommandPtr& c : owned) EXPECT_EQ(c->refCount, 1u);
    EXPECT_EQ(brd->refCount, 1u);
    clean();  // the driver goes while the program still runs
  }
  child.signal(SIGTERM);
  const int status = child.wait();
  // A process ended by the signal itself would fail here; the program has to handle SIGTERM and
  // exit with 0.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace send_path_r5_itest
}  // namespace
}  // namespace ravn::test
