/*
 * Queues the requests that arrive on client pipes and runs them one at a time. AddRPCCommand
 * decodes a pipe's pending blobs and either queues each command or refuses it at once through
 * answer_now. Run takes the oldest entry, lets ProcessCommand check and dispatch it, then hands
 * the response to the sender. m_queueLock guards the queue and the per-channel counts, while
 * m_lock is held for as long as a command executes. Run takes m_lock first and m_queueLock inside
 * it, so code holding m_queueLock must not ask for m_lock.
 */
#include "ravn/rpc/RPCExecutor.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "command_table.h"

using ravn::rpc::find_command;

CRPCExecutor::CRPCExecutor() {
    SetCommandCallback(nullptr);
    Stop();
}

CRPCExecutor::~CRPCExecutor() {
    // Not virtual here: the derived parts are gone already.
    CRPCExecutor::Stop();
    std::lock_guard<std::mutex> guard(m_queueLock);
    m_queue.clear();
}

void CRPCExecutor::Start() {}
void CRPCExecutor::Stop() {}

uint32_t CRPCExecutor::PreProcessCommand(CRPCCommand&) { return 0; }

// Takes the lock that Run holds during execution, so a new filter waits until another thread's
// running command has finished. A null callback means that no filter is asked.
uint32_t CRPCExecutor::SetCommandCallback(CommandFilter callback) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_filter.store(callback);
    return 0;
}

CRPCExecutor::CommandFilter CRPCExecutor::GetCommandCallback() { return m_filter.load(); }

size_t CRPCExecutor::QueuedCount() const {
    std::lock_guard<std::mutex> guard(m_queueLock);
    return m_queue.size();
}

namespace {

bool has_frame_values(CRPCCommand& command) {
    return command.GetRcvCmdName() != nullptr && command.GetRcvCmdType() != nullptr &&
           command.GetRcvCmdId() != nullptr;
}

bool usable_result(const _ECAT_VALUE* p1) {
    return p1 != nullptr && p1->type == EVT_INT && p1->iot == EVT_IOT_OUT;
}

}  // namespace

// A request refused before the queue is answered on the spot, from the
// worker thread that holds the server lock; the pipe has its own lock.
void CRPCExecutor::answer_now(CEcatPipe& pipe, CRPCCommand& command, uint32_t ret, uint32_t result) {
    if (!has_frame_values(command)) return;  // nothing a client could match
    _ECAT_VALUE* p1 = command.GetRcvCustomParam(1);
    // ret reports on the frame, result on the command itself. A full queue passes ret 0 and
    // ECAT_E_BUSY, which goes into parameter 1; if that slot is missing or of the wrong type, the
    // refusal travels as frame return -1 instead.
    if (ret == 0) {
        if (!usable_result(p1)) {
            ret = 0xFFFFFFFFu;
        } else {
            p1->value = result;
        }
    }
    if (!command.CreateResponseFromRcvData(static_cast<int>(ret)) || !command.SendSet().SerializeData()) return;
    pipe.SendData(command.SendSet().GetBlob(), command.GetId(), false);
}

int CRPCExecutor::AddRPCCommand(CEcatPipe& pipe) {
    auto& input = pipe.InputList();
    const uint32_t channel = pipe.GetChannel();
    // Oldest first: a pipelining client's requests run in the order it sent them.
    for (CEcatPipe::tagIData& entry : input) {
        std::unique_ptr<CRPCCommand> command(new CRPCCommand);
        command->SetRcvData(*entry.blob);
        const uint32_t decoded = command->RcvSet().DeSerializeData();
        command->SetId(entry.unUserData);
        entry.blob->Release();
        delete entry.blob;
        entry.blob = nullptr;
        // Values decoded before the bad item are still in the list, so the client gets an answer
        // if name, type and id came first.
        if (decoded == CSerialize::kDecodeFailed) {
            answer_now(pipe, *command, 0xFFFFFFFFu, 0);
            continue;
        }
        bool busy = false;
        {
            std::lock_guard<std::mutex> guard(m_queueLock);
            auto slot = m_queuedPerChannel.find(channel);
            if (slot == m_queuedPerChannel.end()) slot = m_queuedPerChannel.insert({channel, tagQueued{}}).first;
            uint32_t& queued = slot->second.count;
            // The limit is per channel, so one busy client cannot use up another's share. With a
            // limit of 2, a third waiting request is refused.
            if (queued >= m_queueLimit.load()) {
                busy = true;
            } else {
                ++queued;
                m_queue.push_back({channel, std::move(command)});
            }
        }
        // Sent after m_queueLock is released. The command is still owned here because only the
        // queued branch moves it away.
        if (busy) answer_now(pipe, *command, 0, ECAT_E_BUSY);
    }
    input.clear();
    return 0;
}

int CRPCExecutor::Run(CRPCSenderBase& sender) {
    tagCommandEx entry;
    {
        std::lock_guard<std::recursive_mutex> exec(m_lock);
        {
            std::lock_guard<std::mutex> guard(m_queueLock);
            if (m_queue.empty()) return 0;
            entry = std::move(m_queue.front());
            m_queue.pop_front();
            const auto it = m_queuedPerChannel.find(entry.channel);
            // The count covers waiting commands, not the running one, so a slot frees up before
            // execution starts. Erasing at zero keeps idle channels from piling up in the map.
            if (it != m_queuedPerChannel.end() && --it->second.count == 0) m_queuedPerChannel.erase(it);
        }
        const uint32_t ret = ProcessCommand(*entry.command);
        entry.command->CreateResponseFromRcvData(static_cast<int>(ret));
    }
    // No lock while sending: the sender takes the server lock.
    sender.SendCommand(entry.channel, *entry.command);
    return 0;
}

// A nonzero return means there was no usable place for a result. Once p1 is accepted, failures
// found here go into p1 and the return is 0.
uint32_t CRPCExecutor::ProcessCommand(CRPCCommand& command) {
    const _ECAT_VALUE* p0 = command.GetRcvCustomParam(0);
    if (p0 == nullptr || (p0->type != EVT_INT && p0->type != EVT_UINT)) return 0xFFFFFFFFu;
    _ECAT_VALUE* p1 = command.GetRcvCustomParam(1);
    if (!usable_result(p1)) return 0xFFFFFFFFu;
    const uint32_t code = p0->value;
    _ECAT_VALUE* p2 = nullptr;
    // These three codes work without a master, so p2 stays null for them. CreateMaster needs an
    // output slot for its new handle; the others must send one in.
    if (code != EcatRPCCmd_GetAdapterList && code != EcatRPCCmd_DriverIsAvailable &&
        code != EcatRPCCmd_GetMasterVersion) {
        p2 = command.GetRcvCustomParam(2);
        const uint32_t iot = code == EcatRPCCmd_CreateMaster ? EVT_IOT_OUT : EVT_IOT_IN;
        if (p2 == nullptr || p2->type != EVT_HANDLE || p2->iot != iot) {
            p1->value = ECAT_E_INVALIDARG;
            return 0;
        }
    }
    if (PreProcessCommand(command) != 0) {
        p1->value = ECAT_E_FAIL;
        return 0;
    }
    const CommandFilter filter = GetCommandCallback();
    // A refusal must not read as success.
    if (filter != nullptr && static_cast<unsigned char>(filter(static_cast<unsigned short>(code & 0xFFFFu))) == 0) {
        p1->value = ECAT_E_FAIL;
        return 0;
    }
    if (find_command(code) == nullptr) {
        p1->value = ECAT_E_NOTIMPL;
        return 0;
    }
    switch (code) {
// A row's p2kind must agree with the check above, since both MASTER forms dereference p2.
#define RPC_CALL_MASTER_IN(name) return name(command, *p1, *p2)
#define RPC_CALL_MASTER_OUT(name) return name(command, *p1, *p2)
#define RPC_CALL_OWN(name) return name(command, *p1)
#define RPC_CMD(code, name, client, p2kind, ...) \
    case code:                                   \
        RPC_CALL_##p2kind(name);
#include "ravn/rpc/commands.def"
#undef RPC_CMD
#undef RPC_CALL_OWN
#undef RPC_CALL_MASTER_OUT
#undef RPC_CALL_MASTER_IN
        default:
            p1->value = ECAT_E_NOTIMPL;
            return 0;
    }
}

extern "C" RAVN_RPC_EXPORT void analyseData(const void* data, int length, char* tag) {
    if (data == nullptr || length <= 0) return;
    const auto* bytes = static_cast<const uint8_t*>(data);
    const size_t total = static_cast<size_t>(length);
    const char* flag = tag != nullptr ? tag : "";
    size_t at = 0;
    // The walk stops where the payload ends, whatever a size field claims.
    while (at + sizeof(_BLOBITEMHDR) <= total) {
        _BLOBITEMHDR item;
        std::memcpy(&item, bytes + at, sizeof item);
        if (item.size == 0) {
            std::printf("%s(length:%08x,flag:%s)\r\n", std::string(65, '+').c_str(), static_cast<unsigned>(length), flag);
            std::printf("[id:0x%08X, evt:0x%08X, iot:0x%08X, endian:0x%08X, size:0x%08X]\r\n", item.id, item.evt,
                        item.iot, item.endian, item.size);
            std::printf("err size.\r\n");
            std::printf("%s(length:%08x,flag:%s)\r\n", std::string(65, '-').c_str(), static_cast<unsigned>(length), flag);
            return;
        }
        // Comparing with the remainder avoids overflow in at + size. Since zero was handled above,
        // each pass moves forward.
        if (item.size > total - at) return;
        at += item.size;
    }
}
