// The process-image family of the card API on a master made through the API
// with an image of its own: output bit fields, start/done results, masks,
// the snapshot sample store, the variable table over the coupler fixture,
// and the hook setters called from inside a hook.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "api_support.h"
#include "coupler_variables.h"
#include "ravn/master/error.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/object.h"
#include "ravn/master/pi_table.h"
#include "ravn/master/process_image.h"

namespace ravn::test {
namespace {
namespace api_pi_test {

class ApiImage : public ApiMasterTest {
 protected:
  void image(uint32_t inputs, uint32_t outputs) {
    configure();
    ASSERT_TRUE(EcatProcessImageCreateProcessImage(&m_->processImage, inputs, outputs));
  }
  // The user copy (what a masked write merges with) and the shadow alike.
  void fill_outputs(std::vector<uint8_t> bytes) {
    std::memcpy(m_->processImage.outputUser, bytes.data(), bytes.size());
    std::memcpy(m_->processImage.outputCycle, bytes.data(), bytes.size());
  }
  std::vector<uint8_t> outputs(size_t n) {
    return std::vector<uint8_t>(m_->processImage.outputCycle, m_->processImage.outputCycle + n);
  }
};

TEST_F(ApiImage, BitSizesOutsideOneTo32AreRefusedBeforeTheHandle) {
  uint32_t value = 0x5A5A5A5A;
  for (uint16_t size : {0, 33}) {
    EXPECT_EQ(EcatGetOutputVariable(nullptr, size, 0, &value), ECAT_E_INVALIDARG) << size;
    EXPECT_EQ(EcatSetOutputVariable(nullptr, size, 0, 1), ECAT_E_INVALIDARG) << size;
  }
  EXPECT_EQ(value, 0x5A5A5A5Au);
}

// Writes over an image of 0x00 and one of 0xFF: only the field's bits move.
TEST_F(ApiImage, SetOutputVariableTouchesExactlyTheField) {
  image(8, 8);
  struct Case {
    uint8_t background;
    uint16_t size, offset;
    uint32_t value;
    std::vector<uint8_t> expected;  // the first bytes of the output image
  };
  const Case cases[] = {
      // 32 bits at 7: five bytes; bits 0-6 of the first and bit 7 of the fifth stay
      {0x00, 32, 7, 0xFFFFFFFF, {0x80, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}},
      {0xFF, 32, 7, 0x00000000, {0x7F, 0x00, 0x00, 0x00, 0x80, 0xFF}},
      {0x00, 32, 7, 0x12345678, {0x00, 0x3C, 0x2B, 0x1A, 0x09, 0x00}},
      {0x00, 8, 8, 0xAB, {0x00, 0xAB, 0x00}},
      {0xFF, 4, 4, 0x0, {0x0F, 0xFF}},
      // bits above the size are not written
      {0x00, 4, 0, 0xFFF5, {0x05, 0x00}},
  };
  for (const Case& c : cases) {
    fill_outputs(std::vector<uint8_t>(8, c.background));
    EXPECT_EQ(EcatSetOutputVariable(h_, c.size, c.offset, c.value), ECAT_S_OK) << c.size << "@" << c.offset;
    EXPECT_EQ(outputs(c.expected.size()), c.expected) << c.size << "@" << c.offset;
  }
}

TEST_F(ApiImage, GetOutputVariableReadsTheCoveringBytes) {
  image(8, 3);
  fill_outputs({0xAB, 0xCD, 0xEF});
  struct Case {
    uint16_t size, offset;
    EcatResult result;
    uint32_t value;
  };
  const Case cases[] = {
      {12, 4, ECAT_S_OK, 0xCDA},
      // ends on a byte boundary: one byte, so the last byte of the image is readable
      {8, 16, ECAT_S_OK, 0xEF},
      {8, 8, ECAT_S_OK, 0xCD},
      {24, 0, ECAT_S_OK, 0xEFCDAB},
      {1, 23, ECAT_S_OK, 1},
      // ends past the image
      {2, 23, ECAT_E_INVALIDARG, 0x77},
      {32, 0, ECAT_E_INVALIDARG, 0x77},
  };
  for (const Case& c : cases) {
    uint32_t value = 0x77;
    EXPECT_EQ(EcatGetOutputVariable(h_, c.size, c.offset, &value), c.result) << c.size << "@" << c.offset;
    EXPECT_EQ(value, c.value) << c.size << "@" << c.offset;
  }
}

// A field near bit 65535 of a full image: its byte count is taken in 32
// bits, so a field that ends past the image is refused and nothing moves.
TEST_F(ApiImage, FieldsNearTheLastBitOffset) {
  image(8, ECAT_PI_MAX_SIZE);
  fill_outputs(std::vector<uint8_t>(ECAT_PI_MAX_SIZE, 0x80));
  uint32_t value = 0;
  EXPECT_EQ(EcatGetOutputVariable(h_, 1, 65535, &value), ECAT_S_OK);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(EcatSetOutputVariable(h_, 1, 65535, 0), ECAT_S_OK);
  EXPECT_EQ(m_->processImage.outputCycle[ECAT_PI_MAX_SIZE - 1], 0x00);
  for (uint16_t size : {2, 9, 32}) {
    value = 0x77;
    EXPECT_EQ(EcatGetOutputVariable(h_, size, 65535, &value), ECAT_E_INVALIDARG) << size;
    EXPECT_EQ(value, 0x77u);
    EXPECT_EQ(EcatSetOutputVariable(h_, size, 65535, 0xFFFFFFFF), ECAT_E_INVALIDARG) << size;
    // one bit past the image
    EXPECT_EQ(EcatSetOutputVariable(h_, size, static_cast<uint16_t>(65537 - size), 0xFFFFFFFF), ECAT_E_INVALIDARG)
        << size;
  }
  EXPECT_EQ(m_->processImage.outputCycle[ECAT_PI_MAX_SIZE - 1], 0x00);
  EXPECT_EQ(m_->processImage.outputCycle[0], 0x80) << "a wrapped count would have written the start";
}

TEST_F(ApiImage, BytesThroughTheMaskAndTheShadow) {
  image(4, 4);
  fill_outputs({0xF0, 0xF0, 0xF0, 0xF0});
  const uint8_t data[] = {0xAA, 0xAA};
  const uint8_t mask[] = {0x0F, 0xFF};
  ASSERT_EQ(EcatSetOutputs(h_, 1, data, mask, 2), ECAT_S_OK);
  uint8_t read[4] = {};
  ASSERT_EQ(EcatGetOutputs(h_, 0, read, 4), ECAT_S_OK);
  EXPECT_EQ(std::vector<uint8_t>(read, read + 4), (std::vector<uint8_t>{0xF0, 0xFA, 0xAA, 0xF0}));
  EXPECT_EQ(EcatGetOutputs(h_, 3, read, 2), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatSetOutputs(h_, 3, data, mask, 2), ECAT_E_INVALIDARG);
  uint16_t in = 0, out = 0;
  ASSERT_EQ(EcatGetProcessImageSize(h_, &in, &out), ECAT_S_OK);
  EXPECT_EQ(in, 4);
  EXPECT_EQ(out, 4);
}

// 0x220 without a cycle since the last read, 0x210 when cycles went unread,
// 0 for exactly one; the size goes back as the image's.
TEST_F(ApiImage, StartReadResultsFollowTheCycleCounters) {
  image(6, 2);
  uint8_t* buffer = nullptr;
  uint16_t size = 0;
  struct Step {
    uint32_t cyclesBefore;
    EcatResult result;
  };
  const Step steps[] = {{1, ECAT_S_OK}, {0, ECAT_S_PI_ACCESS_TOO_EARLY}, {3, ECAT_S_PI_ACCESS_TOO_LATE},
                        {1, ECAT_S_OK}};
  for (const Step& s : steps) {
    m_->processImage.lastInputUpdate += s.cyclesBefore;
    size = 0;
    EXPECT_EQ(EcatStartReadInputs(h_, &buffer, &size), s.result) << s.cyclesBefore;
    EXPECT_EQ(size, 6);
    EXPECT_EQ(buffer, m_->processImage.inputUser);
    EXPECT_EQ(EcatDoneReadInputs(h_), ECAT_S_OK);
  }
  // A second start without a done and without a cycle.
  m_->processImage.lastInputUpdate += 1;
  EXPECT_EQ(EcatStartReadInputs(h_, &buffer, &size), ECAT_S_OK);
  EXPECT_EQ(EcatStartReadInputs(h_, &buffer, &size), ECAT_S_PI_ACCESS_TOO_EARLY);
  EXPECT_EQ(EcatDoneReadInputs(h_), ECAT_S_OK);
  EXPECT_EQ(EcatDoneReadInputs(h_), ECAT_S_OK);
  EXPECT_EQ(EcatDoneReadInputsEx(h_), ECAT_S_OK);
  // The Ex output start with a null image reports the size alone.
  uint16_t outSize = 0;
  EXPECT_EQ(EcatStartWriteOutputsEx(h_, nullptr, &outSize), ECAT_S_OK);
  EXPECT_EQ(outSize, 2);
}

TEST_F(ApiImage, ShadowsAndMasks) {
  image(4, 3);
  uint8_t* shadow = nullptr;
  uint16_t size = 0;
  EXPECT_EQ(EcatGetInputsShadow(h_, &shadow, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatGetOutputsShadow(h_, nullptr, &size), ECAT_E_INVALIDARG) << "the outputs' sibling answers 0x8002";
  ASSERT_EQ(EcatGetOutputsShadow(h_, &shadow, &size), ECAT_S_OK);
  EXPECT_EQ(shadow, m_->processImage.outputCycle);
  EXPECT_EQ(size, 3);

  const uint8_t value[] = {0x0F};
  ASSERT_EQ(EcatForceOutputVariable(h_, 8, value, 4), ECAT_S_OK);
  EXPECT_EQ(EcatForceOutputVariable(h_, 8, nullptr, 4), ECAT_E_INVALIDARG);
  uint8_t mask[8];
  std::memset(mask, 0xEE, sizeof mask);
  uint16_t room = 8;
  ASSERT_EQ(EcatGetOutputsMask(h_, mask, &room), ECAT_S_OK);
  EXPECT_EQ(room, 3) << "min(size, image size)";
  EXPECT_EQ(std::vector<uint8_t>(mask, mask + 4), (std::vector<uint8_t>{0x00, 0x0F, 0x00, 0xEE}));
  room = 1;
  ASSERT_EQ(EcatGetOutputsMask(h_, mask, &room), ECAT_S_OK);
  EXPECT_EQ(room, 1);
  EXPECT_EQ(EcatGetOutputsMask(h_, nullptr, &room), ECAT_E_INVALIDPOINTER);
  ASSERT_EQ(EcatUnforceOutputVariable(h_, 8, 4), ECAT_S_OK);
  uint32_t wide = 8;
  ASSERT_EQ(EcatGetOutputsMaskEx(h_, mask, &wide), ECAT_S_OK);
  EXPECT_EQ(mask[1], 0x00);
}

// The sample step writes each 32-bit sample byte-wise: a caller's buffer at
// an odd address takes it (UBSan flags a 32-bit store there).
TEST_F(ApiImage, SnapshotSamplesGoToAnyByteBuffer) {
  image(4, 4);
  std::memcpy(m_->processImage.inputCycle, "\x34\x12\x00\x00", 4);
  alignas(4) uint8_t storage[4 * 3 + 1];
  std::memset(storage, 0xCC, sizeof storage);
  tagEcatSnapshotTask task{};
  task.direction = 1;
  task.bitOffset = 0;
  task.bitSize = 16;
  task.sampleCount = 3;
  task.values32 = reinterpret_cast<uint32_t*>(storage + 1);
  task.result = ECAT_S_SYNC_NEEDED;
  EcatResult r = ECAT_S_SYNC_NEEDED;
  for (uint32_t cycle = 1; r == ECAT_S_SYNC_NEEDED && cycle < 10; ++cycle) {
    m_->snapshotCounter = cycle;
    m_->processImage.inputCycle[0] = static_cast<uint8_t>(cycle);
    r = EcatSnapshotProcessTask(m_, &task);
  }
  ASSERT_EQ(r, ECAT_S_OK);
  EXPECT_EQ(storage[0], 0xCC);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(storage[1 + 4 * i + 1], 0x12) << i;
    EXPECT_EQ(storage[1 + 4 * i + 2], 0x00) << i;
    EXPECT_EQ(storage[1 + 4 * i + 3], 0x00) << i;
  }
  EXPECT_LT(storage[1], storage[5]);
  EXPECT_LT(storage[5], storage[9]);
}

// ---- the variable table over the coupler fixture ---------------------------------------------------

class ApiVariables : public ApiMasterTest {
 protected:
  void SetUp() override {
    ApiMasterTest::SetUp();
    connect_fake();
    ASSERT_EQ(EcatLoadConfigFromFileA(h_, (std::string(RAVN_FIXTURES_DIR) + "/eni/coupler_dio.xml").c_str()),
              ECAT_S_OK);
  }
};

TEST_F(ApiVariables, EveryVariableByItsName) {
  uint32_t count = 0;
  ASSERT_EQ(EcatMasterPiGetVariablesCount(h_, &count), ECAT_S_OK);
  EXPECT_EQ(count, std::size(kCouplerVariables));
  for (const CouplerVariable& c : kCouplerVariables) {
    tagEcatPiVarInfo info{};
    ASSERT_EQ(EcatMasterPiGetVariable(h_, c.name, &info), ECAT_S_OK) << c.name;
    EXPECT_EQ(info.direction, c.direction) << c.name;
    EXPECT_EQ(info.bitSize, c.bitSize) << c.name;
    EXPECT_EQ(info.bitOffset, c.bitOffset) << c.name;
    void* handle = nullptr;
    ASSERT_EQ(EcatMasterPiVariableFind(h_, c.name, &handle), ECAT_S_OK) << c.name;
    tagEcatPiVarKey key{};
    ASSERT_EQ(EcatMasterPiVariableGetInfoEx(handle, &key), ECAT_S_OK) << c.name;
    EXPECT_EQ(key.bitOffset, c.bitOffset);
    EXPECT_EQ(key.bitSize, c.bitSize);
    char name[128] = {};
    uint32_t length = sizeof name;
    ASSERT_EQ(EcatMasterPiVariableGetName(handle, name, &length), ECAT_S_OK);
    EXPECT_STREQ(name, c.name);
    uint16_t owner = 0;
    ASSERT_EQ(EcatMasterPiVariableGetOwner(handle, &owner), ECAT_S_OK) << c.name;
    EXPECT_EQ(owner, c.owner) << c.name;
  }
  tagEcatPiVarInfo info{};
  EXPECT_EQ(EcatMasterPiGetVariable(h_, "Term 9.None", &info), ECAT_E_OD_NO_OBJECT);
}

TEST_F(ApiVariables, OwnerAndEntryOfAVariableOfNoSlave) {
  // A variable named after no slave, outside every slave's ranges, held in
  // the table and the object storage as the loader holds its own.
  char name[] = "Global.Counter";
  tagEcatVariable variable{};
  variable.name = name;
  variable.bitSize = 8;
  variable.bitOffset = 32;
  variable.presence = ECAT_VAR_NAME | ECAT_VAR_BITSIZE | ECAT_VAR_BITOFFS;
  ASSERT_EQ(EcatPiAddVariable(m_->variables, ECAT_PI_DIR_OUTPUT, &variable), ECAT_S_OK);
  tagEcatPiVarKey* key = nullptr;
  ASSERT_EQ(EcatPiGetVariable(m_->variables, name, &key), ECAT_S_OK);
  ASSERT_EQ(ravn::object_call_first<ECAT_CB_STORAGE_ADD>(m_->object, static_cast<void*>(key), 1u,
                                                         static_cast<void*>(m_->object)),
            ECAT_S_OK);
  void* handle = nullptr;
  ASSERT_EQ(EcatMasterPiVariableFind(h_, name, &handle), ECAT_S_OK);
  uint16_t owner = 0x7777;
  uint16_t index = 0x7777;
  uint8_t sub = 0x77;
  EXPECT_EQ(EcatMasterPiVariableGetOwner(handle, &owner), ECAT_S_OK);
  EXPECT_EQ(owner, 0);
  EXPECT_EQ(EcatMasterPiVariableGetEntryInfo(handle, &index, &sub), ECAT_E_OD_NO_OBJECT);
  EXPECT_EQ(index, 0x7777);
  // The PDO entry of a variable bound to one.
  ASSERT_EQ(EcatMasterPiVariableFind(h_, "Term 4 (IO16).Outputs.Word", &handle), ECAT_S_OK);
  ASSERT_EQ(EcatMasterPiVariableGetEntryInfo(handle, &index, &sub), ECAT_S_OK);
  EXPECT_NE(index, 0x7777);
}

TEST_F(ApiVariables, ListsAndTheirSlaveFilter) {
  uint32_t size = 0;
  ASSERT_EQ(EcatMasterPiVariableList(h_, nullptr, &size, 0), ECAT_S_OK);
  EXPECT_EQ(size, 10u);
  std::vector<void*> handles(16);
  size = static_cast<uint32_t>(handles.size());
  ASSERT_EQ(EcatMasterPiVariableListFilterSlave(h_, reinterpret_cast<uint8_t*>(handles.data()), &size, 1004, 0),
            ECAT_S_OK);
  EXPECT_EQ(size, 2u);
  size = 16;
  EXPECT_EQ(EcatMasterPiVariableListFilterSlave(h_, nullptr, &size, 1999, 0), ECAT_E_SLAVE_PI_REGION);
  size = 0;
  EXPECT_EQ(EcatMasterPiVariableList(h_, reinterpret_cast<uint8_t*>(handles.data()), &size, 0), ECAT_E_INVALIDARG);
  size = 1;
  EXPECT_EQ(EcatMasterPiVariableList(h_, reinterpret_cast<uint8_t*>(handles.data()), &size, ECAT_PI_LIST_INPUTS),
            ECAT_E_BUFFER_SIZE);
  EXPECT_EQ(size, 5u);
}

TEST_F(ApiMasterTest, FilterSlaveWithoutSlavesAnswers8042) {
  configure();
  uint32_t size = 0;
  EXPECT_EQ(EcatMasterPiVariableListFilterSlave(h_, nullptr, &size, 1001, 0), ECAT_E_SLAVE_PI_REGION);
}

// ---- hooks -------------------------------------------------------------------------------------------

struct SelfClearing {
  void* hMaster;
  int calls = 0;
  EcatResult cleared = 0x7777;
};

uint32_t clear_own_pair(void* context, uint8_t*, uint8_t*) {
  auto* self = static_cast<SelfClearing*>(context);
  ++self->calls;
  self->cleared = EcatResetExtCtrlTaskHandler(self->hMaster);
  return 0;
}

void mailbox_hook(void* context) { ++static_cast<SelfClearing*>(context)->calls; }

TEST_F(ApiMasterTest, AHookThatClearsItsOwnPairReturnsAtOnce) {
  SelfClearing self{h_};
  ASSERT_EQ(EcatSetExtCtrlTaskHandler(h_, clear_own_pair, &self), ECAT_S_OK);
  EcatMasterCallExtCtrlTaskFunc(m_);
  EXPECT_EQ(self.calls, 1);
  EXPECT_EQ(self.cleared, ECAT_S_OK);
  EcatMasterCallExtCtrlTaskFunc(m_);
  EXPECT_EQ(self.calls, 1) << "cleared";
}

TEST_F(ApiMasterTest, TheResetClearsEveryPair) {
  EXPECT_EQ(EcatResetExtCtrlTaskHandler(h_), ECAT_S_OK) << "nothing set";
  SelfClearing self{h_};
  ASSERT_EQ(EcatSetExtPrevWriteCtrlTaskHandler(h_, clear_own_pair, &self), ECAT_S_OK);
  ASSERT_EQ(EcatSetExtTimerCtrlHandler(h_, clear_own_pair, &self), ECAT_S_OK);
  ASSERT_EQ(EcatSetExtMailboxTimerCtrlHandler(h_, mailbox_hook, &self), ECAT_S_OK);
  EcatMasterCallMailboxTimerExtCtrlFunc(m_);
  EXPECT_EQ(self.calls, 1);
  ASSERT_EQ(EcatResetExtCtrlTaskHandler(h_), ECAT_S_OK);
  EcatMasterCallMailboxTimerExtCtrlFunc(m_);
  EXPECT_EQ(self.calls, 1);
  EXPECT_EQ(m_->preWriteHook.function, nullptr);
  EXPECT_EQ(m_->timerHook.function, nullptr);
  EXPECT_EQ(m_->mailboxTimerHook, nullptr);
  EXPECT_EQ(m_->mailboxTimerContext, nullptr);
}

}  // namespace api_pi_test
}  // namespace
}  // namespace ravn::test
