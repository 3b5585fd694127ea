// The FoE engine through the mailbox face with hand-built telegrams: the
// bytes of every request, the read and write tables, the counter on a
// repeated build, the ring's edges, BUSY, errors, time-outs, stop, and the
// client's answers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "osal/osal_clock.h"
#include "tests/foe_support.h"

namespace {
namespace foe_engine_test {

using namespace ravn::test;
using ravn::osal::ManualClock;
using ravn::osal::ScopedClock;

// The 12 bytes taken off are the 6-byte mailbox header and the 6-byte FoE header (opcode, a
// reserved byte and a 32-bit field), which leaves 116. A DATA of 116 bytes is therefore a full
// packet in the default layout, and anything shorter ends the file.
constexpr uint16_t kData = 128 - 12;  // DATA bytes in a 128-byte area

// The first n bytes as a new vector. n must not exceed v.size(), since nothing here checks it.
std::vector<uint8_t> head(const std::vector<uint8_t>& v, size_t n) { return {v.begin(), v.begin() + n}; }

// The table pins the mapping from access bits to opcode: read gives 1, write gives 2, and with
// both bits set (3) the write wins.
TEST(FoERequests, RRQAndWRQCarryPasswordAndNameAndAreConfirmedThenPolled) {
  struct Row {
    uint16_t access;
    uint8_t opcode;
  };
  for (const Row row : {Row{ECAT_FOE_OPEN_READ, 1}, Row{ECAT_FOE_OPEN_WRITE, 2}, Row{3, 2}}) {
    SCOPED_TRACE(row.access);
    FoERig rig;
    // With the no-wait bit the open only queues the request and returns. The test makes the
    // mailbox passes itself on this same thread, so each step of the transfer happens at a known
    // call.
    ASSERT_EQ(EcatFoEClientOpen(rig.foe, "fw.efw", 0x11223344, row.access | ECAT_FOE_OPEN_NOWAIT), ECAT_S_OK);
    // Throughout these tests 254 means the engine has something to build and 255 means it has
    // nothing to send, so the priority shows whether the next pass will write.
    EXPECT_EQ(rig.priority(), 254);
    const auto seen = rig.pass();
    // The 32-bit field after the opcode carries the password in a request. The name follows it
    // without a terminating NUL.
    EXPECT_EQ(seen.body(), foe(row.opcode, 0x11223344, bytes("fw.efw")));
    // Byte 5 of the mailbox header holds the protocol type in its low four bits. The counter sits
    // above them and has to be masked off.
    EXPECT_EQ(seen.written[5] & 0x0F, ECAT_MAILBOX_TYPE_FOE);
    EXPECT_FALSE(seen.read);
    // Confirmed: the next pass only reads.
    const auto poll = rig.pass();
    EXPECT_TRUE(poll.written.empty());
    EXPECT_TRUE(poll.read);
  }
}

// A write that was not confirmed may still have reached the slave. The repeat has to be the
// identical telegram with the identical counter, so that the slave can tell it from a new request.
TEST(FoERequests, AnUnconfirmedBuildGoesAgainWithTheSameCounterAndPassword) {
  FoERig rig;
  ASSERT_EQ(EcatFoEClientOpen(rig.foe, "a", 7, ECAT_FOE_OPEN_WRITE | ECAT_FOE_OPEN_NOWAIT), ECAT_S_OK);
  // The second argument of pass is the result of the cyclic write: 0 leaves the telegram
  // unconfirmed, while the default confirms it.
  const auto first = rig.pass({}, 0);
  // The flag stays set while the sent telegram has no confirmation and makes the next build reuse
  // the old counter. It is back at 0 once the second pass is confirmed.
  EXPECT_EQ(rig.foe->counterSaved, 1);
  EXPECT_EQ(rig.foe->repeat, 0);
  const auto second = rig.pass();
  EXPECT_EQ(second.body(), first.body());
  EXPECT_EQ(second.counter(), first.counter());
  EXPECT_EQ(rig.foe->repeat, 0) << "the confirmation is a new step";
  EXPECT_EQ(rig.foe->counterSaved, 0);
}

TEST(FoERead, DataIsAcknowledgedPacketByPacketAndAShortOneEndsTheFile) {
  FoERig rig;
  rig.open_read();
  // 242 bytes make packets of 116, 116 and 10, so the third is the short one that ends the read.
  const auto file = random_bytes(2 * kData + 10, 3);
  // A pass that hands in a DATA does not send its ACK as well. The ACK is built by the following
  // pass, which is why deliveries and checks alternate here.
  auto p1 = rig.pass(foe(3, 1, head(file, kData)));
  EXPECT_TRUE(p1.read);
  EXPECT_EQ(rig.state(), ECAT_FOE_STATE_READING);
  EXPECT_EQ(rig.pass().body(), foe(4, 1));
  rig.pass(foe(3, 2, std::vector<uint8_t>(file.begin() + kData, file.begin() + 2 * kData)));
  EXPECT_EQ(rig.pass().body(), foe(4, 2));
  rig.pass(foe(3, 3, std::vector<uint8_t>(file.begin() + 2 * kData, file.end())));
  EXPECT_EQ(rig.pass().body(), foe(4, 3));
  EXPECT_EQ(rig.state(), 0) << "the last ACK confirmed: finished";
  EXPECT_EQ(rig.priority(), 255);
  // The rest, then 0 bytes with result 0.
  std::vector<uint8_t> got(file.size() + 5);
  // The count goes in as the room in the buffer and comes back as the bytes copied. With room for
  // 247 and 242 bytes in the ring it returns 242.
  uint32_t n = static_cast<uint32_t>(got.size());
  ASSERT_EQ(EcatFoEClientRead(rig.foe, got.data(), &n), ECAT_S_OK);
  got.resize(n);
  EXPECT_EQ(got, file);
  n = 10;
  // End of file is success with a count of 0, not an error. A caller has to look at the count to
  // end its loop.
  EXPECT_EQ(EcatFoEClientRead(rig.foe, got.data(), &n), ECAT_S_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(EcatFoEClientClose(rig.foe), ECAT_S_OK);
}

// A file of exactly 116 bytes gives no short packet to end on, so the slave has to add a DATA
// without payload. The engine must keep reading after packet 1 and finish only once the ACK of the
// empty packet 2 is confirmed.
TEST(FoERead, AFileOfWholePacketsEndsWithAnEmptyData) {
  FoERig rig;
  rig.open_read();
  rig.pass(foe(3, 1, std::vector<uint8_t>(kData, 1)));
  rig.pass();
  rig.pass(foe(3, 2, {}));
  EXPECT_EQ(rig.pass().body(), foe(4, 2));
  EXPECT_EQ(rig.state(), 0);
}

// A read's packet is full at the read area's size less the headers, whatever
// the write area: full ones are ACKed and the read goes on, a shorter one
// (here as long as a full one of the other area) ends it.
TEST(FoERead, TheReadAreaAloneTellsAFullPacketFromTheLast) {
  struct Row {
    uint16_t send, recv;
  };
  for (const Row row : {Row{128, 512}, Row{512, 128}}) {
    SCOPED_TRACE(std::to_string(row.send) + "/" + std::to_string(row.recv));
    MailboxLayout layout = FoERig::defaults();
    layout.sendLength = row.send;
    layout.recvLength = row.recv;
    FoERig rig(layout);
    rig.open_read();
    // For 128/512 a full packet is 500 bytes and the last one 116, which would pass for a full
    // packet if the write area were used by mistake. For 512/128 a full packet is 116 and the last
    // one 40. The files come to 1116 and 272 bytes.
    const uint32_t full = row.recv - 12u, last = row.send < row.recv ? row.send - 12u : 40u;
    const auto file = random_bytes(2 * full + last, 8);
    for (uint32_t n = 1; n <= 2; ++n) {
      // Packet numbers start at 1, so packet n covers the bytes from (n - 1) * full up to n *
      // full.
      rig.pass(foe(3, n, std::vector<uint8_t>(file.begin() + (n - 1) * full, file.begin() + n * full)));
      EXPECT_EQ(rig.pass().body(), foe(4, n));
      EXPECT_EQ(rig.state(), ECAT_FOE_STATE_READING) << "packet " << n << " is full";
    }
    rig.pass(foe(3, 3, std::vector<uint8_t>(file.begin() + 2 * full, file.end())));
    EXPECT_EQ(rig.pass().body(), foe(4, 3));
    EXPECT_EQ(rig.state(), 0) << "the short packet ended the read";
    // Nothing was read while the packets came in, so the whole file sits in the ring. One spare
    // byte in the buffer would show a file that came out too long.
    std::vector<uint8_t> got(file.size() + 1);
    uint32_t n = static_cast<uint32_t>(got.size());
    ASSERT_EQ(EcatFoEClientRead(rig.foe, got.data(), &n), ECAT_S_OK);
    got.resize(n);
    EXPECT_EQ(got, file);
  }
}

// The first block shows that BUSY does not disturb the numbering: ACK 1 is repeated and DATA 2 is
// still the next one expected. The second block skips number 1, which fails the read at once.
TEST(FoERead, BusyRepeatsTheLastAckAndWrongNumbersFail) {
  {
    FoERig rig;
    rig.open_read();
    rig.pass(foe(3, 1, std::vector<uint8_t>(kData, 1)));
    EXPECT_EQ(rig.pass().body(), foe(4, 1));
    rig.pass(foe(6, 0x00640032));  // BUSY
    EXPECT_EQ(rig.pass().body(), foe(4, 1)) << "the last ACK again";
    rig.pass(foe(3, 2, {9, 9}));
    EXPECT_EQ(rig.pass().body(), foe(4, 2));
    EXPECT_EQ(rig.state(), 0);
  }
  {
    FoERig rig;
    rig.open_read();
    // The first DATA of a read must carry number 1. A 2 means that a packet is missing, and taking
    // it would leave a hole in the file.
    rig.pass(foe(3, 2, {1}));
    EXPECT_EQ(rig.state(), ECAT_FOE_STATE_FAILED);
    // The log text is matched letter by letter, including the spelling of the last word.
    EXPECT_EQ(lines_with(rig.master(), "FoE Error: (0x00008000) \"Not defined.\"\nPacketsNumbersMismach"), 1u);
    EXPECT_EQ(EcatFoEClientClose(rig.foe), 0x8041u);
  }
}

// Each DATA packet of a read and each ACK of a write lost for good once and
// sent twice (a new telegram each time): a copy is not taken again, and a
// loss ends the transfer failed once the slave says nothing more (a stop's
// forced pass here), never as a short or long file.
TEST(FoERead, APacketLostOrSentTwiceNeverMakesAWrongFile) {
  const auto file = random_bytes(2 * kData + 10, 7);
  const std::vector<std::vector<uint8_t>> packets = {
      foe(3, 1, head(file, kData)),
      foe(3, 2, std::vector<uint8_t>(file.begin() + kData, file.begin() + 2 * kData)),
      foe(3, 3, std::vector<uint8_t>(file.begin() + 2 * kData, file.end())),
  };
  // Each Drop names at most one packet that is lost and one that is doubled. A negative lost means
  // that no packet goes missing, and then the file has to come out whole.
  for (const Drop& d : drops(3)) {
    SCOPED_TRACE(d.name());
    FoERig rig;
    rig.open_read();
    for (int i = 0; i < 3; ++i) {
      if (i == d.lost) {
        rig.lose_reply();
        break;  // the slave waits for an ACK that never comes
      }
      rig.deliver(packets[i]);
      rig.pass();  // the ACK
      // The copy arrives after its ACK has gone out, when the engine already expects the next
      // number. For the third packet the transfer is finished by then, and the copy must not bring
      // it back to life.
      if (i == d.twice) rig.deliver(packets[i]);
    }
    // A transfer that has already finished is not touched by the forced pass, so its state stays 0
    // and its data can still be read. One that still waits for a packet becomes failed.
    EcatMailboxFoEProcessTimeoutFrames(rig.foe, 1);
    // 358 bytes of room are enough for the 242-byte file plus one full packet stored twice. A copy
    // taken by mistake would show in the count instead of being hidden by a short buffer.
    std::vector<uint8_t> got(file.size() + kData);
    uint32_t n = static_cast<uint32_t>(got.size());
    if (d.lost >= 0) {
      EXPECT_EQ(rig.state(), ECAT_FOE_STATE_FAILED);
      EXPECT_EQ(EcatFoEClientClose(rig.foe), 0x8041u);
      continue;
    }
    EXPECT_EQ(rig.state(), 0);
    ASSERT_EQ(EcatFoEClientRead(rig.foe, got.data(), &n), ECAT_S_OK);
    got.resize(n);
    EXPECT_EQ(got, file);
    EXPECT_EQ(EcatFoEClientClose(rig.foe), ECAT_S_OK);
  }
}

// The file of 136 bytes goes out as DATA 1 with 116 bytes and DATA 2 with 20. Each lost ACK must
// end in a failed close and each doubled one in a good close, so the client learns the truth about
// the file on the slave.
TEST(FoEWrite, AnAckLostOrSentTwiceNeverEndsTheFileWrong) {
  const auto file = random_bytes(kData + 20, 8);
  for (const Drop& d : drops(3)) {
    SCOPED_TRACE(d.name());
    FoERig rig;
    // ACK 0 answers the request; ACKs 1 and 2 the two DATA packets.
    ASSERT_EQ(EcatFoEClientOpen(rig.foe, "data.bin", 0, ECAT_FOE_OPEN_WRITE | ECAT_FOE_OPEN_NOWAIT), ECAT_S_OK);
    rig.pass();  // WRQ
    uint32_t n = static_cast<uint32_t>(file.size());
    for (uint32_t ack = 0; ack < 3; ++ack) {
      if (static_cast<int>(ack) == d.lost) {
        rig.lose_reply();
        break;
      }
      rig.deliver(FoERig::foe_ack(ack));
      // The copy comes straight after the original, before the next DATA is built. The engine must
      // not count it as the answer to that DATA.
      if (static_cast<int>(ack) == d.twice) rig.deliver(FoERig::foe_ack(ack));
      if (ack == 0) {
        rig.pass();  // the first build marks the acceptance
        // The client can write only after the pass above has moved the transfer on from the
        // request. An earlier call would get 9.
        ASSERT_EQ(EcatFoEClientWrite(rig.foe, file.data(), &n), ECAT_S_OK);
      }
      if (ack == 1) {
        // The close after ACK 1 is what releases the 20 bytes left over, because a partial packet
        // is held back until then. It answers 9 since DATA 2 has not been sent yet, and the final
        // close after the loop gets the real result.
        EXPECT_EQ(EcatFoEClientClose(rig.foe), 9u);
      }
      if (ack < 2) rig.pass();  // the next DATA
    }
    EcatMailboxFoEProcessTimeoutFrames(rig.foe, 1);
    if (d.lost >= 0) {
      EXPECT_EQ(rig.state(), ECAT_FOE_STATE_FAILED);
      EXPECT_EQ(EcatFoEClientClose(rig.foe), 0x8041u);
    } else {
      EXPECT_EQ(EcatFoEClientClose(rig.foe), ECAT_S_OK);
      EXPECT_EQ(rig.state(), 0);
    }
  }
}

// The logged text is the code, its name and a line break, followed by the text of the slave's ERR.
// That text stops at a NUL, and the whole line stops at 255 characters.
TEST(FoERead, ErrTextIsCutAtItsNulOrAt255AndFollowsTheCodeText) {
  struct Row {
    uint32_t code;
    std::vector<uint8_t> text;
    std::string line;
  };
  const std::string longText(300, 'x');
  const std::string prefix = "FoE Error: (0x00008001) \"Not found.\"\n";
  // The prefix is 37 characters long, so only 218 of the 300 x's fit within the limit of 255.
  // Codes without a name of their own, such as 0x1234, are logged as "Unknown error."
  const Row rows[] = {
      {0x8001, bytes("no file"), prefix + "no file"},
      {0x8001, {'a', 'b', 0, 'c'}, prefix + "ab"},
      {0x8001, bytes(longText), prefix + longText.substr(0, 255 - prefix.size())},
      {0x8008, {}, "FoE Error: (0x00008008) \"Bootstrap only.\"\n"},
      {0x1234, bytes("t"), "FoE Error: (0x00001234) \"Unknown error.\"\nt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    MailboxLayout layout = FoERig::defaults();
    // The 300 characters of the longest text do not fit in the 116 bytes that a 128-byte area
    // leaves. With 512 there is room for 500, so the cut being tested is the engine's and not the
    // telegram's.
    layout.recvLength = 512;
    FoERig rig(layout);
    rig.open_read();
    rig.pass(foe(5, row.code, row.text));
    EXPECT_EQ(rig.state(), ECAT_FOE_STATE_FAILED);
    std::string got;
    for (const std::string& line : trace_lines(rig.master())) {
      const auto at = line.find("FoE Error");
      if (at != std::string::npos) got = line.substr(at);
    }
    // The store cuts its lines (with their header) again, marked "...".
    ASSERT_GT(got.size(), 30u);
    // The marker is taken off and what remains is compared as a beginning of the expected line.
    // Lines under 150 characters must also match in full, so a wrong early cut cannot slip
    // through.
    if (got.size() >= 3 && got.compare(got.size() - 3, 3, "...") == 0) got.resize(got.size() - 3);
    EXPECT_EQ(got, row.line.substr(0, got.size()));
    if (row.line.size() < 150) { EXPECT_EQ(got, row.line); }
  }
}

TEST(FoERead, TelegramsShorterThanTheFoEHeaderAreIgnored) {
  FoERig rig;
  rig.open_read();
  // The last argument sets the length in the mailbox header to 5, one byte less than the FoE
  // header needs. The telegram holds a valid DATA 1 behind it, so the test fails if the engine
  // trusts the bytes and not the length.
  rig.pass(foe(3, 1, {1, 2}), 1, ECAT_MAILBOX_TYPE_FOE, 5);
  EXPECT_EQ(rig.state(), ECAT_FOE_STATE_READ_REQUESTED);
  // Nothing went into the ring either: the unchanged state alone would not show that.
  EXPECT_EQ(rig.foe->written, 0u);
}

TEST(FoEWrite, DataGoesOutInFullPacketsAndTheRestAfterClose) {
  FoERig rig;
  rig.open_write();
  EXPECT_EQ(rig.priority(), 254) << "the first build marks the acceptance";
  // This pass sends nothing, but the engine still needs it. Building is the step that turns an
  // accepted request into WRITING, so every write test makes this extra pass before the client's
  // first data.
  EXPECT_TRUE(rig.pass().written.empty());
  EXPECT_EQ(rig.state(), ECAT_FOE_STATE_WRITING);
  EXPECT_EQ(rig.priority(), 255) << "nothing to send until the client writes";
  const auto file = random_bytes(kData + 20, 5);
  uint32_t n = static_cast<uint32_t>(file.size());
  ASSERT_EQ(EcatFoEClientWrite(rig.foe, file.data(), &n), ECAT_S_OK);
  // All 136 bytes go into the ring in one call, whatever the packet size. Cutting them into
  // packets happens when the DATA telegrams are built.
  EXPECT_EQ(n, file.size());
  EXPECT_EQ(rig.pass().body(), foe(3, 1, head(file, kData)));
  rig.pass(FoERig::foe_ack(1));
  // Sending the 20 bytes now would tell the slave that the file is over, because a short DATA is
  // the end mark. Only the close can say that no more data will come.
  EXPECT_EQ(rig.priority(), 255) << "20 bytes wait for more or for the close";
  EXPECT_EQ(EcatFoEClientClose(rig.foe), 9u) << "no-wait: the last packet is not acknowledged yet";
  EXPECT_EQ(rig.pass().body(), foe(3, 2, std::vector<uint8_t>(file.begin() + kData, file.end())));
  rig.pass(FoERig::foe_ack(2));
  EXPECT_EQ(EcatFoEClientClose(rig.foe), ECAT_S_OK);
  EXPECT_EQ(rig.state(), 0);
}

// With 116 bytes the only DATA is full and the slave would go on waiting. The close therefore has
// to produce DATA 2 without payload before the transfer can finish.
TEST(FoEWrite, AMultipleOfThePacketSizeEndsWithAnEmptyData) {
  FoERig rig;
  rig.open_write();
  rig.pass();
  const auto file = random_bytes(kData, 1);
  uint32_t n = kData;
  ASSERT_EQ(EcatFoEClientWrite(rig.foe, file.data(), &n), ECAT_S_OK);
  rig.pass();
  rig.pass(FoERig::foe_ack(1));
  EXPECT_EQ(EcatFoEClientClose(rig.foe), 9u);
  EXPECT_EQ(rig.pass().body(), foe(3, 2));
  rig.pass(FoERig::foe_ack(2));
  EXPECT_EQ(EcatFoEClientClose(rig.foe), ECAT_S_OK);
}

// Two kinds of repeat are told apart. An unconfirmed telegram goes again as it was, counter
// included. After BUSY the slave did get the telegram, so the same DATA 1 goes out under a new
// counter, or it could be dropped as a copy.
TEST(FoEWrite, BusyAndAnUnconfirmedWriteSendTheSameBytesUnderTheSameNumber) {
  FoERig rig;
  rig.open_write();
  rig.pass();
  const auto file = random_bytes(3 * kData, 9);
  uint32_t n = static_cast<uint32_t>(file.size());
  ASSERT_EQ(EcatFoEClientWrite(rig.foe, file.data(), &n), ECAT_S_OK);
  const auto first = rig.pass({}, 0);  // not confirmed
  const auto again = rig.pass();
  EXPECT_EQ(again.body(), first.body());
  EXPECT_EQ(again.counter(), first.counter());
  // The 116 bytes of DATA 1 must still be in the ring at this point. They can be given up only
  // after the slave has acknowledged them.
  rig.pass(foe(6, 0));  // BUSY
  const auto afterBusy = rig.pass();
  EXPECT_EQ(afterBusy.body(), first.body());
  EXPECT_NE(afterBusy.counter(), first.counter()) << "a new telegram, a new counter";
  rig.pass(FoERig::foe_ack(1));
  // Packet 2 starts at byte 116 of the file: the repeats have neither skipped nor doubled any
  // data.
  EXPECT_EQ(rig.pass().body(), foe(3, 2, std::vector<uint8_t>(file.begin() + kData, file.begin() + 2 * kData)));
}

TEST(FoEWrite, TheRingTakesWhatFitsAndAnswersNineWhenFull) {
  FoERig rig;
  rig.open_write();
  uint32_t n = 1;
  uint8_t b = 0;
  EXPECT_EQ(EcatFoEClientWrite(rig.foe, &b, &n), 9u) << "WRQ acknowledged, not yet marked running";
  rig.pass();
  const uint32_t ring = rig.foe->ringSize;
  // The ring is five times the mailbox area of 128, so 640 bytes.
  EXPECT_EQ(ring, 5u * 128u);
  std::vector<uint8_t> big(ring + 100, 1);
  n = static_cast<uint32_t>(big.size());
  // 740 bytes are offered and 640 taken. A partial write still returns success, so the caller has
  // to look at the count and offer the rest again.
  ASSERT_EQ(EcatFoEClientWrite(rig.foe, big.data(), &n), ECAT_S_OK);
  EXPECT_EQ(n, ring);
  n = 1;
  // With no room at all the answer is 9 and a count of 0, which tells a no-wait client to try
  // again later.
  EXPECT_EQ(EcatFoEClientWrite(rig.foe, big.data(), &n), 9u);
  EXPECT_EQ(n, 0u);
  rig.pass();
  rig.pass(FoERig::foe_ack(1));
  rig.pass();  // DATA 2 settles DATA 1's bytes
  n = 1000;
  ASSERT_EQ(EcatFoEClientWrite(rig.foe, big.data(), &n), ECAT_S_OK);
  // 1000 bytes are offered, but only the 116 of DATA 1 have been released. DATA 2 is out without
  // an ACK and still holds its place.
  EXPECT_EQ(n, kData);
}

// The start lies 50 bytes before 2^32, so the counts cross it inside the first packet. 2^32 is not
// a multiple of the 640-byte ring: its remainder is 256. A count cut to 32 bits would jump from
// place 255 to place 0 and send the wrong bytes.
TEST(FoEWrite, CountsBeyondFourGibibytesKeepTheirPlaceInTheRing) {
  FoERig rig;
  rig.open_write();
  rig.pass();
  {
    ravn::foe::Lock lock(rig.foe);
    // All three counts move together, so the ring stays empty and consistent. Changing only one
    // would look like stored data. The lock is held because these are the engine's own fields.
    rig.foe->written = rig.foe->taken = rig.foe->peek = (uint64_t{1} << 32) - 50;
  }
  const auto file = random_bytes(3 * kData, 4);
  uint32_t n = static_cast<uint32_t>(file.size());
  ASSERT_EQ(EcatFoEClientWrite(rig.foe, file.data(), &n), ECAT_S_OK);
  for (uint32_t p = 1; p <= 3; ++p) {
    EXPECT_EQ(rig.pass().body(),
              foe(3, p, std::vector<uint8_t>(file.begin() + (p - 1) * kData, file.begin() + p * kData)));
    rig.pass(FoERig::foe_ack(p));
  }
}

// An ERR from the slave and an ACK for a number that was never sent both end the write. The
// failure then stays until the client closes: writes answer 0x8051, a new open is busy, and only
// the close, with 0x8041, frees the engine.
TEST(FoEWrite, SlaveErrAndWrongAckNumberFailTheTransfer) {
  struct Row {
    std::vector<uint8_t> answer;
    const char* line;
  };
  const Row rows[] = {
      {foe(5, 0x8003, bytes("full")), "FoE Error: (0x00008003) \"Disk is full.\"\nfull"},
      {foe(4, 7), "FoE Error: (0x00008000) \"Not defined.\"\nPacketsNumbersMismach"},
  };
  for (const Row& row : rows) {
    FoERig rig;
    rig.open_write();
    rig.pass();
    uint32_t n = kData;
    std::vector<uint8_t> d(kData, 2);
    ASSERT_EQ(EcatFoEClientWrite(rig.foe, d.data(), &n), ECAT_S_OK);
    rig.pass();
    rig.pass(row.answer);
    EXPECT_EQ(rig.state(), ECAT_FOE_STATE_FAILED);
    EXPECT_EQ(lines_with(rig.master(), row.line), 1u);
    n = 1;
    EXPECT_EQ(EcatFoEClientWrite(rig.foe, d.data(), &n), 0x8051u);
    // This open has no no-wait bit and still returns at once, because the busy check comes before
    // any waiting.
    EXPECT_EQ(EcatFoEClientOpen(rig.foe, "x", 0, ECAT_FOE_OPEN_READ), ECAT_E_BUSY) << "close first";
    EXPECT_EQ(EcatFoEClientClose(rig.foe), 0x8041u);
    EXPECT_EQ(EcatFoEClientOpen(rig.foe, "x", 0, ECAT_FOE_OPEN_READ | ECAT_FOE_OPEN_NOWAIT), ECAT_S_OK);
  }
}

TEST(FoEClient, OpenChecksInTheirOrder) {
  const std::string name255(255, 'n');
  const std::string name256(256, 'n');
  struct Row {
    std::string name;
    uint16_t access;
    EcatResult expected;
  };
  // A name may have up to 255 characters, and 256 gives 0x8027. An access without a direction bit
  // is refused with or without the no-wait bit.
  const Row rows[] = {
      {name255, ECAT_FOE_OPEN_READ | ECAT_FOE_OPEN_NOWAIT, ECAT_S_OK},
      {name256, ECAT_FOE_OPEN_READ | ECAT_FOE_OPEN_NOWAIT, 0x8027},
      {"a", 3 | ECAT_FOE_OPEN_NOWAIT, ECAT_S_OK},
      {"a", ECAT_FOE_OPEN_NOWAIT, ECAT_E_INVALIDARG},
      {"a", 0, ECAT_E_INVALIDARG},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name.size());
    FoERig rig;
    EXPECT_EQ(EcatFoEClientOpen(rig.foe, row.name.c_str(), 0, row.access), row.expected);
    if (row.expected != ECAT_S_OK) continue;
    EXPECT_EQ(EcatFoEClientOpen(rig.foe, "b", 0, row.access), ECAT_E_BUSY) << "a second open";
    // The name is cut to what the 128-byte area holds.
    if (row.name.size() == 255) {
      // The body is the area less the 6-byte mailbox header, 122 bytes. After the 6-byte FoE
      // header that leaves 116 of the 255 characters.
      EXPECT_EQ(rig.pass().body(), head(foe(1, 0, bytes(row.name)), 128 - 6));
    }
  }
}

TEST(FoEClient, CallsBeforeTheSlaveAnswersAreRefusedOrTriedAgain) {
  for (const uint16_t wait : {uint16_t{0}, uint16_t{ECAT_FOE_OPEN_NOWAIT}}) {
    SCOPED_TRACE(wait);
    // A no-wait client is told 9, to try again. For a waiting client the table holds 0, which the
    // checks below replace by the refusal of the call concerned: 0x8051 for a write and 0x8052 for
    // a read.
    const EcatResult early = wait != 0 ? 9u : 0u;
    FoERig rig;
    // Set up without waiting, then asked as a waiting client would be.
    ASSERT_EQ(EcatFoEClientOpen(rig.foe, "w", 0, ECAT_FOE_OPEN_WRITE | ECAT_FOE_OPEN_NOWAIT), ECAT_S_OK);
    // The access word is changed after the open because an open that waits would block: no one
    // else makes the passes here. From then on the engine treats the client as a waiting one or
    // not, as the row says.
    rig.foe->access = static_cast<uint16_t>(ECAT_FOE_OPEN_WRITE | wait);
    uint8_t b = 0;
    uint32_t n = 1;
    EXPECT_EQ(EcatFoEClientWrite(rig.foe, &b, &n), early != 0 ? early : 0x8051u);
    n = 1;
    EXPECT_EQ(EcatFoEClientRead(rig.foe, &b, &n), 0x8052u) << "a write is not readable";
    // No pass has run, so the request never left. The close can drop it and has nothing to report.
    EXPECT_EQ(EcatFoEClientClose(rig.foe), ECAT_S_OK);

    FoERig reader;
    ASSERT_EQ(EcatFoEClientOpen(reader.foe, "r", 0, ECAT_FOE_OPEN_READ | ECAT_FOE_OPEN_NOWAIT), ECAT_S_OK);
    reader.foe->access = static_cast<uint16_t>(ECAT_FOE_OPEN_READ | wait);
    n = 1;
    EXPECT_EQ(EcatFoEClientRead(reader.foe, &b, &n), early != 0 ? early : 0x8052u);
  }
}

// At the close a full packet is unread and its ACK is due. Both are given up: the priority falls
// to 255 and no ACK or ERR goes out.
TEST(FoEClient, AReadClosedEarlyIsDroppedWithoutATelegram) {
  FoERig rig;
  rig.open_read();
  rig.pass(foe(3, 1, std::vector<uint8_t>(kData, 1)));
  EXPECT_EQ(EcatFoEClientClose(rig.foe), ECAT_S_OK);
  EXPECT_EQ(rig.priority(), 255);
  const auto seen = rig.pass();
  EXPECT_TRUE(seen.written.empty());
}

// The ring is sized from the larger of the standard and bootstrap areas,
// in 32 bits.
TEST(FoEClient, TheRingFitsEveryAreaOfTheMailbox) {
  struct Row {
    uint16_t send, recv, bootSend, bootRecv;
    uint32_t ring;
  };
  // The rows check one point each: the bootstrap area wins (5 * 512 = 2560), the product passes 16
  // bits (5 * 13108 = 65540, which would wrap to 4), and the larger of the two directions counts
  // (5 * 1024 = 5120).
  for (const Row row : {Row{128, 128, 512, 512, 2560}, Row{13108, 13108, 0, 0, 65540}, Row{128, 1024, 0, 0, 5120}}) {
    MailboxLayout layout = FoERig::defaults();
    layout.sendLength = row.send;
    layout.recvLength = row.recv;
    layout.bootSendLength = row.bootSend;
    layout.bootRecvLength = row.bootRecv;
    FoERig rig(layout);
    ASSERT_EQ(EcatFoEClientOpen(rig.foe, "a", 0, ECAT_FOE_OPEN_READ | ECAT_FOE_OPEN_NOWAIT), ECAT_S_OK);
    EXPECT_EQ(rig.foe->ringSize, row.ring);
  }
}

// A read mailbox larger than the write mailbox: each ACK waits until a
// whole read packet fits, so no packet is ever dropped.
TEST(FoERead, AcksWaitForRoomForAWholeReadPacket) {
  MailboxLayout layout = FoERig::defaults();
  layout.recvLength = 1024;
  FoERig rig(layout);
  rig.open_read();
  const uint32_t packet = 1024 - 12;
  uint32_t number = 1;
  for (; number <= 5; ++number) {
    rig.pass(foe(3, number, std::vector<uint8_t>(packet, static_cast<uint8_t>(number))));
    // Priority 255 with a DATA just delivered means that the ACK is being held back. Leaving the
    // loop here keeps number at 5, while a loop that ran out would leave 6.
    if (rig.priority() == 255) break;
    EXPECT_EQ(rig.pass().body(), foe(4, number));
  }
  EXPECT_EQ(number, 5u) << "the fifth packet leaves no room for a sixth";
  EXPECT_TRUE(rig.pass().written.empty());
  std::vector<uint8_t> got(packet);
  uint32_t n = packet;
  ASSERT_EQ(EcatFoEClientRead(rig.foe, got.data(), &n), ECAT_S_OK);
  EXPECT_EQ(got, std::vector<uint8_t>(packet, 1));
  // Reading one packet frees 1012 bytes, so 1072 are free again and the ACK held back becomes due
  // without anything from the slave.
  EXPECT_EQ(rig.priority(), 254);
  EXPECT_EQ(rig.pass().body(), foe(4, 5));
}

// A write waiting for its client can stay open for a long time. It must report 255 meanwhile, or
// it would win every pass and a VoE telegram queued beside it would not go out.
TEST(FoEEngine, AnIdleTransferLeavesTheMailboxToOtherProtocols) {
  FoERig rig;
  rig.open_write();
  rig.pass();
  EXPECT_EQ(rig.priority(), 255);
  EXPECT_EQ(EcatMailboxGetProtocolPriority(rig.mb, ECAT_MAILBOX_TYPE_FOE), 255);
  uint8_t data[4] = {1, 2, 3, 4};
  ASSERT_EQ(EcatMailBoxVoEAddWriteData(rig.voe, 2, 1, 0, 4, data, 0), ECAT_S_OK);
  const auto seen = rig.pass();
  EXPECT_EQ(seen.written[5] & 0x0F, ECAT_MAILBOX_TYPE_VOE);
}

// A slave that stops answering at any point of a transfer: the step
// time-out ends it, and every call on it says so with one word, 0x8018, as
// the other mailbox protocols do; also the master's read or write when the
// slave's mailbox closed meanwhile. The next transfer opens again.
TEST(FoEEngine, ASlaveThatStopsAnsweringEndsEveryCallWithTheTimeOut) {
  struct Row {
    const char* name;
    uint16_t direction;
    std::function<void(FoERig&)> runUp;  // the transfer to where the slave goes mute
  };
  const std::vector<uint8_t> packet(kData, 5);
  const std::vector<Row> rows = {
      {"read: before the first packet", ECAT_FOE_OPEN_READ, [](FoERig& rig) { rig.open_read(); }},
      {"read: after some packets", ECAT_FOE_OPEN_READ,
       [&](FoERig& rig) {
         rig.open_read();
         for (uint32_t n = 1; n <= 3; ++n) {
           rig.deliver(foe(3, n, packet));
           EXPECT_EQ(rig.pass().body(), foe(4, n));
         }
         std::vector<uint8_t> got(kData);
         uint32_t size = kData;
         ASSERT_EQ(EcatFoEClientRead(rig.foe, got.data(), &size), ECAT_S_OK);
         EXPECT_EQ(size, kData);
       }},
      {"write: before the first packet", ECAT_FOE_OPEN_WRITE,
       [](FoERig& rig) {
         ASSERT_EQ(EcatFoEClientOpen(rig.foe, "w.bin", 0, ECAT_FOE_OPEN_WRITE | ECAT_FOE_OPEN_NOWAIT), ECAT_S_OK);
         rig.pass();  // WRQ, never acknowledged
       }},
      {"write: on the acknowledge of a packet", ECAT_FOE_OPEN_WRITE,
       [&](FoERig& rig) {
         rig.open_write();
         rig.pass();  // the first build marks the acceptance
         uint32_t size = kData;
         ASSERT_EQ(EcatFoEClientWrite(rig.foe, packet.data(), &size), ECAT_S_OK);
         EXPECT_EQ(rig.pass().body(), foe(3, 1, packet));  // its ACK never comes
       }},
  };
  auto call = [](FoERig& rig, uint16_t direction) {
    uint8_t b[8] = {};
    uint32_t n = sizeof(b);
    return direction == ECAT_FOE_OPEN_READ ? EcatFoEClientRead(rig.foe, b, &n) : EcatFoEClientWrite(rig.foe, b, &n);
  };
  auto master_call = [](FoERig& rig, uint16_t direction) {
    uint8_t b[8] = {};
    uint32_t n = sizeof(b);
    return direction == ECAT_FOE_OPEN_READ ? EcatMasterFoERead(rig.master(), 0, b, &n)
                                           : EcatMasterFoEWrite(rig.master(), 0, b, &n);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ManualClock clock;
    // The manual clock has to be in place before the rig exists, so that the transfer takes its
    // start time from it.
    ScopedClock scoped(clock);
    FoERig rig;
    // Only the flag is set. The passes still come from the test, and the flag goes back to 0
    // before the rig is torn down.
    rig.master()->mailboxThread.started = 1;
    row.runUp(rig);
    // An ASSERT inside a lambda leaves only the lambda. Without this check the test would go on
    // with a transfer that was never set up.
    if (::testing::Test::HasFatalFailure()) return;
    // The first step stops 1 ms short of the limit and the second ends 1 ms past it. The pass in
    // between also shows that polling without an answer does not restart the time.
    clock.advance(uint64_t{ECAT_FOE_TRANSFER_TIMEOUT_MS - 1} * 1'000'000);
    rig.pass();
    EXPECT_NE(rig.state(), ECAT_FOE_STATE_FAILED) << "not due yet";
    clock.advance(uint64_t{2} * 1'000'000);
    rig.pass();
    EXPECT_EQ(rig.state(), ECAT_FOE_STATE_FAILED);
    EXPECT_EQ(lines_with(rig.master(), "FoE Error: (0x00008018)"), 1u);
    EXPECT_EQ(call(rig, row.direction), ECAT_E_TIMEOUT);
    EXPECT_EQ(call(rig, row.direction), ECAT_E_TIMEOUT) << "until the close";
    EXPECT_EQ(master_call(rig, row.direction), ECAT_E_TIMEOUT);
    // The slave record closes the mailbox (the slave seen in INIT): the
    // master's call still names the time-out, not the mailbox state.
    EcatSlaveSetState(rig.slave, ECAT_STATE_INIT);
    EXPECT_EQ(master_call(rig, row.direction), ECAT_E_TIMEOUT);
    EXPECT_EQ(EcatMasterFoEClose(rig.master(), 0), ECAT_E_TIMEOUT);
    // The close has used up the time-out, so the same call now reports the mailbox state instead.
    // This shows that the earlier answer came from the failed transfer.
    EXPECT_EQ(master_call(rig, row.direction), ECAT_E_INVALID_SLAVE_STATE) << "closed: nothing left to report";
    // The mailbox has to be opened again first, since the slave was put into INIT above.
    MailboxMaster::preop(rig.slave);
    EXPECT_EQ(EcatFoEClientOpen(rig.foe, "next", 0, row.direction | ECAT_FOE_OPEN_NOWAIT), ECAT_S_OK);
    EXPECT_EQ(rig.state(), row.direction == ECAT_FOE_OPEN_READ ? ECAT_FOE_STATE_READ_REQUESTED
                                                               : ECAT_FOE_STATE_WRITE_REQUESTED);
    rig.master()->mailboxThread.started = 0;
  }
}

// The words of the other ends stay: a slave's ERR, a forced pass, a stop.
TEST(FoEEngine, OnlyTheTimeOutAnswersTheTimeOutWord) {
  struct Row {
    const char* name;
    std::function<void(FoERig&)> end;
  };
  const std::vector<Row> rows = {
      {"the slave's ERR", [](FoERig& rig) { rig.deliver(foe(5, 0x8001, bytes("gone"))); }},
      {"a forced pass", [](FoERig& rig) { EcatMailboxFoEProcessTimeoutFrames(rig.foe, 1); }},
      {"a stop", [](FoERig& rig) { EcatMailboxFoEStop(rig.foe); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FoERig rig;
    rig.open_read();
    row.end(rig);
    EXPECT_EQ(rig.state(), ECAT_FOE_STATE_FAILED);
    uint8_t b[8];
    uint32_t n = sizeof(b);
    EXPECT_EQ(EcatFoEClientRead(rig.foe, b, &n), 0x8052u);
    EXPECT_EQ(EcatFoEClientClose(rig.foe), 0x8041u);
  }
}

TEST(FoEEngine, ATransferWaitingOnTheSlaveTimesOutAcrossTheClockWrap) {
  // 2^32 ms minus 3 s: the transfer's clock wraps while it waits.
  ManualClock clock{((uint64_t{1} << 32) - 3000) * 1'000'000};
  ScopedClock scoped(clock);
  FoERig rig;
  rig.open_read();  // RRQ confirmed, polling
  // A 32-bit millisecond count reads 6000 after this step, less than at the start. The unsigned
  // difference is still 9000, under the limit, so nothing may happen yet. The next step brings it
  // to 10001 and the transfer fails.
  clock.advance(uint64_t{9'000} * 1'000'000);
  rig.pass();
  EXPECT_EQ(rig.state(), ECAT_FOE_STATE_READ_REQUESTED);
  clock.advance(uint64_t{1'001} * 1'000'000);
  rig.pass();
  EXPECT_EQ(rig.state(), ECAT_FOE_STATE_FAILED);
  EXPECT_EQ(lines_with(rig.master(), "FoE Error: (0x00008018) \"Unknown error.\"\nTimeout"), 1u);
  EXPECT_EQ(EcatFoEClientOpen(rig.foe, "a", 0, ECAT_FOE_OPEN_READ), ECAT_E_BUSY);
  EXPECT_EQ(EcatFoEClientClose(rig.foe), ECAT_E_TIMEOUT);
}

// The step time-out measures the slave's silence. Here the slave has accepted the write and it is
// the client's turn, so a full minute changes nothing and the first data still goes out as packet
// 1.
TEST(FoEEngine, WaitingOnTheClientRunsNoClock) {
  ManualClock clock;
  ScopedClock scoped(clock);
  FoERig rig;
  rig.open_write();
  rig.pass();
  clock.advance(uint64_t{60'000} * 1'000'000);
  rig.pass();
  EXPECT_EQ(rig.state(), ECAT_FOE_STATE_WRITING);
  std::vector<uint8_t> d(kData, 1);
  uint32_t n = kData;
  ASSERT_EQ(EcatFoEClientWrite(rig.foe, d.data(), &n), ECAT_S_OK);
  EXPECT_EQ(rig.pass().body(), foe(3, 1, d));
}

// A stop's forced pass ends the transfer in whatever step it is, at once:
// no pass moves it on after a stop, and a client must not sit out the step
// time-out (the clock stands still here). The calls answer the words of a
// failed transfer, the close 0x8041, never the time-out's; an unforced pass
// leaves each step alone.
TEST(FoEEngine, AForcedPassFailsATransferInEveryStepAtOnce) {
  struct Row {
    const char* name;
    uint16_t direction;
    std::function<void(FoERig&)> runUp;
  };
  const std::vector<uint8_t> packet(kData, 5);
  // Queues the request and makes no pass, so that the rows can stop before or right after the
  // telegram goes out.
  const auto open = [](FoERig& rig, uint16_t direction) {
    ASSERT_EQ(EcatFoEClientOpen(rig.foe, "f.bin", 0, direction | ECAT_FOE_OPEN_NOWAIT), ECAT_S_OK);
  };
  const auto write = [](FoERig& rig, const std::vector<uint8_t>& d) {
    uint32_t n = static_cast<uint32_t>(d.size());
    ASSERT_EQ(EcatFoEClientWrite(rig.foe, d.data(), &n), ECAT_S_OK);
    // The ring must take everything, or the row would stand in another step than its name says.
    ASSERT_EQ(n, d.size());
  };
  // Accepted by the slave, one packet in the ring.
  const auto writing = [&](FoERig& rig) {
    rig.open_write();
    rig.pass();  // the first build marks the acceptance
    write(rig, packet);
  };
  // The rows walk through the steps in the order a transfer meets them, first for a read and then
  // for a write. A new step in the engine needs a row here, as the loop below checks nothing else.
  const std::vector<Row> rows = {
      {"read: the request queued", ECAT_FOE_OPEN_READ, [&](FoERig& rig) { open(rig, ECAT_FOE_OPEN_READ); }},
      {"read: the request out, not confirmed", ECAT_FOE_OPEN_READ,
       [&](FoERig& rig) {
         open(rig, ECAT_FOE_OPEN_READ);
         rig.pass({}, 0);
       }},
      {"read: waiting for data", ECAT_FOE_OPEN_READ, [](FoERig& rig) { rig.open_read(); }},
      {"read: an ACK to send", ECAT_FOE_OPEN_READ,
       [&](FoERig& rig) {
         rig.open_read();
         rig.pass(foe(3, 1, packet));
       }},
      {"read: the ACK out, not confirmed", ECAT_FOE_OPEN_READ,
       [&](FoERig& rig) {
         rig.open_read();
         rig.pass(foe(3, 1, packet));
         rig.pass({}, 0);
       }},
      {"read: the ring full, the ACK waits for the client", ECAT_FOE_OPEN_READ,
       [&](FoERig& rig) {
         rig.open_read();
         // Five packets of 116 take 580 of the 640 bytes. The 60 left are too few for another, so
         // the fifth ACK is held back and only the first four are checked.
         for (uint32_t n = 1; n <= 5; ++n) {
           rig.pass(foe(3, n, packet));
           if (n < 5) {
             EXPECT_EQ(rig.pass().body(), foe(4, n));
           }
         }
         EXPECT_EQ(rig.priority(), 255) << "no room for a sixth packet";
       }},
      {"read: the last ACK out, not confirmed", ECAT_FOE_OPEN_READ,
       [&](FoERig& rig) {
         rig.open_read();
         rig.pass(foe(3, 1, {1, 2, 3}));
         rig.pass({}, 0);
         EXPECT_EQ(rig.state(), ECAT_FOE_STATE_READ_LAST_ACK);
       }},
      {"write: the request queued", ECAT_FOE_OPEN_WRITE, [&](FoERig& rig) { open(rig, ECAT_FOE_OPEN_WRITE); }},
      {"write: the request out, not confirmed", ECAT_FOE_OPEN_WRITE,
       [&](FoERig& rig) {
         open(rig, ECAT_FOE_OPEN_WRITE);
         rig.pass({}, 0);
       }},
      {"write: waiting for the slave's ACK 0", ECAT_FOE_OPEN_WRITE,
       [&](FoERig& rig) {
         open(rig, ECAT_FOE_OPEN_WRITE);
         rig.pass();
       }},
      {"write: accepted, waiting for the client's data", ECAT_FOE_OPEN_WRITE,
       [](FoERig& rig) {
         rig.open_write();
         rig.pass();
         EXPECT_EQ(rig.state(), ECAT_FOE_STATE_WRITING);
       }},
      {"write: a DATA to send", ECAT_FOE_OPEN_WRITE, [&](FoERig& rig) { writing(rig); }},
      {"write: the DATA out, not confirmed", ECAT_FOE_OPEN_WRITE,
       [&](FoERig& rig) {
         writing(rig);
         rig.pass({}, 0);
       }},
      {"write: waiting for the DATA's ACK", ECAT_FOE_OPEN_WRITE,
       [&](FoERig& rig) {
         writing(rig);
         rig.pass();
       }},
      {"write: the slave busy", ECAT_FOE_OPEN_WRITE,
       [&](FoERig& rig) {
         writing(rig);
         rig.pass();
         rig.pass(foe(6, 0));
       }},
      {"write: between packets", ECAT_FOE_OPEN_WRITE,
       [&](FoERig& rig) {
         writing(rig);
         rig.pass();
         rig.pass(FoERig::foe_ack(1));
         EXPECT_EQ(rig.priority(), 255) << "waits for the client";
       }},
      {"write: closing, the last DATA to send", ECAT_FOE_OPEN_WRITE,
       [&](FoERig& rig) {
         rig.open_write();
         rig.pass();
         write(rig, {1, 2, 3});
         EXPECT_EQ(EcatFoEClientClose(rig.foe), 9u);
         EXPECT_EQ(rig.state(), ECAT_FOE_STATE_WRITE_CLOSING);
       }},
  };
  const auto call = [](FoERig& rig, uint16_t direction) {
    uint8_t b[8] = {};
    uint32_t n = sizeof(b);
    return direction == ECAT_FOE_OPEN_READ ? EcatFoEClientRead(rig.foe, b, &n) : EcatFoEClientWrite(rig.foe, b, &n);
  };
  const std::string stopLine = "FoE Error: (0x00000005) \"Unknown error.\"\nForceRemove";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ManualClock clock;
    ScopedClock scoped(clock);
    FoERig rig;
    row.runUp(rig);
    if (::testing::Test::HasFatalFailure()) return;
    const uint16_t before = rig.state();
    // A finished transfer has state 0 and would stop the test here, so a run-up that ended on its
    // own cannot pass for one ended by the stop.
    ASSERT_NE(before & 0x00F0u, 0u) << "a transfer under way";
    EXPECT_EQ(EcatMailboxFoEProcessTimeoutFrames(rig.foe, 0), ECAT_S_OK);
    EXPECT_EQ(rig.state(), before) << "an unforced pass leaves it";
    EXPECT_EQ(EcatMailboxFoEProcessTimeoutFrames(rig.foe, 1), ECAT_S_OK);
    EXPECT_EQ(rig.state(), ECAT_FOE_STATE_FAILED);
    EXPECT_EQ(lines_with(rig.master(), stopLine), 1u);
    EXPECT_EQ(rig.priority(), 255) << "nothing more goes to the slave";
    EXPECT_TRUE(rig.pass().written.empty());
    const EcatResult word = row.direction == ECAT_FOE_OPEN_READ ? ECAT_E_FILE_READ : ECAT_E_FILE_WRITE;
    EXPECT_EQ(call(rig, row.direction), word);
    clock.advance(uint64_t{2 * ECAT_FOE_TRANSFER_TIMEOUT_MS} * 1'000'000);
    // The engine must remember why the transfer ended. Twice the limit has passed, yet the stop's
    // word must not turn into the time-out's.
    EXPECT_EQ(call(rig, row.direction), word) << "the time-out changes nothing after the stop";
    EXPECT_EQ(EcatFoEClientClose(rig.foe), ECAT_E_ABORTED);
    EXPECT_EQ(EcatMailboxFoEProcessTimeoutFrames(rig.foe, 1), ECAT_S_OK);
    // The same line was counted once above, so the 0 relies on lines_with looking only at what was
    // logged since that call.
    EXPECT_EQ(lines_with(rig.master(), stopLine), 0u) << "closed: nothing left to end";
    EXPECT_EQ(EcatFoEClientOpen(rig.foe, "next", 0, row.direction | ECAT_FOE_OPEN_NOWAIT), ECAT_S_OK);
  }
}

// A close that comes while a stop is under way (the client saw its call
// refused) ends the transfer as the stop does: the stop's last pass must not
// send a write's last packet and leave a cut file on the slave.
TEST(FoEEngine, ACloseWhileAStopIsUnderWayEndsTheTransferAsTheStopDoes) {
  for (const uint16_t direction : {ECAT_FOE_OPEN_WRITE, ECAT_FOE_OPEN_READ}) {
    SCOPED_TRACE(direction);
    FoERig rig;
    // The flags are written through atomic_ref because they belong to state that the master shares
    // between threads. Both are cleared again before the rig goes.
    std::atomic_ref<uint8_t>(rig.master()->mailboxThread.started).store(1);
    if (direction == ECAT_FOE_OPEN_WRITE) {
      rig.open_write();
      rig.pass();
      uint8_t d[3] = {1, 2, 3};
      uint32_t n = sizeof(d);
      // Three bytes are less than a packet, so they stay in the ring until a close. An ordinary
      // close would answer 9 and send them as the last DATA, and that is the telegram that must
      // not appear below.
      ASSERT_EQ(EcatMasterFoEWrite(rig.master(), 0, d, &n), ECAT_S_OK);
    } else {
      rig.open_read();
      rig.pass(foe(3, 1, std::vector<uint8_t>(kData, 1)));
    }
    // From here on reads and writes through the master are refused, but the close must still get
    // through, or the client could not release the transfer.
    std::atomic_ref<uint8_t>(rig.master()->stopRequest).store(1);
    uint8_t b[4] = {};
    uint32_t n = sizeof(b);
    EXPECT_EQ(direction == ECAT_FOE_OPEN_WRITE ? EcatMasterFoEWrite(rig.master(), 0, b, &n)
                                               : EcatMasterFoERead(rig.master(), 0, b, &n),
              ECAT_E_TRANSITION_FORBIDDEN);
    EXPECT_EQ(EcatMasterFoEClose(rig.master(), 0), ECAT_E_ABORTED);
    EXPECT_EQ(lines_with(rig.master(), "ForceRemove"), 1u);
    EXPECT_EQ(rig.priority(), 255);
    EXPECT_TRUE(rig.pass().written.empty()) << "no last packet";
    std::atomic_ref<uint8_t>(rig.master()->stopRequest).store(0);
    std::atomic_ref<uint8_t>(rig.master()->mailboxThread.started).store(0);
  }
}

// The three blocks stop a write with data in the ring, a read that has finished, and a read cut
// off after a full packet. Only the finished one keeps its result.
TEST(FoEEngine, StopEndsARunningTransferAsFailed) {
  {
    FoERig rig;
    rig.open_write();
    rig.pass();
    uint8_t d[4] = {};
    uint32_t n = 4;
    ASSERT_EQ(EcatFoEClientWrite(rig.foe, d, &n), ECAT_S_OK);
    EXPECT_EQ(EcatMailboxFoEStop(rig.foe), ECAT_S_OK);
    EXPECT_EQ(rig.state(), ECAT_FOE_STATE_FAILED);
    EXPECT_EQ(rig.priority(), 255) << "nothing more goes to the slave";
    EXPECT_EQ(EcatFoEClientClose(rig.foe), 0x8041u);
    EXPECT_EQ(EcatFoEClientOpen(rig.foe, "again", 0, ECAT_FOE_OPEN_WRITE | ECAT_FOE_OPEN_NOWAIT), ECAT_S_OK);
  }
  {
    FoERig rig;
    rig.open_read();
    rig.pass(foe(3, 1, {1, 2, 3}));
    // Finished well before the stop: stop leaves it.
    rig.pass();
    EXPECT_EQ(rig.state(), 0);
    EXPECT_EQ(EcatMailboxFoEStop(rig.foe), ECAT_S_OK);
    EXPECT_EQ(rig.state(), 0);
  }
  {
    FoERig rig;
    rig.open_read();
    rig.pass(foe(3, 1, std::vector<uint8_t>(kData, 1)));
    EXPECT_EQ(EcatMailboxFoEStop(rig.foe), ECAT_S_OK);
    uint8_t b[8];
    uint32_t n = 8;
    // The 116 bytes received are not handed out. A count of 0 with success would be worse still,
    // since the client would take the cut file for a complete one.
    EXPECT_EQ(EcatFoEClientRead(rig.foe, b, &n), 0x8052u) << "no end of file for a cut transfer";
    EXPECT_EQ(EcatFoEClientClose(rig.foe), 0x8041u);
  }
}

// Each missing pointer is refused on its own. An engine that never got an owner must still answer
// 255 and be destroyed without trouble, and destroying null counts as success.
TEST(FoEEngine, OwnerAndDestroy) {
  EXPECT_EQ(EcatMailboxFoESetOwner(nullptr, nullptr), ECAT_E_INVALIDPOINTER);
  tagEcatMailboxFoE* e = EcatMailboxFoECreate();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(EcatMailboxFoESetOwner(e, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMailboxFoEGetPriority(e), 255);
  EXPECT_EQ(EcatMailboxFoEDestroy(e), ECAT_S_OK);
  EXPECT_EQ(EcatMailboxFoEDestroy(nullptr), ECAT_S_OK);
}

}  // namespace foe_engine_test
}  // namespace
