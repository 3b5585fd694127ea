// Sending a command list as one exchange, and the data-logging pass-throughs.
#include "master/master_lifecycle.h"
#include "ravn/master/command.h"
#include "ravn/master/master.h"
#include "ravn/master/master_cycle.h"

namespace {

// Passes a list of commands to the send scheduler as one exchange and, when a waiter comes back,
// collects the answer through it. EcatMasterSendFrame can report a working counter, while
// master_send_frame_port always asks for a wait and reports the receiving port. Both refuse a
// master that is not connected or is being stopped. The data-logging calls check their pointers
// and go straight to the scheduler.
constexpr EcatResult kNotConnected = 0x8008;

// Gives nine cycles for the cyclic priorities and 65 mailbox cycles for the others. A 1 ms cycle
// gives 9 ms, and a mailbox cycle of 1000 us gives 1000 * 65000 ns = 65 ms. When the matching
// cycle time is still 0, the bound is 20 ms.
uint64_t wait_bound_ns(const tagEcatMaster* master, uint16_t priority) {
  if (priority == ECAT_SEND_PRIORITY_CYCLIC || priority == ECAT_SEND_PRIORITY_CYCLIC_HIGH) {
    if (master->cycleTimeNs != 0) return master->cycleTimeNs * 9u;
  } else if (master->mailboxCycleTimeUs != 0) {
    return uint64_t{master->mailboxCycleTimeUs} * 65000u;
  }
  return 20000000u;
}

uint16_t received_wkc(const tagEcatCommand* command) {
  if (command == nullptr) return 0;
  // The kind is tested first because the counter sits in the init member of a union, which is read
  // only for these two kinds. Other kinds report 0.
  if (command->kind == ECAT_COMMAND_KIND_INIT || command->kind == ECAT_COMMAND_KIND_ACYCLIC)
    return command->u.init.receivedWkc;
  return 0;
}

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult EcatMasterSendFrame(tagEcatMaster* master, tagEcatCommand** commands, uint16_t count,
                                           uint16_t priority, uint8_t wait, uint32_t portSelection, uint16_t* wkc) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!ravn::master::is_connected(master)) return kNotConnected;
  if (ravn::master::stop_requested(master)) return ECAT_E_FAIL;  // stop sets it from another thread
  tagEcatSendWaiter* waiter = nullptr;
  const uint64_t waitNs = wait ? wait_bound_ns(master, priority) : 0;
  EcatResult r = EcatSendSchedulerSendFrame(&master->sendScheduler, commands, count, portSelection, waitNs, priority,
                                            &waiter);
  // Without a waiter there is no answer to collect, so the scheduler's result is returned and wkc
  // keeps the caller's value.
  if (ECAT_FAILED(r) || waiter == nullptr) return r;
  r = EcatSendSchedulerGetSendFrameResult(&master->sendScheduler, waiter, nullptr);
  // Only the first command's counter is reported, whatever the length of the list, and it is
  // written even when the exchange failed.
  if (wkc != nullptr && commands != nullptr && count != 0) *wkc = received_wkc(commands[0]);
  return r;
}

RAVN_EXPORT EcatResult EcatMasterStartDatalogging(tagEcatMaster* master, uint8_t* buffer, uint32_t size,
                                                  uint8_t masterTime) {
  if (master == nullptr || buffer == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatSendSchedulerStartDataLogging(&master->sendScheduler, buffer, size, masterTime);
}

RAVN_EXPORT EcatResult EcatMasterStopDatalogging(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatSendSchedulerStopDataLogging(&master->sendScheduler);
}

RAVN_EXPORT EcatResult EcatMasterIsDataloggingStarted(tagEcatMaster* master, uint8_t* started) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatSendSchedulerIsDataLoggingStarted(&master->sendScheduler, started);
}

}  // extern "C"

namespace ravn {

EcatResult master_send_frame_port(tagEcatMaster* master, tagEcatCommand** commands, uint16_t count,
                                  uint16_t priority, uint32_t portSelection, uint16_t* receivePort) {
  // Set before the checks, so that every early return already reports that no port received an
  // answer.
  if (receivePort != nullptr) *receivePort = 0xFFFF;
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!ravn::master::is_connected(master)) return kNotConnected;
  if (ravn::master::stop_requested(master)) return ECAT_E_FAIL;  // stop sets it from another thread
  tagEcatSendWaiter* waiter = nullptr;
  EcatResult r = EcatSendSchedulerSendFrame(&master->sendScheduler, commands, count, portSelection,
                                            wait_bound_ns(master, priority), priority, &waiter);
  if (ECAT_FAILED(r) || waiter == nullptr) return r;
  return EcatSendSchedulerGetSendFrameResult(&master->sendScheduler, waiter, receivePort);
}

}  // namespace ravn
