// The convenience layer's own functions: process-image copies into the
// caller's buffer, the cycle synchronisation object, the object-dictionary
// and AoE reads that wait for their request, and small wrappers.
#include <pthread.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "qel/qel_sync.h"
#include "ravn/master/creator.h"
#include "ravn/master/error.h"
#include "ravn/master/qel.h"
#include "ravn/master/qel_samples.h"

namespace {

// ---- process-image copies -------------------------------------------------------------

template <typename Size>
using StartFn = EcatResult (*)(void*, uint8_t**, Size*);

// Two overloads, so that copy_image picks the 16-bit or 32-bit size query from its Size type
// alone.
EcatResult image_sizes(void* hMaster, uint16_t* in, uint16_t* out) { return QELGetProcessImageSize(hMaster, in, out); }
EcatResult image_sizes(void* hMaster, uint32_t* in, uint32_t* out) {
  return QELGetProcessImageSizeEx(hMaster, in, out);
}

template <typename Size>
EcatResult copy_image(void* hMaster, uint8_t* buffer, Size n, bool inputs, StartFn<Size> start) {
  // The sizes are asked for before the start call, so a buffer of the wrong size is refused
  // without starting anything. Outputs are copied in the same direction as inputs: from the image
  // into the caller's buffer.
  Size in = 0;
  Size out = 0;
  if (const EcatResult r = image_sizes(hMaster, &in, &out); ECAT_FAILED(r)) return r;
  // The size must match exactly: with 64 input bytes, both 60 and 70 are refused. This test comes
  // before the null test, so a null buffer with a wrong size reports the size.
  if (n != (inputs ? in : out)) return ECAT_E_INVALIDARG;
  // An empty image may come with a null buffer; the start call still runs and nothing is copied.
  if (buffer == nullptr && n != 0) return ECAT_E_INVALIDPOINTER;
  uint8_t* image = nullptr;
  Size size = 0;
  if (const EcatResult r = start(hMaster, &image, &size); ECAT_FAILED(r)) return r;
  // The image is what the start handed out; a size that shrank since the
  // size query is not read past.
  if (n != 0 && image != nullptr) std::memcpy(buffer, image, std::min(n, size));
  return ECAT_S_OK;
}

template <typename Size>
EcatResult copy_shadow(void* hMaster, uint8_t* buffer, Size n, StartFn<Size> shadow_of) {
  // Unlike copy_image, this refuses a null buffer even when n is 0.
  if (buffer == nullptr) return ECAT_E_INVALIDPOINTER;
  uint8_t* shadow = nullptr;
  Size size = 0;
  if (const EcatResult r = shadow_of(hMaster, &shadow, &size); ECAT_FAILED(r)) return r;
  // The shadow call returns pointer and size together, so the check needs no separate size query.
  // A mismatch leaves the buffer untouched.
  if (size != n) return ECAT_E_INVALIDARG;
  // A null shadow counts as success and leaves the buffer as it was, so the caller cannot tell
  // this case from a copy by the result.
  if (n == 0 || shadow == nullptr) return ECAT_S_OK;
  std::memcpy(buffer, shadow, n);
  return ECAT_S_OK;
}

// ---- object-dictionary reads ---------------------------------------------------------

// The event of one request, destroyed on every path.
class RequestEvent {
 public:
  // Creation may fail and leave null here; read_and_wait tests get() before it uses the event.
  RequestEvent() : event_(QELCreateEvent()) {}
  ~RequestEvent() {
    if (event_ != nullptr) QELDestroyEvent(event_);
  }
  // A copy would make two owners of one event, and the second destructor would destroy it again.
  RequestEvent(const RequestEvent&) = delete;
  RequestEvent& operator=(const RequestEvent&) = delete;
  // Lends the event: ownership stays with this object, and the pointer is dead once the object
  // goes out of scope.
  tagEcatSyncEvent* get() const { return event_; }
  // Only a queued request (7) sets the event: an answer from the cache comes
  // back at once with 0 and no signal, so waiting on it would never end.
  EcatResult finish(EcatResult call) const { return call == ECAT_S_SYNC_NEEDED ? QELWaitEvent(event_, 0) : call; }

 private:
  tagEcatSyncEvent* event_;
};

// Gives the record its time-out and an event, runs the read and waits for
// it when it was queued.
template <typename Request, typename Read>
EcatResult read_and_wait(Request& request, uint32_t timeoutMs, Read read) {
  // Lives until finish has returned, so a queued request can still signal it. Afterwards
  // request.event dangles and must not be used.
  RequestEvent event;
  if (event.get() == nullptr) return ECAT_E_OUTOFMEMORY;
  request.timeoutMs = timeoutMs;
  request.event = event.get();
  // The read runs after time-out and event are in the record, because the callable passes that
  // record on by address.
  return event.finish(read());
}

EcatResult load_list(void* hMaster, tagEcatSlaveOD* od, uint32_t timeoutMs, tagEcatSlaveODListRequest& request) {
  // The list ends up in od: callers read od->count and od->indexes after this, and take just the
  // result from the request.
  request.od = od;
  return read_and_wait(request, timeoutMs,
                       [&] { return EcatSlaveODGetObjectsIndexes(hMaster, od->slave, &request); });
}

// At most size - 1 characters and a terminator; size 0 writes nothing.
void copy_name(char* name, uint32_t size, const char* from) {
  if (size == 0 || name == nullptr) return;
  if (from == nullptr) from = "";
  // strncpy writes no terminator when the source has size or more characters, hence the line after
  // it. With size 4, "Axis1" is first copied as "Axis" and ends as "Axi". A shorter source is
  // padded with zeros to the full size.
  std::strncpy(name, from, size);
  name[size - 1] = '\0';
}

}  // namespace

extern "C" {

// ---- the library ------------------------------------------------------------------------

RAVN_EXPORT EcatResult QELMqelInit(const char* iniSource) { return EcatMqelInit(iniSource); }

RAVN_EXPORT EcatResult QELMqelDestroy(void) { return EcatMqelDestroy(); }

RAVN_EXPORT char* QELGetMasterModuleNamePtr(void) {
  // One static buffer for the whole process: every caller gets the same writable array, sees what
  // others wrote to it, and must not free it.
  static char name[QEL_MODULE_NAME_CAPACITY] = "libravn.so";
  return name;
}

// Takes any arguments and reads none of them.
RAVN_EXPORT EcatResult QELStartDataLoggingEx(void*, ...) { return ECAT_E_NOTIMPL; }

RAVN_EXPORT EcatResult QELIniParserExCreate(tagEcatIniParserEx** parser) {
  if (parser == nullptr) return ECAT_E_INVALIDARG;
  *parser = EcatIniParserExCreate();
  // A parser that could not be created is reported as an invalid pointer, while a null argument is
  // an invalid argument.
  return *parser != nullptr ? ECAT_S_OK : ECAT_E_INVALIDPOINTER;
}

RAVN_EXPORT EcatResult QELIniParserExDestroy(tagEcatIniParserEx* parser) {
  EcatIniParserExDestroy(parser);
  return ECAT_S_OK;
}

// ---- master server ----------------------------------------------------------------------

RAVN_EXPORT EcatResult QELStartMasterServer(void** server, uint16_t type, uint32_t port, uint8_t flag,
                                            void* hMaster) {
  // The fixed 1 is the startNow argument, so this variant creates and starts in one call; it
  // passes no driver.
  return EcatMasterServerCreate(server, type, 1, port, flag, hMaster, nullptr);
}

RAVN_EXPORT EcatResult QELMasterServerCreate(void** server, uint16_t type, uint8_t startNow, uint32_t port,
                                             uint8_t flag, void* hMaster, struct tagEcatDriver* driver) {
  return EcatMasterServerCreate(server, type, startNow, port, flag, hMaster, driver);
}

RAVN_EXPORT EcatResult QELStopMasterServer(void* server) { return EcatStopMasterServer(server); }

// ---- process-image copies ---------------------------------------------------------------
// Each copies through the Ecat call of its own name; inputs or outputs, and
// the width of the size, as the name says.

#define QEL_IMAGE_COPY(name, Size, inputs)                                     \
  RAVN_EXPORT EcatResult QEL##name(void* hMaster, uint8_t* buffer, Size size) { \
    return copy_image<Size>(hMaster, buffer, size, inputs, Ecat##name);         \
  }
// This row defines QELStartReadInputs, which calls copy_image<uint16_t> with EcatStartReadInputs.
// A Size that does not fit the Ecat call fails to compile, but the last argument is not checked:
// it selects which image size the caller's buffer is compared with, so it has to agree with the
// name.
QEL_IMAGE_COPY(StartReadInputs, uint16_t, true)
QEL_IMAGE_COPY(StartReadInputsEx, uint16_t, true)
QEL_IMAGE_COPY(StartWriteOutputs, uint16_t, false)
QEL_IMAGE_COPY(StartWriteOutputsEx, uint16_t, false)
QEL_IMAGE_COPY(StartReadInputsDw, uint32_t, true)
QEL_IMAGE_COPY(StartReadInputsExDw, uint32_t, true)
QEL_IMAGE_COPY(StartWriteOutputsDw, uint32_t, false)
QEL_IMAGE_COPY(StartWriteOutputsExDw, uint32_t, false)
#undef QEL_IMAGE_COPY

#define QEL_SHADOW_COPY(name, Size)                                             \
  RAVN_EXPORT EcatResult QEL##name(void* hMaster, uint8_t* buffer, Size size) { \
    return copy_shadow<Size>(hMaster, buffer, size, Ecat##name);                \
  }
QEL_SHADOW_COPY(GetInputsShadow, uint16_t)
QEL_SHADOW_COPY(GetOutputsShadow, uint16_t)
QEL_SHADOW_COPY(GetInputsShadowDw, uint32_t)
QEL_SHADOW_COPY(GetOutputsShadowDw, uint32_t)
#undef QEL_SHADOW_COPY

// ---- cycle synchronisation ----------------------------------------------------------------

RAVN_EXPORT EcatResult QELSyncCreate(void* hMaster, const tagQELSyncOptions* options, tagQELSync** sync) {
  if (hMaster == nullptr || sync == nullptr) return ECAT_E_INVALIDPOINTER;
  // Zeroed memory leaves the name an empty, terminated string when the options give none.
  auto* object = static_cast<tagQELSync*>(std::calloc(1, sizeof(tagQELSync)));
  if (object == nullptr) return ECAT_E_OUTOFMEMORY;
  if (pthread_mutex_init(&object->lock, nullptr) != 0) {
    std::free(object);
    return ECAT_E_ABORTED;
  }
  // Default attributes keep the condition on CLOCK_REALTIME, the clock the waits' deadlines use;
  // another clock here would make them expire at the wrong time.
  if (pthread_cond_init(&object->condition, nullptr) != 0) {
    pthread_mutex_destroy(&object->lock);
    std::free(object);
    return ECAT_E_ABORTED;
  }
  object->signalled = 0;
  if (options != nullptr && options->name[0] != '\0') {
    // strnlen stops at the end of the field, so a name that fills it without a terminator is not
    // read past; the terminator is added in the copy.
    const size_t length = strnlen(options->name, sizeof(options->name));
    std::memcpy(object->name, options->name, length);
    object->name[length] = '\0';
  }
  // No options means install the hook. With install at 0 the object is made but the handler is
  // left to the caller.
  if (options == nullptr || options->install != 0) {
    // Comes last because the handler may run on the cycle's thread as soon as it is set, and it
    // needs the lock and condition ready. On failure everything is undone in reverse order and
    // *sync is not written.
    const EcatResult r = QELSetExtCtrlTaskHandler(hMaster, QELSyncExtCtrlTaskHandler, object);
    if (ECAT_FAILED(r)) {
      pthread_cond_destroy(&object->condition);
      pthread_mutex_destroy(&object->lock);
      std::free(object);
      return r;
    }
  }
  *sync = object;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult QELSyncDestroy(void* hMaster, tagQELSync* sync) {
  if (sync == nullptr) return ECAT_E_INVALIDPOINTER;
  // The reset returns once a hook call still running on the cycle's thread
  // has ended, so the object is no longer in use when it goes.
  QELResetExtCtrlTaskHandler(hMaster);
  // No thread may still be waiting on the condition here: destroying it under a waiter is
  // undefined in POSIX.
  pthread_cond_destroy(&sync->condition);
  pthread_mutex_destroy(&sync->lock);
  std::free(sync);
  return ECAT_S_OK;
}

// ---- synchronous slave object-dictionary reads --------------------------------------------

RAVN_EXPORT EcatResult QELSlaveODGetObjectIndexesLen(void* hMaster, tagEcatSlaveOD* od, uint16_t* count,
                                                     uint32_t timeoutMs) {
  if (od == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatSlaveODListRequest request{};
  if (const EcatResult r = load_list(hMaster, od, timeoutMs, request); ECAT_FAILED(r)) return r;
  *count = od->count;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult QELSlaveODGetObjectsIndexes(void* hMaster, tagEcatSlaveOD* od, uint16_t capacity,
                                                   uint16_t* indexes, uint32_t timeoutMs) {
  if (od == nullptr || indexes == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatSlaveODListRequest request{};
  // Two results matter: r tells whether the call and the wait went through, request.result how the
  // request itself ended. Either failure returns before the caller's array is touched.
  const EcatResult r = load_list(hMaster, od, timeoutMs, request);
  if (ECAT_FAILED(r)) return r;
  if (ECAT_FAILED(request.result)) return request.result;
  const uint16_t count = od->count;  // the records are packed: no reference into them
  // With 25 indexes and a capacity of 10, the first 10 are copied and the result does not show the
  // cut. With 4 indexes, the other 6 slots keep their old contents, so a caller who needs to tell
  // them apart clears the array first.
  if (od->indexes != nullptr) std::memcpy(indexes, od->indexes, std::min(count, capacity) * sizeof(uint16_t));
  return r;
}

RAVN_EXPORT EcatResult QELSlaveODGetDescription(void* hMaster, tagEcatSlaveOD* od, uint16_t index,
                                                uint8_t* maxSubIndex, uint8_t* objectCode, uint32_t nameSize,
                                                char* name, uint32_t timeoutMs) {
  // The name buffer is required even when nameSize is 0, although copy_name then writes nothing.
  if (od == nullptr || maxSubIndex == nullptr || objectCode == nullptr || name == nullptr)
    return ECAT_E_INVALIDPOINTER;
  tagEcatSlaveODescRequest request{};
  request.index = index;
  const EcatResult r = read_and_wait(
      request, timeoutMs, [&] { return EcatSlaveODGetDescription(hMaster, od->slave, od, &request); });
  if (ECAT_FAILED(r)) return r;
  if (ECAT_FAILED(request.result)) return request.result;
  // Borrowed from the request's answer: it is read here and not freed. The outputs are written
  // after every check has passed, so a failure leaves them unchanged.
  const tagEcatSlaveODesc* d = request.description;
  if (d == nullptr) return ECAT_E_FAIL;
  *maxSubIndex = d->maxSubIndex;
  *objectCode = d->objectCode;
  copy_name(name, nameSize, d->name);
  return r;
}

RAVN_EXPORT EcatResult QELSlaveODGetEntryDescriptionHandle(void* hMaster, tagEcatSlaveOD* od, uint16_t index,
                                                           uint8_t subIndex, uint8_t valueInfo,
                                                           uint32_t timeoutMs, uint16_t* bitLength,
                                                           tagEcatSlaveOEntryDesc** entry) {
  if (od == nullptr || bitLength == nullptr || entry == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatSlaveOEntryRequest request{};
  request.index = index;
  request.subIndex = subIndex;
  request.valueInfo = valueInfo;
  const EcatResult r = read_and_wait(
      request, timeoutMs, [&] { return EcatSlaveODGetEntryDescription(hMaster, od->slave, od, &request); });
  if (ECAT_FAILED(r)) return r;
  if (ECAT_FAILED(request.result)) return request.result;
  // Success without an entry is turned into an error, so on success *entry is not null.
  if (request.entry == nullptr) return ECAT_E_OD_ENTRY_DESC_CREATE;
  *entry = request.entry;
  *bitLength = request.entry->bitLength;
  return r;
}

RAVN_EXPORT EcatResult QELSlaveODGetEntryDescriptionVol(void*, tagEcatSlaveOEntryDesc* entry, uint16_t bitLength,
                                                        uint8_t* valueInfo, uint16_t* dataType, uint16_t* access,
                                                        uint32_t* unitType, uint8_t* defaultValue,
                                                        uint8_t* maximumValue, uint8_t* minimumValue,
                                                        uint32_t nameSize, char* name) {
  if (entry == nullptr) return ECAT_E_INVALIDPOINTER;
  // Every output is optional: a null pointer skips it. The flags also decide what is written, so a
  // unit or value the entry lacks leaves the caller's variable as it was; callers check valueInfo
  // before using those.
  const uint8_t flags = entry->valueInfo;
  if (valueInfo != nullptr) *valueInfo = flags;
  if (dataType != nullptr) *dataType = entry->dataType;
  if (access != nullptr) *access = entry->access;
  if (unitType != nullptr && (flags & ECAT_OD_VALUEINFO_UNIT) != 0) *unitType = entry->unitType;
  // The entry's value buffers hold its own bit length: a caller's longer one
  // is not read past them.
  const uint16_t own = entry->bitLength;  // packed record: read by value
  const uint16_t bits = std::min(bitLength, own);
  // With 0 bits the unsigned bits - 1u would wrap and give a length of 536870912 bytes.
  if (bits != 0) {
    // Rounds up to whole bytes: 8 bits give 1, 9 bits give 2, 12 bits give 11 / 8 + 1 = 2.
    const size_t bytes = (bits - 1u) / 8u + 1u;
    // The rows run default, minimum, maximum, while the parameters run default, maximum, minimum;
    // keep each flag with its own pair of pointers when changing either.
    const struct {
      uint8_t flag;
      uint8_t* to;
      const uint8_t* from;
    } values[] = {{ECAT_OD_VALUEINFO_DEFAULT, defaultValue, entry->defaultValue},
                  {ECAT_OD_VALUEINFO_MINIMUM, minimumValue, entry->minimumValue},
                  {ECAT_OD_VALUEINFO_MAXIMUM, maximumValue, entry->maximumValue}};
    for (const auto& v : values)
      if ((flags & v.flag) != 0 && v.to != nullptr && v.from != nullptr) std::memcpy(v.to, v.from, bytes);
  }
  // An entry without a name leaves the caller's buffer untouched, not emptied.
  if (entry->name != nullptr && entry->name[0] != '\0') copy_name(name, nameSize, entry->name);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult QELSlaveODGetEntryDescriptionRelease(void*, tagEcatSlaveOEntryDesc* entry) {
  // Frees nothing: the entry is only checked for null and stays valid or not with its owner.
  return entry == nullptr ? ECAT_E_INVALIDARG : ECAT_S_OK;
}

// ---- synchronous AoE command ----------------------------------------------------------------

RAVN_EXPORT EcatResult QELAddAoEObject(void* hMaster, uint16_t slave, tagEcatMailboxAoENetId* targetNetId,
                                       uint16_t targetPort, tagEcatMailboxAoENetId* sourceNetId,
                                       uint16_t sourcePort, uint32_t commandId, uint32_t indexGroup,
                                       uint32_t indexOffset, uint32_t* readLength, uint32_t writeLength,
                                       uint8_t* data, uint32_t* amsError, uint32_t* adsResult, uint32_t timeoutMs) {
  tagEcatSyncEvent* event = QELCreateEvent();
  if (event == nullptr) return ECAT_E_OUTOFMEMORY;
  EcatResult result = ECAT_S_OK;
  // The command and the result and event it points to are locals of this function, so it must not
  // return while the command is pending. The caller's data, length and error pointers are passed
  // on unchanged and have to stay valid just as long.
  tagEcatAoECommand command{};
  command.targetNetId = targetNetId;
  command.targetPort = targetPort;
  command.sourceNetId = sourceNetId;
  command.sourcePort = sourcePort;
  command.commandId = commandId;
  command.indexGroup = indexGroup;
  command.indexOffset = indexOffset;
  command.readLength = readLength;
  command.writeLength = writeLength;
  command.data = data;
  command.amsError = amsError;
  command.adsResult = adsResult;
  command.timeoutMs = timeoutMs;
  command.result = &result;
  command.event = event;
  const EcatResult added = EcatAoECommandAdd(hMaster, slave, &command);
  // A refused command is not waited for; the event is released and the refusal returned.
  if (ECAT_FAILED(added)) {
    QELDestroyEvent(event);
    return added;
  }
  // A failed wait replaces the command's own result; otherwise the caller gets what was stored
  // through command.result.
  if (const EcatResult waited = QELWaitEvent(event, 0); ECAT_FAILED(waited)) result = waited;
  QELDestroyEvent(event);
  return result;
}

}  // extern "C"
