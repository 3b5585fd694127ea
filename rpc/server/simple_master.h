// The master server's object: a TCP server and a command executor that keep
// one master, and the thread that executes the queued remote commands.
//
// Three class templates over a server class and an executor class:
//  - CEcatSimpleMaster keeps the master (own: created here, stopped and
//    freed here; borrowed: handed in, never freed) and replaces four
//    back-end operations, so that every remote command acts on it;
//  - CEcatSimpleMasterServerBaseClass runs the master operations under the
//    executor lock with the saved start parameters, and starts and stops
//    the server and its thread;
//  - CEcatSimpleMasterServer adds the thread's job.
// The library has one instantiation (CEcatMasterServerObject); tests build
// others over a fake back-end.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ravn/master/api.h"
#include "ravn/master/error.h"
#include "ravn/rpc/EcatServer.h"
#include "ravn/rpc/RPCExecutor.h"
#include "backend.h"
#include "memlock.h"
#include "server_thread.h"

namespace ravn::rpc::server {

constexpr uint8_t kStateInit = 1;
constexpr uint8_t kStateOp = 8;
// The cyclic operation's thread priority the master server starts with.
constexpr uint32_t kCyclicPriority = 83;
constexpr long kStopWaitNs = 500000000L;
constexpr long kPassWaitNs = 1000000L;
constexpr size_t kThreadStackBytes = 1048576;

inline void sleep_ns(long ns) {
    timespec wait{0, ns};
    nanosleep(&wait, nullptr);
}

// A 16-bit string with its NUL; null gives only the NUL.
inline void copy_wide(std::vector<char16_t>& to, const char16_t* from) {
    to.clear();
    for (const char16_t* c = from; c != nullptr && *c != 0; ++c) to.push_back(*c);
    to.push_back(0);
}

}  // namespace ravn::rpc::server

template <class Server, class Executor>
class CEcatSimpleMaster : public Server, public Executor {
public:
    // Extra arguments go to the executor's constructor.
    template <class... ExecutorArgs>
    CEcatSimpleMaster(uint32_t port, void* master, tagEcatDriver* driver, ExecutorArgs&&... executorArgs)
        : Server(), Executor(std::forward<ExecutorArgs>(executorArgs)...), m_master(master), m_driver(driver) {
        Server::SetPort(static_cast<uint16_t>(port & 0xFFFFu));
    }

    ~CEcatSimpleMaster() override {
        if (m_ownMaster != 0) {
            StopDataLogger();
            CEcatSimpleMaster::StopMaster();
        }
        Server::Stop();
    }

    // Serves the master given (borrowed), or one created here (own) when
    // none is given; flag is not used. No thread: the caller runs commands.
    virtual EcatResult StartServer(uint32_t port, uint8_t flag, void* master, tagEcatDriver* driver) {
        (void)flag;
        bool created = false;
        const EcatResult r = TakeMaster(master, driver, created);
        if (ECAT_FAILED(r)) return r;
        return OpenPort(port, created);
    }
    virtual EcatResult StartServer(uint32_t port, uint32_t flag, void* master, tagEcatDriver* driver) {
        return StartServer(port, static_cast<uint8_t>(flag), master, driver);
    }
    virtual EcatResult StopServer() {
        if (m_ownMaster != 0) {
            StopDataLogger();
            StopMaster();
        }
        Server::Stop();
        return ECAT_S_OK;
    }

    virtual EcatResult StartMaster(const char16_t* adapter, const char16_t* redundancy, uint32_t cycleTime,
                                   uint32_t subCycleTime, uint32_t autoRecoveryTimeout, const char* config,
                                   const char* processTask) {
        if (m_master == nullptr) {
            void* created = nullptr;
            const EcatResult r = this->CreateMaster(&created);
            m_master = created;
            m_creationResult = r;
            if (ECAT_FAILED(r)) return r;
            m_ownMaster = 1;
        }
        uint8_t started = 0;
        if (ECAT_FAILED(Executor::IsMasterStarted(m_master, &started))) return ECAT_E_FAIL;
        if (started != 0) return ECAT_S_OK;
        tagEcatDriver* driver = nullptr;
        if (!ChooseDriver(driver)) return ECAT_E_FAIL;
        EcatResult r = this->ConnectMaster(m_master, redundancy != nullptr ? 1 : 0, adapter, redundancy, driver);
        if (ECAT_FAILED(r) && r != ECAT_E_ALREADY_CONNECTED) return r;
        if (ECAT_FAILED(r = Executor::LoadConfigFromFileA(m_master, config))) return r;
        (void)Executor::SetAutoRecoveryTimeout(m_master, autoRecoveryTimeout);
        r = Executor::StartCyclicOperation(m_master, cycleTime, subCycleTime, ravn::rpc::server::kCyclicPriority);
        if (ECAT_FAILED(r) && r != ECAT_E_ALREADY_STARTED) return r;
        if (ECAT_FAILED(r = Executor::RequestMasterState(m_master, ravn::rpc::server::kStateOp))) return r;
        if (processTask != nullptr && processTask[0] != '\0') {
            if (ECAT_FAILED(r = this->StartTask(m_master, 1, processTask))) return r;
        }
        return ECAT_S_OK;
    }

    // INIT, a pause for the slaves to get there, cyclic operation off,
    // disconnected; an own master is freed too. Failures change nothing.
    virtual EcatResult StopMaster() {
        if (m_master == nullptr) return ECAT_S_OK;
        (void)Executor::RequestMasterState(m_master, ravn::rpc::server::kStateInit);
        ravn::rpc::server::sleep_ns(m_initWaitNs);
        (void)Executor::StopCyclicOperation(m_master);
        (void)Executor::DisconnectMaster(m_master);
        if (m_ownMaster != 0) (void)this->FreeMaster(m_master);
        return ECAT_S_OK;
    }

    virtual EcatResult ConnectMasterManual(const char16_t* adapter, const char16_t* redundancy) {
        if (m_master == nullptr) return ECAT_E_INVALIDPOINTER;
        uint8_t started = 0;
        if (ECAT_FAILED(Executor::IsMasterStarted(m_master, &started))) return ECAT_E_FAIL;
        if (started != 0) return ECAT_S_OK;
        tagEcatDriver* driver = nullptr;
        if (!ChooseDriver(driver)) return ECAT_E_FAIL;
        const EcatResult r =
            this->ConnectMaster(m_master, redundancy != nullptr ? 1 : 0, adapter, redundancy, driver);
        if (ECAT_FAILED(r) && r != ECAT_E_ALREADY_CONNECTED) return r;
        return ECAT_S_OK;
    }

    virtual EcatResult DisconnectMasterManual() {
        if (m_master == nullptr) return ECAT_E_INVALIDPOINTER;
        (void)Executor::DisconnectMaster(m_master);
        return ECAT_S_OK;
    }

    // Every client gets this object's master: the own one is created on
    // the first request, a borrowed one is handed out as it is.
    EcatResult CreateMaster(void** master) override {
        if (master == nullptr) return ECAT_E_INVALIDPOINTER;
        if (m_ownMaster != 0 && m_master == nullptr) {
            void* created = nullptr;
            m_creationResult = Executor::CreateMaster(&created);
            m_master = created;
        }
        *master = m_master;
        return m_creationResult;
    }

    // Only the own, stored master is ever freed.
    EcatResult FreeMaster(void* master) override {
        if (m_ownMaster == 0 || master == nullptr || master != m_master) return ECAT_S_OK;
        const EcatResult r = Executor::FreeMaster(master);
        m_master = nullptr;
        return r;
    }

    EcatResult ConnectMaster(void* master, uint32_t redundancy, const char16_t* adapter, const char16_t* second,
                             tagEcatDriver* driver) override {
        if (m_ownMaster == 0 && m_driver != nullptr) driver = m_driver;
        return Executor::ConnectMaster(master, redundancy, adapter, second, driver);
    }

    // A borrowed master's driver; otherwise the driver stays as it was, so
    // the master API looks it up.
    bool GetDriver(const char* name, tagEcatDriver** driver) override {
        (void)name;
        if (m_ownMaster == 0 && m_master != nullptr && driver != nullptr) *driver = ::EcatMasterGetDriver(m_master);
        return true;
    }

    using Executor::StartTask;

    // The state, for tests and for the deriving classes.
    void* Master() const { return m_master; }
    bool OwnsMaster() const { return m_ownMaster != 0; }
    tagEcatDriver* Driver() const { return m_driver; }
    EcatResult CreationResult() const { return m_creationResult; }
    // The pause StopMaster gives the slaves to reach INIT; tests shorten it.
    void SetInitWait(long ns) { m_initWaitNs = ns; }

protected:
    // Steps of a start that settle the master: the same master stays,
    // borrowed; another one replaces the stored master, which is stopped
    // first; none means an own master created here. Fails only when the
    // creation gave no master.
    EcatResult TakeMaster(void* master, tagEcatDriver* driver, bool& created) {
        created = false;
        if (m_master != nullptr) {
            if (m_master == master) {
                m_driver = driver;
                m_ownMaster = 0;
                m_creationResult = ECAT_S_OK;
                return ECAT_S_OK;
            }
            if (m_ownMaster != 0) StopDataLogger();
            StopMaster();
        }
        m_master = master;
        m_driver = driver;
        if (master != nullptr) {
            m_ownMaster = 0;
            m_creationResult = ECAT_S_OK;
            return ECAT_S_OK;
        }
        m_ownMaster = 1;
        void* made = nullptr;
        m_creationResult = Executor::CreateMaster(&made);
        m_master = made;
        if (ECAT_FAILED(m_creationResult) && made == nullptr) return m_creationResult;
        created = made != nullptr;
        return ECAT_S_OK;
    }

    // Listens on the port (or a following one); port 0 listens nowhere.
    // When no port opens, the master created by this start goes again.
    EcatResult OpenPort(uint32_t port, bool created) {
        const auto wanted = static_cast<uint16_t>(port & 0xFFFFu);
        Server::SetPort(wanted);
        Server::SetExecutor(this);
        if (wanted == 0) return ECAT_S_OK;
        if (Server::Start() == 0) return ECAT_S_OK;
        UndoOpen(wanted, created);
        return ECAT_E_RPC_CHANNEL;
    }

    // Takes back a start: the TCP server closed with its port as given, a
    // master created by the start freed.
    void UndoOpen(uint16_t port, bool created) {
        Server::Stop();
        Server::SetPort(port);
        if (created) (void)this->FreeMaster(m_master);
    }

    // A data logger reads the master: it ends before an own master goes.
    void StopDataLogger() {
        if (m_master == nullptr) return;
        uint8_t logging = 0;
        if (!ECAT_FAILED(Executor::IsDataLoggingStarted(m_master, &logging)) && logging != 0)
            (void)Executor::StopDataLogging(m_master);
    }

    // The stored driver, else the one GetDriver names, stored from then on.
    bool ChooseDriver(tagEcatDriver*& driver) {
        if (m_driver == nullptr) {
            tagEcatDriver* found = nullptr;
            if (!this->GetDriver(nullptr, &found)) return false;
            m_driver = found;
        }
        driver = m_driver;
        return true;
    }

    uint8_t m_ownMaster = 1;
    void* m_master = nullptr;
    tagEcatDriver* m_driver = nullptr;
    EcatResult m_creationResult = ECAT_S_OK;
    long m_initWaitNs = ravn::rpc::server::kStopWaitNs;
};

template <class Server, class Executor>
class CEcatSimpleMasterServerBaseClass : public CEcatSimpleMaster<Server, Executor>, public CEcatThread {
    using Simple = CEcatSimpleMaster<Server, Executor>;
    using Lock = std::lock_guard<std::recursive_mutex>;

public:
    using Simple::Simple;

    ~CEcatSimpleMasterServerBaseClass() override { CEcatSimpleMasterServerBaseClass::StopServer(); }

    EcatResult StartServer(uint32_t port, uint8_t flag, void* master, tagEcatDriver* driver) override {
        (void)flag;
        Lock exec(this->CRPCExecutor::m_lock);
        if (m_serverStarted != 0) return ECAT_E_ABORTED;
        bool created = false;
        const EcatResult r = this->TakeMaster(master, driver, created);
        if (ECAT_FAILED(r)) return r;
        const EcatResult opened = this->OpenPort(port, created);
        if (ECAT_FAILED(opened)) return opened;
        m_serverStarted = 1;
        if (!StartThread(ravn::rpc::server::kThreadStackBytes, EcatRpcGetThreadPriority())) {
            m_serverStarted = 0;
            this->UndoOpen(static_cast<uint16_t>(port & 0xFFFFu), created);
            return ECAT_E_THREAD_INIT;
        }
        return ECAT_S_OK;
    }
    EcatResult StartServer(uint32_t port, uint32_t flag, void* master, tagEcatDriver* driver) override {
        return StartServer(port, static_cast<uint8_t>(flag), master, driver);
    }
    // With the port, master and driver the object keeps.
    virtual EcatResult StartServer() {
        return StartServer(static_cast<uint32_t>(Server::GetPort()), static_cast<uint8_t>(0), this->m_master,
                           this->m_driver);
    }

    // An own master is stopped and freed, a borrowed one left as it is;
    // the thread finishes its command and is joined.
    EcatResult StopServer() override {
        {
            Lock exec(this->CRPCExecutor::m_lock);
            if (this->m_ownMaster != 0) {
                this->StopDataLogger();
                Simple::StopMaster();
            }
        }
        Server::Stop();
        m_serverStarted = 0;
        RequestThreadStop();
        JoinThread();
        return ECAT_S_OK;
    }

    EcatResult StartMaster(const char16_t* adapter, const char16_t* redundancy, uint32_t cycleTime,
                           uint32_t subCycleTime, uint32_t autoRecoveryTimeout, const char* config,
                           const char* processTask) override {
        Lock exec(this->CRPCExecutor::m_lock);
        ravn::rpc::server::copy_wide(m_adapter, adapter);
        ravn::rpc::server::copy_wide(m_redundancyAdapter, redundancy);
        m_cycleTime = cycleTime;
        m_subCycleTime = subCycleTime;
        m_autoRecoveryTimeout = autoRecoveryTimeout;
        m_configPath = config != nullptr ? config : "";
        return Simple::StartMaster(adapter, redundancy, cycleTime, subCycleTime, autoRecoveryTimeout, config,
                                   processTask);
    }
    EcatResult StopMaster() override {
        Lock exec(this->CRPCExecutor::m_lock);
        return Simple::StopMaster();
    }

    // Remote and local task starts alike reach the back-end unchanged.
    EcatResult StartTask(void* master, uint8_t start, const char* name) override {
        return Executor::StartTask(master, start, name);
    }
    virtual EcatResult StartTask(uint8_t start, const char* name) {
        return OnMaster(&Executor::StartTask, start, name);
    }
    virtual EcatResult StartProcessTask(const char* name) {
        return OnMaster(&Executor::StartTask, uint8_t{1}, name);
    }
    virtual EcatResult StopProcessTask(const char* name) {
        (void)name;
        Lock exec(this->CRPCExecutor::m_lock);
        (void)Executor::StartTask(this->m_master, 0, nullptr);
        return ECAT_S_OK;
    }
    virtual EcatResult StartCyclicUpdate() {
        Lock exec(this->CRPCExecutor::m_lock);
        return Executor::StartCyclicOperation(this->m_master, m_cycleTime, m_subCycleTime,
                                              ravn::rpc::server::kCyclicPriority);
    }
    virtual EcatResult StopCyclicUpdate() { return OnMaster(&Executor::StopCyclicOperation); }
    // A started master is stopped around the load and started again with
    // the saved times; the requested state is not restored.
    virtual EcatResult UpdateConfigFromFile(const char* config) {
        Lock exec(this->CRPCExecutor::m_lock);
        void* const m = this->m_master;
        uint8_t started = 0;
        EcatResult r = Executor::IsMasterStarted(m, &started);
        if (ECAT_FAILED(r)) return r;
        if (started != 0 && ECAT_FAILED(r = Executor::StopCyclicOperation(m))) return r;
        if (ECAT_FAILED(r = Executor::LoadConfigFromFileA(m, config))) return r;
        if (started != 0) {
            r = Executor::StartCyclicOperation(m, m_cycleTime, m_subCycleTime, ravn::rpc::server::kCyclicPriority);
            if (ECAT_FAILED(r)) return r;
        }
        return ECAT_S_OK;
    }

    using Executor::GetStatistics;
    using Executor::ResetStatistics;
    using Executor::GetDiagnostics;
    using Executor::SSGetSlaveCount;
    using Executor::ReadEEPROM;
    using Executor::ReadEEPROMByFixAddress;
    using Executor::ReadMemory;
    using Executor::GetDLStatus;
    using Executor::GetDLStatusByFixAddress;

    virtual EcatResult GetStatistics(tagEcatStatistics* statistics) {
        return OnMaster(&Executor::GetStatistics, statistics);
    }
    virtual EcatResult ResetStatistics() { return OnMaster(&Executor::ResetStatistics); }
    EcatResult GetMasterVersion(uint32_t* version, uint32_t* build) override {
        Lock exec(this->CRPCExecutor::m_lock);
        return Executor::GetMasterVersion(version, build);
    }
    virtual EcatResult GetDiagnostics(_ECAT_MASTER_DIAGNOSTIC_INFO* info, uint16_t count, uint16_t* slaves,
                                      _ECAT_SLAVE_DIAGNOSTIC_INFO* perSlave) {
        return OnMaster(&Executor::GetDiagnostics, info, count, slaves, perSlave);
    }
    virtual EcatResult SSGetSlaveCount(uint16_t* count) { return OnMaster(&Executor::SSGetSlaveCount, count); }
    virtual EcatResult ReadEEPROMByFixAddress(uint16_t count, uint16_t* slaves, uint16_t address, uint16_t length,
                                              uint8_t* data) {
        return OnMaster(&Executor::ReadEEPROMByFixAddress, count, slaves, address, length, data);
    }
    virtual EcatResult GetDLStatusByFixAddress(uint16_t count, uint16_t* slaves, _ECAT_REG_DL_STATUS* status) {
        return OnMaster(&Executor::GetDLStatusByFixAddress, count, slaves, status);
    }
    virtual EcatResult ReadEEPROM(uint16_t count, uint16_t* slaves, uint16_t address, uint16_t length,
                                  uint8_t* data) {
        return OnMaster(&Executor::ReadEEPROM, count, slaves, address, length, data);
    }
    virtual EcatResult GetDLStatus(uint16_t count, uint16_t* slaves, _ECAT_REG_DL_STATUS* status) {
        return OnMaster(&Executor::GetDLStatus, count, slaves, status);
    }
    virtual EcatResult ReadMemory(uint16_t count, uint16_t* slaves, uint16_t address, uint16_t length,
                                  uint8_t* data) {
        return OnMaster(&Executor::ReadMemory, count, slaves, address, length, data);
    }

    bool ServerStarted() const { return m_serverStarted != 0; }

protected:
    // A back-end operation on the stored master, under the executor lock.
    template <class C, class... P, class... A>
    EcatResult OnMaster(EcatResult (C::*op)(void*, P...), A... args) {
        Lock exec(this->CRPCExecutor::m_lock);
        return (this->*op)(this->m_master, static_cast<P>(args)...);
    }

    std::atomic<uint8_t> m_serverStarted{0};
    std::vector<char16_t> m_adapter;
    std::vector<char16_t> m_redundancyAdapter;
    uint32_t m_cycleTime = 0;
    uint32_t m_subCycleTime = 0;
    uint32_t m_autoRecoveryTimeout = 0;
    std::string m_configPath;
};

template <class Server, class Executor = CRPCExecutorUserToUser>
class CEcatSimpleMasterServer : public CEcatSimpleMasterServerBaseClass<Server, Executor> {
    using Base = CEcatSimpleMasterServerBaseClass<Server, Executor>;

public:
    using Base::Base;

    // The thread runs this object's job: it ends before any part goes.
    ~CEcatSimpleMasterServer() override { Base::StopServer(); }

    // Executes the queued remote commands, at most one per millisecond.
    uint32_t DoThreadJob() override {
        ravn::rpc::lock_process_memory();
        while (!this->ThreadStopRequested()) {
            ravn::rpc::server::sleep_ns(ravn::rpc::server::kPassWaitNs);
            this->Run(static_cast<CRPCSenderBase&>(*this));
        }
        this->m_stop.store(0);
        return 0;
    }
};

// The object the master server API hands out.
using CEcatMasterServerObject = CEcatSimpleMasterServer<CEcatServer, CRPCExecutorUserToUser>;
extern template class CEcatSimpleMaster<CEcatServer, CRPCExecutorUserToUser>;
extern template class CEcatSimpleMasterServerBaseClass<CEcatServer, CRPCExecutorUserToUser>;
extern template class CEcatSimpleMasterServer<CEcatServer, CRPCExecutorUserToUser>;
