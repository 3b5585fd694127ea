// A generated ENI of one LRW over an image of `bytes` each way, with no
// slaves: enough for a master to load, connect to a fake driver and exchange
// its process image.
#pragma once

#include <cstdint>
#include <string>

namespace ravn::bench {

inline std::string image_eni(uint32_t bytes) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><EtherCATConfig Version=\"1.3\"><Config><Master><Info>"
         "<Name>Bench</Name><Destination>ffffffffffff</Destination><Source>0201052a1001</Source>"
         "<EtherType>a488</EtherType></Info></Master>"
         "<Cyclic><CycleTime>1000</CycleTime><Frame><Cmd><State>SAFEOP</State><State>OP</State><Cmd>12</Cmd>"
         "<Addr>#x00010000</Addr><DataLength>" +
         std::to_string(bytes) +
         "</DataLength><Cnt>3</Cnt><InputOffs>0</InputOffs><OutputOffs>0</OutputOffs></Cmd></Frame></Cyclic>"
         "<ProcessImage><Inputs><ByteSize>" +
         std::to_string(bytes) + "</ByteSize></Inputs><Outputs><ByteSize>" + std::to_string(bytes) +
         "</ByteSize></Outputs></ProcessImage></Config></EtherCATConfig>";
}

}  // namespace ravn::bench
