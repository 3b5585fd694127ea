// The convenience layer's process-image copies and shadow copies on a
// master made through the API with an image of its own: the size must be
// the image's (nothing is started otherwise), the start calls' 0x210/0x220
// are dropped, and the shadows' checks come in the order the layer gives.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "api_support.h"
#include "ravn/master/process_image.h"
#include "ravn/master/qel.h"

namespace ravn::test {
namespace {
namespace qel_image_test {

constexpr uint32_t kInputs = 6;
constexpr uint32_t kOutputs = 3;

// Every copy call under one shape; the 16-bit ones take the size's low half.
struct Copy {
  const char* name;
  EcatResult (*call)(void*, uint8_t*, uint32_t);
  bool inputs;
  bool nested;  // keeps a nesting count in the image
};

const Copy kCopies[] = {
    {"StartReadInputs", [](void* h, uint8_t* b, uint32_t n) { return QELStartReadInputs(h, b, uint16_t(n)); }, true,
     true},
    {"StartReadInputsEx", [](void* h, uint8_t* b, uint32_t n) { return QELStartReadInputsEx(h, b, uint16_t(n)); },
     true, false},
    {"StartReadInputsDw", QELStartReadInputsDw, true, true},
    {"StartReadInputsExDw", QELStartReadInputsExDw, true, false},
    {"StartWriteOutputs", [](void* h, uint8_t* b, uint32_t n) { return QELStartWriteOutputs(h, b, uint16_t(n)); },
     false, true},
    {"StartWriteOutputsEx",
     [](void* h, uint8_t* b, uint32_t n) { return QELStartWriteOutputsEx(h, b, uint16_t(n)); }, false, false},
    {"StartWriteOutputsDw", QELStartWriteOutputsDw, false, true},
    {"StartWriteOutputsExDw", QELStartWriteOutputsExDw, false, false},
};

class QelImage : public ApiMasterTest {
 protected:
  void SetUp() override {
    ApiMasterTest::SetUp();
    if (HasFatalFailure()) return;
    image(kInputs, kOutputs);
  }
  void image(uint32_t inputs, uint32_t outputs) {
    configure();
    ASSERT_TRUE(EcatProcessImageCreateProcessImage(&m_->processImage, inputs, outputs));
  }
  tagEcatProcessImage& pi() { return m_->processImage; }
  uint16_t taken(const Copy& c) { return c.inputs ? pi().readers : pi().writers; }
  // Each access finds one new cycle, so the start answers 0.
  void next_cycle() { pi().lastInputUpdate += 1; }
  void end(const Copy& c, uint8_t* data, uint32_t n) {
    if (c.inputs) {
      EXPECT_EQ(c.nested ? QELDoneReadInputs(h_) : QELDoneReadInputsEx(h_), ECAT_S_OK) << c.name;
    } else {
      // The done call answers its own access status (0x220 here).
      const EcatResult r = c.nested ? QELDoneWriteOutputsDw(h_, data, n) : QELDoneWriteOutputsExDw(h_, data, n);
      EXPECT_FALSE(ECAT_FAILED(r)) << c.name << " " << r;
    }
  }
};

TEST_F(QelImage, ASizeOffByOneIsRefusedAndTakesNoImage) {
  for (const Copy& c : kCopies) {
    const uint32_t n = c.inputs ? kInputs : kOutputs;
    for (uint32_t wrong : {n - 1, n + 1}) {
      std::vector<uint8_t> buffer(n + 1, 0xEE);
      EXPECT_EQ(c.call(h_, buffer.data(), wrong), ECAT_E_INVALIDARG) << c.name << " " << wrong;
      EXPECT_EQ(taken(c), 0) << c.name;
      EXPECT_EQ(buffer, std::vector<uint8_t>(n + 1, 0xEE)) << c.name;
    }
    // A null buffer is refused before anything starts.
    EXPECT_EQ(c.call(h_, nullptr, n), ECAT_E_INVALIDPOINTER) << c.name;
    EXPECT_EQ(taken(c), 0) << c.name;
  }
}

TEST_F(QelImage, TheImageIsCopiedAndTheAccessStatusesAreDropped) {
  const std::vector<uint8_t> inputs = {1, 2, 3, 4, 5, 6};
  const std::vector<uint8_t> outputs = {0xA, 0xB, 0xC};
  std::memcpy(pi().inputCycle, inputs.data(), kInputs);
  std::memcpy(pi().outputUser, outputs.data(), kOutputs);
  std::memcpy(pi().outputCycle, outputs.data(), kOutputs);
  for (const Copy& c : kCopies) {
    const uint32_t n = c.inputs ? kInputs : kOutputs;
    // The first start finds a new cycle (0); the second none (0x220), and a
    // later one several (0x210): the layer answers 0 each time.
    for (uint32_t cycles : {1u, 0u, 3u}) {
      pi().lastInputUpdate += cycles;
      pi().lastOutputFetch += cycles;
      std::vector<uint8_t> buffer(n, 0xEE);
      EXPECT_EQ(c.call(h_, buffer.data(), n), ECAT_S_OK) << c.name << " after " << cycles;
      EXPECT_EQ(buffer, c.inputs ? inputs : outputs) << c.name;
      if (c.nested) {
        EXPECT_EQ(taken(c), 1) << c.name;
      }
      end(c, buffer.data(), n);
      EXPECT_EQ(taken(c), 0) << c.name;
    }
  }
}

TEST_F(QelImage, OutputsGivenBackUnchangedStayAsTheyWere) {
  const std::vector<uint8_t> outputs = {0x11, 0x22, 0x33};
  std::memcpy(pi().outputUser, outputs.data(), kOutputs);
  std::memcpy(pi().outputCycle, outputs.data(), kOutputs);
  uint8_t buffer[kOutputs] = {};
  ASSERT_EQ(QELStartWriteOutputs(h_, buffer, kOutputs), ECAT_S_OK);
  ASSERT_FALSE(ECAT_FAILED(QELDoneWriteOutputs(h_, buffer, kOutputs)));
  EXPECT_EQ(std::vector<uint8_t>(pi().outputCycle, pi().outputCycle + kOutputs), outputs);
  // A changed byte goes out.
  ASSERT_EQ(QELStartWriteOutputs(h_, buffer, kOutputs), ECAT_S_OK);
  buffer[1] = 0x99;
  ASSERT_FALSE(ECAT_FAILED(QELDoneWriteOutputs(h_, buffer, kOutputs)));
  EXPECT_EQ(pi().outputCycle[1], 0x99);
}

TEST_F(QelImage, AnUnknownMasterAnswersTheSizeQuerysError) {
  uint8_t buffer[8] = {};
  for (const Copy& c : kCopies) EXPECT_EQ(c.call(nullptr, buffer, 0), ECAT_E_INVALIDARG) << c.name;
  EXPECT_EQ(QELGetInputsShadow(nullptr, buffer, 0), EcatGetInputsShadow(nullptr, nullptr, nullptr));
}

// Every shadow call under one shape.
struct Shadow {
  const char* name;
  EcatResult (*call)(void*, uint8_t*, uint32_t);
  bool inputs;
};

const Shadow kShadows[] = {
    {"GetInputsShadow", [](void* h, uint8_t* b, uint32_t n) { return QELGetInputsShadow(h, b, uint16_t(n)); }, true},
    {"GetOutputsShadow", [](void* h, uint8_t* b, uint32_t n) { return QELGetOutputsShadow(h, b, uint16_t(n)); },
     false},
    {"GetInputsShadowDw", QELGetInputsShadowDw, true},
    {"GetOutputsShadowDw", QELGetOutputsShadowDw, false},
};

TEST_F(QelImage, ShadowCopies) {
  const std::vector<uint8_t> inputs = {9, 8, 7, 6, 5, 4};
  const std::vector<uint8_t> outputs = {0x31, 0x32, 0x33};
  std::memcpy(pi().inputCycle, inputs.data(), kInputs);
  std::memcpy(pi().outputCycle, outputs.data(), kOutputs);
  for (const Shadow& s : kShadows) {
    const uint32_t n = s.inputs ? kInputs : kOutputs;
    EXPECT_EQ(s.call(h_, nullptr, n), ECAT_E_INVALIDPOINTER) << s.name;
    std::vector<uint8_t> buffer(n + 1, 0xEE);
    EXPECT_EQ(s.call(h_, buffer.data(), n + 1), ECAT_E_INVALIDARG) << s.name;
    EXPECT_EQ(s.call(h_, buffer.data(), 0), ECAT_E_INVALIDARG) << s.name << ": 0 is not the shadow's size";
    EXPECT_EQ(buffer, std::vector<uint8_t>(n + 1, 0xEE)) << s.name;
    EXPECT_EQ(s.call(h_, buffer.data(), n), ECAT_S_OK) << s.name;
    buffer.resize(n);
    EXPECT_EQ(buffer, s.inputs ? inputs : outputs) << s.name;
  }
}

using QelEmptyOutputs = ApiMasterTest;

TEST_F(QelEmptyOutputs, TheShadowAnswersSizeZeroWithoutACopy) {
  configure();
  ASSERT_TRUE(EcatProcessImageCreateProcessImage(&m_->processImage, 4, 0));
  uint8_t buffer[1] = {0xEE};
  EXPECT_EQ(QELGetOutputsShadow(h_, buffer, 0), ECAT_S_OK);
  EXPECT_EQ(QELGetOutputsShadowDw(h_, buffer, 0), ECAT_S_OK);
  EXPECT_EQ(buffer[0], 0xEE);
  EXPECT_EQ(QELGetOutputsShadow(h_, nullptr, 0), ECAT_E_INVALIDPOINTER);
}

}  // namespace qel_image_test
}  // namespace
}  // namespace ravn::test
