// Stand-ins for the AoE engine: its table row and EcatAoEODDriverInit. The
// AoE and SoE work deletes this file.
#include "master/master_parts.h"
#include "stubs/mailbox_stub_row.h"

namespace ravn::mailbox {
const ProtocolRow kAoERow = stub::row(ECAT_MAILBOX_TYPE_AOE, kSlotAoE);
}  // namespace ravn::mailbox

extern "C" {

EcatResult EcatAoEODDriverInit(tagEcatMaster* master) { return master == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK; }

}  // extern "C"
