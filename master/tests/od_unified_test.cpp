// The unified object-dictionary access: slots, handle life, the argument
// checks of every forward and the order of the two u8 arguments.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "master_record_support.h"
#include "od/od_internal.h"

namespace {
namespace od_unified_test {

using ravn::test::make_master;

// What the recording driver saw last; one per test process.
struct Seen {
  // Names the last operation that reached the driver. Empty after a refused call, which shows that
  // the check came before the driver.
  std::string op;
  void* context = nullptr;
  uint8_t a = 0, b = 0;
  EcatResult answer = 0;  // what every operation answers
  int closes = 0;
};
// Shared by the whole process, because the driver's lambdas convert to plain function pointers and
// so cannot capture a fixture. SetUp resets it for each test.
Seen seen;

// Just its address is used, to recognise the context that Open handed out.
int kDriverContext;

// Filled by position, so the order of the lambdas must follow the fields of the driver table:
// Open, the four list and description calls, Download, Upload, Close.
const tagEcatODDriver kRecorder = {
    [](tagEcatMaster*, uint64_t, uint16_t, uint32_t, void** context) -> EcatResult {
      seen.op = "Open";
      *context = &kDriverContext;
      return seen.answer;
    },
    [](tagEcatMaster*, void* c, uint16_t, uint64_t, uint64_t, uint64_t) -> EcatResult {
      // Replaces the whole record but carries the preset answer and the close count over; without
      // that, the answer would drop to 0 before it is returned.
      seen = {"GetListSize", c, 0, 0, seen.answer, seen.closes};
      return seen.answer;
    },
    [](tagEcatMaster*, void* c, uint16_t, uint64_t, uint64_t, uint64_t, uint64_t) -> EcatResult {
      seen = {"GetList", c, 0, 0, seen.answer, seen.closes};
      return seen.answer;
    },
    [](tagEcatMaster*, void* c, uint16_t, uint8_t*, uint64_t, uint8_t*, uint64_t, uint8_t*, uint64_t,
       uint8_t*) -> EcatResult {
      seen = {"GetObjectDescription", c, 0, 0, seen.answer, seen.closes};
      return seen.answer;
    },
    [](tagEcatMaster*, void* c, uint16_t, uint8_t, uint8_t*, uint64_t, uint8_t*, uint64_t, uint64_t, uint64_t, uint64_t,
       uint8_t*) -> EcatResult {
      seen = {"GetEntryDescription", c, 0, 0, seen.answer, seen.closes};
      return seen.answer;
    },
    [](tagEcatMaster*, void* c, uint16_t, uint8_t a, uint8_t b, uint64_t, uint32_t, uint64_t, uint8_t*) -> EcatResult {
      // Keeps the two byte arguments in the order in which the driver receives them, which is what
      // the swap test compares.
      seen = {"Download", c, a, b, seen.answer, seen.closes};
      return seen.answer;
    },
    [](tagEcatMaster*, void* c, uint16_t, uint8_t a, uint8_t b, uint8_t*, uint64_t, uint64_t, uint8_t*) -> EcatResult {
      seen = {"Upload", c, a, b, seen.answer, seen.closes};
      return seen.answer;
    },
    [](tagEcatMaster*, void* c) -> EcatResult {
      seen.op = "Close";
      seen.context = c;
      // Counts rather than just naming the call, so a test can tell one close from two.
      ++seen.closes;
      return seen.answer;
    },
};

class UnifiedOD : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the open below: an answer left from an earlier test would make that open
    // fail.
    seen = {};
    ASSERT_TRUE(master);
    ASSERT_EQ(EcatUnifiedODAddDriver(master.get(), ECAT_OD_KIND_MASTER, &kRecorder), ECAT_S_OK);
    ASSERT_EQ(EcatUnifiedODOpen(master.get(), ECAT_OD_KIND_MASTER, 0, 0, 0, &handle), ECAT_S_OK);
  }
  void TearDown() override {
    // A test that closes the handle itself sets it to null, which prevents a second close here.
    if (handle != nullptr) EcatUnifiedODClose(master.get(), handle);
  }
  ravn::test::MasterPtr master = make_master();
  tagEcatODHandle* handle = nullptr;
};

// A kind in range whose slot is empty answers not implemented, while a kind past the last slot is
// an invalid argument.
TEST_F(UnifiedOD, OpenChecksKindSlotAndOutPointer) {
  tagEcatODHandle* h = nullptr;
  EXPECT_EQ(EcatUnifiedODOpen(master.get(), ECAT_OD_KIND_NONE, 0, 0, 0, &h), ECAT_E_NOTIMPL);
  // The AoE driver is installed at creation; it wants an address.
  EXPECT_EQ(EcatUnifiedODOpen(master.get(), ECAT_OD_KIND_AOE, 0, 0, 0, &h), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatUnifiedODOpen(master.get(), 3, 0, 0, 0, &h), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatUnifiedODOpen(master.get(), ECAT_OD_KIND_MASTER, 0, 0, 0, nullptr), ECAT_E_INVALIDARG);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(EcatUnifiedODAddDriver(master.get(), 3, &kRecorder), ECAT_E_INVALIDARG);

  EXPECT_EQ(handle->kind, ECAT_OD_KIND_MASTER);
  // The open handle holds its own pointer to the driver, so it does not depend on what the slot
  // contains later.
  EXPECT_EQ(handle->driver, &kRecorder);
  EXPECT_EQ(handle->context, &kDriverContext);

  // A null table empties the slot.
  ASSERT_EQ(EcatUnifiedODAddDriver(master.get(), ECAT_OD_KIND_MASTER, nullptr), ECAT_S_OK);
  EXPECT_EQ(EcatUnifiedODOpen(master.get(), ECAT_OD_KIND_MASTER, 0, 0, 0, &h), ECAT_E_NOTIMPL);
}

TEST_F(UnifiedOD, FailingDriverOpenLeavesNoHandle) {
  // The driver still writes its context with this answer, but the error bit alone decides that no
  // handle is given out.
  seen.answer = 0x8123;
  tagEcatODHandle* h = nullptr;
  // The sanitizer run catches a handle left allocated.
  EXPECT_EQ(EcatUnifiedODOpen(master.get(), ECAT_OD_KIND_MASTER, 0, 0, 0, &h), 0x8123u);
  EXPECT_EQ(h, nullptr);
}

// Each forward with one argument zeroed at a time: which may be zero.
TEST_F(UnifiedOD, ForwardsCheckExactlyTheirMandatoryArguments) {
  uint8_t buf[4] = {};
  uint8_t* p = buf;
  struct Case {
    const char* op;
    int args;           // arguments after the handle that can be zeroed
    // Read from the lowest bit: 0b110 for GetListSize means that argument 0 is mandatory and that
    // 1 and 2 may be zero.
    uint32_t optional;  // bit i: argument i may be zero
    EcatResult refused;
    std::function<EcatResult(tagEcatODHandle*, uint32_t zero)> call;  // zero: bit of the zeroed argument
  };
  // Gives 0 for the argument whose bit is set in the mask and 1 for the others. The recorder never
  // follows these addresses, so 1 is enough.
  auto v = [](uint32_t zero, int i) -> uint64_t { return (zero >> i & 1u) != 0 ? 0 : 1; };
  // The same choice for pointer arguments: null for the zeroed one, the buffer for the rest.
  auto q = [&](uint32_t zero, int i) -> uint8_t* { return (zero >> i & 1u) != 0 ? nullptr : p; };
  tagEcatMaster* m = master.get();
  // The two list calls refuse with invalid argument and the other four with invalid pointer. The
  // list calls also accept a zero last argument, which the others refuse.
  const std::vector<Case> cases = {
      {"GetListSize", 3, 0b110, ECAT_E_INVALIDARG,
       [&](tagEcatODHandle* h, uint32_t z) { return EcatUnifiedODGetListSize(m, h, 1, v(z, 0), v(z, 1), v(z, 2)); }},
      {"GetList", 4, 0b1100, ECAT_E_INVALIDARG,
       [&](tagEcatODHandle* h, uint32_t z) {
         return EcatUnifiedODGetList(m, h, 1, v(z, 0), v(z, 1), v(z, 2), v(z, 3));
       }},
      {"GetObjectDescription", 7, 0b0100000, ECAT_E_INVALIDPOINTER,
       [&](tagEcatODHandle* h, uint32_t z) {
         return EcatUnifiedODGetObjectDescription(m, h, 0x1000, q(z, 0), v(z, 1), q(z, 2), v(z, 3), q(z, 4), v(z, 5),
                                                  q(z, 6));
       }},
      {"GetEntryDescription", 8, 0b01110000, ECAT_E_INVALIDPOINTER,
       [&](tagEcatODHandle* h, uint32_t z) {
         // Bits 4, 5 and 6 are set in the mask, so these three values may be zero, while the four
         // before them and the final pointer may not.
         return EcatUnifiedODGetEntryDescription(m, h, 0x1000, 1, q(z, 0), v(z, 1), q(z, 2), v(z, 3), v(z, 4), v(z, 5),
                                                 v(z, 6), q(z, 7));
       }},
      {"Download", 3, 0b010, ECAT_E_INVALIDPOINTER,
       [&](tagEcatODHandle* h, uint32_t z) {
         return EcatUnifiedODDownload(m, h, 0x1000, 1, 2, v(z, 0), 4, v(z, 1), q(z, 2));
       }},
      {"Upload", 4, 0b0100, ECAT_E_INVALIDPOINTER,
       [&](tagEcatODHandle* h, uint32_t z) {
         return EcatUnifiedODUpload(m, h, 0x1000, 1, 2, q(z, 0), v(z, 1), v(z, 2), q(z, 3));
       }},
  };
  seen.answer = 0x0042;  // passed on unchanged
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // A null handle is refused even when all other arguments are given.
    EXPECT_EQ(c.call(nullptr, 0), c.refused);
    for (int i = 0; i < c.args; ++i) {
      SCOPED_TRACE(i);
      // Emptied before each call, so a name found afterwards comes from this call.
      seen.op.clear();
      const bool optional = (c.optional >> i & 1u) != 0;
      // Zeroes argument i alone. For Download, i = 1 reaches the driver and gives 0x42, while i =
      // 0 and i = 2 are refused.
      EXPECT_EQ(c.call(handle, 1u << i), optional ? 0x0042u : c.refused);
      EXPECT_EQ(seen.op, optional ? c.op : "");
    }
    // Cleared so that the context found below must come from the call with all arguments present.
    seen.context = nullptr;
    EXPECT_EQ(c.call(handle, 0), 0x0042u);
    EXPECT_EQ(seen.op, c.op);
    EXPECT_EQ(seen.context, &kDriverContext);
  }
}

TEST_F(UnifiedOD, DownloadSwapsItsPairAndUploadDoesNot) {
  uint8_t data[4] = {};
  // Passed as 0xA, 0xB and received by the driver as 0xB, 0xA.
  ASSERT_EQ(EcatUnifiedODDownload(master.get(), handle, 0x2000, 0xA, 0xB, 1, 4, 0, data), ECAT_S_OK);
  EXPECT_EQ(seen.a, 0xB);
  EXPECT_EQ(seen.b, 0xA);
  // The same pair arrives in the given order, so the two calls must not be made to share one
  // argument order.
  ASSERT_EQ(EcatUnifiedODUpload(master.get(), handle, 0x2000, 0xA, 0xB, data, 4, 0, data), ECAT_S_OK);
  EXPECT_EQ(seen.a, 0xA);
  EXPECT_EQ(seen.b, 0xB);
}

TEST_F(UnifiedOD, CloseAnswersTheDriverAndFreesTheHandle) {
  EXPECT_EQ(EcatUnifiedODClose(master.get(), nullptr), ECAT_E_INVALIDPOINTER);
  seen.answer = 0x8003;
  EXPECT_EQ(EcatUnifiedODClose(master.get(), handle), 0x8003u);  // freed even so (sanitizer run)
  // The handle is gone although the driver answered an error; null keeps TearDown from closing it
  // again.
  handle = nullptr;
  // One close, so the call with the null handle never reached the driver.
  EXPECT_EQ(seen.closes, 1);
  EXPECT_EQ(seen.context, &kDriverContext);
}

}  // namespace od_unified_test
}  // namespace
