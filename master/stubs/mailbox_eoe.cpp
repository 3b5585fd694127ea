// Stand-ins for the EoE engine and tunnel: its table row, EcatEoETunnelInit,
// EcatEoETunnelUnInit, the init queue, EcatEoEFindMACAddress and
// EcatEoeAddEthernetFrame. The EoE work deletes this file.
#include "master/master_parts.h"
#include "stubs/mailbox_stub_row.h"

namespace ravn::mailbox {
const ProtocolRow kEoERow = stub::row(ECAT_MAILBOX_TYPE_EOE, kSlotEoE);
}  // namespace ravn::mailbox

extern "C" {

// This system's OS layer has no Ethernet device, so no tunnel is made.
EcatResult EcatEoETunnelInit(tagEcatEoETunnel* /*tunnel*/, tagEcatMaster* /*master*/) { return ECAT_E_OUTOFMEMORY; }

EcatResult EcatEoETunnelUnInit(tagEcatEoETunnel* /*tunnel*/) { return ECAT_S_OK; }

}  // extern "C"

extern "C" {

EcatResult EcatMailBoxEoEAddInitData(void* /*engine*/, uint8_t /*type*/, uint16_t /*length*/, const uint8_t*) {
  return ECAT_E_NOTIMPL;
}
uint8_t EcatMailBoxEoEIsInitData(void* /*engine*/) { return 0; }
uint8_t EcatEoEFindMACAddress(void* /*engine*/, const uint8_t* /*mac*/) { return 255; }
EcatResult EcatEoeAddEthernetFrame(void* /*engine*/, uint8_t /*flags*/, uint16_t /*length*/, const uint8_t*,
                                   uint8_t /*entry*/) {
  return ECAT_E_NOTIMPL;
}

}  // extern "C"
