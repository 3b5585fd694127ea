// Mailbox datagram pieces: the cut of an area, the pieces a transfer sends,
// collection into an array with little room, completion, and areas too short
// to carry a telegram.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/command_internal.h"
#include "tests/mailbox_support.h"

namespace ravn::test {
namespace {
namespace mailbox_pieces_test {

using Piece = std::pair<uint16_t, uint16_t>;  // offset, length

std::vector<Piece> cut(const tagEcatMailboxPiece* pieces, uint16_t n) {
  std::vector<Piece> out;
  for (uint16_t i = 0; i < n; ++i) out.emplace_back(pieces[i].offset, pieces[i].length);
  return out;
}

TEST(MailboxPieces, AreasAreCutIntoFrameSizedPiecesAndTheLastByte) {
  struct Case {
    uint16_t area;
    uint16_t frame;
    std::vector<Piece> pieces;
    const char* writeName;
  };
  // A piece holds at most the frame size less 28 bytes: 1514 gives 1486 and 60 gives 32. An area
  // of 3000 is cut into 1486, 1486 and 28; one of 2972 divides evenly and gets no empty piece. The
  // extra one-byte piece at area - 1 overlaps the piece before it.
  const Case cases[] = {
      {128, 1514, {{0, 128}, {127, 1}}, "Mailbox write."},
      {3000, 1514, {{0, 1486}, {1486, 1486}, {2972, 28}, {2999, 1}}, "Mailbox write (fragment)."},
      {2972, 1514, {{0, 1486}, {1486, 1486}, {2971, 1}}, "Mailbox write (fragment)."},
      {128, 60, {{0, 32}, {32, 32}, {64, 32}, {96, 32}, {127, 1}}, "Mailbox write (fragment)."},
  };
  for (const Case& c : cases) {
    MailboxMaster m;
    tagEcatSlave* slave = m.add({c.area, c.area});
    tagEcatMailBox* mb = slave->mailbox;
    ASSERT_EQ(EcatMailBoxSetMaxFrameSize(mb, 0, c.frame, 0), ECAT_S_OK);
    EXPECT_EQ(cut(mb->writePieces, mb->writePieceCount), c.pieces) << c.area << "/" << c.frame;
    EXPECT_EQ(cut(mb->readPieces, mb->readPieceCount), c.pieces) << c.area << "/" << c.frame;
    for (uint16_t i = 0; i < mb->writePieceCount; ++i) {
      const tagEcatCommand* w = mb->writePieces[i].command;
      const tagEcatCommand* r = mb->readPieces[i].command;
      EXPECT_EQ(w->kind, ECAT_COMMAND_KIND_ACYCLIC);
      EXPECT_EQ(w->u.init.cmd, ECAT_CMD_FPWR);
      EXPECT_EQ(r->u.init.cmd, ECAT_CMD_FPRD);
      EXPECT_EQ(w->direction, ECAT_COMMAND_DIRECTION_WRITE);
      EXPECT_EQ(r->direction, ECAT_COMMAND_DIRECTION_READ);
      EXPECT_EQ(w->u.init.address.phys.adp, slave->stationAddress);
      EXPECT_EQ(ado(w), 0x1000 + mb->writePieces[i].offset);
      // The read area starts right behind the write area: with 3000 bytes each, writes begin at
      // 4096 and reads at 7096.
      EXPECT_EQ(ado(r), 0x1000 + c.area + mb->readPieces[i].offset);
      EXPECT_EQ(w->u.init.data.data, mb->sendBuffer + mb->writePieces[i].offset) << "the buffer, borrowed";
      EXPECT_NE(w->u.init.presence & ECAT_INITCMD_BORROWED_DATA, 0u);
      EXPECT_STREQ(EcatCommandGetComment(w), c.writeName);
    }
  }
}

TEST(MailboxPieces, TheOwnerIdFollowsEveryRewrite) {
  MailboxMaster m;
  tagEcatMailBox* mb = m.add({3000, 3000})->mailbox;
  EXPECT_EQ(EcatMailBoxSetParentId(mb, 17), ECAT_S_OK);
  for (uint16_t i = 0; i < mb->writePieceCount; ++i) EXPECT_EQ(mb->writePieces[i].command->owner, 17);
  for (uint16_t i = 0; i < mb->readPieceCount; ++i) EXPECT_EQ(mb->readPieces[i].command->owner, 17);
  EXPECT_EQ(EcatMailBoxSetParentId(nullptr, 1), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMailBoxSetMaxFrameSize(nullptr, 0, 1514, 1), ECAT_E_INVALIDPOINTER);
}

TEST(MailboxPieces, ATransferSendsOnlyThePiecesItNeeds) {
  struct Case {
    uint16_t area;
    uint16_t length;                    // T
    std::vector<uint16_t> states;       // per piece after preparing
    std::vector<uint16_t> sentLengths;  // datagram lengths of the pieces to send
  };
  constexpr uint16_t S = ECAT_MAILBOX_PIECE_TO_SEND, D = ECAT_MAILBOX_PIECE_DONE;
  // A short telegram is cut to its length and the area's last byte is sent as well, since a
  // mailbox sync manager counts as filled only once that byte is written. From 128 - 13 = 115
  // bytes on, the whole area goes out in one piece instead. With 3000 and 2006 the first piece
  // takes 1486, the second 520, and the third is skipped.
  const Case cases[] = {
      {128, 26, {S, S}, {26, 1}},     // telegram, then the area's last byte
      {128, 114, {S, S}, {114, 1}},   // just outside the last 13 bytes
      {128, 115, {S, D}, {128}},      // within them: the whole area instead
      {128, 128, {S, D}, {128}},
      {3000, 100, {S, D, D, S}, {100, 1}},
      {3000, 2006, {S, S, D, S}, {1486, 520, 1}},
      {3000, 3000, {S, S, S, D}, {1486, 1486, 28}},  // a read: never the final byte
  };
  for (const Case& c : cases) {
    MailboxMaster m;
    tagEcatMailBox* mb = m.add({c.area, c.area})->mailbox;
    ASSERT_EQ(EcatMailBoxPrepareFragmentCommands(c.length, c.area, mb->writePieceCount, mb->writePieces), ECAT_S_OK);
    std::vector<uint16_t> states;
    std::vector<uint16_t> sent;
    for (uint16_t i = 0; i < mb->writePieceCount; ++i) {
      states.push_back(mb->writePieces[i].state);
      if (mb->writePieces[i].state == S) sent.push_back(length(mb->writePieces[i].command));
      if (mb->writePieces[i].state == D) {
        // A skipped piece is marked with the working counter of an answered one, so it cannot hold
        // up the check that every piece has come back.
        EXPECT_EQ(mb->writePieces[i].command->u.init.receivedWkc, 1);
      }
    }
    EXPECT_EQ(states, c.states) << c.area << " T=" << c.length;
    EXPECT_EQ(sent, c.sentLengths) << c.area << " T=" << c.length;
  }
  tagEcatMailboxPiece one{};
  EXPECT_EQ(EcatMailBoxPrepareFragmentCommands(0, 128, 2, &one), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMailBoxPrepareFragmentCommands(10, 128, 1, &one), ECAT_S_NO_MORE_ITEMS);
}

TEST(MailboxPieces, AShorterTransferMarksTheDatagramForItsHeaderToBeRebuilt) {
  MailboxMaster m;
  tagEcatMailBox* mb = m.add()->mailbox;
  tagEcatCommand* first = mb->writePieces[0].command;
  // Cleared by hand before each step, so a 1 afterwards can come only from the call under test.
  // The mark follows the datagram's length, not the telegram's: 128 to 26 sets it, 26 to 26 does
  // not, and 120 after 128 does not either, because from 115 bytes on the whole 128 are sent.
  first->rebuild = 0;
  EcatMailBoxPrepareFragmentCommands(26, 128, mb->writePieceCount, mb->writePieces);
  EXPECT_EQ(first->rebuild, 1);
  first->rebuild = 0;
  EcatMailBoxPrepareFragmentCommands(26, 128, mb->writePieceCount, mb->writePieces);
  EXPECT_EQ(first->rebuild, 0) << "same length, same header";
  EcatMailBoxPrepareFragmentCommands(128, 128, mb->writePieceCount, mb->writePieces);
  EXPECT_EQ(first->rebuild, 1);
  first->rebuild = 0;
  EcatMailBoxPrepareFragmentCommands(120, 128, mb->writePieceCount, mb->writePieces);
  EXPECT_EQ(first->rebuild, 0) << "the whole area again";
}

TEST(MailboxPieces, CollectionTakesWritesFirstAndStopsWhenTheArrayIsFull) {
  MailboxMaster m;
  tagEcatMailBox* mb = m.add({3000, 3000})->mailbox;
  // Direction 3 prepares both ways at once: three write pieces for 2006 bytes and three read
  // pieces for 3000, six datagrams to collect in total.
  EcatMailBoxPrepareRWFragmentCommands(mb, 3, 2006, 3000);
  tagEcatCommand* array[8] = {};
  // count is both input and output: collection appends behind it. Places 0 to 2 count as taken
  // though they hold nothing, so only one datagram fits and the other five stay to send.
  uint16_t count = 3;  // one free place
  EXPECT_EQ(EcatMailBoxGetFragmentCommands(mb, array, 4, &count, 3), ECAT_S_OK);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(array[3], mb->writePieces[0].command);
  EXPECT_EQ(mb->writePieces[0].state, ECAT_MAILBOX_PIECE_HANDED_OVER);
  EXPECT_EQ(mb->writePieces[1].state, ECAT_MAILBOX_PIECE_TO_SEND) << "left for the next pass";
  EXPECT_EQ(EcatMailBoxGetFragmentCommands(mb, array, 4, &count, 3), ECAT_E_BUFFER_SIZE);
  count = 0;
  EXPECT_EQ(EcatMailBoxGetFragmentCommands(mb, array, 8, &count, 3), ECAT_S_OK);
  // The write goes on with 520 bytes at 4096 + 1486 = 5582 and the last byte at 4096 + 2999 =
  // 7095; its first piece is not repeated, because it was handed over before. The reads follow
  // from 7096.
  EXPECT_EQ(describe({array, array + count}), "W@5582:520 W@7095:1 R@7096:1486 R@8582:1486 R@10068:28 ");
  count = 0;
  EXPECT_EQ(EcatMailBoxGetFragmentCommands(mb, array, 8, &count, 3), ECAT_S_NO_MORE_ITEMS);
}

TEST(MailboxPieces, ATransferIsCompleteOnlyWhenEveryPieceCameBackWithOneWorkingCounter) {
  MailboxMaster m;
  tagEcatMailBox* mb = m.add({3000, 3000})->mailbox;
  EcatMailBoxPrepareRWFragmentCommands(mb, ECAT_MAILBOX_DIRECTION_READ, 0, 3000);
  tagEcatCommand* array[4] = {};
  uint16_t count = 0;
  ASSERT_EQ(EcatMailBoxGetFragmentCommands(mb, array, 4, &count, ECAT_MAILBOX_DIRECTION_READ), ECAT_S_OK);
  // Four read pieces exist, but the final one-byte piece is skipped in a full-length read, so
  // three are collected and three answers complete the transfer.
  ASSERT_EQ(count, 3);
  uint16_t area = 0;
  array[0]->u.init.receivedWkc = 1;
  EXPECT_EQ(EcatMailBoxCheckFragments(mb, array[0], &area), nullptr);
  EXPECT_EQ(area, 3000);
  array[1]->u.init.receivedWkc = 0;  // the second piece is lost
  EXPECT_EQ(EcatMailBoxCheckFragments(mb, array[1], &area), nullptr);
  array[2]->u.init.receivedWkc = 1;
  // The last datagram coming back does not end the transfer while another has a counter of 0.
  // Completion is judged over all pieces, so a good answer for the second one alone then finishes
  // it.
  EXPECT_EQ(EcatMailBoxCheckFragments(mb, array[2], &area), nullptr) << "never complete";
  array[1]->u.init.receivedWkc = 1;
  EXPECT_EQ(EcatMailBoxCheckFragments(mb, array[1], &area), mb->receiveBuffer);

  tagEcatCommand* stranger = EcatCommandCreate();
  stranger->direction = 0;
  EXPECT_EQ(EcatMailBoxCheckFragments(mb, stranger, &area), nullptr);
  EcatCommandDestroy(stranger);
}

TEST(MailboxPieces, ADatagramStillQueuedOutlivesThePiecesWithoutItsBuffer) {
  MailboxMaster m;
  tagEcatMailBox* mb = m.add()->mailbox;
  tagEcatCommand* held = mb->writePieces[0].command;
  ravn::command::retain(held);  // as a send queue item holds it
  EcatMailBoxDestroyFragmentCmds(mb);
  EXPECT_EQ(mb->writePieceCount, 0);
  EXPECT_EQ(mb->readPieces, nullptr);
  EXPECT_EQ(held->refCount, 1u);
  // The command only borrowed the send buffer, so the pointer has to be cleared: the mailbox may
  // be gone before the queued datagram is.
  EXPECT_EQ(held->u.init.data.data, nullptr) << "detached from the mailbox's buffer";
  ravn::command::release(held);
}

// An area shorter than a header and the smallest CoE telegram: no pieces,
// nothing to send, one message per switch.
TEST(MailboxPieces, AreasTooShortForATelegramGetNoPiecesAndSendNothing) {
  MailboxMaster m({ECAT_MAILBOX_TYPE_COE, ECAT_MAILBOX_TYPE_FOE});
  tagEcatSlave* slave = m.add({128, 128, {ECAT_MAILBOX_TYPE_COE, ECAT_MAILBOX_TYPE_FOE}});
  tagEcatMailBox* mb = slave->mailbox;
  MailboxMaster::preop(slave);
  trace_lines(m.master.get());  // empties the store
  // BOOT on a slave whose ENI gives no bootstrap mailbox.
  EcatMailBoxSetBootstrapParams(slave, 1);
  EXPECT_EQ(mb->writePieceCount, 0);
  EXPECT_EQ(mb->readPieceCount, 0);
  // The FoE engine gets work first, so an empty pass shows that the mailbox held it back, not that
  // there was nothing to send.
  m.engine(slave, ECAT_MAILBOX_TYPE_FOE)->send({1, 2, 3});
  EXPECT_EQ(next_pass(mb).result, ECAT_S_NO_MORE_ITEMS);
  EXPECT_EQ(next_pass(mb).result, ECAT_S_NO_MORE_ITEMS);
  EXPECT_EQ(m.engine(slave, ECAT_MAILBOX_TYPE_FOE)->next_calls(), 0u) << "the engine is not asked";
  const std::vector<std::string> lines = trace_lines(m.master.get());
  // Two passes ran since the switch but one message came: it belongs to the switch to the
  // bootstrap areas, not to each attempt to send.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("4/2048 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("bootstrap areas of 0 and 0 bytes hold no telegram."), std::string::npos) << lines[0];
  // Switching back restores the 128-byte areas, cut into one full piece and the last byte, without
  // a new message.
  EcatMailBoxSetBootstrapParams(slave, 0);
  EXPECT_EQ(mb->writePieceCount, 2);
  EXPECT_TRUE(trace_lines(m.master.get()).empty());
}

}  // namespace mailbox_pieces_test
}  // namespace
}  // namespace ravn::test
