// Stand-ins for the mailbox protocols the master record calls (the EoE
// tunnel, the AoE object-dictionary driver, the slaves' mailbox frame size
// and status bit) until the mailbox work replaces this whole file.
#include "master/master_parts.h"

extern "C" {

// This system's OS layer has no Ethernet device, so no tunnel is made.
EcatResult EcatEoETunnelInit(tagEcatEoETunnel* /*tunnel*/, tagEcatMaster* /*master*/) { return ECAT_E_OUTOFMEMORY; }

EcatResult EcatEoETunnelUnInit(tagEcatEoETunnel* /*tunnel*/) { return ECAT_S_OK; }

EcatResult EcatAoEODDriverInit(tagEcatMaster* master) { return master == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK; }

EcatResult EcatMailBoxSetMaxFrameSize(tagEcatMailBox* mailbox, uint16_t /*slave*/, uint16_t /*frameSize*/,
                                      uint8_t /*force*/) {
  return mailbox == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;
}

// No mailbox has a status bit yet.
uint16_t EcatMailboxGetStatusBitAddr(tagEcatMailBox* /*mailbox*/) { return 0xFFFFu; }

}  // extern "C"
