// Mailbox and object-dictionary requests as blocking calls for the executor.
//
// The wait is bounded (the request's time-out and a second, at most the
// executor's ceiling): the executor lock and every connection wait with it.
// A request that outlives its wait cannot stay on the stack, since its
// engine may still write the record and the buffers it points at. Each
// request therefore lives on the heap with private copies of those buffers;
// one that gave up is parked with the back-end and freed by a later call
// once its event shows that the engine is done with it.
//
// A dictionary request's answer lives in the slave's cache, which a list
// answer may reshape and a master's clearing may free while the call waits:
// it is read under the cache lock, from a cache that still lives.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "backend.h"
#include "mailbox/slave_od_internal.h"

namespace {

constexpr EcatResult kQueued = 7;
constexpr uint32_t kDictionaryTimeoutMs = 500;
constexpr uint32_t kEngineDefaultTimeoutMs = 1000;
// The AoE and SoE engines take their default time-out from the INI, which
// may name more than a second: with none given the wait lasts to the
// ceiling, and the engine's own time-out ends the request.
constexpr uint32_t kIniDefaultTimeout = 0xFFFFFFFFu;
constexpr uint32_t kWaitGraceMs = 1000;
// The longest CoE transfer the engine carries.
constexpr uint32_t kLongestTransfer = 0xFFFE;

template <class Record>
struct Request : CRPCExecutorUserToUser::tagParkedRequest {
    Record record{};
};

struct CoERequest : Request<tagEcatCoEObject> {
    uint32_t length = 0;
    std::vector<uint8_t> data;
};

struct SoERequest : Request<tagEcatSoECommand> {
    EcatResult result = kQueued;
    uint8_t drive = 0;
    uint8_t flags = 0;
    uint16_t idn = 0;
    uint16_t error = 0;
    uint32_t length = 0;
    std::vector<uint8_t> data;
};

struct AoERequest : Request<tagEcatAoECommand> {
    EcatResult result = ECAT_E_FAIL;  // when the engine leaves the word untouched
    tagEcatMailboxAoENetId target{};
    tagEcatMailboxAoENetId source{};
    uint32_t readLength = 0;
    uint32_t amsError = 0;
    uint32_t adsResult = 0;
    std::vector<uint8_t> data;
};

// The bytes of the caller's buffer an AoE command reads or fills (the
// handler checked its buffer against the same rule).
uint32_t aoe_data_size(uint32_t command, uint32_t readLength, uint32_t writeLength) {
    switch (command) {
        case ECAT_AOE_CMD_READ: return readLength;
        case ECAT_AOE_CMD_WRITE:
        case ECAT_AOE_CMD_WRITE_CONTROL: return writeLength;
        case ECAT_AOE_CMD_READ_WRITE: return std::max(readLength, writeLength);
        default: return 0;
    }
}

// The name into the caller's buffer, cut to length - 1 characters.
void copy_name(const char* name, uint32_t length, char* text) {
    if (name == nullptr || text == nullptr || length == 0) return;
    std::strncpy(text, name, length);
    text[length - 1] = '\0';
}

}  // namespace

// Owns a request from its creation until it is released or parked.
template <class R>
class HeldRequest {
public:
    HeldRequest(CRPCExecutorUserToUser& owner, R* request) : m_owner(owner), m_request(request) {}
    ~HeldRequest() {
        if (m_request != nullptr) m_owner.release(m_request);
    }
    HeldRequest(const HeldRequest&) = delete;
    HeldRequest& operator=(const HeldRequest&) = delete;
    R* operator->() const { return m_request; }
    explicit operator bool() const { return m_request != nullptr; }
    // Creates the completion event into the request and its record (a
    // packed one: assigned, never written through a pointer).
    template <class Record>
    EcatResult start(Record& record) {
        m_request->event = m_owner.create_event();
        record.event = m_request->event;
        return m_request->event != nullptr ? ECAT_S_OK : ECAT_E_OUTOFMEMORY;
    }
    // Waits for the engine; false when the wait gave up and the request now
    // belongs to the back-end.
    bool wait(uint32_t timeoutMs) {
        if (m_owner.wait_request(m_request->event, timeoutMs)) return true;
        m_owner.park(m_request);
        m_request = nullptr;
        return false;
    }

private:
    CRPCExecutorUserToUser& m_owner;
    R* m_request;
};

// ---- the wait and the parked requests ------------------------------------------

bool CRPCExecutorUserToUser::wait_request(tagEcatSyncEvent* event, uint32_t timeoutMs) {
    uint64_t bound = static_cast<uint64_t>(timeoutMs) + kWaitGraceMs;
    bound = std::min<uint64_t>(bound, GetWaitCeiling());
    // 0 would wait without a limit.
    const uint32_t ms = bound == 0 ? 1 : static_cast<uint32_t>(bound);
    return RAVN_ENTRY(EcatWaitEvent)(event, ms) == ECAT_S_OK;
}

void CRPCExecutorUserToUser::park(tagParkedRequest* request) {
    std::lock_guard<std::mutex> guard(m_parkedLock);
    m_parked.push_back(request);
}

void CRPCExecutorUserToUser::release(tagParkedRequest* request) {
    if (request->event != nullptr) RAVN_ENTRY(EcatDestroyEvent)(request->event);
    delete request;
}

namespace {

// Requests still held by an engine when their back-end went away: kept
// (and reachable) until a later back-end finds them completed.
struct Orphans {
    std::mutex lock;
    std::vector<CRPCExecutorUserToUser::tagParkedRequest*> requests;
};
Orphans& orphans() {
    static Orphans* o = new Orphans;  // outlives every back-end, also at exit
    return *o;
}

// Moves the requests whose event is set (the engine's last touch of them)
// from list to done.
template <class Completed>
void take_completed(std::vector<CRPCExecutorUserToUser::tagParkedRequest*>& list,
                    std::vector<CRPCExecutorUserToUser::tagParkedRequest*>& done, Completed completed) {
    auto keep = list.begin();
    for (auto* request : list) {
        if (completed(request)) {
            done.push_back(request);
        } else {
            *keep++ = request;
        }
    }
    list.erase(keep, list.end());
}

}  // namespace

void CRPCExecutorUserToUser::reap_parked(bool orphanTheRest) {
    std::vector<tagParkedRequest*> done;
    {
        std::lock_guard<std::mutex> guard(m_parkedLock);
        take_completed(m_parked, done, [this](tagParkedRequest* request) {
            return RAVN_ENTRY(EcatSyncWaitEvent)(request->event, 1) == ECAT_S_OK;
        });
        if (orphanTheRest && !m_parked.empty()) {
            std::lock_guard<std::mutex> orphanGuard(orphans().lock);
            // One by one: a range insert pulls in a C++ symbol the library must not export.
            for (tagParkedRequest* request : m_parked) orphans().requests.push_back(request);
            m_parked.clear();
        }
    }
    for (tagParkedRequest* request : done) release(request);
    // Orphans were made through the library's own event functions or a
    // table that is gone: the library's functions release them.
    std::vector<tagParkedRequest*> adopted;
    {
        std::lock_guard<std::mutex> guard(orphans().lock);
        take_completed(orphans().requests, adopted,
                       [](tagParkedRequest* request) { return ::EcatSyncWaitEvent(request->event, 1) == ECAT_S_OK; });
    }
    for (tagParkedRequest* request : adopted) {
        ::EcatDestroyEvent(request->event);
        delete request;
    }
}

size_t CRPCExecutorUserToUser::ParkedRequestCount() {
    std::lock_guard<std::mutex> guard(m_parkedLock);
    return m_parked.size();
}

size_t CRPCExecutorUserToUser::OrphanedRequestCount() {
    std::lock_guard<std::mutex> guard(orphans().lock);
    return orphans().requests.size();
}

// ---- CoE, SoE, AoE --------------------------------------------------------------

EcatResult CRPCExecutorUserToUser::AddCoEObject(void* m, uint16_t slave, uint16_t index, uint8_t subIndex,
                                                uint8_t kind, uint32_t timeoutMs, uint32_t* size, uint8_t* data,
                                                uint32_t capacity) {
    bind_event_entries();
    const auto add = RAVN_ENTRY(EcatAddCoEObject);
    reap_parked(false);
    if (capacity == 0) return ECAT_E_INVALIDARG;
    HeldRequest<CoERequest> request(*this, new (std::nothrow) CoERequest);
    if (!request) return ECAT_E_OUTOFMEMORY;
    // An upload without a buffer would make the engine allocate one and hand
    // it back, and nothing here frees it: it gets one of ours, room for any
    // transfer, so the answer stays the same.
    const bool ownBuffer = data == nullptr && (kind & ECAT_COE_SDO_UPLOAD) != 0;
    if (data != nullptr) {
        request->data.assign(data, data + capacity);
    } else if (ownBuffer) {
        request->data.assign(kLongestTransfer, 0);
    }
    if (size != nullptr) request->length = *size;
    tagEcatCoEObject& record = request->record;
    record.slave = slave;
    record.index = index;
    record.subIndex = subIndex;
    record.kind = kind;
    record.length = size != nullptr ? &request->length : nullptr;
    record.data = data != nullptr || ownBuffer ? request->data.data() : nullptr;
    record.capacity = ownBuffer ? kLongestTransfer : capacity;
    record.timeoutMs = timeoutMs;
    record.status = 0;
    if (const EcatResult r = request.start(record); r != ECAT_S_OK) return r;
    EcatResult r = add(m, &record);
    if (r == kQueued) {
        if (!request.wait(timeoutMs == 0 ? kEngineDefaultTimeoutMs : timeoutMs)) return ECAT_E_TIMEOUT;
        r = record.result;
    }
    if (size != nullptr) *size = request->length;
    if (data != nullptr) std::memcpy(data, request->data.data(), capacity);
    return r;
}

EcatResult CRPCExecutorUserToUser::AddSoEObject(void* m, uint16_t slave, uint8_t drive, uint8_t type,
                                                uint8_t* flags, uint16_t* idn, uint8_t* data, uint32_t* size,
                                                uint16_t* error, uint32_t timeoutMs) {
    bind_event_entries();
    const auto add = RAVN_ENTRY(EcatSoECommandAdd);
    reap_parked(false);
    if (type > ECAT_SOE_CMD_EMERGENCY) return ECAT_E_INVALIDARG;
    // Values the record takes by value must be there to read.
    const bool sized = type == ECAT_SOE_CMD_READ || type == ECAT_SOE_CMD_WRITE ||
                       type == ECAT_SOE_CMD_PROCEDURE || type == ECAT_SOE_CMD_EMERGENCY;
    if ((type <= ECAT_SOE_CMD_ABORT && idn == nullptr) || (sized && size == nullptr) ||
        (type == ECAT_SOE_CMD_ABORT && error == nullptr))
        return ECAT_E_INVALIDPOINTER;
    HeldRequest<SoERequest> request(*this, new (std::nothrow) SoERequest);
    if (!request) return ECAT_E_OUTOFMEMORY;
    request->drive = drive;
    if (flags != nullptr) request->flags = *flags;
    if (idn != nullptr) request->idn = *idn;
    if (error != nullptr) request->error = *error;
    if (size != nullptr) request->length = *size;
    if (data != nullptr && sized) request->data.assign(data, data + request->length);
    uint8_t* const ownFlags = flags != nullptr ? &request->flags : nullptr;
    uint16_t* const ownError = error != nullptr ? &request->error : nullptr;
    uint8_t* const ownData = data != nullptr ? request->data.data() : nullptr;

    tagEcatSoECommand& record = request->record;
    record.type = type;
    switch (type) {
        case ECAT_SOE_CMD_READ:
            record.u.read = {drive, ownFlags, request->idn, ownData, &request->length, ownError};
            break;
        case ECAT_SOE_CMD_WRITE:
        case ECAT_SOE_CMD_PROCEDURE:
            record.u.write = {drive, ownFlags, request->idn, ownData, request->length, ownError};
            break;
        case ECAT_SOE_CMD_ABORT:
            record.u.abort = {drive, ownFlags, request->idn, request->error};
            break;
        case ECAT_SOE_CMD_NOTIFICATION:
            // The drive number the engine stores stays the operation's own.
            record.u.notification = {&request->drive, ownFlags, idn != nullptr ? &request->idn : nullptr, ownError};
            break;
        default:
            record.u.emergency = {&request->drive, ownFlags, idn != nullptr ? &request->idn : nullptr, ownData,
                                  &request->length};
            break;
    }
    record.timeoutMs = timeoutMs;
    record.result = &request->result;
    record.callback = nullptr;
    record.user = nullptr;
    if (const EcatResult r = request.start(record); r != ECAT_S_OK) return r;
    // The engine writes the word when it completes; the call's own answer
    // must not overwrite it.
    const EcatResult r = add(m, static_cast<uint16_t>(slave), &record);
    EcatResult word = r;
    if (r == kQueued) {
        if (!request.wait(timeoutMs == 0 ? kIniDefaultTimeout : timeoutMs)) return ECAT_E_TIMEOUT;
        word = request->result;
        if (word == kQueued) return ECAT_E_TIMEOUT;
    }
    if (flags != nullptr) *flags = request->flags;
    if (type >= ECAT_SOE_CMD_NOTIFICATION && idn != nullptr) *idn = request->idn;
    if (error != nullptr) *error = request->error;
    if (sized && type != ECAT_SOE_CMD_WRITE && type != ECAT_SOE_CMD_PROCEDURE) {
        // The engine reports what it stored, never more than the room.
        const uint32_t stored = std::min<uint32_t>(request->length, static_cast<uint32_t>(request->data.size()));
        if (data != nullptr) std::memcpy(data, request->data.data(), stored);
        *size = request->length;
    }
    return word;
}

EcatResult CRPCExecutorUserToUser::AddAoEObject(void* m, uint16_t slave, tagEcatMailboxAoENetId* target,
                                                uint16_t targetPort, tagEcatMailboxAoENetId* source,
                                                uint16_t sourcePort, uint32_t command, uint32_t group,
                                                uint32_t offset, uint32_t* readLength, uint32_t writeLength,
                                                uint8_t* data, uint32_t* amsError, uint32_t* adsResult,
                                                uint32_t timeoutMs) {
    bind_event_entries();
    const auto add = RAVN_ENTRY(EcatAoECommandAdd);
    reap_parked(false);
    HeldRequest<AoERequest> request(*this, new (std::nothrow) AoERequest);
    if (!request) return ECAT_E_OUTOFMEMORY;
    if (target != nullptr) request->target = *target;
    if (source != nullptr) request->source = *source;
    if (readLength != nullptr) request->readLength = *readLength;
    const uint32_t bytes = aoe_data_size(command, request->readLength, writeLength);
    if (data != nullptr) request->data.assign(data, data + bytes);

    tagEcatAoECommand& record = request->record;
    record.targetNetId = target != nullptr ? &request->target : nullptr;
    record.targetPort = targetPort;
    record.sourceNetId = source != nullptr ? &request->source : nullptr;
    record.sourcePort = sourcePort;
    record.commandId = command;
    record.indexGroup = group;
    record.indexOffset = offset;
    record.readLength = readLength != nullptr ? &request->readLength : nullptr;
    record.writeLength = writeLength;
    record.data = data != nullptr ? request->data.data() : nullptr;
    record.amsError = amsError != nullptr ? &request->amsError : nullptr;
    record.adsResult = adsResult != nullptr ? &request->adsResult : nullptr;
    record.timeoutMs = timeoutMs;
    record.result = &request->result;
    record.callback = nullptr;
    record.user = nullptr;
    if (const EcatResult r = request.start(record); r != ECAT_S_OK) return r;
    const EcatResult r = add(m, slave, &record);
    if (ECAT_FAILED(r)) return r;
    if (!request.wait(timeoutMs == 0 ? kIniDefaultTimeout : timeoutMs)) return ECAT_E_TIMEOUT;
    if (readLength != nullptr) *readLength = request->readLength;
    if (amsError != nullptr) *amsError = request->amsError;
    if (adsResult != nullptr) *adsResult = request->adsResult;
    if (data != nullptr) {
        const uint32_t stored = command == ECAT_AOE_CMD_READ || command == ECAT_AOE_CMD_READ_WRITE
                                    ? std::min<uint32_t>(request->readLength, bytes)
                                    : 0;
        std::memcpy(data, request->data.data(), stored);
    }
    return request->result;
}

// ---- the slave's object dictionary -------------------------------------------------

namespace {

// The frame of the three dictionary requests: fill sets the head, submit
// calls the public function, done reads the completed record, with the
// cache lock held and only while the cache lives (0x8015 once it is gone).
template <class Record, class Fill, class Submit, class Done>
EcatResult dictionary_request(CRPCExecutorUserToUser& owner, const tagEcatSlaveOD* od, Fill fill, Submit submit,
                              Done done) {
    HeldRequest<Request<Record>> request(owner, new (std::nothrow) Request<Record>);
    if (!request) return ECAT_E_OUTOFMEMORY;
    Record& record = request->record;
    fill(record);
    record.timeoutMs = kDictionaryTimeoutMs;
    if (const EcatResult r = request.start(record); r != ECAT_S_OK) return r;
    EcatResult r = submit(record);
    if (r == kQueued) {
        if (!request.wait(kDictionaryTimeoutMs)) return ECAT_E_TIMEOUT;
        r = record.result;
    }
    if (r != ECAT_S_OK) return r;
    ravn::od::CacheLock cache;
    return ravn::od::live(od) ? done(record) : ECAT_E_INVALIDPOINTER;
}

uint16_t slave_of(const tagEcatSlaveOD* od) { return od != nullptr ? od->slave : 0; }

}  // namespace

EcatResult CRPCExecutorUserToUser::SlaveODGetObjectIndexes(void* m, void* object, uint16_t** indexes,
                                                           uint16_t* count) {
    bind_event_entries();
    const auto get = RAVN_ENTRY(EcatSlaveODGetObjectsIndexes);
    const auto allocate = RAVN_ENTRY(EcatRPCMalloc);
    reap_parked(false);
    auto* od = static_cast<tagEcatSlaveOD*>(object);
    std::vector<uint16_t> copy;
    const EcatResult r = dictionary_request<tagEcatSlaveODListRequest>(
        *this, od, [&](tagEcatSlaveODListRequest& record) { record.od = od; },
        [&](tagEcatSlaveODListRequest& record) { return get(m, slave_of(od), &record); },
        [&](tagEcatSlaveODListRequest&) -> EcatResult {
            if (od->indexes != nullptr) copy.assign(od->indexes, od->indexes + od->count);
            return ECAT_S_OK;
        });
    if (r != ECAT_S_OK) return r;
    if (od == nullptr) return ECAT_E_FAIL;
    if (indexes == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
    *count = static_cast<uint16_t>(copy.size());
    if (copy.empty()) return ECAT_S_OK;
    auto* list = static_cast<uint16_t*>(allocate(static_cast<int>(copy.size() * 2u)));
    *indexes = list;
    if (list == nullptr) return ECAT_E_OUTOFMEMORY;
    std::memcpy(list, copy.data(), copy.size() * 2u);
    return ECAT_S_OK;
}

EcatResult CRPCExecutorUserToUser::SlaveODGetDescription(void* m, void* object, uint16_t index, uint8_t* maxSub,
                                                         uint8_t* objectCode, uint32_t length, char* text) {
    bind_event_entries();
    const auto get = RAVN_ENTRY(EcatSlaveODGetDescription);
    reap_parked(false);
    auto* od = static_cast<tagEcatSlaveOD*>(object);
    return dictionary_request<tagEcatSlaveODescRequest>(
        *this, od, [&](tagEcatSlaveODescRequest& record) { record.index = index; },
        [&](tagEcatSlaveODescRequest& record) { return get(m, slave_of(od), od, &record); },
        [&](tagEcatSlaveODescRequest& record) -> EcatResult {
            const tagEcatSlaveODesc* description = record.description;
            if (description == nullptr) return ECAT_E_FAIL;
            // A list answered meanwhile replaced the descriptions.
            if (ravn::od::description_of(od, index) != description) return ECAT_E_INVALIDPOINTER;
            if (maxSub != nullptr) *maxSub = description->maxSubIndex;
            if (objectCode != nullptr) *objectCode = description->objectCode;
            copy_name(description->name, length, text);
            return ECAT_S_OK;
        });
}

EcatResult CRPCExecutorUserToUser::entry_description(void* m, tagEcatSlaveOD* od, uint16_t index, uint8_t subIndex,
                                                     uint8_t valueInfo, tagEntryCopy* entry) {
    bind_event_entries();
    const auto get = RAVN_ENTRY(EcatSlaveODGetEntryDescription);
    reap_parked(false);
    *entry = tagEntryCopy{};
    return dictionary_request<tagEcatSlaveOEntryRequest>(
        *this, od,
        [&](tagEcatSlaveOEntryRequest& record) {
            record.index = index;
            record.subIndex = subIndex;
            record.valueInfo = valueInfo;
        },
        [&](tagEcatSlaveOEntryRequest& record) { return get(m, slave_of(od), od, &record); },
        [&](tagEcatSlaveOEntryRequest& record) -> EcatResult {
            const tagEcatSlaveOEntryDesc* e = record.entry;
            if (e == nullptr) return ECAT_S_OK;
            // The storage was rebuilt, or a list answered meanwhile replaced it.
            if (!ravn::od::holds(ravn::od::description_of(od, index), e)) return ECAT_E_INVALIDPOINTER;
            entry->found = true;
            entry->fields = *e;
            entry->fields.name = nullptr;
            entry->fields.defaultValue = entry->fields.maximumValue = entry->fields.minimumValue = nullptr;
            if (e->name != nullptr) entry->name.assign(e->name, e->name + std::strlen(e->name) + 1);
            // The dictionary keeps whole bytes of each value: a BOOLEAN or a
            // 12-bit entry has one byte more than its bit length divided by 8.
            const uint32_t size = (e->bitLength + 7u) / 8u;
            const uint8_t* const sources[3] = {e->defaultValue, e->maximumValue, e->minimumValue};
            for (int i = 0; i < 3; ++i)
                if (sources[i] != nullptr && size != 0) entry->values[i].assign(sources[i], sources[i] + size);
            return ECAT_S_OK;
        });
}

EcatResult CRPCExecutorUserToUser::SlaveODGetEntryDescription(void* m, void* object, uint16_t index, uint8_t subIndex,
                                                              uint8_t* valueInfo, uint16_t* dataType,
                                                              uint16_t* bits, uint16_t* access, uint32_t* unit,
                                                              uint8_t** defaultValue, uint8_t** maximumValue,
                                                              uint8_t** minimumValue, uint32_t length, char* text) {
    tagEntryCopy entry;
    const EcatResult r = entry_description(m, static_cast<tagEcatSlaveOD*>(object), index, subIndex,
                                           valueInfo != nullptr ? *valueInfo : 0, &entry);
    if (r != ECAT_S_OK) return r;
    if (!entry.found) return ECAT_E_FAIL;
    if (valueInfo == nullptr || dataType == nullptr || bits == nullptr || access == nullptr || unit == nullptr ||
        defaultValue == nullptr || maximumValue == nullptr || minimumValue == nullptr)
        return ECAT_E_INVALIDPOINTER;
    const tagEcatSlaveOEntryDesc& fields = entry.fields;
    *valueInfo = fields.valueInfo;
    *dataType = fields.dataType;
    *bits = fields.bitLength;
    *access = fields.access;
    *unit = fields.unitType;
    copy_name(entry.name.empty() ? nullptr : entry.name.data(), length, text);
    if (fields.bitLength == 0) return ECAT_S_OK;
    uint8_t** const targets[3] = {defaultValue, maximumValue, minimumValue};
    for (int i = 0; i < 3; ++i) {
        const std::vector<uint8_t>& source = entry.values[i];
        if (source.empty()) continue;
        *targets[i] = static_cast<uint8_t*>(RAVN_ENTRY(EcatRPCMalloc)(static_cast<int>(source.size())));
        if (*targets[i] == nullptr) {
            for (uint8_t** target : targets) {
                if (*target != nullptr) RAVN_ENTRY(EcatRPCFree)(*target);
                *target = nullptr;
            }
            *bits = 0;
            return ECAT_E_OUTOFMEMORY;
        }
        std::memcpy(*targets[i], source.data(), source.size());
    }
    return ECAT_S_OK;
}
