// A long line for the wire tests: the ENI of a coupler and digital I/O slaves
// (4 bytes out, 4 in each, the outputs' sync manager watched by the
// process-data watchdog), as a configuration tool writes it: the AL control
// for every transition, one LRW over all of them and a broadcast read of the
// AL status. The simulated segment builds its slaves from the same file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/eni_text.h"

namespace ravn::test {

// Builds the XML configuration for one coupler and count - 1 I/O slaves as a single string. A loop
// writes the identity, process data and init commands of each slave, then the cyclic part is sized
// from the same count, so offsets, lengths and expected working counters agree. In the logical
// space all outputs come first and all inputs follow. This base address is also spelled out as
// text in the cyclic LRW command, so both have to change together.
inline constexpr uint32_t kLineLogical = 0x01000000;
inline constexpr int kLineRetries = 3;

// Slave 0 is the coupler; slaves 1 .. count-1 are the I/O slaves, station
// address 1001 + index.
inline std::string line_eni(size_t count) {
  // count must be at least 1, because the coupler is taken off here in unsigned arithmetic.
  const size_t io = count - 1;
  std::string eni =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><EtherCATConfig Version=\"1.3\"><Config><Master><Info>"
      "<Name>Line</Name><Destination>ffffffffffff</Destination><Source>0201052a1001</Source>"
      "<EtherType>a488</EtherType></Info></Master>";
  for (size_t index = 0; index < count; ++index) {
    const auto station = static_cast<uint16_t>(1001 + index);
    // Auto-increment addresses run downwards from 0: index 1 gives 65535, index 2 gives 65534.
    const auto autoInc = static_cast<uint16_t>(-static_cast<int>(index));
    eni += "<Slave><Info><Name>Term " + std::to_string(index + 1) + "</Name><PhysAddr>" + std::to_string(station) +
           "</PhysAddr><AutoIncAddr>" + std::to_string(autoInc) +
           "</AutoIncAddr><VendorId>#x00000a5a</VendorId><ProductCode>#x00001616</ProductCode>"
           "<RevisionNo>#x00000001</RevisionNo><SerialNo>0</SerialNo></Info>";
    // This wraps around for the coupler, so k, out and in are used only where index is not 0. With
    // count 4, index 2 has k = 1, outputs at 0x01000004 (bit 32) and inputs at 0x01000010 (bit
    // 128).
    const size_t k = index - 1;
    const uint32_t out = kLineLogical + static_cast<uint32_t>(k * 4);
    const uint32_t in = kLineLogical + static_cast<uint32_t>((io + k) * 4);
    if (index != 0)
      eni += "<ProcessData><Send><BitStart>" + std::to_string(k * 32) +
             "</BitStart><BitLength>32</BitLength></Send><Recv><BitStart>" + std::to_string((io + k) * 32) +
             "</BitStart><BitLength>32</BitLength></Recv>"
             "<Sm2><Type>Outputs</Type><DefaultSize>4</DefaultSize><StartAddress>#x1100</StartAddress>"
             "<ControlByte>#x64</ControlByte><Enable>1</Enable><Pdo>#x1600</Pdo></Sm2>"
             "<Sm3><Type>Inputs</Type><DefaultSize>4</DefaultSize><StartAddress>#x1180</StartAddress>"
             "<ControlByte>#x20</ControlByte><Enable>1</Enable><Pdo>#x1a00</Pdo></Sm3>"
             "<RxPdo Fixed=\"1\" Sm=\"2\"><Index>#x1600</Index><Name>Outputs</Name><Entry><Index>#x7000</Index>"
             "<SubIndex>1</SubIndex><BitLen>32</BitLen><Name>Word</Name><DataType>UDINT</DataType></Entry>"
             "</RxPdo><TxPdo Fixed=\"1\" Sm=\"3\"><Index>#x1a00</Index><Name>Inputs</Name><Entry>"
             "<Index>#x6000</Index><SubIndex>1</SubIndex><BitLen>32</BitLen><Name>Word</Name>"
             "<DataType>UDINT</DataType></Entry></TxPdo></ProcessData>";
    eni += "<InitCmds>";
    // Addressed by position, because the FPWR commands below need the station address this one
    // assigns.
    eni += init_cmd({"IP"}, 2, autoInc, 0x0010, le(station, 2), kLineRetries);
    eni += init_cmd({"IP"}, 5, station, 0x0120, le(2, 2), kLineRetries);
    if (index != 0) {
      // Sync managers and FMMUs are written ahead of the SAFEOP request, since a slave checks them
      // on that change. Start, length and control byte must match the Sm2 and Sm3 elements above.
      eni += init_cmd({"PS"}, 5, station, 0x0810, cat({le(0x1100, 2), {4, 0, 0x64, 0x00, 0x01, 0x00}}), kLineRetries);
      eni += init_cmd({"PS"}, 5, station, 0x0818, cat({le(0x1180, 2), {4, 0, 0x20, 0x00, 0x01, 0x00}}), kLineRetries);
      eni += init_cmd({"PS"}, 5, station, 0x0600,
                      cat({le(out, 4), {4, 0, 0x00, 0x07, 0x00, 0x11, 0x00, 0x02, 0x01, 0, 0, 0}}), kLineRetries);
      eni += init_cmd({"PS"}, 5, station, 0x0610,
                      cat({le(in, 4), {4, 0, 0x00, 0x07, 0x80, 0x11, 0x00, 0x01, 0x01, 0, 0, 0}}), kLineRetries);
    }
    eni += init_cmd({"PS", "OS"}, 5, station, 0x0120, le(4, 2), kLineRetries);
    eni += init_cmd({"SO"}, 5, station, 0x0120, le(8, 2), kLineRetries);
    // OP in this list is the transition from OP to PREOP, not the state.
    eni += init_cmd({"SP", "OP"}, 5, station, 0x0120, le(2, 2), kLineRetries);
    eni += init_cmd({"PI", "SI", "OI"}, 5, station, 0x0120, le(1, 2), kLineRetries);
    eni += "</InitCmds></Slave>";
  }
  // Count 4 gives 24 bytes. An LRW counts 3 for a slave that is both read and written, so 9 is
  // expected; the broadcast read counts 1 per slave, so 4. Its two bytes follow at input offset
  // 24, which makes the inputs 26 bytes.
  const size_t lrw = 2 * io * 4;
  eni += "<Cyclic><CycleTime>1000</CycleTime><Frame><Cmd><State>SAFEOP</State><State>OP</State>"
         "<Comment>process data</Comment><Cmd>12</Cmd><Addr>#x01000000</Addr><DataLength>" +
         std::to_string(lrw) + "</DataLength><Cnt>" + std::to_string(3 * io) +
         "</Cnt><InputOffs>0</InputOffs><OutputOffs>0</OutputOffs></Cmd>"
         "<Cmd><State>PREOP</State><State>SAFEOP</State><State>OP</State><Comment>al status</Comment>"
         "<Cmd>7</Cmd><Adp>0</Adp><Ado>#x0130</Ado><DataLength>2</DataLength><Cnt>" +
         std::to_string(count) + "</Cnt><InputOffs>" + std::to_string(lrw) +
         "</InputOffs></Cmd></Frame></Cyclic><ProcessImage><Inputs><ByteSize>" + std::to_string(lrw + 2) +
         "</ByteSize></Inputs><Outputs><ByteSize>" + std::to_string(lrw) +
         "</ByteSize></Outputs></ProcessImage>";
  return eni + "</Config></EtherCATConfig>";
}

}  // namespace ravn::test
