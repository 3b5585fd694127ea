// Stand-ins for the VoE engine: its table row,
// EcatMailboxVoESetCallBackHandler and EcatMailBoxVoEAddWriteData. The FoE
// and VoE work deletes this file.
#include "master/master_parts.h"
#include "stubs/mailbox_stub_row.h"

namespace ravn::mailbox {
const ProtocolRow kVoERow = stub::row(ECAT_MAILBOX_TYPE_VOE, kSlotVoE);
}  // namespace ravn::mailbox

extern "C" {

EcatResult EcatMailboxVoESetCallBackHandler(void* /*engine*/, void* /*handler*/) { return ECAT_S_OK; }

EcatResult EcatMailBoxVoEAddWriteData(void* /*engine*/, uint32_t, uint16_t, uint64_t, uint16_t, const uint8_t*,
                                      int32_t) {
  return ECAT_E_NOTIMPL;
}

}  // extern "C"
