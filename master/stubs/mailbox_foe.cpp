// Stand-in for the FoE engine's table row. The FoE and VoE work deletes
// this file.
#include "stubs/mailbox_stub_row.h"

namespace ravn::mailbox {
const ProtocolRow kFoERow = stub::row(ECAT_MAILBOX_TYPE_FOE, kSlotFoE);
}  // namespace ravn::mailbox
