// The master's own object dictionary: registration, its driver over the
// user's interface through the unified access, the slave announcement and the
// address-0 queries.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "master_record_support.h"
#include "od/od_internal.h"
#include "support/od_announcement.h"

namespace {
namespace od_master_test {

using ravn::test::make_master;
using ravn::test::make_slave;

using ravn::test::Announcement;

// What the recording interface saw; its context is the Recorder.
struct Recorder {
  // Keeps the names of all calls in order, whereas args holds the arguments of the last call
  // alone.
  std::vector<std::string> calls;
  std::vector<uint64_t> args;
  std::vector<Announcement> announced;
  EcatResult answer = 0;
  // Just its address matters: it is the handle that Open gives out.
  int openHandle = 0;
  static Recorder* of(void* c) { return static_cast<Recorder*>(c); }
  // Stores pointers and numbers alike as 64-bit values, so one vector fits the arguments of each
  // entry. Returning the preset answer lets a test choose the result for whatever is called next.
  EcatResult note(const char* call, std::vector<uint64_t> a) {
    calls.push_back(call);
    args = std::move(a);
    return answer;
  }
};

// Each entry records itself under its own name and returns the preset answer. Where byte pointers
// are left out of the recorded values, a test cannot check them through args.
tagEcatMasterODInterface recording_table() {
  tagEcatMasterODInterface t{};
  t.SlaveAdded = ravn::test::record_announcement<Recorder>;
  // The handle is written even when the answer is an error, so the caller has to go by the result
  // and not by the pointer.
  t.Open = [](void* c, uint64_t address, uint16_t a, uint32_t b, void** h) -> EcatResult {
    *h = &Recorder::of(c)->openHandle;
    return Recorder::of(c)->note("Open", {address, a, b});
  };
  t.GetListSize = [](void* c, uint16_t l, uint64_t a) { return Recorder::of(c)->note("GetListSize", {l, a}); };
  t.GetList = [](void* c, uint16_t l, uint64_t a, uint64_t b) { return Recorder::of(c)->note("GetList", {l, a, b}); };
  // Records the index and the two 64-bit values; the three byte pointers are dropped.
  t.GetObjectDescription = [](void* c, uint16_t i, uint8_t*, uint64_t b, uint8_t*, uint64_t d, uint8_t*) {
    return Recorder::of(c)->note("GetObjectDescription", {i, b, d});
  };
  t.GetEntryDescription = [](void* c, uint16_t i, uint32_t s, uint8_t*, uint64_t b, uint8_t*, uint64_t d, uint64_t e,
                             uint64_t f) {
    return Recorder::of(c)->note("GetEntryDescription", {i, s, b, d, e, f});
  };
  // The order here is subindex, then flag, as the driver passes them on.
  t.Download = [](void* c, uint16_t i, uint32_t s, uint32_t f, uint64_t data, uint32_t n) {
    return Recorder::of(c)->note("Download", {i, s, f, data, n});
  };
  t.Upload = [](void* c, uint16_t i, uint8_t s, uint8_t f, uint8_t* data, uint64_t n) {
    return Recorder::of(c)->note("Upload", {i, s, f, reinterpret_cast<uintptr_t>(data), n});
  };
  t.Close = [](void* c, void* h) { return Recorder::of(c)->note("Close", {reinterpret_cast<uintptr_t>(h)}); };
  t.CheckFeature = [](void* c, uint16_t a, uint16_t f, uint8_t* r) {
    return Recorder::of(c)->note("CheckFeature", {a, f, reinterpret_cast<uintptr_t>(r)});
  };
  t.SetBridgeState = [](void* c, uint16_t a, uint16_t s) { return Recorder::of(c)->note("SetBridgeState", {a, s}); };
  t.GetBridgeState = [](void* c, uint16_t a, uint8_t* s) {
    return Recorder::of(c)->note("GetBridgeState", {a, reinterpret_cast<uintptr_t>(s)});
  };
  t.InitBridge = [](void* c, uint16_t a, uint8_t* d, uint16_t n, uint8_t f) {
    return Recorder::of(c)->note("InitBridge", {a, reinterpret_cast<uintptr_t>(d), n, f});
  };
  t.GetBridgeData = [](void* c, uint16_t a, uint16_t n, uint8_t* d, uint8_t* r) {
    return Recorder::of(c)->note("GetBridgeData",
                                 {a, n, reinterpret_cast<uintptr_t>(d), reinterpret_cast<uintptr_t>(r)});
  };
  return t;
}

class MasterOD : public ::testing::Test {
 protected:
  // The master is created by a member initializer, so a failed creation is reported here before a
  // test body uses it.
  void SetUp() override { ASSERT_TRUE(master); }
  // The table is registered by address and read at each call: a test that clears an entry
  // afterwards sees the change at once.
  void reg() { ASSERT_EQ(EcatMasterODInterfaceRegister(master.get(), &table, &rec), ECAT_S_OK); }
  // Passes 7, 8 and 9 so that a swap of the address and the two further arguments would show. The
  // check inside is not fatal, since a function that returns a value cannot use the fatal form;
  // callers test for null.
  tagEcatODHandle* open() {
    tagEcatODHandle* h = nullptr;
    EXPECT_EQ(EcatUnifiedODOpen(master.get(), ECAT_OD_KIND_MASTER, 7, 8, 9, &h), ECAT_S_OK);
    return h;
  }
  ravn::test::MasterPtr master = make_master();
  tagEcatMasterODInterface table = recording_table();
  Recorder rec;
};

// A refused registration must leave the first table and context in place, which is shown by
// sending a query and seeing which recorder gets it.
TEST_F(MasterOD, SecondRegistrationIsBusyAndKeepsTheFirst) {
  reg();
  Recorder other;
  tagEcatMasterODInterface second = recording_table();
  EXPECT_EQ(EcatMasterODInterfaceRegister(master.get(), &second, &other), ECAT_E_BUSY);
  EXPECT_EQ(master->odDrivers[ECAT_OD_KIND_MASTER], &kEcatMasterODDriver);
  uint8_t r = 0;
  EXPECT_EQ(EcatMasterODInterfaceCheckFeature(master.get(), 0, 5, &r), ECAT_S_OK);
  EXPECT_EQ(rec.calls.size(), 1u);
  EXPECT_TRUE(other.calls.empty());
}

TEST_F(MasterOD, OpenThroughSlotOne) {
  // A copy without Open, so the registration is accepted and the failure appears when the
  // dictionary is opened.
  tagEcatMasterODInterface noOpen = table;
  noOpen.Open = nullptr;
  ASSERT_EQ(EcatMasterODInterfaceRegister(master.get(), &noOpen, &rec), ECAT_S_OK);
  tagEcatODHandle* h = nullptr;
  EXPECT_EQ(EcatUnifiedODOpen(master.get(), ECAT_OD_KIND_MASTER, 0, 0, 0, &h), ECAT_E_NOTIMPL);
  // Needed before the next registration, which would otherwise be refused as busy.
  EcatMasterODInterfaceUnRegister(master.get());

  reg();
  rec.answer = 0x8033;  // bit 15: returned, no handle
  EXPECT_EQ(EcatUnifiedODOpen(master.get(), ECAT_OD_KIND_MASTER, 0, 0, 0, &h), 0x8033u);
  EXPECT_EQ(h, nullptr);
  rec.answer = 0x0001;  // informational: opened
  h = open();
  ASSERT_NE(h, nullptr);
  // The handle's context is the interface record inside the master; the user's own handle is
  // stored within that record.
  EXPECT_EQ(h->context, &master->odInterface);
  EXPECT_EQ(master->odInterface.openHandle, &rec.openHandle);
  EXPECT_EQ(rec.args, (std::vector<uint64_t>{7, 8, 9}));
  // The user's answer to Close comes back unchanged, even when it is informational.
  EXPECT_EQ(EcatUnifiedODClose(master.get(), h), 0x0001u);
  EXPECT_EQ(rec.calls.back(), "Close");
  // Close receives the address of the record in the master, not the handle that Open stored there.
  EXPECT_EQ(rec.args[0], reinterpret_cast<uintptr_t>(&master->odInterface));

  // After unregistering the table stays installed and answers 0x8004.
  EXPECT_EQ(EcatMasterODInterfaceUnRegister(master.get()), ECAT_S_OK);
  EXPECT_EQ(EcatUnifiedODOpen(master.get(), ECAT_OD_KIND_MASTER, 0, 0, 0, &h), ECAT_E_NOTIMPL);
}

// Each request with and without result pointer and completion event.
TEST_F(MasterOD, RequestsWriteTheResultAndSignalTheEvent) {
  reg();
  tagEcatODHandle* h = open();
  ASSERT_NE(h, nullptr);
  tagEcatMaster* m = master.get();
  // The recorder notes the address and never reads or writes the bytes.
  uint8_t buf[8] = {};
  struct Case {
    const char* op;
    // What the recorder must have noted. The numbers differ within a row, so arguments passed on
    // in the wrong order would show.
    std::vector<uint64_t> args;
    // (result out, event); the event is mandatory at the unified access, so
    // the "no event" cases call the driver directly.
    std::function<EcatResult(uint64_t, uint8_t*)> call;
  };
  const std::vector<Case> cases = {
      {"GetListSize",
       {1, 11},
       [&](uint64_t r, uint8_t* e) {
         return kEcatMasterODDriver.GetListSize(m, h->context, 1, 11, r, reinterpret_cast<uintptr_t>(e));
       }},
      {"GetList",
       {2, 11, 12},
       [&](uint64_t r, uint8_t* e) {
         return kEcatMasterODDriver.GetList(m, h->context, 2, 11, 12, r, reinterpret_cast<uintptr_t>(e));
       }},
      {"GetObjectDescription",
       {0x1000, 11, 12},
       [&](uint64_t r, uint8_t* e) {
         return kEcatMasterODDriver.GetObjectDescription(m, h->context, 0x1000, buf, 11, buf, 12, buf, r, e);
       }},
      {"GetEntryDescription",
       {0x1000, 0xFE, 11, 12, 13, 14},
       [&](uint64_t r, uint8_t* e) {
         return kEcatMasterODDriver.GetEntryDescription(m, h->context, 0x1000, 0xFE, buf, 11, buf, 12, 13, 14, r, e);
       }},
      {"Download",
       {0x2000, 3, 1, 0x55, 4},
       [&](uint64_t r, uint8_t* e) {
         // The data address 0x55 is a plain number here: it is recorded and not followed.
         return kEcatMasterODDriver.Download(m, h->context, 0x2000, 3, 1, 0x55, 4, r, e);
       }},
      {"Upload",
       {0x2000, 3, 0, reinterpret_cast<uintptr_t>(buf), 8},
       [&](uint64_t r, uint8_t* e) { return kEcatMasterODDriver.Upload(m, h->context, 0x2000, 3, 0, buf, 8, r, e); }},
  };
  // Non-zero but without the error bit, so it can be told apart from the success that the signal
  // answers.
  rec.answer = 0x0007;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // Starts at a value that no case expects, so the 7 below must have been written by the driver.
    uint32_t result = 0xFFFFFFFF;
    // A new event per case, so a signal from one case cannot satisfy the wait of the next.
    tagEcatSyncEvent* event = EcatSyncCreateEvent();
    ASSERT_NE(event, nullptr);
    // Without both: the entry's result.
    EXPECT_EQ(c.call(0, nullptr), 0x0007u);
    EXPECT_EQ(rec.calls.back(), c.op);
    EXPECT_EQ(rec.args, c.args);
    // Result out only.
    EXPECT_EQ(c.call(reinterpret_cast<uintptr_t>(&result), nullptr), 0x0007u);
    EXPECT_EQ(result, 0x0007u);
    // With the event: signalled, and the signal's result answered.
    result = 0;
    // With an event the return value tells whether signalling worked, and the request's own 7 is
    // found in the result variable alone.
    EXPECT_EQ(c.call(reinterpret_cast<uintptr_t>(&result), reinterpret_cast<uint8_t*>(event)), ECAT_S_OK);
    EXPECT_EQ(result, 0x0007u);
    EXPECT_EQ(EcatSyncWaitEvent(event, 1), ECAT_S_OK);
    EXPECT_EQ(c.call(0, nullptr), 0x0007u);
    // Without a result pointer the 7 is not reported anywhere, and the call still signals and
    // succeeds.
    EXPECT_EQ(c.call(0, reinterpret_cast<uint8_t*>(event)), ECAT_S_OK);
    EXPECT_EQ(EcatSyncDestroyEvent(event), ECAT_S_OK);
  }
  // No driver handle, and a registration without the entry.
  EXPECT_EQ(kEcatMasterODDriver.GetListSize(m, nullptr, 1, 11, 0, 0), ECAT_E_INVALIDARG);
  EXPECT_EQ(kEcatMasterODDriver.Close(m, nullptr), ECAT_E_INVALIDARG);
  // Clearing the entry after registration works because the driver looks it up in this table at
  // each call.
  table.GetListSize = nullptr;
  EXPECT_EQ(kEcatMasterODDriver.GetListSize(m, h->context, 1, 11, 0, 0), ECAT_E_NOTIMPL);
  // Close goes through the user's table as well, so it still gives the preset 7.
  EXPECT_EQ(EcatUnifiedODClose(m, h), 0x0007u);
}

TEST_F(MasterOD, RequestsThroughTheUnifiedAccessSignal) {
  reg();
  tagEcatODHandle* h = open();
  ASSERT_NE(h, nullptr);
  tagEcatSyncEvent* event = EcatSyncCreateEvent();
  uint32_t result = 0;
  rec.answer = 0x0003;
  // The interface's 3 goes to the result variable, while the call itself answers for the signal.
  EXPECT_EQ(EcatUnifiedODGetListSize(master.get(), h, 1, 42, reinterpret_cast<uintptr_t>(&result),
                                     reinterpret_cast<uintptr_t>(event)),
            ECAT_S_OK);
  EXPECT_EQ(result, 0x0003u);
  EXPECT_EQ(EcatSyncWaitEvent(event, 1), ECAT_S_OK);
  // The card API's download order reaches the interface as (subindex, flag).
  uint8_t data[4] = {1, 2, 3, 4};
  // Passed as flag 1 and subindex 5, this reaches the interface as 5, then 1.
  EXPECT_EQ(EcatUnifiedODDownload(master.get(), h, 0x2000, /*flag*/ 1, /*subindex*/ 5,
                                  reinterpret_cast<uintptr_t>(data), 4, 0, reinterpret_cast<uint8_t*>(event)),
            ECAT_S_OK);
  EXPECT_EQ(rec.args, (std::vector<uint64_t>{0x2000, 5, 1, reinterpret_cast<uintptr_t>(data), 4}));
  // Upload passes its pair on in the given order, so 5, 1 here gives the same recorded arguments
  // as 1, 5 did for the download.
  EXPECT_EQ(EcatUnifiedODUpload(master.get(), h, 0x2000, 5, 1, data, 4, 0, reinterpret_cast<uint8_t*>(event)),
            ECAT_S_OK);
  EXPECT_EQ(rec.args, (std::vector<uint64_t>{0x2000, 5, 1, reinterpret_cast<uintptr_t>(data), 4}));
  EcatSyncDestroyEvent(event);
  EcatUnifiedODClose(master.get(), h);
}

// First calls the announcement directly with a hand-made slave, then goes through the master,
// which acts on the answer.
TEST_F(MasterOD, SlaveAnnouncement) {
  tagEcatSlave* unnamed = make_slave(0x1001);
  ASSERT_NE(unnamed, nullptr);
  // Without an interface: nothing, 0.
  EXPECT_EQ(EcatMasterODInterfaceSlaveAdd(master.get(), unnamed), ECAT_S_OK);
  reg();
  EXPECT_EQ(EcatMasterODInterfaceSlaveAdd(master.get(), nullptr), ECAT_E_INVALIDARG);

  // The name belongs to the slave, so it is freed with the library's function. The pointer is then
  // cleared so that destroying the slave does not free it again.
  EcatFree(unnamed->name);
  unnamed->name = nullptr;
  unnamed->configuredIndex = 4;
  // Just station, vendor and serial are marked as configured. An identity value without its flag
  // is announced as 0, so product 0x44 comes out as 0 while serial 99 passes.
  unnamed->presence = ECAT_SLAVE_HAS_STATION | ECAT_SLAVE_HAS_VENDOR | ECAT_SLAVE_HAS_SERIAL;
  unnamed->identity[0] = 2;
  unnamed->identity[1] = 0x44;  // not configured: 0
  unnamed->identity[3] = 99;
  EXPECT_EQ(EcatMasterODInterfaceSlaveAdd(master.get(), unnamed), ECAT_S_OK);
  ASSERT_EQ(rec.announced.size(), 1u);
  const Announcement& a = rec.announced[0];
  EXPECT_EQ(a.slave, 4);
  EXPECT_EQ(a.address, 0x1001);
  EXPECT_EQ(a.type, "ask the vendor where it take it");
  // A slave without a name is announced with an empty text, not with a null pointer.
  EXPECT_EQ(a.name, "");
  EXPECT_EQ(a.reserved, 0u);
  EXPECT_EQ(a.vendor, 2u);
  EXPECT_EQ(a.product, 0u);
  EXPECT_EQ(a.revision, 0u);
  EXPECT_EQ(a.serial, 99u);
  EXPECT_EQ(a.send, 0);  // no mailbox
  EXPECT_EQ(a.receive, 0);
  EXPECT_EQ(a.one, 1u);
  // This slave was never added to a master, so the test destroys it itself.
  EcatSlaveDestroy(unnamed);

  // Through the master: a named slave passes a copy; an error result is
  // logged and the slave taken back out.
  tagEcatSlave* named = make_slave(0x1002, master.get());
  ASSERT_NE(named, nullptr);
  ASSERT_EQ(EcatMasterAddSlave(master.get(), named), 1);
  ASSERT_EQ(rec.announced.size(), 2u);
  // The default name carries the station address in decimal: 0x1002 is 4098.
  EXPECT_EQ(rec.announced[1].name, "Slave 4098");
  EXPECT_EQ(rec.announced[1].slave, 0);
  // Bit 15 marks an error, so the master must not keep the next slave.
  rec.answer = 0x8123;
  tagEcatSlave* refused = make_slave(0x1003, master.get());
  // The add returns 0 for the refused slave, against 1 for the accepted one, and the count stays
  // at 1. The logged index 1 is the place it would have taken.
  EXPECT_EQ(EcatMasterAddSlave(master.get(), refused), 0);
  EXPECT_EQ(master->slaveCount, 1);
  EXPECT_TRUE(ravn::test::has_line(ravn::test::trace_lines(master.get()), ECAT_TRACE_SEVERITY_ERROR,
                                   "Can't add slave 1 to master OD. 0x8123."));
  // The master did not keep the refused slave, so the test still owns it; the accepted one is left
  // to the master.
  EcatSlaveDestroy(refused);
}

TEST_F(MasterOD, AddressZeroQueries) {
  uint8_t out = 0;
  uint8_t data[2] = {};
  tagEcatMaster* m = master.get();
  // The same list runs twice, without and with an interface. GetBridgeData has to stay last,
  // because the check of the arguments after the loop sees the last call.
  const std::vector<std::pair<std::string, std::function<EcatResult()>>> calls = {
      {"CheckFeature", [&] { return EcatMasterODInterfaceCheckFeature(m, 0, 3, &out); }},
      {"SetBridgeState", [&] { return EcatMasterODInterfaceSetBridgeState(m, 0, 8); }},
      {"GetBridgeState", [&] { return EcatMasterODInterfaceGetBridgeState(m, 0, &out); }},
      {"InitBridge", [&] { return EcatMasterODInterfaceInitBridge(m, 0, data, 2, 1); }},
      {"GetBridgeData", [&] { return EcatMasterODInterfaceGetBridgeData(m, 0, 2, data, &out); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), ECAT_E_NOTIMPL) << name;
  reg();
  rec.answer = 0x0005;
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(call(), 0x0005u) << name;
    EXPECT_EQ(rec.calls.back(), name);
  }
  // Address 0, length 2, then the data and result pointers, in the order in which the caller gave
  // them.
  EXPECT_EQ(rec.args,
            (std::vector<uint64_t>{0, 2, reinterpret_cast<uintptr_t>(data), reinterpret_cast<uintptr_t>(&out)}));
  // One missing entry is enough for that query to answer not implemented, although the interface
  // stays registered.
  table.SetBridgeState = nullptr;
  EXPECT_EQ(EcatMasterODInterfaceSetBridgeState(m, 0, 8), ECAT_E_NOTIMPL);
}

}  // namespace od_master_test
}  // namespace
