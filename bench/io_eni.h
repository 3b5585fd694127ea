// The ENI of a coupler and a line of digital I/O slaves (4 bytes out, 4 in
// each), one LRW over all of them and a BRD of the AL status, as a
// configuration tool writes it; the slaves go to OP.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "replay_driver.h"

namespace ravn::bench {

inline constexpr uint32_t kLogical = 0x01000000;
inline constexpr uint32_t kBytesPerSlave = 4;
// LRW data per frame: a multiple of the slaves' areas that fits a frame.
inline constexpr size_t kFrameData = 1400;

using ravn::test::cat;

inline std::string io_slave(size_t index, size_t ioCount, bool io, bool dc) {
  const auto station = static_cast<uint16_t>(1001 + index);
  const auto autoInc = static_cast<uint16_t>(-static_cast<int>(index));
  std::string s = "<Slave><Info><Name>Term " + std::to_string(index + 1) + "</Name><PhysAddr>" +
                  std::to_string(station) + "</PhysAddr><AutoIncAddr>" + std::to_string(autoInc) +
                  "</AutoIncAddr><VendorId>#x00000a5a</VendorId><ProductCode>#x00001616</ProductCode>"
                  "<RevisionNo>#x00000001</RevisionNo><SerialNo>0</SerialNo></Info>";
  const size_t k = index - 1;
  const uint32_t out = kLogical + static_cast<uint32_t>(k * kBytesPerSlave);
  const uint32_t in = kLogical + static_cast<uint32_t>((ioCount + k) * kBytesPerSlave);
  if (io)
    s += "<ProcessData><Send><BitStart>" + std::to_string(k * 32) + "</BitStart><BitLength>32</BitLength></Send>"
         "<Recv><BitStart>" + std::to_string((ioCount + k) * 32) + "</BitStart><BitLength>32</BitLength></Recv>"
         "<Sm2><Type>Outputs</Type><DefaultSize>4</DefaultSize><StartAddress>#x1100</StartAddress>"
         "<ControlByte>#x64</ControlByte><Enable>1</Enable><Pdo>#x1600</Pdo></Sm2>"
         "<Sm3><Type>Inputs</Type><DefaultSize>4</DefaultSize><StartAddress>#x1180</StartAddress>"
         "<ControlByte>#x20</ControlByte><Enable>1</Enable><Pdo>#x1a00</Pdo></Sm3>"
         "<RxPdo Fixed=\"1\" Sm=\"2\"><Index>#x1600</Index><Name>Outputs</Name><Entry><Index>#x7000</Index>"
         "<SubIndex>1</SubIndex><BitLen>32</BitLen><Name>Word</Name><DataType>UDINT</DataType></Entry></RxPdo>"
         "<TxPdo Fixed=\"1\" Sm=\"3\"><Index>#x1a00</Index><Name>Inputs</Name><Entry><Index>#x6000</Index>"
         "<SubIndex>1</SubIndex><BitLen>32</BitLen><Name>Word</Name><DataType>UDINT</DataType></Entry></TxPdo>"
         "</ProcessData>";
  s += "<InitCmds>";
  s += init_cmd("IP", 2, autoInc, 0x0010, le(station, 2));
  s += init_cmd("IP", 5, station, 0x0120, le(2, 2));
  if (io) {
    s += init_cmd("PS", 5, station, 0x0810, cat({le(0x1100, 2), le(4, 2), {0x64, 0x00, 0x01, 0x00}}));
    s += init_cmd("PS", 5, station, 0x0818, cat({le(0x1180, 2), le(4, 2), {0x20, 0x00, 0x01, 0x00}}));
    s += init_cmd("PS", 5, station, 0x0600,
                  cat({le(out, 4), le(4, 2), {0x00, 0x07}, le(0x1100, 2), {0x00, 0x02, 0x01, 0, 0, 0}}));
    s += init_cmd("PS", 5, station, 0x0610,
                  cat({le(in, 4), le(4, 2), {0x00, 0x07}, le(0x1180, 2), {0x00, 0x01, 0x01, 0, 0, 0}}));
  }
  s += init_cmd("PS", 5, station, 0x0120, le(4, 2));
  s += init_cmd("SO", 5, station, 0x0120, le(8, 2));
  s += "</InitCmds>";
  // The coupler is the reference clock.
  if (dc && !io) s += "<DC><ReferenceClock>1</ReferenceClock><CycleTime0>1000000</CycleTime0></DC>";
  return s + "</Slave>";
}

// A coupler and `ioCount` I/O slaves; a shift factor moves the frame off
// the prepared path; with DC the coupler is the reference clock and the
// frame carries its ARMW.
inline std::string generate_eni(size_t ioCount, bool shift, bool dc) {
  const size_t lrw = 2 * ioCount * kBytesPerSlave;
  std::string eni =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><EtherCATConfig Version=\"1.3\"><Config><Master><Info>"
      "<Name>Bench</Name><Destination>ffffffffffff</Destination><Source>0201052a1001</Source>"
      "<EtherType>a488</EtherType></Info></Master>";
  for (size_t i = 0; i <= ioCount; ++i) eni += io_slave(i, ioCount, i != 0, dc);
  // LRWs of at most kFrameData bytes, each in its own frame; the first frame
  // also reads the AL status.
  const size_t perSlaveArea = ioCount * kBytesPerSlave;
  auto overlap = [](size_t a, size_t b, size_t c, size_t d) {
    return std::min(b, d) > std::max(a, c) ? std::min(b, d) - std::max(a, c) : 0;
  };
  eni += "<Cyclic><CycleTime>1000</CycleTime>";
  for (size_t at = 0; at < lrw || at == 0; at += kFrameData) {
    const size_t length = std::min(kFrameData, lrw - at);
    const size_t wkc = 2 * overlap(at, at + length, 0, perSlaveArea) / kBytesPerSlave +
                       overlap(at, at + length, perSlaveArea, 2 * perSlaveArea) / kBytesPerSlave;
    eni += "<Frame>";
    if (shift) eni += "<CycleTimeFactor>0</CycleTimeFactor><CycleTimeShiftFactor>1</CycleTimeShiftFactor>";
    char address[16];
    std::snprintf(address, sizeof address, "%08x", kLogical + static_cast<uint32_t>(at));
    eni += "<Cmd><State>SAFEOP</State><State>OP</State><Cmd>12</Cmd><Addr>#x" + std::string(address) +
           "</Addr><DataLength>" + std::to_string(length) + "</DataLength><Cnt>" + std::to_string(wkc) +
           "</Cnt><InputOffs>" + std::to_string(at) + "</InputOffs><OutputOffs>" + std::to_string(at) +
           "</OutputOffs></Cmd>";
    if (at != 0) {
      eni += "</Frame>";
      continue;
    }
    eni += "<Cmd><State>PREOP</State><State>SAFEOP</State><State>OP</State><Cmd>7</Cmd><Adp>0</Adp>"
           "<Ado>#x0130</Ado><DataLength>2</DataLength><Cnt>" +
           std::to_string(ioCount + 1) + "</Cnt><InputOffs>" + std::to_string(lrw) + "</InputOffs></Cmd>";
    if (dc)
      eni += "<Cmd><State>PREOP</State><State>SAFEOP</State><State>OP</State><Cmd>13</Cmd><Adp>0</Adp>"
             "<Ado>#x0910</Ado><DataLength>8</DataLength><Cnt>" +
             std::to_string(ioCount + 1) + "</Cnt></Cmd>";
    eni += "</Frame>";
    if (lrw == 0) break;
  }
  eni += "</Cyclic><ProcessImage><Inputs><ByteSize>" + std::to_string(lrw + 2) +
         "</ByteSize></Inputs><Outputs><ByteSize>" + std::to_string(lrw) + "</ByteSize></Outputs></ProcessImage>";
  return eni + "</Config></EtherCATConfig>";
}

}  // namespace ravn::bench
