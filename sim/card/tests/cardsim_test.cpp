// The stand-in firmware's own pieces: block layout, file-name confinement,
// dispatcher and fault queue.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "ravnsim/card.h"
#include "ravnsim/card_control.h"

using namespace ravnsim::card;

namespace {
namespace cardsim_test {

// Tests the card's building blocks directly, without a host library or a running card. The layout
// tests let layout_block write into a plain byte vector, then read descriptors and index words
// back by offset. The remaining tests cover file names resolved under a temporary folder, handlers
// entered in and removed from a dispatcher, and the text names the control interface parses. Reads
// go through memcpy because a byte vector holds no objects of these types; the caller must keep
// the offset within the block.
MAIL_RING_DESC desc_at(const std::vector<uint8_t> &block, uint32_t offset) {
  MAIL_RING_DESC d;
  std::memcpy(&d, block.data() + offset, sizeof d);
  return d;
}

// Does no bounds check: offset + 4 must not pass the end of the block.
uint32_t word_at(const std::vector<uint8_t> &block, uint32_t offset) {
  uint32_t v;
  std::memcpy(&v, block.data() + offset, sizeof v);
  return v;
}

TEST(CardLayout, DefaultGeometryMatchesTheRealCard) {
  // The 0xCC fill makes sure that the zeros expected below were written by layout_block and were
  // not there before.
  std::vector<uint8_t> block(MAILBOX_BLOCK_LIMIT, 0xCC);
  std::string error;
  ASSERT_TRUE(layout_block(block.data(), block.size(), channel_geometry{}, &error)) << error;
  EXPECT_EQ(word_at(block, 0), MAILBOX_COMPATIBLE_VERSION);
  EXPECT_EQ(word_at(block, MAILBOX_CHANNEL_RESET_OFFSET), 0u);
  struct row {
    uint32_t desc, index, entries, unit, mask;
  };
  // The offsets build on each other: 0x21C + 0x19000 = 0x1921C for the second ring's entry, and
  // 0x6423C + 32 * 0x410 = 0x6C43C for the second socket ring. Mask 0 is a single slot, mask 31 is
  // 32 slots.
  const row rows[] = {
      {MAIL_DESC_HIGH_REQUEST, MAIL_INDEX_HIGH_REQUEST, 0x21C, 0x19000, 0},
      {MAIL_DESC_HIGH_ANSWER, MAIL_INDEX_HIGH_ANSWER, 0x1921C, 0x19000, 0},
      {MAIL_DESC_LOW_REQUEST, MAIL_INDEX_LOW_REQUEST, 0x3222C, 0x19000, 0},
      {MAIL_DESC_LOW_ANSWER, MAIL_INDEX_LOW_ANSWER, 0x4B22C, 0x19000, 0},
      {MAIL_DESC_SOCK_CARD_TO_HOST, 0x6422C, 0x6423C, 0x410, 31},
      {MAIL_DESC_SOCK_HOST_TO_CARD, 0x64234, 0x6C43C, 0x410, 31},
  };
  for (const row &r : rows) {
    const MAIL_RING_DESC d = desc_at(block, r.desc);
    EXPECT_EQ(d.index_offset, r.index) << r.desc;
    EXPECT_EQ(d.entry_offset, r.entries) << r.desc;
    EXPECT_EQ(d.unit, r.unit) << r.desc;
    EXPECT_EQ(d.mask, r.mask) << r.desc;
    EXPECT_EQ(word_at(block, r.index), 0u);
    // A ring has two neighbouring 32-bit index words; both start equal, which leaves the ring
    // empty.
    EXPECT_EQ(word_at(block, r.index + 4), 0u);
  }
}

TEST(CardLayout, CustomGeometry) {
  std::vector<uint8_t> block(MAILBOX_BLOCK_LIMIT);
  channel_geometry g;
  // Mask 7 gives eight slots. The start value lies 16 steps below the 32-bit wrap, so a ring laid
  // out this way soon crosses it.
  g.high_request = {256, 7, 0xFFFFFFF0u};
  g.low_answer = {100, 3, 5};
  ASSERT_TRUE(layout_block(block.data(), block.size(), g));
  const MAIL_RING_DESC hr = desc_at(block, MAIL_DESC_HIGH_REQUEST);
  EXPECT_EQ(hr.unit, 256u);
  EXPECT_EQ(hr.mask, 7u);
  EXPECT_EQ(word_at(block, hr.index_offset), 0xFFFFFFF0u);
  EXPECT_EQ(word_at(block, hr.index_offset + 4), 0xFFFFFFF0u);
  // The next ring's entries follow directly after 8 slots of 256 bytes, 2048 bytes further on.
  EXPECT_EQ(desc_at(block, MAIL_DESC_HIGH_ANSWER).entry_offset, hr.entry_offset + 8 * 256);
  const MAIL_RING_DESC la = desc_at(block, MAIL_DESC_LOW_ANSWER);
  EXPECT_EQ(word_at(block, la.index_offset), 5u);
  // Index words are read as 32-bit values, so their offset must stay a multiple of 4 whatever
  // units are chosen.
  EXPECT_EQ(la.index_offset % 4, 0u);

  struct bad {
    ring_geometry geometry;
    const char *why;
  };
  // Mask 2 is refused because an index ANDed with it yields just 0 or 2. The last row would need 8
  // * 0x19000 = 0xC8000 bytes for one ring.
  for (const bad &b : {bad{{8, 0, 0}, "unit below a header"}, bad{{64, 2, 0}, "three slots"},
                       bad{{0x19000, 7, 0}, "does not fit"}}) {
    channel_geometry x;
    x.low_request = b.geometry;
    std::string error;
    EXPECT_FALSE(layout_block(block.data(), block.size(), x, &error)) << b.why;
    EXPECT_FALSE(error.empty());
  }
  // Nor past a short mapping.
  EXPECT_FALSE(layout_block(block.data(), 0x40000, channel_geometry{}));
}

TEST(CardFileStore, NamesStayInTheFolder) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // folder.
  const auto root = std::filesystem::temp_directory_path() /
                    ("ravn-store-" + std::to_string(::getpid()));
  file_store store(root);
  struct row {
    std::string name;
    bool accepted;
  };
  // 127 characters is the longest name taken. The last row passes its length of 5 explicitly;
  // built from the bare literal, the string would end at the zero byte and become the harmless
  // name nul.
  const row rows[] = {
      {"eni_temp.xml", true},   {"__foe_temp.bin", true}, {"updateFile", true},
      {".hidden", true},        {"..x", true},            {std::string(127, 'a'), true},
      {std::string(128, 'a'), false},
      {"", false},              {".", false},             {"..", false},
      {"../x", false},          {"a/b", false},           {"/etc/passwd", false},
      {"a\\b", false},          {"new\nline", false},     {std::string("nul\0x", 5), false},
  };
  for (const row &r : rows) {
    const auto p = store.resolve(r.name);
    EXPECT_EQ(p.has_value(), r.accepted) << r.name;
    if (p) {
      // Names such as ..x are legal, so check that the result lies directly in the root and not
      // above or below it.
      EXPECT_EQ(p->parent_path(), store.root());
    }
  }
  std::filesystem::remove_all(root);
}

TEST(CardDispatcher, Registration) {
  dispatcher d;
  EXPECT_FALSE(d.has(MAIL_CMD_DNA_ID));
  // The handler echoes the payload, but this test looks at registration alone and does not call
  // it.
  d.on(MAIL_CMD_DNA_ID, [](channel &, const request &r) { return reply{0, r.payload}; });
  EXPECT_TRUE(d.has(MAIL_CMD_DNA_ID));
  d.remove(MAIL_CMD_DNA_ID);
  EXPECT_FALSE(d.has(MAIL_CMD_DNA_ID));
  // Codes beyond the table can be served too.
  EXPECT_FALSE(d.has(4000));
  d.on(4000, [](channel &, const request &) { return reply{7, {}}; });
  EXPECT_TRUE(d.has(4000));
}

TEST(CardDispatcher, DefaultsCoverTheFileCommands) {
  dispatcher d;
  install_default_handlers(d);
  for (uint16_t code : {MAIL_CMD_FILE_OPEN, MAIL_CMD_FILE_WRITE, MAIL_CMD_FILE_READ,
                        MAIL_CMD_FILE_SIZE, MAIL_CMD_FILE_CLOSE, MAIL_CMD_REMOVE_TEMP_FILE,
                        MAIL_CMD_TIMEOUT_TRIGGER_ON, MAIL_CMD_TIMEOUT_TRIGGER_OFF})
    EXPECT_TRUE(d.has(code)) << code;
  // Board commands come with the board side of the stand-in.
  for (uint16_t code : {MAIL_CMD_BOARD_UPDATE, MAIL_CMD_DNA_ID, MAIL_CMD_FLASH_READ})
    EXPECT_FALSE(d.has(code)) << code;
}

TEST(CardParsers, RingAndFaultNames) {
  EXPECT_EQ(parse_ring("high"), ring_id::high);
  EXPECT_EQ(parse_ring("low"), ring_id::low);
  EXPECT_FALSE(parse_ring("board"));
  EXPECT_STREQ(ring_name(ring_id::low), "low");
  EXPECT_EQ(parse_fault_kind("stale_first"), fault::kind::stale_first);
  EXPECT_EQ(parse_fault_kind("oversized"), fault::kind::oversized);
  // A part of a valid name such as stale_first is not enough; parsing wants the whole word.
  EXPECT_FALSE(parse_fault_kind("stale"));
  EXPECT_EQ(control_socket_path("/x"), "/x/cardsimd.sock");
}

}  // namespace cardsim_test
}  // namespace
