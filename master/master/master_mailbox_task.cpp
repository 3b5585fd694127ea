// The master's mailbox task: once per mailbox cycle the mailbox-state bits of
// the input image become read events, every active slave appends the
// datagrams of its next telegram to one array, the array goes out in one
// send, and every datagram comes back to its slave's mailbox.
#include <cstring>

#include "mailbox/mailbox_internal.h"
#include "master/master_internal.h"
#include "master/master_lifecycle.h"
#include "ravn/master/command.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/master_pi.h"
#include "ravn/master/send_scheduler.h"
#include "ravn/master/slave.h"

namespace {

using ravn::master::load;
using ravn::master::LockGuard;

constexpr uint16_t kMailboxPriority = 253;

// The array holds every piece of every mailbox: one pass never runs out.
EcatResult size_array(tagEcatMaster* master) {
  if (master->mailboxCommands != nullptr) return ECAT_S_OK;
  uint32_t sum = 0;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    const tagEcatSlave* slave = master->slaves[i];
    if (slave == nullptr || slave->mailbox == nullptr) continue;
    sum += uint32_t{slave->mailbox->writePieceCount} + slave->mailbox->readPieceCount;
  }
  if (sum == 0) return ECAT_S_OK;
  if (sum > 0xFFFFu) sum = 0xFFFFu;
  auto* array = static_cast<tagEcatCommand**>(EcatMalloc(sum * sizeof(tagEcatCommand*)));
  if (array == nullptr) return ECAT_E_OUTOFMEMORY;
  std::memset(array, 0, sum * sizeof(tagEcatCommand*));
  master->mailboxCommands = array;
  master->mailboxCommandCapacity = static_cast<uint16_t>(sum);
  return ECAT_S_OK;
}

}  // namespace

extern "C" {

RAVN_EXPORT uint32_t EcatMasterIsExitMailboxThread(tagEcatMaster* master) {
  if (master == nullptr) return 1;
  if (!ravn::master::stop_requested(master)) return 0;
  // The stop request is visible before this pass takes the slaves lock: work
  // queued from here on is refused, work queued before ends here.
  EcatMasterProcessMailboxTimeouts(master, 1);
  return 1;
}

RAVN_EXPORT EcatResult EcatMasterProcessMailboxTasks(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (EcatMasterIsExitMailboxThread(master) != 0) return 1;
  {
    LockGuard exclusive(master, ECAT_MASTER_LOCK_EX);
    if (load(master->validConfiguration) != 0 && load(master->networkFound) != 0) {
      EcatSendSchedulerProcessDelayedFrames(&master->sendScheduler);
      EcatMasterSendMailboxFrame(master);
    } else {
      EcatMasterProcessMailboxTimeouts(master, 0);
    }
  }
  EcatSendSchedulerSendDelayedFrames(&master->sendScheduler, 1);
  return 1;
}

RAVN_EXPORT EcatResult EcatMasterProcessMailboxTimeouts(tagEcatMaster* master, uint8_t final) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    tagEcatSlave* slave = master->slaves[i];
    if (slave != nullptr && slave->mailbox != nullptr) EcatMailboxProcessTimeouts(slave->mailbox, final);
  }
  return ECAT_S_OK;
}

RAVN_EXPORT void EcatMasterCheckMailboxEventsByCmd(tagEcatMaster* master, const uint8_t* bits) {
  if (master == nullptr || bits == nullptr || master->mbxStatesBitToSlave == nullptr) return;
  // The map has an entry per slave only: higher bits name no slave.
  const uint32_t n = master->mbxStatesBitCount < master->slaveCount ? master->mbxStatesBitCount : master->slaveCount;
  for (uint32_t i = 0; i < n; ++i) {
    if ((bits[i / 8u] & (1u << (i % 8u))) == 0) continue;
    const uint16_t index = master->mbxStatesBitToSlave[i];
    if (index < master->slaveCount && master->slaves[index] != nullptr)
      EcatSlaveSetMailboxReadEvent(master->slaves[index]);
  }
}

RAVN_EXPORT EcatResult EcatMasterCheckMailboxCyclicUpdate(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if ((master->paramFlags & ECAT_MASTER_PARAM_MBXSTATES_FOUND) == 0 || master->mbxStatesBitCount == 0)
    return ECAT_S_OK;
  const uint32_t length = (master->mbxStatesBitCount + 7u) / 8u;
  if (master->mbxStatesBits == nullptr) {
    master->mbxStatesBits = static_cast<uint8_t*>(EcatMalloc(length));
    if (master->mbxStatesBits == nullptr) return ECAT_E_OUTOFMEMORY;
    std::memset(master->mbxStatesBits, 0, length);
  }
  // One cycle's bytes under the image lock, without taking the application's
  // new-data mark.
  if (EcatMasterGetProcessImageInputs(master, master->mbxStatesImageOffset, master->mbxStatesBits, length, 1) !=
      ECAT_S_OK)
    return ECAT_S_OK;
  EcatMasterCheckMailboxEventsByCmd(master, master->mbxStatesBits);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterSendMailboxFrame(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  LockGuard processing(master, ECAT_MAILBOX_PROCESSING);
  if (EcatMasterCheckMailboxCyclicUpdate(master) == ECAT_E_OUTOFMEMORY) return ECAT_E_OUTOFMEMORY;
  if (size_array(master) != ECAT_S_OK) return ECAT_E_OUTOFMEMORY;
  tagEcatCommand** array = master->mailboxCommands;
  const uint16_t capacity = master->mailboxCommandCapacity;
  if (array == nullptr) return ECAT_S_OK;
  uint16_t count = 0;
  for (uint32_t i = 0; i < master->activeSlaveCount && master->activeSlaves != nullptr; ++i) {
    tagEcatSlave* slave = master->activeSlaves[i];
    if (slave == nullptr) continue;
    if (capacity - count < 2) break;
    EcatSlaveGetNextMailboxCommand(slave, array, capacity, &count);
  }
  if (count == 0) return ECAT_S_OK;
  const EcatResult sent = EcatMasterSendFrame(master, array, count, kMailboxPriority, 1, 0, nullptr);
  for (uint16_t i = 0; i < count; ++i) {
    tagEcatCommand* command = array[i];
    if (command == nullptr || command->owner >= master->slaveCount) continue;
    tagEcatSlave* slave = master->slaves[command->owner];
    if (slave == nullptr || slave->mailbox == nullptr) continue;
    command->error = &master->error;
    ravn::mailbox::SlavesLock lock(master);
    if (command->u.init.data.data != nullptr) EcatMailBoxParseTelegram(slave->mailbox, command, sent);
  }
  return ECAT_S_OK;
}

}  // extern "C"
