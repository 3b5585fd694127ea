// The mailbox state that the slave record and the protocol engines drive:
// closed in INIT (counters reset), init work running, blocked, open.
#include <atomic>

#include "mailbox/mailbox_internal.h"
#include "ravn/master/slave.h"

namespace {

constexpr uint8_t kTryAgain = 9;

// API threads read the state outside the slaves lock to refuse early.
void store_state(tagEcatMailBox* mailbox, uint8_t state) {
  std::atomic_ref<uint8_t>(mailbox->state).store(state, std::memory_order_release);
}
uint8_t load_state(tagEcatMailBox* mailbox) {
  return std::atomic_ref<uint8_t>(mailbox->state).load(std::memory_order_acquire);
}

// Telegrams from here on start at counter 1; nothing received is accepted as
// a repetition.
void close(tagEcatMailBox* mailbox) {
  mailbox->sendCounter = 1;
  mailbox->receiveMarker = 0xFF;
  mailbox->repeatValue = 0;
  store_state(mailbox, ECAT_MAILBOX_STATE_CLOSED);
}

}  // namespace

extern "C" {

RAVN_EXPORT uint8_t EcatMailboxSetState(tagEcatMailBox* mailbox, uint8_t state) {
  if (mailbox == nullptr) return 0;
  // The counters belong to the mailbox task's pass.
  ravn::mailbox::SlavesLock lock(mailbox->master);
  if (state == ECAT_MAILBOX_STATE_OPEN &&
      (load_state(mailbox) == ECAT_MAILBOX_STATE_BLOCKED || ravn::mailbox::holds_init_work(mailbox)))
    return kTryAgain;
  const tagEcatSlave* slave = mailbox->slave;
  if (slave != nullptr && (slave->alState & ECAT_SLAVE_AL_MAILBOX_STATES) != 0) {
    store_state(mailbox, state);
    return 0;
  }
  close(mailbox);
  return 0;
}

RAVN_EXPORT uint8_t EcatMailboxGetState(tagEcatMailBox* mailbox) { return mailbox != nullptr ? load_state(mailbox) : 0; }

}  // extern "C"
