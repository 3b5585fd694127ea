// Stand-ins for the EoE engine and tunnel: its table row, EcatEoETunnelInit
// and EcatEoETunnelUnInit. The EoE work deletes this file.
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
