// The slave record: ENI data, state and status word, DL data, queries and
// the answers of its acyclic commands.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "master/master_parts.h"
#include "master_record_support.h"
#include "ravn/master/command.h"
#include "ravn/master/command_container.h"
#include "ravn/master/esm.h"
#include "ravn/master/slave.h"
#include "ravn/master/slave_od.h"

namespace {
namespace slave_object_test {

using ravn::test::make_master;
using ravn::test::MasterPtr;
using ravn::test::trace_lines;

// Exercises a single slave record in memory: tests call the slave functions or write fields
// directly, then check the stored values, the return codes and the master's trace. The fixture
// supplies a new master and a slave created on it, so state left in either does not reach the next
// test. Where a test needs a name, a mailbox or a dictionary list, it places one in the record
// itself instead of running the code that would normally supply it. The last test leaves the slave
// aside and covers user accounts.
struct SlaveDeleter {
  void operator()(tagEcatSlave* s) const { EcatSlaveDestroy(s); }
};
using SlavePtr = std::unique_ptr<tagEcatSlave, SlaveDeleter>;

class SlaveObject : public ::testing::Test {
 protected:
  // The master has to be declared first. Members are destroyed in reverse order, so the slave goes
  // before the master whose error record it points to.
  MasterPtr master = make_master();
  SlavePtr slave{EcatSlaveCreate(master.get())};
};

TEST_F(SlaveObject, ANewSlaveIsInitAbsentAndLost) {
  ASSERT_TRUE(slave);
  EXPECT_EQ(slave->alState, ECAT_STATE_INIT);
  // Zero means that the slave has no request of its own, which is what lets the master's requested
  // state apply.
  EXPECT_EQ(slave->requestedState, 0);
  EXPECT_EQ(slave->activePosition, ECAT_SLAVE_ABSENT_POSITION);
  EXPECT_EQ(slave->lostCount, 0x8000);
  // The slave has no error record of its own but shares the master's, so it must not outlive the
  // master.
  EXPECT_EQ(slave->error, &master->error);
  ASSERT_NE(slave->initCommands, nullptr);
  EXPECT_EQ(slave->initCommands->kind, 1);
  ASSERT_NE(slave->transitionUnit, nullptr);
  EXPECT_EQ(slave->transitionUnit->slave, slave.get());
}

TEST_F(SlaveObject, EniItemsAreStoredAsGiven) {
  struct Case {
    uint32_t presence;
    const char* physics;
    uint32_t refClock;
    uint16_t station;
    uint8_t ports[4];
    uint8_t reference;
  };
  // The presence bits decide which items count. With only the auto-increment address present,
  // 0xFFFE also becomes the station address, although PhysAddr holds 1001; with both present, 1001
  // is used. In the port string Y gives 1, K gives 2 and a missing letter 0, so "YYK" becomes 1,
  // 1, 2, 0, and the fifth K of "KKKKK" is dropped. A reference clock value of 2 does not make the
  // slave a reference, while 1 does.
  const Case cases[] = {
      {ECAT_DESC_SLAVE_AUTOINCADDR, "YYK", 0, 0xFFFE, {1, 1, 2, 0}, 0},
      {ECAT_DESC_SLAVE_AUTOINCADDR | ECAT_DESC_SLAVE_PHYSADDR, "", 0, 1001, {0, 0, 0, 0}, 0},
      {ECAT_DESC_SLAVE_PHYSADDR | ECAT_DESC_SLAVE_DC_REFERENCECLOCK, nullptr, 2, 1001, {0, 0, 0, 0}, 0},
      {ECAT_DESC_SLAVE_PHYSADDR | ECAT_DESC_SLAVE_DC_REFERENCECLOCK, "KKKKK", 1, 1001, {2, 2, 2, 2}, 1},
  };
  for (const Case& c : cases) {
    SlavePtr s(EcatSlaveCreate(master.get()));
    tagEcatDescSlave desc{};
    desc.PhysAddr = 1001;
    desc.AutoIncAddr = 0xFFFE;
    desc.DCReferenceClock = c.refClock;
    desc.Presence = c.presence;
    if (c.physics != nullptr) {
      // The string comes from the library's allocator because the call below takes it away from
      // the descriptor.
      desc.Physics = static_cast<char*>(EcatMalloc(static_cast<uint32_t>(std::strlen(c.physics) + 1)));
      std::strcpy(desc.Physics, c.physics);
    }
    EXPECT_EQ(EcatSlaveSetParams(s.get(), &desc), c.presence);
    // The pointer is cleared by the call, so the descriptor no longer owns the string and the test
    // must not free it.
    EXPECT_EQ(desc.Physics, nullptr);
    EXPECT_EQ(s->stationAddress, c.station);
    EXPECT_EQ(s->autoIncAddress, (c.presence & ECAT_DESC_SLAVE_AUTOINCADDR) != 0 ? 0xFFFE : 0);
    EXPECT_EQ(s->presence & (ECAT_SLAVE_HAS_STATION | ECAT_SLAVE_HAS_AUTOINC),
              (c.presence & ECAT_DESC_SLAVE_AUTOINCADDR) != 0 ? 6u : 2u);
    EXPECT_EQ(std::memcmp(s->portPhysics, c.ports, 4), 0);
    EXPECT_EQ(s->referenceClock, c.reference);
  }
}

TEST_F(SlaveObject, ProcessDataRangesNeedBothItems) {
  tagEcatDescProcessData pd{};
  pd.SendBitStart = 8;
  pd.SendBitLength = 16;
  // The receive start is given without its length, so the input range is not taken over at all:
  // its start stays 0, not 4.
  pd.RecvBitStart = 4;
  pd.Presence = ECAT_DESC_PD_SEND_BITSTART | ECAT_DESC_PD_SEND_BITLENGTH | ECAT_DESC_PD_RECV_BITSTART;
  EcatSlaveSetProcessData(slave.get(), &pd);
  EXPECT_EQ(slave->outputRange.bitStart, 8u);
  EXPECT_EQ(slave->outputRange.bitLength, 16u);
  EXPECT_EQ(slave->presence & ECAT_SLAVE_HAS_OUTPUTS, ECAT_SLAVE_HAS_OUTPUTS);
  EXPECT_EQ(slave->presence & ECAT_SLAVE_HAS_INPUTS, 0u);
  EXPECT_EQ(slave->inputRange.bitStart, 0u);
}

// A global, because the subscriber is a plain function. It outlives the fixture, so a test that
// counts has to set it to zero first.
int g_notified = 0;
EcatResult count_call(void*) {
  ++g_notified;
  return ECAT_S_OK;
}
EcatResult refuse_call(void*) { return ECAT_E_FAIL; }

// Reading the trace also empties it: the same count gives 1 and later 0 in the test below. A count
// therefore covers the messages since the previous one, and an extra call in between would change
// the next result.
size_t state_messages(tagEcatMaster* master) {
  size_t n = 0;
  for (const std::string& l : trace_lines(master)) n += l.find("state change(") != std::string::npos ? 1 : 0;
  return n;
}

TEST_F(SlaveObject, AnErrorBitOnTheSameStateIsStoredAndNotifiedWithoutMessage) {
  g_notified = 0;
  ASSERT_EQ(EcatSlaveStateChangeNotifierAdd(slave.get(), count_call, nullptr, 1), ECAT_S_OK);
  EXPECT_EQ(EcatSlaveSetState(slave.get(), 0x02), ECAT_STATE_INIT);
  EXPECT_EQ(state_messages(master.get()), 1u);
  EXPECT_EQ(g_notified, 1);
  // 0x12 is state 2 with the bit 0x10 added. In the second pass the stored value is already 0x12,
  // yet 0x02 is returned, so the old state comes back without that bit. Both passes notify the
  // subscriber, which makes three calls with the first change.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(EcatSlaveSetState(slave.get(), 0x12), 0x02);
    EXPECT_EQ(slave->alState, 0x12);
  }
  EXPECT_EQ(g_notified, 3);
  EXPECT_EQ(state_messages(master.get()), 0u);
  EXPECT_EQ(slave->statusWord & 0x0F, 0x02);
}

TEST_F(SlaveObject, ARefusingSubscriberStopsTheChange) {
  ASSERT_EQ(EcatSlaveStateChangeNotifierAdd(slave.get(), refuse_call, nullptr, 1), ECAT_S_OK);
  // A refused change returns 0 and not the old state, and the stored state stays as it was.
  EXPECT_EQ(EcatSlaveSetState(slave.get(), ECAT_STATE_PREOP), 0);
  EXPECT_EQ(slave->alState, ECAT_STATE_INIT);
}

TEST_F(SlaveObject, TheStatusWordKeepsTheStateInItsLowBits) {
  EcatSlaveSetStatusState(slave.get(), 0x24);
  // The low four bits belong to the state and the flag calls leave them alone. From 0x10F only
  // 0x100 is set, so 0x004 becomes 0x104, and the unset call below clears just 0x100 again.
  EcatSlaveSetStatusFlags(slave.get(), 0x10F);
  EXPECT_EQ(slave->statusWord, 0x104);
  EcatSlaveUnsetStatusFlags(slave.get(), 0x10F);
  EXPECT_EQ(slave->statusWord, 0x004);
}

TEST_F(SlaveObject, RequestedStateFallsBackToTheMaster) {
  // The slave's own request comes first, then the master's, and INIT is the answer when both are
  // zero. The steps below go through these cases.
  EXPECT_EQ(EcatSlaveGetReqStateEx(slave.get()), ECAT_STATE_INIT);
  master->paramFlags = ECAT_MASTER_PARAM_NAME;
  master->requestedState = ECAT_STATE_OP;
  EXPECT_EQ(EcatSlaveGetReqStateEx(slave.get()), ECAT_STATE_OP);
  master->requestedState = 0;
  EXPECT_EQ(EcatSlaveGetReqStateEx(slave.get()), ECAT_STATE_INIT);
  slave->requestedState = ECAT_STATE_SAFEOP;
  EXPECT_EQ(EcatSlaveGetReqStateEx(slave.get()), ECAT_STATE_SAFEOP);
  EcatSlaveClean(slave.get());
  // Cleaning leaves INIT here, not the 0 of a new slave.
  EXPECT_EQ(slave->requestedState, ECAT_STATE_INIT);
  EXPECT_EQ(slave->dlStatus, 0x0003);
}

TEST_F(SlaveObject, NameQueriesAnswerTheSizeNeeded) {
  uint32_t size = 0;
  EXPECT_EQ(EcatSlaveGetName(slave.get(), nullptr, &size), ECAT_E_FAIL);
  slave->name = static_cast<char*>(EcatMalloc(5));
  std::strcpy(slave->name, "Term");
  // A null buffer asks for the size alone: four letters and the terminating zero make 5.
  EXPECT_EQ(EcatSlaveGetName(slave.get(), nullptr, &size), ECAT_S_OK);
  EXPECT_EQ(size, 5u);
  char buffer[8];
  // Four bytes would hold the letters but not the terminating zero. The call fails and writes the
  // needed 5 into size, so size has to be set to the real capacity again before the next call.
  size = 4;
  EXPECT_EQ(EcatSlaveGetName(slave.get(), buffer, &size), ECAT_E_BUFFER_SIZE);
  EXPECT_EQ(size, 5u);
  size = sizeof buffer;
  EXPECT_EQ(EcatSlaveGetName(slave.get(), buffer, &size), ECAT_S_OK);
  EXPECT_STREQ(buffer, "Term");
}

TEST_F(SlaveObject, DiagnosticsAndDlDataChangeOnlyWhenNew) {
  // Ports run from 0 to 3, so 4 is refused with 0.
  EXPECT_EQ(EcatSlaveSetPortDiagnostics(slave.get(), 4, 1, 0, 0, 0), 0);
  EXPECT_EQ(EcatSlaveSetPortDiagnostics(slave.get(), 1, 1, 2, 3, 4), 1);
  EXPECT_EQ(slave->portDiag[1].lostLink, 3);
  // Storing the same values again also returns 1, so the result says that the port was accepted,
  // not that something changed.
  EXPECT_EQ(EcatSlaveSetPortDiagnostics(slave.get(), 1, 1, 2, 3, 4), 1);
  uint16_t status = 0;
  EXPECT_EQ(EcatSlaveGetDLStatus(slave.get(), &status), ECAT_E_FAIL);
  EcatSlaveSetDLStatus(slave.get(), 0x0532);
  EXPECT_EQ(EcatSlaveGetDLStatus(slave.get(), &status), ECAT_S_OK);
  EXPECT_EQ(status, 0x0532);
  // After a reset the status counts as unknown again, and reading it fails as it did before the
  // first set.
  EcatSlaveResetDLStatus(slave.get());
  EXPECT_EQ(EcatSlaveGetDLStatus(slave.get(), &status), ECAT_E_FAIL);
  const uint8_t info[ECAT_SLAVE_DL_INFO_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EcatSlaveSetDLInfo(slave.get(), info);
  uint8_t back[ECAT_SLAVE_DL_INFO_SIZE] = {};
  EXPECT_EQ(EcatSlaveGetDLInfo(slave.get(), back), ECAT_S_OK);
  EXPECT_EQ(std::memcmp(back, info, sizeof info), 0);
}

TEST_F(SlaveObject, AcyclicAnswersNeedAMailboxAndCopyOnlyFprdData) {
  tagEcatCommand* command = EcatCommandCreate();
  command->kind = ECAT_COMMAND_KIND_ACYCLIC;
  EXPECT_EQ(EcatSlaveParseTelegram(slave.get(), command, nullptr, nullptr, 0, 1), ECAT_E_FAIL);
  EXPECT_EQ(EcatSlaveParseTelegram(slave.get(), nullptr, nullptr, nullptr, 0, 1), ECAT_E_FAIL);
  slave->mailbox = EcatMailBoxCreate();
  tagEcatDescInitCmd desc{};
  // These two bytes give the command a data area of the answer's length, and the zeros make it
  // visible when the answer has been copied in.
  uint8_t zeros[2] = {0, 0};
  desc.Cmd = ECAT_CMD_FPRD;
  desc.Data = zeros;
  desc.DataLength = 2;
  desc.Presence = ECAT_DESC_INITCMD_CMD | ECAT_DESC_INITCMD_DATA;
  ASSERT_EQ(EcatCommandInitSetParams(command, &desc), ECAT_S_OK);
  const uint8_t answer[2] = {0x12, 0x34};
  // The last argument is the working counter. With 0 the answer is reported as failed, and the
  // counter is still stored in the command.
  EXPECT_EQ(EcatSlaveParseTelegram(slave.get(), command, nullptr, answer, 2, 0), 0x801A);
  EXPECT_EQ(command->u.init.receivedWkc, 0);
  EXPECT_EQ(EcatSlaveParseTelegram(slave.get(), command, nullptr, answer, 2, 1), ECAT_S_OK);
  EXPECT_EQ(command->u.init.data.data[1], 0x34);
  command->kind = ECAT_COMMAND_KIND_CYCLIC;
  EXPECT_EQ(EcatSlaveParseTelegram(slave.get(), command, nullptr, answer, 2, 1), 0x8016);
  // The kind goes back to acyclic so that the command is destroyed as the kind it was set up with.
  command->kind = ECAT_COMMAND_KIND_ACYCLIC;
  EcatCommandDestroy(command);
}

TEST_F(SlaveObject, FixedAnswersOfMailboxServicesWithoutEngines) {
  tagEcatSlaveOD* od = nullptr;
  EXPECT_EQ(EcatSlaveCreateSlaveOD(slave.get(), 0, 1, &od), 0x8032);
  EXPECT_EQ(EcatSlaveMailboxVoESetCallBackHandler(slave.get(), nullptr), 0x8032);
  uint16_t bit = 0;
  EXPECT_EQ(EcatSlaveGetMailboxStatusBitAddr(slave.get(), &bit), ECAT_E_FAIL);
  slave->mailbox = EcatMailBoxCreate();
  // With a mailbox but no engine behind it the code differs from the one without a mailbox, so a
  // caller can tell the two cases apart.
  EXPECT_EQ(EcatSlaveCreateSlaveOD(slave.get(), 0, 1, &od), 0x8033);
  EXPECT_EQ(EcatSlaveMailboxVoESetCallBackHandler(slave.get(), nullptr), 0x8150);
  tagEcatCommand* array[2] = {};
  uint16_t count = 0;
  EXPECT_EQ(EcatSlaveGetNextMailboxCommand(slave.get(), array, 2, &count), ECAT_S_NO_MORE_ITEMS) << "in INIT";
  EXPECT_EQ(count, 0);
  for (auto fn : {EcatSlaveInitMailBoxBridge, EcatSlaveGetMailBoxBridgeData, EcatSlaveSetMailboxBridgeState,
                  EcatSlaveGetMailboxBridgeState})
    EXPECT_EQ(fn(slave.get()), ECAT_E_NOTIMPL);
  // The 9 shows that the successful call really writes the result, since 0 is expected afterwards.
  uint16_t found = 9, index = 0, v1 = 0, v2 = 0;
  EXPECT_EQ(EcatSlaveGetFailInitCmdState(slave.get(), 3, &found, &index, &v1, &v2), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatSlaveGetFailInitCmdState(slave.get(), 0, &found, &index, &v1, &v2), ECAT_S_OK);
  EXPECT_EQ(found, 0);
}

TEST_F(SlaveObject, AnOpenDictionaryIsSharedByKeyAndClosedAtItsLastUse) {
  // Dictionaries opened as the CoE engine would: the list keeps them.
  tagEcatSlaveOD* a = nullptr;
  ASSERT_EQ(EcatSlaveODCreate(0, 7, &a), ECAT_S_OK);
  slave->objectDictionaries = static_cast<tagEcatSlaveOD**>(EcatMalloc(sizeof(tagEcatSlaveOD*)));
  slave->objectDictionaries[0] = a;
  slave->objectDictionaryCount = 1;
  // Two users are simulated. The first release only lowers the count and the dictionary stays
  // listed; the second takes it out of the list.
  a->useCount = 2;
  tagEcatSlaveOD foreign{};
  foreign.useCount = 1;
  // The foreign dictionary has a valid use count but is not in this slave's list, so it is
  // refused. It lives on the stack and must never be freed.
  EXPECT_EQ(EcatSlaveDestroySlaveOD(slave.get(), &foreign), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatSlaveDestroySlaveOD(slave.get(), a), ECAT_S_OK);
  EXPECT_EQ(slave->objectDictionaryCount, 1u);
  EXPECT_EQ(EcatSlaveDestroySlaveOD(slave.get(), a), ECAT_S_OK);
  EXPECT_EQ(slave->objectDictionaryCount, 0u);
}

TEST(Users, AccountsNeedNameAndPasswordOfAtMost255Characters) {
  char name[] = "operator";
  char password[] = "pw";
  const std::string longText(256, 'x');
  // The descriptor takes pointers to writable characters, so the constant text needs a copy that
  // can be changed.
  std::string longCopy = longText;
  struct Case {
    char* name;
    char* password;
    bool made;
  };
  const Case cases[] = {{name, password, true}, {name, nullptr, false}, {nullptr, password, false},
                        {longCopy.data(), password, false}, {name, longCopy.data(), false}};
  for (const Case& c : cases) {
    tagEcatDescUser desc{};
    desc.Name = c.name;
    desc.Password = c.password;
    // The password has no presence bit here and is accepted all the same, while a null name fails
    // although its bit is set. The pointers decide, not the bit.
    desc.Presence = ECAT_DESC_USER_NAME;
    tagEcatUser* user = EcatUserCreate(&desc);
    EXPECT_EQ(user != nullptr, c.made);
    // Four of the five rows make no user, so this call also has to accept null.
    EcatUserDestroy(user);
  }
  EXPECT_EQ(EcatUserLock(), ECAT_E_NOTIMPL);
  // The value 5 shows that the unimplemented query leaves its output untouched.
  uint8_t locked = 5;
  EXPECT_EQ(EcatUserIsMasterLocked(nullptr, &locked), ECAT_E_NOTIMPL);
  EXPECT_EQ(locked, 5);
}

}  // namespace slave_object_test
}  // namespace
