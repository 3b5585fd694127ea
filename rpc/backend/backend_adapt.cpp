// The operations that do more than forward: own answers, and the rows whose
// public function takes another parameter list than the executor passes.
#include <cstring>
#include <vector>

#include "backend.h"

bool CRPCExecutorUserToUser::GetDriver(const char*, tagEcatDriver**) {
    // The driver stays as the caller set it: a null one makes the connect
    // use the master's own driver lookup.
    return true;
}

EcatResult CRPCExecutorUserToUser::FreeMaster(void* m) {
    const EcatResult r = RAVN_ENTRY(EcatFreeMaster)(m);
    if (!ECAT_FAILED(r)) {
        CleanupResources();
        // The master's engines completed whatever a given-up wait left.
        reap_parked(false);
    }
    return r;
}

EcatResult CRPCExecutorUserToUser::LoadConfigFromString(void* m, const char* text, uint32_t length, uint8_t a,
                                                        uint8_t, uint8_t, uint32_t* v) {
    return RAVN_ENTRY(EcatLoadConfigFromString)(m, text, length, a, v);
}

EcatResult CRPCExecutorUserToUser::MasterODObjectCASetValue(void* m, void* object, uint16_t a, uint8_t b,
                                                            uint8_t* data, uint16_t size) {
    auto* od = static_cast<tagEcatSlaveOD*>(object);
    const auto set = RAVN_ENTRY(EcatMasterODObjectCASetValue);
    // The public function judges a missing handle or value before it reads.
    if (od == nullptr || data == nullptr) return set(m, od, a, b, data);
    // It reads the entry's whole size from the value: the client's bytes go
    // into a zeroed buffer of that size, so a short value is never overread.
    tagEntryCopy entry;
    const EcatResult r = entry_description(m, od, a, b, 0, &entry);
    if (ECAT_FAILED(r)) return r;
    if (!entry.found || entry.fields.bitLength == 0) return ECAT_E_INVALIDARG;
    std::vector<uint8_t> value((entry.fields.bitLength + 7u) / 8u, 0);
    std::memcpy(value.data(), data, size < value.size() ? size : value.size());
    return set(m, od, a, b, value.data());
}

EcatResult CRPCExecutorUserToUser::StartTask(void*, uint8_t, const char*) {
    // A remote process-task name never becomes code here.
    return ECAT_E_FAIL;
}

EcatResult CRPCExecutorUserToUser::GetS2SConnectedInputs(void*, uint16_t**, uint16_t*) { return ECAT_E_NOTIMPL; }

EcatResult CRPCExecutorUserToUser::GetS2SConnectedOutputs(void*, uint16_t, uint16_t**, uint16_t*) {
    return ECAT_E_NOTIMPL;
}

EcatResult CRPCExecutorUserToUser::GetSlavesState2(void* m, uint16_t n, uint16_t* slaves, uint8_t* states) {
    if (slaves == nullptr || states == nullptr) return ECAT_E_INVALIDARG;
    const auto state = RAVN_ENTRY(EcatGetSlaveState);
    for (uint16_t i = 0; i < n; ++i) {
        if (ECAT_FAILED(state(m, slaves[i], &states[i]))) states[i] = 0;
    }
    return ECAT_S_OK;
}

namespace {

// The card API reads one bus position per call where the row carries a list:
// one call per listed position, stopping at the first error.
template <class Call>
EcatResult per_position(uint16_t n, const uint16_t* positions, Call call) {
    if (n != 0 && positions == nullptr) return ECAT_E_INVALIDPOINTER;
    EcatResult r = ECAT_S_OK;
    for (uint16_t i = 0; i < n && !ECAT_FAILED(r); ++i) r = call(i, positions[i]);
    return r;
}

}  // namespace

EcatResult CRPCExecutorUserToUser::GetSlavesState(void* m, uint16_t n, uint16_t* slaves, uint8_t* states) {
    const auto state = RAVN_ENTRY(EcatGetSlaveStateByPosIndex);
    return per_position(n, slaves, [&](uint16_t i, uint16_t position) {
        uint8_t second = 0;  // the register's reserved byte
        return state(m, position, states == nullptr ? nullptr : &states[i], &second);
    });
}

EcatResult CRPCExecutorUserToUser::SSGetSIIContent(void* m, uint16_t n, uint16_t* slaves, _ECAT_SII_CONTENT* sii) {
    const auto content = RAVN_ENTRY(EcatSSGetSIIContentEnumByPosIndex);
    return per_position(n, slaves, [&](uint16_t i, uint16_t position) {
        uint16_t count = 1;
        return content(m, position, &count, sii == nullptr ? nullptr : &sii[i]);
    });
}

EcatResult CRPCExecutorUserToUser::GetPISnapshot(void* m, uint8_t a, uint32_t b, uint32_t c, uint16_t d, uint32_t n,
                                                 uint32_t* values) {
    // The samples are little-endian words at any alignment: the public
    // function takes their bytes.
    return RAVN_ENTRY(EcatGetPIInputsSnapshot)(m, a, b, c, d, n, reinterpret_cast<uint8_t*>(values));
}

bool CRPCExecutorUserToUser::GetFunctionPtr(void**, const char*) { return false; }

void CRPCExecutorUserToUser::CleanupResources() {}

EcatResult CRPCExecutorUserToUser::GetSlaveNextEmgMessage(void* m, uint16_t slave, uint8_t a, uint16_t* b,
                                                          uint64_t* t1, uint64_t* t2) {
    // The first word carries the emergency's five data bytes.
    return RAVN_ENTRY(EcatGetSlaveNextEmgMessage)(m, slave, a, b, reinterpret_cast<uint8_t*>(t1), t2);
}

EcatResult CRPCExecutorUserToUser::GetMasterTime(void* m, uint8_t* data, uint16_t* size) {
    // The time goes through an aligned word: the caller's bytes may sit
    // anywhere.
    uint64_t time = 0;
    const uint16_t room = size != nullptr ? *size : 0;
    const EcatResult r = RAVN_ENTRY(EcatGetMasterTime)(m, data != nullptr ? &time : nullptr, size);
    if (!ECAT_FAILED(r) && data != nullptr && room >= sizeof time) std::memcpy(data, &time, sizeof time);
    return r;
}

// The card API takes the second text's address as a 64-bit value.
EcatResult CRPCExecutorUserToUser::LockMasterEx(void* m, char* user, uint16_t ulength, char* pass,
                                                uint16_t plength) {
    return RAVN_ENTRY(EcatLockMasterEx)(m, user, ulength, reinterpret_cast<uintptr_t>(pass), plength);
}

EcatResult CRPCExecutorUserToUser::UnLockMaster(void* m, char* user, uint16_t ulength, char* pass,
                                                uint16_t plength) {
    return RAVN_ENTRY(EcatUnLockMaster)(m, user, ulength, reinterpret_cast<uintptr_t>(pass), plength);
}

EcatResult CRPCExecutorUserToUser::EcatMailboxCoERequestCreate(void* m, uint16_t address, uint16_t index,
                                                               uint8_t subindex, uint8_t flags, void* a,
                                                               void** request) {
    return RAVN_ENTRY(EcatMailboxCoERequestCreate)(m, address, index, subindex, flags, reinterpret_cast<uintptr_t>(a),
                                                   reinterpret_cast<tagEcatMailboxRequest**>(request));
}
