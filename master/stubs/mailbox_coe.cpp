// Stand-ins for the CoE SDO engine: its table row, EcatMailBoxCoEAddObject
// and ravn::coe_owner. The CoE SDO work deletes this file.
#include "master/master_parts.h"
#include "stubs/mailbox_stub_row.h"

namespace ravn::mailbox {
const ProtocolRow kCoERow = stub::row(ECAT_MAILBOX_TYPE_COE, kSlotCoE, true);
}  // namespace ravn::mailbox

extern "C" {

EcatResult EcatMailBoxCoEAddObject(tagEcatCoE* /*engine*/, tagEcatCoEObject* /*request*/) { return ECAT_E_NOTIMPL; }

}  // extern "C"

namespace ravn {

tagEcatMailBox* coe_owner(tagEcatCoE* /*engine*/) { return nullptr; }

}  // namespace ravn
