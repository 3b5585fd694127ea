// CoE SDO and FoE through the host library against the simulated card's
// slaves: object dictionaries, complete access, aborts and their texts, size
// limits, FoE round trips, the staging file's removal after failures, and FoE
// on both channels at once.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/services_env.h"

using namespace svctest;
using chantest::answer;
using chantest::bytes;
using ravnsim::card::fault;
using ravnsim::card::ring_id;
using ravnsim::slaves::bus_description;
using ravnsim::slaves::slave;
namespace fs = std::filesystem;

namespace {
namespace services_sdo_foe_itest {

constexpr uint16_t kLoopSlave = 3;  // has 0x1000:0 = 0x192 and 0x1018:1 in the fixture

// Slave 1 gets a record 0x6000 with three entries and a 256-byte object.
void add_objects(bus_description &bus) {
  // Subindex 0 holds the number of entries as a single byte. The entries are 2, 4 and 3 bytes
  // long, so complete access gives 9 bytes from subindex 1 and 10 from subindex 0.
  auto &od = bus.slaves[1].od;
  od[slave::od_key(0x6000, 0)] = {3};
  od[slave::od_key(0x6000, 1)] = {0x11, 0x22};
  od[slave::od_key(0x6000, 2)] = {0x33, 0x44, 0x55, 0x66};
  od[slave::od_key(0x6000, 3)] = {'a', 'b', 'c'};
  od[slave::od_key(0x2000, 1)] = std::vector<uint8_t>(256, 0x5A);
}

// Returns the bytes received, with the status going out through the pointer. The length carries
// the capacity in and the received size out, and the buffer is cut to it. A failed call must bring
// the length back as 0 for the result to be empty, which AbortsAndTheirTexts checks with a
// capacity of 2.
std::vector<uint8_t> upload(ECAT_HANDLE h, uint16_t slave, uint16_t index, uint8_t sub,
                            uint8_t complete, int *status, uint32_t capacity = 512) {
  std::vector<uint8_t> buf(capacity);
  uint32_t len = capacity;
  *status = EcatCoeSDOUploadEx(h, slave, index, sub, complete, &len, buf.data(), 1000);
  buf.resize(len);
  return buf;
}

// Takes the oldest error text off the card, so a second call gets the next one. On failure the
// result is an empty string, and the status tells that apart from an empty text.
std::string last_error(ECAT_HANDLE h, int *status) {
  char text[256];
  uint32_t len = sizeof text;
  *status = EcatGetLastError(h, text, sizeof text, &len);
  return *status == 0 ? std::string(text, strnlen(text, len)) : std::string();
}

TEST(ServicesSdo, UploadAndDownloadOnTheObjectDictionary) {
  services_env s;
  ASSERT_NO_FATAL_FAILURE(s.run());
  int st = -1;
  EXPECT_EQ(upload(s.h, kLoopSlave, 0x1000, 0, 0, &st), bytes(uint32_t{0x192}));
  EXPECT_EQ(st, 0);
  const uint32_t v = 0x12345678;
  // Discards the upload's request, so exactly one request, the download, is expected below.
  s.taken(ring_id::high);
  ASSERT_EQ(EcatCoeSDODownload(s.h, kLoopSlave, 0x1000, 0, sizeof v, &v, 1000), 0);
  const auto caps = s.taken(ring_id::high);
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].cmd, MAIL_CMD_SDO_DOWNLOAD);
  // {slave, index, subindex, complete access, 0, length, time-out} + data
  EXPECT_EQ(caps[0].payload, bytes(kLoopSlave, uint16_t{0x1000}, uint8_t{0}, uint8_t{0},
                                   uint16_t{0}, uint32_t{4}, uint32_t{1000}, v));
  uint32_t back = 0, len = sizeof back;
  ASSERT_EQ(EcatCoeSDOUpload(s.h, kLoopSlave, 0x1000, 0, &len, &back, 1000), 0);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(back, v);
  // The upload request is the header with the capacity, then 256 zero bytes.
  auto up = s.taken(ring_id::high);
  ASSERT_EQ(up.size(), 1u);
  // The size does not depend on the capacity: 16 bytes of header and 256 of data area are sent
  // even though only 4 bytes are asked for.
  EXPECT_EQ(up[0].length, 272u);
  EXPECT_EQ(std::vector<uint8_t>(up[0].payload.begin(), up[0].payload.begin() + 16),
            bytes(kLoopSlave, uint16_t{0x1000}, uint8_t{0}, uint8_t{0}, uint16_t{0}, uint32_t{4},
                  uint32_t{1000}));
  // The model keeps it.
  s.slaves().with_slave(kLoopSlave, [&](slave &sl) {
    // The slave's dictionary is read directly, which shows that the value arrived in the slave and
    // was not just returned by the card.
    EXPECT_EQ(sl.od[slave::od_key(0x1000, 0)], bytes(v));
  });
}

TEST(ServicesSdo, CompleteAccess) {
  services_env s;
  ASSERT_NO_FATAL_FAILURE(s.run(add_objects));
  int st = -1;
  // Complete access from subindex 1 joins the entries in order without gaps: 2 + 4 + 3 = 9 bytes.
  EXPECT_EQ(upload(s.h, 1, 0x6000, 1, 1, &st),
            (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 'a', 'b', 'c'}));
  EXPECT_EQ(st, 0);
  EXPECT_EQ(upload(s.h, 1, 0x6000, 0, 1, &st).size(), 10u);
  // The card splits these nine bytes by the sizes the entries already have: {1, 2}, {3, 4, 5, 6}
  // and {'x', 'y', 'z'}. Reading subindex 2 alone therefore gives {3, 4, 5, 6}.
  const std::vector<uint8_t> all = {1, 2, 3, 4, 5, 6, 'x', 'y', 'z'};
  ASSERT_EQ(EcatCoeSDODownloadEx(s.h, 1, 0x6000, 1, 1, 9, all.data(), 1000), 0);
  EXPECT_EQ(upload(s.h, 1, 0x6000, 2, 0, &st), (std::vector<uint8_t>{3, 4, 5, 6}));
  // A complete write of the wrong length changes nothing.
  EXPECT_EQ(EcatCoeSDODownloadEx(s.h, 1, 0x6000, 1, 1, 8, all.data(), 1000),
            ravnsim::card::CARD_SDO_ABORTED);
  EXPECT_EQ(upload(s.h, 1, 0x6000, 1, 1, &st), all);
  // The text is compared letter by letter, with "math" as the card spells it. The check on the
  // status is left to the read above, since a failed fetch would give an empty string here.
  EXPECT_EQ(last_error(s.h, &st),
            "Transition aborted: 0x6000:1: Data type does not math, length of service "
            "parameter does not math.");
}

TEST(ServicesSdo, AbortsAndTheirTexts) {
  services_env s;
  ASSERT_NO_FATAL_FAILURE(s.run());
  // A null text means that the case must leave no text on the card. That holds for slave 99, where
  // no SDO transfer takes place.
  struct abort_case {
    uint16_t slave, index;
    uint8_t sub;
    bool download;
    int status;
    const char *text;
  };
  const abort_case cases[] = {
      {kLoopSlave, 0x2FFF, 0, false, 0x8019,
       "Transition aborted: 0x2fff:0: The object does not exist in the object directory."},
      {kLoopSlave, 0x1000, 7, false, 0x8019, "Transition aborted: 0x1000:7: SubIndex does not exist."},
      {kLoopSlave, 0x2FFF, 0, true, 0x8019,
       "Transition aborted: 0x2fff:0: The object does not exist in the object directory."},
      // Slave 0 has no 0x1018 of its own: the identity answers, read-only.
      {0, 0x1018, 2, true, 0x8019, "Transition aborted: 0x1018:2: Attempt to write to read only object."},
      {99, 0x1000, 0, false, 0x800A, nullptr},
      {99, 0x1000, 0, true, 0x800A, nullptr},
  };
  for (const abort_case &c : cases) {
    // Names the case in a failure message, for example "0 0x1018:2". The subindex is cast because
    // a uint8_t would print as a character.
    SCOPED_TRACE(testing::Message() << c.slave << " 0x" << std::hex << c.index << ":" << int(c.sub));
    int st = -1;
    const uint32_t v = 1;
    if (c.download)
      st = EcatCoeSDODownload(s.h, c.slave, c.index, c.sub, sizeof v, &v, 1000);
    else
      upload(s.h, c.slave, c.index, c.sub, 0, &st);
    EXPECT_EQ(st, c.status);
    int text_status = -1;
    // The text has to be fetched in each round. One left behind would be the oldest in the next
    // round and would be compared with the wrong case.
    const std::string text = last_error(s.h, &text_status);
    if (c.text) {
      EXPECT_EQ(text_status, 0);
      EXPECT_EQ(text, c.text);
    } else {
      EXPECT_EQ(text_status, ravnsim::card::CARD_NO_MORE_ITEMS);
    }
  }
  int st = -1;
  // The fixture gives slave 0 no object 0x1018, so the card builds the answer from the slave's
  // identity.
  EXPECT_EQ(upload(s.h, 0, 0x1018, 1, 0, &st), bytes(uint32_t{2}));  // the vendor id
  // One count byte and four 4-byte identity values make 17 bytes.
  EXPECT_EQ(upload(s.h, 0, 0x1018, 0, 1, &st).size(), 17u);
  // A value longer than the caller's capacity is refused.
  EXPECT_TRUE(upload(s.h, kLoopSlave, 0x1000, 0, 0, &st, 2).empty());
  // The object has 4 bytes and the room is 2. The value is refused whole, not cut as the error
  // texts are.
  EXPECT_EQ(st, ravnsim::card::CARD_BUFFER_LIMIT);
}

TEST(ServicesSdo, SizeLimits) {
  services_env s;
  ASSERT_NO_FATAL_FAILURE(s.run(add_objects));
  // One byte more than the limit, so the refused call with 257 names no more bytes than the buffer
  // holds.
  const std::vector<uint8_t> big(257, 0xC3);
  s.taken(ring_id::high);
  ASSERT_EQ(EcatCoeSDODownload(s.h, 1, 0x2000, 1, 256, big.data(), 1000), 0);
  auto caps = s.taken(ring_id::high);
  ASSERT_EQ(caps.size(), 1u);
  // 16 bytes of header and 256 of data: the largest download fills the data area exactly.
  EXPECT_EQ(caps[0].length, 272u);
  EXPECT_EQ(EcatCoeSDODownload(s.h, 1, 0x2000, 1, 257, big.data(), 1000),
            PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(EcatCoeSDODownload(s.h, 1, 0x2000, 1, 4, nullptr, 1000), PCI_ECAT_INVALID_ARGUMENT);
  uint32_t len = 4;
  EXPECT_EQ(EcatCoeSDOUpload(s.h, 1, 0x2000, 1, nullptr, nullptr, 1000), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(EcatCoeSDOUpload(s.h, 1, 0x2000, 1, &len, nullptr, 1000), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(EcatCoeSDOUpload(nullptr, 1, 0x2000, 1, &len, &len, 1000), PCI_ERR_INVALID_HANDLE);
  // The size 0 and the null data do not matter here, because the handle is reported first.
  EXPECT_EQ(EcatCoeSDODownload(nullptr, 1, 0x2000, 1, 0, nullptr, 1000), PCI_ERR_INVALID_HANDLE);
  EXPECT_TRUE(s.taken(ring_id::high).empty());
  int st = -1;
  // The object still holds the 256 bytes of the accepted download, so the refused calls changed
  // nothing. The end iterator minus one leaves out the 257th byte of the buffer.
  EXPECT_EQ(upload(s.h, 1, 0x2000, 1, 0, &st), std::vector<uint8_t>(big.begin(), big.end() - 1));
}

// ---- FoE ------------------------------------------------------------------------------------

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  // The i * 31 part alone repeats every 256 bytes. The i / 997 part shifts it by one every 997
  // bytes, so a block that lands 1024 bytes away from its place no longer matches.
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(seed + i * 31 + i / 997);
  return v;
}

// The stream is a temporary and closes at the end of the statement, so the file is complete before
// the library opens it. Empty data still creates the file or cuts an old one to nothing.
void write_file(const fs::path &p, const std::vector<uint8_t> &data) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The name under which the host library stages a transfer on the card. The tests look for it there
// and expect it to be gone after each call.
constexpr char kTemp[] = "__foe_temp.bin";

TEST(ServicesFoe, WriteThenReadReturnsTheSameFile) {
  services_env s;
  ASSERT_NO_FATAL_FAILURE(s.run());
  // Several file chunks, and a last one that is not full.
  const auto data = pattern(3 * MAIL_FILE_CHUNK + 4321, 9);
  const fs::path src = fs::path(s.env.dir) / "fw.bin", back = fs::path(s.env.dir) / "back.bin";
  write_file(src, data);
  s.taken(ring_id::low);
  // The write has three steps: the file is copied to the card in chunks under the staging name,
  // the card sends it to the slave, and the staging file is removed. The checks below follow that
  // order.
  ASSERT_EQ(EcatFoEWrite(s.h, 2, src.c_str(), "firmware.efw"), 0);
  EXPECT_EQ(commands(s.card().captures()).front(), MAIL_CMD_FILE_OPEN);
  // The whole list is compared, so an extra, a missing or a swapped command fails as well.
  EXPECT_EQ(commands(s.taken(ring_id::low)),
            (std::vector<uint16_t>{MAIL_CMD_FOE_WRITE, MAIL_CMD_REMOVE_TEMP_FILE}));
  EXPECT_FALSE(fs::exists(s.env.card_file(0, kTemp)));
  s.slaves().with_slave(2, [&](slave &sl) { EXPECT_TRUE(sl.foe["firmware.efw"] == data); });

  ASSERT_EQ(EcatFoERead(s.h, 2, back.c_str(), "firmware.efw"), 0);
  EXPECT_EQ(commands(s.taken(ring_id::low)),
            (std::vector<uint16_t>{MAIL_CMD_FOE_READ, MAIL_CMD_REMOVE_TEMP_FILE}));
  EXPECT_FALSE(fs::exists(s.env.card_file(0, kTemp)));
  // EXPECT_TRUE on the comparison keeps a mismatch from printing the vectors.
  EXPECT_TRUE(read_file(back) == data);

  // The request names the staging file and the slave's file.
  ASSERT_EQ(EcatFoERead(s.h, 2, back.c_str(), "firmware.efw"), 0);
  const auto req = s.taken(ring_id::low).front();
  // 2 bytes for the slave and two name fields of 128 bytes make 258, so the names start at bytes 2
  // and 130. With its terminator, a name can have at most 127 characters.
  ASSERT_EQ(req.payload.size(), 258u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(req.payload.data() + 2)), kTemp);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(req.payload.data() + 130)), "firmware.efw");

  // An empty file goes both ways too.
  write_file(src, {});
  // A file without data still has to be created on the slave; otherwise the read that follows
  // would find no such file.
  ASSERT_EQ(EcatFoEWrite(s.h, 1, src.c_str(), "empty"), 0);
  ASSERT_EQ(EcatFoERead(s.h, 1, back.c_str(), "empty"), 0);
  EXPECT_TRUE(read_file(back).empty());
}

TEST(ServicesFoe, FailuresStillRemoveTheStagingFile) {
  services_env s;
  ASSERT_NO_FATAL_FAILURE(s.run());
  const fs::path src = fs::path(s.env.dir) / "fw.bin", back = fs::path(s.env.dir) / "back.bin";
  write_file(src, pattern(5000, 1));
  s.taken(ring_id::low);

  // The slave has no such file: the card's status comes back.
  EXPECT_EQ(EcatFoERead(s.h, 2, back.c_str(), "missing.bin"), ravnsim::card::CARD_CANNOT_OPEN_FILE);
  EXPECT_EQ(commands(s.taken(ring_id::low)),
            (std::vector<uint16_t>{MAIL_CMD_FOE_READ, MAIL_CMD_REMOVE_TEMP_FILE}));
  int st = -1;
  EXPECT_EQ(last_error(s.h, &st), "FoE read of \"missing.bin\" from slave 2: no such file");
  // Fetching the text sends a request of its own on the low ring, which would otherwise show up in
  // the next list of commands.
  s.taken(ring_id::low);

  // The card refuses the staging file: no FoE write, the removal all the same.
  fault refuse = answer(MAIL_CMD_FILE_OPEN, 0x8051);
  // The host tries the download more than once. With fewer refusals than tries, a later one would
  // get through and the write would succeed.
  refuse.count = 5;  // every download attempt
  s.card().inject(ring_id::high, refuse);
  EXPECT_EQ(EcatFoEWrite(s.h, 2, src.c_str(), "fw.bin"), 0x8051);
  EXPECT_EQ(commands(s.taken(ring_id::low)), (std::vector<uint16_t>{MAIL_CMD_REMOVE_TEMP_FILE}));

  // The card fails while the host fetches the staging file: its status, not -1.
  ASSERT_EQ(EcatFoEWrite(s.h, 2, src.c_str(), "fw.bin"), 0);
  s.taken(ring_id::low);
  s.card().inject(ring_id::high, answer(MAIL_CMD_FILE_READ, 0x8052));
  // The removal that follows succeeds, yet the call must return the earlier failure. A clean-up
  // step must not replace the status of the step that failed.
  EXPECT_EQ(EcatFoERead(s.h, 2, back.c_str(), "fw.bin"), 0x8052);
  EXPECT_EQ(commands(s.taken(ring_id::low)),
            (std::vector<uint16_t>{MAIL_CMD_FOE_READ, MAIL_CMD_REMOVE_TEMP_FILE}));
  EXPECT_FALSE(fs::exists(s.env.card_file(0, kTemp)));

  // The slave refuses the file: the removal follows.
  s.card().inject(ring_id::low, answer(MAIL_CMD_FOE_WRITE, 0x8330));
  // Here the staging file was already complete on the card, so the removal has a real file to
  // delete, and 0x8330 must still be what the caller gets.
  EXPECT_EQ(EcatFoEWrite(s.h, 2, src.c_str(), "fw.bin"), 0x8330);
  EXPECT_EQ(commands(s.taken(ring_id::low)),
            (std::vector<uint16_t>{MAIL_CMD_FOE_WRITE, MAIL_CMD_REMOVE_TEMP_FILE}));
  EXPECT_FALSE(fs::exists(s.env.card_file(0, kTemp)));
}

TEST(ServicesFoe, LimitsCheckedBeforeAnyExchange) {
  services_env s;
  ASSERT_NO_FATAL_FAILURE(s.run());
  const fs::path dir(s.env.dir);
  // 128 characters are one too many for a 128-byte field with its terminator, and 127 just fit.
  const std::string long_name(128, 'n'), ok_name(127, 'n');
  write_file(dir / "small", {1, 2, 3});
  // 25 MiB exactly is accepted (shown by the card's refusal of the staging
  // file), one byte more is not; the files are sparse.
  const fs::path at_limit = dir / "at_limit", over = dir / "over";
  write_file(at_limit, {});
  write_file(over, {});
  // 0x1900000 is 25 * 1024 * 1024. Growing the file by resizing sets its length without writing
  // the data.
  fs::resize_file(at_limit, 0x1900000);
  fs::resize_file(over, 0x1900001);
  s.card().clear_captures();
  EXPECT_EQ(EcatFoEWrite(s.h, 1, over.c_str(), "x"), PCI_ERR_FOE_TOO_BIG);
  EXPECT_EQ(EcatFoEWrite(s.h, 1, (dir / "none").c_str(), "x"), PCI_ECAT_CANNOT_OPEN_FILE);
  EXPECT_EQ(EcatFoEWrite(s.h, 1, (dir / "small").c_str(), long_name.c_str()), PCI_ERR_NAME_TOO_LONG);
  EXPECT_EQ(EcatFoERead(s.h, 1, (dir / "back").c_str(), long_name.c_str()), PCI_ERR_NAME_TOO_LONG);
  EXPECT_EQ(EcatFoERead(s.h, 1, nullptr, "x"), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(EcatFoEWrite(s.h, 1, (dir / "small").c_str(), nullptr), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(EcatFoERead(nullptr, 1, "a", "b"), PCI_ERR_INVALID_HANDLE);
  EXPECT_EQ(EcatFoEWrite(nullptr, 1, "a", "b"), PCI_ERR_INVALID_HANDLE);
  // Covers all the refused calls above: each one failed in the host library without sending a
  // request or leaving a staging file to remove.
  EXPECT_TRUE(s.card().captures().empty());

  fault refuse = answer(MAIL_CMD_FILE_OPEN, 0x8051);
  refuse.count = 5;
  s.card().inject(ring_id::high, refuse);
  // The refusal's 0x8051 in place of PCI_ERR_FOE_TOO_BIG proves that the size check passed,
  // without 25 MiB having to travel.
  EXPECT_EQ(EcatFoEWrite(s.h, 1, at_limit.c_str(), "x"), 0x8051);
  // A name of 127 characters travels.
  ASSERT_EQ(EcatFoEWrite(s.h, 1, (dir / "small").c_str(), ok_name.c_str()), 0);
  s.slaves().with_slave(1, [&](slave &sl) { EXPECT_EQ(sl.foe[ok_name].size(), 3u); });
}

// Both channels stage their transfers under the same card name; each channel
// keeps its own folder, so the transfers do not meet.
TEST(ServicesFoe, BothChannelsAtOnce) {
  services_env s;
  ASSERT_NO_FATAL_FAILURE(s.run());
  ECAT_HANDLE h1 = nullptr;
  // Opens channel 1 of the same board next to the fixture's own handle. It has to be brought up
  // separately before any transfer.
  ASSERT_EQ(EcatOpen(&h1, "ID0", 1), 0);
  ASSERT_NO_FATAL_FAILURE(s.run_channel(1, h1));
  const fs::path dir(s.env.dir);
  // Each thread writes only its own element, and the values are read after both joins, so no lock
  // is needed.
  int failures[2] = {0, 0};
  auto worker = [&](int ch, ECAT_HANDLE h) {
    for (int i = 0; i < 4; ++i) {
      // Lengths and seeds differ between the channels and between the rounds: channel 0 sends 0 to
      // 3 bytes beyond two chunks, channel 1 sends 100 to 103. Data from the other channel or from
      // an earlier round therefore cannot pass as correct.
      const auto data = pattern(2 * MAIL_FILE_CHUNK + 100 * ch + i, static_cast<uint8_t>(ch * 7 + i));
      // The local files carry the channel number so that the threads do not overwrite each
      // other's. Only the names on the card and on the slave are the same.
      const fs::path src = dir / ("src" + std::to_string(ch)), back = dir / ("back" + std::to_string(ch));
      write_file(src, data);
      // A failed write skips the read, so a round adds at most one failure, whichever step went
      // wrong.
      if (EcatFoEWrite(h, 2, src.c_str(), "same.bin") != 0 ||
          EcatFoERead(h, 2, back.c_str(), "same.bin") != 0 || read_file(back) != data)
        ++failures[ch];
    }
  };
  std::thread a(worker, 0, s.h), b(worker, 1, h1);
  // Both threads must have ended before the counters are read and before h1 is closed, since the
  // second worker uses that handle.
  a.join();
  b.join();
  EXPECT_EQ(failures[0], 0);
  EXPECT_EQ(failures[1], 0);
  EXPECT_EQ(EcatClose(h1), 0);
}

}  // namespace services_sdo_foe_itest
}  // namespace
