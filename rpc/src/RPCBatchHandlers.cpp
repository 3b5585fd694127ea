// The adapter list with its cache, and the mailbox batches that send CoE
// requests through the master's mailbox-request interface and collect them.
#include <chrono>
#include <thread>

#include "data_handlers.h"
#include "wire_order.h"

using ravn::rpc::load;

namespace {

constexpr EcatResult kInvalid = ECAT_E_INVALIDARG;
constexpr EcatResult kNoMemory = ECAT_E_OUTOFMEMORY;
constexpr EcatResult kCallTimeout = 0x8018u;   // the request is not complete yet
constexpr EcatResult kNotPending = 0x8015u;    // completed by an earlier wait
constexpr EcatResult kTryAgain = 9;            // more data to read
constexpr uint32_t kNotComplete = 7;

bool failed(EcatResult r) { return (r & 0x8000u) != 0; }

// The part of a CoE mailbox telegram that makes a request.
struct CoETelegram {
    static constexpr uint64_t kHeader = 6;   // mailbox header before the data
    static constexpr uint64_t kRead = 12;    // bytes read below
    static uint64_t size(const uint8_t* t) { return load<uint16_t>(t) + kHeader; }
    static uint16_t address(const uint8_t* t) { return static_cast<uint16_t>(t[2] | t[3] << 8); }
    static uint8_t command(const uint8_t* t) { return t[8]; }
    static uint16_t index(const uint8_t* t) { return static_cast<uint16_t>(t[9] | t[10] << 8); }
    static uint8_t subindex(const uint8_t* t) { return t[11]; }
    // 1 download, 2 upload, + 4 complete access.
    static uint8_t flags(const uint8_t* t) {
        const uint8_t c = command(t);
        return static_cast<uint8_t>(((c & 0x10) != 0 ? 4 : 0) + ((c >> 5) == 1 ? 1 : 2));
    }
};

uint64_t units_of(const uint16_t* name) {
    uint64_t n = 0;
    while (name[n] != 0) ++n;
    return n;
}

}  // namespace

EcatResult CRPCDataHandlers::adapter_list() {
    tagEcatDriver* driver = nullptr;
    if (!ex.GetDriver(p(0).str, &driver)) return kInvalid;
    _ECAT_VALUE& out = p(1);
    expect_buffer(out);
    uint16_t** list = nullptr;
    uint16_t count = 0;
    EcatResult r = ex.GetAdapterList(driver, &list, &count);
    const uint16_t cached = ex.m_adapterCacheLength;
    if (cached != 0 && count == 0) {
        // A driver that reports none right now still had these adapters.
        if (give_buffer(out, 2ull * cached)) std::memcpy(out.array.data, ex.m_adapterCache, 2ull * cached);
        return ECAT_S_OK;
    }
    if (r != ECAT_S_OK) return r;
    if (list == nullptr) count = 0;
    // Each non-empty name with its terminator, then one more 0 unit.
    uint64_t units = 1;
    for (uint16_t i = 0; i < count; ++i)
        if (list[i] != nullptr && list[i][0] != 0) units += units_of(list[i]) + 1;
    if (!give_buffer(out, 2 * units)) {
        expect_buffer(out);
        return kNoMemory;
    }
    auto* multi = static_cast<uint16_t*>(out.array.data);
    uint64_t at = 0;
    for (uint16_t i = 0; i < count; ++i) {
        if (list[i] == nullptr || list[i][0] == 0) continue;
        const uint64_t n = units_of(list[i]);
        std::memcpy(multi + at, list[i], 2 * n);
        at += n + 1;  // the terminator is already 0
    }
    if (units <= sizeof ex.m_adapterCache / sizeof ex.m_adapterCache[0]) {
        std::memcpy(ex.m_adapterCache, multi, 2 * units);
        ex.m_adapterCacheLength = static_cast<uint16_t>(units);
    }
    return r;
}

EcatResult CRPCDataHandlers::mailbox_send() {
    const uint32_t n = u32(0);
    const uint64_t words = 4ull * n;
    if (length(1) < words || length(3) < words) return kInvalid;
    const uint8_t* ids = data(1);
    const uint8_t* sizes = data(3);
    uint8_t* bytes = data(2);
    const uint64_t total = length(2);
    // Every telegram and data block inside p5 before any request is made.
    uint64_t at = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (load<uint32_t>(ids + 4ull * i) == 0) {
            if (at + CoETelegram::kRead > total) return kInvalid;
            at += CoETelegram::size(bytes + at);
            if (at > total) return kInvalid;
        }
        at += load<uint32_t>(sizes + 4ull * i);
        if (at > total) return kInvalid;
    }
    if (!response_fits(3 * words)) return kInvalid;
    if (!give_buffer(p(5), words) || !give_buffer(p(4), words) || !give_buffer(p(6), words)) return kNoMemory;
    auto* handles_out = static_cast<uint32_t*>(p(4).array.data);
    auto* written = static_cast<uint32_t*>(p(5).array.data);
    auto* results = static_cast<uint32_t*>(p(6).array.data);
    if (n != 0) std::memcpy(handles_out, ids, words);

    at = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t index = load<uint32_t>(ids + 4ull * i);
        const uint32_t size = load<uint32_t>(sizes + 4ull * i);
        void* request = nullptr;
        bool upload = false;
        if (index != 0) {
            request = ex.Index2Handle(index, EcatObjectTypeMailboxRequest);
            results[i] = ECAT_S_OK;
            if (request == nullptr) {
                // A stale or foreign index names nothing of this server.
                results[i] = kInvalid;
                handles_out[i] = 0;
                at += size;
                continue;
            }
        } else {
            const uint8_t* telegram = bytes + at;
            const uint8_t flags = CoETelegram::flags(telegram);
            upload = (flags & 2) != 0;
            const EcatResult made =
                ex.EcatMailboxCoERequestCreate(m, CoETelegram::address(telegram), CoETelegram::index(telegram),
                                               CoETelegram::subindex(telegram), flags, nullptr, &request);
            results[i] = made;
            at += CoETelegram::size(telegram);
            if (failed(made) || request == nullptr) {
                if (!failed(made)) results[i] = ECAT_E_FAIL;
                handles_out[i] = 0;
                at += size;
                continue;
            }
        }
        // An upload takes no data: its block only keeps the read position.
        uint8_t* block = size != 0 && !upload ? bytes + at : nullptr;
        EcatResult r = ex.EcatMailboxWrite(m, request, block, upload ? 0 : size, &written[i]);
        if (!failed(r)) {
            const uint32_t registered = ex.Handle2Index(request, EcatObjectTypeMailboxRequest, m);
            if (registered == 0) r = kNoMemory;
            handles_out[i] = registered;
        }
        results[i] = r;
        if (failed(r)) {
            ex.EcatMailboxDestroy(m, request);
            ex.ReleaseHandle(request, EcatObjectTypeMailboxRequest);
            handles_out[i] = 0;
        }
        at += size;
    }
    return ECAT_S_OK;
}

EcatResult CRPCDataHandlers::mailbox_receive() {
    const uint32_t n = u32(0);
    const uint64_t words = 4ull * n;
    if (length(1) < words || length(2) < words) return kInvalid;
    const uint8_t* ids = data(1);
    const uint8_t* sizes = data(2);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum += load<uint32_t>(sizes + 4ull * i);
    if (!response_fits(sum + 3 * words)) return kInvalid;
    if (!give_buffer(p(3), words) || !give_buffer(p(4), sum) || !give_buffer(p(5), words) ||
        !give_buffer(p(7), words))
        return kNoMemory;
    auto* handles_out = static_cast<uint32_t*>(p(3).array.data);
    auto* received = static_cast<uint8_t*>(p(4).array.data);
    auto* counts = static_cast<uint32_t*>(p(5).array.data);
    auto* status = static_cast<uint32_t*>(p(7).array.data);
    if (n != 0) std::memcpy(handles_out, ids, words);

    // The earliest of the caller's time-out, the request's own execution
    // time-out (the client gives up then anyway) and the executor's ceiling.
    uint64_t limit_ms = u32(6);
    if (const _ECAT_VALUE* own = command.GetRcvCmdExecutionTimeout(); own != nullptr && own->value < limit_ms)
        limit_ms = own->value;
    if (ex.GetWaitCeiling() < limit_ms) limit_ms = ex.GetWaitCeiling();
    uint64_t start = 0, now = 0;
    ex.EcatTimerNsGetCurTimeStamp(&start);

    const auto drop = [&](uint32_t i, void* request) {
        ex.EcatMailboxDestroy(m, request);
        ex.ReleaseHandle(request, EcatObjectTypeMailboxRequest);
        handles_out[i] = 0;
    };
    for (;;) {
        bool news = false;
        uint64_t at = 0;
        for (uint32_t i = 0; i < n; ++i) {
            // Request i's data go after the receive sizes of those before it.
            const uint32_t size = load<uint32_t>(sizes + 4ull * i);
            uint8_t* slot = size != 0 ? received + at : nullptr;
            at += size;
            // Resolved at each use: a request destroyed earlier in this pass
            // (an index given twice) has no handle any more.
            void* request = ex.Index2Handle(load<uint32_t>(ids + 4ull * i), EcatObjectTypeMailboxRequest);
            if (request == nullptr) {
                // No wait on a null request: that would complete whichever
                // request is pending first, possibly another client's.
                status[i] = kInvalid;
                handles_out[i] = 0;
                news = true;
                continue;
            }
            int state = 0;
            void* waited = request;
            const EcatResult w = ex.EcatMailboxWait(m, &waited, 0, &state);
            if (w == kCallTimeout) {
                status[i] = kNotComplete;
                continue;
            }
            news = true;
            if (w != kNotPending && failed(w)) {
                status[i] = w;
                drop(i, request);
                continue;
            }
            if (w == ECAT_S_OK && failed(static_cast<EcatResult>(state))) {
                status[i] = static_cast<uint32_t>(state);
                drop(i, request);
                continue;
            }
            // Completed now, or by an earlier call that left data to read.
            const EcatResult r = ex.EcatMailboxRead(m, request, slot, size, &counts[i]);
            status[i] = r;
            if (r != kTryAgain) drop(i, request);
        }
        if (news) break;
        ex.EcatTimerNsGetCurTimeStamp(&now);
        if (now - start >= limit_ms * 1000000ull) break;
        // A pause between passes leaves the core to the mailbox thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ECAT_S_OK;
}
