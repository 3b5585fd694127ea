// Datagram commands: filling from ENI descriptors, completeness, the
// datagram they write, the answer checks and the per-transition errors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/command_internal.h"
#include "master_record_support.h"
#include "ravn/master/command.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/frame.h"
#include "ravn/master/slave.h"
#include "support/ecat_wire.h"
#include "support/command_ptr.h"

namespace {
namespace command_test {

using ravn::test::CommandPtr;
using ravn::test::make_master;
using ravn::test::MasterPtr;
using ravn::test::trace_lines;

// An init descriptor as the ENI reader hands it: FPRD 0x0130 of `n` bytes.
struct InitDesc {
  // The pointers in d lead into the vectors below. The object must therefore outlive the fill
  // call, and a copy of it would still point at the buffers of the source.
  tagEcatDescInitCmd d{};
  std::vector<uint8_t> data, validate, mask;
  // Presence decides which fields count, so a value set without its bit is not given. The default
  // has a DataLength but a null Data pointer, which describes a read whose content does not
  // matter.
  InitDesc(uint8_t cmd = ECAT_CMD_FPRD, uint16_t adp = 0x1001, uint16_t ado = 0x0130, uint32_t n = 2) {
    d.Cmd = cmd;
    d.Address.Phys.Adp = adp;
    d.Address.Phys.Ado = ado;
    d.DataLength = n;
    d.TransitionCount = 2;
    d.Transitions[0].Transition = 0x0102;
    d.Transitions[1].Transition = 0x0204;
    d.Presence = ECAT_DESC_INITCMD_CMD | ECAT_DESC_INITCMD_ADP | ECAT_DESC_INITCMD_ADO |
                 ECAT_DESC_INITCMD_DATALENGTH | ECAT_DESC_INITCMD_TRANSITION;
  }
  // Switches the descriptor from a bare length to real bytes: the DATALENGTH bit is taken out,
  // DATA is set and the length follows the vector. The n given to the constructor is overwritten.
  InitDesc& with_data(std::vector<uint8_t> bytes) {
    data = std::move(bytes);
    d.Data = data.data();
    d.DataLength = static_cast<uint32_t>(data.size());
    d.Presence = (d.Presence & ~ECAT_DESC_INITCMD_DATALENGTH) | ECAT_DESC_INITCMD_DATA;
    return *this;
  }
  InitDesc& with_validate(std::vector<uint8_t> v, std::vector<uint8_t> m = {}) {
    validate = std::move(v);
    // The pointer is taken after the move, so it leads to the member's buffer and not to the
    // parameter's.
    d.ValidateData = validate.data();
    d.ValidateDataLength = static_cast<uint16_t>(validate.size());
    d.Presence |= ECAT_DESC_INITCMD_VALIDATE_DATA;
    // Without a mask the MASK bit stays clear. The mask may be shorter than the validate data, as
    // their lengths are kept separately.
    if (!m.empty()) {
      mask = std::move(m);
      d.ValidateDataMask = mask.data();
      d.ValidateDataMaskLength = static_cast<uint16_t>(mask.size());
      d.Presence |= ECAT_DESC_INITCMD_VALIDATE_MASK;
    }
    return *this;
  }
  // Sets the working counter that the answer must have. Without it an init command still refuses
  // 0, while an acyclic one accepts it.
  InitDesc& with_cnt(uint16_t cnt) {
    d.Cnt = cnt;
    d.Presence |= ECAT_DESC_INITCMD_CNT;
    return *this;
  }
  InitDesc& with_comment(const char* text) {
    // The descriptor field is not const, hence the cast. Only the pointer is stored, so the text
    // has to live until the fill.
    d.Comment = const_cast<char*>(text);
    d.Presence |= ECAT_DESC_INITCMD_COMMENT;
    return *this;
  }
};

// Creates a command and fills it from the descriptor. The kind is set before the fill because the
// fill turns only a record of no kind into an init command and keeps a kind already set.
CommandPtr make_init(const tagEcatDescInitCmd& desc, uint32_t kind = ECAT_COMMAND_KIND_INIT) {
  CommandPtr command(EcatCommandCreate());
  command->kind = kind;
  // EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
  // that returns one.
  EXPECT_EQ(EcatCommandInitSetParams(command.get(), &desc), ECAT_S_OK);
  return command;
}

// Smallest complete cyclic descriptor: two states, command, logical address and length. Tests add
// Cnt, offsets, defaults or owners together with their presence bits.
tagEcatDescCyclicCmd cyclic_desc(uint8_t cmd, uint32_t logical, uint32_t length) {
  tagEcatDescCyclicCmd d{};
  d.States[0] = ECAT_STATE_SAFEOP;
  d.States[1] = ECAT_STATE_OP;
  d.StateCount = 2;
  d.Cmd = cmd;
  d.Address.Addr = logical;
  d.DataLength = length;
  d.Presence = ECAT_DESC_CCMD_STATE | ECAT_DESC_CCMD_CMD | ECAT_DESC_CCMD_ADDR | ECAT_DESC_CCMD_DATALENGTH;
  return d;
}

// No kind has to be set here, as the cyclic create call already marks the record.
CommandPtr make_cyclic(const tagEcatDescCyclicCmd& desc) {
  CommandPtr command(EcatCommandCyclicCreate());
  EXPECT_EQ(EcatCommandCyclicSetParams(command.get(), &desc), ECAT_S_OK);
  return command;
}

// The two create calls differ in the kind: the plain one leaves it NONE until a fill, the cyclic
// one sets it at once.
TEST(Command, CreatedRecordsAreEmptyWithOneReference) {
  CommandPtr init(EcatCommandCreate());
  CommandPtr cyclic(EcatCommandCyclicCreate());
  ASSERT_NE(init, nullptr);
  ASSERT_NE(cyclic, nullptr);
  EXPECT_EQ(init->refCount, 1u);
  EXPECT_EQ(init->kind, ECAT_COMMAND_KIND_NONE);
  EXPECT_EQ(init->owner, ECAT_COMMAND_OWNER_MASTER);
  EXPECT_EQ(init->u.init.address.logical, 0u);
  EXPECT_EQ(cyclic->kind, ECAT_COMMAND_KIND_CYCLIC);
  EXPECT_EQ(EcatCommandGetComment(init.get()), nullptr);
}

TEST(Command, InitFillCopiesEveryGivenField) {
  InitDesc desc(ECAT_CMD_BWR, 0, 0x0120);
  desc.with_data({0x01, 0x00}).with_validate({0x10}, {0x1F}).with_cnt(3).with_comment("set INIT");
  // These fields have no helper, so their presence bits are added by hand below; without them the
  // values would count as not given.
  desc.d.Idx = 9;
  desc.d.Retries = 4;
  desc.d.ValidateTimeout = 250;
  desc.d.BeforeSlave = 1;
  desc.d.Requires = 2;
  desc.d.Presence |= ECAT_DESC_INITCMD_IDX | ECAT_DESC_INITCMD_RETRIES | ECAT_DESC_INITCMD_VALIDATE_TIMEOUT |
                     ECAT_DESC_INITCMD_BEFORESLAVE | ECAT_DESC_INITCMD_REQUIRES;
  CommandPtr command(EcatCommandCreate());
  ASSERT_EQ(EcatCommandInitSetParams(command.get(), &desc.d), ECAT_S_OK);
  EXPECT_EQ(command->kind, ECAT_COMMAND_KIND_INIT);  // a record of no kind becomes an init command
  const tagEcatInitCommandPart& c = command->u.init;
  // The descriptor's bits are taken over unchanged, so the two sets of presence flags must keep
  // the same values.
  EXPECT_EQ(c.presence, desc.d.Presence);
  EXPECT_EQ(c.cmd, ECAT_CMD_BWR);
  EXPECT_EQ(c.idx, 9);
  EXPECT_EQ(c.address.phys.ado, 0x0120);
  ASSERT_EQ(c.data.length, 2u);
  EXPECT_EQ(c.data.data[0], 0x01);
  EXPECT_NE(c.data.data, desc.data.data());  // a copy of its own
  EXPECT_EQ(c.validateData.data[0], 0x10);
  EXPECT_EQ(c.validateMask.data[0], 0x1F);
  EXPECT_EQ(c.cnt, 3);
  EXPECT_EQ(c.retries, 4);
  EXPECT_EQ(c.validateTimeoutMs, 250u);
  EXPECT_EQ(c.beforeSlave, 1);
  EXPECT_EQ(c.requirement, 2);
  EXPECT_EQ(c.transitionCount, 2);
  EXPECT_STREQ(EcatCommandGetComment(command.get()), "set INIT");
  // Either pointer being null gives the same error code.
  EXPECT_EQ(EcatCommandInitSetParams(nullptr, &desc.d), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatCommandInitSetParams(command.get(), nullptr), ECAT_E_INVALIDPOINTER);
}

// One command is filled four times, with 300, 3, 2 and 20 bytes. Each fill has to leave a correct
// length and valid bytes whatever storage the one before it used.
TEST(Command, InitDataGrowsFromInlineToAllocatedAndBack) {
  CommandPtr command(EcatCommandCreate());
  command->kind = ECAT_COMMAND_KIND_INIT;
  std::vector<uint8_t> big(300);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  InitDesc large;
  large.with_data(big);
  ASSERT_EQ(EcatCommandInitSetParams(command.get(), &large.d), ECAT_S_OK);
  EXPECT_EQ(command->u.init.data.length, 300u);
  // The whole block is compared, so a copy cut off at the inline size would show.
  EXPECT_EQ(std::memcmp(command->u.init.data.data, big.data(), 300), 0);

  InitDesc small;
  small.with_data({7, 8, 9});
  ASSERT_EQ(EcatCommandInitSetParams(command.get(), &small.d), ECAT_S_OK);
  EXPECT_EQ(command->u.init.data.length, 3u);
  EXPECT_EQ(command->u.init.data.data[2], 9);

  // DataLength alone: the length changes, the bytes stay as they were.
  InitDesc lengthOnly(ECAT_CMD_FPRD, 0x1001, 0x0130, 2);
  ASSERT_EQ(EcatCommandInitSetParams(command.get(), &lengthOnly.d), ECAT_S_OK);
  EXPECT_EQ(command->u.init.data.length, 2u);
  // The DATA bit of the previous fill is gone: presence describes the last descriptor only, even
  // though the old bytes remain.
  EXPECT_EQ(command->u.init.presence & (ECAT_INITCMD_DATA | ECAT_INITCMD_DATALENGTH), ECAT_INITCMD_DATALENGTH);
  // The 8 comes from the {7, 8, 9} of the previous fill.
  EXPECT_EQ(command->u.init.data.data[1], 8);

  // Data without bytes: zeros.
  InitDesc zeros;
  // The DATA bit is set while d.Data is still null. The command must then hold 20 zero bytes and
  // not the old 7 and 8.
  zeros.d.Presence = (zeros.d.Presence & ~ECAT_DESC_INITCMD_DATALENGTH) | ECAT_DESC_INITCMD_DATA;
  zeros.d.DataLength = 20;
  ASSERT_EQ(EcatCommandInitSetParams(command.get(), &zeros.d), ECAT_S_OK);
  EXPECT_EQ(command->u.init.data.length, 20u);
  EXPECT_EQ(command->u.init.data.data[0], 0);
}

// With the borrowed flag the command points at the caller's buffer instead of copying it. The
// buffer must outlive its use by the command, and a change to it shows in the next datagram.
TEST(Command, BorrowedDataIsUsedInPlaceAndNeverFreed) {
  std::vector<uint8_t> mailbox(64, 0x5A);
  tagEcatDescInitCmd desc{};
  desc.Cmd = ECAT_CMD_FPWR;
  desc.Address.Phys.Adp = 0x1001;
  desc.Address.Phys.Ado = 0x1000;
  desc.Data = mailbox.data();
  desc.DataLength = 64;
  // The borrowed flag is a flag of the command, passed in among the descriptor's presence bits.
  desc.Presence = ECAT_DESC_INITCMD_CMD | ECAT_DESC_INITCMD_ADP | ECAT_DESC_INITCMD_ADO | ECAT_DESC_INITCMD_DATA |
                  ECAT_INITCMD_BORROWED_DATA;
  CommandPtr command = make_init(desc, ECAT_COMMAND_KIND_ACYCLIC);
  EXPECT_EQ(command->kind, ECAT_COMMAND_KIND_ACYCLIC);
  EXPECT_EQ(command->u.init.data.data, mailbox.data());
  EXPECT_NE(command->u.init.presence & ECAT_INITCMD_BORROWED_DATA, 0u);
  std::vector<uint8_t> frame(100);
  uint32_t written = 0;
  mailbox[0] = 0x11;  // the datagram sends what the buffer holds now
  ASSERT_EQ(EcatCommandBuildEthercatTelegram(command.get(), nullptr, 0x80, frame.data(), 100, &written, 1), 1);
  // 10 header bytes, 64 data bytes and 2 bytes of working counter make 76.
  EXPECT_EQ(written, 76u);
  // Data begins right behind the 10-byte header, so this is mailbox[0] as changed after the fill.
  EXPECT_EQ(frame[10], 0x11);
  // Filled again with an owned buffer: the caller's stays untouched (ASan
  // reports a free of it).
  InitDesc owned;
  owned.with_data(std::vector<uint8_t>(40, 1));
  ASSERT_EQ(EcatCommandInitSetParams(command.get(), &owned.d), ECAT_S_OK);
  EXPECT_NE(command->u.init.data.data, mailbox.data());
  // The flag has to go together with the pointer; if it stayed, the command's own buffer would be
  // taken for the caller's.
  EXPECT_EQ(command->u.init.presence & ECAT_INITCMD_BORROWED_DATA, 0u);
}

// The destination keeps its own kind and gets buffers of its own. The expected working counter is
// left behind, both the value and its presence bit.
TEST(Command, CopyTakesEverythingButTheWorkingCounter) {
  InitDesc desc;
  desc.with_data(std::vector<uint8_t>(12, 3)).with_validate({1, 2}).with_cnt(5).with_comment("copied");
  CommandPtr source = make_init(desc.d);
  CommandPtr copy(EcatCommandCreate());
  // Set to something other than the source's INIT, so the check below can tell a kept kind from a
  // copied one.
  copy->kind = ECAT_COMMAND_KIND_ACYCLIC;
  ASSERT_EQ(EcatCommandInitCopyParams(copy.get(), source.get()), ECAT_S_OK);
  EXPECT_EQ(copy->kind, ECAT_COMMAND_KIND_ACYCLIC);
  // With the CNT bit gone, an acyclic copy accepts an answer whatever its working counter.
  EXPECT_EQ(copy->u.init.presence, source->u.init.presence & ~ECAT_INITCMD_CNT);
  EXPECT_EQ(copy->u.init.cnt, 0);
  EXPECT_EQ(copy->u.init.cmd, ECAT_CMD_FPRD);
  EXPECT_EQ(copy->u.init.address.logical, source->u.init.address.logical);
  ASSERT_EQ(copy->u.init.data.length, 12u);
  // Separate storage lets source and copy be released in either order.
  EXPECT_NE(copy->u.init.data.data, source->u.init.data.data);
  EXPECT_EQ(copy->u.init.data.data[11], 3);
  EXPECT_EQ(copy->u.init.validateData.data[1], 2);
  EXPECT_STREQ(EcatCommandGetComment(copy.get()), "copied");
  EXPECT_EQ(copy->u.init.transitionCount, 2);
}

// Two default sizes take the two storage paths: the 2-byte input default fits into the record, the
// 6-byte output default does not.
TEST(Command, CyclicFillKeepsDefaultsInlineOrAllocated) {
  std::vector<uint8_t> inDefault{1, 2}, inMask{0xF0, 0x0F};
  std::vector<uint8_t> outDefault(6, 0xAA), outMask(6, 0x55);
  // The command keeps this pointer and does not copy the list, so the array must live as long as
  // the command uses it.
  uint16_t owners[2] = {0x1001, 0x1002};
  tagEcatDescCyclicCmd d = cyclic_desc(ECAT_CMD_LRW, 0x10000, 8);
  d.Cnt = 6;
  d.InputOffs = 26;
  d.OutputOffs = 26;
  d.InputDefaultData = inDefault.data();
  d.InputDefaultDataLength = 2;
  d.InputDefaultDataMask = inMask.data();
  d.InputDefaultDataMaskLength = 2;
  d.OutputDefaultData = outDefault.data();
  d.OutputDefaultDataLength = 6;
  d.OutputDefaultDataMask = outMask.data();
  d.OutputDefaultDataMaskLength = 6;
  d.OwnerPhysAddrs = owners;
  d.OwnerPhysAddrCount = 2;
  d.Comment = const_cast<char*>("LRW");
  d.Presence |= ECAT_DESC_CCMD_CNT | ECAT_DESC_CCMD_INPUTOFFS | ECAT_DESC_CCMD_OUTPUTOFFS |
                ECAT_DESC_CCMD_INPUT_DEFAULT | ECAT_DESC_CCMD_INPUT_MASK | ECAT_DESC_CCMD_OUTPUT_DEFAULT |
                ECAT_DESC_CCMD_OUTPUT_MASK | ECAT_DESC_CCMD_OWNERPHYSADDR | ECAT_DESC_CCMD_COMMENT;
  CommandPtr command = make_cyclic(d);
  const tagEcatCyclicCommandPart& c = command->u.cyclic;
  EXPECT_EQ(c.presence, d.Presence);
  EXPECT_EQ(c.stateMask, ECAT_STATE_SAFEOP | ECAT_STATE_OP);
  EXPECT_EQ(c.stateCount, 2);
  // The pointer leads into the record itself. A bytewise copy of the record would still point into
  // the original.
  EXPECT_EQ(c.inputDefault, c.inputInline[0]);
  EXPECT_EQ(c.inputMask[0], 0xF0);
  EXPECT_NE(c.inputMasked, nullptr);  // the working buffer of the masked inputs
  EXPECT_EQ(c.inputDefaultLength, 2u);
  // Six bytes are too many for the inline room, so the pointer must lead elsewhere.
  EXPECT_NE(c.outputDefault, c.outputInline[0]);
  EXPECT_EQ(c.outputDefault[5], 0xAA);
  EXPECT_EQ(c.outputMask[5], 0x55);
  EXPECT_EQ(c.owners, owners);  // borrowed from the loader
  EXPECT_STREQ(EcatCommandGetComment(command.get()), "LRW");
  // Not filled: MaxErrors gets its default from the check.
  EXPECT_EQ(EcatCommandCyclicVerifyParams(command.get()), 1);
  // The reference c sees the change because the check writes to the command. Verifying is thus not
  // a pure query.
  EXPECT_EQ(c.maxErrors, ECAT_COMMAND_DEFAULT_MAX_ERRORS);
  // A second fill releases the first one's buffers (ASan counts).
  ASSERT_EQ(EcatCommandCyclicSetParams(command.get(), &d), ECAT_S_OK);
  EXPECT_EQ(EcatCommandCyclicSetParams(nullptr, &d), ECAT_E_INVALIDPOINTER);
}

// Filling and completeness are separate: a descriptor with missing parts still fills with
// ECAT_S_OK, and only the verify call reports the gap with 0.
TEST(Command, CompletenessNeedsEveryPart) {
  // Serves both tables, though the bits in drop and add belong to a different flag set in each.
  struct Row {
    const char* what;
    uint32_t drop;  // descriptor bits removed
    uint32_t add;
    uint8_t complete;
  };
  // A physical address needs both ADP and ADO. The logical Addr bit replaces the pair.
  const Row initRows[] = {
      {"complete", 0, 0, 1},
      {"no command", ECAT_DESC_INITCMD_CMD, 0, 0},
      {"only ADP", ECAT_DESC_INITCMD_ADO, 0, 0},
      {"Addr instead", ECAT_DESC_INITCMD_ADP | ECAT_DESC_INITCMD_ADO, ECAT_DESC_INITCMD_ADDR, 1},
      {"no transition", ECAT_DESC_INITCMD_TRANSITION, 0, 0},
      {"no data", ECAT_DESC_INITCMD_DATALENGTH, 0, 0},
  };
  for (const Row& row : initRows) {
    SCOPED_TRACE(row.what);
    InitDesc desc;
    // Bits are removed first and added afterwards, so a row can swap one kind of address for the
    // other.
    desc.d.Presence = (desc.d.Presence & ~row.drop) | row.add;
    CommandPtr command = make_init(desc.d);
    EXPECT_EQ(EcatCommandInitVerifyParams(command.get()), row.complete);
  }
  // The same rules hold for cyclic commands, with a state in place of a transition.
  const Row cyclicRows[] = {
      {"complete", 0, 0, 1},
      {"no state", ECAT_DESC_CCMD_STATE, 0, 0},
      {"no command", ECAT_DESC_CCMD_CMD, 0, 0},
      {"no address", ECAT_DESC_CCMD_ADDR, 0, 0},
      {"ADP and ADO", ECAT_DESC_CCMD_ADDR, ECAT_DESC_CCMD_ADP | ECAT_DESC_CCMD_ADO, 1},
      {"no length", ECAT_DESC_CCMD_DATALENGTH, 0, 0},
  };
  for (const Row& row : cyclicRows) {
    SCOPED_TRACE(row.what);
    tagEcatDescCyclicCmd d = cyclic_desc(ECAT_CMD_LRD, 0x10000, 4);
    d.Presence = (d.Presence & ~row.drop) | row.add;
    CommandPtr command = make_cyclic(d);
    EXPECT_EQ(EcatCommandCyclicVerifyParams(command.get()), row.complete);
  }
  // A null command counts as incomplete, as these calls answer 0 or 1 and not a result code.
  EXPECT_EQ(EcatCommandInitVerifyParams(nullptr), 0);
  EXPECT_EQ(EcatCommandCyclicVerifyParams(nullptr), 0);
}

// A command without owners counts as online whatever the slaves do. With owners, a slave in the
// given list must have a listed address and be in one of the command's states.
TEST(Command, OwnerOnlineWhenAListedSlaveIsInAStateOfTheCommand) {
  uint16_t owners[] = {0x1002};
  tagEcatDescCyclicCmd d = cyclic_desc(ECAT_CMD_LRW, 0x10000, 4);
  // Built before the owner list is added to d, so this command has no owners. Moving the line down
  // would change what it tests.
  CommandPtr unowned = make_cyclic(d);
  d.OwnerPhysAddrs = owners;
  d.OwnerPhysAddrCount = 1;
  d.Presence |= ECAT_DESC_CCMD_OWNERPHYSADDR;
  CommandPtr owned = make_cyclic(d);  // SAFEOP and OP

  tagEcatSlave a{}, b{};
  a.stationAddress = 0x1001;
  b.stationAddress = 0x1002;
  tagEcatSlave* slaves[] = {&a, &b};
  // The count is what the call is told, not the size of the array: with 1 only slave a is visible
  // and the owner b is not found.
  struct Row {
    const char* what;
    uint8_t stateOfOwner;
    uint16_t count;
    uint8_t online;
  };
  const Row rows[] = {
      {"owner in OP", ECAT_STATE_OP, 2, 1},
      {"owner in SAFEOP", ECAT_STATE_SAFEOP, 2, 1},
      {"owner in PREOP", ECAT_STATE_PREOP, 2, 0},
      {"owner not in the list given", ECAT_STATE_OP, 1, 0},
      {"no slaves", ECAT_STATE_OP, 0, 0},
  };
  // If the address were not compared, this slave in OP would make the PREOP row come out as
  // online.
  a.alState = ECAT_STATE_OP;  // not an owner
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    b.alState = row.stateOfOwner;
    // Only the state of b changes from row to row, and the command's states are SAFEOP and OP.
    // PREOP therefore gives 0 although the address matches.
    EXPECT_EQ(EcatCommandCyclicIsOwnerOnline(owned.get(), row.count, slaves), row.online);
    EXPECT_EQ(EcatCommandCyclicIsOwnerOnline(unowned.get(), row.count, slaves), 1);
  }
}

// Pins the wire layout: command, index, address, length with flags, two zero bytes, data and a
// zeroed working counter. Multi-byte fields are little-endian.
TEST(Command, InitDatagramIsWrittenByteForByte) {
  InitDesc desc(ECAT_CMD_APWR, 0xFFFE, 0x0010);
  desc.with_data({0x02, 0x10});
  CommandPtr command = make_init(desc.d);
  // The filler 0xEE differs from the expected bytes, so a position the builder skips shows up.
  std::vector<uint8_t> frame(14, 0xEE);
  uint32_t written = 0;
  // The datagram needs 10 + 2 + 2 = 14 bytes. With room for 13 the builder answers 0.
  EXPECT_EQ(EcatCommandBuildEthercatTelegram(command.get(), nullptr, 0x81, frame.data(), 13, &written, 0), 0);
  ASSERT_EQ(EcatCommandBuildEthercatTelegram(command.get(), nullptr, 0x81, frame.data(), 14, &written, 0), 1);
  EXPECT_EQ(written, 14u);
  // 0xFFFE goes out as FE FF and 0x0010 as 10 00. The length word 02 80 is length 2 with the top
  // bit set, because the last argument is 0 and another datagram follows.
  const std::vector<uint8_t> expected{0x02, 0x81, 0xFE, 0xFF, 0x10, 0x00, 0x02, 0x80, 0, 0, 0x02, 0x10, 0, 0};
  EXPECT_EQ(frame, expected);
  // The position points into the caller's frame, so it is good only as long as that buffer exists.
  EXPECT_EQ(command->dataPosition, frame.data() + 10);

  // A logical address goes out as one little-endian word; an own index is kept.
  InitDesc logical(ECAT_CMD_LRD, 0, 0, 1);
  logical.d.Address.Addr = 0x00012345;
  logical.d.Idx = 0x42;
  // ADP and ADO are taken out so that only the logical address counts. With the IDX bit the
  // command's 0x42 goes out in place of the 0x81 passed in.
  logical.d.Presence = (logical.d.Presence & ~(ECAT_DESC_INITCMD_ADP | ECAT_DESC_INITCMD_ADO)) |
                       ECAT_DESC_INITCMD_ADDR | ECAT_DESC_INITCMD_IDX;
  CommandPtr lrd = make_init(logical.d);
  ASSERT_EQ(EcatCommandInitBuildEthercatTelegram(lrd.get(), nullptr, 0x81, frame.data(), 14, &written, 1), 1);
  // 10 + 1 + 2 = 13 bytes. Only these are compared below, since the last byte of the frame still
  // belongs to the previous build.
  EXPECT_EQ(written, 13u);
  EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 13),
            (std::vector<uint8_t>{0x0A, 0x42, 0x45, 0x23, 0x01, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0}));
  // The builder for cyclic commands refuses a command of another kind and answers 0.
  EXPECT_EQ(EcatCommandCyclicBuildEthercatTelegram(lrd.get(), nullptr, 1, frame.data(), 14, &written, 1), 0);
}

// The first build stores the header in the command and later builds reuse it, changing just the
// index and the more-follows bit. Code that edits a filled record directly has to set rebuild, or
// the old header goes out.
TEST(Command, CachedHeaderChangesOnlyIndexAndMoreFollows) {
  InitDesc desc(ECAT_CMD_FPRD, 0x1001, 0x0130, 2);
  CommandPtr command = make_init(desc.d);
  uint8_t first[14], second[14];
  uint32_t written = 0;
  ASSERT_EQ(EcatCommandBuildEthercatTelegram(command.get(), nullptr, 0x80, first, 14, &written, 1), 1);
  EXPECT_EQ(command->headerCached, 1);
  ASSERT_EQ(EcatCommandBuildEthercatTelegram(command.get(), nullptr, 0x91, second, 14, &written, 0), 1);
  // Ten bytes are the datagram header; the data and the working counter behind it are not
  // compared.
  for (size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    if (i == 1) {
      EXPECT_EQ(second[i], 0x91);
    } else if (i == 7) {
      // The second build passes 0 as the last argument, which sets the top bit of the length word,
      // found in byte 7.
      EXPECT_EQ(second[i], first[i] | 0x80);
    } else {
      EXPECT_EQ(second[i], first[i]);
    }
  }
  // The cache follows the record, not the frame: a field changed behind it
  // shows only after a new fill or with the rebuild mark.
  command->u.init.cmd = ECAT_CMD_FPWR;
  ASSERT_EQ(EcatCommandBuildEthercatTelegram(command.get(), nullptr, 0x80, second, 14, &written, 1), 1);
  // The old command byte is still sent although the record already says FPWR.
  EXPECT_EQ(second[0], ECAT_CMD_FPRD);
  command->rebuild = 1;
  ASSERT_EQ(EcatCommandBuildEthercatTelegram(command.get(), nullptr, 0x80, second, 14, &written, 1), 1);
  EXPECT_EQ(second[0], ECAT_CMD_FPWR);
  // The mark works once: the build that honours it also clears it.
  EXPECT_EQ(command->rebuild, 0);
  InitDesc refill(ECAT_CMD_FPRD, 0x1002, 0x0130, 2);
  ASSERT_EQ(EcatCommandInitSetParams(command.get(), &refill.d), ECAT_S_OK);
  // A fill drops the cached header at once, so the new address needs no rebuild mark.
  EXPECT_EQ(command->headerCached, 0);
  ASSERT_EQ(EcatCommandBuildEthercatTelegram(command.get(), nullptr, 0x80, second, 14, &written, 1), 1);
  // Byte 2 is the low byte of the station address 0x1002.
  EXPECT_EQ(second[2], 0x02);
  EXPECT_EQ(second[0], ECAT_CMD_FPRD);
}

// For a read the builder leaves the data area of the frame as it was and writes just the header
// and the working counter. Whoever needs zeros there has to clear the frame first.
TEST(Command, CyclicInputsKeepTheFrameData) {
  MasterPtr master = make_master();
  tagEcatDescCyclicCmd d = cyclic_desc(ECAT_CMD_LRD, 0x10000, 3);
  d.InputOffs = 0;
  d.Presence |= ECAT_DESC_CCMD_INPUTOFFS;
  CommandPtr command = make_cyclic(d);
  // 10 + 3 + 2 bytes with a filler that must survive in the three data bytes.
  std::vector<uint8_t> frame(15, 0x77);
  uint32_t written = 0;
  ASSERT_EQ(EcatCommandBuildEthercatTelegram(command.get(), master.get(), 5, frame.data(), 15, &written, 1), 1);
  EXPECT_EQ(written, 15u);
  EXPECT_EQ(frame[1], 5);
  EXPECT_EQ((std::vector<uint8_t>(frame.begin() + 10, frame.begin() + 13)), (std::vector<uint8_t>(3, 0x77)));
  // The working counter is zeroed all the same, as it must start from 0 on its way through the
  // slaves.
  EXPECT_EQ(frame[13], 0);
  EXPECT_EQ(frame[14], 0);
}

// Once the watchdog has fired, outputs come from the command's defaults. Bytes without a default
// go out as zeros, and a default longer than the datagram is cut.
TEST(Command, OutputsUnderAnExpiredWatchdogComeFromTheDefaults) {
  MasterPtr master = make_master();
  // Set by hand, so the test does not depend on time.
  master->watchdogFired = 1;
  std::vector<uint8_t> def{0x01, 0x02}, mask{0xF0, 0x0F};
  // The sent field is the expected data area alone, without header and working counter.
  struct Row {
    const char* what;
    bool withDefault;
    bool withMask;
    uint32_t length;
    std::vector<uint8_t> sent;
  };
  // The output image is empty: the image bytes under the mask are zeros.
  const Row rows[] = {
      {"no defaults: zeros", false, false, 4, {0, 0, 0, 0}},
      {"default alone", true, false, 4, {0x01, 0x02, 0, 0}},
      {"default over the masked image", true, true, 4, {0x01, 0x02, 0, 0}},
      {"mask alone: zeros", false, true, 4, {0, 0, 0, 0}},
      {"data shorter than the default", true, false, 1, {0x01}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    tagEcatDescCyclicCmd d = cyclic_desc(ECAT_CMD_LWR, 0x10000, row.length);
    d.OutputOffs = 0;
    d.Presence |= ECAT_DESC_CCMD_OUTPUTOFFS;
    if (row.withDefault) {
      d.OutputDefaultData = def.data();
      // Two default bytes against a datagram of 4 leave two bytes to be zeroed; against a datagram
      // of 1 only 0x01 is sent.
      d.OutputDefaultDataLength = 2;
      d.Presence |= ECAT_DESC_CCMD_OUTPUT_DEFAULT;
    }
    // The mask has a presence bit of its own, so a mask without a default can occur and must give
    // zeros as well.
    if (row.withMask) {
      d.OutputDefaultDataMask = mask.data();
      d.OutputDefaultDataMaskLength = 2;
      d.Presence |= ECAT_DESC_CCMD_OUTPUT_MASK;
    }
    CommandPtr command = make_cyclic(d);
    // 12 bytes are the header and the working counter. The filler 0xCC makes sure that the
    // expected zeros were written and not just found.
    std::vector<uint8_t> frame(12 + row.length, 0xCC);
    uint32_t written = 0;
    ASSERT_EQ(EcatCommandBuildEthercatTelegram(command.get(), master.get(), 1, frame.data(),
                                               static_cast<uint32_t>(frame.size()), &written, 1),
              1);
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 10, frame.begin() + 10 + row.length), row.sent);
  }
}

// Every kind's answer check over the same five faults.
TEST(Command, AnswersAreCheckedInOrderPerKind) {
  MasterPtr master = make_master();
  // Each faulty row breaks one thing and keeps the rest valid, so the result and the message can
  // be tied to a single check.
  struct Row {
    const char* what;
    uint32_t kind;
    bool cnt;  // Cnt 3 given
    bool validate;
    uint8_t rxCmd;
    uint16_t wkc;
    std::vector<uint8_t> data;
    EcatResult result;
    const char* message;  // the stored line ends with it; nullptr: nothing stored
  };
  // With value 0x10 and mask 0x1F, received 0x30 passes because 0x30 & 0x1F is 0x10, while 0x11
  // and 0x01 fail. The address 0x01301001 in the messages is ADO 0x0130 above ADP 0x1001, and 4097
  // is 0x1001 in decimal.
  const Row rows[] = {
      {"init good", ECAT_COMMAND_KIND_INIT, true, true, 4, 3, {0x30, 0}, ECAT_S_OK, nullptr},
      {"init without validate data ignores the data", ECAT_COMMAND_KIND_INIT, false, false, 4, 1, {0x99, 0x99},
       ECAT_S_OK, nullptr},
      {"init wrong command", ECAT_COMMAND_KIND_INIT, true, true, 5, 3, {0x10, 0}, ECAT_E_INVALID_COMMAND_TYPE,
       "Process frame error: invalid received command type(value is 5) for init command (Cmd: 4, AL status)."},
      {"init working counter 0", ECAT_COMMAND_KIND_INIT, false, true, 4, 0, {0x10, 0}, ECAT_E_INVALID_WKC,
       "Process frame error: invalid working counter for init command (Cmd: 4, Addr: 0x01301001, AL status) "
       "(received value is #0)."},
      {"init working counter not Cnt", ECAT_COMMAND_KIND_INIT, true, true, 4, 2, {0x10, 0}, ECAT_E_INVALID_WKC,
       "Process frame error: invalid working counter for init command (Cmd: 4, Addr: 0x01301001, AL status) "
       "(received value is #2)."},
      {"init size", ECAT_COMMAND_KIND_INIT, true, true, 4, 3, {0x10}, ECAT_E_FRAME_CMD_LENGTH,
       "Process frame error: invalid data size for init command (Cmd: 4, Addr: 0x01301001, AL status)."},
      {"init masked byte", ECAT_COMMAND_KIND_INIT, true, true, 4, 3, {0x11, 0}, ECAT_E_FRAME_INTERNAL_DATA,
       "Process frame error: invalid byte at position #0 (received value is 0x11) for init command (Cmd: 4, "
       "Addr: 0x01301001, AL status)."},
      {"acyclic good without Cnt at working counter 0", ECAT_COMMAND_KIND_ACYCLIC, false, true, 4, 0, {0x10, 0},
       ECAT_S_OK, nullptr},
      {"acyclic wrong command", ECAT_COMMAND_KIND_ACYCLIC, true, true, 7, 3, {0x10, 0},
       ECAT_E_INVALID_COMMAND_TYPE,
       "Process frame error: invalid received command type(value is 7) for acyclic command (Cmd: 4, AL status)."},
      {"acyclic working counter not Cnt", ECAT_COMMAND_KIND_ACYCLIC, true, true, 4, 1, {0x10, 0},
       ECAT_E_INVALID_WKC,
       "Process frame error: invalid working counter for acyclic command (Addr: 4097, Cmd: 4, Phy.Addr: "
       "0x00000130, AL status) (received value is #1)."},
      {"acyclic size", ECAT_COMMAND_KIND_ACYCLIC, true, true, 4, 3, {0x10, 0, 0}, ECAT_E_FRAME_CMD_LENGTH,
       "Process frame error: invalid data size for acyclic command (Cmd: 4, Addr: 0x01301001, AL status)."},
      {"acyclic masked byte", ECAT_COMMAND_KIND_ACYCLIC, true, true, 4, 3, {0x01, 0}, ECAT_E_FRAME_INTERNAL_DATA,
       "Process frame error: invalid byte at position #0 (received value is 0x01) for acyclic command (Cmd: 4, "
       "Addr: 0x01301001, AL status)."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    InitDesc desc(ECAT_CMD_FPRD, 0x1001, 0x0130, 2);
    desc.with_comment("AL status");
    if (row.cnt) desc.with_cnt(3);
    // One validate byte for a two-byte answer: the second byte is not compared.
    if (row.validate) desc.with_validate({0x10}, {0x1F});
    CommandPtr command = make_init(desc.d, row.kind);
    // Failures are recorded in the master's store through this pointer, so the master has to
    // outlive the command.
    command->error = &master->error;
    // The length field says 2 in every row. The size faults come from the length passed as an
    // argument, which is the one that is checked.
    const uint8_t header[10] = {row.rxCmd, 0x80, 0x01, 0x10, 0x30, 0x01, 2, 0, 0, 0};
    EXPECT_EQ(EcatCommandValidateEthercatTelegram(command.get(), header, row.data.data(),
                                                  static_cast<uint16_t>(row.data.size()), row.wkc),
              row.result);
    // The rows share one master and expect at most their own line, so this relies on trace_lines
    // taking the lines out of the store.
    const std::vector<std::string> lines = trace_lines(master.get());
    if (row.message == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // check.
      EXPECT_EQ(lines[0].rfind("4/256 ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(row.message), std::string::npos) << lines[0];
    }
    if (row.kind == ECAT_COMMAND_KIND_ACYCLIC) {
      // An acyclic command keeps the received working counter even when the answer is refused, so
      // its caller can look at it after a failure.
      EXPECT_EQ(command->u.init.receivedWkc, row.wkc);
    }
  }
}

// Bits outside the mask are ignored: 0x30 & 0x1F gives 0x10 and passes, 0x11 & 0x1F stays 0x11 and
// fails.
TEST(Command, MaskedValidationAcceptsOnlyTheMaskedBits) {
  InitDesc desc;
  desc.with_validate({0x10}, {0x1F});
  CommandPtr command = make_init(desc.d);
  // Just the command byte is filled in. The length field stays 0, and the two-byte answer is still
  // accepted because its size is passed separately.
  const uint8_t header[10] = {ECAT_CMD_FPRD};
  for (const auto& [received, result] : std::vector<std::pair<uint8_t, EcatResult>>{
           {0x10, ECAT_S_OK}, {0x30, ECAT_S_OK}, {0x11, ECAT_E_FRAME_INTERNAL_DATA}}) {
    SCOPED_TRACE(received);
    const uint8_t data[2] = {received, 0};
    EXPECT_EQ(EcatCommandValidateEthercatTelegram(command.get(), header, data, 2, 1), result);
  }
}

TEST(Command, ValidationNeverReadsPastTheAnswer) {
  // Hand-written ENI: four validate bytes and no mask behind the first, for a
  // one-byte read. Only what the answer holds is compared.
  InitDesc desc(ECAT_CMD_FPRD, 0x1001, 0x0130, 1);
  // Byte 0 is compared under the mask 0x0F: 0x18 gives 0x08 and passes, 0x04 stays 0x04 and fails.
  // Validate bytes 1 to 3 have no counterpart in the answer and are skipped.
  desc.with_validate({0x08, 0x00, 0x00, 0x00}, {0x0F});
  CommandPtr command = make_init(desc.d);
  const uint8_t header[10] = {ECAT_CMD_FPRD};
  auto* answer = new uint8_t[1]{0x18};  // heap: ASan sees a read past it
  EXPECT_EQ(EcatCommandValidateEthercatTelegram(command.get(), header, answer, 1, 1), ECAT_S_OK);
  answer[0] = 0x04;
  // EXPECT lets the test go on after a failure, so the delete below is still reached.
  EXPECT_EQ(EcatCommandValidateEthercatTelegram(command.get(), header, answer, 1, 1), ECAT_E_FRAME_INTERNAL_DATA);
  delete[] answer;
}

// Wrong working counters are returned and counted on the command. Faults of size or command type
// are returned and recorded but leave that count alone.
TEST(Command, CyclicAnswersCountWrongWorkingCounters) {
  MasterPtr master = make_master();
  tagEcatDescCyclicCmd d = cyclic_desc(ECAT_CMD_LRW, 0x00010000, 4);
  d.Cnt = 3;
  d.Presence |= ECAT_DESC_CCMD_CNT;
  CommandPtr command = make_cyclic(d);
  command->error = &master->error;
  const uint8_t header[10] = {ECAT_CMD_LRW};
  const uint8_t data[4] = {};
  EXPECT_EQ(EcatCommandValidateEthercatTelegram(command.get(), header, data, 4, 3), ECAT_S_OK);
  EXPECT_EQ(EcatCommandValidateEthercatTelegram(command.get(), header, data, 4, 2), ECAT_E_INVALID_WKC);
  EXPECT_EQ(EcatCommandValidateEthercatTelegram(command.get(), header, data, 4, 0), ECAT_E_INVALID_WKC);
  // The answers with 2 and 0 both count; the good one with 3 did not.
  EXPECT_EQ(command->wkcErrorCount, 2);
  // Right command and working counter, but 2 bytes in place of 4.
  EXPECT_EQ(EcatCommandValidateEthercatTelegram(command.get(), header, data, 2, 3), ECAT_E_FRAME_CMD_LENGTH);
  const uint8_t wrong[10] = {ECAT_CMD_LRD};
  EXPECT_EQ(EcatCommandValidateEthercatTelegram(command.get(), wrong, data, 4, 3), ECAT_E_INVALID_COMMAND_TYPE);
  EXPECT_EQ(command->wkcErrorCount, 2);
  // Both wrong answers are counted, but a run of them is one fault: only
  // its first answer is recorded.
  const std::vector<std::string> lines = trace_lines(master.get());
  // Four answers failed but three lines are stored: the second wrong working counter, 0, followed
  // directly on the first and adds none.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("4/256 ", 0), 0u) << lines[0];
  // The command has no comment, so the place for it before the closing bracket stays empty.
  EXPECT_NE(lines[0].find("Process frame error: invalid working counter for cyclic command # (Cmd: 12, Addr: "
                          "0x00010000, ) (received value is #2)."),
            std::string::npos);
  EXPECT_NE(lines[1].find("Process frame error: validate data error: invalid data size cyclic command # (Cmd: 12, "
                          "Addr: 0x00010000, )."),
            std::string::npos);
  EXPECT_NE(lines[2].find("invalid received command type(value is 10) for cyclic command (Cmd: 12, )."),
            std::string::npos);

  // A record of no kind has no answer check to run, so it refuses whatever command the header
  // carries.
  CommandPtr none(EcatCommandCreate());
  EXPECT_EQ(EcatCommandValidateEthercatTelegram(none.get(), header, data, 4, 3), ECAT_E_INVALID_COMMAND_TYPE);
}

// Recording an error works without a store: the call answers 0 and drops the text. With a store
// attached it answers 1, so commands can be used before they are tied to a master.
TEST(Command, ErrorsWithoutAStoreAreDropped) {
  CommandPtr command(EcatCommandCyclicCreate());
  EXPECT_EQ(EcatCommandSetError(command.get(), 4, 3, "x %d", 1), 0u);
  MasterPtr master = make_master();
  // The command only refers to the store of the master.
  command->error = &master->error;
  EXPECT_EQ(EcatCommandSetError(command.get(), 4, 3, "x %d", 1), 1u);
  const std::vector<std::string> lines = trace_lines(master.get());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("x 1"), std::string::npos);
}

// Errors are kept per transition, and a cursor in the command walks over those that are set.
// Reading moves the cursor, a reset rewinds it and keeps the errors, and a cleanup removes them.
TEST(Command, TransitionErrorsAreWalkedFromTheCursor) {
  InitDesc desc;
  desc.d.TransitionCount = 3;
  // The count has to be raised together with the entry, as the constructor fills in only two
  // transitions.
  desc.d.Transitions[2].Transition = 0x0408;
  CommandPtr command = make_init(desc.d);
  EXPECT_EQ(EcatCommandInitIsAvaliableTransition(command.get(), 0x0204), 1);
  EXPECT_EQ(EcatCommandInitIsAvaliableTransition(command.get(), 0x0201), 0);
  // An error can be stored only for a transition the command lists; 0x0201 is not one of them.
  EXPECT_EQ(EcatCommandInitSetError(command.get(), 0x0201, 2), ECAT_E_FAIL);
  ASSERT_EQ(EcatCommandInitSetError(command.get(), 0x0102, 2), ECAT_S_OK);
  // The middle transition 0x0204 gets no error, so the walk has to skip it and go from 0x0102
  // straight to 0x0408.
  ASSERT_EQ(EcatCommandInitSetError(command.get(), 0x0408, 4), ECAT_S_OK);

  uint32_t transition = 0;
  uint16_t error = 0;
  ASSERT_EQ(EcatCommandInitGetNextError(command.get(), &transition, &error), ECAT_S_OK);
  EXPECT_EQ(transition, 0x0102u);
  EXPECT_EQ(error, 2);
  ASSERT_EQ(EcatCommandInitGetNextError(command.get(), &transition, &error), ECAT_S_OK);
  EXPECT_EQ(transition, 0x0408u);
  EXPECT_EQ(error, 4);
  // The end of the walk is reported as ECAT_E_FAIL, the same code as for an unknown transition.
  EXPECT_EQ(EcatCommandInitGetNextError(command.get(), &transition, &error), ECAT_E_FAIL);

  EXPECT_EQ(EcatCommandInitResetError(command.get()), ECAT_S_OK);
  ASSERT_EQ(EcatCommandInitGetNextError(command.get(), &transition, &error), ECAT_S_OK);
  // The first error comes back after the reset, so reading had not used it up.
  EXPECT_EQ(transition, 0x0102u);

  EXPECT_EQ(EcatCommandInitCleanupErrors(command.get()), ECAT_S_OK);
  // Rewinding first makes the failure below mean that no errors are left, and not that the cursor
  // still stood at the end.
  EXPECT_EQ(EcatCommandInitResetError(command.get()), ECAT_S_OK);
  EXPECT_EQ(EcatCommandInitGetNextError(command.get(), &transition, &error), ECAT_E_FAIL);
}

// Held as a raw pointer because the test gives up the references itself; a CommandPtr would
// release once more at the end.
TEST(Command, TheLastReferenceDestroys) {
  tagEcatCommand* command = EcatCommandCreate();
  ravn::command::retain(command);
  ravn::command::retain(command);
  ravn::command::release(command);
  ravn::command::release(command);
  // One from the creation, plus two, minus two leaves 1, so the record is still valid to read
  // here.
  EXPECT_EQ(command->refCount, 1u);
  ravn::command::release(command);  // freed here; ASan reports a leak otherwise
}

}  // namespace command_test
}  // namespace
