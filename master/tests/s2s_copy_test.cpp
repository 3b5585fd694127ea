// Slave-to-slave copy: connections and their keys, the copy into both output
// images, the post-init checks and the listings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ravn/master/eni_desc.h"
#include "ravn/master/master.h"
#include "ravn/master/process_image.h"
#include "ravn/master/s2s.h"
#include "tests/master_record_support.h"

namespace {
namespace s2s_copy_test {

using ravn::test::has_line;
using ravn::test::make_master;
using ravn::test::MasterPtr;
using ravn::test::trace_lines;

// Makes, lists and deletes connections that copy bits of the input image into the output images,
// and checks the bytes the copy leaves behind. Connections come from the run-time call, from
// mapping variables, or from copy-info items, which the post-init step turns into connections.
// Offsets and sizes count bits while the images are made in bytes, so the default 8 bytes give
// offsets 0 to 63. Where the connections themselves matter, a test reads them back as pairs and
// compares the whole list.
constexpr uint32_t kInputBytes = 8;
constexpr uint32_t kOutputBytes = 8;

// Image creation answers 1 for success, not ECAT_S_OK. Tests of the bounds pass their own byte
// counts.
MasterPtr master_with_image(uint32_t in = kInputBytes, uint32_t out = kOutputBytes) {
  MasterPtr master = make_master();
  EXPECT_EQ(EcatProcessImageCreateProcessImage(&master->processImage, in, out), 1);
  return master;
}

// One destination with its source; a connection with two destinations gives two of these. The
// defaulted comparison lets whole lists be compared, order included.
struct Pair {
  uint32_t source, destination, size;
  bool operator==(const Pair&) const = default;
};

// Reads the list in two calls: with count 0 and no arrays the first only asks for the total, the
// second fills the arrays from pair number first on and sets count to what it delivered. With two
// pairs and first 1, count goes in as 2 and comes back as 1. The extra element keeps the array
// pointers valid when the total is 0.
std::vector<Pair> pairs(tagEcatMaster* master, uint32_t first = 0) {
  uint32_t count = 0;
  EXPECT_EQ(EcatS2SGetS2SConnections(master, 0, nullptr, nullptr, nullptr, &count), ECAT_S_OK);
  std::vector<uint32_t> s(count + 1), d(count + 1), z(count + 1);
  EXPECT_EQ(EcatS2SGetS2SConnections(master, first, s.data(), d.data(), z.data(), &count), ECAT_S_OK);
  std::vector<Pair> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back({s[i], d[i], z[i]});
  return out;
}

// A variable with a single destination carries it in mapping itself; a test that needs two
// switches to the mappings array.
tagEcatVariable mapped_input(uint32_t bitOffset, uint32_t bitSize, uint32_t destination) {
  tagEcatVariable v{};
  v.bitOffset = bitOffset;
  v.bitSize = bitSize;
  v.mappingCount = 1;
  v.mapping = {destination, bitSize};
  return v;
}

// Source and size together identify a connection, and destinations hang below it. The repeated 8
// to 16 adds nothing, 32 joins the same connection, and size 4 opens a second one: three pairs in
// two connections.
TEST(S2SConnections, SameTripleTwiceKeepsOneDestinationAndANewDestinationIsAppended) {
  auto master = master_with_image();
  EXPECT_EQ(EcatS2SSetConnection(master.get(), 8, 16, 8), ECAT_S_OK);
  EXPECT_EQ(EcatS2SSetConnection(master.get(), 8, 16, 8), ECAT_S_OK);
  EXPECT_EQ(EcatS2SSetConnection(master.get(), 8, 32, 8), ECAT_S_OK);
  // Same source offset, other size: a connection of its own.
  EXPECT_EQ(EcatS2SSetConnection(master.get(), 8, 48, 4), ECAT_S_OK);
  EXPECT_EQ(master->s2sConnectionCount, 2);
  EXPECT_EQ(pairs(master.get()), (std::vector<Pair>{{8, 16, 8}, {8, 32, 8}, {8, 48, 4}}));
  EXPECT_GE(master->s2sCopyBufferSize, 2u);
}

// The cycle state is set to a nonzero value beforehand, so a 0 afterwards shows that a call
// cleared it. Making the first connection and deleting the last one do so; the deletions in
// between leave 0x0F.
TEST(S2SConnections, DeletingTheLastDestinationAndTheLastConnection) {
  auto master = master_with_image();
  master->cycleState = 0x0F;
  ASSERT_EQ(EcatS2SSetConnection(master.get(), 0, 8, 8), ECAT_S_OK);
  EXPECT_EQ(master->cycleState, 0) << "the first connection has the cyclic frames prepared again";
  ASSERT_EQ(EcatS2SSetConnection(master.get(), 0, 16, 8), ECAT_S_OK);
  ASSERT_EQ(EcatS2SSetConnection(master.get(), 16, 24, 8), ECAT_S_OK);
  master->cycleState = 0x0F;

  // What does not exist is not an error and changes nothing.
  EXPECT_EQ(EcatS2SDeleteConnection(master.get(), 0, 40, 8), ECAT_S_OK);
  // Source 0 and destination 8 are connected, but with size 8: a deletion has to match the size as
  // well.
  EXPECT_EQ(EcatS2SDeleteConnection(master.get(), 0, 8, 4), ECAT_S_OK);
  EXPECT_EQ(pairs(master.get()).size(), 3u);

  EXPECT_EQ(EcatS2SDeleteConnection(master.get(), 0, 8, 8), ECAT_S_OK);
  EXPECT_EQ(pairs(master.get()), (std::vector<Pair>{{0, 16, 8}, {16, 24, 8}}));
  EXPECT_EQ(EcatS2SDeleteConnection(master.get(), 0, 16, 8), ECAT_S_OK);
  EXPECT_EQ(master->s2sConnectionCount, 1) << "the only destination took its connection along";
  EXPECT_EQ(pairs(master.get()), (std::vector<Pair>{{16, 24, 8}}));
  EXPECT_EQ(master->cycleState, 0x0F);
  EXPECT_EQ(EcatS2SDeleteConnection(master.get(), 16, 24, 8), ECAT_S_OK);
  // The array goes with its last connection, so an empty list is a null pointer and a count of 0.
  EXPECT_EQ(master->s2sConnections, nullptr);
  EXPECT_EQ(master->s2sConnectionCount, 0);
  EXPECT_EQ(master->cycleState, 0);
}

// Two input bytes and one output byte give 16 source bits and 8 destination bits. Offset plus size
// may reach the limit but not pass it: 8 + 8 = 16 is accepted, 9 + 8 = 17 refused; on the output
// side 7 + 1 = 8 is accepted, 1 + 8 = 9 refused.
TEST(S2SConnections, RunTimeConnectionsOutsideTheImagesAreRefused) {
  auto master = master_with_image(2, 1);
  struct Row {
    uint32_t source, destination, size;
    EcatResult expected;
  };
  for (const Row& r : {Row{0, 0, 8, ECAT_S_OK}, Row{8, 0, 8, ECAT_S_OK}, Row{9, 0, 8, ECAT_E_INVALIDARG},
                       Row{0, 1, 8, ECAT_E_INVALIDARG}, Row{15, 7, 1, ECAT_S_OK}, Row{16, 0, 1, ECAT_E_INVALIDARG}})
    EXPECT_EQ(EcatS2SSetConnection(master.get(), r.source, r.destination, r.size), r.expected)
        << r.source << " -> " << r.destination << " x " << r.size;
}

TEST(S2SCopy, OneBitAtOffsetSevenCopiesThatBitOnlyIntoBothOutputImages) {
  auto master = master_with_image();
  tagEcatProcessImage& image = master->processImage;
  // Bit 7 of input byte 0 goes to bit 15, which is bit 7 of output byte 1. The 16-bit connection
  // below moves input bytes 2 and 3 to output bytes 3 and 4.
  ASSERT_EQ(EcatS2SSetConnection(master.get(), 7, 8 + 7, 1), ECAT_S_OK);
  ASSERT_EQ(EcatS2SSetConnection(master.get(), 16, 3 * 8, 16), ECAT_S_OK);
  image.inputCycle[0] = 0x80;
  image.inputCycle[2] = 0x34;
  image.inputCycle[3] = 0x12;
  // The two output images start out different, so the check shows that each keeps its own other
  // seven bits: 0x15 becomes 0x95 and 0x6A becomes 0xEA.
  image.outputUser[1] = 0x15;
  image.outputCycle[1] = 0x6A;
  EXPECT_EQ(EcatS2SMapInputsToOutputs(master.get()), ECAT_S_OK);
  EXPECT_EQ(image.outputUser[1], 0x95);
  EXPECT_EQ(image.outputCycle[1], 0xEA);
  EXPECT_EQ(image.outputUser[3], 0x34);
  EXPECT_EQ(image.outputUser[4], 0x12);
  EXPECT_EQ(image.outputCycle[3], 0x34);
  EXPECT_EQ(image.outputCycle[4], 0x12);

  // The inverse pattern: only the copied bit is 0. It has to be cleared in the outputs too, which
  // brings back 0x15 and 0x6A; a copy that merely ORed bits in would fail here.
  image.inputCycle[0] = 0x7F;
  EXPECT_EQ(EcatS2SMapInputsToOutputs(master.get()), ECAT_S_OK);
  EXPECT_EQ(image.outputUser[1], 0x15);
  EXPECT_EQ(image.outputCycle[1], 0x6A);
}

TEST(S2SCopy, AMasterWithoutImageOrConnectionsCopiesNothing) {
  auto master = make_master();
  EXPECT_EQ(EcatS2SMapInputsToOutputs(master.get()), ECAT_S_OK);
  // A null master is accepted as having nothing to copy.
  EXPECT_EQ(EcatS2SMapInputsToOutputs(nullptr), ECAT_S_OK);
  auto variable = mapped_input(0, 8, 0);
  ASSERT_EQ(EcatS2SAddMappingOutputsVariables(master.get(), &variable), ECAT_S_OK);
  // No image: the source cannot be read and is skipped.
  EXPECT_EQ(EcatS2SMapInputsToOutputs(master.get()), ECAT_S_OK);
}

// The images hold 64 bits each. A 17-bit range at offset 50 would end at 67 and is refused, one at
// 8 ends at 25 and fits.
TEST(S2SPostInit, MappingVariablesAreCheckedAgainstTheImagesAndSizeTheBuffer) {
  struct Row {
    const char* name;
    tagEcatVariable variable;
    EcatResult expected;
    const char* message;
  };
  tagEcatVariable twoDestinations = mapped_input(0, 17, 0);
  // The first target fits, the second ends at 67, so the check has to walk the whole list. The
  // message counts variables from 0 but destinations from 1, hence [0][2].
  tagEcatVarMapping targets[2] = {{0, 17}, {50, 17}};
  twoDestinations.mappingCount = 2;
  twoDestinations.mappings = targets;
  const Row rows[] = {
      {"Inside", mapped_input(8, 17, 8), ECAT_S_OK, nullptr},
      {"SourcePastInputs", mapped_input(50, 17, 0), 0x802B, "S2S invalid input vriable[0]."},
      {"SecondDestinationPastOutputs", twoDestinations, 0x802B, "S2S invalid output vriable[0][2]."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto master = master_with_image();
    ASSERT_EQ(EcatS2SAddMappingOutputsVariables(master.get(), &r.variable), ECAT_S_OK);
    EXPECT_EQ(EcatS2SPostInitSteps(master.get()), r.expected);
    if (r.message != nullptr) {
      EXPECT_TRUE(has_line(trace_lines(master.get()), ECAT_TRACE_SEVERITY_ERROR, r.message));
    } else {
      // 17 / 8 + 1 = 3 bytes, enough for the two whole bytes and the odd bit.
      EXPECT_EQ(master->s2sCopyBufferSize, 17u / 8 + 1);
    }
  }
}

// The third item ends at source bit 68 of 64 and stops the step with its error. The two
// connections made before it stay, and the fourth item is not reached although it would fit.
TEST(S2SPostInit, CopyInfoItemsBecomeConnectionsAndTheFirstBadOneEndsTheStep) {
  auto master = master_with_image();
  const tagEcatDescCopyInfo items[] = {{0, 8, 8}, {16, 24, 16}, {60, 0, 8}, {0, 32, 8}};
  for (const tagEcatDescCopyInfo& item : items) ASSERT_EQ(EcatS2SAddCopyInfoItem(master.get(), &item), ECAT_S_OK);
  EXPECT_EQ(EcatS2SPostInitSteps(master.get()), ECAT_E_INVALIDARG);
  EXPECT_EQ(pairs(master.get()), (std::vector<Pair>{{0, 8, 8}, {16, 24, 16}}));
}

// Two frames share type 1 and with it the same command address, so the order is compared by frame
// pointer, not by content.
TEST(S2SPostInit, FramesAreSortedByTypeOnlyWhenConnectionsExist) {
  const uint16_t types[] = {3, 1, 2, 1};
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "with a mapping variable" : "without connections");
    auto master = master_with_image();
    std::vector<tagEcatFrame*> added;
    for (uint16_t type : types) {
      tagEcatFrame* frame = ravn::test::add_frame(master.get(), {{0x1000u + type, 1, 0, 0}});
      ASSERT_NE(frame, nullptr);
      frame->type = type;
      added.push_back(frame);
    }
    auto variable = mapped_input(0, 8, 0);
    // A mapping variable alone counts as a connection here; no run-time connection is made.
    if (connected) { ASSERT_EQ(EcatS2SAddMappingOutputsVariables(master.get(), &variable), ECAT_S_OK); }
    ASSERT_EQ(EcatS2SPostInitSteps(master.get()), ECAT_S_OK);
    std::vector<tagEcatFrame*> order(master->frames, master->frames + master->frameCount);
    if (!connected) {
      EXPECT_EQ(order, added);
      continue;
    }
    // Swaps into each position: types 3 1 2 1 become 1 1 2 3.
    EXPECT_EQ(order, (std::vector<tagEcatFrame*>{added[1], added[3], added[2], added[0]}));
  }
}

// Both listings use count in two directions: in goes the room in the array, out comes the number
// written. With room 0 or no array they answer with the full number instead.
TEST(S2SListings, ConnectedInputsAndOutputs) {
  // Source 72 with 8 bits ends at 80, beyond the 64 bits of the default image.
  auto master = master_with_image(16, 16);
  EcatResult r = ECAT_S_OK;
  uint16_t count = 5;
  EXPECT_EQ(EcatS2SGetS2SConnectedInputs(master.get(), nullptr, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatS2SGetS2SConnectedOutputs(master.get(), 0, nullptr, nullptr), ECAT_E_INVALIDPOINTER);
  uint16_t sources[4] = {};
  EXPECT_EQ(EcatS2SGetS2SConnectedInputs(master.get(), sources, &count), ECAT_S_OK);
  EXPECT_EQ(count, 0) << "no connections: their number";
  // The results are ORed together so that one assertion covers all four calls. Three destinations
  // share source 0, so the inputs list two sources, not four.
  for (uint32_t d : {8u, 16u, 24u}) r |= EcatS2SSetConnection(master.get(), 0, d, 8);
  r |= EcatS2SSetConnection(master.get(), 72, 32, 8);
  ASSERT_EQ(r, ECAT_S_OK);

  count = 0;
  EXPECT_EQ(EcatS2SGetS2SConnectedInputs(master.get(), sources, &count), ECAT_S_OK);
  EXPECT_EQ(count, 2);
  count = 7;
  EXPECT_EQ(EcatS2SGetS2SConnectedInputs(master.get(), nullptr, &count), ECAT_S_OK);
  EXPECT_EQ(count, 2);
  // Too little room is no error: the list is cut to its first entry and count says 1.
  count = 1;
  EXPECT_EQ(EcatS2SGetS2SConnectedInputs(master.get(), sources, &count), ECAT_S_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(sources[0], 0);
  count = 4;
  EXPECT_EQ(EcatS2SGetS2SConnectedInputs(master.get(), sources, &count), ECAT_S_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(sources[1], 72);

  uint16_t destinations[4] = {};
  count = 0;
  EXPECT_EQ(EcatS2SGetS2SConnectedOutputs(master.get(), 0, destinations, &count), ECAT_S_OK);
  EXPECT_EQ(count, 3);
  count = 2;
  EXPECT_EQ(EcatS2SGetS2SConnectedOutputs(master.get(), 0, destinations, &count), ECAT_S_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(destinations[0], 8);
  EXPECT_EQ(destinations[1], 16);
  // Room for three, but only sources 0 and 72 are connected: an unknown source gives an empty
  // list, not an error.
  count = 3;
  EXPECT_EQ(EcatS2SGetS2SConnectedOutputs(master.get(), 1, destinations, &count), ECAT_S_OK);
  EXPECT_EQ(count, 0) << "no connection from that offset";
}

TEST(S2SListings, PairsAreNumberedAcrossConnections) {
  auto master = master_with_image();
  ASSERT_EQ(EcatS2SSetConnection(master.get(), 0, 8, 8), ECAT_S_OK);
  ASSERT_EQ(EcatS2SSetConnection(master.get(), 16, 24, 4), ECAT_S_OK);
  uint32_t count = 0;
  // The start number does not reduce the total: asking from pair 5 still answers 2.
  EXPECT_EQ(EcatS2SGetS2SConnections(master.get(), 5, nullptr, nullptr, nullptr, &count), ECAT_S_OK);
  EXPECT_EQ(count, 2u);
  // Pair 0 belongs to the first connection and pair 1 to the second, so starting at 1 skips the
  // first connection. Starting at 2 is just past the end and gives an empty list.
  EXPECT_EQ(pairs(master.get(), 1), (std::vector<Pair>{{16, 24, 4}}));
  EXPECT_TRUE(pairs(master.get(), 2).empty());
  uint32_t s = 0, d = 0;
  count = 1;
  // Once count asks for pairs, the arrays are required; leaving one out is refused. Below, s
  // stands in as the size array, so the missing count is what is tested.
  EXPECT_EQ(EcatS2SGetS2SConnections(master.get(), 0, &s, &d, nullptr, &count), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatS2SGetS2SConnections(master.get(), 0, &s, &d, &s, nullptr), ECAT_E_INVALIDPOINTER);
}

// The mapping variable's pair comes first, then the run-time pairs in the order they were made. No
// post-init step is needed for the variable to be included.
TEST(S2SCheck, EveryDestinationIsHandedOverWithItsSourceAndSize) {
  auto master = master_with_image();
  auto variable = mapped_input(4, 4, 12);
  ASSERT_EQ(EcatS2SAddMappingOutputsVariables(master.get(), &variable), ECAT_S_OK);
  ASSERT_EQ(EcatS2SSetConnection(master.get(), 16, 24, 8), ECAT_S_OK);
  ASSERT_EQ(EcatS2SSetConnection(master.get(), 16, 40, 8), ECAT_S_OK);
  std::vector<Pair> seen;
  // The lambda captures nothing and gets the result vector through the context pointer.
  auto collect = [](void* context, uint32_t source, uint32_t destination, uint32_t size, const void*) {
    static_cast<std::vector<Pair>*>(context)->push_back({source, destination, size});
  };
  EXPECT_EQ(EcatS2SMapInputsToOutputsCheck(master.get(), &seen, collect), ECAT_S_OK);
  EXPECT_EQ(seen, (std::vector<Pair>{{4, 12, 4}, {16, 24, 8}, {16, 40, 8}}));
}

}  // namespace s2s_copy_test
}  // namespace
