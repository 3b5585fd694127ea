// The handlers' common frame: fetch and check the parameters the protocol
// table gives, turn indices into native handles, narrow scalars, call the
// back-end, write the outputs back.
#include <tuple>
#include <type_traits>
#include <utility>

#include "command_table.h"
#include "data_handlers.h"
#include "ravn/rpc/RPCExecutor.h"

using namespace ravn::rpc;

namespace {

// Picks the handle storage to search for a parameter. Kinds not listed fall back to the master
// storage, so a new handle kind needs its own case.
uint32_t storage_type(Kind kind) {
    switch (kind) {
        case Kind::OBJECT: return EcatObjectTypeDictionaryObject;
        case Kind::MCMD: return EcatObjectTypeMasterCommand;
        case Kind::MBXREQ: return EcatObjectTypeMailboxRequest;
        default: return EcatObjectTypeMaster;
    }
}

// Bit 15 marks failure: 0x8001 failed, 0x0001 did not. Success codes other than zero therefore
// pass and are kept in the reply.
bool failed(EcatResult r) { return (r & 0x8000u) != 0; }

// What a handler keeps for one back-end argument: the narrowed value, the
// local behind an output pointer, or the native handle.
template <class A>
struct Slot {
    using type = A;
    // Narrowing drops the high bits: 0x12345 for a 16-bit argument reaches the back-end as 0x2345.
    static type load(const _ECAT_VALUE& v, void*, const ParamSpec&) { return static_cast<A>(v.value); }
    static A pass(type& s) { return s; }
    static void store(_ECAT_VALUE&, const type&) {}
};
template <class T>
struct Slot<T*> {
    static_assert(std::is_integral_v<T>, "output pointers of scalar handlers are integers");
    using type = T;
    // An in/out argument starts from the client's value. A pure output starts at zero, so the
    // reply holds a defined value even if the back-end writes nothing.
    static type load(const _ECAT_VALUE& v, void*, const ParamSpec& spec) {
        return spec.dir == Dir::IO ? static_cast<T>(v.value) : T{0};
    }
    static T* pass(type& s) { return &s; }
    // Signed types are sign-extended: an int16_t of -1 goes back as 0xFFFFFFFF.
    static void store(_ECAT_VALUE& v, const type& s) { v.value = static_cast<uint32_t>(s); }
};
// Without this specialization void* would match the T* form and fail its assertion. The argument
// is the native handle already looked up by Handle, not the raw index in the value.
template <>
struct Slot<void*> {
    using type = void*;
    static type load(const _ECAT_VALUE&, void* handle, const ParamSpec&) { return handle; }
    static void* pass(type& s) { return s; }
    static void store(_ECAT_VALUE&, const type&) {}
};

template <class... A, size_t... I>
EcatResult call_in_order(CRPCExecutor& ex, EcatResult (CRPCExecutor::*op)(void*, A...), void* m, _ECAT_VALUE** v,
                         void** handles, const ParamSpec* spec, std::index_sequence<I...>) {
    // The slots need to be a named tuple, because output arguments are pointers into it and must
    // stay valid through the call and the write-back. The write-back also happens when the call
    // reports failure.
    std::tuple<typename Slot<A>::type...> slots{Slot<A>::load(*v[I], handles[I], spec[I])...};
    const EcatResult r = (ex.*op)(m, Slot<A>::pass(std::get<I>(slots))...);
    (Slot<A>::store(*v[I], std::get<I>(slots)), ...);
    return r;
}

template <class... A>
EcatResult call_in_order(CRPCExecutor& ex, EcatResult (CRPCExecutor::*op)(void*, A...), void* m, _ECAT_VALUE** v,
                         void** handles, const CommandSpec& row) {
    // Has to come before the expansion: entries of v past row.count are null, and the expansion
    // dereferences one entry per back-end argument.
    if (sizeof...(A) != row.count) return ECAT_E_NOTIMPL;  // table and back-end disagree
    return call_in_order(ex, op, m, v, handles, row.params, std::index_sequence_for<A...>{});
}

}  // namespace

#define RPC_MASTER_ARG_MASTER_IN &master
#define RPC_MASTER_ARG_MASTER_OUT &master
#define RPC_MASTER_ARG_OWN nullptr
// Generates one member function per table row, each forwarding to Handle with its own code. OWN
// rows have no master parameter and pass null.
#define RPC_CMD(code, name, client, p2, ...) \
    uint32_t CRPCExecutor::name(RPC_HANDLER_PARAMS_##p2) { return Handle(code, command, result, RPC_MASTER_ARG_##p2); }
#include "ravn/rpc/commands.def"
#undef RPC_CMD

// Returns 0 on each path; the outcome goes into result.value. Checks on all the row's parameters
// finish before the first back-end call, so a malformed request changes nothing there.
uint32_t CRPCExecutor::Handle(uint32_t code, CRPCCommand& command, _ECAT_VALUE& result, _ECAT_VALUE* master) {
    const CommandSpec* row = find_command(code);
    if (row == nullptr) {
        result.value = ECAT_E_NOTIMPL;
        return 0;
    }
    // 1: every parameter of the row present, with its whole type word and direction.
    _ECAT_VALUE* v[kMaxParams] = {};
    void* handles[kMaxParams] = {};
    for (unsigned i = 0; i < row->count; ++i) {
        v[i] = command.GetRcvCustomParam(first_param(*row) + i);
        const ParamSpec& spec = row->params[i];
        if (v[i] == nullptr || v[i]->type != spec.type || v[i]->iot != static_cast<uint32_t>(spec.dir)) {
            result.value = ECAT_E_INVALIDARG;
            return 0;
        }
    }
    // 2: indices into native handles; an unknown index is null, which the back-end refuses.
    void* m = nullptr;
    // For a MASTER_OUT row the value is a slot to be filled, not an index to look up, so m stays
    // null.
    if (master != nullptr && row->p2 == P2::MASTER_IN) m = Index2Handle(master->value, EcatObjectTypeMaster);
    for (unsigned i = 0; i < row->count; ++i) {
        const ParamSpec& spec = row->params[i];
        // Only handle inputs are looked up. Other entries stay null, including handle outputs,
        // which are filled after the call.
        if (spec.width == Width::NAT && spec.dir == Dir::IN) handles[i] = Index2Handle(v[i]->value, storage_type(spec.kind));
    }

    EcatResult r = ECAT_E_NOTIMPL;
    switch (code) {
// Fits commands whose back-end arguments follow the row one for one, as integers, integer pointers
// or input handles. Anything with a created handle, an extra argument or a handle to release needs
// its own case below.
#define IN_ORDER(op)                                              \
    case EcatRPCCmd_##op:                                         \
        r = call_in_order(*this, &CRPCExecutor::op, m, v, handles, *row); \
        break;
        IN_ORDER(FreeMaster)
        IN_ORDER(DisconnectMaster)
        IN_ORDER(ResetStatistics)
        IN_ORDER(RequestMasterState)
        IN_ORDER(GetMasterState)
        IN_ORDER(GetSlaveCount)
        IN_ORDER(RequestSlaveState)
        IN_ORDER(GetProcessImageSize)
        IN_ORDER(SetOutputVariable)
        IN_ORDER(UpdateProcessImage)
        IN_ORDER(StopCyclicOperation)
        IN_ORDER(SSGetSlaveCount)
        IN_ORDER(SetAutoRecoveryTimeout)
        IN_ORDER(DoneReadInputs)
        IN_ORDER(SetTraceMode)
        IN_ORDER(GetTraceMode)
        IN_ORDER(SetTraceCategories)
        IN_ORDER(GetTraceCategories)
        IN_ORDER(IsMasterStarted)
        IN_ORDER(FoEClose)
        IN_ORDER(GetMasterNetworkState)
        IN_ORDER(EnableFrameLogger)
        IN_ORDER(FrameLoggerIsEnabled)
        IN_ORDER(ClearSlaveStateError)
        IN_ORDER(EnableWatchdog)
        IN_ORDER(WatchdogIsEnabled)
        IN_ORDER(GetSlaveEmgMessagesCount)
        IN_ORDER(UnforceOutputVariable)
        IN_ORDER(UnforceInputVariable)
        IN_ORDER(MasterODObjectCAUploadRequest)
        IN_ORDER(MasterODObjectCADownloadRequest)
        IN_ORDER(StartDataLogging)
        IN_ORDER(StopDataLogging)
        IN_ORDER(IsDataLoggingStarted)
        IN_ORDER(SetConnection)
        IN_ORDER(DeleteConnection)
        IN_ORDER(InitDCReceiveTime)
        IN_ORDER(GetFailedSlaveInitCmd)
#undef IN_ORDER
        case EcatRPCCmd_StartCyclicOperation:
            // The back-end takes one argument more than the row carries, so call_in_order cannot
            // serve this command.
            r = StartCyclicOperation(m, v[0]->value, v[1]->value, 0xFFFFFFFFu);
            break;
        case EcatRPCCmd_GetMasterVersion: {
            uint32_t a = 0, b = 0;
            r = GetMasterVersion(&a, &b);
            v[0]->value = a;
            v[1]->value = b;
            break;
        }
        case EcatRPCCmd_CreateMaster: {
            void* made = nullptr;
            r = CreateMaster(&made);
            // The new handle is registered only after success, and the client receives its index,
            // never the pointer. A master has no owner; the objects created below are registered
            // with m as theirs.
            if (!failed(r)) r = register_handle(r, made, EcatObjectTypeMaster, nullptr, *master);
            break;
        }
        case EcatRPCCmd_SlaveODCreateObject: {
            void* made = nullptr;
            r = SlaveODCreateObject(m, static_cast<uint16_t>(v[0]->value), static_cast<uint16_t>(v[1]->value), &made);
            if (!failed(r)) r = register_handle(r, made, EcatObjectTypeDictionaryObject, m, *v[2]);
            break;
        }
        case EcatRPCCmd_EcatMasterCommandCreate: {
            void* made = nullptr;
            // Values 1 and 2 are cut to 8 and 16 bits; the new handle's index goes into v[4].
            r = EcatMasterCommandCreate(m, v[0]->value, static_cast<uint8_t>(v[1]->value),
                                        static_cast<uint16_t>(v[2]->value), v[3]->value, &made);
            if (!failed(r)) r = register_handle(r, made, EcatObjectTypeMasterCommand, m, *v[4]);
            break;
        }
        case EcatRPCCmd_SlaveODDestroyObject:
            r = SlaveODDestroyObject(m, handles[0]);
            // The index is dropped only after the back-end has destroyed the object, so after a
            // failure the client can still name it and try again. A null handle came from an
            // unknown index and has no entry to release.
            if (!failed(r) && handles[0] != nullptr) ReleaseHandle(handles[0], EcatObjectTypeDictionaryObject);
            break;
        case EcatRPCCmd_EcatMasterCommandDestroy:
            r = EcatMasterCommandDestroy(m, handles[0]);
            if (!failed(r) && handles[0] != nullptr) ReleaseHandle(handles[0], EcatObjectTypeMasterCommand);
            break;
        case EcatRPCCmd_EcatMailboxDestroy:
            r = EcatMailboxDestroy(m, handles[0]);
            if (!failed(r) && handles[0] != nullptr) ReleaseHandle(handles[0], EcatObjectTypeMailboxRequest);
            break;
        default:
            // The remaining commands get the same checked values and resolved handles, so the
            // checks above hold for them too.
            r = CRPCDataHandlers(*this, command, v, handles, m).run(code);
            break;
    }
    result.value = r;
    return 0;
}

// A made handle's index goes out only when the storage could take it.
EcatResult CRPCExecutor::register_handle(EcatResult r, void* handle, uint32_t type, void* owner, _ECAT_VALUE& out) {
    const uint32_t index = Handle2Index(handle, type, owner);
    // Index 0 means the storage did not take the handle. The output is then left untouched and the
    // error replaces the back-end's success code, which is otherwise passed through.
    if (index == 0) return ECAT_E_OUTOFMEMORY;
    out.value = index;
    return r;
}
