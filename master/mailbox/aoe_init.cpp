// AoE init commands: the ENI gives a whole AoE Write request; the engine
// sends its six payload bytes to index group 1, offset 3 between the net ids
// the request names, and reports each command's end to the transition unit.
#include <cstring>

#include "mailbox/aoe_internal.h"
#include "mailbox/coe_internal.h"
#include "ravn/master/mailbox_init.h"

namespace ravn::aoe {
namespace {

using coe::bytes::get16;

constexpr uint32_t kInitLength = 50;
constexpr uint32_t kInitPayload = 44;
constexpr uint32_t kInitPayloadLength = 6;
constexpr uint32_t kInitGroup = 1;
constexpr uint32_t kInitOffset = 3;
constexpr uint8_t kCycleShift = 7;

static_assert(kInitPayload + kInitPayloadLength == kInitLength, "the payload closes the request");

struct InitCommand {
  tagEcatAoECommand record;
  EcatResult result;
  tagEcatMailboxAoE* engine;
  uint16_t position;
  uint32_t ownTimeoutMs;  // 0 when the ENI gives none
};

uint32_t fallback_timeout(const tagEcatMailboxAoE* e) {
  const tagEcatMailBox* m = e->owner;
  if (m == nullptr) return 0;
  if (m->pollTimeMs != 0) return 4u * m->pollTimeMs;
  return m->master != nullptr ? m->master->mailboxCycleTimeUs >> kCycleShift : 0;
}

}  // namespace
}  // namespace ravn::aoe

using namespace ravn::aoe;

extern "C" {

RAVN_EXPORT EcatResult EcatMailBoxAoEAddInitObject(tagEcatMailboxAoE* engine, uint32_t timeoutMs, uint32_t length,
                                                   const uint8_t* data, uint16_t position) {
  if (engine == nullptr) return ECAT_E_INVALIDPOINTER;
  if (data == nullptr || length < kInitLength) return ECAT_E_FAIL;
  auto* c = static_cast<InitCommand*>(EcatMalloc(sizeof(InitCommand)));
  if (c == nullptr) return ECAT_E_OUTOFMEMORY;
  std::memset(c, 0, sizeof *c);
  // The net ids are read in place: the mailbox keeps the ENI data.
  auto* bytes = const_cast<uint8_t*>(data);
  c->record.targetNetId = reinterpret_cast<tagEcatMailboxAoENetId*>(bytes + kTargetNetId);
  c->record.targetPort = get16(data + kTargetPort);
  c->record.sourceNetId = reinterpret_cast<tagEcatMailboxAoENetId*>(bytes + kSourceNetId);
  c->record.sourcePort = get16(data + kSourcePort);
  c->record.commandId = ECAT_AOE_CMD_WRITE;
  c->record.indexGroup = kInitGroup;
  c->record.indexOffset = kInitOffset;
  c->record.writeLength = kInitPayloadLength;
  c->record.data = bytes + kInitPayload;
  c->record.timeoutMs = timeoutMs != 0 ? timeoutMs : fallback_timeout(engine);
  c->record.result = &c->result;
  c->record.callback = EcatMailBoxAoEAddInitObjectCallback;
  c->record.user = c;
  c->engine = engine;
  c->position = position;
  c->ownTimeoutMs = timeoutMs;
  // Counted before the add (which takes ECAT_SLAVES_LOCK before the queue
  // lock): the mailbox task may complete the command at once.
  {
    QueueLock lock(engine);
    ++engine->pendingInit;
  }
  const EcatResult r = EcatMailboxAoECommandAdd(engine, &c->record);
  if (r != 7) {
    QueueLock lock(engine);
    --engine->pendingInit;
    EcatFree(c);
  }
  return r;
}

RAVN_EXPORT uint8_t EcatMailBoxAoEIsInitObject(tagEcatMailboxAoE* engine) {
  if (engine == nullptr) return 0;
  QueueLock lock(engine);
  return engine->pendingInit != 0 ? 1 : 0;
}

RAVN_EXPORT void EcatMailBoxAoEAddInitObjectCallback(tagEcatAoECommand* /*command*/, void* context) {
  auto* c = static_cast<InitCommand*>(context);
  if (c == nullptr) return;
  tagEcatMailboxAoE* e = c->engine;
  if (e->pendingInit != 0) --e->pendingInit;
  tagEcatMailBox* m = e->owner;
  if (m != nullptr && e->destroying == 0) {
    // A failure is reported whether or not the ENI gave a time-out; it
    // does not hold up the transition.
    if (ECAT_FAILED(c->result)) {
      EcatMailboxSetInitCmdState(m, ECAT_MAILBOX_TYPE_AOE, c->position, ECAT_MAILBOX_INIT_RESULT_FAILED);
    } else if (e->pendingInit == 0) {
      EcatMailboxSetInitCmdState(m, ECAT_MAILBOX_TYPE_AOE, c->position, ECAT_MAILBOX_INIT_RESULT_NONE);
    }
    EcatMailboxSetState(m, ECAT_MAILBOX_STATE_OPEN);
  }
  EcatFree(c);
}

}  // extern "C"
