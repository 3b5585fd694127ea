// The process image of a master: sizes, the copies, access results of
// consistent reads and writes, forcing and its release, the snapshot task and
// the ENI variable record.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "engine/process_image_internal.h"
#include "master_record_support.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/master_pi.h"
#include "ravn/master/process_image.h"

namespace {
namespace pi_process_image_test {

using ravn::test::make_master;
using ravn::test::MasterPtr;

// Gives each test a master with 8 input and 8 output bytes. Outside the snapshot tests time passes
// only when a test calls cycle, so the number of cycles between two accesses is exact.
class ProcessImage : public ::testing::Test {
 protected:
  void SetUp() override {
    master = make_master();
    ASSERT_TRUE(master);
    image = &master->processImage;
    // The image functions are called directly here, and the access results depend on the cycle
    // counter of the master, so the image has to know its master before it is used.
    image->master = master.get();
    ASSERT_EQ(EcatProcessImageCreateProcessImage(image, 8, 8), 1);
  }
  // Sets the counter to an absolute value and moves no data; received inputs have to be stored
  // separately with EcatProcessImageSetInputs.
  void cycle(uint32_t counter) { master->cycleCounter = counter; }
  // Reads the outputs as the cycle would send them. The last argument 1 selects the cycle copy, 0
  // the copy that the user's writers work on; the two differ while a write is still open.
  std::vector<uint8_t> cycle_outputs() {
    std::vector<uint8_t> bytes(image->outputSize);
    EXPECT_EQ(EcatProcessImageGetOutputs(image, 0, bytes.data(), image->outputSize, 1), 1);
    return bytes;
  }
  // The length goes in as the room in the buffer and comes back as the number of bytes copied. A
  // set bit in the mask marks a forced output bit.
  std::vector<uint8_t> output_mask() {
    std::vector<uint8_t> mask(image->outputSize);
    uint32_t length = image->outputSize;
    EXPECT_EQ(EcatProcessImageGetOutputsMask(image, mask.data(), &length), ECAT_S_OK);
    return mask;
  }

  MasterPtr master;
  // Points into the record that master owns, so it must not be used after master is gone.
  tagEcatProcessImage* image = nullptr;
};

TEST_F(ProcessImage, CreationKeepsTheSizeLimitAndZeroesEveryBuffer) {
  // 8193 is one byte above the limit. The check comes before anything is changed, so the 8-byte
  // image from SetUp survives.
  EXPECT_EQ(EcatProcessImageCreateProcessImage(image, 8193, 4), 0);
  EXPECT_EQ(image->inputSize, 8u) << "a refused creation leaves the image as it was";
  // The limit itself is accepted, and a direction may have no bytes at all.
  ASSERT_EQ(EcatProcessImageCreateProcessImage(image, 8192, 0), 1);
  EXPECT_EQ(image->inputSize, 8192u);
  EXPECT_EQ(image->outputSize, 0u);
  EXPECT_EQ(EcatProcessImageCheckSize(image), ECAT_S_OK);
  // User copy, cycle copy, forced values and force mask of the inputs are separate buffers. A mask
  // bit left over from an earlier image would silently force an input in the new one.
  for (uint8_t* buffer : {image->inputUser, image->inputCycle, image->forcedInputs, image->inputForceMask})
    for (uint32_t i = 0; i < 8192; ++i) ASSERT_EQ(buffer[i], 0u);
  image->outputSize = 9000;  // as a corrupt record would have it
  EXPECT_EQ(EcatProcessImageCheckSize(image), ECAT_E_PI_REGION_OUTSIDE);
  // The size is put back to its true value so that the deletion works on a consistent record.
  image->outputSize = 0;
  EXPECT_EQ(EcatProcessImageDeleteProcessImage(image), ECAT_S_OK);
  EXPECT_EQ(image->inputSize, 0u);
  uint8_t byte = 0;
  // After deletion the size is 0, so one byte at offset 0 is out of range and the read answers 0.
  EXPECT_EQ(EcatProcessImageGetInputs(image, 0, &byte, 1, 1), 0);
}

TEST_F(ProcessImage, CopiesOutsideTheImageAreRefused) {
  struct Case {
    uint32_t offset;
    uint32_t length;
    uint8_t done;
  };
  // An empty copy right at the end, 8 + 0, is allowed, while 4 + 5 = 9 is one byte too far. In the
  // last case the 32-bit sum 0xFFFFFFFF + 2 wraps to 1, so comparing the plain sum with the size
  // would let it through.
  const Case cases[] = {{0, 8, 1}, {7, 1, 1}, {8, 0, 1}, {8, 1, 0}, {4, 5, 0}, {0xFFFFFFFFu, 2, 0}};
  uint8_t bytes[16] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    EXPECT_EQ(EcatProcessImageSetInputs(image, c.offset, bytes, c.length), c.done);
    // Both values of the last argument are tried, because the range check has to hold for the
    // cycle copy and the user copy alike.
    EXPECT_EQ(EcatProcessImageGetInputs(image, c.offset, bytes, c.length, 1), c.done);
    EXPECT_EQ(EcatProcessImageGetInputs(image, c.offset, bytes, c.length, 0), c.done);
    EXPECT_EQ(EcatProcessImageGetOutputs(image, c.offset, bytes, c.length, 1), c.done);
    EXPECT_EQ(EcatProcessImageSetOutputs(image, c.offset, bytes, nullptr, c.length), c.done);
  }
  EXPECT_EQ(EcatProcessImageSetInputs(image, 0, nullptr, 1), 0);
  EXPECT_EQ(EcatProcessImageGetInputs(nullptr, 0, bytes, 1, 1), 0);
}

TEST_F(ProcessImage, ReadsAnswerHowManyCyclesPassed) {
  const uint8_t received[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Start compares the master's cycle counter with the one of the previous read. Going from 0 to 1
  // is one cycle, the normal case, and answers ECAT_S_OK.
  cycle(1);
  ASSERT_EQ(EcatProcessImageSetInputs(image, 0, received, 8), 1);
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(EcatProcessImageStartReadInputs(image, &buffer, &size), ECAT_S_OK);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::memcmp(buffer, received, 8), 0);
  EXPECT_EQ(EcatProcessImageDoneReadInputs(image), ECAT_S_OK);
  // Too early and too late are success codes: the access is still opened, so it has to be closed
  // with a Done call like a normal one.
  EXPECT_EQ(EcatProcessImageStartReadInputs(image, &buffer, &size), ECAT_S_PI_ACCESS_TOO_EARLY) << "same cycle";
  // Without this the next start would count as nested and would not be a fresh read.
  EcatProcessImageDoneReadInputs(image);
  // From 1 to 3 one cycle was missed, which is reported as too late.
  cycle(3);
  ASSERT_EQ(EcatProcessImageSetInputs(image, 0, received, 8), 1);
  EXPECT_EQ(EcatProcessImageStartReadInputs(image, &buffer, &size), ECAT_S_PI_ACCESS_TOO_LATE) << "two cycles";
  EcatProcessImageDoneReadInputs(image);
  // This Done has no matching start. The count stops at 0 and does not wrap round, which would
  // leave the image looking permanently read.
  EXPECT_EQ(EcatProcessImageDoneReadInputs(image), ECAT_S_OK) << "the count stays at 0";
  EXPECT_EQ(image->readers, 0u);
}

TEST_F(ProcessImage, ANestedReaderKeepsTheFirstReadersCopy) {
  const uint8_t first[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  const uint8_t second[8] = {2, 2, 2, 2, 2, 2, 2, 2};
  cycle(1);
  EcatProcessImageSetInputs(image, 0, first, 8);
  uint8_t* outer = nullptr;
  // The first reader triggers the copy from the cycle data into the user buffer, and the pointer
  // returned refers to that shared buffer.
  ASSERT_EQ(EcatProcessImageStartReadInputs(image, &outer, nullptr), ECAT_S_OK);
  cycle(2);
  EcatProcessImageSetInputs(image, 0, second, 8);
  uint8_t* inner = nullptr;
  // New inputs have arrived, yet the nested start copies nothing and hands out the same buffer. It
  // answers too early although the cycle moved on, because it gets no newer data than the outer
  // reader has.
  EXPECT_EQ(EcatProcessImageStartReadInputs(image, &inner, nullptr), ECAT_S_PI_ACCESS_TOO_EARLY);
  EXPECT_EQ(inner, outer);
  EXPECT_EQ(std::memcmp(outer, first, 8), 0) << "the outer reader's data stay while it reads";
  // Two starts need two Done calls. Only then is the count 0, and the next start may replace the
  // user copy.
  EcatProcessImageDoneReadInputs(image);
  EcatProcessImageDoneReadInputs(image);
  // The Ex form copies without counting.
  EXPECT_EQ(EcatProcessImageStartReadInputsEx(image, &inner, nullptr), ECAT_S_OK);
  // With no reader left the Ex form brings in the second set of data, which had been waiting in
  // the cycle copy since cycle 2.
  EXPECT_EQ(std::memcmp(inner, second, 8), 0);
  EXPECT_EQ(image->readers, 0u);
  EXPECT_EQ(EcatProcessImageDoneReadInputsEx(image), ECAT_S_OK);
}

// Data passed to Done first go into the user buffer; publication to the cycle copy happens when
// the writer count drops to 0. This keeps a half-finished set of outputs from being sent.
TEST_F(ProcessImage, OnlyTheLastOfNestedWritersPublishes) {
  const uint8_t data[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  cycle(5);
  uint8_t* user = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(EcatProcessImageStartWriteOutputs(image, &user, &size), ECAT_S_OK);
  // The second start raises the count to 2, so the first Done below leaves one writer open.
  ASSERT_EQ(EcatProcessImageStartWriteOutputs(image, &user, &size), ECAT_S_OK);
  EXPECT_EQ(EcatProcessImageDoneWriteOutputs(image, data, 8, 0), ECAT_S_OK);
  EXPECT_EQ(cycle_outputs(), std::vector<uint8_t>(8, 0)) << "another writer is still writing";
  EXPECT_EQ(std::memcmp(user, data, 8), 0) << "a nested writer's data are kept for the publication";
  // The outer writer changes one byte in the buffer that the nested writer has just filled. The
  // two changes are to appear together.
  user[0] = 0x55;
  // Null and length 0 mean that there are no new data to copy in. As the last writer it publishes
  // the user buffer: 0x55 from the outer writer, the other seven bytes from the nested one.
  EXPECT_EQ(EcatProcessImageDoneWriteOutputs(image, nullptr, 0, 0), ECAT_S_OK);
  EXPECT_EQ(cycle_outputs(), (std::vector<uint8_t>{0x55, 8, 7, 6, 5, 4, 3, 2}));
  EXPECT_EQ(image->writers, 0u);
}

TEST_F(ProcessImage, PublicationsAnswerHowManyCyclesPassed) {
  const uint8_t data[8] = {};
  const struct {
    // Each step is judged by its distance from the previous publication: 0 to 1 is normal, 1 to 1
    // too early, 1 to 2 normal, and 2 to 9 too late.
    uint32_t cycle;
    EcatResult expected;
  } steps[] = {{1, ECAT_S_OK}, {1, ECAT_S_PI_ACCESS_TOO_EARLY}, {2, ECAT_S_OK}, {9, ECAT_S_PI_ACCESS_TOO_LATE}};
  for (const auto& step : steps) {
    cycle(step.cycle);
    EcatProcessImageStartWriteOutputs(image, nullptr, nullptr);
    EXPECT_EQ(EcatProcessImageDoneWriteOutputs(image, data, 8, 0), step.expected) << "cycle " << step.cycle;
  }
  EcatProcessImageStartWriteOutputs(image, nullptr, nullptr);
  // The counter is still 9, so a Done with data would be too early here. Without a length the
  // timing is not judged.
  EXPECT_EQ(EcatProcessImageDoneWriteOutputs(image, nullptr, 0, 0), ECAT_S_OK) << "no length, no access result";
  // The Ex forms publish without counting.
  cycle(10);
  // The Ex start leaves the writer count at 0, so the Ex Done has no nesting to wait for and
  // publishes at once.
  EXPECT_EQ(EcatProcessImageStartWriteOutputsEx(image, nullptr, nullptr), ECAT_S_OK);
  EXPECT_EQ(image->writers, 0u);
  const uint8_t ex[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(EcatProcessImageDoneWriteOutputsEx(image, ex, 8, 0), ECAT_S_OK);
  EXPECT_EQ(cycle_outputs(), std::vector<uint8_t>(ex, ex + 8));
}

TEST_F(ProcessImage, MaskedOutputWritesKeepTheOtherBits) {
  const uint8_t all[2] = {0xFF, 0xFF};
  // Fills bytes 2 and 3 with ones, so that bits kept by the masked write can be told from bits
  // written as zero.
  ASSERT_EQ(EcatProcessImageSetOutputs(image, 2, all, nullptr, 2), 1);
  const uint8_t values[2] = {0x00, 0xA5};
  const uint8_t mask[2] = {0x0F, 0xF0};
  // A set mask bit takes the new value, a clear one keeps the old. Byte 2: 0xFF with 0x00 under
  // mask 0x0F gives 0xF0. Byte 3: 0xA0 from the value and 0x0F from the old byte give 0xAF.
  ASSERT_EQ(EcatProcessImageSetOutputs(image, 2, values, mask, 2), 1);
  EXPECT_EQ(cycle_outputs(), (std::vector<uint8_t>{0, 0, 0xF0, 0xAF, 0, 0, 0, 0}));
  uint8_t user[8] = {};
  // A masked write has to change the user copy too; otherwise the next publication would bring the
  // old bits back.
  EXPECT_EQ(EcatProcessImageGetOutputs(image, 0, user, 8, 0), 1);
  EXPECT_EQ(user[3], 0xAF);
}

// The merge runs many bytes at a time: every length and offset, lane-sized
// or not, keeps exactly the bits its mask leaves out.
TEST(ProcessImageMerge, MaskedWritesOfAnyLengthAndOffsetMatchTheBytewiseMerge) {
  MasterPtr master = make_master();
  ASSERT_TRUE(master);
  tagEcatProcessImage* image = &master->processImage;
  image->master = master.get();
  constexpr uint32_t kSize = 300;
  ASSERT_EQ(EcatProcessImageCreateProcessImage(image, kSize, kSize), 1);
  std::vector<uint8_t> expected(kSize);
  for (uint32_t i = 0; i < kSize; ++i) expected[i] = static_cast<uint8_t>(i * 37 + 11);
  ASSERT_EQ(EcatProcessImageSetOutputs(image, 0, expected.data(), nullptr, kSize), 1);
  // The cases mix a start on a boundary, odd starts, a single byte, a start one byte before a
  // 32-byte boundary, the full image and a tail that ends with the last byte. They meet both the
  // wide steps and the leftover bytes of the merge.
  const struct {
    uint32_t offset, length;
  } cases[] = {{0, 32}, {1, 77}, {5, 200}, {3, 1}, {31, 33}, {0, kSize}, {kSize - 7, 7}};
  uint8_t round = 0;
  for (const auto& c : cases) {
    std::vector<uint8_t> values(c.length), mask(c.length);
    for (uint32_t i = 0; i < c.length; ++i) {
      values[i] = static_cast<uint8_t>(i * 13 + round);
      mask[i] = static_cast<uint8_t>((i * 7 + round) * 29);
      // expected is carried from round to round, so the image must also keep earlier results. In
      // round 0 byte 1 of the image is untouched; in round 1, i = 0 gives value 1 and mask 29, so
      // from the old 0x30 the result is 0x01 | (0x30 & 0xE2) = 0x21.
      expected[c.offset + i] =
          static_cast<uint8_t>((values[i] & mask[i]) | (expected[c.offset + i] & ~mask[i]));
    }
    ASSERT_EQ(EcatProcessImageSetOutputs(image, c.offset, values.data(), mask.data(), c.length), 1);
    std::vector<uint8_t> user(kSize);
    // The whole image is read back, so a write that spills over either end of the range is found
    // as well.
    ASSERT_EQ(EcatProcessImageGetOutputs(image, 0, user.data(), kSize, 0), 1);
    EXPECT_EQ(user, expected) << "offset " << c.offset << " length " << c.length;
    // The round number shifts values and masks, so overlapping ranges do not write the same bytes
    // again.
    ++round;
  }
}

TEST_F(ProcessImage, ForcingThreeBitsAtOffsetSixTouchesTwoBytes) {
  // The value is given from its lowest bit: 1, 0, 1 go to bits 6, 7 and 8. The mask covers all
  // three, 0xC0 and 0x01, while the outputs show just the ones, 0x40 and 0x01. Bit 7 is forced to
  // 0, which only the mask reveals.
  const uint8_t value = 0x05;  // 101b
  ASSERT_EQ(EcatProcessImageForceOutput(image, 6, &value, 3), ECAT_S_OK);
  EXPECT_EQ(output_mask(), (std::vector<uint8_t>{0xC0, 0x01, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(image->outputForcing, 1u);
  // The forced value is in the cycle copy straight away, without a write or a publication.
  EXPECT_EQ(cycle_outputs(), (std::vector<uint8_t>{0x40, 0x01, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ProcessImage, ForcingWorksForEveryCountAtEveryOffset) {
  // Counts that with the bit offset span nine bytes need no 64-bit shift.
  ASSERT_EQ(EcatProcessImageCreateProcessImage(image, 16, 16), 1);
  const uint8_t ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // 57 bits at offset 7 end exactly with the eighth byte. 58 bits there, or 64 bits at offset 1,
  // reach into a ninth, which a single 64-bit shift could not cover.
  for (uint32_t count : {1u, 7u, 57u, 58u, 63u, 64u}) {
    for (uint32_t offset = 0; offset < 8; ++offset) {
      SCOPED_TRACE(testing::Message() << count << " bits at " << offset);
      // Forcing adds to the mask, so the image is created anew for each pair. This zeroes the mask
      // and values of the round before.
      ASSERT_EQ(EcatProcessImageCreateProcessImage(image, 16, 16), 1);
      ASSERT_EQ(EcatProcessImageForceInput(image, offset, ones, count), ECAT_S_OK);
      uint8_t mask[16] = {};
      uint32_t length = sizeof mask;
      ASSERT_EQ(EcatProcessImageGetInputsMask(image, mask, &length), ECAT_S_OK);
      uint32_t set = 0;
      for (uint32_t bit = 0; bit < 128; ++bit) {
        const bool expected = bit >= offset && bit < offset + count;
        EXPECT_EQ(((mask[bit / 8] >> (bit % 8)) & 1u) != 0, expected) << "mask bit " << bit;
        // Counts the ones in the cycle inputs. The image starts at zero and the value is all ones,
        // so the total must equal the number of forced bits.
        set += (image->inputCycle[bit / 8] >> (bit % 8)) & 1u;
      }
      EXPECT_EQ(set, count) << "the forced value is applied at once";
    }
  }
}

TEST_F(ProcessImage, ForcingRefusesBadCountsAndRangesBeyondTheImage) {
  const uint8_t value[8] = {};
  // A count outside 1 to 64 is an invalid argument. A valid count that leaves the image has a code
  // of its own: 60 + 8 = 68 is more than 64 bits.
  EXPECT_EQ(EcatProcessImageForceOutput(image, 0, value, 0), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatProcessImageForceOutput(image, 0, value, 65), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatProcessImageForceInput(image, 60, value, 8), ECAT_E_SLAVE_PI_REGION);
  // This call works in bytes, not bits: 7 + 2 = 9 exceeds the 8 bytes. The last argument selects
  // the direction, 1 for outputs and 0 for inputs.
  EXPECT_EQ(EcatProcessImageSaveForcedValues(image, 7, value, nullptr, 2, 1), ECAT_E_SLAVE_PI_REGION);
  EXPECT_EQ(EcatProcessImageUnforceOutput(image, 0, 65), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatProcessImageUnforceOutput(image, 60, 8), ECAT_S_OK) << "beyond the image: nothing to release";
  // None of the refused calls may switch forcing on, since the flags tell whether there are masks
  // to apply.
  EXPECT_EQ(image->outputForcing, 0u);
  EXPECT_EQ(image->inputForcing, 0u);
}

TEST_F(ProcessImage, ReleasingEveryForcedBitEndsForcingAndAPartKeepsIt) {
  const uint8_t value = 0xFF;
  // Bits 8-11 and 20-21 are forced in two separate calls, and they share one forcing flag for the
  // outputs.
  ASSERT_EQ(EcatProcessImageForceOutput(image, 8, &value, 4), ECAT_S_OK);
  ASSERT_EQ(EcatProcessImageForceOutput(image, 20, &value, 2), ECAT_S_OK);
  // Releasing clears the mask bits first, and the flag drops only when no bit is left in the mask.
  // Here 0x30 remains in byte 2, which is bits 20 and 21.
  EXPECT_EQ(EcatProcessImageUnforceOutput(image, 8, 4), ECAT_S_OK);
  EXPECT_EQ(image->outputForcing, 1u) << "bits 20-21 are still forced";
  EXPECT_EQ(output_mask(), (std::vector<uint8_t>{0, 0, 0x30, 0, 0, 0, 0, 0}));
  // The general form of the release, with the direction as its last argument, clears the last two
  // bits and ends forcing.
  EXPECT_EQ(EcatProcessImageUnforceValue(image, 20, 2, 1), ECAT_S_OK);
  EXPECT_EQ(image->outputForcing, 0u);
  // Released bits take the written values at the next publication.
  const uint8_t written[8] = {};
  ASSERT_EQ(EcatProcessImageSetOutputs(image, 0, written, nullptr, 8), 1);
  EXPECT_EQ(cycle_outputs(), std::vector<uint8_t>(8, 0));
}

TEST_F(ProcessImage, ForcedOutputBitsStayWhileAWriterKeepsWritingTheByte) {
  const uint8_t value = 0x0A;  // bits 0-3 forced to 1010b
  ASSERT_EQ(EcatProcessImageForceOutput(image, 0, &value, 4), ECAT_S_OK);
  // The low nibble must stay 0xA whatever is written: 0x00 gives 0x0A, 0xFF gives 0xFA and 0x35
  // gives 0x3A.
  for (uint8_t written : {0x00, 0xFF, 0x35}) {
    uint8_t* user = nullptr;
    EcatProcessImageStartWriteOutputs(image, &user, nullptr);
    EXPECT_EQ(user[0] & 0x0F, 0x0A) << "the writer sees the forced values";
    // Overwrites the forced nibble in the user buffer as well; the publication has to put the
    // forced bits back on top.
    user[0] = written;
    EcatProcessImageDoneWriteOutputs(image, nullptr, 0, 0);
    EXPECT_EQ(cycle_outputs()[0], (written & 0xF0) | 0x0A);
    // Applying the forced outputs once more changes nothing, so the cycle may repeat this step
    // after a publication.
    EcatProcessImageUpdateWithForcedOutputs(master.get());
    EXPECT_EQ(cycle_outputs()[0], (written & 0xF0) | 0x0A);
  }
}

TEST_F(ProcessImage, ForcedInputsHoldAgainstReceivedData) {
  const uint8_t value = 0x01;
  ASSERT_EQ(EcatProcessImageForceInput(image, 9, &value, 1), ECAT_S_OK);
  // Bit 9 is bit 1 of byte 1, hence 0x02, and it shows before any data have been received.
  EXPECT_EQ(image->inputCycle[1], 0x02);
  const uint8_t received[2] = {0xFF, 0x00};
  // Byte 1 arrives as 0x00 but keeps its forced bit, while byte 0 has no mask bits and takes the
  // received 0xFF.
  ASSERT_EQ(EcatProcessImageSetInputs(image, 0, received, 2), 1);
  EXPECT_EQ(image->inputCycle[0], 0xFF);
  EXPECT_EQ(image->inputCycle[1], 0x02);
  ASSERT_EQ(EcatProcessImageUnforceInput(image, 9, 1), ECAT_S_OK);
  EXPECT_EQ(image->inputForcing, 0u);
  // The next received data decide the released bit again, so the 0x00 in byte 1 gets through this
  // time.
  ASSERT_EQ(EcatProcessImageSetInputs(image, 0, received, 2), 1);
  EXPECT_EQ(image->inputCycle[1], 0x00);
}

TEST_F(ProcessImage, SavedValuesMergeThroughTheirMask) {
  const uint8_t first[2] = {0xFF, 0xFF};
  const uint8_t firstMask[2] = {0x0F, 0x00};
  // Only masked bits are stored: 0xFF under mask 0x0F gives 0x0F in byte 0, and byte 1 with mask 0
  // stays untouched.
  ASSERT_EQ(EcatProcessImageSaveForcedValues(image, 0, first, firstMask, 2, 0), ECAT_S_OK);
  const uint8_t second[2] = {0x00, 0x80};
  const uint8_t secondMask[2] = {0x03, 0x80};
  // Values are replaced under the new mask while the masks add up. Byte 0 becomes 0x0F without
  // bits 0-1, that is 0x0C, and its mask stays 0x0F. Byte 1 gains 0x80 in both.
  ASSERT_EQ(EcatProcessImageSaveForcedValues(image, 0, second, secondMask, 2, 0), ECAT_S_OK);
  EXPECT_EQ(image->forcedInputs[0], 0x0C);
  EXPECT_EQ(image->forcedInputs[1], 0x80);
  EXPECT_EQ(image->inputForceMask[0], 0x0F);
  EXPECT_EQ(image->inputForceMask[1], 0x80);
  // A null mask stands for all bits of the given bytes.
  ASSERT_EQ(EcatProcessImageSaveForcedValues(image, 4, first, nullptr, 2, 0), ECAT_S_OK);
  EXPECT_EQ(image->inputForceMask[4], 0xFF);
  EXPECT_EQ(image->inputForceMask[5], 0xFF);
  EXPECT_EQ(image->inputForcing, 1u);
}

TEST_F(ProcessImage, ShadowsAndMasksAnswerTheirNullArgumentCodes) {
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  // A missing buffer pointer and a missing size pointer have different codes, and callers may rely
  // on the difference.
  EXPECT_EQ(EcatProcessImageReadInputsShadow(image, nullptr, &size), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatProcessImageReadOutputsShadow(image, &buffer, nullptr), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatProcessImageReadInputsShadow(image, &buffer, &size), ECAT_S_OK);
  // The shadow is the cycle buffer itself, so no copy is made and no reader is counted.
  EXPECT_EQ(buffer, image->inputCycle);
  EXPECT_EQ(EcatProcessImageReadOutputsShadow(image, &buffer, &size), ECAT_S_OK);
  EXPECT_EQ(buffer, image->outputCycle);
  EXPECT_EQ(size, 8u);
  uint8_t mask[4];
  EXPECT_EQ(EcatProcessImageGetInputsMask(image, mask, nullptr), ECAT_E_INVALIDPOINTER);
  // The image has 8 mask bytes but the caller offers 4, so 4 are copied and reported and the local
  // array is not overrun.
  uint32_t length = 4;
  EXPECT_EQ(EcatProcessImageGetOutputsMask(image, mask, &length), ECAT_S_OK);
  EXPECT_EQ(length, 4u) << "no more than the caller's room";
}

TEST_F(ProcessImage, ASnapshotSamplesEveryIntervalPlusOneCycles) {
  struct Case {
    uint16_t interval;
    std::vector<uint32_t> expected;  // the cycle counter seen by each sample
  };
  // An interval of n leaves out n cycles between two samples. With 0 the samples fall on 1, 2, 3,
  // 4; with 2 they are three cycles apart, on 1, 4, 7, 10.
  const Case cases[] = {{0, {1, 2, 3, 4}}, {2, {1, 4, 7, 10}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    master->snapshotCounter = 0;
    uint32_t values[4] = {0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD};
    tagEcatSnapshotTask task{};
    task.direction = 1;
    // The task reads bits 8-15, which is the byte at offset 1 that the loop below writes.
    task.bitOffset = 8;
    task.bitSize = 8;
    task.interval = c.interval;
    task.sampleCount = 4;
    task.values32 = values;
    EcatResult result = ECAT_S_SYNC_NEEDED;
    // ECAT_S_SYNC_NEEDED means that samples are still missing. The longer case is done at counter
    // 10, so the bound of 20 just stops a task that would not finish.
    for (uint32_t counter = 1; counter <= 20 && result == ECAT_S_SYNC_NEEDED; ++counter) {
      master->snapshotCounter = counter;
      // The input carries the counter itself, so each stored value tells in which cycle it was
      // taken.
      const uint8_t pattern = static_cast<uint8_t>(counter);
      EcatProcessImageSetInputs(image, 1, &pattern, 1);
      result = EcatSnapshotProcessTask(master.get(), &task);
      // The counter has not moved since the first call. An extra sample here would show as a
      // doubled value in the result.
      EXPECT_EQ(EcatSnapshotProcessTask(master.get(), &task), result) << "a second call in one cycle takes nothing";
    }
    EXPECT_EQ(result, ECAT_S_OK);
    EXPECT_EQ(task.result, ECAT_S_OK);
    EXPECT_EQ(std::vector<uint32_t>(values, values + 4), c.expected);
  }
}

TEST_F(ProcessImage, A64BitSnapshotFillsWholeSlots) {
  const uint8_t bytes[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  ASSERT_EQ(EcatProcessImageSetOutputs(image, 0, bytes, nullptr, 8), 1);
  // The slots start as all ones, so the 24 bits above a 40-bit sample must be cleared by the
  // sampling and not merely left alone.
  uint64_t values[2] = {~0ull, ~0ull};
  tagEcatSnapshotTask task{};
  // Direction 2 samples the outputs; the other snapshot tests use 1 for the inputs.
  task.direction = 2;
  task.bitSize = 40;
  task.bitOffset = 4;
  task.sampleCount = 2;
  task.values64 = values;
  master->snapshotCounter = 1;
  EXPECT_EQ(EcatSnapshotProcessTask(master.get(), &task), ECAT_S_SYNC_NEEDED);
  master->snapshotCounter = 2;
  EXPECT_EQ(EcatSnapshotProcessTask(master.get(), &task), ECAT_S_OK);
  // The bytes read as 0x8877665544332211. Shifted right by the offset of 4 bits and cut to 40
  // bits, they give 0x6554433221. The field touches six bytes.
  EXPECT_EQ(values[0], 0x6554433221ull);
  EXPECT_EQ(values[1], values[0]);
}

TEST_F(ProcessImage, SnapshotStepDropsAFinishedRequestAndAbortEndsAPendingOne) {
  uint32_t values[1] = {};
  tagEcatSnapshotTask task{};
  task.direction = 1;
  task.bitSize = 1;
  task.sampleCount = 1;
  task.values32 = values;
  // The pending state is set by hand, together with the task pointer and the request flag, in
  // place of a requester that waits for the samples.
  task.result = ECAT_S_SYNC_NEEDED;
  master->snapshotTask = &task;
  master->snapshotRequest = 1;
  // One sample is wanted, so a single step finishes the task. The master then lets go of the
  // pointer, which matters because the task belongs to the requester and may vanish once it has
  // its result.
  ravn::pi::snapshot_step(master.get());
  EXPECT_EQ(task.result, ECAT_S_OK);
  EXPECT_EQ(master->snapshotTask, nullptr);
  EXPECT_EQ(master->snapshotRequest, 0u);
  task = tagEcatSnapshotTask{};
  task.result = ECAT_S_SYNC_NEEDED;
  master->snapshotTask = &task;
  master->snapshotRequest = 1;
  // Abort stores the given code in the pending task and drops it, so a requester is not left with
  // a task that stays pending.
  ravn::pi::snapshot_abort(master.get(), ECAT_E_FAIL);
  EXPECT_EQ(task.result, ECAT_E_FAIL);
  EXPECT_EQ(master->snapshotTask, nullptr);
}

TEST(EniVariable, CreateCopiesThePresentFieldsAndOwnsThem) {
  char name[] = "Term 1 (IO16).Inputs.Word";
  char comment[] = "word";
  // The size comes first in this initializer, then the offset, the reverse of
  // tagEcatMasterVarRange.
  tagEcatDescVarMapping maps[3] = {{16, 100}, {8, 200}, {1, 300}};
  struct Case {
    uint16_t mappings;
    uint32_t presence;
  };
  // The cases pair no, one and several mappings with different presence flags. The description has
  // the same values each time, so a difference in the variable comes from the flags or the mapping
  // count.
  const Case cases[] = {
      {0, ECAT_DESC_VAR_NAME | ECAT_DESC_VAR_BITSIZE | ECAT_DESC_VAR_BITOFFS | ECAT_DESC_VAR_DATATYPE},
      {1, ECAT_DESC_VAR_NAME | ECAT_DESC_VAR_BITSIZE},
      {3, ECAT_DESC_VAR_NAME | ECAT_DESC_VAR_COMMENT}};
  for (const Case& c : cases) {
    tagEcatDescVariable desc{};
    desc.Name = name;
    desc.DataType = 6;
    desc.BitSize = 16;
    desc.BitOffs = 40;
    desc.Comment = comment;
    desc.Mappings = c.mappings != 0 ? maps : nullptr;
    desc.MappingCount = c.mappings;
    desc.Presence = c.presence;
    tagEcatVariable* v = EcatVariableCreate(&desc);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->name, name);
    EXPECT_NE(v->name, name) << "the name is the variable's own copy";
    // A field without its flag is not copied: BitOffs is 40 in the description throughout, but the
    // variable has 0 where the flag is missing.
    EXPECT_EQ(v->bitSize, c.presence & ECAT_DESC_VAR_BITSIZE ? 16u : 0u);
    EXPECT_EQ(v->bitOffset, c.presence & ECAT_DESC_VAR_BITOFFS ? 40u : 0u);
    EXPECT_EQ(v->dataType, c.presence & ECAT_DESC_VAR_DATATYPE ? 6u : 0u);
    EXPECT_EQ(v->mappingCount, c.mappings);
    // One mapping is kept inside the variable and the array pointer stays null; several go into an
    // array. Readers have to look at mappingCount before they choose.
    if (c.mappings == 1) {
      EXPECT_EQ(v->mappings, nullptr);
      EXPECT_EQ(v->mapping.bitOffset, 100u);
      EXPECT_EQ(v->mapping.bitSize, 16u);
    }
    if (c.mappings == 3) {
      ASSERT_NE(v->mappings, nullptr);
      EXPECT_EQ(v->mappings[2].bitOffset, 300u);
      EXPECT_EQ(v->mappings[2].bitSize, 1u);
    }
    if (c.presence & ECAT_DESC_VAR_COMMENT) EXPECT_STREQ(v->comment, comment);
    else EXPECT_EQ(v->comment, nullptr);
    // Releases the variable with its own copies. The description and its strings are locals of the
    // test and are used again in the next round.
    EcatVariableDestroy(v);
  }
  // Null is accepted by both: creation answers null, and destruction does nothing.
  EXPECT_EQ(EcatVariableCreate(nullptr), nullptr);
  EcatVariableDestroy(nullptr);
}

}  // namespace pi_process_image_test
}  // namespace
