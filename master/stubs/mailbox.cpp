// Stand-ins for the mailbox protocols the master record calls (the EoE
// tunnel, the AoE object-dictionary driver, the slaves' mailbox frame size
// and status bit, the engines behind the process image's synchronous
// wrappers) until the mailbox work replaces this whole file.
#include "master/master_parts.h"
#include "ravn/master/eni_desc.h"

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

// A mailbox counts as ready (3): its part of a transition is done at once.
// No engine is reachable behind it (coe_owner and soe_owner answer none), so
// requests still stop at the image's synchronous wrappers; the engines answer
// "not implemented" should one arrive.
uint8_t EcatMailboxGetState(tagEcatMailBox* mailbox) { return mailbox != nullptr ? 3 : 0; }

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
// ---- the per-slave mailbox as the loader and the slave use it ------------------
// A mailbox with nothing to do: it keeps the init commands it is given and
// frees them with itself; its engines are absent.
#include <cstdlib>

struct tagEcatMailBox {
  tagEcatMaster* master;
  uint16_t parentId;
  uint8_t state;
  uint8_t readEvent;
  void** commands;
  uint32_t commandCount;
};

namespace {

template <class T>
T* zeroed() {
  return static_cast<T*>(calloc(1, sizeof(T)));
}

EcatResult keep(tagEcatMailBox* mailbox, void* command) {
  if (mailbox == nullptr || command == nullptr) return ECAT_E_INVALIDPOINTER;
  void** grown = static_cast<void**>(realloc(mailbox->commands, (mailbox->commandCount + 1) * sizeof(void*)));
  if (grown == nullptr) return ECAT_E_OUTOFMEMORY;
  mailbox->commands = grown;
  mailbox->commands[mailbox->commandCount++] = command;
  return ECAT_S_OK;
}

}  // namespace

struct tagEcatMailboxCoEInitCmd {
  uint8_t unused;
};
struct tagEcatMailboxEoEInitCmd {
  uint8_t unused;
};
struct tagEcatMailboxAoEInitCmd {
  uint8_t unused;
};
struct tagEcatMailboxSoEInitCmd {
  uint8_t unused;
};

extern "C" {

tagEcatMailBox* EcatMailBoxCreate(void) {
  auto* mailbox = zeroed<tagEcatMailBox>();
  if (mailbox != nullptr) mailbox->parentId = 0xFFFFu;
  return mailbox;
}

EcatResult EactMailBoxSetParams(tagEcatMailBox* mailbox, const tagEcatDescMailbox* desc) {
  return mailbox == nullptr || desc == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;
}

EcatResult EcatMailBoxInit(tagEcatMailBox* mailbox, tagEcatMaster* master, tagEcatSlave* /*slave*/,
                           uint16_t /*index*/) {
  if (mailbox == nullptr || master == nullptr) return ECAT_E_INVALIDPOINTER;
  mailbox->master = master;
  return ECAT_S_OK;
}

EcatResult EcatMailBoxSetParentId(tagEcatMailBox* mailbox, uint16_t id) {
  if (mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  mailbox->parentId = id;
  return ECAT_S_OK;
}

void EcatMailBoxSetBootstrapParams(tagEcatSlave* /*slave*/, uint8_t /*on*/) {}

EcatResult EcatMailBoxGetNextCommand(tagEcatMailBox* mailbox, uint8_t* /*frame*/, uint16_t /*length*/,
                                     uint16_t* /*used*/) {
  return mailbox == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_NO_MORE_ITEMS;
}

EcatResult EcatMailboxProcessTimeouts(tagEcatMailBox* /*mailbox*/, uint8_t /*force*/) { return ECAT_S_OK; }

uint8_t EcatMailboxSetState(tagEcatMailBox* mailbox, uint8_t state) {
  if (mailbox != nullptr) mailbox->state = state;
  return 0;
}

EcatResult EcatMailboxGetFailInitCmdState(tagEcatMailBox* /*mailbox*/, uint8_t mode, uint16_t* /*kind*/,
                                          uint16_t* /*index*/, uint16_t* /*value1*/, uint16_t* /*value2*/) {
  return mode == 2 ? ECAT_S_OK : ECAT_E_FAIL;
}

EcatResult EcatMailboxAddCoEObject(tagEcatMailBox* /*mailbox*/, tagEcatCoEObject* /*object*/) {
  return ECAT_E_NOTIMPL;
}

EcatResult EcatMailboxVoESetCallBackHandler(void* /*engine*/, void* /*handler*/) { return ECAT_S_OK; }

EcatResult EcatMailBoxVoEAddWriteData(void* /*engine*/, uint32_t, uint16_t, uint64_t, uint16_t, const uint8_t*,
                                      int32_t) {
  return ECAT_E_NOTIMPL;
}

void EcatMailBoxDestroy(tagEcatMailBox* mailbox) {
  if (mailbox == nullptr) return;
  for (uint32_t i = 0; i < mailbox->commandCount; ++i) free(mailbox->commands[i]);
  free(mailbox->commands);
  free(mailbox);
}

#define RAVN_MAILBOX_INIT_CMD_STUB(P)                                                                          \
  tagEcatMailbox##P##InitCmd* EcatMailbox##P##InitCmdCreate(void) { return zeroed<tagEcatMailbox##P##InitCmd>(); } \
  EcatResult EcatMailbox##P##InitCmdSetParams(tagEcatMailbox##P##InitCmd* command,                             \
                                               const tagEcatDesc##P##InitCmdStub* desc) {                      \
    return command == nullptr || desc == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;                          \
  }                                                                                                            \
  EcatResult EcatMailboxAdd##P##InitCmd(tagEcatMailBox* mailbox, tagEcatMailbox##P##InitCmd* command) {        \
    return keep(mailbox, command);                                                                             \
  }                                                                                                            \
  void EcatMailbox##P##InitCmdDestroy(tagEcatMailbox##P##InitCmd* command) { free(command); }

using tagEcatDescCoEInitCmdStub = tagEcatDescCanInitCmd;
using tagEcatDescEoEInitCmdStub = tagEcatDescEoEInitCmd;
using tagEcatDescAoEInitCmdStub = tagEcatDescAoEInitCmd;
using tagEcatDescSoEInitCmdStub = tagEcatDescSoEInitCmd;
RAVN_MAILBOX_INIT_CMD_STUB(CoE)
RAVN_MAILBOX_INIT_CMD_STUB(EoE)
RAVN_MAILBOX_INIT_CMD_STUB(AoE)
RAVN_MAILBOX_INIT_CMD_STUB(SoE)
#undef RAVN_MAILBOX_INIT_CMD_STUB

EcatResult EcatSlaveODCreate(uint16_t configuredIndex, uint16_t key, tagEcatSlaveOD** od) {
  if (od == nullptr) return ECAT_E_INVALIDPOINTER;
  *od = zeroed<tagEcatSlaveOD>();
  if (*od == nullptr) return ECAT_E_OUTOFMEMORY;
  (*od)->configuredIndex = configuredIndex;
  (*od)->key = key;
  (*od)->useCount = 1;
  return ECAT_S_OK;
}

EcatResult EcatSlaveODDestroy(tagEcatSlaveOD* od, uint8_t full) {
  if (od != nullptr && full != 0) free(od);
  return ECAT_S_OK;
}

}  // extern "C"

namespace ravn {

tagEcatMaster* mailbox_master(tagEcatMailBox* mailbox) { return mailbox == nullptr ? nullptr : mailbox->master; }
void mailbox_set_read_event(tagEcatMailBox* mailbox) {
  if (mailbox != nullptr) mailbox->readEvent = 1;
}
void* mailbox_voe(tagEcatMailBox* /*mailbox*/) { return nullptr; }
tagEcatCoE* mailbox_coe(tagEcatMailBox* /*mailbox*/) { return nullptr; }

}  // namespace ravn

// Stand-ins for the mailbox thread's job and exit test until the mailbox
// task work replaces them: a pass does nothing; the thread leaves with stop.
#include <atomic>

extern "C" {

EcatResult EcatMasterProcessMailboxTasks(tagEcatMaster* master) { return master == nullptr ? ECAT_E_INVALIDPOINTER : 1; }

uint32_t EcatMasterIsExitMailboxThread(tagEcatMaster* master) {
  return master != nullptr && std::atomic_ref<uint8_t>(master->stopRequest).load(std::memory_order_acquire) != 0;
}

}  // extern "C"
