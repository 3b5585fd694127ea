// Stand-ins for the FoE engine: its table row, the FoE client and
// EcatMailboxFoEStop. The FoE and VoE work deletes this file.
#include "master/master_parts.h"
#include "stubs/mailbox_stub_row.h"

namespace ravn::mailbox {
const ProtocolRow kFoERow = stub::row(ECAT_MAILBOX_TYPE_FOE, kSlotFoE);
}  // namespace ravn::mailbox

extern "C" {

EcatResult EcatFoEClientOpen(void* /*engine*/, const char* /*name*/, uint32_t /*password*/, uint16_t /*access*/) {
  return ECAT_E_NOTIMPL;
}
EcatResult EcatFoEClientClose(void* /*engine*/) { return ECAT_E_NOTIMPL; }
EcatResult EcatFoEClientWrite(void* /*engine*/, uint8_t* /*data*/, uint32_t* /*size*/) { return ECAT_E_NOTIMPL; }
EcatResult EcatFoEClientRead(void* /*engine*/, uint8_t* /*data*/, uint32_t* /*size*/) { return ECAT_E_NOTIMPL; }
EcatResult EcatMailboxFoEStop(void* /*engine*/) { return ECAT_S_OK; }

}  // extern "C"
