// SoE init commands: the ENI's writes (opcode 3) of a transition, each sent
// as a write command held inside its init-command record, and each end
// reported to the transition unit. A failed one blocks the transition.
#include <cstring>

#include "mailbox/soe_internal.h"
#include "ravn/master/mailbox_init.h"

namespace ravn::soe {
namespace {

constexpr uint8_t kInitOpcode = kWriteRequest;

struct InitContext {
  uint16_t position;
  tagEcatMailboxSoE* engine;
};

// The init command's write record still sits in the ring (a transition
// retried before its earlier write ended): refilling it would change what
// the queued entry completes through.
bool still_queued(tagEcatMailboxSoE* e, const tagEcatSoECommand* record) {
  Lock lock(e->txLock);
  for (uint32_t p = e->txRead; p != e->txWrite; p = (p + 1u) % (2u * e->txSize)) {
    const TxEntry& t = e->tx[p % e->txSize];
    if (t.record == record && t.state != kDone) return true;
  }
  return false;
}

}  // namespace
}  // namespace ravn::soe

using namespace ravn::soe;

extern "C" {

RAVN_EXPORT EcatResult EcatMailBoxSoEAddInitObject(tagEcatMailboxSoE* engine, tagEcatMailboxSoEInitCmd* command,
                                                   uint16_t position) {
  if (engine == nullptr || command == nullptr) return ECAT_E_INVALIDPOINTER;
  if (command->opCode != kInitOpcode) return ECAT_E_FAIL;
  // Stays pending for a later pass of the transition unit.
  if (still_queued(engine, &command->command)) return ECAT_E_BUSY;
  auto* context = static_cast<InitContext*>(EcatMalloc(sizeof(InitContext)));
  if (context == nullptr) return ECAT_E_OUTOFMEMORY;
  *context = InitContext{position, engine};
  static const uint8_t kNoData = 0;
  command->answeredElements = command->elements;
  command->errorCode = 0;
  command->result = ECAT_S_OK;
  tagEcatSoECommand& c = command->command;
  std::memset(&c, 0, sizeof c);
  c.type = ECAT_SOE_CMD_WRITE;
  c.u.write.driveNo = command->driveNo;
  c.u.write.elementFlags = &command->answeredElements;
  c.u.write.idn = command->idn;
  c.u.write.data = command->data != nullptr ? command->data : &kNoData;
  c.u.write.length = command->data != nullptr ? command->dataLength : 0;
  c.u.write.errorCode = &command->errorCode;
  c.timeoutMs = command->timeoutMs;
  c.result = &command->result;
  c.callback = EcatMailBoxSoEAddInitObjectCallback;
  c.user = context;
  // Counted before the add (which takes ECAT_SLAVES_LOCK before the ring
  // lock): the mailbox task may complete the command at once.
  {
    Lock lock(engine->txLock);
    ++engine->pendingInit;
  }
  const EcatResult r = EcatMailboxSoECommandAdd(engine, &c);
  if (r != 7) {
    Lock lock(engine->txLock);
    --engine->pendingInit;
    EcatFree(context);
  }
  return r;
}

RAVN_EXPORT uint8_t EcatMailBoxSoEIsInitObject(tagEcatMailboxSoE* engine) {
  if (engine == nullptr) return 0;
  Lock lock(engine->txLock);
  return engine->pendingInit != 0 ? 1 : 0;
}

RAVN_EXPORT void EcatMailBoxSoEAddInitObjectCallback(tagEcatSoECommand* command, void* context) {
  auto* c = static_cast<InitContext*>(context);
  if (c == nullptr || command == nullptr) return;
  tagEcatMailboxSoE* e = c->engine;
  const uint16_t position = c->position;
  EcatFree(c);
  if (e->pendingInit != 0) --e->pendingInit;
  tagEcatMailBox* m = e->owner;
  if (m == nullptr || e->destroying != 0) return;
  const bool failed = ECAT_FAILED(*command->result);
  if (failed) {
    EcatMailboxSetInitCmdState(m, ECAT_MAILBOX_TYPE_SOE, position, ECAT_MAILBOX_INIT_RESULT_FAILED);
  } else if (e->pendingInit == 0) {
    EcatMailboxSetInitCmdState(m, ECAT_MAILBOX_TYPE_SOE, position, ECAT_MAILBOX_INIT_RESULT_NONE);
  }
  EcatMailboxSetState(m, ECAT_MAILBOX_STATE_OPEN);
  EcatMailboxSetState(m, failed ? ECAT_MAILBOX_STATE_BLOCKED : ECAT_MAILBOX_STATE_OPEN);
}

}  // extern "C"
