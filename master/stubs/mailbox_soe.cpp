// Stand-ins for the SoE engine: its table row, EcatMailboxSoECommandAdd, the
// init queue and ravn::soe_owner. The AoE and SoE work deletes this file.
#include "master/master_parts.h"
#include "stubs/mailbox_stub_row.h"

namespace ravn::mailbox {
const ProtocolRow kSoERow = stub::row(ECAT_MAILBOX_TYPE_SOE, kSlotSoE);
}  // namespace ravn::mailbox

extern "C" {

EcatResult EcatMailboxSoECommandAdd(tagEcatSoE* /*engine*/, tagEcatMbxSyncRequest* /*request*/) {
  return ECAT_E_NOTIMPL;
}

EcatResult EcatMailBoxSoEAddInitObject(void* /*engine*/, const tagEcatMailboxSoEInitCmd* /*command*/,
                                       uint16_t /*position*/) {
  return ECAT_E_NOTIMPL;
}
uint8_t EcatMailBoxSoEIsInitObject(void* /*engine*/) { return 0; }

}  // extern "C"

namespace ravn {

tagEcatMailBox* soe_owner(tagEcatSoE* /*engine*/) { return nullptr; }

}  // namespace ravn
