// The master server's templates over the recording back-end: every master
// operation answers 0 unless a test sets its answer, and the calls are read
// back by name.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ravn/master/error.h"
#include "simple_master.h"
#include "support/fake_backend.h"

namespace server_test {

using rpctest::FakeBackend;

// Without the pause after INIT, which only a real segment needs.
template <class Base>
class Quick : public Base {
public:
    template <class... A>
    explicit Quick(A&&... a) : Base(std::forward<A>(a)...) {
        this->SetInitWait(0);
    }
};
using SimpleMaster = Quick<CEcatSimpleMaster<CEcatServer, FakeBackend>>;
using ServerObject = Quick<CEcatSimpleMasterServer<CEcatServer, FakeBackend>>;

// Answers of the master operations the server makes, by name.
struct MasterModel {
    std::map<std::string, EcatResult> answer;
    int master = 0;         // the created master's handle is its address
    int other = 0;          // a second master
    uint8_t started = 0;    // IsMasterStarted's answer
    uint8_t logging = 0;    // IsDataLoggingStarted's answer
    bool gives_no_master = false;

    EcatResult of(const std::string& name) const {
        const auto it = answer.find(name);
        return it != answer.end() ? it->second : ECAT_S_OK;
    }
    void* handle() { return &master; }

    void install(FakeBackend& fake) {
        fake.body.CreateMaster = [this](void** m) {
            if (!gives_no_master) *m = &master;
            return of("CreateMaster");
        };
        fake.body.IsMasterStarted = [this](void*, uint8_t* s) {
            *s = started;
            return of("IsMasterStarted");
        };
        fake.body.IsDataLoggingStarted = [this](void*, uint8_t* s) {
            *s = logging;
            return of("IsDataLoggingStarted");
        };
#define RAVN_ANSWER(op) fake.body.op = [this](auto...) { return of(#op); };
        RAVN_ANSWER(ConnectMaster)
        RAVN_ANSWER(LoadConfigFromFileA)
        RAVN_ANSWER(SetAutoRecoveryTimeout)
        RAVN_ANSWER(StartCyclicOperation)
        RAVN_ANSWER(RequestMasterState)
        RAVN_ANSWER(StartTask)
        RAVN_ANSWER(StopCyclicOperation)
        RAVN_ANSWER(DisconnectMaster)
        RAVN_ANSWER(FreeMaster)
        RAVN_ANSWER(StopDataLogging)
        RAVN_ANSWER(GetMasterVersion)
#undef RAVN_ANSWER
    }
};

inline std::vector<std::string> names(const FakeBackend& fake) {
    std::vector<std::string> out;
    for (const rpctest::BackendCall& call : fake.calls()) out.push_back(call.name);
    return out;
}

// The arguments of the calls of one name, in order.
inline std::vector<std::vector<uint64_t>> args_of(const FakeBackend& fake, const std::string& name) {
    std::vector<std::vector<uint64_t>> out;
    for (const rpctest::BackendCall& call : fake.calls())
        if (call.name == name) out.push_back(call.args);
    return out;
}

inline uint64_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The calls of a stop: INIT, cyclic operation off, disconnect; an own
// master is freed as well.
inline std::vector<std::string> stop_calls(bool own) {
    std::vector<std::string> calls{"RequestMasterState", "StopCyclicOperation", "DisconnectMaster"};
    if (own) calls.push_back("FreeMaster");
    return calls;
}

// The stop of an own master by the server: a running data logger is asked
// for first.
inline std::vector<std::string> server_stop_calls() {
    std::vector<std::string> calls{"IsDataLoggingStarted"};
    for (std::string& name : stop_calls(true)) calls.push_back(std::move(name));
    return calls;
}

}  // namespace server_test
