// Stand-ins for the mailbox init commands and transitions: the four
// init-command families (create, set-params, add, destroy),
// EcatMailboxPrepareTransition, EcatMailboxAddNextTransitionCmd,
// EcatMailboxSetInitCmdState and EcatMailboxGetFailInitCmdState. The
// init-command and mailbox-request work deletes this file. The records keep nothing yet; the add appends them to
// the mailbox's lists, which the mailbox frees through the destroys.
#include <cstdlib>

#include "mailbox/mailbox_internal.h"
#include "master/master_parts.h"
#include "ravn/master/eni_desc.h"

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

namespace {

template <class T>
EcatResult append(T**& list, uint16_t& count, T* command) {
  if (command == nullptr) return ECAT_E_INVALIDPOINTER;
  if (count == 0xFFFFu) return ECAT_E_OUTOFMEMORY;
  auto** grown = static_cast<T**>(EcatRealloc(list, (uint32_t{count} + 1u) * sizeof(T*)));
  if (grown == nullptr) return ECAT_E_OUTOFMEMORY;
  list = grown;
  list[count++] = command;
  return ECAT_S_OK;
}

}  // namespace

extern "C" {

#define RAVN_MAILBOX_INIT_CMD_STUB(P, field, Desc)                                                              \
  tagEcatMailbox##P##InitCmd* EcatMailbox##P##InitCmdCreate(void) {                                             \
    return static_cast<tagEcatMailbox##P##InitCmd*>(calloc(1, sizeof(tagEcatMailbox##P##InitCmd)));             \
  }                                                                                                             \
  EcatResult EcatMailbox##P##InitCmdSetParams(tagEcatMailbox##P##InitCmd* command, const Desc* desc) {          \
    return command == nullptr || desc == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;                           \
  }                                                                                                             \
  EcatResult EcatMailboxAdd##P##InitCmd(tagEcatMailBox* mailbox, tagEcatMailbox##P##InitCmd* command) {         \
    if (mailbox == nullptr) return ECAT_E_INVALIDPOINTER;                                                       \
    return append(mailbox->field##InitCmds, mailbox->field##InitCmdCount, command);                             \
  }                                                                                                             \
  void EcatMailbox##P##InitCmdDestroy(tagEcatMailbox##P##InitCmd* command) { free(command); }

RAVN_MAILBOX_INIT_CMD_STUB(CoE, coe, tagEcatDescCanInitCmd)
RAVN_MAILBOX_INIT_CMD_STUB(EoE, eoe, tagEcatDescEoEInitCmd)
RAVN_MAILBOX_INIT_CMD_STUB(AoE, aoe, tagEcatDescAoEInitCmd)
RAVN_MAILBOX_INIT_CMD_STUB(SoE, soe, tagEcatDescSoEInitCmd)
#undef RAVN_MAILBOX_INIT_CMD_STUB

// No mailbox init commands run yet: nothing to prepare, and the transition's
// mailbox part is done at once.
EcatResult EcatMailboxPrepareTransition(tagEcatMailBox* /*mailbox*/, uint16_t /*transition*/) { return ECAT_S_OK; }

EcatResult EcatMailboxAddNextTransitionCmd(tagEcatMailBox* /*mailbox*/, uint16_t /*transition*/) { return 2; }

EcatResult EcatMailboxSetInitCmdState(tagEcatMailBox* /*mailbox*/, uint8_t /*type*/, uint16_t /*position*/,
                                      uint16_t /*result*/) {
  return ECAT_S_OK;
}

EcatResult EcatMailboxGetFailInitCmdState(tagEcatMailBox* /*mailbox*/, uint8_t mode, uint16_t* /*kind*/,
                                          uint16_t* /*index*/, uint16_t* /*value1*/, uint16_t* /*value2*/) {
  return mode == 2 ? ECAT_S_OK : ECAT_E_FAIL;
}

}  // extern "C"
