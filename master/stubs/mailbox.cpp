// Stand-ins for the mailbox protocols the master record calls (the EoE
// tunnel, the AoE object-dictionary driver, the slaves' mailbox frame size
// and status bit, the engines behind the process image's synchronous
// wrappers) until the mailbox work replaces this whole file.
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

// No mailbox is ever ready for requests here, so no request reaches the
// engines; they answer "not implemented" should one arrive.
uint8_t EcatMailboxGetState(tagEcatMailBox* /*mailbox*/) { return 0; }

EcatResult EcatMailBoxCoEAddObject(tagEcatCoE* /*engine*/, tagEcatCoEObject* /*request*/) { return ECAT_E_NOTIMPL; }

EcatResult EcatMailBoxCoEAddSdoODLoadObject(tagEcatCoE* /*engine*/, tagEcatMbxSyncRequest* /*request*/) {
  return ECAT_E_NOTIMPL;
}

EcatResult EcatMailBoxCoEAddSdoODescriptionObject(tagEcatCoE* /*engine*/, tagEcatMbxSyncRequest* /*request*/) {
  return ECAT_E_NOTIMPL;
}

EcatResult EcatMailBoxCoEAddSdoOEntryDescriptionObject(tagEcatCoE* /*engine*/, tagEcatMbxSyncRequest* /*request*/) {
  return ECAT_E_NOTIMPL;
}

EcatResult EcatMailboxSoECommandAdd(tagEcatSoE* /*engine*/, tagEcatMbxSyncRequest* /*request*/) {
  return ECAT_E_NOTIMPL;
}

}  // extern "C"

namespace ravn {

tagEcatMailBox* coe_owner(tagEcatCoE* /*engine*/) { return nullptr; }
tagEcatMailBox* soe_owner(tagEcatSoE* /*engine*/) { return nullptr; }

}  // namespace ravn

extern "C" {

// No mailbox init commands run yet: nothing to prepare, and the transition's
// mailbox part is done at once.
EcatResult EcatMailboxPrepareTransition(tagEcatMailBox* /*mailbox*/, uint16_t /*transition*/) { return ECAT_S_OK; }

EcatResult EcatMailboxAddNextTransitionCmd(tagEcatMailBox* /*mailbox*/, uint16_t /*transition*/) { return 2; }

}  // extern "C"
