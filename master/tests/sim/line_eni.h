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

namespace ravn::test {

inline std::string line_hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char b[3];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x", v);
    out += b;
  }
  return out;
}

inline std::vector<uint8_t> line_le(uint64_t v, int n, std::vector<uint8_t> tail = {}) {
  std::vector<uint8_t> out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

inline std::string line_init_cmd(const std::vector<const char*>& transitions, int cmd, uint16_t adp, uint16_t ado,
                                 const std::vector<uint8_t>& data) {
  std::string s = "<InitCmd>";
  for (const char* t : transitions) s += "<Transition>" + std::string(t) + "</Transition>";
  return s + "<Requires>cycle</Requires><Cmd>" + std::to_string(cmd) + "</Cmd><Adp>" + std::to_string(adp) +
         "</Adp><Ado>" + std::to_string(ado) + "</Ado><Data>" + line_hex(data) + "</Data><Cnt>1</Cnt>" +
         "<Retries>3</Retries></InitCmd>";
}

inline constexpr uint32_t kLineLogical = 0x01000000;

// Slave 0 is the coupler; slaves 1 .. count-1 are the I/O slaves, station
// address 1001 + index.
inline std::string line_eni(size_t count) {
  const size_t io = count - 1;
  std::string eni =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><EtherCATConfig Version=\"1.3\"><Config><Master><Info>"
      "<Name>Line</Name><Destination>ffffffffffff</Destination><Source>0201052a1001</Source>"
      "<EtherType>a488</EtherType></Info></Master>";
  for (size_t index = 0; index < count; ++index) {
    const auto station = static_cast<uint16_t>(1001 + index);
    const auto autoInc = static_cast<uint16_t>(-static_cast<int>(index));
    eni += "<Slave><Info><Name>Term " + std::to_string(index + 1) + "</Name><PhysAddr>" + std::to_string(station) +
           "</PhysAddr><AutoIncAddr>" + std::to_string(autoInc) +
           "</AutoIncAddr><VendorId>#x00000a5a</VendorId><ProductCode>#x00001616</ProductCode>"
           "<RevisionNo>#x00000001</RevisionNo><SerialNo>0</SerialNo></Info>";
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
    eni += line_init_cmd({"IP"}, 2, autoInc, 0x0010, line_le(station, 2));
    eni += line_init_cmd({"IP"}, 5, station, 0x0120, line_le(2, 2));
    if (index != 0) {
      eni += line_init_cmd({"PS"}, 5, station, 0x0810, line_le(0x1100, 2, {4, 0, 0x64, 0x00, 0x01, 0x00}));
      eni += line_init_cmd({"PS"}, 5, station, 0x0818, line_le(0x1180, 2, {4, 0, 0x20, 0x00, 0x01, 0x00}));
      eni += line_init_cmd({"PS"}, 5, station, 0x0600,
                           line_le(out, 4, {4, 0, 0x00, 0x07, 0x00, 0x11, 0x00, 0x02, 0x01, 0, 0, 0}));
      eni += line_init_cmd({"PS"}, 5, station, 0x0610,
                           line_le(in, 4, {4, 0, 0x00, 0x07, 0x80, 0x11, 0x00, 0x01, 0x01, 0, 0, 0}));
    }
    eni += line_init_cmd({"PS", "OS"}, 5, station, 0x0120, line_le(4, 2));
    eni += line_init_cmd({"SO"}, 5, station, 0x0120, line_le(8, 2));
    eni += line_init_cmd({"SP", "OP"}, 5, station, 0x0120, line_le(2, 2));
    eni += line_init_cmd({"PI", "SI", "OI"}, 5, station, 0x0120, line_le(1, 2));
    eni += "</InitCmds></Slave>";
  }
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
