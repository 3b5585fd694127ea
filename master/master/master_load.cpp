// Loading a master's configuration from a file or in chunks, its project
// text, the downloads of the loader's files, and the slaves' active
// positions.
#include <atomic>

#include "master/master_lifecycle.h"
#include "master/master_parts.h"
#include "ravn/master/loader.h"
#include "ravn/master/master.h"
#include "ravn/master/slave.h"
#include "ravn/master/threads.h"

namespace {

// EcatMasterInitFromFileA refuses a running master with this code, while the two string loads
// answer the same condition with kStarted. Callers see the difference, so the two cannot be
// merged.
constexpr EcatResult kStartedFile = 0x802A;
constexpr EcatResult kStarted = 0x802F;
constexpr EcatResult kNotConnected = 0x8008;
// ravn::master has a constant of this name with another value, 0x8007. A using-directive for that
// namespace here would make this name, kStarted and kNotConnected ambiguous.
constexpr EcatResult kNotConfigured = 0x802B;
constexpr EcatResult kProjectRunning = 0x8017;
constexpr uint16_t kError = 4;
constexpr uint32_t kNoCode = 0xFFFFFFFFu;

// Identifies chunked loads across all masters of the process.
std::atomic<uint32_t> g_configurationIds{0};

// Either thread running is enough to refuse a load: a configuration load clears the master before
// it reads anything.
bool started(tagEcatMaster* master) {
  return EcatMasterThreadIsStarted(&master->workerThread) != 0 ||
         EcatMasterThreadIsStarted(&master->processThread) != 0;
}

bool configured(const tagEcatMaster* master) { return (master->paramFlags & ECAT_MASTER_PARAM_CONFIGURED) != 0; }

// A failed load leaves nothing configured; its messages stay readable.
EcatResult refuse(tagEcatMaster* master, EcatResult r, const char* text) {
  // The clear comes first, so the message is recorded on the emptied master; the caller's code
  // passes through unchanged.
  ravn::master_clear(master, true);
  EcatMasterSetError(master, kError, kNoCode, "%s", text);
  return r;
}

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult EcatMasterInitFromFileA(tagEcatMaster* master, const char* path) {
  if (master == nullptr || path == nullptr) return ECAT_E_INVALIDPOINTER;
  if (started(master)) return kStartedFile;
  if (!ravn::master::is_connected(master)) return kNotConnected;
  EcatMasterClear(master);
  const EcatResult r = EcatLoaderLoadFromFile(master, path);
  if (ECAT_FAILED(r)) return refuse(master, r, "Unable to load configuration.");
  // A load may report success and still not have set the configured flag. That counts as a failure
  // too, so the post-init steps run on a configured master.
  if (!configured(master)) return refuse(master, kNotConfigured, "Unable to load configuration.");
  const EcatResult prepared = EcatMasterPostInitSteps(master);
  if (ECAT_FAILED(prepared)) ravn::master_clear(master, true);
  return prepared;
}

// Takes the configuration in chunks. A caller passes *id = 0 at first, gets the load's number back
// and repeats it with each further chunk; the chunk with `last` set runs the same final steps as
// the load from a file.
RAVN_EXPORT EcatResult EcatMasterLoadFromString(tagEcatMaster* master, const char* text, uint32_t length,
                                                uint8_t last, uint32_t* id) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (started(master)) return kStarted;
  if (!ravn::master::is_connected(master)) return kNotConnected;
  // While a load runs, another number is refused and the running load goes on; 0 abandons it and
  // clears the master. Without an id this check is skipped.
  if (id != nullptr && master->configLoadInProgress != 0 && *id != master->configurationId) {
    if (*id != 0) return kNotConfigured;
    EcatMasterClear(master);
    master->configLoadInProgress = 0;
  }
  if (master->configCache == nullptr) {
    // The counter starts at 0 and the number is one more, so the process's first load is 1 and 0
    // stays free to mean a new load.
    master->configurationId = g_configurationIds.fetch_add(1, std::memory_order_relaxed) + 1;
    if (id != nullptr) *id = master->configurationId;
    EcatMasterClear(master);
    master->configLoadInProgress = 1;
  }
  const EcatResult r = EcatLoaderLoadFromString(master, text, length, last);
  // The flag must drop here as well, or EcatMasterDownloadConfigAsString would go on answering
  // ECAT_E_BUSY.
  if (ECAT_FAILED(r)) {
    master->configLoadInProgress = 0;
    return refuse(master, r, "Unable to load configuration.");
  }
  if (last == 0) return r;
  master->configLoadInProgress = 0;
  if (!configured(master)) return refuse(master, kNotConfigured, "Unable to load configuration.");
  const EcatResult prepared = EcatMasterPostInitSteps(master);
  if (ECAT_FAILED(prepared)) return refuse(master, prepared, "Unable to load configuration. Initialization error.");
  return prepared;
}

// Works without a connection, and a failed chunk leaves the configuration alone. A project in one
// chunk sets both `first` and `last`: the flag goes up and down in the same call.
RAVN_EXPORT EcatResult EcatMasterLoadProjectAsString(tagEcatMaster* master, const uint8_t* text, uint32_t length,
                                                     uint8_t first, uint8_t last) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (started(master)) return kStarted;
  if (first != 0) {
    if (master->projectLoadInProgress != 0) return kProjectRunning;
    master->projectLoadInProgress = 1;
  }
  const EcatResult r = EcatLoaderLoadProjectAsString(master, text, length, first);
  if (ECAT_FAILED(r)) {
    master->projectLoadInProgress = 0;
    EcatMasterSetError(master, kError, kNoCode, "Unable to load project.");
    return r;
  }
  if (last != 0) master->projectLoadInProgress = 0;
  return r;
}

RAVN_EXPORT EcatResult EcatMasterDownloadConfigAsString(tagEcatMaster* master, uint8_t* buffer, uint32_t* length,
                                                        uint32_t offset, uint8_t* last) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (master->configLoadInProgress != 0) return ECAT_E_BUSY;
  if (length == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatLoaderGetConfigAsString(master, buffer, length, offset, last);
}

RAVN_EXPORT EcatResult EcatMasterDownloadProjectAsString(tagEcatMaster* master, uint8_t* buffer, uint32_t* length,
                                                         uint32_t offset, uint8_t* last) {
  if (master == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatLoaderGetProjectAsString(master, buffer, length, offset, last);
}

RAVN_EXPORT EcatResult EcatMasterDownloadLogFileAsByteArray(tagEcatMaster* master, uint8_t* buffer,
                                                            uint32_t* length, uint32_t offset, uint8_t* last) {
  if (master == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatLoaderGetLogFileAsByteArray(master, buffer, length, offset, last);
}

RAVN_EXPORT EcatResult EcatMasterGetSlaveActiveIndexPos(tagEcatMaster* master, uint16_t count, const uint16_t* slaves,
                                                        uint16_t* positions) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (count == 0) return ECAT_S_OK;
  if (slaves == nullptr || positions == nullptr) return ECAT_E_INVALIDPOINTER;
  for (uint16_t i = 0; i < count; ++i) {
    // Checked entry by entry: with two slaves and the numbers {0, 9}, positions[0] is already
    // written when 9 is refused.
    if (slaves[i] >= master->slaveCount) return ECAT_E_INVALIDARG;
    // The worker's scan moves the positions; no lock is held here.
    positions[i] = ravn::master::load(master->slaves[slaves[i]]->activePosition);
  }
  return ECAT_S_OK;
}

}  // extern "C"
