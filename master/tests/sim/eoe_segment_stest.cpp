// The EoE switch on the wire: the eoe fixture's three EoE slaves served by
// the segment's EoE servers, the master at OP with the in-memory device
// behind its tunnel. Frames the slaves' endpoints send are switched by the
// master to the endpoints and the device that should get them, byte for
// byte; eni_run reaches OP against the r5sim program serving the same
// slaves.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "eni_run_report.h"
#include "sim/eoe_on_wire.h"
#include "support/scoped_env.h"
#include "support/tshark.h"
#include "tests/master_record_support.h"

namespace ravn::test {
namespace {
namespace eoe_segment_stest {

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

// tshark reads the EoE telegrams as ETG.1000.6 has them: nothing malformed
// once the inner protocols are left out (fragment 0's data go to the
// Ethernet dissector whole, so a cut IPv4 header would be flagged there),
// the IP parameters of the init commands, and a frame's fragments with
// their numbers, offsets (shown in bytes) and last bit.
TEST_F(EoEOnWire, TsharkDecodesTheInitCommandsAndTheFragments) {
  RAVN_REQUIRE_TSHARK();
  master_->error.traceMode = ECAT_TRACE_MODE_ENABLED;
  master_->error.severityMask = 0xFFFF;
  master_->error.locationMask = 0xFFFF;
  start_to_op();
  if (HasFatalFailure()) return;
  // Cut by S1 into 96-byte fragments, by the master into 224 bytes for S3's
  // write mailbox of 256.
  const Bytes frame = udp(mac(kS2), mac(kS1), 1400, 1);
  ASSERT_TRUE(segment_->send_eoe_frame(kS1, frame));
  EXPECT_EQ(frames_of(kS2), std::vector<Bytes>{frame});
  EXPECT_EQ(frames_of(kS3), std::vector<Bytes>{frame});
  // What the master traced meanwhile, when the frame got lost on the way.
  std::string lines;
  for (const std::string& line : trace_lines(master_)) lines += "\n" + line;
  if (HasFailure()) ADD_FAILURE() << lines;
  segment_->stop_capture();
  const std::string capture = shell_quote(dir_.file("segment.pcap"));
  const std::string inner = " --disable-protocol ip --disable-protocol ipv6 --disable-protocol arp";
  EXPECT_EQ(run_tshark("-r " + capture + inner + " -Y " + shell_quote(kTsharkHealthFilter) +
                       " -T fields -e frame.number -e _ws.expert.message"),
            "");

  // One row per packet: the fields of every EoE telegram in it, in order.
  auto rows = [&](const std::string& filter, const std::vector<std::string>& fields) {
    std::string arguments = "-r " + capture + inner + " -Y " + shell_quote(filter) +
                            " -T fields -E separator=, -E 'aggregator=|'";
    for (const std::string& f : fields) arguments += " -e ecat_mailbox.eoe." + f;
    std::vector<std::vector<std::vector<std::string>>> out;
    for (const std::string& line : split(run_tshark(arguments), '\n')) {
      if (line.empty()) continue;
      std::vector<std::vector<std::string>> row;
      for (const std::string& field : split(line, ',')) row.push_back(split(field, '|'));
      out.push_back(row);
    }
    return out;
  };
  std::set<std::string> addresses, names;
  for (const auto& row : rows("ecat_mailbox.eoe.type == 2", {"init.ipaddr", "init.dnsname"})) {
    addresses.insert(row[0].begin(), row[0].end());
    names.insert(row[1].begin(), row[1].end());
  }
  EXPECT_EQ(addresses, (std::set<std::string>{"10.77.0.11", "10.77.0.12", "10.77.0.13"}));
  EXPECT_EQ(names, (std::set<std::string>{"s1", "s2", "s3"}));

  // {fragment number, offset, last} of every fragment seen.
  std::set<std::tuple<int, int, int>> fragments;
  for (const auto& row : rows("ecat_mailbox.eoe.type == 0 && !(ecat_mailbox.eoe.type != 0)",
                              {"fragno", "offset", "last"})) {
    ASSERT_EQ(row[0].size(), row[1].size());
    ASSERT_EQ(row[0].size(), row[2].size());
    for (size_t i = 0; i < row[0].size(); ++i)
      fragments.emplace(std::stoi(row[0][i]), std::stoi(row[1][i]), std::stoi(row[2][i]));
  }
  EXPECT_TRUE(fragments.count({0, 1408, 0})) << "fragment 0 gives the size: 44 units";
  std::string seen;
  for (const auto& [n, o, l] : fragments)
    seen += " " + std::to_string(n) + "/" + std::to_string(o) + "/" + std::to_string(l);
  for (int k = 1; k <= 14; ++k)
    EXPECT_TRUE(fragments.count({k, 96 * k, k == 14 ? 1 : 0})) << "S1's " << k << ":" << seen;
  for (int k = 1; k <= 6; ++k)
    EXPECT_TRUE(fragments.count({k, 224 * k, k == 6 ? 1 : 0})) << "to S3 " << k << ":" << seen;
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

}  // namespace eoe_segment_stest
}  // namespace
}  // namespace ravn::test
