// Connect and disconnect through a driver table, the cycle-time check, start
// and stop with the master's three threads, and the waits for cycles.
//
// One lifecycle lock per master serialises connect, disconnect, start and
// stop: two stops, or a stop racing a start, would otherwise join and free
// the same thread contexts twice. It is not ECAT_MASTER_LOCK_EX: the worker
// takes that one, and stop joins the worker.
#include <atomic>
#include "ravn/master/master_start.h"

#include <cstring>

#include "dc/dc_internal.h"
#include "mailbox/requests_internal.h"
#include "master/master_internal.h"
#include "master/master_lifecycle.h"
#include "master/master_parts.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/params.h"
#include "ravn/master/slave.h"
#include "ravn/master/topology.h"

namespace {

using namespace ravn::master;

// Connects a master to its driver and runs its worker, mailbox and process-data threads between
// start and stop. A connect binds the adapter names, opens the driver and attaches the send
// scheduler; a start then checks configuration and cycle times, resets the scan state and creates
// the threads. Stop sets stopRequest, joins the threads and only then frees what they read. The
// calls that change this state hold the master's lifecycle lock, and a start that fails halfway is
// undone in a second step after releasing it.
constexpr uint32_t kImageLimit = 8192;
constexpr uint32_t kDefaultAutoRecoveryMs = 100;
constexpr uint32_t kAcyclicTimeoutCycles = 4;
constexpr uint32_t kCyclicTimeoutCycles = 2;
constexpr uint64_t kWaitStepNs = 200'000;
constexpr uint64_t kIdleCycleNs = 1'000'000;
constexpr size_t kNameSize = sizeof(tagEcatMaster::adapterName);

// Holds the lifecycle lock for one scope, so each early return releases it. Copying is deleted
// because a copy would leave the lock a second time.
class Lifecycle {
 public:
  explicit Lifecycle(tagEcatMaster* master) : lock_(master->lifecycleLock) { EcatEnterCriticalSection(lock_); }
  ~Lifecycle() { EcatLeaveCriticalSection(lock_); }
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

 private:
  tagEcatCriticalSection* lock_;
};

// "NIC:" and the name's 16-bit units narrowed to their low bytes: the
// registry's key of the adapter.
void build_name(char (&buffer)[kNameSize], const uint16_t* adapter) {
  std::memset(buffer, 0, sizeof buffer);
  std::memcpy(buffer, "NIC:", 4);
  if (adapter == nullptr) return;
  // The bound keeps the last byte zero, so a long adapter name is cut rather than left without an
  // end. An adapter called eth0 becomes "NIC:eth0".
  for (size_t i = 0; adapter[i] != 0 && 4 + i < sizeof buffer - 1; ++i) buffer[4 + i] = static_cast<char>(adapter[i]);
}

EcatResult bind(tagEcatMaster* master, const char* name) {
  return ravn::object_call_first<ECAT_CB_SRB_BIND>(master->object, name);
}

void unbind(tagEcatMaster* master, const char* name) {
  ravn::object_call_first<ECAT_CB_SRB_RELEASE>(master->object, name);
}

// Every failed connect leaves the master as it was: not connected.
EcatResult connect_failed(tagEcatMaster* master, EcatResult result, bool close) {
  tagEcatDriver* driver = master->driver;
  // The close flag is true only once the first open has succeeded. Callers release the adapter
  // names they bound themselves, because this function only deals with the driver.
  if (close && driver != nullptr && driver->close != nullptr) driver->close(driver->context);
  store(master->driver, static_cast<tagEcatDriver*>(nullptr));
  return result;
}

bool started(tagEcatMaster* master) {
  // The flag alone counts too, since a start with cycle time 0 creates no process-data thread and
  // leaves its context null.
  return load(master->processThread.started) != 0 || master->processThread.context != nullptr;
}

bool any_thread(tagEcatMaster* master) {
  // Wider than started: after a failed start the worker or mailbox thread may exist while the
  // process-data record is still empty.
  return started(master) || master->mailboxThread.context != nullptr || master->workerThread.context != nullptr;
}

struct ThreadParams {
  uint16_t priority = 0;
  uint32_t stack = 0;
  uint32_t cpu = 0;
};

// Priority, CPU and stack of a thread class, each query stopping at the
// first handler error; any error bit fails the start.
bool query_class(tagEcatMaster* master, uint32_t threadClass, ThreadParams& out) {
  // Resets all three values, so a query that no handler fills in leaves 0 for the thread creation.
  out = ThreadParams{};
  const EcatResult p = ravn::object_raise<ECAT_CB_THREAD_PRIORITY>(master->object, threadClass, &out.priority);
  const EcatResult c = ravn::object_raise<ECAT_CB_THREAD_CPU>(master->object, threadClass, &out.cpu);
  const EcatResult s = ravn::object_raise<ECAT_CB_THREAD_STACK>(master->object, threadClass, &out.stack);
  return !ECAT_FAILED(p | c | s);
}

bool create_thread(tagEcatMaster* master, tagEcatMasterThread& thread, uint32_t& priorityField, uint32_t threadClass,
                   uint16_t tag, uint16_t kind, uint32_t cycleUs, EcatMasterThreadJobFn job,
                   EcatMasterThreadExitFn exitTest) {
  ThreadParams params;
  if (!query_class(master, threadClass, params)) return false;
  priorityField = params.priority;
  // The record is filled in before the thread is created, because the new thread may run at once.
  EcatMasterThreadSetParams(&thread, tag, kind, cycleUs);
  return EcatMasterThreadCreate(job, exitTest, master, &thread, params.priority, params.stack, params.cpu) == 1;
}

EcatResult update_process_data(tagEcatMaster* master) { return EcatMasterUpdateProcessData(master); }

// With ECAT_MB_REQUESTS held.
void free_requests(tagEcatMaster* master) {
  // Open requests are ended while the list still holds them. The list pointer and the count are
  // then cleared before the memory is freed, so code that takes the lock afterwards finds no list.
  ravn::mailbox::end_requests(master);
  tagEcatMailboxRequest** list = ravn::mailbox::request_list(master);
  ravn::mailbox::set_request_list(master, nullptr);
  master->mailboxRequestCount = 0;
  EcatFree(list);
}

uint32_t max_requests(tagEcatMaster* master) { return ravn::mailbox::request_capacity(master); }

bool has_gateway(const tagEcatSlave* slave) { return slave != nullptr && slave->driverName != nullptr; }

void stop_gateways(tagEcatMaster* master) {
  if (master->gatewaysConfigured && std::atomic_ref<uint8_t>(master->gatewaysInitialised).load()) {
    for (uint16_t i = 0; i < master->slaveCount; ++i) {
      tagEcatSlave* slave = master->slaves[i];
      if (!has_gateway(slave) || !ravn::master::load(slave->gatewayRunning)) continue;
      // The running mark is cleared only when the gateway really stopped. A slave whose stop
      // failed keeps it.
      if (!ECAT_FAILED(EcatMasterStopExternalGateway(master, i))) ravn::master::store(slave->gatewayRunning, 0);
    }
  }
  EcatMasterFreeExternalGateway(master);
}

// The threads of a start, last started first; the process-data record's
// started flag goes with its thread, or alone with cycle time 0.
void stop_threads(tagEcatMaster* master) {
  // The exit tests of the threads read this flag, so it must be set before the joins. The sleep
  // gives the loops one cycle to notice it, or 1 ms when no cycle time is set.
  store(master->stopRequest, 1);
  EcatTimerNsSleep(master->cycleTimeNs != 0 ? master->cycleTimeNs : kIdleCycleNs);
  if (master->processThread.context != nullptr) EcatMasterThreadDestroy(&master->processThread.context);
  // Cleared even when no thread existed, because after a start with cycle time 0 this flag is all
  // that marks the master as started.
  store(master->processThread.started, 0);
  EcatMasterThreadDestroy(&master->mailboxThread.context);
  EcatMasterThreadDestroy(&master->workerThread.context);
}

void restore_timeouts(tagEcatMaster* master) {
  tagEcatSendScheduler* scheduler = &master->sendScheduler;
  EcatSendSchedulerSendQueueSetRecvTimeout(&scheduler->acyclicQueue, kAcyclicTimeoutCycles);
  EcatSendSchedulerSendQueueSetRecvTimeout(&scheduler->cyclicQueue, kCyclicTimeoutCycles);
}

// Undoes a start that failed after its first thread: stop's order, the
// master stays connected and not started.
void undo_threads(tagEcatMaster* master) {
  // The request array stays allocated, and the next start uses it again because it finds the list
  // pointer set.
  stop_threads(master);
  // Without this reset, sends on the still connected master would go on failing, as they refuse
  // while a stop is requested.
  store(master->stopRequest, 0);
}

// A start that failed after its first thread: the caller undoes it.
EcatResult start_failed(bool* undo) {
  *undo = true;
  return kThreadFailure;
}

EcatResult start_locked(tagEcatMaster* master, uint32_t cycleUs, uint32_t mailboxUs, bool* undo) {
  *undo = false;
  if (!is_connected(master)) return kNotConnected;
  // Threads of a failed start count until their undo.
  if (any_thread(master)) return kStarted;
  // Clearing the master removes this flag, so a cleared master cannot start before it is
  // configured again.
  if ((master->paramFlags & ECAT_MASTER_PARAM_CONFIGURED) == 0) return kNotConfigured;
  const tagEcatProcessImage& image = master->processImage;
  // Each direction is checked on its own: 8192 bytes of input and 8192 of output pass together,
  // while 8193 in either one is refused.
  if (image.inputSize > kImageLimit || image.outputSize > kImageLimit) {
    EcatMasterSetError(master, ECAT_TRACE_SEVERITY_ERROR, 0xFFFFFFFFu,
                       "Process frame max too big > 8 * 1024, input size:%d, output size: %d",
                       static_cast<int>(image.inputSize), static_cast<int>(image.outputSize));
    return kImageTooBig;
  }
  // Stop emptied the list and set its count to 0 under ECAT_MB_REQUESTS.
  if (ravn::mailbox::request_list(master) == nullptr) {
    const uint32_t n = max_requests(master);
    auto* requests = static_cast<tagEcatMailboxRequest**>(EcatMalloc(n * sizeof(tagEcatMailboxRequest*)));
    if (requests == nullptr) return ECAT_E_OUTOFMEMORY;
    std::memset(requests, 0, n * sizeof(tagEcatMailboxRequest*));
    ravn::mailbox::set_request_list(master, requests);
  }
  store(master->requestedCycleTimeUs, cycleUs);
  uint64_t cycleNs = 0;
  uint32_t mailboxOut = 0;
  // The configured time is kept in microseconds and the check works in nanoseconds, so 1000
  // becomes 1,000,000. On failure the function returns before cycleTimeNs and the mailbox cycle
  // time change.
  EcatResult r = EcatMasterCheckCycleTime(cycleUs, mailboxUs, master->externalCycleTimeNs,
                                          uint64_t{master->configuredCycleTimeUs} * 1000u, &cycleNs, &mailboxOut);
  if (r != ECAT_S_OK) return r;
  store(master->cycleTimeNs, cycleNs);
  master->mailboxCycleTimeUs = mailboxOut;
  restore_timeouts(master);
  master->portsReset = 0;
  if (master->autoRecoveryTimeoutMs == 0) EcatMasterSetAutoRecoveryTimeout(master, kDefaultAutoRecoveryMs);
  // Covers the case where the setter above left the value at 0, since the worker thread's cycle is
  // computed from it further down.
  if (master->autoRecoveryTimeoutMs == 0) master->autoRecoveryTimeoutMs = kDefaultAutoRecoveryMs;

  store(master->cycleState, 0);
  // Must be 0 before the first thread is created: a value left at 1 would make the exit tests end
  // the new threads at once.
  store(master->stopRequest, 0);
  master->initResetRequest = 1;
  master->validConfiguration = 1;
  master->failedScanCount = 0;
  master->dlStatusChangeCount = 0;
  master->previousFoundCounts[0] = master->previousFoundCounts[1] = 0;
  master->detectedCount = 0;
  master->foundCounts[0] = master->foundCounts[1] = 0;
  master->firstScan = 1;

  if (ECAT_FAILED(r = EcatDCSyncHookMasterStart(master->dc))) return r;
  EcatTopologyLineCleanup(master->topology);
  for (uint16_t i = 0; i < master->slaveCount; ++i) EcatSlaveClean(master->slaves[i]);
  if (master->gatewaysConfigured && !std::atomic_ref<uint8_t>(master->gatewaysInitialised).load())
    for (uint16_t i = 0; i < master->slaveCount; ++i)
      if (has_gateway(master->slaves[i])) EcatMasterInitExternalGateway(master, i);

  ThreadParams low;
  // Asked before the driver's thread and the master's own threads start, so a failure here can
  // return with undo still false.
  if (!query_class(master, ECAT_THREAD_CLASS_LOW, low)) return kThreadFailure;
  EcatGetSystemTimeNsZero(master->driver, cycleNs);
  if (ECAT_FAILED(EcatDriverStartThread(master->driver, cycleNs))) return kThreadFailure;

  // Kinds count from high (0) to low (2), classes from Low (0) to RT (2).
  master->workerThreadPriority = low.priority;
  // The worker's cycle is the auto-recovery timeout turned into microseconds: the default of 100
  // ms gives 100,000.
  EcatMasterThreadSetParams(&master->workerThread, 2, ECAT_MASTER_THREAD_KIND_LOW, master->autoRecoveryTimeoutMs * 1000u);
  // From this thread on, a failure has something to join, so it leaves through start_failed, which
  // tells the caller to undo.
  if (EcatMasterThreadCreate(EcatMasterProcessWorkerTasks, EcatMasterIsExitThread, master, &master->workerThread,
                             low.priority, low.stack, low.cpu) != 1)
    return start_failed(undo);
  if (!create_thread(master, master->mailboxThread, master->mailboxThreadPriority, ECAT_THREAD_CLASS_NORMAL, 1,
                     ECAT_MASTER_THREAD_KIND_MID, master->mailboxCycleTimeUs, EcatMasterProcessMailboxTasks,
                     EcatMasterIsExitMailboxThread))
    return start_failed(undo);
  // With cycle time 0 no process-data thread is made. The cycle length itself still comes from the
  // configuration through the check above.
  if (cycleUs != 0 &&
      !create_thread(master, master->processThread, master->processThreadPriority, ECAT_THREAD_CLASS_RT, 0,
                     ECAT_MASTER_THREAD_KIND_HIGH, cycleUs, update_process_data, EcatMasterIsExitThread))
    return start_failed(undo);
  // Set with or without a process-data thread; disconnect, stop and a second start read it to
  // recognise a running master.
  store(master->processThread.started, 1);
  store(master->busStatus, 1);
  EcatMasterSetError(master, ECAT_TRACE_SEVERITY_TRACE, 0xFFFFFFFFu, "EtherCAT Master Start.");
  return ECAT_S_OK;
}

}  // namespace

namespace ravn::master {

// Returns with the lifecycle lock released and the undo still to be done. A caller that holds
// ECAT_MASTER_LOCK_EX must let go of it before undo_failed_start, because the undo joins the
// worker and the worker takes that lock. Until then, the threads left over make another start
// answer kStarted.
EcatResult start_deferring_undo(tagEcatMaster* master, uint32_t cycleUs, uint32_t mailboxCycleUs, bool* undo) {
  Lifecycle lifecycle(master);
  return start_locked(master, cycleUs, mailboxCycleUs, undo);
}

void undo_failed_start(tagEcatMaster* master) {
  Lifecycle lifecycle(master);
  undo_threads(master);
}

}  // namespace ravn::master

extern "C" {

RAVN_EXPORT EcatResult EcatMasterConnect(tagEcatMaster* master, uint32_t redundancyMode, const uint16_t* adapter,
                                         const uint16_t* secondAdapter, tagEcatDriver* driver) {
  if (master == nullptr || driver == nullptr) return ECAT_E_INVALIDPOINTER;
  Lifecycle lifecycle(master);
  if (is_connected(master)) return kAlreadyConnected;
  // Stored before the names are bound, so every failure from here on has to go through
  // connect_failed, which takes the driver out again.
  store(master->driver, driver);
  std::memset(master->adapterName, 0, kNameSize);
  std::memset(master->secondAdapterName, 0, kNameSize);
  build_name(master->adapterName, adapter);
  EcatResult r = bind(master, master->adapterName);
  if (ECAT_FAILED(r)) return connect_failed(master, r, false);
  // A driver without an open function fails the connect here, which is why the second port below
  // can call open without testing it.
  r = driver->open != nullptr ? driver->open(driver->context, adapter, 0) : ECAT_E_NOTIMPL;
  if (ECAT_FAILED(r)) {
    unbind(master, master->adapterName);
    return connect_failed(master, r, false);
  }
  if (redundancyMode == ECAT_MASTER_REDUNDANCY_NONE) {
    master->redundancy = 0;
  } else if (redundancyMode == ECAT_MASTER_REDUNDANCY_SECOND_PORT) {
    build_name(master->secondAdapterName, secondAdapter);
    r = bind(master, master->secondAdapterName);
    if (ECAT_FAILED(r)) {
      // Only the first name is released, because binding the second one has just failed. The close
      // flag is true since the first port is already open.
      unbind(master, master->adapterName);
      return connect_failed(master, r, true);
    }
    r = driver->open(driver->context, secondAdapter, 1);
    if (ECAT_FAILED(r)) {
      unbind(master, master->adapterName);
      unbind(master, master->secondAdapterName);
      return connect_failed(master, r, true);
    }
    master->redundancy = 1;
  }
  r = EcatSendSchedulerAttach(&master->sendScheduler, master);
  // The scheduler is attached once the ports are open. If that fails, both names are released and
  // the driver is closed.
  if (ECAT_FAILED(r)) {
    unbind(master, master->adapterName);
    unbind(master, master->secondAdapterName);
    return connect_failed(master, r, true);
  }
  // Nanoseconds become milliseconds cut to 32 bits, a value that wraps after about 49.7 days, so
  // differences should be taken in unsigned 32-bit arithmetic.
  master->statisticsTimeBaseMs = static_cast<uint32_t>(EcatTimerNsGetCurTimeStampEx() / 1'000'000u);
  return r;
}

RAVN_EXPORT EcatResult EcatMasterDisconnect(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  Lifecycle lifecycle(master);
  // A started master is refused and left untouched, so the caller has to stop it first.
  if (started(master)) return kStarted;
  EcatResult r = EcatSendSchedulerDetach(&master->sendScheduler);
  tagEcatDriver* driver = master->driver;
  if (driver != nullptr && driver->close != nullptr) r = driver->close(driver->context);
  store(master->driver, static_cast<tagEcatDriver*>(nullptr));
  tagEcatCriticalSection* cyclicQueue = master->sendScheduler.cyclicQueue.lock;
  for (Hook hook : {Hook::task, Hook::preWrite, Hook::timer}) {
    EcatEnterCriticalSection(cyclicQueue);
    // Function and context are cleared together under the cyclic queue's lock, so code holding
    // that lock cannot see one without the other. The lock is released between two hooks, which
    // keeps each hold short.
    hook_set(master, hook, nullptr, nullptr);
    EcatLeaveCriticalSection(cyclicQueue);
  }
  unbind(master, master->adapterName);
  unbind(master, master->secondAdapterName);
  std::memset(master->adapterName, 0, kNameSize);
  std::memset(master->secondAdapterName, 0, kNameSize);
  return r;
}

RAVN_EXPORT uint8_t EcatMasterIsConnected(tagEcatMaster* master) {
  return master != nullptr && is_connected(master) ? 1 : 0;
}

RAVN_EXPORT EcatResult EcatMasterCheckCycleTime(uint32_t cycleUs, uint32_t mailboxCycleUs, uint64_t externalCycleNs,
                                                uint64_t configuredCycleNs, uint64_t* cycleNs, uint32_t* mailboxUs) {
  if (cycleNs == nullptr || mailboxUs == nullptr) return ECAT_E_INVALIDPOINTER;
  uint64_t ns = uint64_t{cycleUs} * 1000u;
  if (ns == 0) {
    if (externalCycleNs == 0) return kInvalidCycleTime;
    ns = externalCycleNs;
  }
  // With a cycle of 0 the configured time becomes the result, after the test above has required an
  // external cycle time as well. A configured 2,000,000 ns then gives 2000 us for the range check.
  if (cycleUs == 0) {
    if (configuredCycleNs == 0) return kInvalidCycleTime;
    ns = configuredCycleNs;
    cycleUs = static_cast<uint32_t>(configuredCycleNs / 1000u);
  } else if (configuredCycleNs != 0 && configuredCycleNs % ns != 0) {
    return kInvalidCycleTime;
  }
  // Both ends are allowed, so 60 us and 1 s still pass.
  if (cycleUs != 0 && (cycleUs < 60 || cycleUs > 1'000'000)) return kInvalidCycleTime;
  if (mailboxCycleUs < 1000 || mailboxCycleUs > 2'000'000) return kInvalidCycleTime;
  // The mailbox cycle may equal the process-data cycle but not be shorter: with a 4000 us cycle, a
  // mailbox cycle of 1000 us is refused.
  if (uint64_t{mailboxCycleUs} * 1000u < ns) return kInvalidCycleTime;
  *cycleNs = ns;
  *mailboxUs = mailboxCycleUs;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterStart(tagEcatMaster* master, uint32_t cycleUs, uint32_t mailboxCycleUs,
                                       uint32_t /*priority*/) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  bool undo = false;
  const EcatResult r = ravn::master::start_deferring_undo(master, cycleUs, mailboxCycleUs, &undo);
  // Runs after start_deferring_undo has released the lifecycle lock, since the undo takes it
  // again. The caller still gets the result of the start.
  if (undo) ravn::master::undo_failed_start(master);
  return r;
}

RAVN_EXPORT EcatResult EcatMasterStop(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  // The requests' lock ranks above ECAT_MASTER_LOCK_EX, which start holds
  // around the lifecycle lock: it is taken first. Request calls wait for the
  // stop; waiters release it while they block.
  LockGuard requests(master, ECAT_MB_REQUESTS);
  Lifecycle lifecycle(master);
  // The mailbox thread and waiters read the request array: it goes only
  // once they are joined.
  const bool connected = is_connected(master);
  // With no thread to join, only the request array is freed, so stopping twice does no further
  // work. A master without a connection answers kNotConnected although the stop was carried out.
  if (!any_thread(master)) {
    free_requests(master);
    return connected ? ECAT_S_OK : kNotConnected;
  }
  // A driver that stopped reporting open does not keep the threads alive.
  stop_gateways(master);
  stop_threads(master);
  // The request lock taken at the top is still held here, as free_requests demands.
  free_requests(master);
  store(master->masterState, ECAT_STATE_INIT);
  // Cleared only after the joins; earlier, a thread could miss the request and keep running while
  // the stop waits for it.
  store(master->stopRequest, 0);
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    tagEcatSlave* slave = master->slaves[i];
    if (slave == nullptr) continue;
    EcatSlaveSetState(slave, ECAT_STATE_INIT);
    store(slave->errorIndication, uint8_t{0});
    store(slave->errorClearRequest, uint8_t{0});
  }
  ravn::free_recovery_buffers(master);
  EcatDCSyncHookMasterStop(master->dc);
  EcatMasterFreeExternalGateway(master);
  restore_timeouts(master);
  tagEcatSendScheduler* scheduler = &master->sendScheduler;
  // The largest 64-bit value moves the end of the send period out of reach before the delayed
  // frames are handed on.
  store(scheduler->sendPeriodEnd, ~uint64_t{0});
  EcatSendSchedulerSendDelayedFrames(scheduler, 1);
  return connected ? ECAT_S_OK : kNotConnected;
}

RAVN_EXPORT uint32_t EcatMasterIsExitThread(tagEcatMaster* master) {
  return master != nullptr && stop_requested(master) ? 1 : 0;
}

RAVN_EXPORT EcatResult EcatMasterWaitForNCycle(tagEcatMaster* master, uint64_t timeoutNs, uint32_t n) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  // Zero cycles succeed at once, without the sleep that every other wait makes at least once.
  if (n == 0) return ECAT_S_OK;
  const uint32_t first = load(master->cycleCounter);
  // Measured on the clock, not counted in sleeps: on a loaded machine each
  // step oversleeps, and a count of steps would stretch the bound.
  const uint64_t start = EcatTimerNsGetCurTimeStampEx();
  do {
    EcatTimerNsSleep(kWaitStepNs);
    // The unsigned difference stays right when the counter wraps: from 0xFFFFFFFE to 1 it gives 3.
    // The counter is read before the clock, so even a timeout of 0 gets one 200 us step and one
    // look.
    if (load(master->cycleCounter) - first >= n) return ECAT_S_OK;
  } while (EcatTimerNsGetCurTimeStampEx() - start <= timeoutNs);
  return ECAT_E_TIMEOUT;
}

RAVN_EXPORT EcatResult EcatMasterWaitForNextCycle(tagEcatMaster* master, uint64_t timeoutNs) {
  return EcatMasterWaitForNCycle(master, timeoutNs, 1);
}

}  // extern "C"
