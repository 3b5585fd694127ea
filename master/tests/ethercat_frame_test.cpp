// EtherCAT frames: packing command lists into the caller's buffer, the
// Ethernet header from the master's template, recognising answers, and the
// size of a list split into frames. Frames are read back with the tests' own
// walker, not the master's code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "master_record_support.h"
#include "ravn/master/command.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/frame.h"
#include "ravn/master/process_image.h"
#include "support/ecat_wire.h"
#include "support/command_ptr.h"

namespace {
namespace ethercat_frame_test {

using ravn::test::CommandPtr;
using ravn::test::Datagram;
using ravn::test::make_master;
using ravn::test::MasterPtr;

// An acyclic read of n bytes at a station address.
CommandPtr fprd(uint16_t adp, uint16_t ado, uint32_t n, int ownIndex = -1) {
  tagEcatDescInitCmd d{};
  d.Cmd = ECAT_CMD_FPRD;
  d.Address.Phys.Adp = adp;
  d.Address.Phys.Ado = ado;
  d.DataLength = n;
  d.Presence = ECAT_DESC_INITCMD_CMD | ECAT_DESC_INITCMD_ADP | ECAT_DESC_INITCMD_ADO | ECAT_DESC_INITCMD_DATALENGTH;
  // A command without an index of its own takes the frame's when it is packed. -1 stands for none,
  // since 0 is itself a possible index.
  if (ownIndex >= 0) {
    d.Idx = static_cast<uint8_t>(ownIndex);
    d.Presence |= ECAT_DESC_INITCMD_IDX;
  }
  CommandPtr command(EcatCommandCreate());
  command->kind = ECAT_COMMAND_KIND_ACYCLIC;
  EcatCommandInitSetParams(command.get(), &d);
  return command;
}

// Borrowed pointers in list order: the commands must outlive the result, and a command added later
// needs a new call.
std::vector<tagEcatCommand*> raw(const std::vector<CommandPtr>& commands) {
  std::vector<tagEcatCommand*> out;
  for (const CommandPtr& c : commands) out.push_back(c.get());
  return out;
}

// Copies just the first length bytes, so that a test's filler behind the frame is not read as
// datagrams. length must not exceed the vector.
std::vector<Datagram> walk(const std::vector<uint8_t>& frame, uint32_t length) {
  std::string error;
  std::vector<Datagram> out =
      ravn::test::parse_datagrams(std::vector<uint8_t>(frame.begin(), frame.begin() + length), &error);
  EXPECT_EQ(error, "");
  return out;
}

// A frame costs 16 bytes before its datagrams, 14 for the Ethernet header and 2 for the EtherCAT
// header. Each datagram adds 12 to its data, a 10-byte header and a 2-byte working counter. The
// sizes in these tests follow from these numbers.
TEST(Frame, ListThatFillsTheFrameExactlyIsPlacedWhole) {
  MasterPtr master = make_master();
  // 16 + (12 + 1000) + (12 + 474) = 1514
  std::vector<CommandPtr> commands;
  commands.push_back(fprd(0x1001, 0x1000, 1000));
  commands.push_back(fprd(0x1002, 0x1000, 474));
  std::vector<tagEcatCommand*> list = raw(commands);
  // Ten guard bytes follow the size given to the builder, so a write past the end shows.
  std::vector<uint8_t> frame(ECAT_FRAME_MAX_SIZE + 10, 0xEE);
  uint32_t length = 0;
  uint16_t placed = 0;
  ASSERT_EQ(EcatFrameBuildEthernetFrame(master.get(), list.data(), 2, 0x80, frame.data(), ECAT_FRAME_MAX_SIZE,
                                        &length, &placed),
            ECAT_S_OK);
  EXPECT_EQ(length, ECAT_FRAME_MAX_SIZE);
  EXPECT_EQ(placed, 2);
  EXPECT_EQ(frame[ECAT_FRAME_MAX_SIZE], 0xEE);  // nothing written past the buffer
  const std::vector<Datagram> datagrams = walk(frame, length);
  ASSERT_EQ(datagrams.size(), 2u);
  EXPECT_TRUE(datagrams[0].more);
  EXPECT_FALSE(datagrams[1].more);
  // The low 11 bits hold the length behind the 16 header bytes and the top four the type, 1: 1514
  // - 16 = 1498 is 0x5DA, so the word is 0x15DA.
  EXPECT_EQ(ravn::test::read_le16(frame.data() + 14), 0x1000 | (1514 - 16));
}

TEST(Frame, OneDatagramOfTheLargestSizeFits) {
  std::vector<CommandPtr> commands;
  // The largest datagram is a full frame less its overhead: 1514 - 16 - 12 = 1486 bytes of data.
  commands.push_back(fprd(0x1001, 0x1000, ECAT_FRAME_MAX_DATA));
  std::vector<tagEcatCommand*> list = raw(commands);
  std::vector<uint8_t> frame(ECAT_FRAME_MAX_SIZE);
  uint32_t length = 0;
  uint16_t placed = 0;
  EXPECT_EQ(EcatFrameBuildEthernetFrame(nullptr, list.data(), 1, 0x80, frame.data(), ECAT_FRAME_MAX_SIZE, &length,
                                        &placed),
            ECAT_S_OK);
  EXPECT_EQ(length, ECAT_FRAME_MAX_SIZE);
  // One byte more does not.
  commands.push_back(fprd(0x1001, 0x1000, ECAT_FRAME_MAX_DATA + 1));
  list = raw(commands);
  MasterPtr master = make_master();
  // Starting at the second entry puts the oversized command first. Nothing can be placed before
  // it, so this is an error and not a frame cut short, and both outputs are set to 0.
  EXPECT_EQ(EcatFrameBuildEthernetFrame(master.get(), list.data() + 1, 1, 0x80, frame.data(), ECAT_FRAME_MAX_SIZE,
                                        &length, &placed),
            ECAT_E_BUILD_TELEGRAM);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(placed, 0);
  const std::vector<std::string> lines = ravn::test::trace_lines(master.get());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("4/32 ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("Cant't build frame. Large command size."), std::string::npos);
}

TEST(Frame, AFullFrameEndsAtThePreviousCommand) {
  std::vector<CommandPtr> commands;
  commands.push_back(fprd(0x1001, 0x0130, 2));
  commands.push_back(fprd(0x1002, 0x0130, 2));
  commands.push_back(fprd(0x1003, 0x1000, 30));
  commands.push_back(fprd(0x1004, 0x0130, 2));
  std::vector<tagEcatCommand*> list = raw(commands);
  std::vector<uint8_t> frame(60, 0xEE);
  uint32_t length = 0;
  uint16_t placed = 0;
  // The two small reads end at 16 + 14 + 14 = 44. The third needs 42 more, which passes 60, so
  // packing stops there and the result 1 says that commands are left.
  ASSERT_EQ(EcatFrameBuildEthernetFrame(nullptr, list.data(), 4, 0x81, frame.data(), 60, &length, &placed), 1u);
  EXPECT_EQ(placed, 2);
  EXPECT_EQ(length, 16u + 14u + 14u);
  std::vector<Datagram> datagrams = walk(frame, length);
  ASSERT_EQ(datagrams.size(), 2u);
  EXPECT_TRUE(datagrams[0].more);
  EXPECT_FALSE(datagrams[1].more) << "the frame must end at its last datagram";
  EXPECT_EQ(datagrams[1].adp(), 0x1002);
  EXPECT_EQ(frame[length], 0xEE) << "the refused datagram left nothing behind the frame";

  // The caller goes on with the rest: the 30-byte read fills the next frame alone.
  ASSERT_EQ(EcatFrameBuildEthernetFrame(nullptr, list.data() + 2, 2, 0x82, frame.data(), 60, &length, &placed), 1u);
  // 16 + 42 = 58 nearly fills this frame; the last read's 14 would make 72, so it waits for
  // another.
  EXPECT_EQ(placed, 1);
  datagrams = walk(frame, length);
  ASSERT_EQ(datagrams.size(), 1u);
  EXPECT_FALSE(datagrams[0].more);
}

TEST(Frame, TheFirstDatagramCarriesTheFrameIndex) {
  // An init command's own index behind the first datagram stays; in front it
  // would make the answer unmatchable.
  std::vector<CommandPtr> commands;
  // The first command's 0x47 gives way to the frame's 0x85, the second keeps 0x48, and the third
  // has none and takes 0x85.
  commands.push_back(fprd(0x1001, 0x0130, 2, 0x47));
  commands.push_back(fprd(0x1002, 0x0130, 2, 0x48));
  commands.push_back(fprd(0x1003, 0x0130, 2));
  std::vector<tagEcatCommand*> list = raw(commands);
  std::vector<uint8_t> frame(100);
  uint32_t length = 0;
  uint16_t placed = 0;
  ASSERT_EQ(EcatFrameBuildEthernetFrame(nullptr, list.data(), 3, 0x85, frame.data(), 100, &length, &placed),
            ECAT_S_OK);
  const std::vector<Datagram> datagrams = walk(frame, length);
  ASSERT_EQ(datagrams.size(), 3u);
  EXPECT_EQ(datagrams[0].index, 0x85);
  EXPECT_EQ(datagrams[1].index, 0x48);
  EXPECT_EQ(datagrams[2].index, 0x85);
  uint16_t index = 0;
  // A received frame is matched by the index read from its first datagram, which is why that one
  // must carry the frame's.
  ASSERT_EQ(EcatFrameGetCommandIndex(frame.data(), static_cast<uint16_t>(length), &index), 1);
  EXPECT_EQ(index, 0x85);

  // Split after it: the refused-then-rebuilt first datagram keeps the frame index too.
  CommandPtr large = fprd(0x1004, 0x1000, 100);
  // The read of 100 bytes needs 112 and cannot join in 60 bytes. The first command was packed
  // before as 0x85, so 0x86 shows that its index is written anew.
  list = {commands[0].get(), large.get()};
  ASSERT_EQ(EcatFrameBuildEthernetFrame(nullptr, list.data(), 2, 0x86, frame.data(), 60, &length, &placed), 1u);
  EXPECT_EQ(placed, 1);
  EXPECT_EQ(walk(frame, length)[0].index, 0x86);
}

// A cyclic output write of n bytes at an offset of the output image, with
// optional ENI defaults.
CommandPtr output_write(uint32_t offset, uint32_t n, std::vector<uint8_t>* defaults = nullptr,
                        std::vector<uint8_t>* mask = nullptr) {
  tagEcatDescCyclicCmd d{};
  d.States[0] = ECAT_STATE_OP;
  d.StateCount = 1;
  d.Cmd = ECAT_CMD_LWR;
  // The logical address and the image offset are separate fields; with the base 0x10000 a mix-up
  // of the two would point far beyond the image.
  d.Address.Addr = 0x10000 + offset;
  d.DataLength = n;
  d.OutputOffs = offset;
  d.Presence = ECAT_DESC_CCMD_STATE | ECAT_DESC_CCMD_CMD | ECAT_DESC_CCMD_ADDR | ECAT_DESC_CCMD_DATALENGTH |
               ECAT_DESC_CCMD_OUTPUTOFFS;
  if (defaults != nullptr) {
    d.OutputDefaultData = defaults->data();
    d.OutputDefaultDataLength = static_cast<uint32_t>(defaults->size());
    d.Presence |= ECAT_DESC_CCMD_OUTPUT_DEFAULT;
  }
  // A mask has its own presence bit; defaults without one replace the image bytes entirely while
  // the watchdog has expired.
  if (mask != nullptr) {
    d.OutputDefaultDataMask = mask->data();
    d.OutputDefaultDataMaskLength = static_cast<uint32_t>(mask->size());
    d.Presence |= ECAT_DESC_CCMD_OUTPUT_MASK;
  }
  CommandPtr command(EcatCommandCyclicCreate());
  EcatCommandCyclicSetParams(command.get(), &d);
  return command;
}

// Every frame after the first is packed from the cached headers: the outputs
// still come from the image the cycle sends, from the defaults while the
// output watchdog has expired, and as zeros beyond the image.
TEST(Frame, OutputDatagramsFromCachedHeadersCarryTheImageOrTheDefaults) {
  MasterPtr master = make_master();
  tagEcatProcessImage* image = &master->processImage;
  // Eight output bytes, offsets 0 to 7. The write at 7 needs 9, so both its bytes go out as zeros,
  // even the one that the image has.
  ASSERT_EQ(EcatProcessImageCreateProcessImage(image, 4, 8), 1);
  const std::vector<uint8_t> published{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EcatProcessImageDoneWriteOutputsEx(image, published.data(), 8, 0);
  std::vector<uint8_t> defaults{0x01, 0x02}, mask{0xF0, 0x0F};
  std::vector<CommandPtr> commands;
  commands.push_back(output_write(0, 3));
  commands.push_back(output_write(3, 2, &defaults, &mask));
  commands.push_back(output_write(5, 2, &defaults));
  commands.push_back(output_write(7, 2));  // one byte beyond the image
  std::vector<tagEcatCommand*> list = raw(commands);
  struct Row {
    const char* what;
    uint8_t watchdog;
    std::vector<std::vector<uint8_t>> sent;
  };
  // With the watchdog expired, a masked write sends (image & mask) | default: 0x44 & 0xF0 is 0x40,
  // with 0x01 gives 0x41; 0x55 & 0x0F is 0x05, with 0x02 gives 0x07. Without defaults the bytes
  // are 0. The third row shows that the defaults do not stay in the cached command.
  const Row rows[] = {
      {"image", 0, {{0x11, 0x22, 0x33}, {0x44, 0x55}, {0x66, 0x77}, {0, 0}}},
      {"watchdog expired", 1, {{0, 0, 0}, {0x41, 0x07}, {0x01, 0x02}, {0, 0}}},
      {"image again", 0, {{0x11, 0x22, 0x33}, {0x44, 0x55}, {0x66, 0x77}, {0, 0}}},
  };
  std::vector<uint8_t> frame(200, 0xCC);
  uint32_t length = 0;
  uint16_t placed = 0;
  // Index 1 here and 2 in the loop: the index check there fails if a cached header keeps the old
  // one.
  ASSERT_EQ(EcatFrameBuildEthernetFrame(master.get(), list.data(), 4, 1, frame.data(), 200, &length, &placed),
            ECAT_S_OK);  // caches the headers
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    master->watchdogFired = row.watchdog;
    // Refilled each time, so bytes left by the previous row cannot pass for ones just written.
    std::fill(frame.begin(), frame.end(), 0xCC);
    ASSERT_EQ(EcatFrameBuildEthernetFrame(master.get(), list.data(), 4, 2, frame.data(), 200, &length, &placed),
              ECAT_S_OK);
    const std::vector<Datagram> datagrams = walk(frame, length);
    ASSERT_EQ(datagrams.size(), 4u);
    for (size_t i = 0; i < datagrams.size(); ++i) {
      EXPECT_EQ(datagrams[i].index, 2);
      EXPECT_EQ(datagrams[i].more, i + 1 < datagrams.size());
      EXPECT_EQ(datagrams[i].data, row.sent[i]) << "datagram " << i;
      EXPECT_EQ(datagrams[i].wkc, 0);
    }
  }
}

// Cached output datagrams and acyclic ones in one list: only the list's last
// datagram, or the last one a short buffer holds, ends the frame, and every
// datagram carries what it carried when its header was first written.
TEST(Frame, MixedListsEndAtTheirLastPlacedDatagram) {
  MasterPtr master = make_master();
  ASSERT_EQ(EcatProcessImageCreateProcessImage(&master->processImage, 4, 8), 1);
  const std::vector<uint8_t> published{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EcatProcessImageDoneWriteOutputsEx(&master->processImage, published.data(), 8, 0);
  CommandPtr first = output_write(0, 3);
  CommandPtr second = output_write(3, 4);
  CommandPtr read = fprd(0x1001, 0x0130, 2);
  struct Row {
    const char* what;
    std::vector<tagEcatCommand*> list;
    uint32_t room;
    uint16_t placed;
    std::vector<std::vector<uint8_t>> sent;
  };
  const std::vector<uint8_t> zeros{0, 0};
  // The second write is last in one row and in the middle of another, so a cached header must not
  // keep its old more flag. Both short buffers are 60 bytes, one less than needed: after 16 + 15 +
  // 16 = 47 the read needs 14, and after 16 + 15 + 14 = 45 the second write needs 16.
  const Row rows[] = {
      {"outputs then a read", {first.get(), second.get(), read.get()}, 200, 3,
       {{0x11, 0x22, 0x33}, {0x44, 0x55, 0x66, 0x77}, zeros}},
      {"a read between outputs", {first.get(), read.get(), second.get()}, 200, 3,
       {{0x11, 0x22, 0x33}, zeros, {0x44, 0x55, 0x66, 0x77}}},
      {"a read first", {read.get(), second.get()}, 200, 2, {zeros, {0x44, 0x55, 0x66, 0x77}}},
      {"cut after the outputs", {first.get(), second.get(), read.get()}, 16 + 15 + 16 + 13, 2,
       {{0x11, 0x22, 0x33}, {0x44, 0x55, 0x66, 0x77}}},
      {"cut after the read", {first.get(), read.get(), second.get()}, 16 + 15 + 14 + 15, 2,
       {{0x11, 0x22, 0x33}, zeros}},
  };
  for (int pass = 0; pass < 2; ++pass) {  // the second from the cached headers
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (pass == 0 ? "" : ", cached"));
      std::vector<tagEcatCommand*> list = row.list;
      // The vector is larger than the room given to the builder, so the byte right behind the
      // frame exists and can be checked.
      std::vector<uint8_t> frame(200, 0xEE);
      uint32_t length = 0;
      uint16_t placed = 0;
      const auto count = static_cast<uint16_t>(list.size());
      ASSERT_EQ(EcatFrameBuildEthernetFrame(master.get(), list.data(), count, 0x83, frame.data(), row.room, &length,
                                            &placed),
                row.placed < count ? 1u : ECAT_S_OK);
      EXPECT_EQ(placed, row.placed);
      const std::vector<Datagram> datagrams = walk(frame, length);
      ASSERT_EQ(datagrams.size(), row.sent.size());
      for (size_t i = 0; i < datagrams.size(); ++i) {
        EXPECT_EQ(datagrams[i].index, 0x83) << "datagram " << i;
        EXPECT_EQ(datagrams[i].more, i + 1 < datagrams.size()) << "datagram " << i;
        EXPECT_EQ(datagrams[i].data, row.sent[i]) << "datagram " << i;
        EXPECT_EQ(datagrams[i].wkc, 0) << "datagram " << i;
      }
      EXPECT_EQ(frame[length], 0xEE) << "nothing behind the frame";
    }
  }
}

TEST(Frame, SmallBuffersAreRefused) {
  std::vector<CommandPtr> commands;
  commands.push_back(fprd(0x1001, 0x0130, 2));
  std::vector<tagEcatCommand*> list = raw(commands);
  uint8_t buffer[20];
  // Non-zero start values show that a refused call sets both outputs to 0.
  uint32_t length = 99;
  uint16_t placed = 9;
  EXPECT_EQ(EcatFrameBuildEthercatFrame(nullptr, list.data(), 1, 1, buffer, 1, &length, &placed), ECAT_E_BUFFER_SIZE);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(placed, 0);
  length = 99;
  // 14 bytes hold the Ethernet header but leave no room for the EtherCAT header behind it.
  EXPECT_EQ(EcatFrameBuildEthernetFrame(nullptr, list.data(), 1, 1, buffer, 14, &length, &placed), ECAT_E_BUFFER_SIZE);
  EXPECT_EQ(length, 0u);
  // An empty list is a frame of its header alone.
  EXPECT_EQ(EcatFrameBuildEthercatFrame(nullptr, list.data(), 0, 1, buffer, 2, &length, &placed), ECAT_S_OK);
  EXPECT_EQ(length, 2u);
}

TEST(Frame, EthernetHeaderComesFromTheMasterTemplate) {
  std::vector<CommandPtr> commands;
  commands.push_back(fprd(0x1001, 0x0130, 2));
  std::vector<tagEcatCommand*> list = raw(commands);

  MasterPtr plain = make_master();
  MasterPtr fromEni = make_master();
  tagEcatDescMaster desc{};
  const uint8_t source[6] = {0x02, 0x01, 0x05, 0x2A, 0x10, 0x01};
  std::memset(desc.Destination, 0xFF, 6);
  std::memcpy(desc.Source, source, 6);
  // The low byte goes out first: 0xA488 becomes 0x88 0xA4 on the wire, the EtherCAT type 0x88A4.
  desc.EtherType = 0xA488;  // "a488", as the fixtures write it
  desc.Presence = ECAT_DESC_MASTER_DESTINATION | ECAT_DESC_MASTER_SOURCE | ECAT_DESC_MASTER_ETHERTYPE;
  EcatMasterSetParams(fromEni.get(), &desc);

  struct Row {
    const char* what;
    tagEcatMaster* master;
    std::vector<uint8_t> head;
  };
  const Row rows[] = {
      {"default template", plain.get(),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x88, 0xA4}},
      {"ENI template", fromEni.get(),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0x05, 0x2A, 0x10, 0x01, 0x88, 0xA4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<uint8_t> frame(60);
    uint32_t length = 0;
    uint16_t placed = 0;
    ASSERT_EQ(EcatFrameBuildEthernetFrame(row.master, list.data(), 1, 0x80, frame.data(), 60, &length, &placed),
              ECAT_S_OK);
    EXPECT_EQ(length, 30u) << "short frames are not padded";
    EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 14), row.head);
  }
}

TEST(Frame, ReceivedFramesAreRecognisedByTheirLengths) {
  // 30 bytes: 14 for Ethernet, 2 for EtherCAT and one datagram of 10 + 2 + 2, so L, the length in
  // the EtherCAT header, is 14.
  const std::vector<uint8_t> good = ravn::test::ethernet_frame({{ECAT_CMD_BRD, 0x07, 0, {0, 0}}});
  struct Row {
    const char* what;
    std::vector<uint8_t> frame;
    uint8_t result;
  };
  auto with = [&](auto change) {
    std::vector<uint8_t> f = good;
    change(f);
    return f;
  };
  // L is 11 bits, low byte first: its upper bits share byte 15 with the type in the high nibble. L
  // = 14 with type 1 is 0x0E 0x10.
  auto set_l = [](std::vector<uint8_t>& f, uint16_t l, uint8_t type = 1) {
    f[14] = static_cast<uint8_t>(l);
    f[15] = static_cast<uint8_t>((l >> 8) | (type << 4));
  };
  // L = 10 with a first datagram of length 0: accepted (0 + 9 < 10).
  std::vector<uint8_t> tiny(26, 0);
  tiny[12] = 0x88;
  tiny[13] = 0xA4;
  set_l(tiny, 10);
  // The command index of the first datagram, behind 16 header bytes and the command code.
  tiny[17] = 0x21;
  // A first datagram is accepted if its length + 9 is below L. In the good frame 2 + 9 = 11 is
  // below 14; length 5 gives 14 and is refused, and with L = 10 length 0 passes and length 1 does
  // not. Padding behind L does no harm, but L must not reach past the frame.
  const Row rows[] = {
      {"a well-formed frame", good, 1},
      {"padded to 60 bytes by the network", with([](auto& f) { f.resize(60, 0); }), 1},
      {"shorter than the Ethernet header", std::vector<uint8_t>(good.begin(), good.begin() + 13), 0},
      {"another EtherType", with([](auto& f) { f[13] = 0x00; }), 0},
      {"EtherCAT header missing", std::vector<uint8_t>(good.begin(), good.begin() + 15), 0},
      {"type nibble 4", with([&](auto& f) { set_l(f, 14, 4); }), 0},
      {"L one byte past the frame", with([&](auto& f) { set_l(f, 15); }), 0},
      {"L two bytes past the frame", with([&](auto& f) { set_l(f, 16); }), 0},
      {"L below a datagram header", with([&](auto& f) { set_l(f, 9); }), 0},
      {"first datagram longer than L", with([](auto& f) { f[22] = 5; }), 0},
      {"L = 10, first length 0", tiny, 1},
      {"L = 10, first length 1", with([&](auto& f) {
         f = tiny;
         f[22] = 1;
       }),
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    uint16_t index = 0xFFFF;
    EXPECT_EQ(EcatFrameGetCommandIndex(row.frame.data(), static_cast<uint16_t>(row.frame.size()), &index),
              row.result);
    if (row.result == 1) {
      EXPECT_EQ(index, row.frame[17]);
    }
  }
  EXPECT_EQ(EcatFrameGetCommandIndex(nullptr, 60, nullptr), 0);
}

TEST(Frame, SizeOfAListSplitIntoFrames) {
  std::vector<CommandPtr> commands;
  commands.push_back(fprd(0x1001, 0x0130, 2));    // 14
  commands.push_back(fprd(0x1002, 0x0130, 2));    // 14
  commands.push_back(fprd(0x1003, 0x1000, 20));   // 32
  tagEcatDescCyclicCmd cyclic{};
  cyclic.Cmd = ECAT_CMD_LRW;
  cyclic.DataLength = 6;
  cyclic.Presence = ECAT_DESC_CCMD_CMD | ECAT_DESC_CCMD_DATALENGTH;
  CommandPtr lrw(EcatCommandCyclicCreate());
  EcatCommandCyclicSetParams(lrw.get(), &cyclic);  // 18
  std::vector<tagEcatCommand*> list = raw(commands);
  list.push_back(lrw.get());

  uint32_t total = 0;
  EXPECT_EQ(EcatFrameCalcFullEthernetFrameSize(list.data(), 4, 1514, nullptr), ECAT_E_INVALIDPOINTER);
  ASSERT_EQ(EcatFrameCalcFullEthernetFrameSize(list.data(), 4, 1514, &total), ECAT_S_OK);
  EXPECT_EQ(total, 16u + 14 + 14 + 32 + 18);
  // 60 bytes: [14 14] [32] [18] -> 44 + 48 + 34
  ASSERT_EQ(EcatFrameCalcFullEthernetFrameSize(list.data(), 4, 60, &total), ECAT_S_OK);
  // Each new frame adds its own 16 bytes: 44 + 32 passes 60, and so does 48 + 18, which gives
  // three frames and 126 bytes.
  EXPECT_EQ(total, 44u + 48 + 34);
  // A datagram larger than the frame counts as a frame of its own.
  CommandPtr huge = fprd(0x1004, 0x1000, 100);
  std::vector<tagEcatCommand*> withHuge{list[0], huge.get(), list[1]};
  // The oversized read takes 16 + 112 = 128 and neither neighbour shares its frame. The sum counts
  // it although the builder answers ECAT_E_BUILD_TELEGRAM for a command that cannot fit an empty
  // frame.
  ASSERT_EQ(EcatFrameCalcFullEthernetFrameSize(withHuge.data(), 3, 60, &total), ECAT_S_OK);
  EXPECT_EQ(total, 30u + 128 + 30);
}

TEST(Frame, RecordOwnsItsContainerAndReportsToItsStore) {
  tagEcatFrame* frame = EcatFrameCreate(ECAT_COMMAND_CONTAINER_OWNS);
  ASSERT_NE(frame, nullptr);
  ASSERT_NE(frame->container, nullptr);
  EXPECT_EQ(frame->container->kind, ECAT_COMMAND_CONTAINER_OWNS);
  // The owning container takes over the new command, so nothing here destroys it.
  ASSERT_EQ(EcatCommandContainerAddCmd(frame->container, EcatCommandCyclicCreate()), 1);
  // No store is set yet, so nothing is recorded and the result is 0; with the master's store it is
  // 1.
  EXPECT_EQ(EcatFrameSetError(frame, 4, 3, "frame %d", 1), 0u);
  MasterPtr master = make_master();
  frame->error = &master->error;
  EXPECT_EQ(EcatFrameSetError(frame, 4, 3, "frame %d", 1), 1u);
  const std::vector<std::string> lines = ravn::test::trace_lines(master.get());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("4/128 ", 0), 0u) << lines[0];
  EcatFrameDestroy(frame);  // the command goes with it (ASan counts)
  EcatFrameDestroy(nullptr);
}

TEST(Frame, HeaderOfADatagram) {
  uint8_t header[10];
  const uint8_t address[4] = {0x01, 0x10, 0x30, 0x01};
  // The length field has 11 bits, so 0x7FF is its largest value: bytes 6 and 7 become 0xFF and
  // 0x07. The last argument 0 says that another datagram follows and sets bit 0x80 in byte 7,
  // giving 0x87.
  EXPECT_EQ(EcatCommandBuildEthercatHeader(header, ECAT_CMD_FPRD, 0x90, address, 0x7FF, 0), 1);
  EXPECT_EQ(std::vector<uint8_t>(header, header + 10),
            (std::vector<uint8_t>{0x04, 0x90, 0x01, 0x10, 0x30, 0x01, 0xFF, 0x87, 0, 0}));
  // The same buffer is used again, so byte 7 must be written whole: with the last datagram the
  // 0x87 turns into 0.
  EXPECT_EQ(EcatCommandBuildEthercatHeader(header, ECAT_CMD_FPRD, 0x90, address, 2, 1), 1);
  EXPECT_EQ(header[6], 2);
  EXPECT_EQ(header[7], 0);
}

}  // namespace ethercat_frame_test
}  // namespace
