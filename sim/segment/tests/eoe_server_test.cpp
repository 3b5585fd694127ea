// The EoE server a slave description gets: fragments from the master
// reassembled into the endpoint's frames, out-of-sequence fragments dropped,
// set-IP-parameter requests recorded and answered, and the endpoint's frames
// cut into fragments behind SM1.
#include <gtest/gtest.h>

#include "frame_builder.h"
#include "ravnsim/segment/mailbox.h"
#include "ravnsim/segment/registers.h"

using namespace segtest;
using namespace ravnsim::segment;
using namespace ravnsim::slaves;

namespace {
namespace eoe_server_test {

constexpr uint16_t kStation = 0x1001;
// These must equal out_start and in_start in the bench's JSON, because write and read address the
// mailbox areas through them.
constexpr uint16_t kOut = 0x1000, kIn = 0x1200;

// One slave with an EoE endpoint, already in PREOP when the constructor returns. The tests act as
// master through write and read, and as the endpoint through seg.
struct bench {
  std::unique_ptr<segment> seg;
  std::unique_ptr<driver> d;
  uint16_t in_size;
  uint8_t counter = 0;

  explicit bench(uint16_t in = 128) : in_size(in) {
    std::string error;
    const std::string json = R"({"slaves":[{"name":"eoe","mailbox":{"out_start":"0x1000","out_size":256,
        "in_start":"0x1200","in_size":)" + std::to_string(in) + R"(,"protocols":["CoE","EoE"]},
        "eoe":{"mac":"02:00:00:00:00:01"}}]})";
    const auto bus = parse_json(json, &error);
    EXPECT_TRUE(bus) << error;
    seg = segment::create(*bus, &error);
    EXPECT_TRUE(seg) << error;
    d = std::make_unique<driver>(driver{*seg});
    // The station address is set by position first, since the commands after it use that address.
    // Both sync managers must be in place before PREOP is requested, because the mailbox runs
    // through them.
    d->one(phys(APWR, 0, reg::STATION_ADDRESS, le16(kStation)));
    d->one(phys(FPWR, kStation, reg::SM0, sm_record(kOut, 256, 0x26)));
    d->one(phys(FPWR, kStation, reg::SM0 + 8, sm_record(kIn, in, 0x22)));
    d->one(phys(FPWR, kStation, reg::AL_CONTROL, le16(AL_PREOP)));
    EXPECT_TRUE(d->until16(phys_read(FPRD, kStation, reg::AL_STATUS, 2), AL_PREOP, 3));
  }

  // One EoE telegram written into SM0.
  void write(std::vector<uint8_t> eoe) {
    // The mailbox counter cycles from 1 to 7 and skips 0: the first write sends 1, and 7 is
    // followed by 1 again.
    counter = static_cast<uint8_t>(counter % 7 + 1);
    const uint16_t n = static_cast<uint16_t>(eoe.size());
    // The six-byte mailbox header: the length of the data in little-endian order, three zero
    // bytes, then the type in the low and the counter in the high half of the last byte.
    std::vector<uint8_t> area = {uint8_t(n), uint8_t(n >> 8), 0, 0, 0, uint8_t(mailbox::TYPE_EOE | counter << 4)};
    area.insert(area.end(), eoe.begin(), eoe.end());
    // The whole area is written because a sync manager hands a mailbox over only when its last
    // byte is written. A telegram has to fit in the 250 bytes after the header.
    area.resize(256, 0);
    EXPECT_EQ(d->one(phys(FPWR, kStation, kOut, area)).wkc, 1);
    d->one(phys_read(FPRD, kStation, reg::AL_STATUS, 2));  // the slave's turn takes it
  }
  // The next message behind SM1 (header and data), empty when none.
  std::vector<uint8_t> read() {
    // Reads the full area, as the last byte frees the mailbox for the next message. An empty
    // mailbox leaves the working counter at 0.
    const datagram a = d->one(phys_read(FPRD, kStation, kIn, in_size));
    if (a.wkc != 1) return {};
    const size_t n = mailbox::HEADER + (a.data[0] | a.data[1] << 8);
    // The minimum keeps the end iterator inside the data even if the header claims more than the
    // area holds.
    return {a.data.begin(), a.data.begin() + std::min(n, a.data.size())};
  }
};

// Units are 32-byte blocks: the size of the whole frame, rounded up, in fragment 0, and the offset
// in later ones. Fragment 2 at offset 256 of frame 5 has info 2 + (8 << 6) + (5 << 12) = 0x5202,
// sent as 0x02, 0x52.
std::vector<uint8_t> header(uint8_t type, bool last, uint16_t fragment, uint16_t units, uint8_t frame_no,
                            uint8_t port = 0) {
  const uint16_t info = static_cast<uint16_t>((fragment & 0x3F) | (units & 0x3F) << 6 | (frame_no & 0x0F) << 12);
  return {uint8_t(type | port << 4), uint8_t(last ? 1 : 0), uint8_t(info), uint8_t(info >> 8)};
}

// The step of 13 repeats only after 256 bytes, so fragments joined in the wrong order show up in a
// comparison. The size must be at least 1, as the first byte is overwritten.
std::vector<uint8_t> frame(size_t size, uint8_t seed = 0) {
  std::vector<uint8_t> f(size);
  for (size_t i = 0; i < size; ++i) f[i] = static_cast<uint8_t>(i * 13 + seed);
  f[0] = 0x02;  // a unicast destination
  return f;
}

// The range at to at + n must lie within f; nothing here checks it.
std::vector<uint8_t> fragment(const std::vector<uint8_t> &h, const std::vector<uint8_t> &f, size_t at, size_t n) {
  std::vector<uint8_t> t = h;
  t.insert(t.end(), f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + n));
  return t;
}

TEST(EoEServer, FragmentsFromTheMasterBecomeTheEndpointsFrames) {
  bench b;
  EXPECT_EQ(b.seg->eoe_mac(0), (std::array<uint8_t, 6>{2, 0, 0, 0, 0, 1}));
  const auto f = frame(300);
  // 300 bytes round up to 10 blocks. The later fragments start at 128 and 256, which are 4 and 8
  // blocks.
  b.write(fragment(header(0, false, 0, 10, 5, 2), f, 0, 128));
  b.write(fragment(header(0, false, 1, 4, 5, 2), f, 128, 128));
  b.write(fragment(header(0, true, 2, 8, 5, 2), f, 256, 44));
  const auto got = b.seg->take_eoe_frames(0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].port, 2);
  EXPECT_EQ(got[0].data, f);
  EXPECT_TRUE(b.read().empty()) << "fragments get no answer";
  EXPECT_EQ(b.seg->eoe_counts(0).fragments_dropped, 0u);
}

TEST(EoEServer, AFragmentOutOfSequenceDropsTheFrameInProgress) {
  struct row {
    const char *name;
    std::vector<uint8_t> second;
  };
  const auto f = frame(200);
  // The fragment that would fit is number 1 at 2 blocks (64 bytes) of frame 1. Each row changes
  // just one of these three values.
  const row rows[] = {
      {"fragment number skipped", fragment(header(0, true, 2, 2, 1), f, 64, 136)},
      {"offset not the bytes so far", fragment(header(0, true, 1, 3, 1), f, 64, 136)},
      {"another frame number", fragment(header(0, true, 1, 2, 2), f, 64, 136)},
  };
  for (const row &r : rows) {
    // A new bench per row, so the drop counter starts at zero.
    bench b;
    b.write(fragment(header(0, false, 0, 7, 1), f, 0, 64));
    b.write(r.second);
    EXPECT_TRUE(b.seg->take_eoe_frames(0).empty()) << r.name;
    EXPECT_EQ(b.seg->eoe_counts(0).fragments_dropped, 1u) << r.name;
    // The next whole frame passes.
    b.write(fragment(header(0, true, 0, 7, 2), f, 0, 200));
    EXPECT_EQ(b.seg->take_eoe_frames(0).size(), 1u) << r.name;
  }
  bench big;
  const auto huge = frame(1600);
  // Eight fragments of 192 bytes make exactly 1536, and the last 64 bring the frame to 1600.
  // Fragment i starts at i * 6 blocks, and fragment 0 announces 1600 / 32 = 50.
  for (uint16_t i = 0; i < 9; ++i)
    big.write(fragment(header(0, i == 8, i, i == 0 ? 50 : i * 6, 1), huge, i * 192u, i < 8 ? 192 : 64));
  EXPECT_TRUE(big.seg->take_eoe_frames(0).empty()) << "beyond 1536 bytes";
  EXPECT_EQ(big.seg->eoe_counts(0).fragments_dropped, 1u);
}

TEST(EoEServer, IpParametersAreRecordedAsTheirFlagsSayAndAnswered) {
  bench b;
  std::vector<uint8_t> req = header(2, true, 0, 0, 0);
  // Addresses travel with their last octet first, so 1, 0, 77, 10 is read as 0x0A4D0001. The MAC
  // keeps its normal order.
  const std::vector<uint8_t> data = {0x0F, 0, 0, 0,                    // MAC, IP, mask, gateway
                                     2, 0, 0, 0, 0, 9,                 // MAC
                                     1, 0, 77, 10, 0, 255, 255, 255,  // IP 10.77.0.1, mask
                                     254, 0, 77, 10, 8, 8, 8, 8};     // gateway, DNS (not flagged)
  req.insert(req.end(), data.begin(), data.end());
  // The full parameter block has 58 bytes: flags 4, MAC 6, four addresses of 4, and a name of 32
  // that starts at offset 26.
  req.resize(4 + 58, 0);
  req[4 + 26] = 'x';  // DNS name, not flagged
  b.write(req);
  const eoe_ip_parameters p = b.seg->eoe_ip(0);
  EXPECT_TRUE(p.received);
  EXPECT_EQ(p.flags, 0x0Fu);
  EXPECT_EQ(p.mac, (std::array<uint8_t, 6>{2, 0, 0, 0, 0, 9}));
  EXPECT_EQ(p.ip, 0x0A4D0001u);
  EXPECT_EQ(p.mask, 0xFFFFFF00u);
  EXPECT_EQ(p.gateway, 0x0A4D00FEu);
  EXPECT_EQ(p.dns_server, 0u);
  EXPECT_EQ(p.dns_name, "");
  // After the mailbox header come type 3 for the response, the last-fragment flag and a 16-bit
  // result of 0.
  EXPECT_EQ(b.read(), (std::vector<uint8_t>{4, 0, 0, 0, 0, uint8_t(mailbox::TYPE_EOE | 1 << 4), 3, 1, 0, 0}));

  b.seg->set_eoe_ip_result(0, 5);
  b.write(req);
  const auto answer = b.read();
  ASSERT_EQ(answer.size(), 10u);
  EXPECT_EQ(answer[8], 5);

  b.write(header(7, true, 0, 0, 0));
  EXPECT_TRUE(b.read().empty()) << "other types are not answered";
  EXPECT_EQ(b.seg->eoe_counts(0).other_types, std::vector<uint8_t>{7});
}

TEST(EoEServer, TheEndpointsFramesAreCutToSm1) {
  bench b(128);  // 118 bytes of room: 96 per fragment
  const auto f = frame(250);
  ASSERT_TRUE(b.seg->send_eoe_frame(0, f));
  ASSERT_TRUE(b.seg->send_eoe_frame(0, frame(60, 1)));
  struct piece {
    size_t data;
    uint16_t fragment, units;
    bool last;
    uint8_t frame_no;
  };
  // 250 bytes are cut into 96 + 96 + 58. The first piece announces 8 blocks, the others start at
  // 96 / 32 = 3 and 192 / 32 = 6. The 60-byte frame fits in one piece and takes the next frame
  // number.
  const piece pieces[] = {{96, 0, 8, false, 0}, {96, 1, 3, false, 0}, {58, 2, 6, true, 0}, {60, 0, 2, true, 1}};
  std::vector<uint8_t> joined;
  for (const piece &p : pieces) {
    const auto m = b.read();
    ASSERT_EQ(m.size(), 6 + 4 + p.data);
    EXPECT_EQ(m[5] & 0x0F, mailbox::TYPE_EOE);
    const uint16_t info = static_cast<uint16_t>(m[8] | m[9] << 8);
    EXPECT_EQ(m[6] & 0x0F, 0);
    EXPECT_EQ((m[7] & 1) != 0, p.last);
    EXPECT_EQ(info & 0x3F, p.fragment);
    EXPECT_EQ((info >> 6) & 0x3F, p.units);
    EXPECT_EQ(info >> 12, p.frame_no);
    if (p.frame_no == 0) joined.insert(joined.end(), m.begin() + 10, m.end());
  }
  EXPECT_EQ(joined, f);
  EXPECT_TRUE(b.read().empty());

  // A bounded queue: what does not fit is dropped and counted.
  size_t sent = 0;
  while (b.seg->send_eoe_frame(0, frame(60))) ++sent;
  // The queue was read empty just before, so sent is its whole capacity. The refused send that
  // ends the loop is the one drop counted below.
  EXPECT_EQ(sent, 256u);
  EXPECT_EQ(b.seg->eoe_counts(0).frames_dropped, 1u);
  EXPECT_FALSE(b.seg->send_eoe_frame(0, frame(1537)));
}

}  // namespace eoe_server_test
}  // namespace
