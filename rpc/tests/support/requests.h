// Requests as a client builds them, and responses as a sender sees them.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "ravn/rpc/RPCExecutor.h"

namespace rpctest {

inline _ECAT_VALUE scalar(uint32_t type, uint32_t iot, uint32_t value) {
    _ECAT_VALUE v{type, iot, {}};
    v.array = {0, 0, nullptr};
    v.value = value;
    return v;
}
inline _ECAT_VALUE in_int(uint32_t value) { return scalar(EVT_INT, EVT_IOT_IN, value); }
inline _ECAT_VALUE out_int(uint32_t value = 0) { return scalar(EVT_INT, EVT_IOT_OUT, value); }

// An array value over bytes that `kept` holds as long as the value is used.
inline _ECAT_VALUE kept_array(std::deque<std::vector<uint8_t>>& kept, uint32_t type, uint32_t iot,
                              std::vector<uint8_t> bytes) {
    kept.push_back(std::move(bytes));
    std::vector<uint8_t>& b = kept.back();
    _ECAT_VALUE v{type, iot, {}};
    v.array = {uint32_t(b.size()), uint32_t(b.size()), b.empty() ? nullptr : b.data()};
    return v;
}

// The serialised request: name, type, id, time-out, then the parameters as
// custom 0, 1, ... (a null entry in params leaves that number out).
// A request with an execution time-out carries it when exec_timeout_ms is not 0.
inline CEcatBlob* request_blob(const char* name, uint32_t id, const std::vector<const _ECAT_VALUE*>& params,
                               bool frame = true, uint32_t exec_timeout_ms = 0) {
    CSerialize set;
    if (frame) {
        _ECAT_VALUE_EX text{EcatRPCValueName, {EVT_STR, EVT_IOT_INOUT, {}}};
        text.value.array = {0, 0, nullptr};
        text.value.str = const_cast<char*>(name);
        set.AddValue(text);
        set.AddValue({EcatRPCValueCmdType, scalar(EVT_UINT, EVT_IOT_INOUT, 1)});
        set.AddValue({EcatRPCValueCmdId, scalar(EVT_UINT, EVT_IOT_INOUT, id)});
        if (exec_timeout_ms != 0)
            set.AddValue({EcatRPCValueExecTimeout, scalar(EVT_UINT, EVT_IOT_INOUT, exec_timeout_ms)});
    }
    for (uint32_t n = 0; n < params.size(); ++n) {
        if (params[n] != nullptr) set.AddValue({EcatRPCValueCustom + n, *params[n]});
    }
    set.SerializeData();
    unsigned size = 0;
    uint8_t* bytes = set.GetSerializedData(size);
    return new CEcatBlob(_EVT_BLOB{size, bytes});
}

// The standard request of a command: code, result preset 0x8003, master, own parameters.
inline std::vector<_ECAT_VALUE> standard(uint32_t code, uint32_t master, std::vector<_ECAT_VALUE> own,
                                         uint32_t master_iot = EVT_IOT_IN) {
    std::vector<_ECAT_VALUE> all{in_int(code), out_int(0x8003), scalar(EVT_HANDLE, master_iot, master)};
    all.insert(all.end(), own.begin(), own.end());
    return all;
}

// What a response held, copied before the command is freed.
struct Response {
    uint32_t channel = 0;
    uint32_t id = 0;
    uint32_t ret = 0;
    bool has_ret = false;
    std::map<uint32_t, _ECAT_VALUE> custom;  // scalars only; arrays keep type and length
    std::map<uint32_t, std::vector<uint8_t>> bytes;  // what each array carried
    uint32_t result() const { return custom.count(1) ? custom.at(1).value : 0xDEADBEEFu; }
};

inline Response read_response(uint32_t channel, CRPCCommand& command) {
    Response r;
    r.channel = channel;
    r.id = command.GetId();
    CSerialize& set = command.SendSet();
    for (unsigned i = 0; i < set.GetSize(); ++i) {
        const _ECAT_VALUE_EX* v = set.GetValue(i);
        if (v->id == EcatRPCValueRetValue) {
            r.ret = v->value.value;
            r.has_ret = true;
        } else if (v->id >= EcatRPCValueCustom && v->id != EcatRPCValueExecTimeout) {
            r.custom[v->id - EcatRPCValueCustom] = v->value;
            const uint32_t code = v->value.type & EVT_TYPE_MASK;
            if (code >= EVT_BLOB && code <= EVT_BLOB64 && v->value.array.data != nullptr) {
                const auto* data = static_cast<const uint8_t*>(v->value.array.data);
                r.bytes[v->id - EcatRPCValueCustom].assign(data, data + v->value.array.length);
            }
        }
    }
    return r;
}

class CapturingSender : public CRPCSenderBase {
public:
    bool SendCommand(unsigned channel, CRPCCommand& command) override {
        responses.push_back(read_response(channel, command));
        return true;
    }
    bool SendCommandAsBlob(unsigned, CEcatBlob&, unsigned) override { return true; }
    std::vector<Response> responses;
};

}  // namespace rpctest
