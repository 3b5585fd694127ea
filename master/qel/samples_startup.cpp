// Start-up and shut-down of one master as the sample programs do it, their
// command line, the driver-table helpers and the ENI load in pieces.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ravn/master/osal_drv.h"
#include "ravn/master/qel.h"
#include "ravn/master/qel_samples.h"

namespace {

constexpr EcatResult kAlreadyConnected = 0x8009;
constexpr EcatResult kAlreadyStarted = 0x802F;
constexpr EcatResult kStateNotReached = 0x800B;
constexpr EcatResult kFileOpen = 0x8050;
constexpr uint64_t kExternalCycleNs = 1'000'000;
constexpr uint32_t kMailboxCycleUs = 5000;
constexpr uint32_t kPriority = 99;
constexpr uint32_t kAutoRecoveryMs = 100;
constexpr int kCallerPriority = 95;
constexpr int kStatePolls = 20;
constexpr unsigned kFinishWaitS = 3;
constexpr uint8_t kStateInit = 1;
constexpr size_t kPiece = 1024;

// Undoes a start in reverse order: cyclic operation, connection, master. The results are dropped,
// so that callers can return the error that brought them here.
void teardown(void* hMaster) {
  QELStopCyclicOperation(hMaster);
  QELDisconnectMaster(hMaster);
  QELFreeMaster(hMaster);
}

// Needs room for maxLength + 1 characters, as the terminator is copied too. With maxLength 8,
// "eth1" is copied, while "master.xml" with its 10 characters is refused and nothing is written.
bool copy_bounded(char* out, const char* in, uint16_t maxLength) {
  const size_t n = std::strlen(in);
  if (n > maxLength) return false;
  std::memcpy(out, in, n + 1);
  return true;
}

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult QELMasterSampleInit(const uint16_t* adapter, const uint16_t* secondAdapter,
                                           tagEcatDriver* driver, void** hMaster) {
  if (hMaster == nullptr) return ECAT_E_INVALIDARG;
  *hMaster = nullptr;
  QELDriverInit(driver);
  uint32_t version = 0;
  uint32_t build = 0;
  EcatResult r = QELGetMasterVersion(&version, &build);
  if (ECAT_FAILED(r)) return r;
  void* master = nullptr;
  r = QELCreateMaster(&master);
  if (ECAT_FAILED(r)) return r;
  // An empty second name counts as none, which is what QELMasterParseParams produces when the
  // argument is left out.
  const bool redundant = secondAdapter != nullptr && secondAdapter[0] != 0;
  // No table: a table that went through QELDriverInit/Free is incomplete.
  r = QELConnectMaster(master, redundant ? 1 : 0, adapter, redundant ? secondAdapter : nullptr, nullptr);
  // 0x8009 also hands the master over and is returned as it is, so callers must accept it next to
  // ECAT_S_OK. With any other result the master is released here and *hMaster stays null.
  if (r == ECAT_S_OK || r == kAlreadyConnected) {
    *hMaster = master;
    return r;
  }
  QELDisconnectMaster(master);
  QELFreeMaster(master);
  return r;
}

RAVN_EXPORT EcatResult QELMasterSampleStartup(const uint16_t* adapter, const uint16_t* secondAdapter,
                                              const char* eniPath, uint32_t cycleTimeUs, tagEcatDriver* driver,
                                              void** hMaster) {
  if (hMaster == nullptr) return ECAT_E_INVALIDARG;
  *hMaster = nullptr;
  void* master = nullptr;
  EcatResult r = QELMasterSampleInit(adapter, secondAdapter, driver, &master);
  // No teardown here: when QELMasterSampleInit fails, it has already released its master.
  if (r != ECAT_S_OK && r != kAlreadyConnected) return r;
  // From here on each step runs only if the one before it succeeded, and a single check after the
  // last step does the teardown.
  r = QELResetStatistics(master);
  if (!ECAT_FAILED(r)) r = QELLoadConfiguration(master, eniPath);
  if (!ECAT_FAILED(r)) r = QELSetExternalCycleTime(master, kExternalCycleNs);
  if (!ECAT_FAILED(r)) {
    r = QELStartCyclicOperation(master, cycleTimeUs, kMailboxCycleUs, kPriority);
    // An operation that is already running is what this step wants, so that answer does not fail
    // the start-up.
    if (r == kAlreadyStarted) r = ECAT_S_OK;
  }
  if (!ECAT_FAILED(r)) r = QELSetAutoRecoveryTimeout(master, kAutoRecoveryMs);
  if (ECAT_FAILED(r)) {
    teardown(master);
    return r;
  }
  if (cycleTimeUs == 0) {
    // The caller runs the cycle: its thread becomes the real-time one.
    sched_param param{};
    param.sched_priority = kCallerPriority;
    const int e = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    // pthread functions return the error number and do not set errno, so it goes to strerror
    // directly. A refused priority is reported, but the start-up still succeeds.
    if (e != 0) std::printf("%s: set priority failed: %s\n", "QELMasterSampleStartup", std::strerror(e));
  }
  *hMaster = master;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult QELMasterSampleStartupWithState(const uint16_t* adapter, const uint16_t* secondAdapter,
                                                       const char* eniPath, uint32_t cycleTimeUs,
                                                       tagEcatDriver* driver, void** hMaster, uint8_t state) {
  if (hMaster == nullptr) return ECAT_E_INVALIDARG;
  *hMaster = nullptr;
  void* master = nullptr;
  EcatResult r = QELMasterSampleStartup(adapter, secondAdapter, eniPath, cycleTimeUs, driver, &master);
  if (ECAT_FAILED(r)) return r;
  r = QELRequestMasterState(master, state);
  if (ECAT_FAILED(r)) {
    teardown(master);
    return r;
  }
  // Each round sleeps one second before it asks, so the state has about 20 seconds to be reached,
  // and success takes at least one second.
  for (int i = 0; i < kStatePolls; ++i) {
    sleep(1);
    uint8_t current = 0;
    r = QELGetMasterState(master, &current);
    if (ECAT_FAILED(r)) {
      teardown(master);
      return r;
    }
    if (current == state) {
      *hMaster = master;
      return ECAT_S_OK;
    }
  }
  // Returns the slaves to the initial state before the master goes away; the pause is skipped when
  // the request is refused.
  if (!ECAT_FAILED(QELRequestMasterState(master, kStateInit))) sleep(1);
  teardown(master);
  return kStateNotReached;
}

RAVN_EXPORT EcatResult QELMasterSampleFinish(tagEcatDriver* driver, void* hMaster) {
  // The three seconds give the state change time to happen while the cycle still runs, so this
  // must come before the cyclic operation is stopped.
  if (!ECAT_FAILED(QELRequestMasterState(hMaster, kStateInit))) sleep(kFinishWaitS);
  QELStopCyclicOperation(hMaster);
  QELDisconnectMaster(hMaster);
  // The handle is not to be used after this. Of all the steps, only this one's result reaches the
  // caller.
  const EcatResult r = QELFreeMaster(hMaster);
  QELDriverFree(driver);
  return r;
}

RAVN_EXPORT EcatResult QELMasterParseParams(int argc, char** argv, char* adapter, char* secondAdapter,
                                            char* eniPath, uint16_t maxLength) {
  if (adapter == nullptr || secondAdapter == nullptr || eniPath == nullptr) return ECAT_E_INVALIDARG;
  if (argc < 3 || argv == nullptr) {
    QELSampleUsage();
    // Without enough arguments the defaults are used and the call succeeds. The longer default is
    // 10 characters, so maxLength must be at least 10 here.
    if (!copy_bounded(eniPath, "master.xml", maxLength) || !copy_bounded(adapter, "eth1", maxLength))
      return ECAT_E_INVALIDARG;
    secondAdapter[0] = '\0';
    return ECAT_S_OK;
  }
  // The command line has the order ENI file, adapter, second adapter, unlike the parameters: "prog
  // net.xml eth0" fills eniPath and adapter and leaves secondAdapter empty.
  const char* second = argc > 3 && argv[3] != nullptr ? argv[3] : "";
  if (argv[1] == nullptr || argv[2] == nullptr) return ECAT_E_INVALIDARG;
  // Every argument is bounded: the out buffers hold maxLength + 1.
  if (std::strlen(argv[1]) > maxLength || std::strlen(argv[2]) > maxLength || std::strlen(second) > maxLength)
    return ECAT_E_INVALIDARG;
  // The lengths were checked together above, so these copies cannot be refused, and a rejected
  // command line leaves all three buffers untouched.
  copy_bounded(eniPath, argv[1], maxLength);
  copy_bounded(adapter, argv[2], maxLength);
  copy_bounded(secondAdapter, second, maxLength);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult QELDriverInit(tagEcatDriver*) { return ECAT_S_OK; }

RAVN_EXPORT EcatResult QELDriverFree(tagEcatDriver* driver) {
  // Puts the caller's table back to its default values; the table itself stays the caller's.
  if (driver != nullptr) *driver = tagEcatDriver{};
  return ECAT_S_OK;
}

RAVN_EXPORT void QELSampleUsage(void) {}
RAVN_EXPORT void QELShowMasterStatistics(void*) {}
RAVN_EXPORT void QELDumpData(const uint8_t*, uint32_t) {}

// Feeds the file to the master in pieces and then makes a closing call with length 0 and the last
// flag at 1. A file of 2500 bytes gives 1024, 1024 and 452, then the closing call; an empty file
// gives only the closing call.
RAVN_EXPORT EcatResult QELLoadConfiguration(void* hMaster, const char* path) {
  if (path == nullptr) return kFileOpen;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return kFileOpen;
  char piece[kPiece];
  // Kept outside the loop, because every call for one file must be given the same variable.
  uint32_t id = 0;
  for (;;) {
    const size_t n = std::fread(piece, 1, sizeof piece, file);
    if (n == 0) {
      const EcatResult r = QELLoadConfigFromString(hMaster, piece, 0, 1, &id);
      std::fclose(file);
      return ECAT_FAILED(r) ? r : ECAT_S_OK;
    }
    const EcatResult r = QELLoadConfigFromString(hMaster, piece, static_cast<uint32_t>(n), 0, &id);
    // A refused piece ends the load at once, without the closing call.
    if (ECAT_FAILED(r)) {
      std::fclose(file);
      return r;
    }
  }
}

}  // extern "C"
