// The master dictionary through the unified access on a master of the
// library that loads ENI files: every configured slave is announced once, in
// ENI order, and the dictionary's calls reach the registered interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "od/od_internal.h"
#include "ravn/master/loader.h"
#include "support/connected_master.h"
#include "support/od_announcement.h"

namespace {
namespace od_eni_itest {

using Seen = ravn::test::Announcement;

// Nothing here writes the announcements directly; record_announcement is instantiated with this
// type and fills them, so its member names matter to that template.
struct Recorder {
  std::vector<Seen> announced;
  EcatResult answer = 0;
  std::vector<std::string> calls;
  uint32_t listType = 0;
};

Recorder* of(void* c) { return static_cast<Recorder*>(c); }

// Entries that are not set stay null. Just the four that these tests reach are filled in.
tagEcatMasterODInterface table() {
  tagEcatMasterODInterface t{};
  t.SlaveAdded = ravn::test::record_announcement<Recorder>;
  t.Open = [](void* c, uint64_t, uint16_t, uint32_t, void** h) -> EcatResult {
    of(c)->calls.push_back("Open");
    *h = c;
    return 0;
  };
  // Answers a non-zero result without the error bit, so the test can tell it from the success that
  // signalling the event gives.
  t.GetListSize = [](void* c, uint16_t type, uint64_t) -> EcatResult {
    of(c)->calls.push_back("GetListSize");
    of(c)->listType = type;
    return 0x0001;
  };
  t.Close = [](void* c, void*) -> EcatResult {
    of(c)->calls.push_back("Close");
    return 0;
  };
  return t;
}

std::string fixture(const char* name) { return std::string(RAVN_FIXTURES_DIR) + "/eni/" + name; }

class MasterDictionary : public ravn::test::ConnectedLibraryMaster {
 protected:
  tagEcatMasterODInterface interface = table();
  Recorder rec;
};

// The type text expected for each slave, whatever its name or identity.
constexpr char kType[] = "ask the vendor where it take it";

// The interface is registered before the load, because slaves are announced while they are being
// added to the master.
TEST_F(MasterDictionary, EverySlaveOfTheEniIsAnnouncedOnceInOrder) {
  ASSERT_EQ(EcatMasterODInterfaceRegister(master, &interface, &rec), ECAT_S_OK);
  ASSERT_EQ(EcatMasterInitFromFileA(master, fixture("coe_dc.xml").c_str()), ECAT_S_OK);
  // After the name come a reserved 0, vendor, product, revision, serial, the two mailbox sizes and
  // a constant 1. Term 2 has a mailbox of 128 bytes each way, the coupler has none and shows 0 and
  // 0.
  const std::vector<Seen> coe = {
      {0, 1001, kType, "Term 1 (EK1100)", 0, 2, 0x044c2c52, 0x00110000, 0, 0, 0, 1},
      {1, 1002, kType, "Term 2 (CoE DC IO)", 0, 0xa5a, 0xc0e1, 0x00010000, 0, 128, 128, 1},
  };
  EXPECT_EQ(rec.announced, coe);

  // Cleared so that the comparison below sees the second load alone. Its indexes start at 0 again,
  // although the same master has already loaded a file.
  rec.announced.clear();
  ASSERT_EQ(EcatMasterInitFromFileA(master, fixture("coupler_dio.xml").c_str()), ECAT_S_OK);
  const std::vector<Seen> dio = {
      {0, 1001, kType, "Term 1 (EK1100)", 0, 2, 0x044c2c52, 0x00110000, 0, 0, 0, 1},
      {1, 1002, kType, "Term 2 (EL2004)", 0, 2, 0x07d43052, 0x00100000, 0, 0, 0, 1},
      {2, 1003, kType, "Term 3 (EL1004)", 0, 2, 0x03ec3052, 0x00100000, 0, 0, 0, 1},
      {3, 1004, kType, "Term 4 (IO16)", 0, 0xa5a, 0x1616, 1, 0, 0, 0, 1},
  };
  EXPECT_EQ(rec.announced, dio);
}

TEST_F(MasterDictionary, OpenListCloseThenUnregister) {
  ASSERT_EQ(EcatMasterODInterfaceRegister(master, &interface, &rec), ECAT_S_OK);
  ASSERT_EQ(EcatMasterInitFromFileA(master, fixture("coupler_dio.xml").c_str()), ECAT_S_OK);
  tagEcatODHandle* h = nullptr;
  ASSERT_EQ(EcatUnifiedODOpen(master, ECAT_OD_KIND_MASTER, 0, 0, 0, &h), ECAT_S_OK);
  tagEcatSyncEvent* done = EcatSyncCreateEvent();
  uint32_t result = 0;
  uint16_t size = 0;
  // Result and event travel as integer addresses. The call returns the outcome of signalling the
  // event, and the interface's own 0x0001 is written to the result variable.
  EXPECT_EQ(EcatUnifiedODGetListSize(master, h, 3, reinterpret_cast<uintptr_t>(&size),
                                     reinterpret_cast<uintptr_t>(&result), reinterpret_cast<uintptr_t>(done)),
            ECAT_S_OK);
  EXPECT_EQ(result, 0x0001u);
  EXPECT_EQ(rec.listType, 3u);
  // The interface answers within the call, so the event is already set when the wait begins.
  EXPECT_EQ(EcatSyncWaitEvent(done, 1000000), ECAT_S_OK);
  EXPECT_EQ(EcatUnifiedODClose(master, h), ECAT_S_OK);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"Open", "GetListSize", "Close"}));
  EcatSyncDestroyEvent(done);

  EXPECT_EQ(EcatMasterODInterfaceUnRegister(master), ECAT_S_OK);
  EXPECT_EQ(EcatUnifiedODOpen(master, ECAT_OD_KIND_MASTER, 0, 0, 0, &h), ECAT_E_NOTIMPL);
  // Kind 2 is the AoE dictionary from the master's creation on (a null
  // address is refused); a driver registered there replaces it.
  EXPECT_EQ(EcatUnifiedODOpen(master, ECAT_OD_KIND_AOE, 0, 0, 0, &h), ECAT_E_INVALIDARG);
  // Static, so the lambda below can name it without a capture and still convert to a plain
  // function pointer.
  static int aoeContext;
  tagEcatODDriver aoe{};
  aoe.Open = [](tagEcatMaster*, uint64_t address, uint16_t, uint32_t, void** context) -> EcatResult {
    *context = &aoeContext;
    return address == 0x1234 ? ECAT_S_OK : ECAT_E_INVALIDARG;
  };
  ASSERT_EQ(EcatUnifiedODAddDriver(master, ECAT_OD_KIND_AOE, &aoe), ECAT_S_OK);
  ASSERT_EQ(EcatUnifiedODOpen(master, ECAT_OD_KIND_AOE, 0x1234, 0, 0, &h), ECAT_S_OK);
  EXPECT_EQ(h->kind, ECAT_OD_KIND_AOE);
  EXPECT_EQ(h->context, &aoeContext);
  // The AoE table has no Close entry, and closing the handle still succeeds.
  EXPECT_EQ(EcatUnifiedODClose(master, h), ECAT_S_OK);
}

}  // namespace od_eni_itest
}  // namespace
