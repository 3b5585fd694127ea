// The EoE switch on the wire: the eoe fixture's three EoE slaves served by
// the segment's EoE servers, the master at OP with the in-memory device
// behind its tunnel. Frames the slaves' endpoints send are switched by the
// master to the endpoints and the device that should get them, byte for
// byte; eni_run reaches OP against the r5sim program serving the same
// slaves.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "eni_run_report.h"
#include "sim/eoe_on_wire.h"
#include "support/scoped_env.h"

namespace ravn::test {
namespace {

TEST_F(EoEOnWire, FramesAreSwitchedBetweenEndpointsAndTheDevice) {
  start_to_op();
  if (HasFatalFailure()) return;
  for (size_t s : {kS1, kS2, kS3}) {
    const ravnsim::segment::eoe_ip_parameters p = segment_->eoe_ip(s);
    EXPECT_EQ(p.flags, 0x3Fu) << s;
    EXPECT_EQ(p.mac, mac(s)) << s;
    EXPECT_EQ(p.ip, 0x0A4D000Au + s) << s;
    EXPECT_EQ(p.mask, 0xFFFFFF00u) << s;
    EXPECT_EQ(p.gateway, 0x0A4D0001u) << s;
    EXPECT_EQ(p.dns_name, "s" + std::to_string(s)) << s;
  }
  EXPECT_EQ(EcatEoETunnelIsReady(&master_->eoeTunnel), 3) << "every EoE mailbox is a user";

  // S1 to S2, not learned yet: flooded to S2, S3 and the device, cut to each one's room.
  const Bytes first = udp(mac(kS2), mac(kS1), 1400, 1);
  ASSERT_TRUE(segment_->send_eoe_frame(kS1, first));
  EXPECT_EQ(frames_of(kS2), std::vector<Bytes>{first});
  EXPECT_EQ(frames_of(kS3), std::vector<Bytes>{first});
  ASSERT_TRUE(device_->wait_received(1));
  EXPECT_EQ(device_->received().back(), first);

  // S2's answer to S1's MAC reaches S1 only; so does S1's next frame to S2.
  const Bytes answer = udp(mac(kS1), mac(kS2), 1400, 2);
  ASSERT_TRUE(segment_->send_eoe_frame(kS2, answer));
  EXPECT_EQ(frames_of(kS1), std::vector<Bytes>{answer});
  const Bytes next = udp(mac(kS2), mac(kS1), 1400, 3);
  ASSERT_TRUE(segment_->send_eoe_frame(kS1, next));
  EXPECT_EQ(frames_of(kS2), std::vector<Bytes>{next});
  settle();
  EXPECT_TRUE(stray(kS3).empty());
  EXPECT_TRUE(stray(kS1).empty());
  EXPECT_EQ(device_->received().size(), 1u);

  // S3's fragments are larger than S1's write area: switched whole, then cut anew.
  const Bytes large = udp(mac(kS1), mac(kS3), 1400, 4);
  ASSERT_TRUE(segment_->send_eoe_frame(kS3, large));
  EXPECT_EQ(frames_of(kS1), std::vector<Bytes>{large});

  // S2 sends from S1's MAC: the MAC moves to S2.
  const Bytes moved = udp(kDeviceMac, mac(kS1), 200, 5);
  ASSERT_TRUE(segment_->send_eoe_frame(kS2, moved));
  ASSERT_TRUE(device_->wait_received(2));
  EXPECT_EQ(device_->received().back(), moved) << "the tunnel's MAC: the device only";
  const Bytes toMoved = udp(mac(kS1), kDeviceMac, 300, 6);
  device_->send(toMoved);
  EXPECT_EQ(frames_of(kS2), std::vector<Bytes>{toMoved});
  const Bytes toNobody = udp(kNobody, kDeviceMac, 300, 7);
  device_->send(toNobody);
  EXPECT_EQ(frames_of(kS1), std::vector<Bytes>{toNobody});
  EXPECT_EQ(frames_of(kS3), std::vector<Bytes>{toNobody});
  EXPECT_EQ(frames_of(kS2), std::vector<Bytes>{toNobody});
  settle();
  for (size_t s : {kS1, kS2, kS3}) {
    EXPECT_TRUE(stray(s).empty()) << s;
    EXPECT_EQ(segment_->eoe_counts(s).fragments_dropped, 0u) << s;
  }
  EXPECT_EQ(device_->received().size(), 2u);
}

class EoEEniRun : public R5DriverTest {
 protected:
  TempDir dir_;
  std::string mem_ = dir_.file("mem");
  ScopedEnv ini_{"ECAT_MASTER_INI_FILE", "embedded://x/[QELMaster]\n"};
};

TEST_F(EoEEniRun, ReachesOpWithEveryCounterZero) {
  Child r5({R5SIM_PROGRAM, "--mem", mem_, "--slaves", kEoESlaves});
  ASSERT_TRUE(r5.wait_for_output("\n")) << r5.output();
  ScopedEnv korax_mem("KORAX_MEM", mem_.c_str());
  Child run({ENI_RUN_PROGRAM, "--eni", kEoEEni, "--cycles", "300"});
  expect_eni_run_report(run.wait(), run.output(), 300);
}

}  // namespace
}  // namespace ravn::test
