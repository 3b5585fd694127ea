// The server side of the master RPC protocol: queues the requests of every
// connection, checks and dispatches them one at a time to their handlers,
// which call the back-end operations, and hands the responses to a sender.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "ravn/rpc/EcatObjectStorage.h"
#include "ravn/rpc/EcatPipe.h"
#include "ravn/rpc/Serialize.h"
#include "ravn/master/records.h"
#include "ravn/rpc/rpc_types.h"

// The card master's driver record; the back-end hands it out.
struct tagEcatDriver;

// The value of a request's parameter 0.
enum EcatRPCCommandCode : uint32_t {
#define RPC_CMD(code, name, ...) EcatRPCCmd_##name = code,
#include "ravn/rpc/commands.def"
#undef RPC_CMD
};

// Results the protocol adds to the master's own.
#define ECAT_E_NOTIMPL ((EcatResult)0x8004u)
#define ECAT_E_BUSY ((EcatResult)0x803Fu)

// Where responses go: the server, by the connection's channel id.
class CRPCSenderBase {
public:
    virtual ~CRPCSenderBase() = default;
    // Serialises the send set and queues it with the command id as tag;
    // false when the channel is gone.
    virtual bool SendCommand(unsigned channel, CRPCCommand& command) = 0;
    virtual bool SendCommandAsBlob(unsigned channel, CEcatBlob& blob, unsigned userData) = 0;
};

#define RPC_HANDLER_PARAMS_MASTER_IN CRPCCommand &command, _ECAT_VALUE &result, _ECAT_VALUE &master
#define RPC_HANDLER_PARAMS_MASTER_OUT RPC_HANDLER_PARAMS_MASTER_IN
#define RPC_HANDLER_PARAMS_OWN CRPCCommand &command, _ECAT_VALUE &result

class CRPCExecutor : protected CEcatObjectStorage {
public:
    using CommandFilter = unsigned char (*)(unsigned short);
    static constexpr uint32_t kDefaultQueueLimit = 64;

    struct tagCommandEx {
        uint32_t channel;
        std::unique_ptr<CRPCCommand> command;  // the queue's, then Run's alone
    };

    CRPCExecutor();
    virtual ~CRPCExecutor();
    CRPCExecutor(const CRPCExecutor&) = delete;
    CRPCExecutor& operator=(const CRPCExecutor&) = delete;

    // Moves every complete message of the pipe into the queue, oldest first.
    // Never waits for a running command: the queue has a lock of its own.
    virtual int AddRPCCommand(CEcatPipe& pipe);
    virtual void Start();
    virtual void Stop();
    // Executes at most one queued command and sends its response.
    virtual int Run(CRPCSenderBase& sender);
    virtual uint32_t PreProcessCommand(CRPCCommand& command);
    virtual uint32_t SetCommandCallback(CommandFilter callback);
    virtual CommandFilter GetCommandCallback();
    // Checks and dispatches one command; the response's return value.
    virtual uint32_t ProcessCommand(CRPCCommand& command);

#define RPC_CMD(code, name, client, p2, ...) virtual uint32_t name(RPC_HANDLER_PARAMS_##p2);
#include "ravn/rpc/commands.def"
#undef RPC_CMD

#define RPC_OP(ret, name, params, args, calls) virtual ret name params = 0;
#include "ravn/rpc/backend.def"
#undef RPC_OP

    // Requests of one connection that may wait in the queue; one more is
    // answered with ECAT_E_BUSY at once.
    void SetQueueLimit(uint32_t limit) { m_queueLimit.store(limit); }
    size_t QueuedCount() const;
    // The longest any blocking wait inside one command may take, so that one
    // request cannot stall every connection for long.
    static constexpr uint32_t kDefaultWaitCeilingMs = 60000;
    void SetWaitCeiling(uint32_t ms) { m_waitCeilingMs.store(ms); }
    uint32_t GetWaitCeiling() const { return m_waitCeilingMs.load(); }
    // The largest response a handler may build from buffers it allocates
    // (the server's message limit); larger requests are refused.
    void SetResponseLimit(uint32_t bytes) { m_responseLimit.store(bytes); }
    uint32_t GetResponseLimit() const { return m_responseLimit.load(); }

protected:
    // The frame every handler shares; see the source.
    uint32_t Handle(uint32_t code, CRPCCommand& command, _ECAT_VALUE& result, _ECAT_VALUE* master);

    std::recursive_mutex m_lock;  // execution, filter and back-end
    uint16_t m_adapterCache[512] = {};
    uint16_t m_adapterCacheLength = 0;

private:
    friend class CRPCDataHandlers;
    EcatResult register_handle(EcatResult r, void* handle, uint32_t type, void* owner, _ECAT_VALUE& out);
    void answer_now(CEcatPipe& pipe, CRPCCommand& command, uint32_t ret, uint32_t result);

    mutable std::mutex m_queueLock;  // after the server lock, never while executing
    std::deque<tagCommandEx> m_queue;
    struct tagQueued {
        uint32_t count = 0;
    };
    std::map<uint32_t, tagQueued> m_queuedPerChannel;
    std::atomic<uint32_t> m_queueLimit{kDefaultQueueLimit};
    std::atomic<CommandFilter> m_filter{nullptr};
    std::atomic<uint32_t> m_waitCeilingMs{kDefaultWaitCeilingMs};
    std::atomic<uint32_t> m_responseLimit{CEcatPipe::kDefaultMaxMessage};
};

extern "C" RAVN_RPC_EXPORT void analyseData(const void* data, int length, char* tag);
