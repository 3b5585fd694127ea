// The run-state analyser's arithmetic: version checks, ring lines, the PDO
// status table and descriptors from card memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "busscope.h"
#include "ravn/layout/mailbox.h"
#include "ravn/layout/pdo.h"

namespace {
namespace analyser_test {

using namespace cardtool::scope;

// The match can't be read off the compatible version alone: mailbox words 3, 0x01000003 and 2 with
// PDO word 0x00060000 all give 0x06000000, yet only the first matches. A top byte of 4 in the PDO
// word changes neither result.
TEST(Analyser, VersionChecks) {
  struct row {
    uint32_t mailbox, pdo;
    bool match;
    uint32_t compatible;
  };
  const row rows[] = {
      {3, 0x00060000, true, 0x06000000},
      {3, 0x04060000, true, 0x06000000},
      {0x01000003, 0x00060000, false, 0x06000000},  // a non-zero top byte fails
      {3, 0x00060001, false, 0x00000600},
      {2, 0x00060000, false, 0x06000000},
      {3, 0x00030000, false, 0x03000000},
      {3, 0x04000000, false, 0x01000000},
  };
  for (const row &r : rows) {
    EXPECT_EQ(versions_match(r.mailbox, r.pdo), r.match) << std::hex << r.mailbox << " " << r.pdo;
    EXPECT_EQ(pdo_compatible_version(r.pdo), r.compatible) << std::hex << r.pdo;
  }
}

TEST(Analyser, RingLines) {
  struct row {
    uint32_t r, w, unit, mask, entries;
    const char *line;
  };
  // The fill is w - r in 32 bits, printed signed, so it survives the wrap: 1 - 0xFFFFFFFF is 2.
  // The last column is base + entries + ((r - 1) & mask) * unit. In the first row slot 31 gives
  // 0xF001000 + 0x6423C + 31 * 0x410 = 0xF06D02C; in the second, 0x20 & 0x1F is slot 0.
  const row rows[] = {
      // An empty ring: fill 0, "last" at the slot before the read index.
      {0, 0, 0x410, 0x1F, 0x6423C, "|Sock    TX|0x       0|0x       0|001040|0x0000001F|     0|0x0F06D02C|\r\n"},
      {0x21, 0x23, 0x410, 0x1F, 0x6423C, "|Sock    TX|0x      21|0x      23|001040|0x0000001F|     2|0x0F06523C|\r\n"},
      // A read index newer than the write index shows a negative fill.
      {5, 3, 0x19000, 0, 0x21C, "|Sock    TX|0x       5|0x       3|102400|0x00000000|    -2|0x0F00121C|\r\n"},
      {0xFFFFFFFF, 0x1, 0x1000, 0x7F, 0x14B370, "|Sock    TX|0xFFFFFFFF|0x       1|004096|0x0000007F|     2|0x0F1CA370|\r\n"},
  };
  for (const row &r : rows)
    EXPECT_EQ(ring_line("Sock    TX", r.r, r.w, r.unit, r.mask, r.entries, 0xF001000), r.line);
}

TEST(Analyser, DescriptorsOutsideTheBlockAreNeverRead) {
  std::vector<uint8_t> block(MAILBOX_BLOCK_SIZE);
  // Eight bytes must fit behind the offset: size - 8 passes, size - 4 doesn't. 0xFFFFFFF8 + 8
  // wraps to 0 in 32 bits, so an end computed that way would look valid. 0x20E lies inside the
  // block but is no multiple of 4.
  const uint32_t offsets[] = {0x20C, MAILBOX_BLOCK_SIZE - 8, MAILBOX_BLOCK_SIZE - 4, 0xFFFFFFF8, 0x20E};
  const bool ok[] = {true, true, false, false, false};
  for (size_t i = 0; i < std::size(offsets); ++i) {
    std::memcpy(block.data() + MAIL_DESC_HIGH_REQUEST, &offsets[i], 4);
    busscope::ring r;
    EXPECT_EQ(ring_from_descriptor(block.data(), MAIL_DESC_HIGH_REQUEST, &r), ok[i]) << i;
    // A refused descriptor leaves the index pointer null; an accepted one sets it.
    EXPECT_EQ(r.index != nullptr, ok[i]) << i;
  }
}

// A PDO module record with some words set, a configuration block and a PI
// information record with the given slave count.
struct pdo_fixture {
  // Zeroed, so counters not set below print as 0; held as 32-bit words, so the byte pointers
  // handed out by table() are aligned for word reads.
  std::vector<uint32_t> pdo = std::vector<uint32_t>(sizeof(pdo_module) / 4);
  std::vector<uint32_t> config = std::vector<uint32_t>(256);
  uint16_t slaves = 0;

  pdo_fixture(uint32_t version, uint16_t n) : slaves(n) {
    pdo[0] = version;
    // Word 1 comes out as output_size and word 7 as heartbeat_cnt; words 269386 and 269387 are
    // slave states 0 and 1.
    pdo[1] = 3;
    pdo[5] = 1;
    pdo[7] = 0x77;
    pdo[269386] = 0xFFFFFFFF;
    pdo[269387] = 0x1;
    // Word 101, byte 404, must print as 0x00001234.
    config[400 / 4 + 1] = 0x1234;  // channel 1's board heartbeat
  }
  std::string table() {
    // Only a 16-bit count stands behind the slaves pointer, so the table may read no more than two
    // bytes there. The last argument is the base of the printed addresses: 0x0F2C4E48 lies 0xC4248
    // above it.
    return pdo_status_table(reinterpret_cast<const uint8_t *>(pdo.data()),
                            reinterpret_cast<const uint8_t *>(config.data()), 1,
                            reinterpret_cast<const uint8_t *>(&slaves), 0xF200C00);
  }
};

// One state word covers 32 slaves: 33 slaves need two words, 2 need one and 0 need none.
TEST(Analyser, SlaveStatePairsFollowTheSlaveCount) {
  const std::string with33 = pdo_fixture(PDO_VERSION_WORD_6, 33).table();
  EXPECT_NE(with33.find("|     slave active     |    33    |   slave state[0]    |0xFFFFFFFF|"),
            std::string::npos) << with33;
  // Cells fill two to a row, so the second state word pushes output_size into the right-hand
  // column.
  EXPECT_NE(with33.find("|    slave state[1]    |0x00000001|     output_size     |    3     |"),
            std::string::npos) << with33;
  EXPECT_EQ(with33.find("slave state[2]"), std::string::npos);
  EXPECT_EQ(pdo_fixture(PDO_VERSION_WORD_6, 0).table().find("slave state"), std::string::npos);
  // A record version below 4 carries no states: a blank cell.
  const std::string old = pdo_fixture(0x00060000, 33).table();
  EXPECT_EQ(old.find("slave state"), std::string::npos);
}

// One state word makes 17 cells, an odd number, so the last row ends in a blank pair.
TEST(Analyser, PdoStatusTable) {
  EXPECT_EQ(pdo_fixture(PDO_VERSION_WORD_6, 2).table(),
            "|----------------------|----------|---------------------|----------|\n"
            "| PDO module(hw addr)  |0x0F2C4E48|PDO module(pi enable)|0x00000001|\n"
            "|PDO module(board dead)|    no    |    heartbeat_cnt    |0x00000077|\n"
            "| board_heartbeat_cnt  |0x00001234| PDO module(hw addr) |0x0F2C4E48|\n"
            "|     slave active     |    2     |   slave state[0]    |0xFFFFFFFF|\n"
            "|     output_size      |    3     |   output_workcnt    |    0     |\n"
            "| output_fast_workcnt  |    0     |   output_drop_cnt   |    0     |\n"
            "|output_shadow_hw_addr |0x0F2C7F70|     input_size      |    0     |\n"
            "|    input_workcnt     |    0     |   input_drop_cnt    |    0     |\n"
            "| input_shadow_hw_addr |0x0F2C4F70|                     |          |\n"
            "|----------------------|----------|---------------------|----------|\n\n");
}

}  // namespace analyser_test
}  // namespace
