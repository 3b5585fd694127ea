// The EoE tunnel over the Ethernet-device service: the null device of the
// product, and the in-memory device of the tests for up, down, the switch's
// hand-over and destroy.
#include <gtest/gtest.h>

#include <memory>

#include "master/master_parts.h"
#include "tests/eoe_support.h"
#include "tests/support/memory_ethernet_device.h"

namespace ravn::test {
namespace {
namespace eoe_tunnel_test {

constexpr uint16_t kW = ECAT_TRACE_SEVERITY_WARNING;

TEST(EoETunnel, TheProductsNullDeviceNeverMakesItReady) {
  tagEcatEoETunnel tunnel{};
  EXPECT_EQ(EcatEoETunnelInit(&tunnel, nullptr), ECAT_E_OUTOFMEMORY);
  EXPECT_EQ(EcatEoETunnelDevUp(&tunnel), ECAT_E_FAIL);
  EXPECT_EQ(EcatEoETunnelIsReady(&tunnel), 0);
  EXPECT_EQ(EcatEoETunnelDevDown(&tunnel), ECAT_E_FAIL) << "no users";
  EXPECT_EQ(EcatEoETunnelUnInit(&tunnel), ECAT_S_OK);
  EXPECT_EQ(EcatEoETunnelInit(nullptr, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatEoETunnelUnInit(nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatEoETunnelDevUp(nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatEoETunnelDevDown(nullptr), ECAT_E_INVALIDPOINTER);

  // A master with EoE slaves: the switch moves frames between slaves only.
  EoEMaster m;
  tagEcatSlave* s1 = m.add();
  tagEcatSlave* s2 = m.add();
  EXPECT_EQ(EcatEoETunnelIsReady(&m.master()->eoeTunnel), 0);
  EXPECT_EQ(m.master()->eoeTunnel.device, nullptr);
  const Bytes frame = ethernet(kBroadcast, mac_of(1), 60);
  ASSERT_EQ(from_slave(eoe_of(s1), eoe_telegram({0, 0, true, 0, 2, 1}, frame)), ECAT_S_OK);
  EXPECT_EQ(waiting(s2), std::vector<Bytes>{frame});
}

struct WithDevice : ::testing::Test {
  MemoryEthernetDevice device{mac_of(0xAA)};  // before the master: its init finds the device
  EoEMaster m;
};

TEST_F(WithDevice, TwoMailboxesBringItUpOnceAndTheLastTakesItDown) {
  EXPECT_EQ(device.creates, 1);
  tagEcatSlave* s1 = m.add();
  tagEcatSlave* s2 = m.add();
  tagEcatEoETunnel* tunnel = &m.master()->eoeTunnel;
  EXPECT_EQ(device.ups, 1);
  EXPECT_EQ(EcatEoETunnelIsReady(tunnel), 2);
  EXPECT_EQ(std::memcmp(tunnel->mac, device.mac().data(), 6), 0);
  EcatMailBoxDestroy(s1->mailbox);
  s1->mailbox = nullptr;
  EXPECT_EQ(EcatEoETunnelIsReady(tunnel), 1);
  EXPECT_EQ(device.downs, 0);
  EcatMailBoxDestroy(s2->mailbox);
  s2->mailbox = nullptr;
  EXPECT_EQ(EcatEoETunnelIsReady(tunnel), 0);
  EXPECT_EQ(device.downs, 1);
  EXPECT_EQ(EcatEoETunnelDevDown(tunnel), ECAT_E_FAIL) << "no users";
}

// A protocol list that names EoE twice still pairs one up with one down.
TEST_F(WithDevice, AMailboxIsOneUserHoweverOftenItListsEoE) {
  MailboxLayout twice;
  twice.protocols = {ECAT_MAILBOX_TYPE_EOE, ECAT_MAILBOX_TYPE_COE, ECAT_MAILBOX_TYPE_EOE};
  tagEcatSlave* s = m.m.add(twice);
  EXPECT_EQ(EcatEoETunnelIsReady(&m.master()->eoeTunnel), 1);
  EcatMailBoxDestroy(s->mailbox);
  s->mailbox = nullptr;
  EXPECT_EQ(EcatEoETunnelIsReady(&m.master()->eoeTunnel), 0);
  EXPECT_EQ(device.downs, 1);
}

TEST_F(WithDevice, ADeviceThatDoesNotComeUpLeavesTheTunnelDown) {
  device.failing_up = true;
  m.add();
  EXPECT_EQ(EcatEoETunnelIsReady(&m.master()->eoeTunnel), 0);
  EXPECT_EQ(device.downs, 0);
}

TEST_F(WithDevice, TheSwitchHandsFramesToTheTunnel) {
  tagEcatSlave* s1 = m.add();
  tagEcatSlave* s2 = m.add();
  tagEcatSlave* s3 = m.add();
  ASSERT_EQ(EcatEoEAddMacAddress(eoe_of(s2), mac_of(2).data(), 0), ECAT_S_OK);
  struct Case {
    const char* name;
    Mac to;
    size_t tunnel;        // frames the device gets
    size_t s2, s3;        // frames the slaves get
  };
  const Case cases[] = {
      {"broadcast: the tunnel, then every other slave", kBroadcast, 1, 1, 1},
      {"the tunnel's MAC: the tunnel only", mac_of(0xAA), 1, 0, 0},
      {"unknown: the tunnel and flooded", mac_of(0x77), 1, 1, 1},
      {"known by S2: S2 only", mac_of(2), 0, 1, 0},
  };
  uint16_t frameNo = 0;
  for (const Case& c : cases) {
    const size_t before = device.received().size();
    const Bytes frame = ethernet(c.to, mac_of(1), 300, static_cast<uint8_t>(frameNo));
    const std::vector<Bytes> fragments = {
        eoe_telegram({0, 0, false, 0, 10, frameNo}, Bytes(frame.begin(), frame.begin() + 96)),
        eoe_telegram({0, 0, true, 1, 3, frameNo}, Bytes(frame.begin() + 96, frame.end()))};
    ++frameNo;
    for (const Bytes& f : fragments) ASSERT_EQ(from_slave(eoe_of(s1), f), ECAT_S_OK) << c.name;
    const std::vector<MemoryEthernetDevice::Frame> got = device.received();
    ASSERT_EQ(got.size() - before, c.tunnel) << c.name;
    if (c.tunnel != 0) {
      EXPECT_EQ(got.back(), frame) << c.name;
    }
    EXPECT_EQ(waiting(s2).size(), c.s2) << c.name;
    EXPECT_EQ(waiting(s3).size(), c.s3) << c.name;
  }
  const std::vector<std::string> lines = m.lines();
  EXPECT_TRUE(lines.empty()) << lines[0];
}

// The master releases the tunnel before its configuration: mailboxes still
// using it are named in a warning, and their later downs find no users.
TEST_F(WithDevice, UnInitWithUsersLeftWarnsAndStillDestroysTheDevice) {
  m.add();
  m.add();
  m.lines();
  EXPECT_EQ(EcatEoETunnelUnInit(&m.master()->eoeTunnel), ECAT_S_OK);
  EXPECT_TRUE(has_line(m.lines(), kW, "EcatEoETunnelUnInit: UsersCount > 0."));
  EXPECT_EQ(device.downs, 1);
  EXPECT_EQ(device.destroys, 1);
  EXPECT_EQ(EcatEoETunnelIsReady(&m.master()->eoeTunnel), 0);
  EXPECT_EQ(m.master()->eoeTunnel.device, nullptr);
}

TEST_F(WithDevice, DestroyingTheMasterWithUsersDestroysTheDeviceOnce) {
  m.add();
  m.add();
  m.m.master.reset();
  EXPECT_EQ(device.downs, 1);
  EXPECT_EQ(device.destroys, 1);
}

}  // namespace eoe_tunnel_test
}  // namespace
}  // namespace ravn::test
