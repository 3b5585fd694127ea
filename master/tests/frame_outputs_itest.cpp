// Frames of output commands packed while other threads change the output
// image: every frame carries one publication whole, a frame packed while the
// image is made anew reads no freed buffer, and a change made on the packing
// thread itself does not wait for its own frame.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/process_image_internal.h"
#include "master_record_support.h"
#include "ravn/master/command.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/frame.h"
#include "ravn/master/process_image.h"
#include "support/command_ptr.h"
#include "support/ecat_wire.h"

namespace {
namespace frame_outputs_itest {

using ravn::test::CommandPtr;
using ravn::test::Datagram;
using ravn::test::make_master;
using ravn::test::MasterPtr;

// 16 + 7 x (12 + 202) = 1514: one full frame.
constexpr uint32_t kCommands = 7;
constexpr uint32_t kData = 202;
constexpr uint32_t kOutputs = kCommands * kData;
constexpr int kFrames = 2000;

CommandPtr output_command(uint32_t i) {
  tagEcatDescCyclicCmd d{};
  d.States[0] = ECAT_STATE_OP;
  d.StateCount = 1;
  d.Cmd = ECAT_CMD_LWR;
  d.Address.Addr = 0x10000 + i * kData;
  d.DataLength = kData;
  d.OutputOffs = i * kData;
  d.Presence = ECAT_DESC_CCMD_STATE | ECAT_DESC_CCMD_CMD | ECAT_DESC_CCMD_ADDR | ECAT_DESC_CCMD_DATALENGTH |
               ECAT_DESC_CCMD_OUTPUTOFFS;
  CommandPtr c(EcatCommandCyclicCreate());
  EcatCommandCyclicSetParams(c.get(), &d);
  return c;
}

class FrameOutputs : public ::testing::Test {
 protected:
  void SetUp() override {
    master = make_master();
    ASSERT_TRUE(master);
    image = &master->processImage;
    image->master = master.get();  // its cycle counter stamps the fetches
    ASSERT_EQ(EcatProcessImageCreateProcessImage(image, 16, kOutputs), 1);
    for (uint32_t i = 0; i < kCommands; ++i) {
      commands.push_back(output_command(i));
      list.push_back(commands.back().get());
    }
  }

  std::vector<Datagram> pack() {
    std::vector<uint8_t> frame(ECAT_FRAME_MAX_SIZE);
    uint32_t length = 0;
    uint16_t placed = 0;
    EXPECT_EQ(EcatFrameBuildEthernetFrame(master.get(), list.data(), kCommands, 1, frame.data(),
                                          static_cast<uint32_t>(frame.size()), &length, &placed),
              ECAT_S_OK);
    std::string error;
    frame.resize(length);
    std::vector<Datagram> datagrams = ravn::test::parse_datagrams(frame, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(datagrams.size(), kCommands);
    return datagrams;
  }

  // Publishes images whose bytes all hold 1, 2, 3, ... until told to stop.
  void publish_until(const std::atomic<bool>& stop) {
    for (uint8_t k = 1; !stop.load(); k = static_cast<uint8_t>(k + 1)) {
      uint8_t* user = nullptr;
      uint32_t size = 0;
      EcatProcessImageStartWriteOutputs(image, &user, &size);
      if (user != nullptr) std::memset(user, k, size);
      EcatProcessImageDoneWriteOutputs(image, nullptr, 0, 0);
    }
  }

  MasterPtr master;
  tagEcatProcessImage* image = nullptr;
  std::vector<CommandPtr> commands;
  std::vector<tagEcatCommand*> list;
};

TEST_F(FrameOutputs, EveryFrameCarriesOnePublicationWhole) {
  std::atomic<bool> stop{false};
  std::thread writer([&] { publish_until(stop); });
  int torn = 0;
  for (int f = 0; f < kFrames; ++f) {
    const std::vector<Datagram> datagrams = pack();
    if (datagrams.size() != kCommands) break;
    const uint8_t value = datagrams[0].data.at(0);
    for (const Datagram& d : datagrams)
      for (uint8_t b : d.data) torn += b != value ? 1 : 0;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(torn, 0);
  // The fetch is stamped as before.
  std::atomic_ref<uint32_t>(master->cycleCounter).store(77);
  pack();
  EXPECT_EQ(std::atomic_ref<uint32_t>(image->lastOutputFetch).load(), 77u);
}

TEST_F(FrameOutputs, AnImageMadeAnewWhileFramesArePackedIsReadWholeOrNotAtAll) {
  std::atomic<bool> stop{false};
  std::thread maker([&] {
    // Large and small images in turn, each published once: a datagram beyond
    // the small image carries zeros.
    for (uint8_t k = 1; !stop.load(); k = static_cast<uint8_t>(k + 1)) {
      EcatProcessImageCreateProcessImage(image, 16, (k & 1) != 0 ? kOutputs : kData);
      std::vector<uint8_t> data(kOutputs, k);
      EcatProcessImageDoneWriteOutputsEx(image, data.data(), kOutputs, 0);
    }
  });
  int torn = 0;
  for (int f = 0; f < kFrames / 4; ++f) {
    for (const Datagram& d : pack())
      for (uint8_t b : d.data) torn += b != d.data[0] ? 1 : 0;
  }
  stop = true;
  maker.join();
  EXPECT_EQ(torn, 0);
}

TEST_F(FrameOutputs, AChangeOnThePackingThreadDoesNotWaitForItsOwnFrame) {
  std::vector<uint8_t> bytes(kData);
  ravn::pi::FramePinScope frame;
  ASSERT_TRUE(ravn::pi::fetch_outputs(image, 0, bytes.data(), kData));
  {
    // A slave-to-slave copy on the receiving thread inside a send.
    ravn::pi::ImageLock lock(image);
    ravn::pi::OutputImageWrite change(image);
    image->outputCycle[0] = 0x5A;
  }
  ASSERT_TRUE(ravn::pi::fetch_outputs(image, 0, bytes.data(), 1));
  EXPECT_EQ(bytes[0], 0x5A);
}

}  // namespace frame_outputs_itest
}  // namespace
