/*
 * Checks which result the master's FoE, EoE, VoE, AoE, SoE, mailbox bridge, callback and failed
 * init command calls give when one condition is wrong, and that valid calls get through to the
 * engine. Most cases are rows of a table: run() builds a new rig for each row, applies its setup,
 * makes the call and compares the result. The rig has three slaves that differ in their mailbox,
 * so picking a slave picks the guard to be met. The calls are closures that refer to buffers of
 * the test that made them, so the rows have to run before that test returns.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "master/master_parts.h"
#include "ravn/master/process_image.h"
#include "tests/mailbox_support.h"

namespace ravn::test {
namespace {
namespace mailbox_services_test {

// The rig's slaves have the indexes 0 to 2, so 9 finds none.
constexpr uint16_t kMissing = 9;

EcatResult no_op(void*) { return ECAT_S_OK; }

struct ServicesRig {
  // The order of the adds fixes the indexes the rows use: full is 0, bare is 1 and plain is 2.
  ServicesRig()
      // Every protocol's engine is the product's.
      : m(std::initializer_list<uint8_t>{}) {
    MailboxLayout all;
    all.protocols = {ECAT_MAILBOX_TYPE_FOE, ECAT_MAILBOX_TYPE_EOE, ECAT_MAILBOX_TYPE_AOE, ECAT_MAILBOX_TYPE_SOE,
                     ECAT_MAILBOX_TYPE_VOE};
    full = m.add(all);
    MailboxLayout coeOnly;
    coeOnly.protocols = {ECAT_MAILBOX_TYPE_COE};
    bare = m.add(coeOnly);
    // This slave is added by hand because it must have no mailbox. Its index and command ids are
    // therefore set here, following the two slaves added before it.
    plain = make_slave(0x1003, m.master.get());
    plain->configuredIndex = 2;
    EXPECT_EQ(EcatMasterAddSlave(m.master.get(), plain), 1);
    EXPECT_EQ(EcatSlaveSetCmdIds(plain, 2, m.master.get()), ECAT_S_OK);
    // Only the two slaves with a mailbox are brought this far, so that a row without a setup finds
    // their mailboxes open.
    MailboxMaster::preop(full);
    MailboxMaster::preop(bare);
    master()->paramFlags |= ECAT_MASTER_PARAM_CONFIGURED;
    // Only the flag is set and no thread runs, so nothing works on the mailboxes while a row makes
    // its call.
    master()->mailboxThread.started = 1;
  }
  // A destructor's body runs before its members are destroyed, so the master is already marked as
  // not started when m goes.
  ~ServicesRig() { master()->mailboxThread.started = 0; }
  tagEcatMaster* master() { return m.master.get(); }

  MailboxMaster m;
  tagEcatSlave* full = nullptr;  // 0x1001: every engine but CoE
  tagEcatSlave* bare = nullptr;  // 0x1002: CoE only
  tagEcatSlave* plain = nullptr; // 0x1003: no mailbox
};

// One case: setup spoils a single condition of an otherwise working rig, and call returns the
// result to compare with expected.
struct Row {
  const char* name;
  std::function<void(ServicesRig&)> setup;  // may be empty
  std::function<EcatResult(ServicesRig&)> call;
  EcatResult expected;
};

void run(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    // A new rig for each row keeps the rows independent. A file opened by one row, for example, is
    // not open in a later row that expects nothing to be open.
    ServicesRig rig;
    if (row.setup) row.setup(rig);
    EXPECT_EQ(row.call(rig), row.expected) << row.name;
  }
}

void not_started(ServicesRig& r) { r.master()->mailboxThread.started = 0; }
// Changes only slave 0, so it matters just for rows that aim at that slave. For EoE this is
// enough, as no other slave in the rig has that protocol.
void waiting(ServicesRig& r) { r.full->mailbox->state = ECAT_MAILBOX_STATE_INIT_WORK; }

TEST(MailboxServices, FoEGuards) {
  uint8_t data[4] = {};
  uint32_t size = sizeof(data);
  // Returns a closure that keeps the slave index by value and gets its rig later from run(). No
  // pass runs in these tests, so the open must not wait for the slave's answer.
  auto open = [](uint16_t n) {
    return [n](ServicesRig& r) {
      return EcatMasterFoEOpen(r.master(), n, "fw.bin", 0, ECAT_FOE_OPEN_WRITE | ECAT_FOE_OPEN_NOWAIT);
    };
  };
  // The data pointer is a parameter so that one row can pass null. The size is shared by reference
  // with the read rows.
  auto write = [&](uint16_t n, uint8_t* d) {
    return [n, d, &size](ServicesRig& r) { return EcatMasterFoEWrite(r.master(), n, d, &size); };
  };
  auto read = [&](uint16_t n) {
    return [n, &data, &size](ServicesRig& r) { return EcatMasterFoERead(r.master(), n, data, &size); };
  };
  auto close = [](uint16_t n) { return [n](ServicesRig& r) { return EcatMasterFoEClose(r.master(), n); }; };
  // FoE gives the same answer for a slave without the engine (1) and one without a mailbox (2).
  // Close also succeeds while the mailbox is not open, unlike open, write and read.
  run({
      {"open: number", {}, open(kMissing), ECAT_E_INVALID_SLAVE_INDEX},
      {"open: no FoE engine", {}, open(1), ECAT_E_MBX_NOT_SUPPORTED},
      {"open: no mailbox", {}, open(2), ECAT_E_MBX_NOT_SUPPORTED},
      {"open: not started", not_started, open(0), ECAT_E_TRANSITION_FORBIDDEN},
      {"open: mailbox not open", waiting, open(0), ECAT_E_INVALID_SLAVE_STATE},
      {"open: the client", {}, open(0), ECAT_S_OK},
      {"close: number", {}, close(kMissing), ECAT_E_INVALID_SLAVE_INDEX},
      {"close: no FoE engine", {}, close(1), ECAT_E_MBX_NOT_SUPPORTED},
      {"close: the client", waiting, close(0), ECAT_S_OK},
      {"write: number", {}, write(kMissing, data), ECAT_E_INVALID_SLAVE_INDEX},
      {"write: no FoE engine", {}, write(1, data), ECAT_E_MBX_NOT_SUPPORTED},
      {"write: no data", {}, write(0, nullptr), ECAT_E_INVALIDPOINTER},
      {"write: not started", not_started, write(0, data), ECAT_E_TRANSITION_FORBIDDEN},
      {"write: mailbox not open", waiting, write(0, data), ECAT_E_INVALID_SLAVE_STATE},
      {"write: the client (nothing open)", {}, write(0, data), 0x8051},
      {"read: number", {}, read(kMissing), ECAT_E_INVALID_SLAVE_INDEX},
      {"read: no FoE engine", {}, read(1), ECAT_E_MBX_NOT_SUPPORTED},
      {"read: mailbox not open", waiting, read(0), ECAT_E_INVALID_SLAVE_STATE},
      {"read: the client (nothing open: end of file)", {}, read(0), ECAT_S_OK},
  });
}

TEST(MailboxServices, EoEVoEAoESoEGuards) {
  // A bare Ethernet header of 14 bytes: six for the destination, six for the source and the type
  // 0x0800. The first byte 0x02 has its lowest bit clear, which makes the address unicast, and no
  // slave in the rig was given it.
  const std::vector<uint8_t> unicast = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0, 0, 0, 0, 0, 0x08, 0x00};
  std::vector<uint8_t> broadcast = unicast;
  // Overwrites just the destination, so the two frames differ in nothing else.
  std::fill(broadcast.begin(), broadcast.begin() + 6, 0xFF);
  // The closure refers to the frame without copying it, so it must be given a vector that lives as
  // long as the rows. The row with length 5 makes its own call, as that is too short for a
  // six-byte destination.
  auto eoe = [](const std::vector<uint8_t>& frame) {
    return [&frame](ServicesRig& r) {
      return EcatMasterEoESend(r.master(), static_cast<uint16_t>(frame.size()), frame.data());
    };
  };
  const uint8_t voeData[2] = {1, 2};
  // VoE calls find the slave by its fixed address (0x1001 to 0x1003), while the AoE and SoE calls
  // below take its index (0 to 2).
  auto voe = [&](uint16_t address) {
    return [address, &voeData](ServicesRig& r) {
      return EcatMasterSlaveVoEAddWriteData(r.master(), address, 0, 0, 0, 2, voeData, 0);
    };
  };
  auto handler = [](uint16_t address) {
    return [address](ServicesRig& r) {
      return EcatMasterSlaveVoESetCallBackHandler(r.master(), address, reinterpret_cast<void*>(&no_op));
    };
  };
  uint32_t netId[2] = {};
  // Spells out only the leading fields of an AoE command and leaves zeros behind them. aoeCommand
  // has both net id pointers, so it passes the guard and is refused by the engine for its missing
  // result word. aoeNoIds is all zero and already fails at the pointers.
  struct {
    void* target;
    uint16_t targetPort;
    void* source;
    uint8_t rest[96];
  } aoeCommand{netId, 851, netId, {}}, aoeNoIds{};
  auto aoe = [](uint16_t n, void* command) {
    return [n, command](ServicesRig& r) { return EcatMasterAoECommandAdd(r.master(), n, command); };
  };
  // All zero, so it has no result word and is refused even when every guard lets it through.
  tagEcatSoECommand soeCommand{};
  auto soe = [&soeCommand](uint16_t n) {
    return [n, &soeCommand](ServicesRig& r) { return EcatMasterSoECommandAdd(r.master(), n, &soeCommand); };
  };
  // Unlike FoE, these protocols tell a slave without a mailbox (ECAT_E_MBX_NOT_SUPPORTED) from one
  // that lacks the engine, which has an error code of its own for each protocol.
  run({
      {"EoE: no EoE slave with an open mailbox", waiting, eoe(unicast), ECAT_E_FAIL},
      {"EoE: not started", not_started, eoe(unicast), ECAT_E_TRANSITION_FORBIDDEN},
      {"EoE: unknown address floods (the engine's answer)", {}, eoe(unicast), ECAT_S_OK},
      {"EoE: broadcast floods", {}, eoe(broadcast), ECAT_S_OK},
      {"EoE: no destination address", {},
       [&unicast](ServicesRig& r) { return EcatMasterEoESend(r.master(), 5, unicast.data()); }, ECAT_E_INVALIDARG},
      {"VoE handler: address", {}, handler(0x7777), ECAT_E_INVALID_SLAVE_INDEX},
      {"VoE handler: not configured", [](ServicesRig& r) { r.master()->paramFlags = 0; }, handler(0x1001),
       ECAT_E_NOT_CONFIGURED},
      {"VoE write: address", {}, voe(0x7777), ECAT_E_INVALID_SLAVE_INDEX},
      {"VoE write: not started", not_started, voe(0x1001), ECAT_E_TRANSITION_FORBIDDEN},
      {"VoE write: no mailbox", {}, voe(0x1003), ECAT_E_MBX_NOT_SUPPORTED},
      {"VoE write: no VoE engine", {}, voe(0x1002), ECAT_E_VOE_NOT_SUPPORTED},
      {"AoE: number", {}, aoe(kMissing, &aoeCommand), ECAT_E_INVALID_SLAVE_INDEX},
      {"AoE: no mailbox", {}, aoe(2, &aoeCommand), ECAT_E_MBX_NOT_SUPPORTED},
      {"AoE: no AoE engine", {}, aoe(1, &aoeCommand), ECAT_E_AOE_NOT_SUPPORTED},
      {"AoE: mailbox not open", waiting, aoe(0, &aoeCommand), ECAT_E_INVALID_SLAVE_STATE},
      {"AoE: no net ids", {}, aoe(0, &aoeNoIds), ECAT_E_INVALIDPOINTER},
      {"AoE: not started", not_started, aoe(0, &aoeCommand), ECAT_E_TRANSITION_FORBIDDEN},
      {"AoE: the engine (a record without result word)", {}, aoe(0, &aoeCommand), ECAT_E_INVALIDPOINTER},
      {"SoE: number", {}, soe(kMissing), ECAT_E_INVALIDARG},
      {"SoE: no mailbox", {}, soe(2), ECAT_E_MBX_NOT_SUPPORTED},
      {"SoE: no SoE engine", {}, soe(1), ECAT_E_SOE_NOT_SUPPORTED},
      {"SoE: not started", not_started, soe(0), ECAT_E_TRANSITION_FORBIDDEN},
      {"SoE: the engine (a record without result word)", {}, soe(0), ECAT_E_INVALIDARG},
  });

  // run() always builds a rig with three slaves, so the case of an empty master needs one made
  // here.
  MasterPtr none = make_master();
  EXPECT_EQ(EcatMasterEoESend(none.get(), static_cast<uint16_t>(unicast.size()), unicast.data()), ECAT_E_FAIL)
      << "no slaves";
}

TEST(MailboxServices, BridgeCallbacksAndFailedInitCommands) {
  uint8_t out = 0xEE;
  uint8_t data[4] = {};
  auto feature = [&out](uint16_t address, uint16_t f) {
    return [address, f, &out](ServicesRig& r) { return EcatMasterCheckSlaveFeatureByFixAddr(r.master(), address, f, &out); };
  };
  // Builds the four bridge calls for one address, so that each address below is tried on all of
  // them.
  auto bridges = [&](uint16_t address) {
    return std::vector<std::function<EcatResult(ServicesRig&)>>{
        [address](ServicesRig& r) { return EcatMasterSetSlaveMailboxBridgeStateByFixAddr(r.master(), address, 1); },
        [address, &out](ServicesRig& r) {
          return EcatMasterGetSlaveMailboxBridgeStateByFixAddr(r.master(), address, &out);
        },
        [address, &data](ServicesRig& r) {
          return EcatMasterInitSlaveMailBoxBridgeByFixAddr(r.master(), address, data, 4, 0);
        },
        [address, &data, &out](ServicesRig& r) {
          return EcatMasterGetSlaveMailBoxBridgeDataByFixAddr(r.master(), address, 4, data, &out);
        },
    };
  };
  // Address 0 is answered before any slave is looked up: it gives ECAT_E_NOTIMPL, while the
  // unknown 0x7777 gives ECAT_E_INVALID_SLAVE_INDEX.
  std::vector<Row> rows = {
      {"feature at 0: no interface", {}, feature(0, 1), ECAT_E_NOTIMPL},
      {"feature: address", {}, feature(0x7777, 1), ECAT_E_INVALID_SLAVE_INDEX},
      {"feature: only 1", {}, feature(0x1001, 2), ECAT_E_INVALIDARG},
      {"feature 1", {}, feature(0x1001, 1), ECAT_S_OK},
  };
  // Each loop adds four rows. The closures are copied into them, so they outlive the temporary
  // vector that bridges() returns.
  for (const auto& call : bridges(0)) rows.push_back({"bridge at 0: no interface", {}, call, ECAT_E_NOTIMPL});
  for (const auto& call : bridges(0x7777)) rows.push_back({"bridge: address", {}, call, ECAT_E_INVALID_SLAVE_INDEX});
  for (const auto& call : bridges(0x1001)) rows.push_back({"bridge: the slave's call", {}, call, ECAT_E_NOTIMPL});
  uint16_t values[4] = {};
  rows.push_back({"callback add: number", {},
                  [](ServicesRig& r) { return EcatMasterStateChangeCallbackAdd(r.master(), kMissing, no_op, nullptr, 1); },
                  ECAT_E_INVALIDARG});
  rows.push_back({"callback remove: number", {},
                  [](ServicesRig& r) { return EcatMasterStateChangeCallbackRemove(r.master(), kMissing, no_op, nullptr); },
                  ECAT_E_INVALIDARG});
  rows.push_back({"callback add and remove", {},
                  [](ServicesRig& r) {
                    // An error from the add is returned as it is, so the row passes only if both
                    // calls succeed. The remove repeats the same slave, function and context as
                    // the add.
                    const EcatResult a = EcatMasterStateChangeCallbackAdd(r.master(), 0, no_op, nullptr, 1);
                    return a != ECAT_S_OK ? a : EcatMasterStateChangeCallbackRemove(r.master(), 0, no_op, nullptr);
                  },
                  ECAT_S_OK});
  rows.push_back({"failed init: number", {},
                  [&values](ServicesRig& r) { return EcatMasterGetFailedSlaveInitCmd(r.master(), kMissing, 0, values); },
                  ECAT_E_INVALIDARG});
  rows.push_back({"failed init: clear", {},
                  [&values](ServicesRig& r) { return EcatMasterGetFailedSlaveInitCmd(r.master(), 0, 2, values); },
                  ECAT_S_OK});
  run(rows);

  // The rows compare only return codes, so the stored value is checked here on a rig of its own.
  // The slave without a mailbox is asked first: out must become 0 and then 1, which shows that the
  // second call really stored its answer.
  ServicesRig rig;
  ASSERT_EQ(EcatMasterCheckSlaveFeatureByFixAddr(rig.master(), 0x1003, 1, &out), ECAT_S_OK);
  EXPECT_EQ(out, 0) << "no mailbox";
  ASSERT_EQ(EcatMasterCheckSlaveFeatureByFixAddr(rig.master(), 0x1001, 1, &out), ECAT_S_OK);
  EXPECT_EQ(out, 1);
}

}  // namespace mailbox_services_test
}  // namespace
}  // namespace ravn::test
