// The driver manager: opening ports and binding the network driver, the
// adapter-name rules, forwarding, the offload hooks and the thread-parameter
// answers it gives a master.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ravn/master/creator.h"
#include "ravn/master/object.h"
#include "support/driver_test.h"

namespace {
namespace drv_manager_test {

using ravn::test::DriverTest;
using ravn::test::ScopedEnv;

// The result points into s and owns nothing, so it is good only while that string lives. A literal
// passed to open() becomes a temporary that lasts until the whole call expression ends, which
// covers the driver call.
const uint16_t* wide(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }

// Every test starts with a driver looked up for the null master and no port opened, so the first
// open() in a test is also the one that binds the network driver. The ASSERT in SetUp keeps a test
// body from running with a null drv.
class Manager : public DriverTest {
 protected:
  tagEcatDriver* drv = nullptr;
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(EcatDrvLookup(nullptr, &drv), ECAT_S_OK);
  }
  EcatResult open(const std::u16string& name, uint16_t port) { return drv->open(drv->context, wide(name), port); }
  // Starts at 9, a count the tests never expect, so a call that returned success without writing
  // its answer would show up.
  uint8_t opened() {
    uint8_t o = 9;
    EXPECT_EQ(drv->is_opened(drv->context, &o), ECAT_S_OK);
    return o;
  }
};

// Port 2 is out of range and port 1 comes too early; both are refused before the network driver is
// initialised, hence zero inits. The two refusals carry different codes, so a caller can tell a
// bad port number from a wrong order.
TEST_F(Manager, PortRules) {
  EXPECT_EQ(open(u"ravn0", 2), ECAT_E_SUBSYSTEM_IO);
  EXPECT_EQ(open(u"ravn0", 1), ECAT_E_FAIL);  // port 1 needs port 0 first
  EXPECT_EQ(opened(), 0);
  EXPECT_EQ(fake.calls().inits, 0);
  EXPECT_EQ(open(u"ravn0", 0), ECAT_S_OK);
  EXPECT_EQ(opened(), 1);
  EXPECT_EQ(open(u"ravn1", 1), ECAT_S_OK);
  // A third open: the network driver accepts it, the manager answers 0x8003.
  EXPECT_EQ(open(u"ravn0", 0), ECAT_E_FAIL);
  const auto calls = fake.calls();
  EXPECT_EQ(calls.inits, 1);  // bound once, at the first open
  // Fatal, because the next line indexes the list. The count is 3 although only two opens
  // succeeded: the third reached the network driver before the manager turned it down.
  ASSERT_EQ(calls.opens.size(), 3u);
  EXPECT_EQ(calls.opens[1], (std::pair<std::string, uint16_t>{"ravn1", 1}));
}

// The network driver's own code comes back unchanged, and the port count moves only after a
// successful open.
TEST_F(Manager, NetworkDriverOpenFailureIsNotCounted) {
  fake.open_result = ECAT_E_NOTIMPL;
  EXPECT_EQ(open(u"ravn0", 0), ECAT_E_NOTIMPL);
  EXPECT_EQ(opened(), 0);
}

TEST_F(Manager, BindingPrintsTheVersionLineWhateverTheMask) {
  // Capturing has to start before the first open, since binding happens there. The comparison is
  // for the whole output, so a repeated version line or any debug line would fail it.
  testing::internal::CaptureStdout();
  EXPECT_EQ(open(u"ravn0", 0), ECAT_S_OK);
  EXPECT_EQ(open(u"ravn0", 1), ECAT_S_OK);  // bound already: no second line
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[libravn.so] <version>1.1.8</version><date>Sep 13 2024 18:56:21</date>\r\n");
}

TEST_F(Manager, AdapterNames) {
  struct Row {
    std::u16string name;
    EcatResult want;
  };
  const Row rows[] = {
      {u"eth0", ECAT_E_ADAPTER_NOT_FOUND},          // not the "ravn" prefix
      {u"", ECAT_E_ADAPTER_NOT_FOUND},
      {u"rav", ECAT_E_ADAPTER_NOT_FOUND},
      {u"ravn0/../../etc/x", ECAT_E_ADAPTER_NOT_FOUND},  // would shape the capture file's path
      {u"ravn0.pcap", ECAT_E_ADAPTER_NOT_FOUND},
      {u"ravn 0", ECAT_E_ADAPTER_NOT_FOUND},
      {u"ravn\u012F0", ECAT_E_ADAPTER_NOT_FOUND},  // cut to 8 bits it is '/'
      {u"ravn" + std::u16string(124, u'a'), ECAT_E_INVALIDARG},  // 128 characters
  };
  // All rows share one driver. Checking the count after each row shows that a refused name leaves
  // nothing behind for the next one to trip over.
  for (const Row& r : rows) {
    EXPECT_EQ(open(r.name, 0), r.want) << r.name.size() << " characters";
    EXPECT_EQ(opened(), 0);
  }
  EXPECT_EQ(fake.calls().inits, 0);  // refused before any network driver init
  // The upper limit from the accepted side: 6 + 121 = 127 characters pass, while the last row
  // above, 4 + 124 = 128, is an invalid argument. Dash, underscore and capitals are allowed after
  // the prefix.
  const std::u16string longest = u"ravn-_" + std::u16string(121, u'Z');  // 127 characters
  EXPECT_EQ(open(longest, 0), ECAT_S_OK);
  EXPECT_EQ(fake.calls().opens.at(0).first, std::string("ravn-_") + std::string(121, 'Z'));
}

// The variable replaces the caller's name before the prefix rule is applied: "eth1" would be
// refused by itself, yet it opens as "ravn7".
TEST_F(Manager, KoraxNamesEveryOpen) {
  ScopedEnv korax("KORAX", "ravn7");
  EXPECT_EQ(open(u"ravn0", 0), ECAT_S_OK);
  EXPECT_EQ(open(u"eth1", 1), ECAT_S_OK);
  const auto calls = fake.calls();
  EXPECT_EQ(calls.opens.at(0).first, "ravn7");
  EXPECT_EQ(calls.opens.at(1).first, "ravn7");
  {
    // A name from the environment passes the same character check as one from the caller, so the
    // semicolon is refused. The driver is looked up again after the registry reset, before it is
    // used.
    ScopedEnv bad("KORAX", "ravn7;rm");
    ravn::drv::reset_registry();
    ASSERT_EQ(EcatDrvLookup(nullptr, &drv), ECAT_S_OK);
    EXPECT_EQ(open(u"ravn0", 0), ECAT_E_ADAPTER_NOT_FOUND);
  }
}

// The two codes separate the causes: "ravn0" passes the name rule and fails later in the R5
// driver, while "eth0" is refused for its name.
TEST_F(Manager, WithoutTheFakeRavnMeetsTheR5DriverWithoutSharedMemory) {
  ravn::drv::set_net_init(nullptr);
  EXPECT_EQ(open(u"ravn0", 0), ECAT_E_FAIL);
  EXPECT_EQ(opened(), 0);
  EXPECT_EQ(open(u"eth0", 0), ECAT_E_ADAPTER_NOT_FOUND);
}

TEST_F(Manager, EveryRequiredSlotIsChecked) {
  // Each round leaves one required slot empty. The init runs, the check rejects the table, and
  // fnOpen stays null so that the next open binds afresh instead of using a partial table.
  for (int slot : {1, 2, 4, 5, 6, 7, 8, 10}) {
    fake.empty_slots = {slot};
    EXPECT_EQ(open(u"ravn0", 0), ECAT_E_ADAPTER_NOT_FOUND) << "slot " << slot;
    EXPECT_EQ(manager(drv)->driver.fnOpen, nullptr) << "slot " << slot;  // bound again next time
  }
  fake.empty_slots = {3, 9, 11, 12, 13};  // optional ones
  EXPECT_EQ(open(u"ravn0", 0), ECAT_S_OK);
  // Eight rejected rounds plus the one that succeeded.
  EXPECT_EQ(fake.calls().inits, 9);
}

TEST_F(Manager, InitFailureIsReturned) {
  fake.init_result = ECAT_E_OUTOFMEMORY;
  EXPECT_EQ(open(u"ravn0", 0), ECAT_E_OUTOFMEMORY);
  EXPECT_EQ(opened(), 0);
}

TEST_F(Manager, EveryOpenReloadsTheConfiguration) {
  ASSERT_EQ(open(u"ravn0", 0), ECAT_S_OK);
  // A marker written between the two opens. It must be gone after the second, and KORAX_ADJ is set
  // only now, so the 33 can come only from a reload at that open.
  manager(drv)->config.pdo_tx_offset_ns = 12345;
  ScopedEnv adj("KORAX_ADJ", "33");
  ASSERT_EQ(open(u"ravn1", 1), ECAT_S_OK);
  EXPECT_EQ(manager(drv)->config.pdo_tx_offset_ns, -1);
  EXPECT_EQ(manager(drv)->config.dc_max_adj_ratio, 33);
}

TEST_F(Manager, AdapterListAvailabilityStatisticsAndLink) {
  ASSERT_EQ(open(u"ravn0", 0), ECAT_S_OK);
  ASSERT_EQ(open(u"ravn1", 1), ECAT_S_OK);
  char16_t** list = nullptr;
  uint16_t count = 0;
  ASSERT_EQ(drv->get_adapter_list(drv->context, &list, &count, nullptr), ECAT_S_OK);
  // Fatal, because the list is indexed right after. The list holds the opened ports' names in port
  // order.
  ASSERT_EQ(count, 2);
  EXPECT_EQ(std::u16string(list[0]), u"ravn0");
  EXPECT_EQ(std::u16string(list[1]), u"ravn1");
  uint8_t available = 0;
  EXPECT_EQ(drv->is_available(drv->context, &available), ECAT_S_OK);
  EXPECT_EQ(available, 1);

  fake.stats.rx_packets = 7;
  fake.stats.collisions = 2;
  _EcatLinkStatistics stats{};
  EXPECT_EQ(drv->get_stats(drv->context, &stats), ECAT_S_OK);
  EXPECT_EQ(stats.first, 0u);
  EXPECT_EQ(stats.rx_packets, 7u);
  EXPECT_EQ(stats.collisions, 2u);
  fake.link_up = 0;
  // Preset to 9 so that the expected 0 has to be written by the call.
  uint8_t up = 9;
  EXPECT_EQ(drv->get_link_state(drv->context, &up), ECAT_S_OK);
  EXPECT_EQ(up, 0);

  // The reset also restarts the timing statistics.
  EcatDrvTimingStats& timing = manager(drv)->rx.timing;
  // A value the reset has to overwrite. Afterwards the maximum sits at the far negative end and
  // the minimum at the far positive one, both still within 32 signed bits, so a sample between
  // them can replace either.
  timing.thread[1].run_max = 5;
  EXPECT_EQ(drv->rst_stats(drv->context), ECAT_S_OK);
  EXPECT_EQ(fake.calls().stats_resets, 1);
  EXPECT_EQ(timing.thread[1].run_max, -2'000'000'001);
  EXPECT_EQ(timing.thread[1].jitter_min, 2'000'000'001);
}

// No open has run, so no network driver functions are bound. Sending, receiving and starting the
// threads must answer with an error rather than call through a null pointer.
TEST_F(Manager, UnboundOperationsFailInsteadOfCalling) {
  const uint8_t frame[60] = {};
  EXPECT_EQ(drv->send_frame(drv->context, frame, sizeof(frame), 0), ECAT_E_FAIL);
  uint8_t buffer[64];
  uint16_t length = 0, port = 0;
  EXPECT_EQ(drv->recv_frame(drv->context, buffer, sizeof(buffer), &length, &port), ECAT_E_FAIL);
  EXPECT_EQ(EcatDriverStartThread(drv, 1'000'000), ECAT_E_FAIL);
}

TEST_F(Manager, SendAndReceiveForward) {
  ASSERT_EQ(open(u"ravn0", 0), ECAT_S_OK);
  const std::vector<uint8_t> f = ravn::test::FakeNetDriver::frame(0x90);
  // Queued for port 1 while length and port start at 0, so the 60 and the 1 checked below must
  // come from the receive call.
  fake.queue(f, 1);
  uint8_t buffer[2044];
  uint16_t length = 0, port = 0;
  ASSERT_EQ(drv->recv_frame(drv->context, buffer, sizeof(buffer), &length, &port), ECAT_S_OK);
  EXPECT_EQ(length, 60);
  EXPECT_EQ(port, 1);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), f);
}

// The name serves twice: as the label in failure messages and as the exact text the fake is
// expected to record for the call.
struct Hook {
  const char* name;
  EcatResult (*call)(tagEcatDriver*);
};

// The table's order is the expected call order. The shadow-output length 0x1234 is cut to its low
// byte, 0x34 = 52, which is why that entry's name ends in 52.
const Hook kHooks[] = {
    {"GetShadowInputs", [](tagEcatDriver* d) { uint8_t b[4]; return EcatDriverGetShadowInputs(d, b, 4); }},
    {"SetShadowOutputs 52", [](tagEcatDriver* d) { uint8_t b[4]; return EcatDriverSetShadowOutputs(d, b, 0x1234); }},
    {"SetForceOutputs",
     [](tagEcatDriver* d) { uint8_t m[1], v[1]; return EcatDriverSetForceOutputs(d, 1, 0, m, v, 1); }},
    {"CMDClear", [](tagEcatDriver* d) { return EcatDriverCMDClear(d); }},
    {"CMDS2SCopy", [](tagEcatDriver* d) { return EcatDriverCMDS2SCopy(d, 1, 2, 3); }},
    {"CMDInputSet", [](tagEcatDriver* d) { return EcatDriverCMDInputSet(d, 0, 0xFFFFFFFFu, 8); }},
    {"CMDOutputGet", [](tagEcatDriver* d) { return EcatDriverCMDOutputGet(d, 0, 26, 8); }},
    {"CMDAddSend",
     [](tagEcatDriver* d) { const uint8_t f[60] = {}; return EcatDriverCMDAddSend(d, 2, 500'000, f, 60); }},
};

// Three cases share one answer: nothing bound yet, bound to a network driver without the hooks,
// and a null driver. The empty record at the end shows that no call slipped through.
TEST_F(Manager, OffloadHooksAnswer8003WithoutAFrameEngine) {
  for (const Hook& h : kHooks) EXPECT_EQ(h.call(drv), ECAT_E_FAIL) << h.name << " unbound";
  ASSERT_EQ(open(u"ravn0", 0), ECAT_S_OK);
  for (const Hook& h : kHooks) EXPECT_EQ(h.call(drv), ECAT_E_FAIL) << h.name;
  for (const Hook& h : kHooks) EXPECT_EQ(h.call(nullptr), ECAT_E_FAIL) << h.name << " null driver";
  EXPECT_TRUE(fake.calls().offload.empty());
}

TEST_F(Manager, OffloadHooksReachTheNetworkDriver) {
  // Must be set before the open, because the network driver's functions are bound there and not
  // looked up again later.
  fake.offload_hooks = true;
  ASSERT_EQ(open(u"ravn0", 0), ECAT_S_OK);
  std::vector<std::string> want;
  for (const Hook& h : kHooks) {
    EXPECT_EQ(h.call(drv), ECAT_S_OK) << h.name;
    want.push_back(h.name);
  }
  EXPECT_EQ(fake.calls().offload, want);  // the shadow-output length goes as its low 8 bits
}

// ---- thread-parameter answers of a master's driver ----

class ThreadAnswers : public DriverTest {
 protected:
  // The drivers go first, while the masters they point to still exist. The library is destroyed
  // only if it was created, so a test that stopped early does not add a second failure here.
  void TearDown() override {
    DriverTest::TearDown();
    if (EcatMasterCreatorIsCreated(nullptr)) {
      EXPECT_EQ(EcatMqelDestroy(), ECAT_S_OK);
    }
  }
};

// Asks the same questions three times: before the master has a driver, while it has one, and after
// the close. The ini answers are 40 and CPU 1, the driver's are 60 and CPU 3.
TEST_F(ThreadAnswers, TheDriversConfiguredPriorityWinsOverTheIni) {
  ScopedEnv high("KORAX_PRIO_TX_H", "60");
  ScopedEnv cpu("KORAX_CPU", "3");
  ASSERT_EQ(EcatMqelInit(ravn::test::embedded("[QELMaster]\nThreads.RT.Priority=40\nThreads.Low.Priority=30\n"
                                              "Threads.RT.Affinity=1\n")
                             .c_str()),
            ECAT_S_OK);
  void* h = nullptr;
  tagEcatMaster* m = nullptr;
  ASSERT_EQ(EcatMasterCreatorCreateMaster(nullptr, nullptr, &h, &m), ECAT_S_OK);
  tagEcatObject* object = m->object;
  // Raises the callback as a master would and returns what the handlers left in p, which starts at
  // 0.
  auto priority = [&](uint32_t cls) {
    uint16_t p = 0;
    EXPECT_EQ(ravn::object_raise<ECAT_CB_THREAD_PRIORITY>(object, cls, &p), ECAT_S_OK);
    return p;
  };
  auto cpu_of = [&](uint32_t cls) {
    uint32_t c = 0;
    EXPECT_EQ(ravn::object_raise<ECAT_CB_THREAD_CPU>(object, cls, &c), ECAT_S_OK);
    return c;
  };
  EXPECT_EQ(priority(ECAT_THREAD_CLASS_RT), 40);
  EXPECT_EQ(cpu_of(ECAT_THREAD_CLASS_RT), 1u);
  // Kept from before the driver exists, to show later that the driver leaves this class alone.
  const uint16_t other_class = priority(7);

  tagEcatDriver* drv = nullptr;
  // The lookup with the master's handle is what ties the driver to it; from here on the same
  // queries give the driver's values.
  ASSERT_EQ(EcatDrvLookup(h, &drv), ECAT_S_OK);
  EXPECT_EQ(manager(drv)->master, m);
  EXPECT_EQ(priority(ECAT_THREAD_CLASS_RT), 60);      // KORAX_PRIO_TX_H
  EXPECT_EQ(priority(ECAT_THREAD_CLASS_NORMAL), 96);  // default record, raised at the first create
  EXPECT_EQ(priority(ECAT_THREAD_CLASS_LOW), 95);
  EXPECT_EQ(priority(7), other_class);  // base priority 0 (the fixture's KORAX_PRIO_BASE): the caller's value stays
  EXPECT_EQ(cpu_of(ECAT_THREAD_CLASS_RT), 3u);

  // The answers leave with the driver.
  ASSERT_EQ(drv->close(drv->context), ECAT_S_OK);
  EXPECT_EQ(priority(ECAT_THREAD_CLASS_RT), 40);
  EXPECT_EQ(cpu_of(ECAT_THREAD_CLASS_RT), 1u);
}

// The counterpart of the test above: the driver is attached but has neither a priority nor a CPU
// configured, so the ini values 40 and 1 must come through it unchanged.
TEST_F(ThreadAnswers, UnsetValuesLeaveTheCallersAnswer) {
  ScopedEnv cpu("KORAX_CPU", nullptr);
  ASSERT_EQ(EcatMqelInit(ravn::test::embedded("[QELMaster]\nThreads.RT.Priority=40\nThreads.RT.Affinity=1\n").c_str()),
            ECAT_S_OK);
  void* h = nullptr;
  tagEcatMaster* m = nullptr;
  ASSERT_EQ(EcatMasterCreatorCreateMaster(nullptr, nullptr, &h, &m), ECAT_S_OK);
  tagEcatDriver* drv = nullptr;
  ASSERT_EQ(EcatDrvLookup(h, &drv), ECAT_S_OK);
  uint16_t p = 0;
  uint32_t c = 0;
  ASSERT_EQ(ravn::object_raise<ECAT_CB_THREAD_PRIORITY>(m->object, uint32_t{ECAT_THREAD_CLASS_RT}, &p), ECAT_S_OK);
  ASSERT_EQ(ravn::object_raise<ECAT_CB_THREAD_CPU>(m->object, uint32_t{ECAT_THREAD_CLASS_RT}, &c), ECAT_S_OK);
  EXPECT_EQ(p, 40);  // KORAX_PRIO_TX_H=0 from the fixture
  EXPECT_EQ(c, 1u);  // cpu_affinity -1
}

}  // namespace drv_manager_test
}  // namespace
