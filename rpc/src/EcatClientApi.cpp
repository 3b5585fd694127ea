/*
 * Gives C callers remote calls through one shared client or through clients picked by a 16-bit id.
 * The registry holds one reference to each client it lists, and a lookup takes another under the
 * registry lock, so a concurrent stop cannot free a client in use. Both kinds of call meet in
 * execute, which numbers the parameters, sends the command, then waits for the answer and copies
 * the output values back, or leaves the answer to a callback. Starting must come before calls,
 * state queries and settings, which otherwise find no client.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "ravn/rpc/EcatClient.h"
#include "ravn/rpc/rpc_client.h"
#include "client_call.h"

namespace {

// A counted reference to a client: a call keeps its client alive while
// another thread stops it.
class ClientRef {
public:
    ClientRef() = default;
    explicit ClientRef(CEcatClient* c) : m_client(c) {
        if (c != nullptr) c->AddRef();
    }
    ClientRef(ClientRef&& other) noexcept : m_client(other.m_client) { other.m_client = nullptr; }
    ClientRef(const ClientRef&) = delete;
    ClientRef& operator=(const ClientRef&) = delete;
    // Swapping hands the old client to other, whose destructor then releases it, so no count is
    // changed here.
    ClientRef& operator=(ClientRef&& other) noexcept {
        std::swap(m_client, other.m_client);
        return *this;
    }
    ~ClientRef() {
        if (m_client != nullptr) m_client->Release();
    }
    CEcatClient* operator->() const { return m_client; }
    CEcatClient* get() const { return m_client; }

private:
    CEcatClient* m_client = nullptr;
};

// The lock guards the pointers, the map and the counter, not the clients, which have their own
// mutex.
struct Registry {
    std::mutex lock;
    CEcatClient* single = nullptr;  // one reference held here
    struct Entry {
        CEcatClient* client;
    };
    std::map<uint16_t, Entry> clients;  // one reference held per entry
    uint16_t counter = 0;
};

Registry& registry() {
    static Registry r;
    return r;
}

// The reference is counted before the guard unlocks; otherwise a stop could release the client
// between reading the pointer and AddRef. The result holds null when no client is started.
ClientRef single_client() {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return ClientRef(r.single);
}

ClientRef client_by_id(uint16_t id) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    const auto it = r.clients.find(id);
    return ClientRef(it == r.clients.end() ? nullptr : it->second.client);
}

// Flags are masked off first, and the test relies on the array type codes lying together from
// EVT_BLOB to EVT_BLOB64.
bool is_array(uint32_t type) {
    const uint32_t code = type & EVT_TYPE_MASK;
    return code >= EVT_BLOB && code <= EVT_BLOB64;
}

// One call, shared by both flavours; failed is what each flavour answers
// for a failed send or a missing answer value.
uint32_t execute(CEcatClient* client, uint32_t failed, uint32_t poll_ms, const char* name,
                 const std::vector<_ECAT_VALUE*>& params) {
    std::unique_ptr<CRPCCommand> command(new CRPCCommand);
    // State 1, still connecting, is let through: SendCommand queues the data until the connection
    // is made.
    if (client->GetState() == 0) return ECAT_E_NOT_CONNECTED;
    command->SetExecutionTimeout(static_cast<uint32_t>(client->GetCommandTimeout()));
    command->CreateRequest(name);
    for (size_t n = 0; n < params.size(); ++n) {
        _ECAT_VALUE_EX copy{EcatRPCValueCustom + static_cast<uint32_t>(n), *params[n]};
        // The caller's buffer stays the caller's.
        copy.value.type &= ~EVT_FLAG_OWNED;
        command->SendSet().AddValue(copy);
    }
    if (client->HasCallback()) {
        // The answer goes to the callback; the client frees the command then.
        CRPCCommand* raw = command.release();
        // SendCommand returns false before it lists the command as pending, so on failure it is
        // still ours to delete. After success it must not be touched, since the worker may already
        // have freed it.
        if (!client->SendCommand(raw, true)) {
            delete raw;
            return failed;
        }
        // 0 means sent, not answered: output parameters stay unchanged on this path.
        return 0;
    }
    if (!client->SendCommand(command.get(), false)) return failed;
    // On a timeout WaitResult has already taken the command off the pending list, so destroying it
    // on return leaves no pointer behind in the client.
    if (!client->WaitResult(command.get(), poll_ms)) return ECAT_RPC_FAILED_MARK;
    std::unique_ptr<CRPCCommand> answered(std::move(command));
    const _ECAT_VALUE* ret = answered->GetRcvCmdRetValue();
    if (ret != nullptr && ret->value == ECAT_RPC_FAILED_MARK) return ECAT_RPC_FAILED_MARK;
    for (size_t n = 0; n < params.size(); ++n) {
        _ECAT_VALUE& mine = *params[n];
        if (mine.iot != EVT_IOT_OUT && mine.iot != EVT_IOT_INOUT) continue;
        // Found by position: parameter n was sent with id EcatRPCValueCustom + n. Inputs count
        // too, so with one input followed by one output the output is looked up as 1.
        const _ECAT_VALUE* got = answered->GetRcvCustomParam(static_cast<uint32_t>(n));
        if (got == nullptr) return failed;
        const uint32_t type = mine.type & EVT_TYPE_MASK;
        if (type == EVT_INT || type == EVT_UINT || type == EVT_HANDLE) {
            mine.value = got->value;
        } else if (is_array(type) && is_array(got->type)) {
            const uint32_t length = got->array.length;
            // With capacity 4 and an answer of 10 bytes, a replaceable array gets a new 10-byte
            // buffer. Without that flag, or if the allocation fails, the first 4 bytes are copied
            // and length becomes 4.
            if (mine.array.capacity < length && (mine.type & EVT_FLAG_REPLACEABLE) != 0) {
                void* bigger = EcatRPCMalloc(static_cast<int>(length));
                if (bigger != nullptr) {
                    // Only a buffer marked as owned is freed; one the caller supplied is merely
                    // replaced. Setting the flag below lets a later call free the new buffer when
                    // it must grow again.
                    if ((mine.type & EVT_FLAG_OWNED) != 0) EcatRPCFree(mine.array.data);
                    mine.array.data = bigger;
                    mine.array.capacity = length;
                    mine.type |= EVT_FLAG_OWNED;
                }
            }
            const uint32_t n_bytes = std::min(mine.array.capacity, length);
            if (n_bytes != 0 && mine.array.data != nullptr && got->array.data != nullptr)
                std::memcpy(mine.array.data, got->array.data, n_bytes);
            mine.array.length = n_bytes;
        } else {
            std::printf("ERROR: not supported ECAT_VALUE type %ld\n", static_cast<long>(mine.type));
        }
    }
    // Checked after the copying, so output values are filled in even when the answer has no return
    // value.
    if (ret == nullptr) return failed;
    return ret->value;
}

// The argument list must end with a null _ECAT_VALUE pointer, even when there are no parameters,
// as nothing else marks its end.
std::vector<_ECAT_VALUE*> collect(va_list args) {
    std::vector<_ECAT_VALUE*> params;
    for (_ECAT_VALUE* arg = va_arg(args, _ECAT_VALUE*); arg != nullptr; arg = va_arg(args, _ECAT_VALUE*))
        params.push_back(arg);
    return params;
}

}  // namespace

namespace ravn::rpc {

uint32_t ExecuteRPCValues(uint16_t id, const char* name, _ECAT_VALUE* const* values, size_t count) {
    ClientRef client = client_by_id(id);
    if (client.get() == nullptr) return ECAT_E_INVALIDARG;
    return execute(client.get(), ECAT_E_FAIL, 1, name, std::vector<_ECAT_VALUE*>(values, values + count));
}

}  // namespace ravn::rpc

extern "C" {

RAVN_RPC_EXPORT uint32_t EcatRPCStartup(void) { return CFSocketThreadBase::Startup() ? 0 : ECAT_E_FAIL; }

RAVN_RPC_EXPORT void EcatRPCCleanup(void) { CFSocketThreadBase::Cleanup(); }

RAVN_RPC_EXPORT int EcatRPCStartClient(const char* host, int port) {
    if (host == nullptr || port < 0 || port > 65535) return -1;
    ClientRef client;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        // Host and port count only when the client is created; while one exists, later calls keep
        // its address and at most reconnect it.
        if (r.single == nullptr) {
            r.single = new CEcatClient();
            r.single->Start(host, static_cast<uint16_t>(port));
        }
        client = ClientRef(r.single);
    }
    // Connect sets state 1 and OnConnect later sets 2, so a return of 0 can precede the finished
    // connection.
    if (!client->HasPipe() || client->GetState() == 0) return client->Connect();
    return 0;
}

RAVN_RPC_EXPORT void EcatRPCSetCommandTimeout(long timeout) {
    ClientRef client = single_client();
    // The value is not kept for a client started later, so set it after the start.
    if (client.get() != nullptr) client->SetCommandTimeout(static_cast<uint64_t>(timeout));
}

RAVN_RPC_EXPORT uint32_t EcatRPCGetClientState(void) {
    ClientRef client = single_client();
    // 0 stands both for no client and for no connection; 1 is connecting and 2 connected.
    return client.get() != nullptr ? client->GetState() : 0;
}

RAVN_RPC_EXPORT void EcatRPCStopClient(void) {
    CEcatClient* client;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        client = r.single;
        r.single = nullptr;
    }
    if (client == nullptr) return;
    // Stopped outside the registry lock, because Stop joins the worker, and an answer callback
    // running there may itself call a function that takes this lock. Stop also fails the pending
    // commands, so waiting calls return and drop their own references.
    client->Stop();
    client->Release();
}

RAVN_RPC_EXPORT int SetRPCClientCallBack(void (*callback)(void*)) {
    ClientRef client = single_client();
    if (client.get() == nullptr) return -1;
    // A null callback brings back calls that wait for their answer.
    client->SetAnswerCallback(callback);
    return 0;
}

RAVN_RPC_EXPORT uint32_t ExecuteRPCCommand(const char* name, ...) {
    ClientRef client = single_client();
    if (client.get() == nullptr) return 0xFFFFFFFFu;
    va_list args;
    va_start(args, name);
    // 10 is the longest single sleep in milliseconds; an answer wakes the wait sooner.
    const uint32_t r = execute(client.get(), 0xFFFFFFFFu, 10, name, collect(args));
    va_end(args);
    return r;
}

RAVN_RPC_EXPORT uint32_t EcatRPCStartClientEx(const char* host, unsigned port, uint16_t* id) {
    if (host == nullptr || id == nullptr || port > 65535) return ECAT_E_INVALIDARG;
    auto* client = new CEcatClient();
    // The result can be ignored here: a failed Start leaves the client without a worker thread,
    // and Connect then returns -1.
    client->Start(host, static_cast<uint16_t>(port));
    uint16_t assigned;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        // Skip 0 and ids in use: a wrapped counter never replaces a live client.
        do {
            ++r.counter;
        } while (r.counter == 0 || r.clients.count(r.counter) != 0);
        assigned = r.counter;
        r.clients.insert({assigned, Registry::Entry{client}});
    }
    if (client->Connect() != 0) {
        Registry& r = registry();
        {
            std::lock_guard<std::mutex> guard(r.lock);
            // Taken out of the map first, so no new call can look up a client that is being
            // stopped.
            r.clients.erase(assigned);
        }
        *id = 0;
        client->Stop();
        client->Release();
        return ECAT_E_FAIL;
    }
    *id = assigned;
    return 0;
}

RAVN_RPC_EXPORT uint32_t EcatRPCStopClientEx(uint16_t id) {
    CEcatClient* client = nullptr;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        const auto it = r.clients.find(id);
        if (it == r.clients.end()) return ECAT_E_INVALIDARG;
        client = it->second.client;
        // Erasing under the lock means that of two stops with the same id, one gets the client and
        // the other ECAT_E_INVALIDARG.
        r.clients.erase(it);
    }
    client->Stop();
    client->Release();
    return 0;
}

RAVN_RPC_EXPORT void EcatRPCSetCommandTimeoutEx(uint16_t id, long timeout) {
    ClientRef client = client_by_id(id);
    if (client.get() != nullptr) client->SetCommandTimeout(static_cast<uint64_t>(timeout));
}

RAVN_RPC_EXPORT uint32_t EcatRPCGetClientStateEx(uint16_t id) {
    ClientRef client = client_by_id(id);
    return client.get() != nullptr ? client->GetState() : 0;
}

RAVN_RPC_EXPORT uint32_t ExecuteRPCCommandEx(uint16_t id, const char* name, ...) {
    ClientRef client = client_by_id(id);
    if (client.get() == nullptr) return ECAT_E_INVALIDARG;
    va_list args;
    va_start(args, name);
    // Differs from the single client's call in its failure code and its shorter 1 ms poll.
    const uint32_t r = execute(client.get(), ECAT_E_FAIL, 1, name, collect(args));
    va_end(args);
    return r;
}

}  // extern "C"
