// The AL state machine as a slave's application runs it: transitions, the
// checks of each step, refusals and their acknowledge, identification,
// the application delay and the process-data watchdog.
#include <gtest/gtest.h>

#include "frame_builder.h"
#include "ravnsim/segment/registers.h"

using namespace segtest;
using namespace ravnsim::segment;
using namespace ravnsim::slaves;

namespace {
namespace al_test {

// Slave 0: no mailbox, no process data, a bootstrap mailbox.
// Slave 1: mailbox and 2 bytes each way, as the ENI's SM values expect.
const char *kBus = R"({"slaves":[
  {"name":"plain","mailbox":{"boot_out_start":"0x1000","boot_out_size":244,
                             "boot_in_start":"0x1400","boot_in_size":244},
   "application":{"identification":"0x1234"}},
  {"name":"io","mailbox":{"out_start":"0x1000","out_size":128,"in_start":"0x1080","in_size":128,
                          "protocols":["CoE"]},
   "process_data":{"outputs":{"start":"0x1100","size":2,"control":"0x64"},
                   "inputs":{"start":"0x1180","size":2,"control":"0x20"}}},
  {"name":"no boot"}]})";

// Gives each caller a segment of its own, so no AL state, register or history passes from one test
// to another. The problems are reported with EXPECT because ASSERT needs a function that returns
// void.
std::unique_ptr<segment> make() {
  std::string error;
  const auto bus = parse_json(kBus, &error);
  EXPECT_TRUE(bus) << error;
  auto seg = segment::create(*bus, &error);
  EXPECT_TRUE(seg) << error;
  return seg;
}

// A master's view of the bus without frames: registers are written straight into a slave, time is
// moved on, and status and code are read back. now counts nanoseconds and only grows; each request
// adds 1 ms.
struct bench {
  std::unique_ptr<segment> seg = make();
  uint64_t now = 0;
  // Writes AL control as the master would and lets the application run.
  uint16_t request(size_t slave, uint16_t control) {
    seg->write16(slave, reg::AL_CONTROL, control);
    // The application acts when time is advanced, so without this the status read below would
    // still show the old state.
    seg->advance(now += 1000000);
    return seg->read16(slave, reg::AL_STATUS);
  }
  uint16_t code(size_t slave) { return seg->read16(slave, reg::AL_STATUS_CODE); }
  void write(size_t slave, uint16_t address, std::vector<uint8_t> data) {
    // A failed ASSERT leaves only this helper. The calling test runs on, though it is marked as
    // failed.
    ASSERT_TRUE(seg->write(slave, address, data));
  }
  void sm(size_t slave, unsigned n, uint16_t start, uint16_t length, uint8_t control) {
    // Sync manager records are 8 bytes apart, so n = 2 lands at SM0 + 16.
    write(slave, reg::SM0 + 8 * n, sm_record(start, length, control));
  }
  void fmmu(size_t slave, unsigned n, uint32_t logical, uint16_t length, uint16_t physical, uint8_t type) {
    // FMMU records are 16 bytes apart. Bits 0 to 7 map whole bytes; type 1 is for the master's
    // reads, 2 for its writes.
    write(slave, reg::FMMU0 + 16 * n, fmmu_record(logical, length, 0, 7, physical, 0, type));
  }
  // Has to agree with slave 1 in kBus: both mailboxes, then outputs and inputs with the same
  // starts, lengths and control bytes. The tests below begin from this good setup and spoil one
  // thing at a time.
  void configure_io() {
    sm(1, 0, 0x1000, 128, 0x26);
    sm(1, 1, 0x1080, 128, 0x22);
    sm(1, 2, 0x1100, 2, 0x64);
    sm(1, 3, 0x1180, 2, 0x20);
    fmmu(1, 0, 0x100, 2, 0x1100, 2);
    fmmu(1, 1, 0x200, 2, 0x1180, 1);
  }
};

// The way to each state of the plain slave.
std::vector<uint16_t> path_to(uint8_t state) {
  // Each step is one that the table allows. INIT falls to the default and needs no step, because a
  // fresh slave is already there.
  switch (state) {
    case AL_PREOP: return {AL_PREOP};
    case AL_BOOT: return {AL_BOOT};
    case AL_SAFEOP: return {AL_PREOP, AL_SAFEOP};
    case AL_OP: return {AL_PREOP, AL_SAFEOP, AL_OP};
    default: return {};
  }
}

// Uses slave 0, which has no process data, so no sync manager or FMMU check for it can blur the
// result. 0x11 refuses a real state that cannot be reached from here, 0x12 a number that is no
// state, such as 0, 5, 6 or 15.
TEST(AlStateMachine, TransitionsFollowTheStandardsTable) {
  struct row {
    uint8_t from, to;
    uint16_t code;  // 0: allowed
  };
  const row rows[] = {
      {AL_INIT, AL_PREOP, 0},      {AL_INIT, AL_BOOT, 0},       {AL_INIT, AL_SAFEOP, 0x11},
      {AL_INIT, AL_OP, 0x11},      {AL_INIT, 5, 0x12},          {AL_INIT, 0, 0x12},
      {AL_INIT, 15, 0x12},         {AL_PREOP, AL_INIT, 0},      {AL_PREOP, AL_SAFEOP, 0},
      {AL_PREOP, AL_OP, 0x11},     {AL_PREOP, AL_BOOT, 0x11},   {AL_BOOT, AL_INIT, 0},
      {AL_BOOT, AL_PREOP, 0x11},   {AL_BOOT, AL_OP, 0x11},      {AL_SAFEOP, AL_OP, 0},
      {AL_SAFEOP, AL_PREOP, 0},    {AL_SAFEOP, AL_INIT, 0},     {AL_SAFEOP, AL_BOOT, 0x11},
      {AL_OP, AL_SAFEOP, 0},       {AL_OP, AL_PREOP, 0},        {AL_OP, AL_INIT, 0},
      {AL_OP, AL_BOOT, 0x11},      {AL_OP, 6, 0x12},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << int(r.from) << " -> " << int(r.to));
    // A new bench for each row, because a refusal leaves the error bit set and would disturb the
    // next one.
    bench b;
    // These match the boot_* values in kBus, which the rows through BOOT rely on.
    b.sm(0, 0, 0x1000, 244, 0x26);  // the bootstrap mailbox
    b.sm(0, 1, 0x1400, 244, 0x22);
    // A row from OP asks for PREOP, SAFEOP and OP in turn. ASSERT, because the row means nothing
    // if its start state was not reached.
    for (uint16_t s : path_to(r.from)) ASSERT_EQ(b.request(0, s), s);
    const uint16_t status = b.request(0, r.to);
    // A refused request leaves the slave in its old state with the error bit added.
    EXPECT_EQ(status, r.code ? (r.from | reg::AL_ERROR) : r.to);
    EXPECT_EQ(b.code(0), r.code);
  }
  // Slave 2 describes no bootstrap mailbox, so a step that slave 0 may take is refused with a code
  // of its own.
  bench b;
  EXPECT_EQ(b.request(2, AL_BOOT), AL_INIT | reg::AL_ERROR);
  EXPECT_EQ(b.code(2), reg::AL_CODE_NO_BOOTSTRAP);
}

TEST(AlStateMachine, ErrorHoldsUntilAcknowledged) {
  bench b;
  EXPECT_EQ(b.request(0, AL_OP), AL_INIT | reg::AL_ERROR);
  EXPECT_EQ(b.request(0, AL_PREOP), AL_INIT | reg::AL_ERROR);  // no acknowledge: nothing
  EXPECT_EQ(b.code(0), 0x11);
  EXPECT_EQ(b.request(0, AL_INIT | reg::AL_ERROR), AL_INIT);   // acknowledge in place
  EXPECT_EQ(b.code(0), 0);
  EXPECT_EQ(b.request(0, AL_OP), AL_INIT | reg::AL_ERROR);
  EXPECT_EQ(b.request(0, AL_PREOP | reg::AL_ERROR), AL_PREOP);  // acknowledge and go
  // The history has the refusals and the changes.
  const auto h = b.seg->al_history(0);
  // The entries below are read by index, so a short history has to end the test here. The refused
  // OP is expected at index 1, behind an entry that is not checked, and the last acknowledged
  // change at the end.
  ASSERT_GE(h.size(), 4u);
  EXPECT_EQ(h[1].to, AL_OP);
  EXPECT_EQ(h[1].code, 0x11);
  EXPECT_EQ(h.back().from, AL_INIT);
  EXPECT_EQ(h.back().to, AL_PREOP);
  EXPECT_EQ(h.back().code, 0);
}

// While the ID bit is asked for, the status repeats it and the status code register holds the
// identification value from kBus, so a nonzero code is no error here. A request without the bit
// clears it.
TEST(AlStateMachine, IdentificationLoadsTheValue) {
  bench b;
  EXPECT_EQ(b.request(0, AL_INIT | reg::AL_ID), AL_INIT | reg::AL_ID);
  EXPECT_EQ(b.code(0), 0x1234);
  EXPECT_EQ(b.request(0, AL_PREOP | reg::AL_ID), AL_PREOP | reg::AL_ID);
  EXPECT_EQ(b.request(0, AL_PREOP), AL_PREOP);
  EXPECT_EQ(b.code(0), 0);
}

// Slave 1 describes a mailbox, so PREOP needs SM0 and SM1 to match it. The first try has no sync
// manager set, the second has SM1 at 64 bytes instead of 128, and the third is right.
TEST(AlStateMachine, InitToPreopChecksTheMailbox) {
  bench b;
  EXPECT_EQ(b.request(1, AL_PREOP), AL_INIT | reg::AL_ERROR);
  EXPECT_EQ(b.code(1), reg::AL_CODE_INVALID_MAILBOX);
  b.sm(1, 0, 0x1000, 128, 0x26);
  b.sm(1, 1, 0x1080, 64, 0x22);  // wrong length
  // Acknowledge and new request in one write: the old error goes, the check runs again and fails
  // again.
  EXPECT_EQ(b.request(1, AL_PREOP | reg::AL_ERROR), AL_INIT | reg::AL_ERROR);
  EXPECT_EQ(b.code(1), reg::AL_CODE_INVALID_MAILBOX);
  b.sm(1, 1, 0x1080, 128, 0x22);
  EXPECT_EQ(b.request(1, AL_PREOP | reg::AL_ERROR), AL_PREOP);
}

TEST(AlStateMachine, PreopToSafeopChecksProcessDataSyncManagersAndFmmus) {
  struct row {
    const char *what;
    // Run in PREOP on a good configuration, so the mailbox check has passed and the row's single
    // change is what SAFEOP trips over.
    std::function<void(bench &)> spoil;
    uint16_t code;
  };
  // The control bytes differ in one bit each: 0x60 and 0x24 turn the direction around, 0x66
  // selects mailbox mode. Offset 6 in a sync manager record and 12 in an FMMU record are the
  // enable bytes, so writing 0 there switches the entry off.
  const row rows[] = {
      {"all good", [](bench &) {}, 0},
      {"outputs start", [](bench &b) { b.sm(1, 2, 0x1102, 2, 0x64); }, reg::AL_CODE_INVALID_OUTPUTS},
      {"outputs direction", [](bench &b) { b.sm(1, 2, 0x1100, 2, 0x60); }, reg::AL_CODE_INVALID_OUTPUTS},
      {"outputs disabled", [](bench &b) { b.write(1, reg::SM0 + 16 + 6, {0}); }, reg::AL_CODE_INVALID_OUTPUTS},
      {"outputs as a mailbox", [](bench &b) { b.sm(1, 2, 0x1100, 2, 0x66); }, reg::AL_CODE_INVALID_SM},
      {"inputs length", [](bench &b) { b.sm(1, 3, 0x1180, 3, 0x20); }, reg::AL_CODE_INVALID_INPUTS},
      {"inputs direction", [](bench &b) { b.sm(1, 3, 0x1180, 2, 0x24); }, reg::AL_CODE_INVALID_INPUTS},
      {"no output FMMU", [](bench &b) { b.write(1, reg::FMMU0 + 12, {0}); }, reg::AL_CODE_INVALID_OUTPUTS},
      {"input FMMU elsewhere", [](bench &b) { b.fmmu(1, 1, 0x200, 2, 0x1300, 1); }, reg::AL_CODE_INVALID_INPUTS},
      {"output FMMU reads", [](bench &b) { b.fmmu(1, 0, 0x100, 2, 0x1100, 1); }, reg::AL_CODE_INVALID_OUTPUTS},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    bench b;
    b.configure_io();
    ASSERT_EQ(b.request(1, AL_PREOP), AL_PREOP);
    r.spoil(b);
    // Code 0 marks the row that has to pass; the others stay in PREOP with the error bit.
    EXPECT_EQ(b.request(1, AL_SAFEOP), r.code ? AL_PREOP | reg::AL_ERROR : AL_SAFEOP);
    EXPECT_EQ(b.code(1), r.code);
  }
}

TEST(AlStateMachine, OpNeedsOutputsWrittenInSafeop) {
  bench b;
  b.configure_io();
  ASSERT_EQ(b.request(1, AL_PREOP), AL_PREOP);
  ASSERT_EQ(b.request(1, AL_SAFEOP), AL_SAFEOP);
  // Everything is configured, but no outputs have been written yet.
  EXPECT_EQ(b.request(1, AL_OP), AL_SAFEOP | reg::AL_ERROR);
  EXPECT_EQ(b.code(1), reg::AL_CODE_NO_VALID_OUTPUTS);
  // Half the buffer is not a buffer.
  b.write(1, 0x1100, {1});
  // The error bit acknowledges the refusal before; without it the request would be ignored and the
  // half-written buffer not tested.
  EXPECT_EQ(b.request(1, AL_OP | reg::AL_ERROR), AL_SAFEOP | reg::AL_ERROR);
  // The last byte completes the buffer, even though its two bytes came in separate writes.
  b.write(1, 0x1101, {2});
  EXPECT_EQ(b.request(1, AL_OP | reg::AL_ERROR), AL_OP);
}

// Works with frames and explicit times instead of bench, because the moment at which a change
// becomes visible is what counts.
TEST(AlStateMachine, ChangesAppearAfterTheApplicationDelay) {
  std::string error;
  auto seg = make();
  // The request arrives at 1 ms and the delay is 3 ms, so the status must hold until 3999999 ns
  // and change at exactly 4000000.
  seg->set_transition_delay(0, 3000000);
  const auto read = build({phys_read(APRD, 0, reg::AL_STATUS, 2)});
  const auto request = build({phys(APWR, 0, reg::AL_CONTROL, le16(AL_PREOP))});
  auto status_at = [&](uint64_t t) {
    const auto a = seg->process(read.data(), read.size(), t);
    return parse(a->frame)->at(0).u16();
  };
  ASSERT_TRUE(seg->process(request.data(), request.size(), 1000000));
  EXPECT_EQ(status_at(1000000), AL_INIT);
  EXPECT_EQ(status_at(3999999), AL_INIT);
  EXPECT_EQ(status_at(4000000), AL_PREOP);
  // Without a delay: from the next frame, not within the frame that asked.
  seg->set_transition_delay(0, 0);
  // The second datagram passes the slave in the same frame as the request, so it still reads
  // PREOP.
  const auto both = build({phys(APWR, 0, reg::AL_CONTROL, le16(AL_INIT)), phys_read(APRD, 0, reg::AL_STATUS, 2)});
  const auto a = seg->process(both.data(), both.size(), 5000000);
  EXPECT_EQ(parse(a->frame)->at(1).u16(), AL_PREOP);
  // The same time stamp as the frame before: a new frame is enough, no time has to pass.
  EXPECT_EQ(status_at(5000000), AL_INIT);
}

TEST(AlStateMachine, WatchdogDropsOpWithoutOutputs) {
  bench b;
  b.configure_io();
  b.seg->write16(1, reg::WD_TIME_PD, 100);  // 10 ms in 100 us units
  ASSERT_EQ(b.request(1, AL_PREOP), AL_PREOP);
  ASSERT_EQ(b.request(1, AL_SAFEOP), AL_SAFEOP);
  b.write(1, 0x1100, {1, 2});
  ASSERT_EQ(b.request(1, AL_OP), AL_OP);
  // Five rounds of 2 ms last as long as the 10 ms watchdog, and each write starts it anew, so the
  // slave stays in OP.
  for (int i = 0; i < 5; ++i) {
    b.write(1, 0x1100, {3, 4});
    b.seg->advance(b.now += 2000000);
  }
  EXPECT_EQ(b.seg->read16(1, reg::AL_STATUS), AL_OP);
  EXPECT_EQ(b.seg->outputs(1), (std::vector<uint8_t>{3, 4}));
  // 11 ms without a write is longer than the 10 ms allowed.
  b.seg->advance(b.now += 11000000);
  EXPECT_EQ(b.seg->read16(1, reg::AL_STATUS), AL_SAFEOP | reg::AL_ERROR);
  EXPECT_EQ(b.code(1), reg::AL_CODE_SM_WATCHDOG);
  EXPECT_EQ(b.seg->outputs(1), (std::vector<uint8_t>{0, 0}));  // safe outputs
  EXPECT_EQ(b.seg->read(1, reg::WD_COUNTER_PD, 1)[0], 1);
}

// Made to expire: at the slave's next turn, whatever its outputs did, and
// only in OP; acknowledged, the slave goes back to OP.
TEST(AlStateMachine, AWatchdogMadeToExpireDropsOpAtTheNextTurn) {
  bench b;
  b.configure_io();
  // If this were kept until OP, the slave would drop out at its next turn and the OP checks below
  // would fail.
  b.seg->expire_watchdog(1);  // outside OP: nothing, and not kept
  ASSERT_EQ(b.request(1, AL_PREOP), AL_PREOP);
  ASSERT_EQ(b.request(1, AL_SAFEOP), AL_SAFEOP);
  b.write(1, 0x1100, {1, 2});
  ASSERT_EQ(b.request(1, AL_OP), AL_OP);
  b.write(1, 0x1100, {3, 4});
  EXPECT_EQ(b.seg->read16(1, reg::AL_STATUS), AL_OP);
  b.seg->expire_watchdog(1);
  EXPECT_EQ(b.seg->read16(1, reg::AL_STATUS), AL_OP) << "not before its turn";
  // A step of only 1000 ns gives the slave its turn. The outputs were written just before, so the
  // drop comes from the forced expiry.
  b.seg->advance(b.now += 1000);
  EXPECT_EQ(b.seg->read16(1, reg::AL_STATUS), AL_SAFEOP | reg::AL_ERROR);
  EXPECT_EQ(b.code(1), reg::AL_CODE_SM_WATCHDOG);
  EXPECT_EQ(b.seg->outputs(1), (std::vector<uint8_t>{0, 0}));
  // The error acknowledged, then OP once more with fresh outputs.
  EXPECT_EQ(b.request(1, AL_SAFEOP | reg::AL_ERROR), AL_SAFEOP);
  b.write(1, 0x1100, {5, 6});
  EXPECT_EQ(b.request(1, AL_OP), AL_OP);
}

}  // namespace al_test
}  // namespace
