// Card API: the library and its INI configuration, and a master's lifecycle.
#include <algorithm>
#include <climits>
#include <cstring>

#include "api/frame.h"
#include "master/master_lifecycle.h"
#include "ravn/master/about.h"
#include "ravn/master/creator.h"
#include "ravn/master/error.h"
#include "ravn/master/loader.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/master_start.h"
#include "ravn/master/params.h"
#include "ravn/master/worker.h"

namespace {

using ravn::api::Call;
using ravn::api::find;
using ravn::api::run;

// An offset of this value asks EcatDownloadConfigAsString for the stored CRC text instead of a
// piece of the configuration, so it cannot serve as a real offset there.
constexpr uint32_t kCrcRequest = 0xFFFFFFFFu;
// One byte goes to the terminator, so the longest name or path that passes has 255 characters;
// fits and narrow both refuse one of 256.
constexpr size_t kNameSize = 256;  // a configuration name or a narrowed path, terminator included

// A name the buffer holds whole: a cut name would name another INI section.
bool fits(const char* name) { return name == nullptr || strnlen(name, kNameSize) < kNameSize; }

// The wide path narrowed unit by unit to its low bytes. False when it does
// not fit, or when a unit's low byte is 0: that would end the narrowed path
// early and open another file than the one given.
bool narrow(const uint16_t* path, char (&out)[kNameSize]) {
  // The caller gives no length, so the path must end in a 0 unit or have 256 readable units. The
  // units 0x0043, 0x0000 give "C" and true; a unit of 0x0100 has the low byte 0 and gives false.
  for (size_t i = 0; i < kNameSize; ++i) {
    const uint16_t unit = path[i];
    out[i] = static_cast<char>(unit & 0xFF);
    // The terminator is already copied here, so true means that out is a complete string. This
    // test has to come before the next one, which a real terminator would meet too.
    if (unit == 0) return true;
    if ((unit & 0xFF) == 0) return false;
  }
  // No terminator among 256 units: out is full and unterminated, and must not be used as a string.
  return false;
}

// The ENI's CRC text with its terminator, as the loader keeps it.
struct Crc {
  const char* text;
  uint32_t length;
};

// The text still belongs to the master, so the result is for use within the current call. A null
// text gives length 0 whatever length is stored, which lets callers test the length alone.
Crc crc_of(tagEcatMaster* m) {
  if (m->crcText == nullptr) return {nullptr, 0};
  return {m->crcText, m->crcTextLength};
}

}  // namespace

extern "C" {

// ---- the library and its INI configuration ----------------------------------------

RAVN_EXPORT EcatResult EcatGetAdapterList(tagEcatDriver* driver, uint16_t*** names, uint16_t* count) {
  // The braces hold the argument checks: the frame refuses the call when one of them is false, so
  // the body can use names and count untested. The body goes by c.driver, not by the raw argument.
  return run(
      find("EcatGetAdapterList"), nullptr, {names != nullptr, count != nullptr},
      [&](const Call& c) { return c.driver->get_adapter_list(c.driver->context, names, count, c.driver); }, driver);
}

RAVN_EXPORT EcatResult EcatDriverIsAvailable(tagEcatDriver* driver, uint8_t* available) {
  return run(
      find("EcatDriverIsAvailable"), nullptr, {available != nullptr},
      [&](const Call& c) { return c.driver->is_available(c.driver->context, available); }, driver);
}

RAVN_EXPORT EcatResult EcatCreateMaster(void** hMaster) {
  return run(find("EcatCreateMaster"), nullptr, {hMaster != nullptr}, [&](const Call&) {
    *hMaster = nullptr;
    // The output was cleared first, so a failed creation does not leave an old handle in the
    // caller's variable. No section name is given here, unlike in EcatCreateMasterEx.
    return EcatMasterCreatorCreateMaster(nullptr, nullptr, hMaster, nullptr);
  });
}

RAVN_EXPORT EcatResult EcatCreateMasterEx(const char* name, void** hMaster) {
  return run(find("EcatCreateMasterEx"), nullptr, {hMaster != nullptr, fits(name)}, [&](const Call&) {
    *hMaster = nullptr;
    char section[kNameSize] = {};
    // The copy is bounded because fits has already refused a name of 256 characters or more. With
    // a null name the section stays the empty string it was initialised to.
    if (name != nullptr) std::strcpy(section, name);
    return EcatMasterCreatorCreateMaster(nullptr, section, hMaster, nullptr);
  });
}

RAVN_EXPORT EcatResult EcatMasterGetInitParameter(void* reserved, const char* name, const char* key, uint32_t type,
                                                  void* value, uint32_t size) {
  // The name is not among the checks, so a null name goes on to the creator as it is.
  return run(find("EcatMasterGetInitParameter"), nullptr, {value != nullptr, size != 0, key != nullptr},
             [&](const Call&) {
               return EcatMasterCreatorGetInitParameter(nullptr, reserved, name, key, type, value, size);
             });
}

RAVN_EXPORT EcatResult EcatMasterGetConfigurationsCount(uint32_t* count) {
  return run(find("EcatMasterGetConfigurationsCount"), nullptr, {count != nullptr},
             [&](const Call&) { return EcatMasterCreatorGetConfigurationsCount(nullptr, count); });
}

RAVN_EXPORT EcatResult EcatMasterGetConfigurationName(uint32_t index, char* name, uint32_t* length) {
  return run(find("EcatMasterGetConfigurationName"), nullptr, {length != nullptr},
             [&](const Call&) { return EcatMasterCreatorGetConfigurationName(nullptr, index, name, length); });
}

RAVN_EXPORT EcatResult EcatMasterGetInitString(void* reserved, char* buffer, uint32_t* length) {
  // The reserved argument has to be null; the creator is never given it.
  return run(find("EcatMasterGetInitString"), nullptr, {reserved == nullptr, length != nullptr},
             [&](const Call&) { return EcatMasterCreatorGetInitString(nullptr, buffer, length); });
}

RAVN_EXPORT EcatResult ApiEcatGetMasterProcessTasksList(void* /*reserved*/, char* buffer, uint32_t size) {
  return run(find("ApiEcatGetMasterProcessTasksList"), nullptr, {size != 0, buffer != nullptr}, [&](const Call&) {
    // The scope keeps the parameter record from being torn down under us.
    ravn::creator::Scope scope(nullptr);
    // The list lives in the creator's parameter record, so without a scope or a record there is
    // nothing to read and the buffer stays as it was.
    if (!scope || scope.record()->params == nullptr) return ECAT_E_FAIL;
    const char* list = scope.record()->params->ProcessTaskList;
    // The frame refused size 0, so size - 1 cannot wrap. The list is cut without an error: with
    // size 8 and a list of 20 characters, 7 are copied and the terminator goes to buffer[7].
    const size_t n = strnlen(list, std::min<size_t>(sizeof scope.record()->params->ProcessTaskList, size - 1));
    std::memcpy(buffer, list, n);
    buffer[n] = '\0';
    return ECAT_S_OK;
  });
}

// ---- a master's lifecycle ---------------------------------------------------------------

RAVN_EXPORT EcatResult EcatFreeMaster(void* hMaster) {
  // Holds nothing itself: the creator marks the master closing and waits for
  // the calls in flight on it.
  return run(find("EcatFreeMaster"), nullptr, {}, [&](const Call&) {
    tagEcatMaster* found = nullptr;
    // The lookup is made for its result: an unknown handle returns the lookup's own code and the
    // deletion is not tried.
    const EcatResult known = EcatMasterCreatorFindMaster(nullptr, hMaster, &found);
    if (known != ECAT_S_OK) return known;
    return EcatMasterCreatorDeleteMaster(nullptr, hMaster);
  });
}

RAVN_EXPORT EcatResult EcatLoadConfigFromFileA(void* hMaster, const char* path) {
  return run(find("EcatLoadConfigFromFileA"), hMaster, {path != nullptr},
             [&](const Call& c) { return EcatMasterInitFromFileA(c.master, path); });
}

RAVN_EXPORT EcatResult EcatLoadConfigFromFileW(void* hMaster, const uint16_t* path) {
  char narrowed[kNameSize];
  // This runs before the frame's checks, so it has to guard against a null path itself. When whole
  // is false the frame refuses the call and narrowed is not read.
  const bool whole = path != nullptr && narrow(path, narrowed);
  return run(find("EcatLoadConfigFromFileW"), hMaster, {path != nullptr, whole},
             [&](const Call& c) { return EcatMasterInitFromFileA(c.master, narrowed); });
}

RAVN_EXPORT EcatResult EcatLoadConfigFromString(void* hMaster, const char* text, uint32_t length, uint8_t last,
                                                uint32_t* id) {
  // Nothing is checked here: text, length and id reach the loader as the caller gave them.
  return run(find("EcatLoadConfigFromString"), hMaster, {},
             [&](const Call& c) { return EcatMasterLoadFromString(c.master, text, length, last, id); });
}

RAVN_EXPORT EcatResult EcatDownloadConfigAsString(void* hMaster, char* buffer, uint32_t* length, uint32_t offset,
                                                  uint8_t* last) {
  return run(find("EcatDownloadConfigAsString"), hMaster, {buffer != nullptr}, [&](const Call& c) {
    // Any other offset is the master's business, null length included; the length is tested here
    // just for the CRC request.
    if (offset != kCrcRequest)
      return EcatMasterDownloadConfigAsString(c.master, reinterpret_cast<uint8_t*>(buffer), length, offset, last);
    if (length == nullptr) return ECAT_E_INVALIDPOINTER;
    const Crc crc = crc_of(c.master);
    // On entry *length is the room in the buffer, on success the bytes written. If the text does
    // not fit, nothing is copied and *length keeps its value, unlike in EcatMasterGetCRC, which
    // reports the length needed.
    if (*length < crc.length) return ECAT_E_FILE_READ;
    // Without a CRC the text is null, so the copy is skipped and the request succeeds with length
    // 0.
    if (crc.length != 0) std::memcpy(buffer, crc.text, crc.length);
    *length = crc.length;
    return ECAT_S_OK;
  });
}

RAVN_EXPORT EcatResult EcatMasterGetCRC(void* hMaster, char* buffer, uint32_t* length) {
  return run(find("EcatMasterGetCRC"), hMaster, {length != nullptr}, [&](const Call& c) {
    const Crc crc = crc_of(c.master);
    // Having no CRC is not reported as an error: the caller gets length 0 and its own status code.
    if (crc.length == 0) {
      *length = 0;
      return ECAT_S_NO_MORE_ITEMS;
    }
    // A null buffer asks for the size alone. A caller can call once with null, allocate *length
    // bytes and call again.
    if (buffer != nullptr) {
      if (*length < crc.length) {
        *length = crc.length;
        return ECAT_E_BUFFER_SIZE;
      }
      // The stored length counts the terminator: a buffer of exactly that
      // length receives it too.
      std::memcpy(buffer, crc.text, crc.length);
    }
    *length = crc.length;
    return ECAT_S_OK;
  });
}

RAVN_EXPORT EcatResult EcatLoadProjectAsString(void* hMaster, const char* text, uint32_t length, uint8_t first,
                                               uint8_t last) {
  return run(find("EcatLoadProjectAsString"), hMaster, {text != nullptr}, [&](const Call& c) {
    return EcatMasterLoadProjectAsString(c.master, reinterpret_cast<const uint8_t*>(text), length, first, last);
  });
}

RAVN_EXPORT EcatResult EcatDownloadProjectAsString(void* hMaster, char* buffer, uint32_t* length, uint32_t offset,
                                                   uint8_t* last) {
  return run(find("EcatDownloadProjectAsString"), hMaster, {buffer != nullptr}, [&](const Call& c) {
    return EcatMasterDownloadProjectAsString(c.master, reinterpret_cast<uint8_t*>(buffer), length, offset, last);
  });
}

RAVN_EXPORT EcatResult EcatConnectMaster(void* hMaster, uint32_t mode, const uint16_t* adapter,
                                         const uint16_t* secondAdapter, tagEcatDriver* driver) {
  // One adapter is enough, and it may be either of the two. The driver goes through the frame and
  // comes back as c.driver.
  return run(
      find("EcatConnectMaster"), hMaster, {adapter != nullptr || secondAdapter != nullptr},
      [&](const Call& c) { return EcatMasterConnect(c.master, mode, adapter, secondAdapter, c.driver); }, driver);
}

RAVN_EXPORT EcatResult EcatDisconnectMaster(void* hMaster) {
  return run(find("EcatDisconnectMaster"), hMaster, {},
             [&](const Call& c) { return EcatMasterDisconnect(c.master); });
}

RAVN_EXPORT EcatResult EcatIsMasterStarted(void* hMaster, uint8_t* started) {
  return run(find("EcatIsMasterStarted"), hMaster, {started != nullptr}, [&](const Call& c) {
    *started = 0;
    // Both conditions are needed: a connected master whose process thread is not running counts as
    // not started, and the answer is 0 with ECAT_S_OK.
    if (EcatMasterIsConnected(c.master) && ravn::master::load(c.master->processThread.started) != 0) *started = 1;
    return ECAT_S_OK;
  });
}

RAVN_EXPORT EcatResult EcatStartCyclicOperation(void* hMaster, uint32_t cycleUs, uint32_t mailboxCycleUs,
                                                uint32_t /*priority*/) {
  return run(find("EcatStartCyclicOperation"), hMaster, {}, [&](const Call& c) {
    bool undo = false;
    // A failed start is not undone inside this call but reported through undo, because the undoing
    // must happen with the lock released.
    const EcatResult r = ravn::master::start_deferring_undo(c.master, cycleUs, mailboxCycleUs, &undo);
    if (undo) {
      // The threads it started may wait on the lock this call holds.
      tagEcatCriticalSection* lock = ravn::api::lock_of(ravn::api::Lock::masterEx, c.master);
      EcatLeaveCriticalSection(lock);
      ravn::master::undo_failed_start(c.master);
      // The lock is taken again so that the body ends in the same lock state it began in. Other
      // calls may have run in between, but r was fixed before that and still holds the start's
      // result.
      EcatEnterCriticalSection(lock);
    }
    return r;
  });
}

RAVN_EXPORT EcatResult EcatStopCyclicOperation(void* hMaster) {
  return run(find("EcatStopCyclicOperation"), hMaster, {}, [&](const Call& c) {
    // Raised for the length of the stop, so that waits testing it give up.
    ravn::master::store(c.master->stopRequest, 1);
    // The result is kept until the flag is lowered again, so the flag falls after a failed stop
    // too; left raised, it would make later waits give up as well.
    const EcatResult r = EcatMasterStop(c.master);
    ravn::master::store(c.master->stopRequest, 0);
    return r;
  });
}

RAVN_EXPORT EcatResult EcatSetAutoRecoveryTimeout(void* hMaster, uint32_t timeoutMs) {
  // The master takes a signed time. A plain cast would turn 4294967295 into -1; the clamp turns it
  // into 2147483647, which stays a large positive number for the master to judge.
  return run(find("EcatSetAutoRecoveryTimeout"), hMaster, {}, [&](const Call& c) {
    // Values beyond the signed range are outside 60..2,000,000 ms all the same.
    const int32_t ms = timeoutMs > INT32_MAX ? INT32_MAX : static_cast<int32_t>(timeoutMs);
    return EcatMasterSetAutoRecoveryTimeout(c.master, ms);
  });
}

RAVN_EXPORT EcatResult EcatSetHotPlugTimeout(void* hMaster, uint32_t timeoutMs) {
  // The hot-plug time is the master's rescan timeout; it is passed on unsigned and without a
  // clamp.
  return run(find("EcatSetHotPlugTimeout"), hMaster, {},
             [&](const Call& c) { return EcatMasterSetRescanTimeout(c.master, timeoutMs); });
}

RAVN_EXPORT EcatResult EcatSetExternalCycleTime(void* hMaster, uint64_t cycleNs) {
  return run(find("EcatSetExternalCycleTime"), hMaster, {},
             [&](const Call& c) { return EcatMasterSetExternalCycleTime(c.master, cycleNs); });
}

RAVN_EXPORT EcatResult EcatMasterAbout(void* hMaster, char* text, uint32_t* length) {
  return run(find("EcatMasterAbout"), hMaster, {},
             [&](const Call& c) { return EcatOSALMasterAbout(c.master, text, length); });
}

RAVN_EXPORT EcatResult EcatMasterID(void* hMaster, char* id, uint32_t* length) {
  return run(find("EcatMasterID"), hMaster, {}, [&](const Call& c) {
    return EcatMasterGetMasterIDValue(c.master, reinterpret_cast<uint8_t*>(id), length);
  });
}

}  // extern "C"
