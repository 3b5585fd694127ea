// The master's process-image access: bit fields, image creation from the ENI
// sizes and variables, the variable lists, variables added from the ENI, the
// guards of the master-level calls and the synchronous wrappers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "master_record_support.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/mailbox_soe.h"
#include "ravn/master/master_pi.h"
#include "ravn/master/pi_table.h"
#include "ravn/master/process_image.h"
#include "ravn/master/slave_od.h"
#include "ravn/master/storage.h"
#include "support/library.h"

namespace {
namespace pi_master_test {

using ravn::test::make_master;
using ravn::test::MasterPtr;

// ---- bit fields ---------------------------------------------------------------------

TEST(MasterBits, VariablesReadAndWriteOneTo64BitsAtAnyOffset) {
  // Bits count from the lowest bit of byte 0 upwards. Bytes 0xAB, 0xCD read as 0xCDAB, so the 12
  // bits from bit 4 are 0xCDA. With the preset 0xF000 in the destination the result is 0xFCDA,
  // which shows that the read merges into its last byte instead of overwriting it.
  const uint8_t image[3] = {0xAB, 0xCD, 0xEF};
  uint16_t value = 0xF000;
  ASSERT_EQ(EcatMasterGetVariable(image, reinterpret_cast<int8_t*>(&value), 12, 4), ECAT_S_OK);
  EXPECT_EQ(value, 0xFCDA) << "12 bits at offset 4; the destination's upper bits keep theirs";

  // The eight bytes all differ, so a byte that is dropped, swapped or taken twice changes the
  // result. Passing the address of an integer as a byte string relies on a little-endian host,
  // where bit n of the field is bit n of the number.
  const uint64_t pattern = 0xF0E1D2C3B4A59687ull;
  // 57 bits at offset 7 just fill eight bytes, while 63 or 64 bits there need a ninth. The largest
  // pair, 64 bits at 13, ends at bit 76 and stays inside the 12-byte buffer.
  for (uint32_t size : {1u, 3u, 8u, 13u, 32u, 57u, 63u, 64u}) {
    for (uint32_t offset : {0u, 1u, 7u, 8u, 13u}) {
      SCOPED_TRACE(testing::Message() << size << " bits at " << offset);
      uint8_t bytes[12];
      // 0x5A mixes ones and zeros, so a write that sets or clears bits next to the field is
      // noticed in both cases.
      std::memset(bytes, 0x5A, sizeof bytes);
      uint8_t before[12];
      std::memcpy(before, bytes, sizeof bytes);
      ASSERT_EQ(EcatMasterSetVariable(bytes, reinterpret_cast<const uint8_t*>(&pattern), size, offset), ECAT_S_OK);
      // The whole buffer is compared, not just the field: bits inside must come from the pattern,
      // counted from the field's own start, and bits outside must equal the copy taken before the
      // write.
      for (uint32_t bit = 0; bit < 96; ++bit) {
        const bool inside = bit >= offset && bit < offset + size;
        const uint32_t expected =
            inside ? (pattern >> (bit - offset)) & 1u : (before[bit / 8] >> (bit % 8)) & 1u;
        ASSERT_EQ((bytes[bit / 8] >> (bit % 8)) & 1u, expected) << "bit " << bit;
      }
      uint64_t back = 0;
      ASSERT_EQ(EcatMasterGetVariable(bytes, reinterpret_cast<int8_t*>(&back), size, offset), ECAT_S_OK);
      // Shifting a 64-bit value by 64 is undefined in C++, so the full width gets its mask
      // separately. For 13 bits the mask is 0x1FFF and the expected value is 0x9687 & 0x1FFF =
      // 0x1687.
      const uint64_t fieldMask = size == 64 ? ~0ull : (1ull << size) - 1;
      EXPECT_EQ(back, pattern & fieldMask);
    }
  }
}

// 0 and 65 are the direct neighbours of the accepted range. The ten-byte buffers could hold 65
// bits, so the refusal comes from the size itself and not from a lack of room.
TEST(MasterBits, VariableSizesOutside1To64ChangeNothing) {
  uint8_t image[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const uint8_t source[10] = {};
  int8_t destination[10] = {};
  for (uint32_t size : {0u, 65u}) {
    EXPECT_EQ(EcatMasterSetVariable(image, source, size, 0), ECAT_E_INVALIDARG);
    EXPECT_EQ(EcatMasterGetVariable(image, destination, size, 0), ECAT_E_INVALIDARG);
  }
  // The source is all zero and image[0] is 1, so a write that went through would have cleared
  // image[0], and a read that went through would have put a 1 into destination[0].
  EXPECT_EQ(image[0], 1);
  EXPECT_EQ(image[9], 10);
  EXPECT_EQ(destination[0], 0);
}

// Unlike the variable calls, which stop at 64 bits, the data calls take long fields. 261 bits are
// 32 whole bytes and 5 bits, and from offset 3 they cover bits 3 to 263, which ends exactly with
// byte 32 of the image.
TEST(MasterBits, DataFieldsHaveNoLengthLimit) {
  std::vector<uint8_t> image(40);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 1);
  // The 0xFF filling makes the untouched bits visible: the field uses bits 0-4 of field[32], so
  // bits 5-7 must still read 0xE0.
  std::vector<uint8_t> field(34, 0xFF);
  ASSERT_EQ(EcatMasterGetData(image.data(), field.data(), 261, 3), ECAT_S_OK);
  EXPECT_EQ(field[32] & 0xE0, 0xE0) << "the last byte's bits beyond the field keep theirs";
  std::vector<uint8_t> copy(40, 0);
  // Writing the field back at the same offset must reproduce the image bits. Bits 0-2 are left out
  // of the comparison because they lie before the field: copy has zeros there, while image[0] is
  // 1.
  ASSERT_EQ(EcatMasterSetData(copy.data(), field.data(), 261, 3), ECAT_S_OK);
  for (uint32_t bit = 3; bit < 264; ++bit)
    ASSERT_EQ((copy[bit / 8] >> (bit % 8)) & 1u, (image[bit / 8] >> (bit % 8)) & 1u) << bit;
  // Byte 33 is the first one behind the field, so it has to keep the zero it was created with.
  EXPECT_EQ(copy[33], 0);
  // There is no upper limit, but an empty field is still an error. It has a different code from a
  // missing buffer, and callers can tell the two apart.
  EXPECT_EQ(EcatMasterGetData(image.data(), field.data(), 0, 0), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterGetData(nullptr, field.data(), 8, 0), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterGetData(image.data(), nullptr, 8, 0), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterSetData(copy.data(), field.data(), 0, 0), ECAT_E_INVALIDARG);
}

// ---- variable lists --------------------------------------------------------------------

class MasterVariables : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests below can use
  // master without checking it again.
  void SetUp() override {
    master = make_master();
    ASSERT_TRUE(master);
  }
  MasterPtr master;
};

TEST_F(MasterVariables, ListsKeepOneEntryInPlaceAndGrowFromTwo) {
  // A list has two storage forms. With one entry it uses single and ranges stays null; from two
  // entries on it uses the ranges array. Code that reads a list has to handle both.
  tagEcatMasterVarList& list = master->inputVariables;
  // The size comes before the offset here, whereas a tagEcatMasterVarRange initializer has the
  // offset first. Both are plain numbers, so a swapped pair compiles without complaint.
  ASSERT_EQ(EcatAddVariables(&list, 16, 0, 0, nullptr), ECAT_S_OK);
  EXPECT_EQ(list.count, 1u);
  EXPECT_EQ(list.ranges, nullptr);
  EXPECT_EQ(list.single.bitSize, 16u);
  // The second entry forces the change to an array. The first one has to move along, which is why
  // ranges[0] is checked for the 16 bits that were in single.
  ASSERT_EQ(EcatAddVariables(&list, 1, 16, 0, nullptr), ECAT_S_OK);
  ASSERT_EQ(list.count, 2u);
  ASSERT_NE(list.ranges, nullptr);
  EXPECT_EQ(list.ranges[0].bitSize, 16u);
  EXPECT_EQ(list.ranges[1].bitOffset, 16u);
  ASSERT_EQ(EcatAddVariables(&list, 8, 24, 0, nullptr), ECAT_S_OK);
  EXPECT_EQ(list.count, 3u);
  EXPECT_EQ(list.ranges[2].bitOffset, 24u);
  // Extras follow their entry; entry 0 is raised to the largest extra size.
  const tagEcatMasterVarRange extras[2] = {{100, 32}, {200, 4}};
  // Three entries plus the new one plus two extras give six: the entry at index 3, its extras at 4
  // and 5. Entry 0 had 16 bits and goes up to 32, the larger of the two extras; the 4-bit extra
  // has no effect on it.
  ASSERT_EQ(EcatAddVariables(&list, 8, 40, 2, extras), ECAT_S_OK);
  ASSERT_EQ(list.count, 6u);
  EXPECT_EQ(list.ranges[3].bitOffset, 40u);
  EXPECT_EQ(list.ranges[4].bitOffset, 100u);
  EXPECT_EQ(list.ranges[5].bitOffset, 200u);
  EXPECT_EQ(list.ranges[0].bitSize, 32u);
}

// Here the new entry is itself entry 0, so its own 4 bits are raised to the extra's 8. One entry
// with one extra already makes two ranges, so the in-place form is skipped.
TEST_F(MasterVariables, AnEmptyListWithExtrasBecomesAnArray) {
  tagEcatMasterVarList& list = master->outputVariables;
  const tagEcatMasterVarRange extras[1] = {{64, 8}};
  ASSERT_EQ(EcatAddVariables(&list, 4, 0, 1, extras), ECAT_S_OK);
  ASSERT_EQ(list.count, 2u);
  ASSERT_NE(list.ranges, nullptr);
  EXPECT_EQ(list.ranges[0].bitSize, 8u);
  EXPECT_EQ(list.ranges[1].bitOffset, 64u);
}

TEST_F(MasterVariables, ListingCountsSkipsBitsAndTruncates) {
  // The set has two one-bit variables for the skip option and one offset above 65535, which does
  // not fit the 16-bit form of the listing.
  for (const auto& v : {tagEcatMasterVarRange{0, 16}, tagEcatMasterVarRange{16, 1}, tagEcatMasterVarRange{17, 1},
                        tagEcatMasterVarRange{70000, 8}})
    ASSERT_EQ(EcatAddVariables(&master->inputVariables, v.bitSize, v.bitOffset, 0, nullptr), ECAT_S_OK);
  uint16_t count = 0;
  // With a capacity of 0 both arrays may be null and the call just counts. A caller can use this
  // to learn the size it needs before it allocates.
  EXPECT_EQ(EcatMasterGetInputVariables(master.get(), 0, 0, nullptr, nullptr, &count), ECAT_S_OK);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(EcatMasterGetInputVariables(master.get(), 1, 0, nullptr, nullptr, &count), ECAT_S_OK);
  EXPECT_EQ(count, 2u) << "skip-bits leaves out the one-bit variables";
  uint16_t offsets[4] = {};
  uint16_t sizes[4] = {};
  // Skipped variables leave no gaps in the output: the variable at 70000 is the fourth in the list
  // but lands in slot 1. Its offset arrives as 70000 - 65536 = 4464, and the call still reports
  // success.
  EXPECT_EQ(EcatMasterGetInputVariables(master.get(), 1, 4, offsets, sizes, &count), ECAT_S_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(offsets[1], static_cast<uint16_t>(70000)) << "the 16-bit form truncates";
  EXPECT_EQ(sizes[1], 8u);
  // Four variables match but there is room for three. The count is what was written, and the
  // result is still ECAT_S_OK, so success alone does not tell a caller that the list was complete.
  EXPECT_EQ(EcatMasterGetInputVariables(master.get(), 0, 3, offsets, sizes, &count), ECAT_S_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(offsets[2], 17u);
  uint32_t wide[4] = {};
  uint32_t wideSizes[4] = {};
  uint32_t wideCount = 0;
  // The Ex form has 32-bit offsets and returns 70000 unchanged, so images beyond 65535 bits need
  // this form.
  EXPECT_EQ(EcatMasterGetInputVariablesEx(master.get(), 0, 10, wide, wideSizes, &wideCount), ECAT_S_OK);
  EXPECT_EQ(wideCount, 4u);
  EXPECT_EQ(wide[3], 70000u);
  // The null array that was fine with capacity 0 is an error once the capacity asks for data.
  EXPECT_EQ(EcatMasterGetInputVariables(master.get(), 0, 3, nullptr, sizes, &count), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterGetInputVariables(master.get(), 0, 3, offsets, sizes, nullptr), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterGetInputVariables(nullptr, 0, 3, offsets, sizes, &count), ECAT_E_INVALIDARG);
}

// A single variable is kept in the list's in-place slot with no array behind it, so the listing
// must fetch it from there and still answer in the same way, in both widths.
TEST_F(MasterVariables, AListOfOneAnswersLikeAListOfMany) {
  ASSERT_EQ(EcatAddVariables(&master->outputVariables, 16, 48, 0, nullptr), ECAT_S_OK);
  uint32_t offsets[2] = {};
  uint32_t sizes[2] = {};
  uint32_t count = 0;
  EXPECT_EQ(EcatMasterGetOutputVariablesEx(master.get(), 0, 2, offsets, sizes, &count), ECAT_S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(offsets[0], 48u);
  EXPECT_EQ(sizes[0], 16u);
  uint16_t n = 0;
  EXPECT_EQ(EcatMasterGetOutputVariables(master.get(), 0, 0, nullptr, nullptr, &n), ECAT_S_OK);
  EXPECT_EQ(n, 1u);
}

TEST_F(MasterVariables, TheImageGrowsToCoverEveryVariable) {
  struct Case {
    tagEcatMasterPiSizes sizes;
    uint32_t expectedIn;
    uint32_t expectedOut;
  };
  // The input variable ends at bit 55 and needs 56 / 8 = 7 bytes. The output bit 15 is the last
  // bit of byte 1 and needs 2 bytes.
  ASSERT_EQ(EcatAddVariables(&master->inputVariables, 16, 40, 0, nullptr), ECAT_S_OK);
  ASSERT_EQ(EcatAddVariables(&master->outputVariables, 1, 15, 0, nullptr), ECAT_S_OK);
  // A given size counts only when its flag is set, and then the larger of size and variables wins.
  // Inputs: max(4, 7) = 7, and max(16, 7) = 16. Outputs: max(4, 2) = 4, but without the flag the 4
  // is ignored and 2 remains.
  const Case cases[] = {
      {{4, 4, ECAT_PI_GIVEN_INPUTS | ECAT_PI_GIVEN_OUTPUTS}, 7, 4},
      {{4, 4, 0}, 7, 2},
      {{16, 0, ECAT_PI_GIVEN_INPUTS}, 16, 2},
  };
  for (const Case& c : cases) {
    // Creation answers 1 for success and 0 for refusal, which is not the EcatResult convention of
    // the neighbouring calls. It may be repeated on the same master, and the sizes then follow the
    // latest call.
    ASSERT_EQ(EcatMasterCreateProcessImage(master.get(), &c.sizes), 1);
    EXPECT_EQ(master->processImage.inputSize, c.expectedIn);
    EXPECT_EQ(master->processImage.outputSize, c.expectedOut);
    EXPECT_EQ(master->processImage.master, master.get());
  }
  // One byte above the limit of 8192 is refused, even though the variables themselves would fit.
  const tagEcatMasterPiSizes tooBig{8193, 0, ECAT_PI_GIVEN_INPUTS};
  EXPECT_EQ(EcatMasterCreateProcessImage(master.get(), &tooBig), 0);
}

// ---- guards of the master-level calls ------------------------------------------------------

TEST_F(MasterVariables, CallsOnAnUnconfiguredOrStoppedMasterAnswerTheirCodes) {
  uint32_t in = 0;
  uint8_t bytes[4] = {};
  uint8_t mac[6] = {};
  // Argument checks come first: with both pointers null the answer is about the pointers. One
  // valid pointer is enough to get past that check and reach the one for the configuration.
  EXPECT_EQ(EcatMasterGetProcessImageSize(master.get(), nullptr, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterGetProcessImageSize(master.get(), &in, nullptr), ECAT_E_NOT_CONFIGURED);
  EXPECT_EQ(EcatMasterGetProcessImageInputs(master.get(), 0, bytes, 1, 0), ECAT_E_NOT_CONFIGURED);
  EXPECT_EQ(EcatMasterSetProcessImageOutputs(master.get(), 0, bytes, nullptr, 1), ECAT_E_NOT_CONFIGURED);
  EXPECT_EQ(EcatMasterGetMacAddress(master.get(), mac), ECAT_E_NOT_CONFIGURED);

  // A parameter flag and an image created by hand are enough here to take the master out of the
  // unconfigured state, so the calls refused above now answer with data.
  master->paramFlags = ECAT_MASTER_PARAM_NAME;
  master->sourceMac[5] = 0x42;
  const tagEcatMasterPiSizes sizes{4, 2, ECAT_PI_GIVEN_INPUTS | ECAT_PI_GIVEN_OUTPUTS};
  ASSERT_EQ(EcatMasterCreateProcessImage(master.get(), &sizes), 1);
  uint32_t out = 0;
  EXPECT_EQ(EcatMasterGetProcessImageSize(master.get(), &in, &out), ECAT_S_OK);
  EXPECT_EQ(in, 4u);
  EXPECT_EQ(out, 2u);
  EXPECT_EQ(EcatMasterGetMacAddress(master.get(), mac), ECAT_S_OK);
  EXPECT_EQ(mac[5], 0x42);
  // These two calls take byte offsets and lengths. 2 + 3 = 5 exceeds the 4 input bytes, and 1 + 2
  // = 3 exceeds the 2 output bytes.
  EXPECT_EQ(EcatMasterGetProcessImageInputs(master.get(), 2, bytes, 3, 0), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterSetProcessImageOutputs(master.get(), 1, bytes, nullptr, 2), ECAT_E_INVALIDARG);

  int8_t value = 0;
  // On a stopped master a well-formed request fails with ECAT_E_FAIL, while a width of 33 or a
  // null destination gives ECAT_E_INVALIDARG. The arguments are therefore checked before the
  // state.
  EXPECT_EQ(EcatMasterGetProcessImageInputVariable(master.get(), 8, 0, &value), ECAT_E_FAIL) << "not started";
  EXPECT_EQ(EcatMasterGetProcessImageInputVariable(master.get(), 33, 0, &value), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterGetProcessImageInputVariable(master.get(), 8, 0, nullptr), ECAT_E_INVALIDARG);
  uint32_t samples[2] = {};
  uint64_t wide[2] = {};
  // The snapshot calls take the bit offset before the bit size, the reverse of the variable calls
  // above. Then follow the interval, the number of samples and the slots for them.
  EXPECT_EQ(EcatMasterGetPIInputsSnapshot(master.get(), 1, 0, 8, 0, 2, samples), ECAT_E_TRANSITION_FORBIDDEN);
  EXPECT_EQ(EcatMasterGetProcessImageSnapshot(master.get(), 1, 0, 8, 0, 2, wide), ECAT_E_TRANSITION_FORBIDDEN);

  // Started (a cycle time of 0 has no thread but counts as started).
  master->processThread.started = 1;
  // The width limit follows the slot type: 32 bits for the uint32_t samples, 64 for the uint64_t
  // ones. The size is signed, so a negative one has to be caught as well.
  EXPECT_EQ(EcatMasterGetPIInputsSnapshot(master.get(), 1, 0, 33, 0, 2, samples), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterGetProcessImageSnapshot(master.get(), 1, 0, 65, 0, 2, wide), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterGetProcessImageSnapshot(master.get(), 1, 0, -1, 0, 2, wide), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterGetPIInputsSnapshot(master.get(), 1, 28, 8, 0, 2, samples), ECAT_E_INVALIDARG)
      << "bits 28-35 reach past 4 bytes";
  EXPECT_EQ(EcatMasterGetPIInputsSnapshot(master.get(), 1, 0, 8, 0, 0, samples), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterGetPIInputsSnapshot(master.get(), 1, 0, 8, 0, 2, nullptr), ECAT_E_INVALIDPOINTER);
  // The flag was raised by hand with no thread behind it, so it is lowered again before the
  // fixture is torn down.
  master->processThread.started = 0;
}

TEST_F(MasterVariables, DirectVariableWritesAreCheckedAgainstTheImage) {
  const tagEcatMasterPiSizes sizes{2, 2, ECAT_PI_GIVEN_INPUTS | ECAT_PI_GIVEN_OUTPUTS};
  ASSERT_EQ(EcatMasterCreateProcessImage(master.get(), &sizes), 1);
  // Only the low 12 bits of the value count, 0xCDA. Placed at bit 4 they give 0xA0 in byte 0 and
  // 0xCD in byte 1; the surplus ones above bit 11 are dropped.
  EXPECT_EQ(EcatMasterSetProcessImageInputVariable(master.get(), 12, 4, 0xFFFFFCDA), ECAT_S_OK);
  EXPECT_EQ(master->processImage.inputCycle[0], 0xA0);
  EXPECT_EQ(master->processImage.inputCycle[1], 0xCD);
  EXPECT_EQ(EcatMasterSetProcessImageOutputVariable(master.get(), 1, 15, 1), ECAT_S_OK);
  EXPECT_EQ(master->processImage.outputCycle[1], 0x80);
  // 15 + 2 = 17 bits do not fit into the 16 of the image. The next call guards the sum itself:
  // 65535 + 8 kept in 16 bits would wrap to 7 and look valid.
  EXPECT_EQ(EcatMasterSetProcessImageOutputVariable(master.get(), 2, 15, 3), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterSetProcessImageInputVariable(master.get(), 8, 65535, 1), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterSetProcessImageInputVariable(master.get(), 33, 0, 1), ECAT_E_INVALIDARG);
  EXPECT_EQ(master->processImage.outputCycle[1], 0x80);

  // The shadow calls hand out the address of the cycle buffer as a 64-bit integer, not a copy, so
  // whoever uses it sees the live data.
  uint64_t pointer = 0;
  EXPECT_EQ(EcatMasterGetPIShadowInputData(master.get(), &pointer), ECAT_S_OK);
  EXPECT_EQ(pointer, reinterpret_cast<uint64_t>(master->processImage.inputCycle));
  EXPECT_EQ(EcatMasterGetPIShadowOutputData(master.get(), &pointer), ECAT_S_OK);
  EXPECT_EQ(pointer, reinterpret_cast<uint64_t>(master->processImage.outputCycle));
  EXPECT_EQ(EcatMasterGetPIShadowOutputData(master.get(), nullptr), ECAT_E_INVALIDARG);

  // The direct writes above worked on a stopped master, but reading a variable needs the started
  // flag.
  master->processThread.started = 1;
  int8_t read[2] = {0, 0};
  EXPECT_EQ(EcatMasterGetProcessImageInputVariable(master.get(), 12, 4, read), ECAT_S_OK);
  EXPECT_EQ(static_cast<uint8_t>(read[0]), 0xDA);
  EXPECT_EQ(read[1] & 0x0F, 0x0C);
  EXPECT_EQ(EcatMasterGetProcessImageInputVariable(master.get(), 8, 12, read), ECAT_E_INVALIDARG)
      << "bits 12-19 reach past 2 bytes";
  // The reader count must be back at 0 after a successful and a refused read. A count left behind
  // would make later readers look nested.
  EXPECT_EQ(master->processImage.readers, 0u);
  master->processThread.started = 0;
}

TEST_F(MasterVariables, AddingAVariableNeedsTheObjectStorage) {
  char name[] = "Term 1 (IO16).Inputs.Word";
  tagEcatDescVariable desc{};
  desc.Name = name;
  desc.BitSize = 16;
  // Presence names the fields that are filled in. A field whose flag is missing is treated as
  // absent, whatever its value.
  desc.Presence = ECAT_DESC_VAR_NAME | ECAT_DESC_VAR_BITSIZE;
  tagEcatVariable* v = EcatVariableCreate(&desc);
  ASSERT_NE(v, nullptr);
  // Direction 1 means input and 2 output; 3 is refused on the argument alone, before the storage
  // service matters. The variable stays usable after each refusal, so the same one can be offered
  // again.
  EXPECT_EQ(EcatMasterAddVariable(master.get(), v, 3), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterAddVariable(master.get(), nullptr, 1), ECAT_E_INVALIDARG);
  // A master without its framework object has no storage service.
  EXPECT_EQ(EcatMasterAddVariable(master.get(), v, 1), ECAT_E_NOTIMPL);
  EcatVariableDestroy(v);  // refused: still the caller's
}

// The first argument is the mailbox. A null one is reported as a state that forbids the call, not
// as an invalid pointer, and all five wrappers agree on this.
TEST_F(MasterVariables, TheSynchronousMailboxWrappersNeedAReadyMailbox) {
  tagEcatCoEObject request{};
  tagEcatSoECommand info{};
  tagEcatSlaveODListRequest list{};
  tagEcatSlaveODescRequest object{};
  tagEcatSlaveOEntryRequest entry{};
  EXPECT_EQ(EcatSyncMailBoxCoEAddObject(nullptr, &request), ECAT_E_TRANSITION_FORBIDDEN);
  EXPECT_EQ(EcatSyncMailBoxCoEAddSdoODLoadObject(nullptr, &list), ECAT_E_TRANSITION_FORBIDDEN);
  EXPECT_EQ(EcatSyncMailBoxCoEAddSdoODescriptionObject(nullptr, &object), ECAT_E_TRANSITION_FORBIDDEN);
  EXPECT_EQ(EcatSyncMailBoxCoEAddSdoOEntryDescriptionObject(nullptr, &entry), ECAT_E_TRANSITION_FORBIDDEN);
  EXPECT_EQ(EcatSyncMailBoxSoECommandAdd(nullptr, &info), ECAT_E_TRANSITION_FORBIDDEN);
}

TEST(MailboxConfirm, ConfirmsCompleteTheRequestAndWakeTheRequester) {
  tagEcatSyncEvent* event = EcatSyncCreateEvent();
  ASSERT_NE(event, nullptr);
  uint32_t length = 0;
  uint8_t buffer[4] = {};
  uint8_t answer[4] = {};
  // One event serves all the requests in turn, while the request record is new in each round, so
  // status and result cannot be left over from the kind before.
  for (uint8_t kind : {1, 2, 5, 6}) {
    tagEcatCoEObject request{};
    request.kind = kind;
    request.length = &length;
    request.data = buffer;
    request.event = event;
    // The confirm's own return value just says that the request was completed. The outcome of the
    // transfer, 0x8019 here, goes into request.result for the requester.
    EXPECT_EQ(EcatSyncConfirmMailBoxCoEAddObject(&request, 0x8019, answer, 4), ECAT_S_OK);
    EXPECT_EQ(uint8_t{request.status}, ECAT_MBX_REQUEST_DONE);
    EXPECT_EQ(EcatResult{request.result}, 0x8019u);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(static_cast<uint8_t*>(request.data), kind == 2 || kind == 6 ? answer : buffer)
        << "only the uploads get the data pointer back";
    // Confirm and wait run one after the other on the same thread, so the wait can succeed only if
    // the event stays set until somebody waits for it.
    EXPECT_EQ(EcatSyncWaitEvent(event, 1'000'000), ECAT_S_OK) << "the event was set";
  }
  // The SDO-information confirms: status 4, the result, the event.
  auto info = [&](auto confirm, auto request) {
    request.event = event;
    // The preset 7 has to be replaced, which proves that the confirm stores the result and does
    // not merely leave it alone.
    request.result = 7;
    EXPECT_EQ(confirm(&request, 0x8104), ECAT_S_OK);
    EXPECT_EQ(uint8_t{request.status}, ECAT_MBX_REQUEST_DONE);
    EXPECT_EQ(EcatResult{request.result}, 0x8104u);
    EXPECT_EQ(EcatSyncWaitEvent(event, 1'000'000), ECAT_S_OK);
    EXPECT_EQ(confirm(nullptr, ECAT_S_OK), ECAT_E_INVALIDPOINTER);
  };
  // The three request types are unrelated records that share the members event, status and result,
  // so one generic lambda can check them all.
  info(EcatSyncConfirmMailBoxCoEAddSdoODLoadObject, tagEcatSlaveODListRequest{});
  info(EcatSyncConfirmMailBoxCoEAddSdoODescriptionObject, tagEcatSlaveODescRequest{});
  info(EcatSyncConfirmMailBoxCoEAddSdoOEntryDescriptionObject, tagEcatSlaveOEntryRequest{});
  EXPECT_EQ(EcatSyncConfirmMailBoxCoEAddObject(nullptr, 0, nullptr, 0), ECAT_E_INVALIDPOINTER);
  // The requests hold a plain pointer to the event, so it is destroyed after the last confirm has
  // set it.
  EcatSyncDestroyEvent(event);
}

TEST(MasterPassThroughs, SlaveToSlaveCallsAnswerAsTheCopyDoes) {
  MasterPtr master = make_master();
  // The 5 must be replaced by 0, so the count is seen to be written even when there are no
  // connections and no array was passed.
  uint16_t count = 5;
  EXPECT_EQ(EcatMasterGetS2SConnectedInputs(master.get(), nullptr, &count), ECAT_S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(EcatMasterGetS2SConnectedOutputs(master.get(), 0, nullptr, nullptr), ECAT_E_INVALIDPOINTER);
  uint32_t pairs = 0;
  EXPECT_EQ(EcatMasterGetS2SConnections(master.get(), 0, nullptr, nullptr, nullptr, &pairs), ECAT_S_OK);
  EXPECT_EQ(EcatProcessImageAddOutputClient(nullptr), ECAT_S_OK);
  EXPECT_EQ(EcatProcessImageRemoveOutputClient(nullptr), ECAT_S_OK);
}

// ---- variables of an ENI on a master of the library -------------------------------------------

class MasterEniVariables : public ravn::test::LibraryTest {};

// Builds a variable record owned by the caller until EcatMasterAddVariable accepts it. The
// const_cast is needed because Name is a plain char pointer; the created variable keeps its own
// copy of the text.
tagEcatVariable* variable(const char* name, uint32_t bitOffset, uint32_t bitSize) {
  tagEcatDescVariable desc{};
  desc.Name = const_cast<char*>(name);
  desc.BitOffs = bitOffset;
  desc.BitSize = bitSize;
  desc.DataType = 2;
  desc.Presence = ECAT_DESC_VAR_NAME | ECAT_DESC_VAR_BITOFFS | ECAT_DESC_VAR_BITSIZE | ECAT_DESC_VAR_DATATYPE;
  return EcatVariableCreate(&desc);
}

TEST_F(MasterEniVariables, VariablesReachTheListsTheTableAndTheObjectStorage) {
  init("[QELMaster]\n");
  tagEcatMaster* m = nullptr;
  ASSERT_NE(create("QELMaster", &m), nullptr);
  struct Row {
    const char* name;
    int32_t direction;
    uint32_t offset;
    uint32_t size;
  };
  // Both directions have a variable behind the sizes given below: the input at bit 40 ends at bit
  // 55 and needs 7 bytes instead of 4, and the output bit 16 needs a third byte instead of 2.
  const Row rows[] = {{"Term 1 (IO16).Inputs.Word", 1, 0, 16},
                      {"Term 3 (EL1004).Channel 1.Input", 1, 40, 16},
                      {"Term 1 (IO16).Outputs.Word", 2, 0, 16},
                      {"Term 2 (CoE DC IO).Outputs.Enable", 2, 16, 1}};
  for (const Row& r : rows) {
    tagEcatVariable* v = variable(r.name, r.offset, r.size);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(EcatMasterAddVariable(m, v, r.direction), ECAT_S_OK) << r.name;  // the master destroyed v
  }
  const tagEcatMasterPiSizes sizes{4, 2, ECAT_PI_GIVEN_INPUTS | ECAT_PI_GIVEN_OUTPUTS};
  ASSERT_EQ(EcatMasterCreateProcessImage(m, &sizes), 1);
  EXPECT_EQ(m->processImage.inputSize, 7u);
  EXPECT_EQ(m->processImage.outputSize, 3u);
  EXPECT_EQ(m->inputVariables.count, 2u);
  EXPECT_EQ(m->outputVariables.count, 2u);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    tagEcatPiVarKey* key = nullptr;
    // The name is the key into the table, and it finds the entry although the variable record
    // itself has already been destroyed by the master.
    ASSERT_EQ(EcatPiGetVariable(m->variables, r.name, &key), ECAT_S_OK);
    EXPECT_EQ(key->direction, r.direction == 1 ? ECAT_PI_DIR_INPUT : ECAT_PI_DIR_OUTPUT);
    EXPECT_EQ(key->bitOffset, r.offset);
    void* owner = nullptr;
    // The object storage is asked who owns the table entry. The answer has to be the master's own
    // object, so the entry can be traced back from the key alone.
    EXPECT_EQ(ravn::object_call_first<ECAT_CB_STORAGE_FIND_OWNER>(m->object, static_cast<void*>(key),
                                                                    static_cast<uint32_t>(ECAT_STORAGE_KIND_PI_VARIABLE),
                                                                    &owner),
              ECAT_S_OK);
    EXPECT_EQ(owner, m->object);
  }
  uint16_t count = 0;
  // Of the two output variables the one-bit Enable is left out by skip-bits.
  EXPECT_EQ(EcatMasterGetOutputVariables(m, 1, 0, nullptr, nullptr, &count), ECAT_S_OK);
  EXPECT_EQ(count, 1u);
  // Clearing the configuration empties table and lists.
  EXPECT_EQ(EcatMasterClear(m), ECAT_S_OK);
  // n starts at 1, so the expected 0 must have been written by the count call.
  uint32_t n = 1;
  EcatPiGetVariablesCount(m->variables, &n);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(m->inputVariables.count, 0u);
}

}  // namespace pi_master_test
}  // namespace
