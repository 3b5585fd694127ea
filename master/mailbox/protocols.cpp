// The protocol table: one row per mailbox protocol, through which set-up,
// binding, the choice, dispatch, the time-out pass and destroy reach the
// protocol engines. Each family defines its own row beside its engine.
#include <atomic>

#include "mailbox/mailbox_internal.h"
#include "ravn/master/threads.h"

namespace ravn::mailbox {
namespace {

// The order of the drop and time-out passes.
constexpr ProtocolTable kProduct{{&kCoERow, &kEoERow, &kFoERow, &kSoERow, &kVoERow, &kAoERow}};

std::atomic<const ProtocolTable*> g_table{nullptr};

}  // namespace

const ProtocolTable& protocols() {
  const ProtocolTable* table = g_table.load(std::memory_order_acquire);
  return table != nullptr ? *table : kProduct;
}

void set_protocols(const ProtocolTable* table) { g_table.store(table, std::memory_order_release); }

const ProtocolRow* row_of(const ProtocolTable& table, uint8_t type) {
  if (type == ECAT_MAILBOX_TYPE_NONE) return nullptr;
  for (const ProtocolRow* row : table.rows)
    if (row != nullptr && row->type == type) return row;
  return nullptr;
}

const ProtocolTable& table_of(const tagEcatMailBox* mailbox) {
  return mailbox != nullptr && mailbox->table != nullptr ? *mailbox->table : protocols();
}

EcatResult queue_allowed(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_TRANSITION_FORBIDDEN;
  // The stop request first: once a stop has cleared it again the thread's
  // end is visible too.
  if (std::atomic_ref<uint8_t>(master->stopRequest).load(std::memory_order_acquire) != 0)
    return ECAT_E_TRANSITION_FORBIDDEN;
  if (EcatMasterThreadIsStarted(&master->mailboxThread) == 0) return ECAT_E_TRANSITION_FORBIDDEN;
  return ECAT_S_OK;
}

uint32_t now_ms() { return static_cast<uint32_t>(EcatTimerNsGetCurTimeStampEx() / 1'000'000u); }

}  // namespace ravn::mailbox
