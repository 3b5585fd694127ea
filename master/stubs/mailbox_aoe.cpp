// Stand-ins for the AoE engine: its table row, EcatAoEODDriverInit, the init
// queue and EcatMailboxAoECommandAdd. The
// AoE and SoE work deletes this file.
#include "master/master_parts.h"
#include "stubs/mailbox_stub_row.h"

namespace ravn::mailbox {
const ProtocolRow kAoERow = stub::row(ECAT_MAILBOX_TYPE_AOE, kSlotAoE);
}  // namespace ravn::mailbox

extern "C" {

EcatResult EcatAoEODDriverInit(tagEcatMaster* master) { return master == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK; }

EcatResult EcatMailBoxAoEAddInitObject(void* /*engine*/, uint16_t /*timeoutMs*/, uint16_t /*length*/, const uint8_t*,
                                       uint16_t /*position*/) {
  return ECAT_E_NOTIMPL;
}
uint8_t EcatMailBoxAoEIsInitObject(void* /*engine*/) { return 0; }
EcatResult EcatMailboxAoECommandAdd(void* /*engine*/, void* /*command*/) { return ECAT_E_NOTIMPL; }

}  // extern "C"
