// The remaining mailbox services through the host library against the
// simulated slaves: states, identity, diagnostics with their limits, link
// status, EEPROM and ESC memory with requests the mailbox cannot carry, the
// last-error texts and the settings.
#include <gtest/gtest.h>

#include <cstring>

#include "support/services_env.h"

using namespace svctest;
using chantest::answer;
using chantest::bytes;
using ravnsim::card::ring_id;
using ravnsim::slaves::bus_description;
using ravnsim::slaves::slave;

namespace {
namespace services_card_itest {

// Slave states as the tests set them after the run.
void set_states(services_env &s, std::initializer_list<uint8_t> states) {
  // States go to the slaves in list order from slave 0. Slaves beyond the end of the list would
  // keep the state they have.
  uint32_t i = 0;
  for (const uint8_t st : states)
    s.slaves().with_slave(i++, [&](slave &sl) { sl.state = st; });
}

TEST(ServicesCard, StatesAndCounts) {
  services_env s;
  ASSERT_NO_FATAL_FAILURE(s.run());
  uint8_t master = 0, req = 0;
  uint16_t count = 0, active = 0;
  ASSERT_EQ(EcatGetMasterState(s.h, &master), 0);
  ASSERT_EQ(EcatGetMasterReqState(s.h, &req), 0);
  // These are the EtherCAT state codes: 8 is operational, 4 safe-operational, 2 pre-operational.
  EXPECT_EQ(master, 8);
  EXPECT_EQ(req, 8);
  ASSERT_EQ(EcatGetSlaveCount(s.h, &count), 0);
  ASSERT_EQ(EcatGetActiveSlaveCount(s.h, &active), 0);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(active, 4);

  // Bit 4 is the error flag; callers see the state alone.
  set_states(s, {0x08, 0x14, 0x02, 0x00});
  uint8_t states[6];
  // The fill tells bytes the call wrote as 0 from bytes it never touched. Five states are asked of
  // a bus with four slaves: the fifth comes back 0, and the sixth byte must still be 0xEE, so
  // nothing is written beyond the count.
  std::memset(states, 0xEE, sizeof states);
  ASSERT_EQ(EcatGetSlaveStateEx(s.h, 5, states), 0);
  EXPECT_EQ(std::vector<uint8_t>(states, states + 6),
            (std::vector<uint8_t>{8, 4, 2, 0, 0, 0xEE}));
  uint8_t one = 0xEE;
  ASSERT_EQ(EcatGetSlaveState(s.h, 1, &one), 0);
  // Slave 1 was set to 0x14; without the error flag 0x10 that leaves 4.
  EXPECT_EQ(one, 4);
  EXPECT_EQ(EcatSlaveIsActive(s.h, 0), 1);
  EXPECT_EQ(EcatSlaveIsActive(s.h, 3), 0);
  // A slave that does not exist counts as inactive here and gives no error code, while the state
  // query below reports 0x800A for the same number.
  EXPECT_EQ(EcatSlaveIsActive(s.h, 9), 0);
  EXPECT_EQ(EcatGetSlaveState(s.h, 9, &one), 0x800A);
  // The requested state is kept apart from the actual one: set_states() changed only the latter,
  // so the request still reads 8.
  ASSERT_EQ(EcatGetSlaveReqState(s.h, 1, &one), 0);
  EXPECT_EQ(one, 8);

  // Clearing the error keeps the state and drops the flag and the AL code.
  s.slaves().with_slave(1, [](slave &sl) { sl.al_status_code = 0x1B; });
  uint16_t code = 0;
  ASSERT_EQ(EcatGetSlaveALStatusCode(s.h, 1, &code), 0);
  EXPECT_EQ(code, 0x1B);
  ASSERT_EQ(EcatClearSlaveStateError(s.h, 1), 0);
  s.slaves().with_slave(1, [](slave &sl) {
    // The model itself is inspected, because the API hides the error flag: 0x14 must have become 4
    // here.
    EXPECT_EQ(sl.state, 4);
    EXPECT_EQ(sl.al_status_code, 0);
  });

  ASSERT_EQ(EcatBusStop(s.h), 0);
  ASSERT_EQ(EcatGetActiveSlaveCount(s.h, &active), 0);
  EXPECT_EQ(active, 0);
}

TEST(ServicesCard, Identity) {
  services_env s;
  // The description is changed before the bus comes up, so the values read below are set by this
  // test and do not depend on the fixture's defaults.
  ASSERT_NO_FATAL_FAILURE(s.run([](bus_description &b) {
    b.slaves[3].alias = 77;
    b.slaves[3].serial_no = 0xABCDEF01;
    b.slaves[3].dl_status = 0x0530;
  }));
  uint32_t v = 0;
  uint16_t w = 0;
  ASSERT_EQ(EcatGetSlaveVendorID(s.h, 3, &v), 0);
  EXPECT_EQ(v, 0x0a5au);
  ASSERT_EQ(EcatGetSlaveProductCode(s.h, 3, &v), 0);
  EXPECT_EQ(v, 0x1616u);
  ASSERT_EQ(EcatGetSlaveRevisionNo(s.h, 3, &v), 0);
  EXPECT_EQ(v, 1u);
  ASSERT_EQ(EcatGetSlaveSerialNo(s.h, 3, &v), 0);
  EXPECT_EQ(v, 0xABCDEF01u);
  ASSERT_EQ(EcatGetSlaveAlias(s.h, 3, &v), 0);
  EXPECT_EQ(v, 77u);
  ASSERT_EQ(EcatGetSlaveFixAddr(s.h, 3, &w), 0);
  // The fixed address is 1001 plus the zero-based slave number: 1004 for slave 3 here, and 1003
  // for slave 2 in the diagnostics test.
  EXPECT_EQ(w, 1004);
  ASSERT_EQ(EcatGetSlaveDLStatus(s.h, 3, &w), 0);
  EXPECT_EQ(w, 0x0530);
  ECAT_SLAVE_INFO info;
  ASSERT_EQ(EcatGetSlaveInfo(s.h, 1, &info), 0);
  EXPECT_EQ(info.VendorID, 2u);
  EXPECT_EQ(info.ProductCode, 0x07d43052u);
  EXPECT_EQ(info.RevisionNo, 0x00100000u);
  EXPECT_EQ(info.OutputsBitSize, 4u);
  EXPECT_EQ(info.InputsBitSize, 0u);
  uint16_t size = 0, offset = 0;
  ASSERT_EQ(EcatGetSlavePIInputsInfo(s.h, 3, &size, &offset), 0);
  EXPECT_EQ(size, 16);
  EXPECT_EQ(offset, 8);
  // A slave without an output region gets a status of its own, so a caller can tell it from a
  // failed exchange.
  EXPECT_EQ(EcatGetSlavePIOutputsInfo(s.h, 0, &size, &offset), PCI_ECAT_SLAVE_PI_REGION_MISSING);
  // A call that fails before the card answers leaves zeros, not what the stack held.
  for (auto info : {&EcatGetSlavePIInputsInfo, &EcatGetSlavePIOutputsInfo}) {
    // Both functions share one signature, so one loop covers them. The values are set again in
    // each round; otherwise the zeros left by the first function would satisfy the checks on the
    // second.
    size = offset = 0xBEEF;
    EXPECT_NE(info(nullptr, 3, &size, &offset), 0);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(offset, 0);
  }
}

TEST(ServicesCard, Diagnostics) {
  services_env s;
  // The AL code goes in before the run and the state after it. The error flag and its code are
  // separate fields of the model, so both have to be set.
  ASSERT_NO_FATAL_FAILURE(s.run([](bus_description &b) { b.slaves[2].al_status_code = 0x1A; }));
  set_states(s, {8, 8, 0x14, 8});
  ECAT_DIAG_BUS bus;
  ECAT_DIAG_SLAVE d[2];
  // The records come back in the order of this list and not in bus order: d[0] is slave 2 and d[1]
  // is slave 0.
  const uint16_t list[2] = {2, 0};
  ASSERT_EQ(EcatGetDiagnostics(s.h, &bus, 2, list, d), 0);
  EXPECT_EQ(bus.MasterDiag, 1u);  // a slave is not in the master's state
  uint32_t words[3];
  std::memcpy(words, bus.Data, sizeof words);
  EXPECT_EQ(words[0], 8u);  // master state
  EXPECT_EQ(words[1], 4u);  // slaves
  // Unlike EcatGetSlaveState, the diagnostics keep the error flag, so the full 0x14 is expected.
  EXPECT_EQ(d[0].State, 0x14u);
  uint16_t al = 0, fixed = 0;
  // The reserved bytes carry two 16-bit values, the AL code at byte 0 and the fixed address at
  // byte 4. They are copied out because the field is raw bytes with no promised alignment.
  std::memcpy(&al, d[0].Reserved4, 2);
  std::memcpy(&fixed, d[0].Reserved4 + 4, 2);
  EXPECT_EQ(al, 0x1A);
  EXPECT_EQ(fixed, 1003);
  EXPECT_EQ(d[1].State, 8u);
  // Without the bus record, and a slave the card does not know.
  ASSERT_EQ(EcatGetDiagnostics(s.h, nullptr, 1, list, d), 0);
  EXPECT_EQ(d[0].State, 0x14u);
  const uint16_t bad[1] = {40};
  EXPECT_EQ(EcatGetDiagnostics(s.h, nullptr, 1, bad, d), 0x800A);

  uint32_t header = 0, states[2];
  uint8_t ids[2][16];
  // The same states come in separate arrays here, with 16 bytes of identity per slave. Both follow
  // the order of the list, so ids[0] belongs to slave 2.
  ASSERT_EQ(EcatGetSlaveDiagnosticStates(s.h, &header, 2, list, states, ids), 0);
  EXPECT_EQ(header, 1u);
  EXPECT_EQ(states[0], 0x14u);
  EXPECT_EQ(states[1], 8u);
  ECAT_SLAVE_IDENTITY id;
  std::memcpy(&id, ids[0], sizeof id);
  EXPECT_EQ(id.VendorId, 2u);
  EXPECT_EQ(id.ProductCode, 0x03ec3052u);
  EXPECT_EQ(id.RevisionNo, 0x00100000u);
  // Only the word.
  header = 0;
  // A count of 0 allows all three array pointers to be null. The header was set to 0 first, so the
  // 1 must come from this call.
  ASSERT_EQ(EcatGetSlaveDiagnosticStates(s.h, &header, 0, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(header, 1u);
}

// Sizes are checked before anything is sent; 2534 slaves without the bus
// record make the largest answer (101360 bytes) below the limit.
TEST(ServicesCard, DiagnosticLimits) {
  services_env s;
  ASSERT_NO_FATAL_FAILURE(s.run());
  // The list is as long as the largest count that fits 16 bits below, and each entry names slave
  // 0. The slave numbers are therefore valid, and only the sizes can be the reason for a refusal.
  std::vector<uint16_t> list(50686, 0);
  std::vector<ECAT_DIAG_SLAVE> out(list.size());
  ECAT_DIAG_BUS bus;
  s.card().clear_captures();
  // 2534 slaves are accepted further down without the bus record, so the record alone takes this
  // request over the limit. One slave more without it would need 2535 * 40 = 101400 bytes.
  EXPECT_EQ(EcatGetDiagnostics(s.h, &bus, 2534, list.data(), out.data()), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(EcatGetDiagnostics(s.h, nullptr, 2535, list.data(), out.data()),
            PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(EcatGetDiagnostics(s.h, nullptr, 50686, list.data(), out.data()),
            PCI_ECAT_INVALID_ARGUMENT);
  // A count that does not fit 16 bits is refused, not cut.
  EXPECT_EQ(EcatGetDiagnostics(s.h, nullptr, 65536 + 1, list.data(), out.data()),
            PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(EcatGetDiagnostics(s.h, nullptr, 1, nullptr, out.data()), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(EcatGetDiagnostics(nullptr, nullptr, 1, list.data(), out.data()), PCI_ERR_INVALID_HANDLE);
  uint32_t header;
  // With 4 bytes of state and 16 of identity per slave, 5069 slaves come to 101380 bytes, above
  // the 101360 that still pass below.
  EXPECT_EQ(EcatGetSlaveDiagnosticStates(s.h, &header, 5069, list.data(), nullptr, nullptr),
            PCI_ECAT_INVALID_ARGUMENT);
  // The captures were cleared before the first call, so an empty list shows that none of the
  // refused calls reached the card.
  EXPECT_TRUE(s.card().captures().empty());

  // Each 40-byte record is filled with the low byte of its own number: record 0 holds zeros,
  // record 1 ones, and record 256 zeros again. A record that lands one place off fails the
  // comparison.
  std::vector<uint8_t> canned(101360);
  for (size_t i = 0; i < canned.size(); ++i)
    canned[i] = static_cast<uint8_t>(i / 40);
  // The injected answer takes the place of the card's own, which makes the content of the largest
  // answer known in advance.
  s.card().inject(ring_id::high, answer(MAIL_CMD_DIAGNOSTICS, 0, canned));
  ASSERT_EQ(EcatGetDiagnostics(s.h, nullptr, 2534, list.data(), out.data()), 0);
  EXPECT_EQ(std::memcmp(out.data(), canned.data(), canned.size()), 0);
  const auto caps = s.card().captures();
  ASSERT_EQ(caps.size(), 1u);
  // The request is 4 + 2 * 2534 = 5072 bytes: the count, a zero word, and then one 16-bit slave
  // number per entry.
  EXPECT_EQ(caps[0].length, 4u + 2 * 2534);
  EXPECT_EQ(std::vector<uint8_t>(caps[0].payload.begin(), caps[0].payload.begin() + 4),
            bytes(uint16_t{2534}, uint16_t{0}));
}

TEST(ServicesCard, LinkStatus) {
  services_env s;
  ASSERT_NO_FATAL_FAILURE(s.run());
  ECAT_SLAVE_LINK_STATUS st[6];
  // The count works both ways: it gives the room in st on entry and the number of entries filled
  // on return.
  uint16_t count = 6;
  ASSERT_EQ(EcatNetDiagnosticsGetSlaveLinkStatus(s.h, st, &count), 0);
  EXPECT_EQ(count, 4);  // the card knows four
  // The first slave has one neighbour and the second has two, as in a chain. Entry 1 of slave 1
  // leads through port 1 to the slave at position 2.
  EXPECT_EQ(st[0].TopologyCount, 1u);
  EXPECT_EQ(st[1].TopologyCount, 2u);
  EXPECT_STREQ(st[1].Topology[0].Name, "Term 1 (EK1100)");
  EXPECT_EQ(st[1].Topology[0].Port, 0);
  EXPECT_EQ(st[1].Topology[1].PhyPos, 2);
  EXPECT_EQ(st[1].Topology[1].Port, 1);
  count = 2;
  ASSERT_EQ(EcatNetDiagnosticsGetSlaveLinkStatus(s.h, st, &count), 0);
  // Too little room is no error: the list is cut to the two entries that fit.
  EXPECT_EQ(count, 2);
  count = 0;
  EXPECT_EQ(EcatNetDiagnosticsGetSlaveLinkStatus(s.h, st, &count), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(EcatNetDiagnosticsGetSlaveLinkStatus(s.h, nullptr, &count), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(EcatNetDiagnosticsGetSlaveLinkStatus(s.h, st, nullptr), PCI_ECAT_INVALID_ARGUMENT);
  const auto low = s.taken(ring_id::low);
  // Only the two valid calls reached the low ring. The three refused ones ended in the host
  // library, and the room of 6 travels as a 16-bit number.
  ASSERT_EQ(low.size(), 2u);
  EXPECT_EQ(low[0].cmd, MAIL_CMD_SLAVE_LINK_STATUS);
  EXPECT_EQ(low[0].payload, bytes(uint16_t{6}));
}

TEST(ServicesCard, EepromAndMemory) {
  services_env s;
  ASSERT_NO_FATAL_FAILURE(s.run());
  // The fixture gives slave 3 an 8-byte EEPROM; the others get 2048 bytes.
  const uint8_t data[4] = {1, 2, 3, 4};
  uint8_t back[8] = {};
  // The arguments after the slave are the offset and the length. The write covers bytes 4 to 7, so
  // it ends exactly at the end of the 8-byte EEPROM.
  ASSERT_EQ(EcatSlaveEepromWrite(s.h, 3, 4, 4, data), 0);
  ASSERT_EQ(EcatSlaveEepromRead(s.h, 3, 0, 8, back), 0);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 8), (std::vector<uint8_t>{0, 0, 0, 0, 1, 2, 3, 4}));
  // Bytes 6 to 9 would run past the end. The card refuses the request as a whole, and a partial
  // write is not made up for by a shorter count.
  EXPECT_EQ(EcatSlaveEepromWrite(s.h, 3, 6, 4, data), ravnsim::card::CARD_EEPROM_WRITE_ERROR);
  EXPECT_EQ(EcatSlaveEepromRead(s.h, 3, 0, 9, back), ravnsim::card::CARD_EEPROM_READ_ERROR);
  char text[128];
  uint32_t len = sizeof text;
  ASSERT_EQ(EcatGetLastError(s.h, text, sizeof text, &len), 0);
  // The write and the read above both failed, and the older text comes first. The offset is
  // printed in hexadecimal and the length in decimal.
  EXPECT_STREQ(text, "EEPROM write of slave 3: bytes 0x6+4 outside the EEPROM");
  // 2044 + 4 = 2048, so this again touches the last byte without crossing the end.
  ASSERT_EQ(EcatSlaveEepromWrite(s.h, 0, 2044, 4, data), 0);
  ASSERT_EQ(EcatSlaveEepromRead(s.h, 0, 2044, 4, back), 0);
  EXPECT_EQ(std::memcmp(back, data, 4), 0);
  const auto low = s.taken(ring_id::low);
  EXPECT_EQ(low.front().cmd, MAIL_CMD_EEPROM_WRITE);
  // The write header is three 16-bit words, 6 bytes in all, with the data straight after it. The
  // size limits in OversizedRequestsFailAtOnce count on these 6 bytes.
  EXPECT_EQ(low.front().payload, bytes(uint16_t{3}, uint16_t{4}, uint16_t{4}, data[0], data[1],
                                       data[2], data[3]));

  // ESC memory: written bytes come back, the state registers show the model.
  const uint8_t regs[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  ASSERT_EQ(EcatSlaveMemoryWrite(s.h, 2, 0x0F00, 4, regs), 0);
  uint8_t mem[4] = {};
  ASSERT_EQ(EcatSlaveMemoryRead(s.h, 2, 0x0F00, 4, mem), 0);
  EXPECT_EQ(std::memcmp(mem, regs, 4), 0);
  uint16_t al_status = 0;
  // 0x0130 is the AL status register of an EtherCAT slave controller. Nothing was written there;
  // the 8 comes from the slave's state in the model.
  ASSERT_EQ(EcatSlaveMemoryRead(s.h, 2, 0x0130, 2, &al_status), 0);
  EXPECT_EQ(al_status, 8);
  // 0xFFFE + 4 runs past the 16-bit address space, so the arguments alone are enough to refuse it.
  // An unknown slave is a different case and returns the card's 0x800A.
  EXPECT_EQ(EcatSlaveMemoryRead(s.h, 2, 0xFFFE, 4, mem), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(EcatSlaveMemoryRead(s.h, 9, 0, 4, mem), 0x800A);
  EXPECT_EQ(EcatSlaveMemoryRead(nullptr, 2, 0, 4, mem), PCI_ERR_INVALID_HANDLE);
  EXPECT_EQ(EcatSlaveMemoryWrite(s.h, 2, 0, 4, nullptr), PCI_ECAT_INVALID_ARGUMENT);
}

// Requests and answers longer than the low mailbox's slots fail at once,
// before anything is sent, instead of after the whole time-out.
TEST(ServicesCard, OversizedRequestsFailAtOnce) {
  ravnsim::card::card_options opt;
  // Both low slots shrink to 0x1000 bytes. A 16-byte entry header leaves 4080 bytes of payload,
  // the figure behind the limits below.
  opt.geometry.low_request = opt.geometry.low_answer = ravnsim::card::ring_geometry{0x1000, 0, 0};
  services_env s;
  ASSERT_NO_FATAL_FAILURE(s.run({}, opt));
  EXPECT_EQ(EcatSetTimeout(s.h, 60000), 0);  // a wait would show as a hang
  std::vector<uint8_t> buf(0x1000);
  s.card().clear_captures();
  // A read is limited by its answer, so 4081 bytes is the first length that does not fit. A write
  // is limited by its request, where the 6-byte header leaves 4074 bytes of data and 4075 is the
  // first that fails.
  EXPECT_EQ(EcatSlaveEepromRead(s.h, 0, 0, 0x1000 - 16 + 1, buf.data()), PCI_ERR_QUEUE_FULL);
  EXPECT_EQ(EcatSlaveMemoryRead(s.h, 0, 0, 0x1000 - 16 + 1, buf.data()), PCI_ERR_QUEUE_FULL);
  EXPECT_EQ(EcatSlaveEepromWrite(s.h, 0, 0, 0x1000 - 16 - 6 + 1, buf.data()), PCI_ERR_QUEUE_FULL);
  EXPECT_EQ(EcatSlaveMemoryWrite(s.h, 0, 0, 0x1000 - 16 - 6 + 1, buf.data()), PCI_ERR_QUEUE_FULL);
  ECAT_SLAVE_LINK_STATUS links[9];
  uint16_t count = 9;  // 9 * 488 > 4080
  EXPECT_EQ(EcatNetDiagnosticsGetSlaveLinkStatus(s.h, links, &count), PCI_ERR_QUEUE_FULL);
  EXPECT_TRUE(s.card().captures().empty());
  // What fits still goes.
  EXPECT_EQ(EcatSlaveMemoryRead(s.h, 0, 0, 0x1000 - 16, buf.data()), 0);
  EXPECT_EQ(EcatSlaveMemoryWrite(s.h, 0, 0, 0x1000 - 16 - 6, buf.data()), 0);
  // 8 * 488 = 3904 bytes, which fits into 4080.
  count = 8;
  EXPECT_EQ(EcatNetDiagnosticsGetSlaveLinkStatus(s.h, links, &count), 0);
}

TEST(ServicesCard, LastErrorTexts) {
  services_env s;
  ASSERT_NO_FATAL_FAILURE(s.run());
  char text[64];
  uint32_t len = sizeof text;
  // With no failure recorded there is nothing to fetch. That has a status of its own, and the
  // length is set to 0.
  EXPECT_EQ(EcatGetLastError(s.h, text, sizeof text, &len), ravnsim::card::CARD_NO_MORE_ITEMS);
  EXPECT_EQ(len, 0u);
  // Neither object exists in slave 0, so each download aborts and leaves one text. The two texts
  // are needed for the two reads below.
  const uint32_t v = 0;
  for (uint16_t index : {0x2001, 0x2002})
    EXPECT_EQ(EcatCoeSDODownload(s.h, 0, index, 0, 4, &v, 100), 0x8019);
  // Oldest first; a short buffer gets the text cut, terminated.
  len = 20;
  ASSERT_EQ(EcatGetLastError(s.h, text, 20, &len), 0);
  // The length includes the terminator: 19 characters and the zero byte make 20.
  EXPECT_EQ(len, 20u);
  EXPECT_STREQ(text, "Transition aborted:");
  // *length is the receive room, but never more than the buffer.
  char small[8];
  len = 1000;
  ASSERT_EQ(EcatGetLastError(s.h, small, sizeof small, &len), 0);
  // The 1000 is brought down to the 8 bytes of the buffer, which hold 7 characters and the
  // terminator.
  EXPECT_EQ(len, 8u);
  EXPECT_STREQ(small, "Transit");
  // Each successful read removes one text, even if only a part of it was delivered. Two failures
  // and two reads leave the list empty, and the part that was cut off cannot be fetched again.
  EXPECT_EQ(EcatGetLastError(s.h, text, sizeof text, &len), ravnsim::card::CARD_NO_MORE_ITEMS);
  EXPECT_EQ(EcatGetLastError(s.h, nullptr, 8, &len), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(EcatGetLastError(s.h, text, 0, &len), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(EcatGetLastError(s.h, text, 8, nullptr), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(EcatGetLastError(nullptr, text, 8, &len), PCI_ERR_INVALID_HANDLE);
  const auto low = s.taken(ring_id::low);
  ASSERT_FALSE(low.empty());
  EXPECT_EQ(low.front().cmd, MAIL_CMD_LAST_ERROR);
  // This is the request of the first call in the test: its whole payload is the receive room as a
  // 32-bit number, sizeof text = 64.
  EXPECT_EQ(low.front().payload, bytes(uint32_t{64}));
}

TEST(ServicesCard, SettingsAndTexts) {
  services_env s;
  ASSERT_NO_FATAL_FAILURE(s.run());
  uint32_t v = 0;
  ASSERT_EQ(EcatReadyLostTimeoutSet(s.h, 750), 0);
  ASSERT_EQ(EcatReadyLostTimeoutGet(s.h, &v), 0);
  EXPECT_EQ(v, 750u);
  ASSERT_EQ(EcatAutoClearSlaveStateErrorEnableSet(s.h, 1), 0);
  ASSERT_EQ(EcatAutoClearSlaveStateErrorEnableGet(s.h, &v), 0);
  EXPECT_EQ(v, 1u);
  // A null handle gives the invalid-argument status here, not PCI_ERR_INVALID_HANDLE as in the
  // memory and error-text calls.
  EXPECT_EQ(EcatAutoClearSlaveStateErrorEnableSet(nullptr, 1), PCI_ECAT_INVALID_ARGUMENT);
  char msg[64];
  ASSERT_EQ(EcatGetFirmwareCompileMsg(s.h, msg, sizeof msg), 0);
  EXPECT_STREQ(msg, "cardsim 1.12.12 stand-in firmware");
  // A text longer than the capacity does not fit.
  EXPECT_EQ(EcatGetFirmwareCompileMsg(s.h, msg, 8), PCI_ERR_RECV_BUFF_TOO_SMALL);
  EXPECT_EQ(EcatGetFirmwareCompileMsg(s.h, nullptr, 8), PCI_ECAT_INVALID_ARGUMENT);
}

}  // namespace services_card_itest
}  // namespace
