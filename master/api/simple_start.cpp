// Simple start and stop: a master from an ENI file to cyclic operation and
// back, through the card API alone.
#include "ravn/master/simple_start.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/simple_start_scan.h"
#include "ravn/master/api.h"
#include "ravn/master/master_server_api.h"
#include "ravn/master/osal.h"

namespace ravn::simple_start {
namespace {

constexpr size_t kNameUnits = 63;  // a longer adapter name is passed as none
constexpr uint8_t kInit = 1;
constexpr uint32_t kThreadPriority = 99;
constexpr uint16_t kTraceSeverities = 7;   // trace, warning, error
constexpr uint16_t kTraceLocations = 0x60;  // Master and Slave

// The value of the first element within [from, end of text) whose name holds
// `name`: the text after its ">" as a number of automatic base, cut to 32
// bits. The "<" that ends the value must be followed by the name again.
bool element_value(const char* from, const char* name, uint32_t& value) {
  const char* at = strstr(from, name);
  if (at == nullptr) return false;
  const char* open = strchr(at, '>');
  if (open == nullptr) return false;
  const char* close = strchr(open, '<');
  if (close == nullptr || strstr(close + 1, name) == nullptr) return false;
  value = static_cast<uint32_t>(strtoull(open + 1, nullptr, 0));
  return true;
}

EcatResult scan_text(char* text, Times& times) {
  const char* root = strstr(text, "EtherCATConfig");
  if (root == nullptr) return kNotFound;
  const char* config = strstr(root + strlen("EtherCATConfig"), "Config");
  if (config == nullptr) return kNotFound;
  char* master = strstr(text + (config - text) + strlen("Config"), "Master");
  if (master == nullptr) return kNotFound;
  // Names are searched inside the Master element only: past its end they
  // would match a slave's elements (a slave's CycleTime0 is in ns).
  char* end = strstr(master, "/Master");
  if (end == nullptr) return kNotFound;
  *end = '\0';

  Times found = times;
  struct Wanted {
    const char* name;
    uint32_t* value;
  };
  const Wanted wanted[] = {{"CycleTime", &found.cycleTimeUs},
                           {"MailboxCycleTime", &found.mailboxCycleTimeUs},
                           {"AutoRecoveryTimeout", &found.autoRecoveryTimeout}};
  for (const Wanted& w : wanted) {
    if (*w.value == 0 && !element_value(master, w.name, *w.value)) return kNotFound;
  }
  uint32_t state = 0;
  if (!element_value(master, "InitialMasterState", state)) return kNotFound;
  found.initialState = static_cast<uint8_t>(state & 0xFF);
  times = found;
  return ECAT_S_OK;
}

// Widened unit by unit; null for none or a name too long.
const uint16_t* widen(const char* name, uint16_t (&out)[kNameUnits]) {
  if (name == nullptr || strnlen(name, kNameUnits) >= kNameUnits) return nullptr;
  size_t i = 0;
  for (; name[i] != '\0'; ++i) out[i] = static_cast<unsigned char>(name[i]);
  out[i] = 0;
  return out;
}

}  // namespace

EcatResult scan_eni(const char* path, Times& times) {
  char* text = static_cast<char*>(EcatMalloc(static_cast<uint32_t>(kScanLimit + 1)));
  if (text == nullptr) return kNoScanBuffer;
  FILE* file = path != nullptr ? fopen(path, "r") : nullptr;
  if (file == nullptr) {
    EcatFree(text);
    return kCannotOpen;
  }
  const size_t length = fread(text, 1, kScanLimit, file);
  EcatResult result = kNotFound;
  if (ferror(file) == 0) {
    text[length] = '\0';
    result = scan_text(text, times);
  }
  EcatFree(text);
  fclose(file);
  return result;
}

}  // namespace ravn::simple_start

extern "C" {

RAVN_EXPORT EcatResult EcatSimpleStart(tagEcatSimpleStart* start) {
  using namespace ravn::simple_start;
  if (start == nullptr) return ECAT_E_INVALIDPOINTER;
  // A record still holding a master: a second start would lose that handle.
  if (start->hMaster != nullptr || start->hServer != nullptr) return ECAT_E_BUSY;
  const uint32_t mode = start->adapterName != nullptr && start->secondAdapterName != nullptr ? 1 : 0;
  Times times{start->cycleTimeUs, start->mailboxCycleTimeUs, start->autoRecoveryTimeout, kInit};
  if (times.cycleTimeUs == 0 || times.mailboxCycleTimeUs == 0 || times.autoRecoveryTimeout == 0) {
    const EcatResult r = scan_eni(start->eniPath, times);
    if (ECAT_FAILED(r)) return r;
  }
  EcatResult r = EcatCreateMaster(&start->hMaster);
  if (ECAT_FAILED(r)) return r;
  void* const h = start->hMaster;
  uint32_t check = 0;
  uint16_t adapter[kNameUnits];
  uint16_t second[kNameUnits];
  const uint16_t* adapterWide = widen(start->adapterName, adapter);
  const uint16_t* secondWide = widen(start->secondAdapterName, second);
  // The steps in order; the first error ends the start and leaves the rest.
  if (ECAT_FAILED(r = EcatSetTraceMode(h, 1, &check))) return r;
  if (ECAT_FAILED(r = EcatSetTraceCategories(h, kTraceSeverities, kTraceLocations))) return r;
  if (ECAT_FAILED(r = EcatConnectMaster(h, mode, adapterWide, secondWide, nullptr))) return r;
  if (ECAT_FAILED(r = EcatResetStatistics(h))) return r;
  if (ECAT_FAILED(r = EcatLoadConfigFromFileA(h, start->eniPath))) return r;
  if (ECAT_FAILED(r = EcatSetExternalCycleTime(h, static_cast<uint64_t>(times.cycleTimeUs) * 1000u))) return r;
  if (ECAT_FAILED(r = EcatSetAutoRecoveryTimeout(h, times.autoRecoveryTimeout))) return r;
  r = EcatStartCyclicOperation(h, times.cycleTimeUs, times.mailboxCycleTimeUs, kThreadPriority);
  if (ECAT_FAILED(r)) return r;
  if (start->serverPort != 0) {
    r = EcatMasterServerCreate(&start->hServer, 0, 1, start->serverPort, 0, h, nullptr);
    if (ECAT_FAILED(r)) return r;
  }
  if (ECAT_FAILED(r = EcatRequestMasterState(h, times.initialState))) return r;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSimpleStop(tagEcatSimpleStart* start) {
  using ravn::simple_start::kInit;
  if (start == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatResult last = ECAT_S_OK;
  const auto note = [&last](EcatResult r) {
    if (ECAT_FAILED(r)) last = r;
  };
  if (void* server = start->hServer; server != nullptr) {
    note(EcatMasterServerStop(server));
    note(EcatMasterServerDelete(server));
    start->hServer = nullptr;
  }
  if (void* h = start->hMaster; h != nullptr) {
    note(EcatRequestMasterState(h, kInit));
    note(EcatResetExtCtrlTaskHandler(h));
    note(EcatStopCyclicOperation(h));
    note(EcatDisconnectMaster(h));
    note(EcatFreeMaster(h));
    start->hMaster = nullptr;
  }
  return last;
}

}  // extern "C"
